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
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/feature_records.h"
#include "engine/template_format.h"
#include "matcher_client.h"
#include "touch_sources.h"

namespace {

struct Options {
    long updates = 1000;
    unsigned long long seed = 91;
    long finger = 0;
    long long gap_ms = 600000;
    long every = 50;
    std::string csv;
};

bool number(const char* text, long long low, long long high, long long* out)
{
    char* end = nullptr;
    const long long v = strtoll(text, &end, 10);
    if (!end || *end || end == text || v < low || v > high)
        return false;
    *out = v;
    return true;
}

bool parse(int argc, char** argv, Options* o)
{
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        long long v = 0;
        if (flag == "--csv") {
            o->csv = argv[i + 1];
            continue;
        }
        if (flag == "--updates" && number(argv[i + 1], 1, 100000, &v))
            o->updates = static_cast<long>(v);
        else if (flag == "--seed" && number(argv[i + 1], 0, INT64_MAX, &v))
            o->seed = static_cast<unsigned long long>(v);
        else if (flag == "--finger" && number(argv[i + 1], 0, 100000, &v))
            o->finger = static_cast<long>(v);
        else if (flag == "--gap-ms" && number(argv[i + 1], 0, 86400000LL * 30, &v))
            o->gap_ms = v;
        else if (flag == "--every" && number(argv[i + 1], 1, 100000, &v))
            o->every = static_cast<long>(v);
        else
            return false;
    }
    return argc % 2 == 1;
}

// What a packed template holds, read from its stored layout.
struct template_shape {
    bool read = false;
    size_t bytes = 0;
    int32_t views = 0, components = 0, edges = 0;
    size_t largest_view = 0; // bytes of the largest view record
    size_t view_bytes = 0;   // of all view records
};

uint32_t le32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

uint32_t le16(const uint8_t* p) { return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8; }

// Walks the TemplateInfo behind the length and version words with masks of
// `mask_length` bytes; true when the walk ends exactly at the end.
bool walk(const std::vector<uint8_t>& packed, size_t mask_length, template_shape* out)
{
    *out = template_shape{};
    out->bytes = packed.size();
    const uint8_t* p = packed.data() + 8;
    const uint8_t* end = packed.data() + packed.size();
    auto room = [&](size_t n) { return static_cast<size_t>(end - p) >= n; };
    if (packed.size() < 8 || !room(kTemplateInfoHeaderBytes) || p[4] != 0 || p[5] != 1 || p[6] != 1)
        return false; // the tool reads only the layout written today
    out->views = static_cast<int32_t>(le32(p));
    p += kTemplateInfoHeaderBytes;
    for (int32_t v = 0; v < out->views; ++v) {
        const uint8_t* start = p;
        if (!room(3))
            return false;
        const size_t points = le16(p);
        p += 3;
        if (!room(points * kPointRecordBytes + 2))
            return false;
        p += points * kPointRecordBytes;
        const size_t blocks = le16(p);
        p += 2;
        if (!room(blocks * kBlockBytes + 4 * mask_length + 4))
            return false;
        p += blocks * kBlockBytes + 4 * mask_length + 4;
        out->largest_view = std::max(out->largest_view, static_cast<size_t>(p - start));
        out->view_bytes += static_cast<size_t>(p - start);
    }
    if (!room(4))
        return false;
    out->components = static_cast<int32_t>(le32(p));
    p += 4;
    for (int32_t c = 0; c < out->components; ++c) {
        if (!room(1) || !room(1 + static_cast<size_t>(p[0])))
            return false;
        p += 1 + p[0];
    }
    if (!room(4))
        return false;
    out->edges = static_cast<int32_t>(le32(p));
    p += 4;
    if (!room(static_cast<size_t>(out->edges) * kEdgeRecordBytes + 12))
        return false;
    p += static_cast<size_t>(out->edges) * kEdgeRecordBytes + 12;
    out->read = p == end;
    return out->read;
}

// The shape of a packed template under either mask length the matcher uses.
template_shape shape_of(const std::vector<uint8_t>& packed, size_t* mask_length)
{
    template_shape s;
    for (size_t length : {size_t{180}, size_t{145}})
        if (walk(packed, length, &s)) {
            *mask_length = length;
            return s;
        }
    return s;
}

} // namespace

int main(int argc, char** argv)
{
    Options o;
    if (!parse(argc, argv, &o)) {
        fprintf(stderr,
                "usage: %s [--updates 1000] [--seed 91] [--finger 0] [--gap-ms 600000] [--every 50] [--csv FILE]\n",
                argv[0]);
        return 2;
    }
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
        fprintf(stderr, "finger %ld of seed %llu did not enroll\n", o.finger, o.seed);
        return 1;
    }
    template_store store;
    store.records.push_back(e.packed);
    size_t mask_length = 0;
    const template_shape enrolled = shape_of(e.packed, &mask_length);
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
    printf("finger %ld of seed %llu enrolled: %zu bytes, %d views, %d components, %d edges\n", o.finger, o.seed,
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
        now = shape_of(store.records[0], &mask_length);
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
