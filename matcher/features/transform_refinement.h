// Refinement and re-measurement of a pair match's transform: least-squares
// refit (transRefresh), an independent refit from a spatial lookup of the
// enrolled points (TransRefit), the count of keypoints agreeing with the
// final transform (keypoints_trans_ex), its rotation, skew and scale
// (transform_params) and the two tests of the extension loop.
//
// Transforms are float[9] as in match_geometry.h. Results: 0, or 3 when a
// work buffer cannot be had.
#pragma once

#include <cstdint>

#include "base/feature_records.h"
#include "features/coarse_pairing.h"

// A pair found by the lookup refit.
struct refit_pair {
    int32_t probe;
    int32_t enrolled;
};
static_assert(sizeof(refit_pair) == 8);

constexpr int32_t kLookupRadius = 2;

// Normalised least-squares affine fit over the flagged slots. Fewer than 5
// flagged pairs, coincident points, a singular normal system or a result that
// is not finite leave T as it was. n is the caller's count of flagged slots;
// the fit counts the flags itself.
int32_t transRefresh(const feature_point* probe_points, const feature_point* enrolled_points, int32_t slots,
                     float* transform, const int32_t* flags, int32_t n);

// Pairs probe points with the enrolled point of their class whose 5 x 5
// square holds the mapped probe point; at most one probe point per cell.
int32_t TransRefit(const sub_template* probe, const sub_template* enrolled, const float* transform, int32_t* count,
                   refit_pair* pairs);
// The lookup: two W x H int16 planes (class 0, class 1), -1 = no point.
int32_t build_point_lookup(int16_t* lookup, const feature_point* points, int32_t count, int32_t radius);
int32_t getMatchNumAndOverlap(const int16_t* lookup, const feature_point* points, int32_t count,
                              const float* transform, refit_pair* pairs, int32_t* pair_count);

// Matched keypoints under T: the flagged pair slots plus mutual best
// partners that T maps within sqrt(3) pixels; at most 60.
int32_t keypoints_trans_ex(const sub_template* probe, const sub_template* enrolled, const float* transform, int32_t t,
                           const feature_point* probe_points, const feature_point* enrolled_points,
                           const int32_t* inlier_flags, const match_pair* pairs, int32_t* rematch_count,
                           const best_partner* probe_table, const best_partner* enrolled_table);

// Rotation in whole degrees 0..90 (*rot), |cosine| of the angle between the
// columns times 65536 (*phi), mean column length with 512 = 1.0 (*mag). The
// caller initialises rot and phi to -1 and mag to 1; rot and phi stay when
// the first column is zero.
void transform_params(const float* transform, int32_t* rot, int32_t* phi, int32_t* mag);

// Whether the alignment looks like a fake one: 1 a near-identity map, 2 too
// many inliers that stay where they are, 3 too many inliers sharing a point
// with a candidate that stays where it is; 0 otherwise.
int32_t alignment_suspicion(const sub_template* probe, const sub_template* enrolled, int32_t ncand,
                            const float* transform, const match_candidate* candidates, const int32_t* candidate_flags,
                            const int32_t* inlier_count);
// Flags the candidates that T maps within sqrt(3) pixels of their partner;
// returns how many it newly flagged.
int32_t extend_inliers(const sub_template* probe, const sub_template* enrolled, const match_pair* pairs,
                       const match_candidate* candidates, const float* transform, const int32_t* pair_flags,
                       int32_t* candidate_flags, int32_t ncand);
