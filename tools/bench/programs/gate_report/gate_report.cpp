// The image gate's refusals of a folder of sensor windows, by cause, with
// and without the benchmark's grey-level mapping.
//
//   kivrel_gate_report --in DIR [--fingers 107,108] [--grey-reference FILE]
//                      [--seed 1] [--csv FILE]
//
// DIR holds 80 x 64 windows named FINGER_IMPRESSION_*.pgm (kivrel_cut_windows
// cuts them); --fingers keeps those fingers. Every window is offered as the
// accuracy benchmark offers it (three frames, each the window plus sensor
// noise of 2 grey levels) and runs the gate's road
// (tools/bench/lib/pipeline/touch_pipeline.h): denoise and fusion, line
// removal, the quality judge.
// Each window runs twice: as cut, and mapped onto the simulated sensor's grey
// levels first (histogram specification onto the reference table).
//
// A refused window is counted under the first cause in the order the judge
// meets them:
//   model C     the finger network scored below 30000 of 65536
//   presence    the block-spectrum test found fewer than 4 finger blocks
//   border band the mean of the border band lies below 90
//   texture     less than 15 % of the inner pixels show ridge texture
//   coverage    the coverage is 70 % or less
//   saturation  more than 40 % of the pixels lie above 245
//   quality     the ridge-coherence quality lies below 20
#include <dirent.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/stage_tap.h"
#include "engine/quality_judge.h"
#include "fingers/fingers.h"
#include "touch_pipeline.h"
#include "touch_sources.h"
#include "tool_cli.h"

namespace {

constexpr int32_t kFingerScoreCut = 30000; // the finger judge goes on at this score
constexpr int32_t kPresenceBlocks = 4;     // the judge needs more than 3 finger blocks
constexpr int32_t kBorderBandFloor = 90;
constexpr int32_t kQualityFloor = 20;   // the gate passes quality 20 or more
constexpr int32_t kCoverageFloor = 71;  // and coverage 71 or more
constexpr int32_t kPoolMib = 4;

enum cause { PASSED, MODEL_C, PRESENCE, BORDER_BAND, TEXTURE, COVERAGE, SATURATION, QUALITY, CAUSES };
const char* const kCauseNames[CAUSES] = {"passed",   "model C",  "presence",   "border band",
                                         "texture",  "coverage", "saturation", "quality"};

struct options {
    std::string in, csv;
    std::string grey_reference = KIVREL_GREY_REFERENCE;
    std::vector<int> fingers;
    uint64_t seed = 1;
};

struct window_file {
    std::string name;
    int finger;
};

// What the judge's taps showed of one window.
struct judge_taps {
    int32_t score = -1, blocks = -1;
};

void observe(void* context, const stage_output* s)
{
    auto* t = static_cast<judge_taps*>(context);
    if (s->kind != STAGE_VALUES || s->width < 1)
        return;
    const int32_t v = *static_cast<const int32_t*>(s->data);
    if (!strcmp(s->name, "judge.finger_network"))
        t->score = v;
    else if (!strcmp(s->name, "judge.presence_blocks"))
        t->blocks = v;
}

struct outcome {
    cause why = PASSED;
    int32_t score = 0, blocks = 0, border = 0, quality = 0, coverage = 0, judge = 0;
};

// The gate's road on one window offered as three noisy frames.
outcome gate_window(const std::vector<uint8_t>& window, std::mt19937_64* rng)
{
    touch t = noisy_frames(window, rng);
    judge_taps taps;
    stage_tap_set(observe, &taps);
    touch_result r{};
    touch_fuse(t.pixels.data(), t.frames);
    touch_gate(t.pixels.data(), &r);
    stage_tap_set(nullptr, nullptr);
    outcome o;
    o.score = taps.score;
    o.blocks = taps.blocks;
    // Line removal changed the frame in place: this is the image judged.
    o.border = finger_judge_border_average(t.pixels.data(), kTouchRows, kTouchCols);
    o.quality = r.coverage == 0 ? 0 : r.quality; // the gate reads no quality without coverage
    o.coverage = r.coverage;
    o.judge = r.judge;
    if (o.score < kFingerScoreCut)
        o.why = MODEL_C;
    else if (o.blocks < kPresenceBlocks)
        o.why = PRESENCE;
    else if (o.border < kBorderBandFloor)
        o.why = BORDER_BAND;
    else if (o.coverage == 0)
        o.why = TEXTURE;
    else if (o.coverage < kCoverageFloor)
        o.why = COVERAGE;
    else if (r.judge == JUDGE_SATURATED_OR_DARK)
        o.why = SATURATION;
    else if (o.quality < kQualityFloor || r.judge != JUDGE_GOOD)
        o.why = QUALITY;
    return o;
}

bool parse_fingers(const char* text, std::vector<int>* out)
{
    for (const char* p = text; *p;) {
        char* end = nullptr;
        const long first = strtol(p, &end, 10);
        if (end == p)
            return false;
        long last = first;
        if (*end == '-') {
            p = end + 1;
            last = strtol(p, &end, 10);
            if (end == p || last < first)
                return false;
        }
        if (last - first > 100000)
            return false;
        for (long f = first; f <= last; ++f)
            out->push_back(static_cast<int>(f));
        p = *end == ',' ? end + 1 : end;
        if (*end && *end != ',')
            return false;
    }
    return !out->empty();
}

bool parse(int argc, char** argv, options* o, int* exit_code)
{
    CLI::App app{"The image gate's refusals of a folder of sensor windows, by cause.", "kivrel_gate_report"};
    app.add_option("--in", o->in, "folder of 80 x 64 windows FINGER_IMPRESSION_*.pgm")
        ->required()
        ->check(CLI::ExistingDirectory);
    app.add_option_function<std::string>(
           "--fingers", [o](const std::string& text) { parse_fingers(text.c_str(), &o->fingers); },
           "only these fingers: numbers and ranges, e.g. 107,108-110")
        ->check(CLI::Validator(
            [](std::string& text) {
                std::vector<int> fingers;
                return parse_fingers(text.c_str(), &fingers)
                           ? std::string()
                           : "Value \"" + text + "\" is not a list of fingers and ranges A-B";
            },
            "LIST"));
    app.add_option("--grey-reference", o->grey_reference, "grey-level table of the simulated sensor")
        ->check(CLI::ExistingFile)
        ->capture_default_str();
    tool_seed(app, &o->seed, "seed of the sensor noise added to each frame");
    tool_output(app, "--csv", &o->csv, "also write one line per window");
    return tool_parse(app, argc, argv, exit_code);
}

// The fingers' windows of the folder; *all_windows counts every window there,
// *lowest and *highest its finger numbers (to say what a filter missed).
std::vector<window_file> list_windows(const options& o, int* all_windows, int* lowest, int* highest)
{
    std::vector<window_file> out;
    *all_windows = 0;
    *lowest = INT32_MAX;
    *highest = INT32_MIN;
    DIR* d = opendir(o.in.c_str());
    if (!d)
        return out;
    while (dirent* e = readdir(d)) {
        int finger = 0, impression = 0;
        const size_t len = strlen(e->d_name);
        if (len < 5 || strcmp(e->d_name + len - 4, ".pgm") || sscanf(e->d_name, "%d_%d", &finger, &impression) != 2)
            continue;
        ++*all_windows;
        *lowest = std::min(*lowest, finger);
        *highest = std::max(*highest, finger);
        if (!o.fingers.empty() && std::find(o.fingers.begin(), o.fingers.end(), finger) == o.fingers.end())
            continue;
        out.push_back({e->d_name, finger});
    }
    closedir(d);
    std::sort(out.begin(), out.end(), [](const window_file& a, const window_file& b) { return a.name < b.name; });
    return out;
}

void print_run(const char* label, const std::vector<outcome>& outcomes)
{
    int counts[CAUSES] = {};
    int network_passed = 0;
    for (const outcome& o : outcomes) {
        ++counts[o.why];
        network_passed += o.score >= kFingerScoreCut;
    }
    const double n = outcomes.empty() ? 1.0 : static_cast<double>(outcomes.size());
    printf("%s: %zu windows, model C passes %.2f %% (%d), gate passes %.2f %% (%d); refused by:", label,
           outcomes.size(), 100.0 * network_passed / n, network_passed, 100.0 * counts[PASSED] / n, counts[PASSED]);
    for (int c = MODEL_C; c < CAUSES; ++c)
        printf(" %s %.2f %% (%d)%s", kCauseNames[c], 100.0 * counts[c] / n, counts[c], c + 1 < CAUSES ? "," : "\n");
}

bool write_csv(const std::string& path, const std::vector<window_file>& files, const std::vector<outcome>* runs)
{
    FILE* f = fopen(path.c_str(), "w");
    if (!f)
        return false;
    fprintf(f, "window,mapping,cause,model_c,presence_blocks,border_band,coverage,quality,judge\n");
    for (int m = 0; m < 2; ++m)
        for (size_t i = 0; i < files.size(); ++i) {
            const outcome& o = runs[m][i];
            fprintf(f, "%s,%s,%s,%d,%d,%d,%d,%d,%d\n", files[i].name.c_str(), m ? "grey_mapped" : "as_cut",
                    kCauseNames[o.why], o.score, o.blocks, o.border, o.coverage, o.quality, o.judge);
        }
    return fclose(f) == 0;
}

} // namespace

int main(int argc, char** argv)
{
    options o;
    int exit_code = 0;
    if (!parse(argc, argv, &o, &exit_code))
        return exit_code;
    std::string error;
    grey_reference reference;
    if (!read_grey_reference(o.grey_reference.c_str(), &reference, &error)) {
        fprintf(stderr, "gate_report: %s\n", error.c_str());
        return 1;
    }
    int all_windows = 0, lowest = 0, highest = 0;
    const std::vector<window_file> files = list_windows(o, &all_windows, &lowest, &highest);
    if (files.empty()) {
        if (all_windows == 0)
            fprintf(stderr, "gate_report: no windows FINGER_IMPRESSION_*.pgm in %s\n", o.in.c_str());
        else
            fprintf(stderr, "gate_report: none of the %d windows in %s is of the fingers asked for (it holds fingers %d to %d)\n",
                    all_windows, o.in.c_str(), lowest, highest);
        return 1;
    }
    if (touch_pipeline_init(kPoolMib) != 0) {
        fprintf(stderr, "gate_report: the algorithm did not initialise\n");
        return 1;
    }
    std::vector<outcome> runs[2];
    std::vector<uint8_t> window(kWindowArea);
    int unreadable = 0;
    for (int mapped = 0; mapped < 2; ++mapped) {
        std::mt19937_64 rng(o.seed);
        size_t done = 0;
        for (const window_file& f : files) {
            tool_progress(mapped ? "gate_report: grey-mapped windows" : "gate_report: windows as cut", done++,
                          files.size());
            int w = 0, h = 0;
            if (read_pgm_image((o.in + "/" + f.name).c_str(), window.data(), window.size(), &h, &w) != PGM_OK ||
                w != kWindowWidth || h != kWindowHeight) {
                unreadable += !mapped;
                runs[mapped].push_back({});
                runs[mapped].back().why = CAUSES; // left out below
                continue;
            }
            if (mapped)
                map_grey_levels(reference, window.data(), kWindowArea);
            runs[mapped].push_back(gate_window(window, &rng));
        }
        tool_progress(mapped ? "gate_report: grey-mapped windows" : "gate_report: windows as cut", files.size(),
                      files.size());
    }
    std::vector<window_file> kept;
    std::vector<outcome> kept_runs[2];
    for (size_t i = 0; i < files.size(); ++i)
        if (runs[0][i].why != CAUSES) {
            kept.push_back(files[i]);
            kept_runs[0].push_back(runs[0][i]);
            kept_runs[1].push_back(runs[1][i]);
        }
    if (unreadable)
        printf("%d windows left out: not 80 x 64 PGM\n", unreadable);
    print_run("as cut", kept_runs[0]);
    print_run("grey-mapped", kept_runs[1]);
    if (!o.csv.empty() && !write_csv(o.csv, kept, kept_runs)) {
        fprintf(stderr, "gate_report: cannot write %s\n", o.csv.c_str());
        return 1;
    }
    return 0;
}
