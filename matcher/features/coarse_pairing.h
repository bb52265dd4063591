// Coarse pairing: keypoint pairs of a probe and an enrolled view chosen by
// descriptor similarity alone (coarse_match2_trans), or restricted by a
// known transform (coarse_match2_trans_rematch). Points pair only within
// their class (the `ridge` byte).
//
// The working records belong to the pair match, which takes them from the
// memory pool and hands them in.
#pragma once

#include <cstdint>

#include "base/feature_records.h"

constexpr int32_t kCandidateCapacity = 400;
constexpr int16_t kNoCost = 8224; // start value of every best-partner field
constexpr int32_t kClassListCapacity = 200;

// Best and second-best descriptor cost of one point, and the partner index
// of the best (-1 when the point had none; kNoCost as initialised).
struct best_partner {
    int16_t best;
    int16_t partner;
    int16_t second;
};
static_assert(sizeof(best_partner) == 6);

// A candidate pair; indices -1 mark an entry removed by the selection. The
// sort order reads cost at offset 8 and sequence at offset 12.
struct match_candidate {
    int32_t probe;
    int32_t enrolled;
    int32_t cost;
    int32_t sequence;
};
static_assert(sizeof(match_candidate) == 16);

// A selected pair; `competitor` is 1 when selecting it removed another
// candidate that shared one of its points.
struct match_pair {
    int32_t probe;
    int32_t enrolled;
    int32_t probe_best;
    int32_t enrolled_best;
    int32_t competitor;
};
static_assert(sizeof(match_pair) == 20);

// Cost of one same-class point pair, -1 until the first pairing writes it.
struct pair_cost {
    uint8_t probe;
    uint8_t enrolled;
    int16_t cost;
};
static_assert(sizeof(pair_cost) == 4);

// Point indices per class: probe class 0, probe class 1, enrolled class 0,
// enrolled class 1; counts[c] holds the length of list c.
struct class_lists {
    int32_t index[4][kClassListCapacity];
};
enum { CLASS_PROBE_0 = 0, CLASS_PROBE_1 = 1, CLASS_ENROLLED_0 = 2, CLASS_ENROLLED_1 = 3 };

// The cost grid holds counts[0] * counts[2] entries for class 0 followed by
// counts[1] * counts[3] for class 1, row per probe point.
int32_t pair_cost_grid_size(const int32_t counts[4]);

// Pairs by descriptors alone; returns n (0..max_pairs) and fills the pair
// list, both best-partner tables, the candidate list (*ncand = n entries)
// and the cost grid.
// The loop over the point pairs comes in two builds
// (base/processor_builds.h): the second counts bits with the
// population-count instruction.
int32_t coarse_match2_trans(const sub_template* probe, const sub_template* enrolled, int32_t max_pairs,
                            match_pair* pairs, best_partner* probe_table, best_partner* enrolled_table,
                            match_candidate* candidates, int32_t* ncand, pair_cost* grid, const int32_t counts[4],
                            const class_lists* lists);

// The same, restricted to probe points that T maps inside the frame and
// enrolled points within 20 pixels of that image; reuses the grid's costs.
int32_t coarse_match2_trans_rematch(const sub_template* probe, const sub_template* enrolled, int32_t max_pairs,
                                    match_pair* pairs, best_partner* probe_table, best_partner* enrolled_table,
                                    match_candidate* candidates, int32_t* ncand, const float* transform,
                                    const pair_cost* grid, const int32_t counts[4], const class_lists* lists);
