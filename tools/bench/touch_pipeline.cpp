/*
 * Runs one touch through the matcher's image stages in sequence, from raw frames to a feature
 * record, keeping the stage results for the caller. Initialisation must come first, since the
 * stages share the global algorithm state. The early steps work on frame 0 in the caller's buffer;
 * after the quality judge, the work moves to the expanded image and mask held in that state. A
 * negative judge result or a failed preprocess ends the run, while fusion and line-removal results
 * are only recorded.
 */
#include "touch_pipeline.h"

#include <cstring>
#include <vector>

#include "base/alg_state.h"
#include "engine/alg_api.h"
#include "engine/quality_judge.h"
#include "image/image_quality.h"
#include "liveness/liveness.h"
#include "matcher/DllVxMatcher.h"

namespace {

constexpr int32_t kDenoiseThreshold = 50000; // both thresholds of the gate's denoise
constexpr int32_t kResolution = 500;         // dpi, not read by the judge

// The gate's fusion of several frames: each frame denoised, then fused;
// frame 0 takes the fused image when there was one.
int32_t fuse_frames(uint8_t* frames, int32_t count)
{
    // Frames lie back to back, so frame k starts at k * frame_bytes.
    const size_t frame_bytes = static_cast<size_t>(kTouchRows) * kTouchCols;
    for (int32_t k = 0; k < count; ++k)
        AntiNoise(frames + k * frame_bytes, kTouchCols, kTouchRows, kDenoiseThreshold, kDenoiseThreshold);
    std::vector<uint8_t> fused(frame_bytes);
    const int32_t result = Multi_Frame_Average(fused.data(), frames, count, kTouchCols, kTouchRows);
    // The average goes to a separate buffer, so a failed fusion does not replace frame 0, and the
    // pipeline carries on with it.
    if (result == 0)
        memcpy(frames, fused.data(), frame_bytes);
    return result;
}

} // namespace

int32_t touch_pipeline_init(int32_t pool_mib)
{
    alg_param p{};
    p.alg_select = 1;
    p.enrolNum = 12;
    p.max_templates = 60;
    p.max_templates_size = 600000;
    p.quality_threshold = 19;
    p.coverage_threshold = 70;
    p.g_water_detect_threshold = 40;
    // Despite its name, this field carries the pool size in MiB here.
    p.g_template_num = pool_mib;
    return algInit(&p);
}

bool run_touch_pipeline(uint8_t* frames, int32_t count, touch_result* out)
{
    *out = {kNoFusion, 0, 0, 0, 0, 0, 0, 0, 0, nullptr};
    // The result is reset before this check, so a rejected call still leaves defined values.
    // Stages not reached keep 0, so a zero code after a false return does not prove that the stage
    // ran.
    if (!frames || count < 1 || count > 5)
        return false;
    // A single frame skips denoising as well as fusion and keeps kNoFusion.
    if (count > 1)
        out->fusion = fuse_frames(frames, count);
    out->remove_line = RemoveLine(frames, kTouchCols, kTouchRows);
    out->judge = imageQualityJudge(frames, kTouchRows, kTouchCols, kResolution, kResolution, &out->quality,
                                   &out->coverage);
    // Runs before the judge's result is tested, so a touch the judge turns down still goes through
    // spoof scoring.
    anti_spoof_cnn(frames, kTouchCols, kTouchRows, &out->spoof_score);
    if (out->judge < 0)
        return false; // no expanded image to go on with
    // Sizes come from the state because the image has grown beyond the touch frame; both must fit
    // in 8 bits for the wet-finger call.
    const int32_t rows = g_alg.expand_rows, cols = g_alg.expand_cols;
    out->wet = vx_wet_finger_detect(g_alg.expanded_image, static_cast<uint8_t>(rows), static_cast<uint8_t>(cols),
                                    g_alg.image_mask);
    std::vector<uint8_t> conditioned(static_cast<size_t>(rows) * cols);
    out->preprocess = vx_image_preprocess_1(g_alg.expanded_image, rows, cols, conditioned.data());
    if (out->preprocess != 0)
        return false;
    // Extraction reads the conditioned copy but the mask from the shared state. The feature is
    // handed to the caller and not released here.
    out->extract = vx_extract_feature(conditioned.data(), rows, cols, &out->feature, g_alg.image_mask);
    return out->extract == 0;
}
