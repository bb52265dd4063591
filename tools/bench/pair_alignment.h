// The first attempt of a pair match, as the benchmark runs it: coarse
// pairing, triple consensus, the least-squares refit and the lookup refit
// with its adoption rule, the block dissimilarity, re-matching, the binary
// similarity and the orientation statistics, ending in a filled match
// record. No decision is taken: the record is what the decision stage and
// its training will see. The extension loop (off unless the low byte of
// g_td is 1) and the rematch pass are left out.
#pragma once

#include <cstdint>

#include "base/feature_records.h"
#include "base/finger_object.h"
#include "base/match_feature_vector.h"

// Why an attempt ended before its record was filled.
enum alignment_stop {
    ALIGN_FILLED = 0,      // the record is filled
    ALIGN_FEW_INLIERS = 1, // the consensus kept 4 pairs or fewer
    ALIGN_DISSIMILAR = 2,  // block dissimilarity above 0.4
    ALIGN_FAILED = 3,      // a step could not get memory, or the similarity found no common window
};
const char* alignment_stop_name(alignment_stop stop);

// One view as the matcher sees it: its feature set and its two images.
struct view_features {
    const sub_template* feats;
    const ImgData* binary; // binary ridge image (255 ridge, 0 valley, 122 outside)
    const ImgData* source; // the grey image the features came from
};

struct alignment_result {
    alignment_stop stop;
    int32_t coarse_pairs;   // pairs the coarse pairing selected
    int32_t num1;           // consensus inliers
    int32_t alt_adopted;    // 1 when the lookup refit replaced the transform
    float transform[9];     // the final transform (probe -> enrolled)
    MatchFeatureVector record;
};

// Runs the attempt; the record stays zero when it stops early.
void align_pair(const view_features* probe, const view_features* enrolled, alignment_result* out);
