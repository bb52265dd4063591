// The algorithm API's image steps on the expanded image: wet-finger
// detection with the wet-frame counter, quality and coverage for the image
// gate, and the conditioned image of the feature front end.
#include <cstring>

#include "base/alg_log.h"
#include "base/alg_state.h"
#include "base/stage_tap.h"
#include "image/image_quality.h"
#include "image/orientation.h"
#include "image/pixel_transforms.h"
#include "image/work_buffer.h"

namespace {

constexpr int32_t kPresetQuality = 90;
constexpr int32_t kWetStage0 = 90;
constexpr int32_t kWetStage1 = 75;

// The wet-frame counter runs only in the mode the low byte of g_td selects,
// on the first try of an attempt, and not in the second byte's mode 2.
bool wet_counting_open(void)
{
    return (g_alg.g_td & 0xFF) == 1 && g_alg.g_rety == 0 && ((g_alg.g_td >> 8) & 0xFF) != 2;
}

} // namespace

int32_t vx_wet_finger_detect(const uint8_t* image, uint8_t height, uint8_t width, uint8_t* finger_mask)
{
    if (!image || !finger_mask) {
        alg_log("line:%d,func:%s,param error", __LINE__, __func__);
        return 2;
    }
    const int64_t n = image_area(height, width);
    uint8_t* dry = WORK_CALLOC(uint8_t, n);
    if (!dry) {
        alg_log("line:%d,func:%s,malloc fail", __LINE__, __func__);
        return 3;
    }
    int32_t coverage = 0, wet_ratio = 0;
    const int32_t ret = calculate_dry_coverage_(image, height, width, finger_mask, dry, &coverage, &wet_ratio);
    if (ret != 0) {
        // Without a verdict the wet state stays as it was.
        VX_FREE(dry);
        alg_log("line:%d,func:%s,ret =%d", __LINE__, __func__, ret);
        return 3;
    }
    g_alg.g_water_flag = wet_ratio >= g_alg.g_water_threshold;
    if (wet_counting_open()) {
        if (g_alg.g_water_flag) {
            if (++g_alg.watsum >= g_alg.watercnt) {
                g_alg.g_stage0_th = kWetStage0;
                g_alg.g_stage1_th = kWetStage1;
                memcpy(finger_mask, dry, static_cast<size_t>(n));
            }
        } else if (g_alg.watsum > 0) {
            --g_alg.watsum;
        }
    }
    stage_tap_image_u8("wet.dry_mask", dry, width, height);
    stage_tap_image_u8("wet.finger_mask", finger_mask, width, height);
    if (stage_tap_on()) {
        const int32_t state[4] = {coverage, wet_ratio, g_alg.g_water_flag, g_alg.watsum};
        stage_tap_values("wet.state", state, 4);
    }
    VX_FREE(dry);
    alg_log("line:%d,func:%s coverage_qn=%d,g_water_flag=%d,wet_ratio=%d,g_water_threshold=%d,tm=%x,g_try=%d",
            __LINE__, __func__, coverage, g_alg.g_water_flag, wet_ratio, g_alg.g_water_threshold, g_alg.g_td,
            g_alg.g_rety);
    return 0;
}

int32_t vx_image_quality_coverage(const uint8_t* image, uint8_t height, uint8_t width, int32_t* quality,
                                  int32_t* coverage, void* /*unused1*/, void* /*unused2*/, uint8_t* finger_mask)
{
    if (!image || !quality || !coverage || !finger_mask) {
        alg_log("line:%d,func:%s,param error", __LINE__, __func__);
        return 2;
    }
    const size_t n = static_cast<size_t>(height) * width;
    *quality = kPresetQuality;
    // The coverage step leaves both outputs untouched for an image with too
    // little finger: that image has no coverage and no finger mask.
    *coverage = 0;
    memset(finger_mask, 0, n);
    ST st;
    int32_t ret = 3;
    if (ProcessInitForQuality(&st, height, width, 0) == 0) {
        memcpy(st.buffer[0], image, n);
        int32_t second = 0;
        ret = PreprocessQuality(&st, quality, &second) == 0 ? 0 : 3;
    }
    DestroyST(&st);
    if (ret != 0)
        alg_log("line:%d,func:%s,ret =%d", __LINE__, __func__, ret);
    stage_tap_values("quality.score", quality, 1);
    calculate_coverage(image, height, width, finger_mask, coverage);
    stage_tap_image_u8("quality.finger_mask", finger_mask, width, height);
    stage_tap_values("quality.coverage", coverage, 1);
    return ret;
}

int32_t vx_image_preprocess_1(const uint8_t* image, int32_t height, int32_t width, uint8_t* out)
{
    if (!image || !out || height <= 0 || width <= 0) {
        alg_log("line:%d,func:%s,param error", __LINE__, __func__);
        return 2;
    }
    const int64_t n = image_area(height, width);
    int16_t* work = WORK_ALLOC(int16_t, n);
    uint8_t* mask = WORK_ALLOC(uint8_t, n);
    int32_t ret = 3;
    if (!work || !mask) {
        alg_log("line:%d,func:%s,malloc fail", __LINE__, __func__);
        goto exit;
    }
    memset(mask, 255, static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i)
        work[i] = image[i];
    normalize_s16(work, height, width, work, 0.0, 1024.0);
    stage_tap("preprocess.normalised", STAGE_IMAGE_S16, width, height, work);
    // A failed quantisation leaves `out` unwritten: filtering it would hand
    // on whatever the buffer held before.
    ret = vx_fingerQuantationAndSegCC_test(work, width, height, 1, out, mask);
    if (ret == 0) {
        stage_tap_image_u8("preprocess.quantised", out, width, height);
        ret = vx_orient_filter(out, height, width, out);
    }
    if (ret == 0)
        stage_tap_image_u8("preprocess.oriented", out, width, height);
    if (ret != 0) {
        alg_log("line:%d,func:%s,ret =%d", __LINE__, __func__, ret);
        ret = 3;
    }
exit:
    VX_FREE(mask);
    VX_FREE(work);
    return ret;
}
