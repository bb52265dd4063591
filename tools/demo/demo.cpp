// The main job of the system, shown on the matcher library: enroll a small
// gallery of fingers from their touches, then identify fresh touches of the
// enrolled fingers and of fingers nobody enrolled, and say what the matcher
// decided and how long it took.
//
//   kivrel_demo [--seed S] [--fingers N] [--unknown K] [--library PATH] [--strict]
//   kivrel_demo --images DIR --dpi N [--seed S] [--fingers N] [--unknown K] [--strict]
//
// Synthetic fingers by default (seed S); with --images, the protocol
// windows kivrel_cut_windows cuts from a folder of FINGER_IMPRESSION images
// of N dpi: the first fingers in name order are enrolled, the next ones are
// the unknown fingers. The library is loaded by path with dlopen and driven
// only through new_matcher_vx and the matcher record, as the plug-in does.
//
// It closes with a verdict (host/run_verdict.h): exit status 0 when the
// library ran, whatever its decisions; 1 when it could not be loaded or
// run; 2 on wrong use; 3 with --strict when a decision came out wrong.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/run_verdict.h"
#include "matcher_client.h"
#include "tool_cli.h"
#include "touch_sources.h"

namespace {

constexpr int kMaxOffers = 30;
constexpr int kSensorType = 4;
constexpr int kProbesPerFinger = 2;

struct options {
    uint64_t seed = 1;
    int fingers = 5;
    int unknown = 2;
    std::string images;
    double dpi = 0;
    std::string library = DLLVXMATCHER_PATH;
    bool strict = false;
};

bool parse(int argc, char** argv, options* o, int* exit_code)
{
    CLI::App app{"Enrolls a small gallery of fingers with the matcher library and identifies fresh touches.",
                 "kivrel_demo"};
    tool_seed(app, &o->seed);
    tool_number(app, "--fingers", &o->fingers, 1, 50, "fingers to enroll");
    tool_number(app, "--unknown", &o->unknown, 0, 50, "fingers nobody enrolls");
    CLI::Option* images = app.add_option("--images", o->images, "folder of FINGER_IMPRESSION images instead")
                              ->check(CLI::ExistingDirectory);
    CLI::Option* dpi = tool_real(app, "--dpi", &o->dpi, 100, 2000, "resolution of the images")->default_str("");
    images->needs(dpi);
    dpi->needs(images);
    app.add_option("--library", o->library, "the matcher library to load")->check(CLI::ExistingFile)->capture_default_str();
    app.add_flag("--strict", o->strict, "a wrong match decision fails the run too (exit status 3)");
    return tool_parse(app, argc, argv, exit_code);
}

bool load_fingers(const options& o, std::vector<finger_touches>* out)
{
    const int total = o.fingers + o.unknown;
    if (o.images.empty()) {
        printf("Making %d synthetic fingers (seed %llu): %d to enroll, %d nobody enrolls...\n", total,
               static_cast<unsigned long long>(o.seed), o.fingers, o.unknown);
        for (int f = 0; f < total; ++f)
            out->push_back(synthetic_finger(o.seed, f, kMaxOffers, kProbesPerFinger));
        return true;
    }
    const std::string windows = make_temporary_folder("kivrel_demo_");
    std::string error;
    printf("Cutting sensor windows from %s (%.0f dpi)...\n", o.images.c_str(), o.dpi);
    if (windows.empty() ||
        !cut_protocol_windows(program_folder() + "/kivrel_cut_windows", o.images, o.dpi, o.seed, windows, &error)) {
        fprintf(stderr, "kivrel_demo: %s\n", error.empty() ? "no temporary folder" : error.c_str());
        if (!windows.empty())
            remove_temporary_folder(windows);
        return false;
    }
    *out = window_fingers(windows, {}, nullptr, o.seed);
    remove_temporary_folder(windows);
    if (static_cast<int>(out->size()) > total)
        out->resize(static_cast<size_t>(total));
    for (finger_touches& f : *out)
        if (static_cast<int>(f.probes.size()) > kProbesPerFinger)
            f.probes.resize(kProbesPerFinger);
    printf("Windows cut: %zu fingers\n", out->size());
    return !out->empty();
}

} // namespace

int main(int argc, char** argv)
{
    options o;
    int exit_code = 0;
    if (!parse(argc, argv, &o, &exit_code))
        return exit_code;
    matcher_library library;
    std::string error;
    if (!matcher_library_open(o.library.c_str(), &library, &error)) {
        fprintf(stderr, "kivrel_demo: %s\n", error.c_str());
        return kKvExitFailure;
    }
    matcher_vx* m = library.create(kSensorType, nullptr, nullptr);
    if (!m) {
        fprintf(stderr, "kivrel_demo: the matcher could not be created\n");
        return kKvExitFailure;
    }
    printf("Matcher %s loaded from %s\n", m->get_version(), o.library.c_str());
    std::vector<finger_touches> fingers;
    if (!load_fingers(o, &fingers)) {
        m->release_matcher(m);
        return kKvExitFailure;
    }
    const int enrolled_count = std::min(o.fingers, static_cast<int>(fingers.size()));
    kv_run_verdict verdict;
    verdict.planned = static_cast<unsigned>(enrolled_count);
    for (const finger_touches& finger : fingers)
        verdict.planned += static_cast<unsigned>(finger.probes.size());

    // Enrollment: touches offered one at a time until the matcher is content,
    // as the protocol offers them (the grid, then the ring for the windows refused).
    template_store store;
    std::vector<int> record_of(fingers.size(), -1); // finger -> its record in the store
    for (int f = 0; f < enrolled_count; ++f) {
        const finger_touches& finger = fingers[static_cast<size_t>(f)];
        printf("\nEnrolling finger %d (%s)\n", f + 1, finger.name.c_str());
        int offered = 0;
        enrollment e;
        enroll_protocol(m, finger, kMaxOffers, &e, nullptr,
            [&](const enroll_step& s) {
                ++offered;
                if (s.status == 0 || s.status == ST_MORE_DATA)
                    printf("  touch %2d: accepted        progress %3d%%  (%.1f ms)\n", offered, s.progress, s.ms);
                else
                    printf("  touch %2d: refused (%s)  progress %3d%%  (%.1f ms)\n", offered, refusal_name(s.why),
                           s.progress, s.ms);
                fflush(stdout);
            });
        if (e.enrolled) {
            record_of[static_cast<size_t>(f)] = static_cast<int>(store.records.size());
            store.records.push_back(e.packed);
            printf("  enrolled: template of %zu bytes\n", e.packed.size());
            kv_verdict_step(&verdict, KV_OUTCOME_RIGHT, "");
        } else {
            printf("  not enrolled after %d touches\n", offered);
            kv_verdict_step(&verdict, KV_OUTCOME_NOT_ENROLLED,
                            "finger " + std::to_string(f + 1) + " (" + finger.name + "): " + std::to_string(offered) +
                                " touches");
        }
    }

    // Identification: fresh touches of every finger, enrolled or not.
    printf("\nIdentifying fresh touches against %zu enrolled fingers\n", store.records.size());
    int right = 0, wrong = 0, missed = 0, rejected_unknown = 0, accepted_unknown = 0, refused = 0, total = 0;
    double total_ms = 0;
    for (size_t f = 0; f < fingers.size(); ++f) {
        const bool known = record_of[f] >= 0;
        int probe_number = 0;
        for (const std::vector<touch>& probe : fingers[f].probes) {
            const std::string what = "touch " + std::to_string(++probe_number) + " of finger " + std::to_string(f + 1) +
                                     " (" + fingers[f].name + ")";
            kv_outcome outcome = KV_OUTCOME_RIGHT;
            std::string why;
            identification id = identify_touch(m, &store, probe, true);
            ++total;
            total_ms += id.ms;
            const bool offered = static_cast<int>(f) < enrolled_count;
            printf("  touch of finger %zu (%s): ", f + 1, known ? "enrolled" : offered ? "not enrolled" : "unknown");
            if (!id.acquired) {
                ++refused;
                printf("refused by the gate (%s)", refusal_name(id.why));
                if (known) {
                    outcome = KV_OUTCOME_MISS;
                    why = std::string(": refused by the gate (") + refusal_name(id.why) + ")";
                }
            } else if (id.decision) {
                int who = -1;
                for (size_t g = 0; g < record_of.size(); ++g)
                    if (record_of[g] == id.index)
                        who = static_cast<int>(g);
                printf("MATCH finger %d", who + 1);
                if (!known) {
                    ++accepted_unknown;
                    printf("  <- false accept");
                } else if (who == static_cast<int>(f)) {
                    ++right;
                } else {
                    ++wrong;
                    printf("  <- wrong finger");
                }
                if (!known || who != static_cast<int>(f)) {
                    outcome = KV_OUTCOME_FALSE_ACCEPT;
                    why = ": taken for finger " + std::to_string(who + 1);
                }
            } else {
                printf("no match");
                if (known) {
                    ++missed;
                    printf("  <- false reject");
                    outcome = KV_OUTCOME_MISS;
                    why = ": no match";
                } else {
                    ++rejected_unknown;
                }
            }
            printf("  (%d pass%s, %.1f ms)\n", id.passes, id.passes == 1 ? "" : "es", id.ms);
            fflush(stdout);
            kv_verdict_step(&verdict, outcome, what + why);
        }
    }
    printf("\nSummary: %zu of %d fingers enrolled; %d touches identified in %.1f ms on average\n",
           store.records.size(), enrolled_count, total, total ? total_ms / total : 0.0);
    printf("  enrolled fingers: %d right, %d wrong finger, %d not recognised\n", right, wrong, missed);
    printf("  unknown fingers:  %d rejected, %d falsely accepted\n", rejected_unknown, accepted_unknown);
    printf("  touches refused by the image gate: %d\n", refused);
    m->release_matcher(m);
    matcher_library_close(&library);
    kv_verdict_print(stdout, verdict, o.strict);
    return kv_verdict_exit_status(verdict, o.strict);
}
