// The extension loop of an attempt: while the alignment looks fake (a map
// that barely moves the frame, or inliers that stay where they are), the
// candidates it explains are set aside and the next alignment is estimated
// from the cheapest of the rest.
//
// The loop ends: every round that finds a model sets aside at least the 3
// candidates that model's inliers came from (distinct candidates, each at
// most once), or finds no model and stops. A round without a model means
// there is no other alignment among the candidates: the loop then counts as
// not run, and the alignment it started from stands with its pairs and
// flags (an all-zero transform with no inliers would otherwise go on to be
// measured and decided).
#include <cstring>

#include "base/alg_log.h"
#include "base/quick_sort_ctx.h"
#include "features/pair_match.h"
#include "vx_memory/vx_memory.h"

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

// One round: the next alignment from the cheap candidates left. 0 or 3;
// *found is false when no model could be estimated.
int32_t next_alignment(const pair_match_input* in, pair_match_work* work, float* transform, int32_t* num_re,
                       bool* found)
{
    *found = false;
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
    *found = true;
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

// What the loop changes, kept to put back when it finds no alternative.
struct alignment_snapshot {
    float transform[9];
    int32_t num_re;
    int32_t ncand;
    match_pair pairs[kMaxMatchPairs];
    feature_point pair_points[2 * kMaxMatchPairs];
    int32_t pair_flags[kMaxMatchPairs];
    int32_t candidate_flags[kCandidateCapacity];
    match_candidate candidates[kCandidateCapacity];
};

void save_alignment(const pair_match_work* work, const float* transform, int32_t num_re, alignment_snapshot* s)
{
    memcpy(s->transform, transform, sizeof s->transform);
    s->num_re = num_re;
    s->ncand = work->ncand;
    memcpy(s->pairs, work->pairs, sizeof s->pairs);
    memcpy(s->pair_points, work->pair_points, sizeof s->pair_points);
    memcpy(s->pair_flags, work->pair_flags, sizeof s->pair_flags);
    memcpy(s->candidate_flags, work->candidate_flags, sizeof s->candidate_flags);
    memcpy(s->candidates, work->candidates, sizeof(match_candidate) * static_cast<size_t>(work->ncand));
}

void restore_alignment(const alignment_snapshot* s, pair_match_work* work, float* transform, int32_t* num_re)
{
    memcpy(transform, s->transform, sizeof s->transform);
    *num_re = s->num_re;
    memcpy(work->pairs, s->pairs, sizeof s->pairs);
    memcpy(work->pair_points, s->pair_points, sizeof s->pair_points);
    memcpy(work->pair_flags, s->pair_flags, sizeof s->pair_flags);
    memcpy(work->candidate_flags, s->candidate_flags, sizeof s->candidate_flags);
    memcpy(work->candidates, s->candidates, sizeof(match_candidate) * static_cast<size_t>(s->ncand));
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
    // About 14 KiB: a pool block rather than the stack.
    static_assert(sizeof(alignment_snapshot) < 16 * 1024);
    auto* entry = static_cast<alignment_snapshot*>(VX_MALLOC(sizeof(alignment_snapshot)));
    if (!entry) {
        alg_log("line:%d,func:%s,malloc fail", __LINE__, __func__);
        return 3;
    }
    save_alignment(work, transform, *num_re, entry);
    while (suspicion > 0) {
        bool found = false;
        if (next_alignment(in, work, transform, num_re, &found) != 0) {
            VX_FREE(entry);
            return 3;
        }
        if (!found) {
            restore_alignment(entry, work, transform, num_re);
            VX_FREE(entry);
            return 0;
        }
        suspicion = alignment_suspicion(in->probe, in->enrolled, work->ncand, transform, work->candidates,
                                        work->candidate_flags, num_re);
    }
    VX_FREE(entry);
    *ran = 1;
    return 0;
}
