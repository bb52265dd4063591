// Feature records of synthetic impressions, as the matcher sees them: the
// touch's three frames through the identification front end (fusion or
// frame choice, line removal, the quality gate with its expanded image and
// finger mask, wet detection, preprocessing) and the algorithm's feature
// extraction. Used by the keypoint and geometry benchmarks, the feature
// tests and the writer of the template fuzz seeds.
#pragma once

#include <cstdint>
#include <memory>

#include "base/finger_object.h"
#include "fingers/fingers.h"
#include "identification_front_end.h"

// The algorithm state of an `ic_type` sensor (84 x 68 for 1, 68 x 68 for 2)
// as the matcher record sets it up (touch_pipeline_init_for: algInit with
// its default parameters), over a pool of `pool_mib` MiB.
void algorithm_setup_for(int32_t ic_type, int32_t pool_mib);
// The same for ic_type 1, the sensor of the synthetic impressions.
void synthetic_views_setup(int32_t pool_mib);

// One master finger with its scratch space.
struct synthetic_finger {
    std::unique_ptr<finger_master> master;
    std::unique_ptr<master_workspace> work;
};
void make_finger(uint64_t seed, synthetic_finger* finger);

// Frames of an identification touch.
constexpr int kTouchFrames = 3;

// One touch and what the matcher makes of it.
struct synthetic_view {
    impression_params params;
    uint8_t expanded[kExpandedArea]; // the image the extractor was given (preprocessed expanded image)
    uint8_t mask[kExpandedArea];     // its finger mask, 1 on the finger
    fp_feature* feature;             // pool record; release with release_view
    double extract_ms;               // time of wet detection, preprocessing and extraction
    touch_outcome outcome;           // where the front end ended
    int32_t fusion;                  // Multi_Frame_Average's result, 0 fused (kNoFusion: one frame)
    int32_t quality, coverage;       // of the gate
};
// Draws and renders impression `index` of the finger (three frames, placed
// anywhere the finger touches) and runs it to its features. False when the
// impression cannot be drawn or the touch yields no features (see
// view->outcome: the gate may refuse it, as it would refuse the user).
bool make_view(const synthetic_finger& finger, uint64_t index, synthetic_view* view);
// Renders the touch whose parameters view->params already holds and runs it
// to its features. False when it yields none.
bool make_view_from_params(const finger_master* master, synthetic_view* view);
void release_view(synthetic_view* view);

// The affine transform (3 x 3, row-major, third row 0 0 1) that maps
// expanded pixels of view a onto the same finger points in view b, leaving
// out the elastic distortion of the two impressions.
bool view_transform(const synthetic_view& a, const synthetic_view& b, float transform[9]);
