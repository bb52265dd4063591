// Match geometry: the transform between a probe and an enrolled view and the
// measures taken under it.
//
// A transform is nine floats, row-major 3 x 3, mapping a probe point
// (x = column, y = row) into the enrolled view:
//     x' = m0 x + m1 y + m2,   y' = m3 x + m4 y + m5,   third row (0, 0, 1).
#pragma once

#include <cstdint>

#include "base/feature_records.h"
#include "base/finger_object.h"

// Pair lists of the matcher hold at most this many pairs.
constexpr int32_t kMaxMatchPairs = 60;
// Grid step and half width of the binary blocks.
constexpr int32_t kBlockStep = 7;
// Grey value the matcher writes where an image has no pixel.
constexpr uint8_t kNoPixel = 122;

// True when trunc(v) lies in [0, limit), i.e. v in (-1, limit); NaN is
// outside. Tests a mapped coordinate without converting it to an integer.
inline bool truncates_into(float v, int32_t limit) { return v > -1.0f && v < static_cast<float>(limit); }

// Valid points of a feature set: point_count, never more than the slots.
inline int32_t sub_template_points(const sub_template* s)
{
    return s->point_count < kFeatureKeypoints ? s->point_count : kFeatureKeypoints;
}

// The robust affine estimate from matched pairs: triples of pairs that agree
// in rotation and distance give exact affine maps P -> Q; a near-rigid map
// with the most inliers (residual^2 < 3) wins, ties by the smaller mean
// residual. n above 60 is taken as 60. Writes the first two rows and the
// inlier flags only when a model is taken, always the third row and the
// count (0 when n < 3, and then nothing else).
void estimate_pair_transform(const feature_point* p, const feature_point* q, int32_t n, float* transform,
                             int32_t* inlier_flags, int32_t* inlier_count);

// Bounds of the four corners of an h x w frame under the transform.
struct FrameBounds {
    float min_x, max_x, min_y, max_y;
};
FrameBounds warped_frame_bounds(const float* transform, int32_t h, int32_t w);

// Adjugate times 1/det (times 1e6 when |det| < 1e-6) into `destination`;
// returns its last element.
float mat3_inverse(const float* source, float* destination);
// out = a x b (3 x 3, single precision); out may not alias a or b.
void mat3_multiply(const float* a, const float* b, float* out);

// Pixels of an h x w frame whose image under the transform leaves the frame:
// h * w minus the covered ones (h * w when h <= 0).
int32_t count_uncovered_pixels(int32_t h, int32_t w, const float* transform);

// Dissimilarity of the enrolled view's binary blocks against the probe's
// binary image warped into the enrolled frame: the share of differing bits,
// 0 identical. 0.5 (count not written) when too few blocks compare.
float similar_score(const ImgData* probe_binary, const float* transform, const sub_template* enrolled,
                    int32_t* compared_blocks);

// Comparators for quick_sort_ctx.
// Bytes, larger first; equal bytes are never reported equal.
int32_t compare_bytes_desc(const void* a, const void* b, void* context);
// Candidate records (16 bytes): cost at offset 8 ascending, then the
// sequence number at offset 12.
int32_t compare_candidate_cost(const void* a, const void* b, void* context);
