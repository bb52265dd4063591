// The identification and update operations of the algorithm interface:
// the probe against a list of finger objects under the identify policy,
// then the matched object's learning of the probe.
#include <cstdlib>
#include <cstring>

#include "base/alg_log.h"
#include "base/alg_state.h"
#include "base/byte_order.h"
#include "base/result_codes.h"
#include "base/stage_tap.h"
#include "engine/alg_api.h"
#include "engine/alg_interface.h"
#include "engine/finger_operations.h"
#include "engine/identify_policy.h"
#include "engine/interface_ops.h"
#include "image/image_quality.h"

namespace {

constexpr int64_t kPressGapMs = 500; // attempts closer than this belong to one press
constexpr int32_t kIdentifyFailed = -1;
constexpr uint8_t kStage2Raised = 110;
constexpr uint8_t kStage2Lowered = 99;

void put_auth(int offset, int32_t value)
{
    if (g_alg.g_out_detail_auth)
        put_le32(g_alg.g_out_detail_auth + offset, static_cast<uint32_t>(value));
}

// Counts presses and retries on the clock.
void count_press(void)
{
    const int64_t now = alg_now_ms();
    if (g_alg.last_identify_ms + kPressGapMs < now) {
        ++g_alg.press_count;
        g_alg.retry_count = 0;
    }
    g_alg.policy_input.retry = g_alg.retry_count;
    g_alg.last_identify_ms = now;
}

// Weak-template mode, the thresholds and feature adjustment of this
// identification from the policy; false when the outside-detect shift
// refuses it.
bool apply_policy(int32_t count)
{
    fp_algo_param param;
    const int32_t wtm = cl_w_t_mode(&g_alg.policy_input);
    vx_get_parameter(&param);
    param.g_td = wtm;
    param.g_rety = static_cast<uint8_t>(g_alg.retry_count);
    vx_set_parameter(&param);

    vx_get_parameter(&param);
    memcpy(param.identify_threshold, g_alg.base_identify_threshold, 4);
    param.g_feature_adj = 0;
    const int32_t mode = g_alg.policy_mode;
    if (mode == CL_MODE_STAGE2_99)
        param.identify_threshold[2] = kStage2Lowered;
    else if (mode == CL_MODE_FEATURE_ADJUST)
        param.g_feature_adj = 1;
    else if (mode == CL_MODE_STAGE2_110 || mode == CL_MODE_FORCED_FAILURE)
        param.identify_threshold[2] = kStage2Raised;
    if (wtm == 1 && param.mask_zone_shift < 0) {
        vx_set_parameter(&param);
        return false;
    }
    param.mask_zone_shift = 0;
    vx_set_parameter(&param);
    if (g_alg.g_out_detail_auth) {
        memcpy(g_alg.g_out_detail_auth, param.identify_threshold, 4);
        memcpy(g_alg.g_out_detail_auth + 4, param.update_threshold, 4);
    }
    put_auth(16, count);
    put_auth(20, 65536);
    put_auth(24, g_alg.press_count);
    put_auth(28, g_alg.retry_count);
    put_auth(32, param.g_td);
    put_auth(36, param.g_feature_adj);
    put_auth(40, mode);
    return true;
}

void swap_candidates(fpObject** candidates, int32_t index)
{
    fpObject* t = candidates[0];
    candidates[0] = candidates[index];
    candidates[index] = t;
}

struct compare_result {
    int32_t status; // 0 the comparison ran; a failure
    int32_t score;
    int32_t learn;
    int32_t position; // where it matched, 0 without a match
};

// The probe against every candidate, the last matched one first.
compare_result compare_candidates(fpObject** candidates, int32_t count)
{
    compare_result r{0, 0, 0, 0};
    int32_t* reg = g_alg.index_register;
    const int32_t last = g_alg.last_matched_index;
    const bool swapped = count == g_alg.last_candidate_count && last > 0 && last < count;
    if (swapped) {
        swap_candidates(candidates, last);
        reg[0] = last;
        reg[last] = 0;
    }
    if (interface_extract_probe() != 0) {
        r.status = kIdentifyFailed;
    } else if (g_alg.probe_feature->feats.point_count == 0) {
        alg_log("line:%d,func:%s,no features", __LINE__, __func__);
        r.status = kIdentifyNoFeatures;
    }
    for (int32_t d = 0; r.status == 0 && d < count; ++d) {
        int32_t score = 0, learn = 0;
        if (stage_tap_on()) {
            // The candidate about to be compared, as the caller numbered it
            // (the swap above put the last matched one first).
            const int32_t index = !swapped ? d : d == 0 ? last : d == last ? 0 : d;
            stage_tap_values("identify.candidate", &index, 1);
        }
        if (vx_finger_authorize(0, g_alg.retry_count, g_alg.press_count, g_alg.probe_feature, candidates[d], &score,
                                &learn) != 0) {
            r.status = kIdentifyFailed;
            break;
        }
        r.learn = learn;
        if (score != 0) {
            r.score = score;
            r.position = d;
            break;
        }
        r.learn = 0;
    }
    g_alg.last_candidate_count = count;
    if (swapped)
        swap_candidates(candidates, last);
    if (r.status != 0) {
        identify_handover_release();
        vx_delete_feature(&g_alg.probe_feature);
        r = compare_result{r.status, 0, 0, 0};
    }
    return r;
}

// Where the caller's list stands for the next call: the matched index, or
// without a match the previous one kept first.
int32_t record_match(const compare_result& r)
{
    int32_t* reg = g_alg.index_register;
    if (r.score != 0) {
        g_alg.last_matched_index = reg[r.position];
        return reg[r.position];
    }
    const int32_t last = g_alg.last_matched_index;
    if (last >= 0 && last < g_alg.param.g_template_num) {
        const int32_t old = reg[0];
        reg[0] = last;
        reg[last] = old;
    }
    return reg[0];
}

// The identify-to-update hand-over goes, and nothing is learned.
void cancel_update(int32_t* learn)
{
    if (*learn == 1)
        vx_finger_authorize(2, 0, 0, g_alg.probe_feature, nullptr, nullptr, nullptr);
    *learn = 0;
}

} // namespace

int32_t VornexIdentifyImage(vx_image* /*image*/, fpObject** templates, int32_t count, int32_t* flags,
                            int32_t* matched_index, int32_t* coverage, int32_t* quality)
{
    if (!flags || !matched_index || !g_alg.index_register)
        return kIdentifyFailed;
    *flags = 0;
    *matched_index = 0;
    // The index register holds g_template_num entries: no more candidates.
    if (count < 0 || count > g_alg.param.g_template_num || (count > 0 && !templates)) {
        alg_log("line:%d,func:%s,param error", __LINE__, __func__);
        return kIdentifyFailed;
    }
    for (int32_t k = 0; k < g_alg.param.g_template_num; ++k)
        g_alg.index_register[k] = k;
    // A probe and update left by an earlier identification are stale now.
    identify_handover_release();
    g_alg.g_update_flag = 0;
    vx_delete_feature(&g_alg.probe_feature);

    count_press();
    compare_result r{kIdentifyFailed, 0, 0, 0};
    const int32_t mode_applied = g_alg.policy_mode;
    const bool compared = apply_policy(count);
    if (compared) {
        if (g_alg.expanded_image && g_alg.image_mask)
            vx_wet_finger_detect(g_alg.expanded_image, static_cast<uint8_t>(g_alg.expand_rows),
                                 static_cast<uint8_t>(g_alg.expand_cols), g_alg.image_mask);
        r = compare_candidates(templates, count);
        if (r.status == 0)
            *matched_index = record_match(r);
    }
    if (coverage)
        *coverage = g_alg.last_coverage;
    if (quality)
        *quality = g_alg.last_quality;
    const int32_t matched = r.score != 0;

    cl_input& in = g_alg.policy_input;
    in.retry = g_alg.retry_count;
    in.matched = matched;
    in.learn = r.learn;
    in.score = r.score;
    in.coverage = g_alg.last_coverage;
    in.flags = g_alg.param.g_dy_fast;
    ++g_alg.retry_count;
    if (matched)
        g_alg.retry_count = 0;
    g_alg.policy_mode = cl_mode(&in);
    if (g_alg.policy_mode == CL_MODE_FORCED_FAILURE &&
        (g_alg.param.alg_select == 1 || g_alg.param.alg_select == 2)) {
        cancel_update(&r.learn);
        r.score = 0;
    }
    if (g_alg.g_update_disable == 1)
        cancel_update(&r.learn);
    g_alg.g_update_flag = r.learn;
    if (!g_alg.g_update_flag)
        vx_delete_feature(&g_alg.probe_feature);
    *flags = (g_alg.g_update_flag << 8) | matched;
    if (stage_tap_on()) {
        // The policy around this identification: the mode word it ran under,
        // the policy mode it applied, whether the policy let the comparison
        // run, the comparison's status and whether it matched.
        const int32_t policy[5] = {g_alg.g_td, mode_applied, compared ? 1 : 0, r.status, matched};
        stage_tap_values("identify.policy", policy, 5);
    }
    put_auth(12, g_alg.g_update_flag);
    put_auth(8, r.score != 0);
    put_auth(20, g_alg.skin_score);
    return r.status;
}

int32_t VornexUpdateTemplate(fpObject** entry, int32_t /*count*/, uint8_t* updated)
{
    if (!updated)
        return -1;
    *updated = static_cast<uint8_t>(g_alg.g_update_flag);
    if (g_alg.g_update_disable == 1 || g_alg.g_update_flag == 0)
        return 0;
    int32_t score = 0, changed = 0;
    // Without the identification's hand-over for this very object the update
    // is refused and nothing is reported as updated. An update that ran out
    // of memory left the template as it was: not updated, and a failure.
    const int32_t st =
        entry ? vx_finger_authorize_update(0, 0, g_alg.press_count, g_alg.probe_feature, *entry, &score, &changed)
              : kAlgBadParameter;
    if (st != 0)
        *updated = 0;
    identify_handover_release();
    g_alg.g_update_flag = 0;
    vx_delete_feature(&g_alg.probe_feature);
    return st == kAlgNoMemory ? kAlgNoMemory : 0;
}
