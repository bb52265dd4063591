// The main job of the system, shown on the matcher library: enroll a small
// gallery of fingers from their touches, then identify fresh touches of the
// enrolled fingers and of fingers nobody enrolled, and say what the matcher
// decided and how long it took.
//
//   kivrel_demo [--seed S] [--fingers N] [--unknown K] [--library PATH]
//   kivrel_demo --images DIR --dpi N [--seed S] [--fingers N] [--unknown K]
//
// Synthetic fingers by default (seed S); with --images, the protocol
// windows kivrel_cut_windows cuts from a folder of FINGER_IMPRESSION images
// of N dpi: the first fingers in name order are enrolled, the next ones are
// the unknown fingers. The library is loaded by path with dlopen and driven
// only through new_matcher_vx and the matcher record, as the plug-in does.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "matcher_client.h"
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
};

bool parse(int argc, char** argv, options* o)
{
    for (int i = 1; i < argc; i += 2) {
        if (i + 1 >= argc)
            return false;
        const std::string k = argv[i];
        const char* v = argv[i + 1];
        if (k == "--seed")
            o->seed = strtoull(v, nullptr, 10);
        else if (k == "--fingers")
            o->fingers = atoi(v);
        else if (k == "--unknown")
            o->unknown = atoi(v);
        else if (k == "--images")
            o->images = v;
        else if (k == "--dpi")
            o->dpi = atof(v);
        else if (k == "--library")
            o->library = v;
        else
            return false;
    }
    return o->fingers >= 1 && o->fingers <= 50 && o->unknown >= 0 && (o->images.empty() || o->dpi > 0);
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
    if (!parse(argc, argv, &o)) {
        fprintf(stderr,
                "usage: %s [--seed S] [--fingers N] [--unknown K] [--library PATH]\n"
                "       %s --images DIR --dpi N [--seed S] [--fingers N] [--unknown K]\n",
                argv[0], argv[0]);
        return 2;
    }
    matcher_library library;
    std::string error;
    if (!matcher_library_open(o.library.c_str(), &library, &error)) {
        fprintf(stderr, "kivrel_demo: %s\n", error.c_str());
        return 1;
    }
    matcher_vx* m = library.create(kSensorType, nullptr, nullptr);
    if (!m) {
        fprintf(stderr, "kivrel_demo: the matcher could not be created\n");
        return 1;
    }
    printf("Matcher %s loaded from %s\n", m->get_version(), o.library.c_str());
    std::vector<finger_touches> fingers;
    if (!load_fingers(o, &fingers)) {
        m->release_matcher(m);
        return 1;
    }
    const int enrolled_count = std::min(o.fingers, static_cast<int>(fingers.size()));

    // Enrollment: touches offered one at a time until the matcher is content,
    // as the protocol offers them (the extended grid after a refusal).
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
        } else {
            printf("  not enrolled after %d touches\n", offered);
        }
    }

    // Identification: fresh touches of every finger, enrolled or not.
    printf("\nIdentifying fresh touches against %zu enrolled fingers\n", store.records.size());
    int right = 0, wrong = 0, missed = 0, rejected_unknown = 0, accepted_unknown = 0, refused = 0, total = 0;
    double total_ms = 0;
    for (size_t f = 0; f < fingers.size(); ++f) {
        const bool known = record_of[f] >= 0;
        for (const std::vector<touch>& probe : fingers[f].probes) {
            identification id = identify_touch(m, &store, probe, true);
            ++total;
            total_ms += id.ms;
            const bool offered = static_cast<int>(f) < enrolled_count;
            printf("  touch of finger %zu (%s): ", f + 1, known ? "enrolled" : offered ? "not enrolled" : "unknown");
            if (!id.acquired) {
                ++refused;
                printf("refused by the gate (%s)", refusal_name(id.why));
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
            } else {
                printf("no match");
                if (known) {
                    ++missed;
                    printf("  <- false reject");
                } else {
                    ++rejected_unknown;
                }
            }
            printf("  (%d pass%s, %.1f ms)\n", id.passes, id.passes == 1 ? "" : "es", id.ms);
            fflush(stdout);
        }
    }
    printf("\nSummary: %zu of %d fingers enrolled; %d touches identified in %.1f ms on average\n",
           store.records.size(), enrolled_count, total, total ? total_ms / total : 0.0);
    printf("  enrolled fingers: %d right, %d wrong finger, %d not recognised\n", right, wrong, missed);
    printf("  unknown fingers:  %d rejected, %d falsely accepted\n", rejected_unknown, accepted_unknown);
    printf("  touches refused by the image gate: %d\n", refused);
    m->release_matcher(m);
    matcher_library_close(&library);
    return 0;
}
