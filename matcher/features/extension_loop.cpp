// The extension loop of an attempt: while the alignment looks fake (a map
// that barely moves the frame, or inliers that stay where they are), the
// candidates it explains are set aside and the next alignment is estimated
// from the cheapest of the rest.
//
// The loop ends: every round that finds a model sets aside at least the 3
// candidates that model's inliers came from (distinct candidates, each at
// most once), and a round without a model leaves no inliers, which is never
// suspicious.
#include <cstring>

#include "base/alg_log.h"
#include "base/quick_sort_ctx.h"
#include "features/pair_match.h"

namespace {

constexpr int32_t kSetAsideCost = 100; // cost of a candidate the current alignment explains
constexpr int32_t kMaxLeadingCost = 79; // candidates up to this cost seed the next alignment

// Candidates equal to an inlier pair are set aside.
void set_aside_explained(pair_match_work* work)
{
    for (int32_t k = 0; k < kMaxMatchPairs; ++k) {
        if (!work->pair_flags[k])
            continue;
        for (int32_t c = find_pair_candidate(work, &work->pairs[k], 0); c >= 0;
             c = find_pair_candidate(work, &work->pairs[k], c + 1))
            work->candidates[c].cost = kSetAsideCost;
    }
}

// The leading cheap candidates become the pair slots (their indices and
// points; the slots' other fields stay). A candidate the coarse selection
// removed (indices -1) is no pair and is passed over. Returns the slot count.
int32_t seed_pairs(const pair_match_input* in, pair_match_work* work)
{
    int32_t m = 0;
    for (int32_t c = 0; c < work->ncand && m < in->max_pairs && work->candidates[c].cost <= kMaxLeadingCost; ++c) {
        const match_candidate& k = work->candidates[c];
        if (k.probe < 0 || k.enrolled < 0)
            continue;
        work->pairs[m].probe = k.probe;
        work->pairs[m].enrolled = k.enrolled;
        work->pair_points[m] = in->probe->points[k.probe];
        work->pair_points[kMaxMatchPairs + m] = in->enrolled->points[k.enrolled];
        ++m;
    }
    return m;
}

// Least-squares refit over the flagged candidates, each with its own points.
int32_t refit_flagged_candidates(const pair_match_input* in, pair_match_work* work, float* transform)
{
    feature_point* probe_points = work->refit_points;
    feature_point* enrolled_points = work->refit_points + kRefitCapacity;
    int32_t flagged = 0;
    for (int32_t c = 0; c < work->ncand; ++c) {
        const match_candidate& k = work->candidates[c];
        if (!work->candidate_flags[c] || k.probe < 0 || k.enrolled < 0)
            continue;
        probe_points[c] = in->probe->points[k.probe];
        enrolled_points[c] = in->enrolled->points[k.enrolled];
        ++flagged;
    }
    return transRefresh(probe_points, enrolled_points, work->ncand, transform, work->candidate_flags, flagged);
}

// One round: the next alignment from the cheap candidates left. 0 or 3.
int32_t next_alignment(const pair_match_input* in, pair_match_work* work, float* transform, int32_t* num_re)
{
    set_aside_explained(work);
    quick_sort_ctx(work->candidates, static_cast<uint64_t>(work->ncand), sizeof(match_candidate),
                   compare_candidate_cost, nullptr);
    const int32_t m = seed_pairs(in, work);
    memset(work->pair_flags, 0, sizeof work->pair_flags);
    memset(work->candidate_flags, 0, sizeof work->candidate_flags);
    memset(transform, 0, 9 * sizeof(float));
    estimate_pair_transform(work->pair_points, work->pair_points + kMaxMatchPairs, m, transform, work->pair_flags,
                            num_re);
    if (*num_re <= 0 || m <= 0)
        return 0;
    flag_inlier_candidates(work);
    int32_t ret = refit_flagged_candidates(in, work, transform);
    if (ret == 0) {
        *num_re += extend_inliers(in->probe, in->enrolled, work->pairs, work->candidates, transform, work->pair_flags,
                                  work->candidate_flags, work->ncand);
        ret = refit_flagged_candidates(in, work, transform);
    }
    if (ret != 0)
        alg_log("line:%d,func:%s,ret =%d", __LINE__, __func__, ret);
    return ret;
}

} // namespace

int32_t extension_loop(const pair_match_input* in, pair_match_work* work, float* transform, int32_t* num_re,
                       int32_t* ran)
{
    *ran = 0;
    int32_t suspicion = alignment_suspicion(in->probe, in->enrolled, work->ncand, transform, work->candidates,
                                            work->candidate_flags, num_re);
    if (suspicion <= 0)
        return 0;
    while (suspicion > 0) {
        if (next_alignment(in, work, transform, num_re) != 0)
            return 3;
        suspicion = alignment_suspicion(in->probe, in->enrolled, work->ncand, transform, work->candidates,
                                        work->candidate_flags, num_re);
    }
    *ran = 1;
    return 0;
}
