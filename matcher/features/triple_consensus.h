// Triple consensus: transform hypotheses from triples of coarse pairs, in
// fixed point, scored by inliers.
//
// Units: point coordinates in 1/256 pixel (x * 256, y * 256); orientations
// in 1/4096 radian; a transform is six int32 {A0, A1, A2, A3, A4, A5} in
// 1/256 units mapping a probe point onto an enrolled point:
//     X = A2 + ((px A0 + py A1 + 128) >> 8),   Y = A5 + ((px A3 + py A4 + 128) >> 8).
#pragma once

#include <cstdint>

struct fixed_point2 {
    int32_t x; // 1/256 pixel
    int32_t y;
};

// Orientation of a keypoint in 1/4096 radian from whole degrees.
inline int32_t orientation_q12(int32_t degrees) { return degrees * 12868 / 180; }

// Finds the transform most pairs agree on. The transform in/out holds the
// caller's start (the identity {256, 0, 0, 0, 256, 0}) and receives the best
// hypothesis; flags (len bytes) mark its inliers and stay 0 when none was
// taken. half_turn = 1 compares orientations modulo a half turn.
void triple_consensus(const fixed_point2* probe, const fixed_point2* enrolled, const int32_t* enrolled_orientation,
                      const int32_t* probe_orientation, int32_t len, int32_t* transform, uint8_t* flags,
                      int32_t* mean_error, int32_t min_inliers, int32_t half_turn);

// The exact affine map through three correspondences (64-bit Cramer). A
// degenerate triple leaves its coefficients at 0x1FFFFFFF.
void affine_from_three(int32_t out[6], const fixed_point2 probe[3], const fixed_point2 enrolled[3]);

// 1 when both eigenvalues of A A^T lie strictly between lo / 256 and hi / 256.
int32_t similarity_range_ok(const int32_t transform[6], int32_t hi, int32_t lo);
