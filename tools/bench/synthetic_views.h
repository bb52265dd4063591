// Feature records of synthetic impressions, as the matcher would see them:
// the 80 x 64 frame grown to the expanded 84 x 68 image, a finger mask from
// the frame's foreground, and the algorithm's feature extraction. Used by the
// keypoint benchmark and by the writer of the template fuzz seeds.
#pragma once

#include <cstdint>
#include <memory>

#include "base/finger_object.h"
#include "fingers/fingers.h"

constexpr int kExpandedRows = kWindowHeight + 4;
constexpr int kExpandedCols = kWindowWidth + 4;
constexpr int kExpandBorder = 2; // expanded pixel (x, y) is frame pixel (x - 2, y - 2)

// The algorithm state of an `ic_type` sensor (84 x 68 for 1, 68 x 68 for 2)
// over a pool of `pool_mib` MiB owned by this module, as algInit would make
// it: a capacity of 60 views and a packed-template limit of 600000 bytes.
void algorithm_setup_for(int32_t ic_type, int32_t pool_mib);
// The same for ic_type 1, the sensor of the synthetic impressions.
void synthetic_views_setup(int32_t pool_mib);

// One master finger with its scratch space.
struct synthetic_finger {
    std::unique_ptr<finger_master> master;
    std::unique_ptr<master_workspace> work;
};
void make_finger(uint64_t seed, synthetic_finger* finger);

// One impression and what the matcher makes of it.
struct synthetic_view {
    impression_params params;
    uint8_t expanded[kExpandedRows * kExpandedCols];
    uint8_t mask[kExpandedRows * kExpandedCols]; // 1 on the finger
    fp_feature* feature;                          // pool record; release with release_view
    double extract_ms;                            // time of vx_extract_feature
};
// Draws and renders impression `index` of the finger and extracts its
// features. False when the impression cannot be drawn or extraction fails.
bool make_view(const synthetic_finger& finger, uint64_t index, synthetic_view* view);
// Renders the impression whose parameters view->params already holds and
// extracts its features. False when extraction fails.
bool make_view_from_params(const finger_master* master, synthetic_view* view);
void release_view(synthetic_view* view);

// The affine transform (3 x 3, row-major, third row 0 0 1) that maps
// expanded pixels of view a onto the same finger points in view b, leaving
// out the elastic distortion of the two impressions.
bool view_transform(const synthetic_view& a, const synthetic_view& b, float transform[9]);
