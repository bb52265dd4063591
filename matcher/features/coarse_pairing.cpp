// Coarse pairing of keypoints by descriptor cost, with and without a known
// transform, and the greedy selection of unique pairs both share.
#include <cstring>

#include "base/alg_log.h"
#include "base/alg_state.h"
#include "base/numeric.h"
#include "base/processor_builds.h"
#include "base/quick_sort_ctx.h"
#include "features/coarse_pairing.h"
#include "features/descriptor_cost.h"
#include "features/match_geometry.h"
#include "vx_memory/vx_memory.h"

namespace {

// Scores probe keypoints against enrolled ones, class by class, and picks at most 60 one-to-one
// pairs, cheapest first. PartnerScan gathers a probe point's two lowest costs and updates the
// caller's enrolled table in the same step; collect_candidates then turns both tables into one
// list, which select_pairs sorts and thins. The first pairing leaves its costs in the caller's
// grid and the second, which is given a transform, reads them there, so both need the same counts
// and lists. The classes are compared separately and meet only in the candidate list.
constexpr int32_t kStartAuxThreshold = 28;
constexpr int32_t kMaxAcceptedPerPoint = 16;
constexpr float kDistinctRatio = 0.9f;   // second best must exceed best by this factor
constexpr int32_t kPointMargin = 3;      // `point_margin`: pixels left out at each frame border
// Just under 20 pixels: an offset of (19, 6) gives 397 and stays, (20, 0) gives 400 and is
// dropped.
constexpr int64_t kRematchRadius2 = 399; // squared pixels around the mapped probe point

// Clamps a list's count to 0..200. The grid layout is computed from these clamped lengths, so
// loops and offsets must take their lengths from here; a raw count of 210 used in one place would
// shift the grid rows and run past the index array.
int32_t list_length(const int32_t counts[4], int32_t list)
{
    int32_t n = counts[list];
    return n < 0 ? 0 : (n > kClassListCapacity ? kClassListCapacity : n);
}

// The best and second-best cost of one probe point over the enrolled points
// it is compared with; updates the enrolled table as it goes.
struct PartnerScan {
    int32_t best = kNoCost;
    int32_t second = kNoCost;
    int32_t partner = -1;
    int32_t threshold = kStartAuxThreshold;
    int32_t accepted = 0;

    // Records an accepted enrolled point; false once the point has seen enough.
    bool accept(int32_t probe_index, int32_t enrolled_index, int32_t cost, int32_t aux, best_partner* enrolled_table)
    {
        ++accepted;
        // A cost equal to the best falls to the second branch, so a tie makes best and second
        // equal and the point fails distinct() later. Costs 40, 30, 35 leave best 30 and second
        // 35.
        if (cost < best) {
            second = best;
            best = cost;
            partner = enrolled_index;
        } else if (cost < second) {
            second = cost;
            // Moves the limit halfway towards the aux value of the new runner-up: from 28 with aux
            // 20 it becomes 24. A new best leaves it alone. The next descriptor comparison of this
            // probe point receives the result.
            threshold = static_cast<int32_t>(static_cast<uint32_t>(aux + threshold) >> 1);
        }
        // The enrolled side of the same comparison. This entry builds up over the probe points of
        // a whole pass, while the scan's own best and second start afresh for each probe point.
        best_partner& e = enrolled_table[enrolled_index];
        if (cost < e.best) {
            e.second = e.best;
            e.best = static_cast<int16_t>(cost);
            e.partner = static_cast<int16_t>(probe_index);
        } else if (cost < e.second) {
            e.second = static_cast<int16_t>(cost);
        }
        // The sixteenth accepted point is still recorded before the scan stops; enrolled points
        // after it in list order get no comparison with this probe point.
        return accepted < kMaxAcceptedPerPoint;
    }

    best_partner entry() const
    {
        return {static_cast<int16_t>(best), static_cast<int16_t>(partner), static_cast<int16_t>(second)};
    }
};

// With a second of 50, a best of 40 passes (45 > 40) and one of 46 does not. A point with a single
// partner passes because its second is still 8224. An entry still at its start values fails, as
// 7401.6 does not exceed 8224, which keeps a partner of -1 out of the candidates.
bool distinct(const best_partner& t)
{
    return static_cast<float>(t.second) * kDistinctRatio > static_cast<float>(t.best);
}

// Candidates from both tables: every point whose best cost stands clearly
// below its second best, probe points first.
int32_t collect_candidates(int32_t probe_count, int32_t enrolled_count, const best_partner* probe_table,
                           const best_partner* enrolled_table, match_candidate* out)
{
    // n doubles as the sequence number, so it records the order of entry. A pair that is the best
    // from both sides enters twice, once from each table. Both loops stop at 400, the size of the
    // work buffer.
    int32_t n = 0;
    for (int32_t l = 0; l < probe_count && n < kCandidateCapacity; ++l)
        if (distinct(probe_table[l])) {
            out[n] = {l, probe_table[l].partner, probe_table[l].best, n};
            ++n;
        }
    for (int32_t l = 0; l < enrolled_count && n < kCandidateCapacity; ++l)
        if (distinct(enrolled_table[l])) {
            out[n] = {enrolled_table[l].partner, l, enrolled_table[l].best, n};
            ++n;
        }
    return n;
}

bool same_position(const feature_point& a, const feature_point& b) { return a.x == b.x && a.y == b.y; }

bool index_valid(int32_t index, int32_t count) { return index >= 0 && index < count; }

// Sorts the candidates and selects unique pairs greedily (steps shared by
// both pairings); copies the first n sorted entries to the caller's list.
int32_t select_pairs(const sub_template* probe, const sub_template* enrolled, int32_t max_pairs, match_pair* pairs,
                     const best_partner* probe_table, const best_partner* enrolled_table, match_candidate* work,
                     int32_t count, match_candidate* candidates, int32_t* ncand)
{
    // The greedy choice below depends on this order: an entry can only be displaced by one sorted
    // before it.
    quick_sort_ctx(work, static_cast<uint64_t>(count), sizeof(match_candidate), compare_candidate_cost, nullptr);
    // The pair list has room for 60 pairs.
    if (max_pairs > kMaxMatchPairs)
        max_pairs = kMaxMatchPairs;
    int32_t probe_count = sub_template_points(probe);
    int32_t enrolled_count = sub_template_points(enrolled);
    int32_t n = 0;
    for (int32_t k = 0; k < count && n < max_pairs; ++k) {
        const match_candidate& c = work[k];
        // Passes over entries that an earlier pick has set to -1.
        if (!index_valid(c.probe, probe_count) || !index_valid(c.enrolled, enrolled_count))
            continue;
        match_pair& pair = pairs[n++];
        // The two bests come from the tables, not from the candidate, so either can be lower than
        // the cost that ranked this pair.
        pair = {c.probe, c.enrolled, probe_table[c.probe].best, enrolled_table[c.enrolled].best, 0};
        // The last pair that fits skips the removal pass, so its competitor flag stays 0 whatever
        // follows it in the list.
        if (n == max_pairs)
            break;
        const feature_point& pp = probe->points[c.probe];
        const feature_point& ep = enrolled->points[c.enrolled];
        // Keeps the pairs one-to-one. A later entry sharing either point is removed and sets
        // competitor, and the second copy of a pair that is best from both sides does so too. An
        // entry with other indices but the same two positions is removed without touching the
        // flag.
        for (int32_t later = k + 1; later < count; ++later) {
            match_candidate& o = work[later];
            if (o.probe == c.probe || o.enrolled == c.enrolled) {
                o.probe = o.enrolled = -1;
                pair.competitor = 1;
            } else if (index_valid(o.probe, probe_count) && index_valid(o.enrolled, enrolled_count) &&
                       same_position(probe->points[o.probe], pp) && same_position(enrolled->points[o.enrolled], ep)) {
                o.probe = o.enrolled = -1;
            }
        }
    }
    *ncand = n;
    // These are sorted places, not the picks: with picks at places 0 and 2, n is 2 and the copy
    // holds places 0 and 1, the latter with indices -1.
    memcpy(candidates, work, sizeof(match_candidate) * static_cast<size_t>(n));
    return n;
}

// The probe point's place in the frame under T, or false when it falls in
// the margin or outside.
bool maps_inside(const float* t, const feature_point& p, int32_t* x, int32_t* y)
{
    float fx = p.x;
    float fy = p.y;
    // Uses only the first two rows of the row-major 3 x 3 matrix, so the transform is treated as
    // affine and there is no division by a third coordinate.
    int32_t mx = math_trunc_i32(t[0] * fx + t[1] * fy + t[2]);
    int32_t my = math_trunc_i32(t[3] * fx + t[4] * fy + t[5]);
    int32_t w = g_alg.expanded_width;
    int32_t h = g_alg.expanded_height;
    *x = mx;
    *y = my;
    // In a frame 64 wide, x from 3 to 60 passes. The coordinates have been written even when the
    // result is false.
    return mx >= kPointMargin && mx < w - kPointMargin && my >= kPointMargin && my < h - kPointMargin;
}

// Offset of a class's block in the cost grid. With counts 10, 5, 12, 8 class 0 fills entries 0 to
// 119 and class 1 starts at 120; its probe row 2, enrolled column 3 is entry 120 + 2 * 8 + 3 =
// 139.
int32_t grid_base(const int32_t counts[4], int32_t c)
{
    return c == 0 ? 0 : list_length(counts, CLASS_PROBE_0) * list_length(counts, CLASS_ENROLLED_0);
}

// First pairing of one class: every probe point against the enrolled points
// of its class, in list order. Inlined into the two builds below; the
// enrolled points' word forms are made once per call.
template <bool kInstruction>
[[gnu::always_inline]] inline void pair_class_loop(const sub_template* probe, const sub_template* enrolled, int32_t c,
                                                   best_partner* probe_table, best_partner* enrolled_table,
                                                   pair_cost* grid, const int32_t counts[4], const class_lists* lists)
{
    int32_t np = list_length(counts, CLASS_PROBE_0 + c);
    int32_t ne = list_length(counts, CLASS_ENROLLED_0 + c);
    pair_cost* class_grid = grid + grid_base(counts, c);
    // Indexed by place in the class list, not by point index; the clamp in list_length keeps ne
    // within this array.
    descriptor_words enrolled_words[kClassListCapacity];
    for (int32_t b = 0; b < ne; ++b)
        enrolled_words[b] = descriptor_words_of(&enrolled->points[lists->index[CLASS_ENROLLED_0 + c][b]]);
    for (int32_t a = 0; a < np; ++a) {
        int32_t i = lists->index[CLASS_PROBE_0 + c][a];
        const descriptor_words probe_words = descriptor_words_of(&probe->points[i]);
        PartnerScan scan;
        for (int32_t b = 0; b < ne; ++b) {
            int32_t aux = 0;
            int32_t cost = descriptor_cost_of_words<kInstruction>(probe_words, enrolled_words[b], scan.threshold, &aux);
            // A negative cost is a rejection: the grid cell stays at its start value of -1, and
            // rematch_class computes the cost again if it needs it.
            if (cost < 0)
                continue;
            int32_t e = lists->index[CLASS_ENROLLED_0 + c][b];
            // Stored before accept(), so the cost that ends the scan is kept as well. Each point
            // index has to fit in one byte.
            class_grid[a * ne + b] = {static_cast<uint8_t>(i), static_cast<uint8_t>(e), static_cast<int16_t>(cost)};
            if (!scan.accept(i, e, cost, aux, enrolled_table))
                break;
        }
        // Replaces the entry even when nothing was accepted; it then reads 8224, -1, 8224.
        probe_table[i] = scan.entry();
    }
}

void pair_class_baseline(const sub_template* probe, const sub_template* enrolled, int32_t c,
                         best_partner* probe_table, best_partner* enrolled_table, pair_cost* grid,
                         const int32_t counts[4], const class_lists* lists)
{
    pair_class_loop<false>(probe, enrolled, c, probe_table, enrolled_table, grid, counts, lists);
}

// The same loop compiled for processors with the population-count
// instruction: the descriptor costs count their bits with it.
PROCESSOR_TARGET("popcnt") void pair_class_popcount(const sub_template* probe, const sub_template* enrolled,
                                                   int32_t c, best_partner* probe_table,
                                                   best_partner* enrolled_table, pair_cost* grid,
                                                   const int32_t counts[4], const class_lists* lists)
{
    pair_class_loop<true>(probe, enrolled, c, probe_table, enrolled_table, grid, counts, lists);
}

// Chooses the build at run time. The popcount build may run only where the processor has that
// instruction, since executing it elsewhere faults.
void pair_class(const sub_template* probe, const sub_template* enrolled, int32_t c, best_partner* probe_table,
                best_partner* enrolled_table, pair_cost* grid, const int32_t counts[4], const class_lists* lists)
{
    (processor_build_popcount() ? pair_class_popcount : pair_class_baseline)(probe, enrolled, c, probe_table,
                                                                             enrolled_table, grid, counts, lists);
}

// Second pairing of one class, restricted by T: only probe points mapped
// inside the frame, only enrolled points near their image and mapped back
// inside the frame by T's inverse. Costs the first pairing found are reused.
void rematch_class(const sub_template* probe, const sub_template* enrolled, int32_t c, const float* t,
                   const float* ti, best_partner* probe_table, best_partner* enrolled_table, const pair_cost* grid,
                   const int32_t counts[4], const class_lists* lists)
{
    int32_t np = list_length(counts, CLASS_PROBE_0 + c);
    int32_t ne = list_length(counts, CLASS_ENROLLED_0 + c);
    const pair_cost* class_grid = grid + grid_base(counts, c);
    for (int32_t a = 0; a < np; ++a) {
        int32_t i = lists->index[CLASS_PROBE_0 + c][a];
        int32_t px, py;
        // A probe point left out here keeps the table entry it came in with, and
        // collect_candidates still reads that entry, so the tables must arrive freshly
        // initialised.
        if (!maps_inside(t, probe->points[i], &px, &py))
            continue;
        PartnerScan scan;
        for (int32_t b = 0; b < ne; ++b) {
            int32_t e = lists->index[CLASS_ENROLLED_0 + c][b];
            const feature_point& ep = enrolled->points[e];
            // 64-bit: a transform far off the frame maps points far away.
            int64_t dx = static_cast<int64_t>(ep.x) - px;
            int64_t dy = static_cast<int64_t>(ep.y) - py;
            int32_t bx, by;
            // The distance test comes first, so the mapping back is worked out only for nearby
            // points.
            if (dx * dx + dy * dy > kRematchRadius2 || !maps_inside(ti, ep, &bx, &by))
                continue;
            int32_t cost = class_grid[a * ne + b].cost;
            // A reused cost goes straight to accept() with aux 1 and is not held against the
            // limit. As a runner-up it pulls the limit down fast, from 28 to 14 and then to 7,
            // which affects only costs still to be computed.
            int32_t aux = 1;
            // Covers both -1, not written by the first pairing, and a stored cost of 0. The new
            // cost is not put back into the grid.
            if (cost < 1) {
                cost = descriptor_cost(&probe->points[i], &ep, scan.threshold, &aux);
                if (cost < 0)
                    continue;
            }
            if (!scan.accept(i, e, cost, aux, enrolled_table))
                break;
        }
        probe_table[i] = scan.entry();
    }
}

} // namespace

// Counts entries, not bytes, from the same clamped lengths as grid_base, so a grid of this size
// holds both class blocks.
int32_t pair_cost_grid_size(const int32_t counts[4])
{
    return list_length(counts, CLASS_PROBE_0) * list_length(counts, CLASS_ENROLLED_0) +
           list_length(counts, CLASS_PROBE_1) * list_length(counts, CLASS_ENROLLED_1);
}

int32_t coarse_match2_trans(const sub_template* probe, const sub_template* enrolled, int32_t max_pairs,
                            match_pair* pairs, best_partner* probe_table, best_partner* enrolled_table,
                            match_candidate* candidates, int32_t* ncand, pair_cost* grid, const int32_t counts[4],
                            const class_lists* lists)
{
    *ncand = 0;
    auto* work = static_cast<match_candidate*>(VX_CALLOC(sizeof(match_candidate) * kCandidateCapacity));
    // The caller sees 0 pairs and *ncand 0, the same as when nothing matched.
    if (!work) {
        alg_log("line:%d,func:%s,malloc fail,featurekpts=%d", __LINE__, __func__, kFeatureKeypoints);
        return 0;
    }
    if (list_length(counts, CLASS_PROBE_0) > 0 && list_length(counts, CLASS_ENROLLED_0) > 0)
        pair_class(probe, enrolled, 0, probe_table, enrolled_table, grid, counts, lists);
    // With the flag set, class 1 is left out: its grid block and table entries stay as the caller
    // set them, and the pairs come from class 0 alone.
    if (g_alg.g_enroll_verify_flag)
        alg_log("g_enroll_verify_flag =%d fast break for enroll same finger detect", g_alg.g_enroll_verify_flag);
    else
        pair_class(probe, enrolled, 1, probe_table, enrolled_table, grid, counts, lists);

    int32_t count = collect_candidates(sub_template_points(probe), sub_template_points(enrolled), probe_table, enrolled_table, work);
    int32_t n = select_pairs(probe, enrolled, max_pairs, pairs, probe_table, enrolled_table, work, count, candidates,
                             ncand);
    VX_FREE(work);
    return n;
}

// Does not look at the enroll flag, so class 1 is compared here even if the first pairing left it
// out; its grid cells are then still -1 and the costs are computed afresh.
int32_t coarse_match2_trans_rematch(const sub_template* probe, const sub_template* enrolled, int32_t max_pairs,
                                    match_pair* pairs, best_partner* probe_table, best_partner* enrolled_table,
                                    match_candidate* candidates, int32_t* ncand, const float* transform,
                                    const pair_cost* grid, const int32_t counts[4], const class_lists* lists)
{
    *ncand = 0;
    auto* work = static_cast<match_candidate*>(VX_CALLOC(sizeof(match_candidate) * kCandidateCapacity));
    if (!work) {
        alg_log("line:%d,func:%s,malloc fail,fetureakpts=%d,", __LINE__, __func__, kFeatureKeypoints);
        return 0;
    }
    float inverse[9];
    // Inverted once for both classes; rematch_class uses it to map enrolled points back into the
    // probe frame.
    mat3_inverse(transform, inverse);
    if (list_length(counts, CLASS_PROBE_0) > 0 && list_length(counts, CLASS_ENROLLED_0) > 0)
        rematch_class(probe, enrolled, 0, transform, inverse, probe_table, enrolled_table, grid, counts, lists);
    if (list_length(counts, CLASS_PROBE_1) > 0)
        rematch_class(probe, enrolled, 1, transform, inverse, probe_table, enrolled_table, grid, counts, lists);

    int32_t count = collect_candidates(sub_template_points(probe), sub_template_points(enrolled), probe_table, enrolled_table, work);
    int32_t n = select_pairs(probe, enrolled, max_pairs, pairs, probe_table, enrolled_table, work, count, candidates,
                             ncand);
    VX_FREE(work);
    return n;
}
