/*
 * Runs a touch through fusion, gate and extraction, recording the return value of each step in one
 * touch_result. The gate and the extraction are joined by the global g_alg: the judge leaves its
 * expanded image and mask there and touch_extract reads them, so another touch must not be gated
 * in between. The initialisation comes before all of it.
 */
#include "touch_pipeline.h"

#include <cstring>
#include <vector>

#include "alg_defaults.h"
#include "base/alg_state.h"
#include "engine/alg_api.h"
#include "engine/quality_judge.h"
#include "image/image_quality.h"
#include "liveness/liveness.h"
#include "matcher/DllVxMatcher.h"

namespace {

constexpr int32_t kDenoiseThreshold = 50000; // both thresholds of the gate's denoise
constexpr int32_t kResolution = 500;         // dpi, not read by the judge

} // namespace

int32_t touch_pipeline_init(int32_t pool_mib) { return touch_pipeline_init_for(1, pool_mib); }

int32_t touch_pipeline_init_for(int32_t alg_select, int32_t pool_mib)
{
    alg_param p = matcher_default_params(alg_select, pool_mib);
    return algInit(&p);
}

int32_t touch_fuse(uint8_t* frames, int32_t count)
{
    const size_t frame_bytes = static_cast<size_t>(kTouchRows) * kTouchCols;
    // Denoising works in place, so frame 0 stays denoised even when the fusion fails. A frame is
    // 80 x 64 = 5120 bytes; frame 2 starts at byte 10240.
    for (int32_t k = 0; k < count; ++k)
        AntiNoise(frames + k * frame_bytes, kTouchCols, kTouchRows, kDenoiseThreshold, kDenoiseThreshold);
    // The average goes to its own buffer, so a nonzero result leaves frame 0 without a partial
    // image.
    std::vector<uint8_t> fused(frame_bytes);
    const int32_t result = Multi_Frame_Average(fused.data(), frames, count, kTouchCols, kTouchRows);
    if (result == 0)
        memcpy(frames, fused.data(), frame_bytes);
    return result;
}

void touch_gate(uint8_t* frame, touch_result* out)
{
    out->remove_line = RemoveLine(frame, kTouchCols, kTouchRows);
    // The judge reads the frame after line removal, so swapping these calls would change the
    // quality, the coverage and the expanded image.
    out->judge = imageQualityJudge(frame, kTouchRows, kTouchCols, kResolution, kResolution, &out->quality,
                                   &out->coverage);
    anti_spoof_cnn(frame, kTouchCols, kTouchRows, &out->spoof_score);
}

bool touch_extract(uint8_t* conditioned, touch_result* out)
{
    // Only a negative judge value stops here; a refusing verdict that is not negative goes on to
    // extraction.
    if (out->judge < 0)
        return false; // no expanded image to go on with
    const int32_t rows = g_alg.expand_rows, cols = g_alg.expand_cols;
    // The sizes pass as bytes, which holds for 84 x 68. The result is recorded but stops nothing.
    out->wet = vx_wet_finger_detect(g_alg.expanded_image, static_cast<uint8_t>(rows), static_cast<uint8_t>(cols),
                                    g_alg.image_mask);
    out->preprocess = vx_image_preprocess_1(g_alg.expanded_image, rows, cols, conditioned);
    if (out->preprocess != 0)
        return false;
    out->extract = vx_extract_feature(conditioned, rows, cols, &out->feature, g_alg.image_mask);
    return out->extract == 0;
}

bool run_touch_pipeline(uint8_t* frames, int32_t count, touch_result* out)
{
    *out = {kNoFusion, 0, 0, 0, 0, 0, 0, 0, 0, nullptr};
    if (!frames || count < 1 || count > 5)
        return false;
    // A single frame skips the denoising too, and fusion keeps kNoFusion.
    if (count > 1)
        out->fusion = touch_fuse(frames, count);
    touch_gate(frames, out);
    std::vector<uint8_t> conditioned(static_cast<size_t>(g_alg.expand_rows) * g_alg.expand_cols);
    return touch_extract(conditioned.data(), out);
}
