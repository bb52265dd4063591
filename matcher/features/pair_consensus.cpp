// The consensus of an attempt's coarse pairs: the fixed-point triple
// consensus over the paired points, its inliers as pair and candidate flags.
#include "features/pair_match.h"
#include "features/triple_consensus.h"

namespace {

constexpr int32_t kMinConsensusInliers = 3;
constexpr int32_t kHalfTurn = 1; // keypoint orientations compare modulo a half turn

} // namespace

// Returns the first index at or after `from` whose probe and enrolled points both equal the
// pair's, or -1 if there is none.
int32_t find_pair_candidate(const pair_match_work* work, const match_pair* pair, int32_t from)
{
    for (int32_t c = from; c < work->ncand; ++c)
        if (work->candidates[c].probe == pair->probe && work->candidates[c].enrolled == pair->enrolled)
            return c;
    return -1;
}

// Only sets flags and clears none, so old candidate flags have to be reset beforehand. If a pair
// occurs more than once among the candidates, just the first occurrence is flagged.
void flag_inlier_candidates(pair_match_work* work)
{
    for (int32_t k = 0; k < kMaxMatchPairs; ++k) {
        int32_t c = work->pair_flags[k] ? find_pair_candidate(work, &work->pairs[k], 0) : -1;
        if (c >= 0)
            work->candidate_flags[c] = 1;
    }
}

// Returns the number of inliers. The first n pairs must hold valid point indices, and n may not
// exceed kMaxMatchPairs, the size of the local arrays.
int32_t pair_consensus(const pair_match_input* in, pair_match_work* work, int32_t n, float* transform)
{
    fixed_point2 probe_q8[kMaxMatchPairs], enrolled_q8[kMaxMatchPairs];
    int32_t probe_q12[kMaxMatchPairs], enrolled_q12[kMaxMatchPairs];
    feature_point* probe_points = work->pair_points;
    // One buffer serves both sides: probe points start at slot 0, enrolled points at slot
    // kMaxMatchPairs.
    feature_point* enrolled_points = work->pair_points + kMaxMatchPairs;
    for (int32_t k = 0; k < n; ++k) {
        probe_points[k] = in->probe->points[work->pairs[k].probe];
        enrolled_points[k] = in->enrolled->points[work->pairs[k].enrolled];
        // Coordinates go in as 1/256 pixel, so column 10 becomes 2560.
        probe_q8[k] = {probe_points[k].x * 256, probe_points[k].y * 256};
        enrolled_q8[k] = {enrolled_points[k].x * 256, enrolled_points[k].y * 256};
        probe_q12[k] = orientation_q12(probe_points[k].orientation);
        enrolled_q12[k] = orientation_q12(enrolled_points[k].orientation);
    }
    int32_t a[6] = {256, 0, 0, 0, 256, 0}; // the identity in 1/256
    uint8_t inliers[kMaxMatchPairs] = {};
    int32_t mean_error = 0;
    triple_consensus(probe_q8, enrolled_q8, enrolled_q12, probe_q12, n, a, inliers, &mean_error,
                     kMinConsensusInliers, kHalfTurn);
    int32_t num1 = 0;
    for (int32_t k = 0; k < kMaxMatchPairs; ++k) {
        // All slots are rewritten, with 0 from n on, so flags of an earlier attempt cannot survive
        // into the sum or into later loops over every slot.
        work->pair_flags[k] = k < n ? inliers[k] : 0;
        num1 += work->pair_flags[k];
    }
    // Back from 1/256 to float: 384 becomes 1.5.
    for (int k = 0; k < 6; ++k)
        transform[k] = static_cast<float>(a[k]) / 256.0f;
    transform[6] = transform[7] = 0.0f;
    transform[8] = 1.0f;
    // Reads pair_flags, so it has to follow the loop that writes them.
    flag_inlier_candidates(work);
    return num1;
}
