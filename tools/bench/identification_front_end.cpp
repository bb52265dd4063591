// A touch's road to its features through the library's functions, in the
// order of the identification path (see the header).
#include "identification_front_end.h"

#include <chrono>
#include <cstring>
#include <vector>

#include "base/alg_state.h"
#include "engine/alg_api.h"
#include "engine/quality_judge.h"
#include "image/image_quality.h"
#include "matcher/DllVxMatcher.h"

namespace {

constexpr int kDenoiseThreshold = 50000; // both thresholds of the fusion's AntiNoise
constexpr int32_t kResolution = 500;     // dpi; the judge does not read it
constexpr int32_t kGateQuality = 20;     // the gate refuses a lower quality...
constexpr int32_t kGateCoverage = 70;    // ...or a coverage at or below this

struct judged {
    int32_t verdict, quality, coverage;
};

judged judge(uint8_t* image)
{
    judged j{};
    j.verdict = imageQualityJudge(image, kWindowHeight, kWindowWidth, kResolution, kResolution, &j.quality,
                                  &j.coverage);
    if (j.coverage == 0)
        j.quality = 0;
    return j;
}

// Denoises every frame in place and fuses them into `out`: the result of
// Multi_Frame_Average, 0 when fused.
int fuse(std::vector<uint8_t>& frames, int n, uint8_t* out)
{
    for (int k = 0; k < n; ++k)
        AntiNoise(frames.data() + static_cast<size_t>(k) * kWindowArea, kWindowWidth, kWindowHeight,
                  kDenoiseThreshold, kDenoiseThreshold);
    return Multi_Frame_Average(out, frames.data(), n, kWindowWidth, kWindowHeight);
}

// The frame with the highest coverage among those the judge passes, then
// the higher quality; ties keep the earlier frame. -1 when none passes.
int choose_frame(std::vector<uint8_t>& frames, int n)
{
    int chosen = -1;
    judged best{};
    for (int k = 0; k < n; ++k) {
        judged j = judge(frames.data() + static_cast<size_t>(k) * kWindowArea);
        if (j.verdict != JUDGE_GOOD)
            continue;
        if (chosen < 0 || j.coverage > best.coverage || (j.coverage == best.coverage && j.quality > best.quality)) {
            chosen = k;
            best = j;
        }
    }
    return chosen;
}

// Fusion or frame choice into `image`; false when no frame is usable.
bool one_image(const impression_frames* frames, uint8_t* image, touch_result* out)
{
    const int n = frames->frames;
    out->fusion = -1;
    out->frame = 0;
    if (n <= 1) {
        memcpy(image, frames->pixels[0], kWindowArea);
        return true;
    }
    std::vector<uint8_t> all(static_cast<size_t>(n) * kWindowArea);
    for (int k = 0; k < n; ++k)
        memcpy(all.data() + static_cast<size_t>(k) * kWindowArea, frames->pixels[k], kWindowArea);
    out->fusion = fuse(all, n, image);
    if (out->fusion == 0)
        return true;
    out->frame = choose_frame(all, n);
    if (out->frame < 0)
        return false;
    memcpy(image, all.data() + static_cast<size_t>(out->frame) * kWindowArea, kWindowArea);
    return true;
}

// The gate of the sample: line removal, then the judge, whose expanded
// image and mask stay in the algorithm state.
bool passes_gate(uint8_t* image, touch_result* out)
{
    RemoveLine(image, kWindowWidth, kWindowHeight);
    judged j = judge(image);
    out->quality = j.quality;
    out->coverage = j.coverage;
    return j.verdict == JUDGE_GOOD && j.quality >= kGateQuality && j.coverage > kGateCoverage;
}

// Wet detection, preprocessing and extraction on the judge's image and mask.
bool extract(touch_result* out)
{
    const int32_t rows = g_alg.expand_rows, cols = g_alg.expand_cols;
    if (rows != kExpandedRows || cols != kExpandedCols)
        return false;
    memcpy(out->mask, g_alg.image_mask, kExpandedArea);
    if (vx_wet_finger_detect(g_alg.expanded_image, static_cast<uint8_t>(rows), static_cast<uint8_t>(cols),
                             out->mask) != 0)
        return false;
    out->wet = g_alg.g_water_flag;
    if (vx_image_preprocess_1(g_alg.expanded_image, rows, cols, out->image) != 0)
        return false;
    const auto t0 = std::chrono::steady_clock::now();
    const int32_t ret = vx_extract_feature(out->image, rows, cols, &out->feature, out->mask);
    out->extract_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    return ret == 0;
}

} // namespace

const char* touch_outcome_name(touch_outcome outcome)
{
    switch (outcome) {
    case TOUCH_FEATURES:
        return "features";
    case TOUCH_NO_FRAME:
        return "no_frame";
    case TOUCH_BAD_CAPTURE:
        return "bad_capture";
    case TOUCH_FAILED:
        return "failed";
    }
    return "unknown";
}

touch_outcome touch_features(const impression_frames* frames, touch_result* out)
{
    out->feature = nullptr;
    out->quality = out->coverage = out->wet = 0;
    out->extract_ms = 0;
    uint8_t image[kWindowArea];
    if (!one_image(frames, image, out))
        out->outcome = TOUCH_NO_FRAME;
    else if (!passes_gate(image, out))
        out->outcome = TOUCH_BAD_CAPTURE;
    else if (!extract(out))
        out->outcome = TOUCH_FAILED;
    else
        out->outcome = TOUCH_FEATURES;
    if (out->outcome != TOUCH_FEATURES)
        vx_delete_feature(&out->feature);
    return out->outcome;
}

bool bench_algorithm_setup(int32_t alg_select, int32_t pool_mib)
{
    alg_state_reset();
    // The matcher record's default parameters.
    alg_param p{};
    p.alg_select = static_cast<int8_t>(alg_select);
    p.enrolNum = 12;
    p.max_templates = 60;
    p.max_templates_size = 600000;
    const uint8_t identify[4] = {30, 90, 100, 0};
    const uint8_t update[4] = {20, 96, 0, 0};
    memcpy(p.identify_far_threshold, identify, 4);
    memcpy(p.update_far_threshold, update, 4);
    p.enroll_quality_threshold = 20;
    p.enroll_coverage_threshold = 75;
    p.quality_threshold = 19;
    p.coverage_threshold = 70;
    p.g_check_samearea_OnOff = 3;
    p.g_check_samearea_start = 5;
    p.g_samearea_check_once_num = 2;
    p.g_samearea_check_num_total = 8;
    p.g_dy_fast = 62;
    p.g_water_detect_threshold = 40;
    p.g_template_num = pool_mib;
    return algInit(&p) == 0;
}
