// Orientation statistics of the keypoints in the common area of an aligned
// pair: spread and 18-bin entropy of their half-turn orientations, and their
// split into ridge and non-ridge points, per side and as differences.
#pragma once

#include <cstdint>

#include "base/feature_records.h"
#include "base/match_feature_vector.h"

constexpr int32_t kOrientationBins = 18; // 10 degrees each over a half turn
constexpr int16_t kNoOrientation = 360;

// Writes ori_sd_probe .. valley_diff of the record.
void overlap_orientation_stats(const float* transform, const sub_template* probe, const sub_template* enrolled,
                               const ImgData* source, MatchFeatureVector* v);

// Spread of the half-turn orientations of F's points inside the other frame
// (0 when M is null, F has no points or none lands inside). The histogram
// and counts are added to.
double orientation_spread_in_overlap(const sub_template* f, int32_t height, int32_t width, const float* m,
                                     int16_t histogram[kOrientationBins], int32_t* ridge_count,
                                     int32_t* non_ridge_count);

// 1 when the point lands inside a height x width frame; 0 when M is null.
// The point enters as (y, x): see the definition.
int32_t point_in_other_frame(int32_t x, int32_t y, int32_t height, int32_t width, const float* m);

// Spread of the orientations folded to their distance from horizontal
// (0..90), over the points inside.
double orientation_fold_spread(const sub_template* f, int32_t height, int32_t width, const float* transform);
