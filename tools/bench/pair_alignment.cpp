// The first attempt of a pair match, from keypoint pairs to a filled record.
#include "pair_alignment.h"

#include <cstring>

#include "base/alg_state.h"
#include "features/binary_similarity.h"
#include "features/coarse_pairing.h"
#include "features/match_geometry.h"
#include "features/overlap_orientation_stats.h"
#include "features/transform_refinement.h"
#include "features/triple_consensus.h"
#include "vx_memory/vx_memory.h"

namespace {

// Takes two feature sets through coarse pairs, a consensus, two refits, a dissimilarity gate and
// re-matching to a match record. align_pair sets the result's defaults and owns the work storage,
// attempt runs the stages in order, and the other helpers each serve one stage. The transform
// lives in the result and is refined in place, so a stage reads what the one before it left there.
// Any stage may end the attempt; the transform and counts reached by then stay, the record does
// not.
constexpr int32_t kMaxPairs = 60;
// Sizes refit, each half of refit_points and the flags in try_alternative, so these change
// together. The count TransRefit reports indexes them and must not exceed it.
constexpr int32_t kRefitCapacity = 200;

// Work storage of one attempt, from the algorithm's pool.
struct AttemptWork {
    // Both partner tables have one entry per keypoint and are passed to the coarse pairing and
    // again to the re-matching, so they must live through the whole attempt.
    best_partner* probe_table = nullptr;
    best_partner* enrolled_table = nullptr;
    match_candidate* candidates = nullptr;
    class_lists* lists = nullptr;
    pair_cost* grid = nullptr;
    refit_pair* refit = nullptr;
    feature_point* refit_points = nullptr; // 2 x kRefitCapacity
    // Keypoints per class, indexed by the CLASS_ constants. While take sorts the keypoints, an
    // entry is also the next free slot of its list, so it must start at zero.
    int32_t counts[4] = {};

    // On false, whatever was already obtained stays in the members for release, which align_pair
    // calls either way.
    bool take(const sub_template* p, const sub_template* e)
    {
        int32_t np = sub_template_points(p), ne = sub_template_points(e);
        probe_table = static_cast<best_partner*>(VX_MALLOC(sizeof(best_partner) * static_cast<uint32_t>(np)));
        enrolled_table = static_cast<best_partner*>(VX_MALLOC(sizeof(best_partner) * static_cast<uint32_t>(ne)));
        candidates = static_cast<match_candidate*>(VX_CALLOC(sizeof(match_candidate) * kCandidateCapacity));
        lists = static_cast<class_lists*>(VX_CALLOC(sizeof(class_lists)));
        refit = static_cast<refit_pair*>(VX_CALLOC(sizeof(refit_pair) * kRefitCapacity));
        refit_points = static_cast<feature_point*>(VX_CALLOC(sizeof(feature_point) * 2 * kRefitCapacity));
        if (!probe_table || !enrolled_table || !candidates || !lists || !refit || !refit_points)
            return false;
        for (int32_t k = 0; k < np; ++k)
            probe_table[k] = {kNoCost, kNoCost, kNoCost};
        for (int32_t k = 0; k < ne; ++k)
            enrolled_table[k] = {kNoCost, kNoCost, kNoCost};
        for (int32_t k = 0; k < np; ++k) {
            // Splits keypoints by ridge being nonzero: probe flags 1, 0, 1 put indices 0 and 2 in
            // the CLASS_PROBE_1 list and index 1 in the CLASS_PROBE_0 list.
            int32_t c = p->points[k].ridge ? CLASS_PROBE_1 : CLASS_PROBE_0;
            lists->index[c][counts[c]++] = k;
        }
        for (int32_t k = 0; k < ne; ++k) {
            int32_t c = e->points[k].ridge ? CLASS_ENROLLED_1 : CLASS_ENROLLED_0;
            lists->index[c][counts[c]++] = k;
        }
        // The grid's size depends on the class counts, so it can only be allocated after both
        // sorting loops.
        int32_t cells = pair_cost_grid_size(counts);
        // Asks for at least one cell, so that a null result means lack of memory and not an empty
        // grid.
        grid = static_cast<pair_cost*>(VX_MALLOC(sizeof(pair_cost) * static_cast<uint32_t>(cells > 0 ? cells : 1)));
        if (!grid)
            return false;
        // The -1 in the last field is why zeroed memory would not do here.
        for (int32_t k = 0; k < cells; ++k)
            grid[k] = {0, 0, -1};
        return true;
    }
    void release()
    {
        VX_FREE(probe_table);
        VX_FREE(enrolled_table);
        VX_FREE(candidates);
        VX_FREE(lists);
        VX_FREE(grid);
        VX_FREE(refit);
        VX_FREE(refit_points);
    }
};

// Share of the image's pixels not counted as uncovered under t: 1280 uncovered pixels of an 80 x
// 64 image give 3840 / 5120 = 0.75. The image must not be empty.
float coverage(const ImgData* b, const float* t)
{
    int32_t area = b->height * b->width;
    return static_cast<float>(area - count_uncovered_pixels(b->height, b->width, t)) / static_cast<float>(area);
}

int32_t abs32(int32_t v) { return v < 0 ? -v : v; }

// The consensus over the coarse pairs: inlier flags per pair slot and the
// transform in floats.
int32_t consensus(const sub_template* p, const sub_template* e, const match_pair* pairs, int32_t n,
                  feature_point* pair_points, int32_t* flags, float* t)
{
    // The arrays hold kMaxPairs entries, so n must not exceed 60.
    fixed_point2 pq[kMaxPairs], eq[kMaxPairs];
    int32_t po[kMaxPairs], eo[kMaxPairs];
    for (int32_t k = 0; k < n; ++k) {
        const feature_point& a = p->points[pairs[k].probe];
        const feature_point& b = e->points[pairs[k].enrolled];
        pair_points[k] = a;
        // The enrolled half starts at the fixed offset kMaxPairs, not at n, because attempt passes
        // that address on.
        pair_points[kMaxPairs + k] = b;
        // Coordinates are scaled by 256, like the identity in a below: x = 40 becomes 10240, and a
        // resulting 384 is turned back into 1.5.
        pq[k] = {a.x * 256, a.y * 256};
        eq[k] = {b.x * 256, b.y * 256};
        po[k] = orientation_q12(a.orientation);
        eo[k] = orientation_q12(b.orientation);
    }
    int32_t a[6] = {256, 0, 0, 0, 256, 0};
    uint8_t inliers[kMaxPairs] = {};
    int32_t error = 0;
    triple_consensus(pq, eq, eo, po, n, a, inliers, &error, 3, 1);
    int32_t count = 0;
    // Runs over all slots, not just n, because the caller's flags are uninitialised and later
    // steps read all 60.
    for (int32_t k = 0; k < kMaxPairs; ++k) {
        flags[k] = k < n ? inliers[k] : 0;
        count += flags[k];
    }
    for (int k = 0; k < 6; ++k)
        t[k] = static_cast<float>(a[k]) / 256.0f;
    t[6] = t[7] = 0.0f;
    t[8] = 1.0f;
    return count;
}

// The lookup refit and its adoption rule; returns the score of the kept transform.
float try_alternative(const view_features* probe, const view_features* enrolled, AttemptWork* w, float* t, float s1,
                      int32_t* adopted, bool* failed)
{
    // Works on a copy, so a refused or failed alternative leaves the caller's transform untouched.
    float alt[9];
    memcpy(alt, t, sizeof alt);
    int32_t count = 0;
    if (TransRefit(probe->feats, enrolled->feats, alt, &count, w->refit) != 0) {
        *failed = true;
        return s1;
    }
    int32_t flags[kRefitCapacity];
    for (int32_t k = 0; k < count; ++k) {
        w->refit_points[k] = probe->feats->points[w->refit[k].probe];
        w->refit_points[kRefitCapacity + k] = enrolled->feats->points[w->refit[k].enrolled];
        flags[k] = 1;
    }
    if (transRefresh(w->refit_points, w->refit_points + kRefitCapacity, count, alt, flags, count) != 0) {
        *failed = true;
        return s1;
    }
    int32_t blocks = 0;
    float s2 = similar_score(probe->binary, alt, enrolled->feats, &blocks);
    // These starting values count as implausible if left unchanged, since mag = 1 is 511 away from
    // 512. The check below accepts mag from 488 to 536.
    int32_t rot = -1, phi = -1, mag = 1;
    transform_params(alt, &rot, &phi, &mag);
    bool plausible = phi <= 7999 && abs32(mag - 512) <= 24;
    // A lower score is better. With s1 = 0.25, an s2 of 0.30 is adopted for ic_type 2, which
    // tolerates a rise below 0.1, but not for ic_type 1. Other types keep the first transform.
    bool better = g_alg.ic_type == 1 ? s2 < s1
                                     : (g_alg.ic_type == 2 && static_cast<double>(s2) < static_cast<double>(s1) + 0.1);
    if (!plausible || !better)
        return s1;
    memcpy(t, alt, sizeof alt);
    *adopted = 1;
    return s2;
}

void fill_record(const view_features* probe, const view_features* enrolled, const float* t, float score,
                 int32_t num1, int32_t numRe, int32_t shared, const BinarySimilarity& b, MatchFeatureVector* v)
{
    int32_t rot = -1, phi = -1, mag = 1;
    transform_params(t, &rot, &phi, &mag);
    v->match_count = num1;
    v->rematch_count = numRe;
    v->consensus_count = num1;
    v->score = score;
    v->overlap = coverage(probe->binary, t);
    v->fs = probe->feats->quality;
    v->ft = enrolled->feats->quality;
    // num1 cannot be zero here, as attempt stops at 4 inliers or fewer. Three shared pairs of 12
    // give 0.25.
    v->shared_ratio = static_cast<float>(shared) / static_cast<float>(num1);
    v->src = b.src;
    v->blk = b.blk;
    v->pnoverlp = b.pnoverlp;
    v->num1 = num1;
    v->numRe = numRe;
    v->en = b.en;
    v->Wi = b.Wi;
    v->Lhs = b.Lhs;
    v->rot = rot;
    v->mag = mag;
    v->phi = phi;
    v->simin = match_overlap_density(num1, b.pnoverlp);
    v->simre = match_overlap_density(numRe, b.pnoverlp);
    overlap_orientation_stats(t, probe->feats, enrolled->feats, probe->source, v);
    v->ori_fold_sd = static_cast<int32_t>(
        orientation_fold_spread(probe->feats, probe->source->height, probe->source->width, t));
}

alignment_stop attempt(const view_features* probe, const view_features* enrolled, AttemptWork* w,
                       alignment_result* out)
{
    const sub_template* p = probe->feats;
    const sub_template* e = enrolled->feats;
    match_pair pairs[kMaxPairs] = {};
    int32_t ncand = 0;
    int32_t n = coarse_match2_trans(p, e, kMaxPairs, pairs, w->probe_table, w->enrolled_table, w->candidates, &ncand,
                                    w->grid, w->counts, w->lists);
    out->coarse_pairs = n;
    feature_point pair_points[2 * kMaxPairs] = {};
    int32_t flags[kMaxPairs];
    float* t = out->transform;
    int32_t num1 = consensus(p, e, pairs, n, pair_points, flags, t);
    out->num1 = num1;
    if (num1 <= 4)
        return ALIGN_FEW_INLIERS;
    // Passes all 60 slots; those past n carry a zero flag from consensus.
    if (transRefresh(pair_points, pair_points + kMaxPairs, kMaxPairs, t, flags, num1) != 0)
        return ALIGN_FAILED;
    int32_t blocks = 0;
    float s1 = similar_score(probe->binary, t, e, &blocks);
    bool failed = false;
    float score = try_alternative(probe, enrolled, w, t, s1, &out->alt_adopted, &failed);
    if (failed)
        return ALIGN_FAILED;
    // Compared in double: the float nearest to 0.4 lies slightly above it and stops here.
    if (static_cast<double>(score) > 0.4)
        return ALIGN_DISSIMILAR;
    int32_t shared = 0;
    // Counted before the re-matching, which is handed both flags and pairs.
    for (int32_t k = 0; k < kMaxPairs; ++k)
        shared += flags[k] && pairs[k].competitor;
    // Stays equal to num1 when re-matching is skipped: a score of 0.3 goes on to the record
    // without it, 0.15 runs it first.
    int32_t numRe = num1;
    if (static_cast<double>(score) <= 0.2 &&
        keypoints_trans_ex(p, e, t, 9, pair_points, pair_points + kMaxPairs, flags, pairs, &numRe, w->probe_table,
                           w->enrolled_table) != 0)
        return ALIGN_FAILED;
    BinarySimilarity b{};
    if (image_binary_similarityilarity(p, e, t, 1, probe->binary->height, probe->binary->width, 0, &b.src, &b.en,
                                       &b.blk, &b.pnoverlp, numRe, &b.Wi, &b.Lhs, probe->source->data) != 0)
        return ALIGN_FAILED;
    fill_record(probe, enrolled, t, score, num1, numRe, shared, b, &out->record);
    return ALIGN_FILLED;
}

} // namespace

const char* alignment_stop_name(alignment_stop stop)
{
    // Without a default case, a value outside the enum falls through to "unknown".
    switch (stop) {
    case ALIGN_FILLED:
        return "filled";
    case ALIGN_FEW_INLIERS:
        return "few_inliers";
    case ALIGN_DISSIMILAR:
        return "dissimilar";
    case ALIGN_FAILED:
        return "failed";
    }
    return "unknown";
}

void align_pair(const view_features* probe, const view_features* enrolled, alignment_result* out)
{
    memset(out, 0, sizeof *out);
    const float identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    // An attempt that ends before the consensus thus reports the identity, not a zero matrix.
    memcpy(out->transform, identity, sizeof identity);
    out->stop = ALIGN_FEW_INLIERS;
    // Returns before any allocation, so take never asks for an empty table; the stop reason is the
    // one set above.
    if (sub_template_points(probe->feats) == 0 || sub_template_points(enrolled->feats) == 0)
        return;
    AttemptWork w;
    if (w.take(probe->feats, enrolled->feats))
        out->stop = attempt(probe, enrolled, &w, out);
    else
        out->stop = ALIGN_FAILED;
    w.release();
    if (out->stop != ALIGN_FILLED)
        memset(&out->record, 0, sizeof out->record);
}
