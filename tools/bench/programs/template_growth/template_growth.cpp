// Measures how one finger's stored template grows over matched updates, the
// way the plug-in keeps it: a synthetic finger enrolled through the shipped
// matcher (loaded by path, only its exported interface), then touches of it
// identified one after another (with the plug-in's retries), each match's
// updated template stored in place of the old one as the update thread does.
// The library's clock is stepped: 20 ms per identify pass, and `--gap-ms`
// between two touches (each touch a press of its own).
//
// Prints the packed template's size, views, components and edges after
// every `--every` updates, then the size after enrollment, at the 100th
// update and its range after it, against the bounds that follow from the
// matcher's view capacity; `--csv` writes one line per matched update.
//   kivrel_template_growth [--updates 1000] [--seed 91] [--finger 0] [--gap-ms 600000] [--every 50] [--csv FILE]
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/feature_records.h"
#include "engine/template_format.h"
#include "matcher_client.h"
#include "template_shape.h"
#include "tool_cli.h"
#include "touch_sources.h"

namespace {

struct Options {
    long updates = 1000;
    uint64_t seed = 91;
    long finger = 0;
    long long gap_ms = 600000;
    long every = 50;
    std::string csv;
};

bool parse(int argc, char** argv, Options* o, int* exit_code)
{
    CLI::App app{"How one finger's stored template grows over matched updates, as the plug-in keeps it.",
                 "kivrel_template_growth"};
    tool_number(app, "--updates", &o->updates, 1L, 100000L, "touches identified and learned");
    tool_seed(app, &o->seed);
    tool_number(app, "--finger", &o->finger, 0L, 100000L, "the synthetic finger of the seed");
    tool_number(app, "--gap-ms", &o->gap_ms, 0LL, 86400000LL * 30, "time between two touches, ms");
    tool_number(app, "--every", &o->every, 1L, 100000L, "print a line after this many updates");
    tool_output(app, "--csv", &o->csv, "also write one line per matched update");
    return tool_parse(app, argc, argv, exit_code);
}

} // namespace

int main(int argc, char** argv)
{
    Options o;
    int exit_code = 0;
    if (!parse(argc, argv, &o, &exit_code))
        return exit_code;
    matcher_library library;
    std::string why;
    if (!matcher_library_open(DLLVXMATCHER_PATH, &library, &why) || !matcher_clock_manual(library, 20, &why)) {
        fprintf(stderr, "matcher: %s\n", why.c_str());
        return 1;
    }
    matcher_vx* m = library.create(4, nullptr, nullptr);
    if (!m) {
        fprintf(stderr, "the matcher record could not be made\n");
        return 1;
    }
    FILE* csv = o.csv.empty() ? nullptr : fopen(o.csv.c_str(), "w");
    if (!o.csv.empty() && !csv) {
        fprintf(stderr, "cannot write %s\n", o.csv.c_str());
        return 1;
    }
    synthetic_touch_stream* stream = synthetic_stream_open(o.seed, static_cast<int>(o.finger));
    std::vector<touch> offers;
    std::vector<uint32_t> cells;
    for (int k = 0; k < 30; ++k)
        offers.push_back(synthetic_stream_offer(stream, &cells));
    enrollment e;
    enroll_touches(m, offers, 30, &e);
    if (!e.enrolled) {
        fprintf(stderr, "finger %ld of seed %llu did not enroll\n", o.finger, static_cast<unsigned long long>(o.seed));
        return 1;
    }
    template_store store;
    store.records.push_back(e.packed);
    size_t mask_length = 0;
    const template_shape enrolled = template_shape_of(e.packed, &mask_length);
    if (!enrolled.read) {
        fprintf(stderr, "the enrolled template does not read as a packed template\n");
        return 1;
    }

    // What the matcher's view capacity allows: views of at most the largest
    // record (every point, every block, four masks).
    const int32_t capacity = m->param.max_templates;
    const size_t largest_view = static_cast<size_t>(kViewFixedBytes) + kFeatureKeypoints * kPointRecordBytes +
                                kFeatureBlocks * kBlockBytes + 4 * mask_length;
    const size_t views_bound = static_cast<size_t>(capacity) * largest_view;
    printf("finger %ld of seed %llu enrolled: %zu bytes, %d views, %d components, %d edges\n", o.finger, static_cast<unsigned long long>(o.seed),
           enrolled.bytes, enrolled.views, enrolled.components, enrolled.edges);
    printf("view capacity %d, largest view record %zu bytes: views at most %zu bytes; the matcher packs less "
           "than %d bytes\n\n",
           capacity, largest_view, views_bound, m->param.max_templates_size);
    printf("%8s  %7s  %9s  %5s  %10s  %5s\n", "updates", "touches", "bytes", "views", "components", "edges");
    if (csv)
        fprintf(csv, "update,touch,bytes,views,components,edges,view_bytes,largest_view\n");

    long touches = 0, matches = 0, updates = 0, misses = 0, not_acquired = 0;
    size_t at_100 = 0, low_after_100 = SIZE_MAX, high_after_100 = 0;
    int32_t most_views = enrolled.views, most_edges = enrolled.edges;
    template_shape now = enrolled;
    const long budget = o.updates * 10;
    while (updates < o.updates && touches < budget) {
        matcher_clock_advance(static_cast<uint64_t>(o.gap_ms));
        const std::vector<touch> samples = synthetic_stream_probe(stream, &cells);
        ++touches;
        const std::vector<uint8_t> before = store.records[0];
        const identification id = identify_touch(m, &store, samples, true);
        if (!id.acquired) {
            ++not_acquired;
            continue;
        }
        if (!id.decision) {
            ++misses;
            continue;
        }
        ++matches;
        if (store.records[0] == before)
            continue;
        ++updates;
        now = template_shape_of(store.records[0], &mask_length);
        if (!now.read) {
            fprintf(stderr, "update %ld: the stored template does not read\n", updates);
            return 1;
        }
        most_views = std::max(most_views, now.views);
        most_edges = std::max(most_edges, now.edges);
        if (updates == 100)
            at_100 = now.bytes;
        if (updates > 100) {
            low_after_100 = std::min(low_after_100, now.bytes);
            high_after_100 = std::max(high_after_100, now.bytes);
        }
        if (csv)
            fprintf(csv, "%ld,%ld,%zu,%d,%d,%d,%zu,%zu\n", updates, touches, now.bytes, now.views, now.components,
                    now.edges, now.view_bytes, now.largest_view);
        if (updates % o.every == 0 || updates == 1 || updates == 100)
            printf("%8ld  %7ld  %9zu  %5d  %10d  %5d\n", updates, touches, now.bytes, now.views, now.components,
                   now.edges);
        fflush(stdout);
    }
    printf("\n%ld touches: %ld matched (%ld of them updated the template), %ld missed, %ld not acquired\n", touches,
           matches, updates, misses, not_acquired);
    printf("template bytes: %zu enrolled", enrolled.bytes);
    if (at_100)
        printf(", %zu at update 100", at_100);
    if (high_after_100)
        printf(", %zu to %zu after it", low_after_100, high_after_100);
    printf("; largest view count %d, largest edge count %d\n", most_views, most_edges);
    if (csv)
        fclose(csv);
    synthetic_stream_close(stream);
    m->release_matcher(m);
    matcher_library_close(&library);
    return updates < o.updates ? 1 : 0;
}
