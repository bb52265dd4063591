// The accuracy benchmark's comparison of two runs (accuracy_compare.h).
#include "accuracy_compare.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <utility>
#include <vector>

#include "accuracy_run.h"
#include "det_figures.h"
#include "json_file.h"

namespace {

// Every numeric (or null) leaf of a JSON file, by its path
// ("run.figure.field", array elements by index), in the file's order.
bool numeric_leaves(const std::string& path, std::vector<std::pair<std::string, std::string>>* out)
{
    json_document doc;
    if (!read_json_file(path.c_str(), &doc))
        return false;
    const json_document flat = doc.flatten();
    for (const auto& [pointer, value] : flat.items()) {
        if (!value.is_number() && !value.is_null())
            continue;
        std::string leaf = pointer.substr(1);
        std::replace(leaf.begin(), leaf.end(), '/', '.');
        out->emplace_back(leaf, value.dump());
    }
    return true;
}

// An integer count of a run's figures (e.g. false_accept.of); -1 when absent.
int run_count(const json_document& run, const char* figure, const char* key)
{
    if (!run.contains(figure) || !run[figure].is_object() || !run[figure].contains(key) ||
        !run[figure][key].is_number_integer())
        return -1;
    return run[figure][key].get<int>();
}

// The DET points of every run (synthetic, as cut, mapped) in an earlier
// run's JSON, each labelled with the file's letter and the run. The counts behind a
// rate come back from the rate and the run's attempts, so that a rate of 0
// stands at its bound as in the run's own picture. False when the file holds
// no run with DET points.
bool det_series_of(const std::string& path, const char* letter, std::vector<det_series>* out)
{
    json_document doc;
    if (!read_json_file(path.c_str(), &doc) || !doc.is_object())
        return false;
    const size_t before = out->size();
    for (const auto& [name, run] : doc.items()) {
        if (!run.is_object() || !run.contains("det") || !run["det"].is_array())
            continue;
        const int impostor = run_count(run, "false_accept", "of"), genuine = run_count(run, "false_reject", "of");
        if (impostor < 0 || genuine < 0)
            continue;
        det_series series{std::string(letter) + " " + name, {}, kLevels};
        for (const json_document& p : run["det"]) {
            if (!p.is_object() || !p.contains("matched_at_pass_level") || !p["matched_at_pass_level"].is_number_integer() ||
                !p.contains("far") || !p["far"].is_number() || !p.contains("frr") || !p["frr"].is_number())
                continue;
            const double far = p["far"].get<double>(), frr = p["frr"].get<double>();
            series.points.push_back({p["matched_at_pass_level"].get<int>(), static_cast<int>(std::lround(far * impostor)),
                                     impostor, static_cast<int>(std::lround(frr * genuine)), genuine, far, frr});
        }
        if (!series.points.empty())
            out->push_back(series);
    }
    return out->size() > before;
}

} // namespace

int compare_runs(const std::string& file_a, const std::string& file_b, bool picture, const std::string& prefix)
{
    std::vector<std::pair<std::string, std::string>> a, b;
    if (!numeric_leaves(file_a, &a) || !numeric_leaves(file_b, &b) || a.empty() || b.empty()) {
        fprintf(stderr, "accuracy_bench: cannot read %s or %s as JSON figures\n", file_a.c_str(),
                file_b.c_str());
        return 1;
    }
    std::map<std::string, std::string> in_b(b.begin(), b.end());
    std::map<std::string, bool> seen;
    printf("%-64s %14s %14s\n", "figure", file_a.c_str(), file_b.c_str());
    for (const auto& [key, value] : a) {
        const auto it = in_b.find(key);
        printf("%-64s %14s %14s\n", key.c_str(), value.c_str(), it == in_b.end() ? "-" : it->second.c_str());
        seen[key] = true;
    }
    for (const auto& [key, value] : b)
        if (!seen.count(key))
            printf("%-64s %14s %14s\n", key.c_str(), "-", value.c_str());
    if (!picture)
        return 0;
    std::vector<det_series> series;
    if (!det_series_of(file_a, "A", &series) || !det_series_of(file_b, "B", &series)) {
        fprintf(stderr, "accuracy_bench: %s or %s holds no DET points to draw\n", file_a.c_str(),
                file_b.c_str());
        return 1;
    }
    const std::string path = prefix + "_det.png";
    std::string warning;
    if (write_det_picture(path.c_str(), "DET: A against B", series, &warning) != 0) {
        fprintf(stderr, "accuracy_bench: cannot write %s\n", path.c_str());
        return 1;
    }
    if (!warning.empty())
        fprintf(stderr, "accuracy_bench: %s: %s\n", path.c_str(), warning.c_str());
    printf("wrote %s (A %s, B %s)\n", path.c_str(), file_a.c_str(), file_b.c_str());
    return 0;
}
