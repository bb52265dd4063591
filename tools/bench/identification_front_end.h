// The road of one touch to its features, as identification takes it (and
// enrollment too: both gate the sample the same way and extract from the
// judge's image), through the matcher library's own functions:
//
//   frames -> fusion (AntiNoise on every frame, Multi_Frame_Average) or,
//   when the frames are not fused, the frame the quality judge likes best
//   -> RemoveLine -> imageQualityJudge (the gate: quality 20 or more,
//   coverage above 70; it leaves the expanded image and the finger mask in
//   the algorithm state) -> vx_wet_finger_detect on them ->
//   vx_image_preprocess_1 -> vx_extract_feature with the judge's mask.
//
// The matcher record and IdentifyImage, which hold this order in the
// library, are not built yet; until they are, this list follows their steps
// and calls nothing but library functions. The spoof gate is left out: it
// refuses only negative scores, which the anti-spoof network never gives,
// and it changes no pixel. The sensor is one whose samples the matcher
// judges (sensor types 4 and 5).
//
// Needs the algorithm state of algInit (bench_algorithm_setup).
#pragma once

#include <cstdint>

#include "base/feature_records.h"
#include "fingers/fingers.h"

constexpr int kExpandedRows = kWindowHeight + 4;
constexpr int kExpandedCols = kWindowWidth + 4;
constexpr int kExpandedArea = kExpandedRows * kExpandedCols;
constexpr int kExpandBorder = 2; // expanded pixel (x, y) is frame pixel (x - 2, y - 2)

// Where a touch ended.
enum touch_outcome {
    TOUCH_FEATURES = 0,    // features extracted
    TOUCH_NO_FRAME = 1,    // frames not fused and none passed the quality judge
    TOUCH_BAD_CAPTURE = 2, // the gate refused the image (quality, coverage or saturation)
    TOUCH_FAILED = 3,      // a step failed (memory, preprocessing, extraction)
};
const char* touch_outcome_name(touch_outcome outcome);

struct touch_result {
    touch_outcome outcome;
    int32_t fusion;      // Multi_Frame_Average's result (0 fused); -1 for a one-frame touch
    int32_t frame;       // the frame chosen when not fused, else 0
    int32_t quality;     // of the gate
    int32_t coverage;
    int32_t wet;         // g_water_flag after the wet detection
    uint8_t image[kExpandedArea]; // what the extractor was given: the preprocessed expanded image
    uint8_t mask[kExpandedArea];  // and its finger mask (1 on the finger)
    fp_feature* feature;          // pool record; release with vx_delete_feature
    double extract_ms;            // time of vx_extract_feature
};

// Runs the touch's frames (kWindowHeight x kWindowWidth each) to their
// features. On TOUCH_FEATURES out->feature holds the record; otherwise it is
// null.
touch_outcome touch_features(const impression_frames* frames, touch_result* out);

// The algorithm state as the matcher record sets it up for the sensor of
// the synthetic touches (algInit with the record's default parameters for
// `alg_select` 1, 84 x 68; 2, 68 x 68), over a pool of `pool_mib` MiB.
// False when algInit refuses.
bool bench_algorithm_setup(int32_t alg_select, int32_t pool_mib);
