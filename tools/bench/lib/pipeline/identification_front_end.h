// The road of one touch to its features as identification takes it (and
// enrollment too: both gate the sample the same way and extract from the
// judge's image), with the path's own decisions, through the steps of
// touch_pipeline.h, which call nothing but library functions:
//
//   frames -> fusion (AntiNoise on every frame, Multi_Frame_Average) or,
//   when the frames are not fused, the frame the quality judge likes best
//   (none: the touch is refused) -> RemoveLine -> imageQualityJudge, the
//   gate (quality 20 or more, coverage above 70, else refused), which leaves
//   the expanded image and the finger mask in the algorithm state ->
//   vx_wet_finger_detect on them -> vx_image_preprocess_1 ->
//   vx_extract_feature with the judge's mask.
//
// The matcher record (matcher/engine/sample_acceptance.cpp) and
// IdentifyImage hold this order in the library; this list follows their
// steps so that single stages can be measured on what identification feeds
// them. Touches of one or three frames (a five-frame identification that
// is not fused is split into one image per frame, which is not followed
// here). The anti-spoof score runs but refuses nothing: the gate refuses
// only negative scores, which the network never gives. The sensor is one
// whose samples the matcher judges (sensor types 4 and 5).
//
// Needs the algorithm state of touch_pipeline_init.
#pragma once

#include <cstdint>

#include "fingers/fingers.h"
#include "touch_pipeline.h"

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

struct touch_features_result {
    touch_outcome outcome;
    int32_t frame;       // the frame chosen when the frames were not fused, else 0
    touch_result steps;  // what each step returned; steps.feature holds the record
    uint8_t image[kExpandedArea]; // what the extractor was given: the preprocessed expanded image
    uint8_t mask[kExpandedArea];  // and its finger mask (1 on the finger)
    double extract_ms;            // time of the wet detection, preprocessing and extraction
};

// Runs the touch's frames (kWindowHeight x kWindowWidth each) to their
// features. On TOUCH_FEATURES out->steps.feature holds the pool record
// (release with vx_delete_feature); otherwise it is null.
touch_outcome touch_features(const impression_frames* frames, touch_features_result* out);
