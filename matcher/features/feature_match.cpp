// The full pair match of one probe feature set against one enrolled view:
//
//   set-up -> attempt (pass 0) -> decision -> [rematch attempt (pass 1) ->
//   decision] -> false-accept checks of the accepting attempt
//
// The rematch runs once, when the first decision rejected a pair that
// still looks promising (enough re-matched keypoints, a close alignment)
// and the comparison is not an enrollment's same-finger check.
#include <cstring>

#include "base/alg_log.h"
#include "base/alg_state.h"
#include "features/pair_match.h"

namespace {

constexpr int32_t kTransformElements = 9;
constexpr int32_t kRematchMinCount = 5;
constexpr double kRematchMaxScore = 0.2;

bool rematch_wanted(const pair_match_state* state, const pair_attempt* a)
{
    return state->pass == 0 && a->num_re >= kRematchMinCount && static_cast<double>(a->score) < kRematchMaxScore &&
           g_alg.g_enroll_verify_flag == 0;
}

} // namespace

int32_t feature_match_80x64_ml(sub_template* probe, sub_template* enrolled, fpObject*, ImgData* binary,
                               int32_t max_pairs, int32_t* num_re, float* transform, int32_t t, float* score,
                               ImgData* source, int32_t, MatchFeatureVector* record)
{
    const pair_match_input in = {probe, enrolled, binary, source, max_pairs};
    if (!num_re || !transform || t < kTransformElements || !score || !record || !pair_match_input_valid(&in)) {
        alg_log("line:%d,func:%s,param error", __LINE__, __func__);
        return 0;
    }
    if (sub_template_points(probe) == 0 || sub_template_points(enrolled) == 0)
        return 0;
    pair_match_work work;
    if (pair_match_setup(probe, enrolled, &work) != 0)
        return 0;
    *score = 0.5f;
    pair_match_state state{};
    pair_attempt attempt{};
    pair_decision decision{};
    int32_t d = 0;
    for (;;) {
        const int32_t ret = pair_match_attempt(&in, &work, &state, &attempt, record);
        *num_re = attempt.num_re;
        memcpy(transform, attempt.transform, sizeof attempt.transform);
        if (ret != 0 || attempt.end != PAIR_ATTEMPT_FILLED)
            break;
        *score = attempt.score;
        d = pair_match_decide(&state, &attempt, record, &decision);
        *num_re = attempt.num_re;
        if (d != 0 || !rematch_wanted(&state, &attempt))
            break;
        pair_match_prepare_rematch(&in, &work);
        state.pass = 1;
    }
    pair_match_release(&work);
    if (d != 0)
        d = pair_match_far_checks(&state, record, &decision);
    return d;
}
