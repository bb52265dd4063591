// Keypoint benchmark on synthetic impressions with ground truth.
//
//   kivrel_keypoint_bench [--fingers N] [--impressions K] [--seed S] [--report FILE]
//
// For every finger it renders K impressions, extracts their features as the
// matcher does, and for every ordered pair of impressions of one finger
// measures:
//  - repeatability: of the keypoints of the first impression whose true
//    position lies inside the second impression's foreground (3 pixels
//    inside its expanded frame), the share with a keypoint of the second
//    within 2 pixels of that position;
//  - descriptor separability: Hamming distances (over the cells valid in
//    both) of those true correspondences against pairs of keypoints from
//    different fingers.
// It also counts points, blocks, keypoints left without a valid main
// descriptor, and the extraction time per image. The report is short text.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/alg_state.h"
#include "synthetic_views.h"

namespace {

struct Options {
    int fingers = 20;
    int impressions = 6;
    uint64_t seed = 1000;
    std::string report;
};

constexpr double kMatchRadius = 2.0;
constexpr int kMargin = 3;      // keypoints are found 3 pixels inside the expanded frame
constexpr int kInterior = 24;   // main-descriptor coverage is left at 0 this far from every border
constexpr int kGateCells = 4;   // the coarse pairing needs more jointly valid main cells than this

int popcount8(uint8_t v) { return __builtin_popcount(v); }

int cell_bit(const uint8_t* valid, int cell) { return (valid[cell >> 3] >> (7 - (cell & 7))) & 1; }

// Main descriptor distance over jointly valid cells (bit share), -1 when none.
double main_distance(const feature_point& a, const feature_point& b, int* cells)
{
    int differ = 0;
    *cells = 0;
    for (int c = 0; c < 16; ++c)
        if (cell_bit(a.sdescr_valid, c) && cell_bit(b.sdescr_valid, c)) {
            differ += popcount8(a.sdescr_bits[c] ^ b.sdescr_bits[c]);
            ++*cells;
        }
    return *cells ? differ / (8.0 * *cells) : -1.0;
}

// Auxiliary descriptor distance: five bits per cell (bits 5c .. 5c + 4).
double aux_distance(const feature_point& a, const feature_point& b)
{
    int differ = 0, cells = 0;
    for (int c = 0; c < 16; ++c) {
        if (!cell_bit(a.udescr_valid, c) || !cell_bit(b.udescr_valid, c))
            continue;
        for (int j = 5 * c; j < 5 * c + 5; ++j) {
            const int bit = 7 - (j & 7);
            differ += ((a.udescr_bits[j >> 3] >> bit) ^ (b.udescr_bits[j >> 3] >> bit)) & 1;
        }
        ++cells;
    }
    return cells ? differ / (5.0 * cells) : -1.0;
}

struct Distances {
    std::vector<double> genuine, impostor;
};

// Probability that a genuine distance is below an impostor one (ties half).
double separability(std::vector<double> genuine, std::vector<double> impostor)
{
    if (genuine.empty() || impostor.empty())
        return 0.0;
    std::sort(impostor.begin(), impostor.end());
    double wins = 0;
    for (double g : genuine) {
        const auto lo = std::lower_bound(impostor.begin(), impostor.end(), g);
        const auto hi = std::upper_bound(impostor.begin(), impostor.end(), g);
        wins += static_cast<double>(impostor.end() - hi) + 0.5 * static_cast<double>(hi - lo);
    }
    return wins / (static_cast<double>(genuine.size()) * static_cast<double>(impostor.size()));
}

double mean(const std::vector<double>& v)
{
    double s = 0;
    for (double x : v)
        s += x;
    return v.empty() ? 0 : s / static_cast<double>(v.size());
}

double percentile(std::vector<double> v, double q)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1))];
}

struct Totals {
    long in_overlap = 0, repeated = 0;
    Distances main, aux;
    long genuine_pairs = 0, genuine_gate = 0;
    long points = 0, images = 0, max_points = 0, failed = 0;
    long no_main = 0, no_main_interior = 0, interior = 0;
    long blocks_min = 1 << 30, blocks_max = 0;
    bool mask_tail_ok = true;
    std::vector<double> times;
};

void count_view(const synthetic_view& v, Totals* t)
{
    const sub_template& s = v.feature->feats;
    t->points += s.point_count;
    t->max_points = std::max<long>(t->max_points, s.point_count);
    t->blocks_min = std::min<long>(t->blocks_min, s.block_count);
    t->blocks_max = std::max<long>(t->blocks_max, s.block_count);
    for (int i = 0; i < s.point_count; ++i) {
        const feature_point& p = s.points[i];
        const bool inner = p.x >= kInterior && p.x < kExpandedCols - kInterior && p.y >= kInterior &&
                           p.y < kExpandedRows - kInterior;
        const bool none = !p.sdescr_valid[0] && !p.sdescr_valid[1];
        t->interior += inner;
        t->no_main += none;
        t->no_main_interior += none && inner;
    }
    // The coarse mask: 357 bits in 45 bytes, the rest of the 180 bytes 0xFF.
    for (int k = 45; k < g_alg.mask_length; ++k)
        t->mask_tail_ok = t->mask_tail_ok && s.masks[3][k] == 0xFF;
    t->times.push_back(v.extract_ms);
}

// Repeatability and true correspondences of the keypoints of a in b.
void compare_pair(const synthetic_view& a, const synthetic_view& b, Totals* t)
{
    const sub_template& sa = a.feature->feats;
    const sub_template& sb = b.feature->feats;
    for (int i = 0; i < sa.point_count; ++i) {
        const feature_point& p = sa.points[i];
        double fx, fy;
        if (!impression_to_impression(&a.params, &b.params, p.x - kExpandBorder, p.y - kExpandBorder, &fx, &fy))
            continue;
        const double x = fx + kExpandBorder, y = fy + kExpandBorder;
        const int xi = static_cast<int>(std::lround(x)), yi = static_cast<int>(std::lround(y));
        if (xi < kMargin || xi > kExpandedCols - 1 - kMargin || yi < kMargin || yi > kExpandedRows - 1 - kMargin ||
            !b.mask[yi * kExpandedCols + xi])
            continue;
        ++t->in_overlap;
        int best = -1;
        double best_d = kMatchRadius;
        for (int j = 0; j < sb.point_count; ++j) {
            const double d = std::hypot(sb.points[j].x - x, sb.points[j].y - y);
            if (d <= best_d) {
                best_d = d;
                best = j;
            }
        }
        if (best < 0)
            continue;
        ++t->repeated;
        ++t->genuine_pairs;
        int cells = 0;
        const double dm = main_distance(p, sb.points[best], &cells);
        t->genuine_gate += cells > kGateCells;
        if (dm >= 0)
            t->main.genuine.push_back(dm);
        const double da = aux_distance(p, sb.points[best]);
        if (da >= 0)
            t->aux.genuine.push_back(da);
    }
}

// Pairs of keypoints from two different fingers, one in ten.
void compare_impostors(const synthetic_view& a, const synthetic_view& b, Totals* t)
{
    const sub_template& sa = a.feature->feats;
    const sub_template& sb = b.feature->feats;
    for (int i = 0; i < sa.point_count; i += 3)
        for (int j = i % 10; j < sb.point_count; j += 10) {
            int cells = 0;
            const double dm = main_distance(sa.points[i], sb.points[j], &cells);
            if (dm >= 0)
                t->main.impostor.push_back(dm);
            const double da = aux_distance(sa.points[i], sb.points[j]);
            if (da >= 0)
                t->aux.impostor.push_back(da);
        }
}

bool parse(int argc, char** argv, Options* o)
{
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string k = argv[i];
        if (k == "--fingers")
            o->fingers = atoi(argv[i + 1]);
        else if (k == "--impressions")
            o->impressions = atoi(argv[i + 1]);
        else if (k == "--seed")
            o->seed = strtoull(argv[i + 1], nullptr, 10);
        else if (k == "--report")
            o->report = argv[i + 1];
        else
            return false;
    }
    return argc % 2 == 1 && o->fingers > 0 && o->impressions > 1;
}

void write_report(FILE* f, const Options& o, const Totals& t)
{
    const double images = static_cast<double>(t.images);
    fprintf(f, "# Keypoint benchmark (synthetic impressions)\n\n");
    fprintf(f, "fingers %d, impressions %d each, seed %llu; ic_type 1, expanded image %d x %d\n\n", o.fingers,
            o.impressions, static_cast<unsigned long long>(o.seed), kExpandedRows, kExpandedCols);
    fprintf(f, "images extracted        %ld (failed %ld)\n", t.images, t.failed);
    fprintf(f, "points per image        mean %.1f, max %ld (limit 200)\n", t.points / images, t.max_points);
    fprintf(f, "blocks per image        %ld..%ld (limit 88)\n", t.blocks_min, t.blocks_max);
    fprintf(f, "mask slots              mask_length %d; masks 0-2: %d bits, mask 3: %d bits, unused bytes 0xFF: %s\n",
            g_alg.mask_length, (kExpandedRows / 2) * (kExpandedCols / 2),
            ((kExpandedRows + 3) / 4) * ((kExpandedCols + 3) / 4), t.mask_tail_ok ? "yes" : "NO");
    fprintf(f, "extraction time         mean %.2f ms, p95 %.2f ms per image\n", mean(t.times),
            percentile(t.times, 0.95));
    fprintf(f, "\n## Repeatability\n");
    fprintf(f, "keypoints in the overlap %ld, with a counterpart within %.0f px: %ld (%.1f %%)\n", t.in_overlap,
            kMatchRadius, t.repeated, t.in_overlap ? 100.0 * t.repeated / t.in_overlap : 0.0);
    fprintf(f, "\n## Descriptor separability (bit distance over jointly valid cells)\n");
    fprintf(f, "main: true pairs %zu mean %.3f, random pairs %zu mean %.3f, P(true < random) %.3f\n",
            t.main.genuine.size(), mean(t.main.genuine), t.main.impostor.size(), mean(t.main.impostor),
            separability(t.main.genuine, t.main.impostor));
    fprintf(f, "aux:  true pairs %zu mean %.3f, random pairs %zu mean %.3f, P(true < random) %.3f\n",
            t.aux.genuine.size(), mean(t.aux.genuine), t.aux.impostor.size(), mean(t.aux.impostor),
            separability(t.aux.genuine, t.aux.impostor));
    fprintf(f, "true pairs with more than %d jointly valid main cells (coarse pairing gate): %ld of %ld (%.1f %%)\n",
            kGateCells, t.genuine_gate, t.genuine_pairs,
            t.genuine_pairs ? 100.0 * t.genuine_gate / t.genuine_pairs : 0.0);
    fprintf(f, "\n## Keypoints without a valid main descriptor\n");
    fprintf(f, "%ld of %ld keypoints (%.1f %%); %ld of them 24 px or more from every border (%ld keypoints lie there)\n",
            t.no_main, t.points, t.points ? 100.0 * t.no_main / t.points : 0.0, t.no_main_interior, t.interior);
}

} // namespace

int main(int argc, char** argv)
{
    Options o;
    if (!parse(argc, argv, &o)) {
        fprintf(stderr, "usage: kivrel_keypoint_bench [--fingers N] [--impressions K] [--seed S] [--report FILE]\n");
        return 2;
    }
    synthetic_views_setup(64);
    Totals t;
    std::vector<synthetic_view> previous;
    for (int n = 0; n < o.fingers; ++n) {
        synthetic_finger finger;
        make_finger(o.seed + static_cast<uint64_t>(n), &finger);
        std::vector<synthetic_view> views(static_cast<size_t>(o.impressions));
        std::vector<synthetic_view> good;
        for (int k = 0; k < o.impressions; ++k) {
            if (!make_view(finger, static_cast<uint64_t>(k), &views[k])) {
                ++t.failed;
                release_view(&views[k]);
                continue;
            }
            ++t.images;
            count_view(views[k], &t);
            good.push_back(views[k]);
        }
        for (size_t a = 0; a < good.size(); ++a)
            for (size_t b = 0; b < good.size(); ++b)
                if (a != b)
                    compare_pair(good[a], good[b], &t);
        if (!previous.empty() && !good.empty())
            compare_impostors(good[0], previous[0], &t);
        for (synthetic_view& v : previous)
            release_view(&v);
        previous = good;
    }
    for (synthetic_view& v : previous)
        release_view(&v);
    write_report(stdout, o, t);
    if (!o.report.empty()) {
        FILE* f = fopen(o.report.c_str(), "w");
        if (!f) {
            fprintf(stderr, "kivrel_keypoint_bench: cannot write %s\n", o.report.c_str());
            return 1;
        }
        write_report(f, o, t);
        fclose(f);
    }
    return 0;
}
