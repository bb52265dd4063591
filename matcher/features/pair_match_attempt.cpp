// One attempt of the pair match, as a straight list of stage calls: coarse
// pairing, triple consensus, least-squares refit, block dissimilarity,
// alternative refit, extension loop (in the mode that asks for it), the
// rematch count, then the binary similarity and the match record. Each
// stage's output is tapped ("pair.<stage>", base/stage_tap.h).
#include <cstring>

#include "base/alg_log.h"
#include "base/alg_state.h"
#include "base/stage_tap.h"
#include "features/pair_match.h"

namespace {

constexpr int32_t kMinInliers = 5;         // a consensus of 4 or fewer ends the attempt
constexpr double kMaxDissimilarity = 0.4;  // above it the attempt ends
constexpr double kRematchCountLimit = 0.2; // at or below it the matched keypoints are recounted
constexpr double kExtensionOverlap = 0.6;  // a large, close alignment is not re-examined...
constexpr double kExtensionScore = 0.18;   // ...by the extension loop
constexpr double kRematchMaxScore = 0.3;   // pass 1 must score below this
constexpr double kIcType2Slack = 0.1;      // and, on ic_type 2, at most this much above pass 0
constexpr int32_t kTransformElements = 9;

void tap_transform(const char* name, const float* transform)
{
    stage_tap(name, STAGE_FLOATS, kTransformElements, 1, transform);
}

void tap_value(const char* name, int32_t value) { stage_tap_values(name, &value, 1); }

bool valid_image(const ImgData* image)
{
    return image && image->data && image->height > 0 && image->width > 0;
}

} // namespace

bool pair_match_input_valid(const pair_match_input* in)
{
    return in && in->probe && in->enrolled && valid_image(in->binary) && valid_image(in->source) &&
           in->binary->height == in->source->height && in->binary->width == in->source->width &&
           in->max_pairs >= 0 && in->max_pairs <= kMaxMatchPairs;
}

namespace {

// Work storage that pair_match_setup filled.
bool valid_work(const pair_match_work* work)
{
    return work && work->probe_table && work->enrolled_table && work->candidates && work->lists && work->grid &&
           work->refit && work->refit_points;
}

// Pass 0 pairs by descriptors alone; pass 1 only where pass 0's transform
// brings the points together.
int32_t coarse_pairs(const pair_match_input* in, pair_match_work* work, int32_t pass, const float* transform)
{
    if (pass == 0)
        return coarse_match2_trans(in->probe, in->enrolled, in->max_pairs, work->pairs, work->probe_table,
                                   work->enrolled_table, work->candidates, &work->ncand, work->grid,
                                   work->class_counts, work->lists);
    return coarse_match2_trans_rematch(in->probe, in->enrolled, in->max_pairs, work->pairs, work->probe_table,
                                       work->enrolled_table, work->candidates, &work->ncand, transform, work->grid,
                                       work->class_counts, work->lists);
}

// Whether the extension loop examines the alignment: only in the mode the
// low byte of g_td selects, and not for a large overlap with a close score.
bool extension_wanted(float overlap, float score)
{
    if ((g_alg.g_td & 0xFF) != 1)
        return false;
    return !(static_cast<double>(overlap) > kExtensionOverlap && static_cast<double>(score) < kExtensionScore);
}

// Pass 1 goes on only when it found more and scores well, and better than
// pass 0 (ic_type 2: not much worse).
bool rematch_gained(const pair_match_state* state, int32_t num_re, float score)
{
    if (state->first_num1 >= num_re || !(static_cast<double>(score) < kRematchMaxScore))
        return false;
    if (g_alg.ic_type == 1)
        return state->first_score > score;
    if (g_alg.ic_type == 2)
        return static_cast<double>(score) < static_cast<double>(state->first_score) + kIcType2Slack;
    return false;
}

// Inlier pairs whose selection removed a competing candidate.
int32_t shared_pairs(const pair_match_work* work)
{
    int32_t shared = 0;
    for (int32_t k = 0; k < kMaxMatchPairs; ++k)
        shared += work->pair_flags[k] && work->pairs[k].competitor;
    return shared;
}

// The record's num1 and numRe: pass 0 keeps its own; pass 1 on ic_type 1
// shows pass 0's while the decision runs and holds its own back until the
// false-accept checks.
void settle_record_counts(pair_match_state* state, MatchFeatureVector* record)
{
    if (state->pass == 0) {
        state->first_record_num1 = record->num1;
        state->first_record_numRe = record->numRe;
        return;
    }
    if (g_alg.ic_type != 1)
        return;
    state->held_num1 = record->num1;
    state->held_numRe = record->numRe;
    record->num1 = state->first_record_num1;
    record->numRe = state->first_record_numRe;
}

} // namespace

int32_t pair_match_attempt(const pair_match_input* in, pair_match_work* work, pair_match_state* state,
                           pair_attempt* out, MatchFeatureVector* record)
{
    if (!pair_match_input_valid(in) || !valid_work(work) || !state || !out || !record || (state->pass != 0 && state->pass != 1))
        return 2;
    float* t = out->transform; // pass 1: pass 0's transform guides the pairing
    out->end = PAIR_ATTEMPT_FEW_INLIERS;
    out->score = 0.5f;
    out->overlap = 0.0f;
    memset(work->candidate_flags, 0, sizeof work->candidate_flags);

    const int32_t n = coarse_pairs(in, work, state->pass, t);
    out->coarse_pairs = n;
    stage_tap_records("pair.coarse_pairs", work->pairs, n);
    stage_tap_records("pair.candidates", work->candidates, work->ncand);
    const int32_t num1 = pair_consensus(in, work, n, t);
    out->num1 = out->num_re = num1;
    stage_tap_values("pair.consensus_inliers", work->pair_flags, kMaxMatchPairs);
    tap_transform("pair.consensus_transform", t);
    if (state->pass == 0)
        state->first_num1 = num1;
    if (num1 < kMinInliers)
        return 0;

    if (int32_t ret = transRefresh(work->pair_points, work->pair_points + kMaxMatchPairs, kMaxMatchPairs, t,
                                   work->pair_flags, num1);
        ret != 0) {
        alg_log("line:%d,func:%s,ret =%d", __LINE__, __func__, ret);
        return 3;
    }
    tap_transform("pair.refit_transform", t);
    int32_t blocks = 0;
    const float s1 = similar_score(in->binary, t, in->enrolled, &blocks);
    stage_tap("pair.block_dissimilarity", STAGE_FLOATS, 1, 1, &s1);
    float score = s1;
    if (alternative_refit(in, work, t, s1, &score, &state->alt_adopted) != 0) {
        alg_log("line:%d,func:%s,malloc fail FEATUREKPTS=%d", __LINE__, __func__, kFeatureKeypoints);
        return 3;
    }
    tap_transform("pair.kept_transform", t);
    stage_tap("pair.kept_dissimilarity", STAGE_FLOATS, 1, 1, &score);
    tap_value("pair.alternative_adopted", state->alt_adopted);
    out->score = score;
    if (state->pass == 0)
        state->first_score = score;
    out->overlap = frame_overlap(in->binary, t);

    if (extension_wanted(out->overlap, score)) {
        int32_t ran = 0;
        if (extension_loop(in, work, t, &out->num_re, &ran) != 0)
            return 3;
        if (ran) {
            state->extension = 2;
            tap_transform("pair.extension_transform", t);
            tap_value("pair.extension_count", out->num_re);
        }
    }
    if (static_cast<double>(score) > kMaxDissimilarity) {
        out->end = PAIR_ATTEMPT_DISSIMILAR;
        return 0;
    }
    if (state->pass == 1 && !rematch_gained(state, out->num_re, score)) {
        out->end = PAIR_ATTEMPT_NO_GAIN;
        return 0;
    }
    const int32_t shared = shared_pairs(work);
    if (static_cast<double>(score) <= kRematchCountLimit &&
        keypoints_trans_ex(in->probe, in->enrolled, t, kTransformElements, work->pair_points,
                           work->pair_points + kMaxMatchPairs, work->pair_flags, work->pairs, &out->num_re,
                           work->probe_table, work->enrolled_table) != 0)
        return 3;
    tap_value("pair.rematch_count", out->num_re);

    const pair_counts counts = {num1, out->num_re, shared, score};
    if (fill_match_record(in, t, &counts, record) != 0)
        return 3;
    out->overlap = record->overlap;
    settle_record_counts(state, record);
    stage_tap_records("pair.record", record, 1);
    out->end = PAIR_ATTEMPT_FILLED;
    return 0;
}

int32_t pair_match_first_attempt(const pair_match_input* in, pair_attempt* out, pair_match_state* state,
                                 MatchFeatureVector* record)
{
    if (!pair_match_input_valid(in) || !out || !state || !record)
        return 2;
    memset(out, 0, sizeof *out);
    memset(state, 0, sizeof *state);
    memset(record, 0, sizeof *record);
    const float identity[kTransformElements] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    memcpy(out->transform, identity, sizeof identity);
    out->end = PAIR_ATTEMPT_FEW_INLIERS;
    out->score = 0.5f;
    // A side without points has nothing to pair: no match, as a consensus
    // of no pairs.
    if (sub_template_points(in->probe) == 0 || sub_template_points(in->enrolled) == 0)
        return 0;
    pair_match_work work;
    if (pair_match_setup(in->probe, in->enrolled, &work) != 0)
        return 3;
    const int32_t ret = pair_match_attempt(in, &work, state, out, record);
    pair_match_release(&work);
    return ret;
}
