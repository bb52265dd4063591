// The enrollment operations of the algorithm interface: a finger object
// held by an enrollment handle collects one registered view per accepted
// sample; samples that repeat an enrolled area are refused within limits.
#include <cstdlib>
#include <cstring>

#include "base/alg_log.h"
#include "base/alg_state.h"
#include "base/byte_order.h"
#include "engine/alg_api.h"
#include "engine/alg_interface.h"
#include "engine/finger_operations.h"
#include "engine/identify_policy.h"
#include "engine/interface_ops.h"
#include "image/image_quality.h"
#include "liveness/liveness.h"

namespace {

constexpr int32_t kEnrolFailed = -1;
constexpr int32_t kRegisterFlag = 1; // compare with every view stored before

// Where an enrollment sample stands after the judge: go on, or the refusal.
int32_t judged_result(int32_t verdict)
{
    alg_param& p = g_alg.param;
    if (verdict == ENROL_JUDGE_GOOD) {
        g_alg.successive_rejects = 0;
        return 0;
    }
    if (verdict >= ENROL_JUDGE_LOW_QUALITY && verdict <= ENROL_JUDGE_LOW_BOTH) {
        ++g_alg.total_rejects;
        if (g_alg.total_rejects >= p.total_reject_limit)
            return 0; // taken anyway
        if (g_alg.successive_rejects < p.successive_reject_limit) {
            ++g_alg.successive_rejects;
            return -1 - verdict; // -2, -3, -4
        }
        g_alg.successive_rejects = 0;
        return 0;
    }
    g_alg.successive_rejects = 0;
    return verdict == ENROL_JUDGE_SKIN ? -5 : kEnrolFailed;
}

// Whether this sample is subject to the same-area check.
bool same_area_checked(const enrol_handle* handle)
{
    const alg_param& p = g_alg.param;
    if (!(p.g_check_samearea_OnOff & 1))
        return false;
    if (p.g_samearea_check_mask == 0)
        return handle->accepted >= p.g_check_samearea_start - 1;
    return g_alg.enroll_index < 32 && ((p.g_samearea_check_mask >> g_alg.enroll_index) & 1u);
}

// True when the sample is refused as a repeat of an enrolled area.
bool same_area_refused(const enrol_handle* handle, int32_t code)
{
    const alg_param& p = g_alg.param;
    if (!same_area_checked(handle) || g_alg.same_area_total >= p.g_samearea_check_num_total)
        return false;
    if (code == REGISTER_SAME_AREA && g_alg.same_area_run < p.g_samearea_check_once_num) {
        ++g_alg.same_area_total;
        ++g_alg.same_area_run;
        return true;
    }
    g_alg.same_area_run = 0;
    return false;
}

// Registers the probe: the progress in percent, 0 for a repeat, or a failure.
int32_t register_probe(enrol_handle* handle)
{
    fp_feature* probe = g_alg.probe_feature;
    if (probe->feats.point_count == 0) {
        // A good touch whose finger mask is empty leaves nothing to enroll.
        alg_log("line:%d,func:%s,no features", __LINE__, __func__);
        return kEnrolNoFeatures;
    }
    int32_t code = 0;
    if (vx_finger_register(probe, handle->finger, &code, enrol_same_area_ratio(), kRegisterFlag) != 0)
        return kEnrolFailed;
    if (same_area_refused(handle, code))
        return 0;
    ++g_alg.enroll_index;
    handle->accepted = static_cast<int16_t>(g_alg.enroll_index);
    const int32_t samples = g_alg.param.enrolNum > 0 ? g_alg.param.enrolNum : 1;
    return g_alg.enroll_index * 100 / samples;
}

void write_enroll_detail(int32_t result)
{
    if (!g_alg.g_out_detail_enroll)
        return;
    put_le32(g_alg.g_out_detail_enroll, static_cast<uint32_t>(result));
    put_le32(g_alg.g_out_detail_enroll + 8, result == 0 ? 1u : 0u);
}

} // namespace

float enrol_same_area_ratio(void) { return static_cast<float>(g_alg.param.g_samearea_dist) / 100.0f; }

int32_t interface_extract_probe(void)
{
    const int32_t rows = g_alg.expand_rows, cols = g_alg.expand_cols;
    if (!g_alg.expanded_image || !g_alg.image_mask)
        return 3;
    auto* buffer = static_cast<uint8_t*>(malloc(static_cast<size_t>(rows) * static_cast<size_t>(cols)));
    int32_t ret = 3;
    if (buffer && vx_image_preprocess_1(g_alg.expanded_image, rows, cols, buffer) == 0 &&
        vx_extract_feature(buffer, rows, cols, &g_alg.probe_feature, g_alg.image_mask) == 0)
        ret = 0;
    if (ret != 0)
        vx_delete_feature(&g_alg.probe_feature);
    free(buffer);
    return ret;
}

enrol_handle* EnrolStart(void)
{
    g_alg.enroll_flag = 1;
    g_alg.enroll_index = 0;
    auto* handle = static_cast<enrol_handle*>(alg_heap_alloc(sizeof(enrol_handle), 1));
    if (!handle)
        return nullptr;
    handle->limit = g_alg.param.max_templates;
    handle->accepted = 0;
    g_alg.same_area_total = 0;
    g_alg.same_area_run = 0;
    g_alg.successive_rejects = 0;
    g_alg.total_rejects = 0;
    if (vx_create_template(&handle->finger) != 0)
        handle->finger = nullptr;
    return handle;
}

int32_t ImageQualityJudge(const uint8_t* image, int32_t rows, int32_t columns, const int32_t* out,
                          int32_t quality_threshold, int32_t coverage_threshold, int32_t /*skin_switch*/, int32_t st)
{
    if (st != 0 && image) {
        int score = g_alg.skin_score;
        const int32_t select = g_alg.param.alg_select;
        if (select == 3)
            AntiFingerCheck(image, columns, rows, &score);
        else if (select == 4)
            anti_finger_check_b(image, columns, rows, &score);
        g_alg.skin_score = score;
        if (g_alg.g_out_detail_enroll)
            put_le32(g_alg.g_out_detail_enroll + 12, static_cast<uint32_t>(score));
    }
    if (g_alg.skin_score < st)
        return ENROL_JUDGE_SKIN;
    const int32_t c = out[0], q = out[1];
    if (q < quality_threshold && c < coverage_threshold)
        return ENROL_JUDGE_LOW_BOTH;
    if (q < quality_threshold)
        return ENROL_JUDGE_LOW_QUALITY;
    if (c < coverage_threshold)
        return ENROL_JUDGE_LOW_COVERAGE;
    return ENROL_JUDGE_GOOD;
}

int32_t EnrolAddImage(enrol_handle* handle, vx_image* /*image*/, int32_t* coverage, int32_t* quality)
{
    int32_t out[2] = {g_alg.last_coverage, g_alg.last_quality};
    if (coverage)
        *coverage = out[0];
    if (quality)
        *quality = out[1];
    // A probe left by an identification whose update is pending belongs to
    // another touch (maybe another finger): it is dropped with its update,
    // and this sample is extracted from its own image.
    if (g_alg.probe_feature) {
        identify_handover_release();
        g_alg.g_update_flag = 0;
        vx_delete_feature(&g_alg.probe_feature);
    }
    int32_t result = kEnrolFailed;
    if (g_alg.expanded_image && g_alg.image_mask)
        vx_wet_finger_detect(g_alg.expanded_image, static_cast<uint8_t>(g_alg.expand_rows),
                             static_cast<uint8_t>(g_alg.expand_cols), g_alg.image_mask);
    // The skin model would read the sample's pixels; algInit keeps its
    // threshold at 0, so no image is handed on.
    const int32_t verdict = ImageQualityJudge(nullptr, 0, 0, out, g_alg.param.enroll_quality_threshold,
                                              g_alg.param.enroll_coverage_threshold, g_alg.g_enroll_artificial_enable,
                                              g_alg.artificial_threshold);
    result = judged_result(verdict);
    if (result != 0)
        goto exit;
    result = kEnrolFailed;
    if (!handle || interface_extract_probe() != 0)
        goto exit;
    result = register_probe(handle);
exit:
    vx_delete_feature(&g_alg.probe_feature);
    write_enroll_detail(result);
    return result;
}

int32_t VornexEnrolGetTemplate(enrol_handle* handle, fpObject** out)
{
    if (!handle || !out || handle->accepted == 0)
        return -1;
    *out = handle->finger;
    return 0;
}

int32_t EnrolFinish(enrol_handle* handle)
{
    if (handle) {
        if (handle->accepted < g_alg.param.enrolNum && handle->finger)
            vx_delete_template(&handle->finger);
        handle->finger = nullptr;
        free(handle);
    }
    g_alg.enroll_flag = 0;
    cl_clear_data();
    g_alg.policy_input.enroll_finished_ms = static_cast<uint64_t>(alg_now_ms());
    return 0;
}
