// Keypoint benchmark on synthetic touches with ground truth.
//
//   kivrel_keypoint_bench [--fingers N] [--impressions K] [--seed S] [--report FILE]
//
// For every finger it renders K touches of three frames and runs each the
// identification path's way to its features (identification_front_end.h:
// fusion or frame choice, line removal, the quality gate, which may refuse
// a touch, wet detection, preprocessing and extraction on the judge's
// expanded image and finger mask). For every ordered pair of touches of
// one finger it measures:
//  - repeatability: the true positions, in the second touch, of the first
//    touch's keypoints that fall on the second's finger mask (3 pixels
//    inside its expanded frame), and the share of them with a keypoint of
//    the second within 2 pixels, within 1 pixel, and one-to-one within 2
//    pixels; each beside its chance level, the same positions scored
//    against the keypoints of a touch of another finger; by the pair's true
//    overlap, so that high-overlap pairs stand apart;
//  - descriptor separability: Hamming distances (over the cells valid in
//    both) of the true correspondences against pairs of keypoints from
//    different fingers.
// It also reports the front end's outcomes, points, blocks, keypoints left
// without a valid main descriptor, and the time per image of wet detection,
// preprocessing and extraction. The report is short text.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/alg_state.h"
#include "bench_stats.h"
#include "synthetic_views.h"
#include "tool_cli.h"

namespace {

struct Options {
    int fingers = 20;
    int impressions = 6;
    uint64_t seed = 1000;
    std::string report;
};

constexpr double kMatchRadius = 2.0;
constexpr double kTightRadius = 1.0;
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

// Scores of a set of true positions against a set of keypoints.
struct Hits {
    long within2 = 0, within1 = 0, one_to_one = 0;
    void add(const Hits& h)
    {
        within2 += h.within2;
        within1 += h.within1;
        one_to_one += h.one_to_one;
    }
};

struct Position {
    double x, y;
};

// Positions with a keypoint within 2 px and within 1 px, and the positions a
// one-to-one assignment within 2 px can serve (closest pairs first, each
// keypoint and each position used once).
Hits score_positions(const std::vector<Position>& positions, const sub_template& keypoints)
{
    Hits h;
    struct Near {
        double d;
        int position, keypoint;
    };
    std::vector<Near> near;
    for (int i = 0; i < static_cast<int>(positions.size()); ++i) {
        double best = INFINITY;
        for (int j = 0; j < keypoints.point_count; ++j) {
            const double d = std::hypot(keypoints.points[j].x - positions[i].x, keypoints.points[j].y - positions[i].y);
            best = std::min(best, d);
            if (d <= kMatchRadius)
                near.push_back({d, i, j});
        }
        h.within2 += best <= kMatchRadius;
        h.within1 += best <= kTightRadius;
    }
    std::sort(near.begin(), near.end(), [](const Near& a, const Near& b) { return a.d < b.d; });
    std::vector<char> position_used(positions.size()), keypoint_used(keypoints.point_count);
    for (const Near& n : near)
        if (!position_used[n.position] && !keypoint_used[n.keypoint]) {
            position_used[n.position] = keypoint_used[n.keypoint] = 1;
            ++h.one_to_one;
        }
    return h;
}

// Repeatability of one overlap bin: the finger's own keypoints and, for
// chance, another finger's, scored at the same positions.
struct Repeatability {
    long pairs = 0, positions = 0;
    Hits own, chance;
};

constexpr int kOverlapBins = 4;

struct Totals {
    Repeatability all, bins[kOverlapBins];
    Distances main, aux;
    long genuine_pairs = 0, genuine_gate = 0, impostor_pairs = 0, impostor_gate = 0;
    long points = 0, images = 0, max_points = 0;
    long outcome[4] = {}; // touches by touch_outcome
    long fused = 0;
    double quality = 0, coverage = 0;
    long no_main = 0, no_main_interior = 0, interior = 0;
    long blocks_min = 1 << 30, blocks_max = 0;
    bool mask_tail_ok = true;
    std::vector<double> times;
};

void count_touch(const synthetic_view& v, Totals* t)
{
    ++t->outcome[v.outcome];
    t->fused += v.fusion == 0;
    if (v.outcome != TOUCH_FEATURES)
        return;
    t->quality += v.quality;
    t->coverage += v.coverage;
}

void count_view(const synthetic_view& v, Totals* t)
{
    const sub_template& s = v.feature->feats;
    ++t->images;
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

// Share of a's window whose finger points lie inside b's window.
double true_overlap(const synthetic_view& a, const synthetic_view& b)
{
    int inside = 0, all = 0;
    for (int y = 0; y < kWindowHeight; y += 2)
        for (int x = 0; x < kWindowWidth; x += 2) {
            double bx, by;
            ++all;
            if (impression_to_impression(&a.params, &b.params, x, y, &bx, &by) && bx >= 0 && bx < kWindowWidth &&
                by >= 0 && by < kWindowHeight)
                ++inside;
        }
    return static_cast<double>(inside) / all;
}

// The true positions in b of a's keypoints that lie on b's finger mask
// (3 pixels inside its expanded frame); index[k] is the keypoint of a.
void true_positions(const synthetic_view& a, const synthetic_view& b, std::vector<Position>* positions,
                    std::vector<int>* index)
{
    const sub_template& sa = a.feature->feats;
    for (int i = 0; i < sa.point_count; ++i) {
        double fx, fy;
        if (!impression_to_impression(&a.params, &b.params, sa.points[i].x - kExpandBorder,
                                      sa.points[i].y - kExpandBorder, &fx, &fy))
            continue;
        const double x = fx + kExpandBorder, y = fy + kExpandBorder;
        const int xi = static_cast<int>(std::lround(x)), yi = static_cast<int>(std::lround(y));
        if (xi < kMargin || xi > kExpandedCols - 1 - kMargin || yi < kMargin || yi > kExpandedRows - 1 - kMargin ||
            !b.mask[yi * kExpandedCols + xi])
            continue;
        positions->push_back({x, y});
        index->push_back(i);
    }
}

// Descriptor distances of the true correspondences: each position's nearest
// keypoint of b within 2 px.
void true_correspondences(const synthetic_view& a, const synthetic_view& b, const std::vector<Position>& positions,
                          const std::vector<int>& index, Totals* t)
{
    const sub_template& sa = a.feature->feats;
    const sub_template& sb = b.feature->feats;
    for (size_t k = 0; k < positions.size(); ++k) {
        int best = -1;
        double best_d = kMatchRadius;
        for (int j = 0; j < sb.point_count; ++j) {
            const double d = std::hypot(sb.points[j].x - positions[k].x, sb.points[j].y - positions[k].y);
            if (d <= best_d) {
                best_d = d;
                best = j;
            }
        }
        if (best < 0)
            continue;
        ++t->genuine_pairs;
        int cells = 0;
        const double dm = main_distance(sa.points[index[k]], sb.points[best], &cells);
        t->genuine_gate += cells > kGateCells;
        if (dm >= 0)
            t->main.genuine.push_back(dm);
        const double da = aux_distance(sa.points[index[k]], sb.points[best]);
        if (da >= 0)
            t->aux.genuine.push_back(da);
    }
}

// Repeatability of a's keypoints in b, with its chance level against c (an
// impression of another finger), and the true correspondences.
void compare_pair(const synthetic_view& a, const synthetic_view& b, const synthetic_view* c, Totals* t)
{
    std::vector<Position> positions;
    std::vector<int> index;
    true_positions(a, b, &positions, &index);
    true_correspondences(a, b, positions, index, t);
    if (!c)
        return;
    const double overlap = true_overlap(a, b);
    Repeatability& bin = t->bins[std::min(kOverlapBins - 1, static_cast<int>(overlap * kOverlapBins))];
    const Hits own = score_positions(positions, b.feature->feats);
    const Hits chance = score_positions(positions, c->feature->feats);
    for (Repeatability* r : {&t->all, &bin}) {
        ++r->pairs;
        r->positions += static_cast<long>(positions.size());
        r->own.add(own);
        r->chance.add(chance);
    }
}

// Pairs of keypoints from two different fingers, one in thirty.
void compare_impostors(const synthetic_view& a, const synthetic_view& b, Totals* t)
{
    const sub_template& sa = a.feature->feats;
    const sub_template& sb = b.feature->feats;
    for (int i = 0; i < sa.point_count; i += 3)
        for (int j = i % 10; j < sb.point_count; j += 10) {
            int cells = 0;
            const double dm = main_distance(sa.points[i], sb.points[j], &cells);
            ++t->impostor_pairs;
            t->impostor_gate += cells > kGateCells;
            if (dm >= 0)
                t->main.impostor.push_back(dm);
            const double da = aux_distance(sa.points[i], sb.points[j]);
            if (da >= 0)
                t->aux.impostor.push_back(da);
        }
}

bool parse(int argc, char** argv, Options* o, int* exit_code)
{
    CLI::App app{"Keypoint repeatability and descriptor separability on synthetic touches with ground truth.",
                 "kivrel_keypoint_bench"};
    tool_number(app, "--fingers", &o->fingers, 2, 100000, "synthetic fingers");
    tool_number(app, "--impressions", &o->impressions, 2, 1000, "touches per finger");
    tool_seed(app, &o->seed);
    tool_output(app, "--report", &o->report, "also write the report to this file");
    return tool_parse(app, argc, argv, exit_code);
}

double pct(long part, long whole) { return whole ? 100.0 * static_cast<double>(part) / static_cast<double>(whole) : 0.0; }

void write_repeatability_row(FILE* f, const char* name, const Repeatability& r)
{
    fprintf(f, "%-9s %6ld %9ld   %5.1f %% (%5.1f %%)   %5.1f %% (%5.1f %%)   %5.1f %% (%5.1f %%)\n", name, r.pairs,
            r.positions, pct(r.own.within2, r.positions), pct(r.chance.within2, r.positions),
            pct(r.own.within1, r.positions), pct(r.chance.within1, r.positions), pct(r.own.one_to_one, r.positions),
            pct(r.chance.one_to_one, r.positions));
}

void write_report(FILE* f, const Options& o, const Totals& t)
{
    const double images = static_cast<double>(t.images);
    long touches = 0;
    for (long n : t.outcome)
        touches += n;
    fprintf(f, "# Keypoint benchmark (synthetic touches)\n\n");
    fprintf(f, "fingers %d, touches %d each (%d frames), seed %llu; ic_type 1, expanded image %d x %d\n\n", o.fingers,
            o.impressions, kTouchFrames, static_cast<unsigned long long>(o.seed), kExpandedRows, kExpandedCols);
    fprintf(f, "## Identification front end\n");
    fprintf(f, "touches                 %ld: features %ld (%.1f %%), fused %ld (%.1f %%)\n", touches,
            t.outcome[TOUCH_FEATURES], pct(t.outcome[TOUCH_FEATURES], touches), t.fused, pct(t.fused, touches));
    fprintf(f, "refused                 no frame passed the judge %ld, gate %ld; failed %ld\n", t.outcome[TOUCH_NO_FRAME],
            t.outcome[TOUCH_BAD_CAPTURE], t.outcome[TOUCH_FAILED]);
    fprintf(f, "gate of the accepted    mean quality %.1f, mean coverage %.1f\n\n",
            t.outcome[TOUCH_FEATURES] ? t.quality / t.outcome[TOUCH_FEATURES] : 0.0,
            t.outcome[TOUCH_FEATURES] ? t.coverage / t.outcome[TOUCH_FEATURES] : 0.0);
    fprintf(f, "images extracted        %ld\n", t.images);
    fprintf(f, "points per image        mean %.1f, max %ld (limit 200)\n", images ? t.points / images : 0.0,
            t.max_points);
    fprintf(f, "blocks per image        %ld..%ld (limit 88)\n", t.blocks_min, t.blocks_max);
    fprintf(f, "mask slots              mask_length %d; masks 0-2: %d bits, mask 3: %d bits, unused bytes 0xFF: %s\n",
            g_alg.mask_length, (kExpandedRows / 2) * (kExpandedCols / 2),
            ((kExpandedRows + 3) / 4) * ((kExpandedCols + 3) / 4), t.mask_tail_ok ? "yes" : "NO");
    fprintf(f, "extraction time         mean %.2f ms, p95 %.2f ms per image (wet detection, preprocessing, extraction)\n",
            mean(t.times), percentile(t.times, 0.95));
    fprintf(f, "\n## Repeatability\n");
    fprintf(f, "positions: the true places, in a second touch of the same finger, of the first touch's keypoints\n"
               "(on the second touch's finger mask, %d px inside its frame); repeated when the second touch has a\n"
               "keypoint there. Chance (in brackets): the same positions against the keypoints of a touch of\n"
               "another finger. One-to-one: each keypoint serves one position. Rows by the pair's true overlap.\n",
            kMargin);
    fprintf(f, "overlap    pairs positions   within %.0f px (chance)  within %.0f px (chance)  one-to-one (chance)\n",
            kMatchRadius, kTightRadius);
    write_repeatability_row(f, "all", t.all);
    for (int k = 0; k < kOverlapBins; ++k) {
        char name[16];
        snprintf(name, sizeof name, "%d-%d%%", 100 * k / kOverlapBins, 100 * (k + 1) / kOverlapBins);
        write_repeatability_row(f, name, t.bins[k]);
    }
    fprintf(f, "\n## Descriptor separability (bit distance over jointly valid cells; chance: P = 0.5)\n");
    fprintf(f, "main: true pairs %zu mean %.3f, random pairs %zu mean %.3f, P(true < random) %.3f\n",
            t.main.genuine.size(), mean(t.main.genuine), t.main.impostor.size(), mean(t.main.impostor),
            separability(t.main.genuine, t.main.impostor));
    fprintf(f, "aux:  true pairs %zu mean %.3f, random pairs %zu mean %.3f, P(true < random) %.3f\n",
            t.aux.genuine.size(), mean(t.aux.genuine), t.aux.impostor.size(), mean(t.aux.impostor),
            separability(t.aux.genuine, t.aux.impostor));
    fprintf(f,
            "pairs with more than %d jointly valid main cells (coarse pairing gate): true %ld of %ld (%.1f %%), "
            "random %.1f %%\n",
            kGateCells, t.genuine_gate, t.genuine_pairs, pct(t.genuine_gate, t.genuine_pairs),
            pct(t.impostor_gate, t.impostor_pairs));
    fprintf(f, "\n## Keypoints without a valid main descriptor\n");
    fprintf(f, "%ld of %ld keypoints (%.1f %%); %ld of them 24 px or more from every border (%ld keypoints lie there)\n",
            t.no_main, t.points, pct(t.no_main, t.points), t.no_main_interior, t.interior);
}

// The touches of one finger that gave features.
std::vector<synthetic_view> finger_views(const Options& o, int n, Totals* t)
{
    synthetic_finger finger;
    make_finger(o.seed + static_cast<uint64_t>(n), &finger);
    std::vector<synthetic_view> good;
    for (int k = 0; k < o.impressions; ++k) {
        synthetic_view v;
        const bool ok = make_view(finger, static_cast<uint64_t>(k), &v);
        count_touch(v, t);
        if (!ok) {
            release_view(&v);
            continue;
        }
        count_view(v, t);
        good.push_back(v);
    }
    return good;
}

} // namespace

int main(int argc, char** argv)
{
    Options o;
    int exit_code = 0;
    if (!parse(argc, argv, &o, &exit_code))
        return exit_code;
    synthetic_views_setup(64);
    Totals t;
    std::vector<std::vector<synthetic_view>> fingers;
    for (int n = 0; n < o.fingers; ++n) {
        tool_progress("keypoint_bench: fingers rendered and extracted", n, o.fingers);
        fingers.push_back(finger_views(o, n, &t));
    }
    tool_progress("keypoint_bench: fingers rendered and extracted", o.fingers, o.fingers);
    for (size_t n = 0; n < fingers.size(); ++n) {
        const std::vector<synthetic_view>& own = fingers[n];
        const std::vector<synthetic_view>& other = fingers[(n + 1) % fingers.size()];
        for (size_t a = 0; a < own.size(); ++a)
            for (size_t b = 0; b < own.size(); ++b)
                if (a != b)
                    compare_pair(own[a], own[b], other.empty() ? nullptr : &other[b % other.size()], &t);
        if (!own.empty() && !other.empty())
            compare_impostors(own[0], other[0], &t);
    }
    for (std::vector<synthetic_view>& views : fingers)
        for (synthetic_view& v : views)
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
