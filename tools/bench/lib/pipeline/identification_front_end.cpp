// A touch's road to its features with the identification path's decisions
// (see the header).
#include "identification_front_end.h"

#include <chrono>
#include <cstring>
#include <vector>

#include "base/alg_state.h"
#include "engine/alg_api.h"
#include "engine/quality_judge.h"

namespace {

constexpr int32_t kResolution = 500;  // dpi; the judge does not read it
constexpr int32_t kGateQuality = 20;  // the gate refuses a lower quality...
constexpr int32_t kGateCoverage = 70; // ...or a coverage at or below this

// The frame with the highest coverage among those the judge passes, then
// the higher quality; ties keep the earlier frame. -1 when none passes.
int choose_frame(std::vector<uint8_t>& frames, int n)
{
    int chosen = -1;
    int32_t best_quality = 0, best_coverage = 0;
    for (int k = 0; k < n; ++k) {
        int32_t quality = 0, coverage = 0;
        if (imageQualityJudge(frames.data() + static_cast<size_t>(k) * kWindowArea, kWindowHeight, kWindowWidth,
                              kResolution, kResolution, &quality, &coverage) != JUDGE_GOOD)
            continue;
        if (chosen < 0 || coverage > best_coverage || (coverage == best_coverage && quality > best_quality)) {
            chosen = k;
            best_quality = quality;
            best_coverage = coverage;
        }
    }
    return chosen;
}

// Fusion or frame choice into `image`; false when no frame is usable.
bool one_image(const impression_frames* frames, uint8_t* image, touch_features_result* out)
{
    const int n = frames->frames;
    if (n <= 1) {
        memcpy(image, frames->pixels[0], kWindowArea);
        return true;
    }
    std::vector<uint8_t> all(static_cast<size_t>(n) * kWindowArea);
    for (int k = 0; k < n; ++k)
        memcpy(all.data() + static_cast<size_t>(k) * kWindowArea, frames->pixels[k], kWindowArea);
    out->steps.fusion = touch_fuse(all.data(), n);
    if (out->steps.fusion != 0) {
        out->frame = choose_frame(all, n);
        if (out->frame < 0)
            return false;
    }
    memcpy(image, all.data() + static_cast<size_t>(out->frame) * kWindowArea, kWindowArea);
    return true;
}

bool passes_gate(const touch_result& r)
{
    return r.judge == JUDGE_GOOD && r.coverage > kGateCoverage && r.quality >= kGateQuality;
}

} // namespace

touch_outcome touch_features(const impression_frames* frames, touch_features_result* out)
{
    out->frame = 0;
    out->steps = {kNoFusion, 0, 0, 0, 0, 0, 0, 0, 0, nullptr};
    out->extract_ms = 0;
    uint8_t image[kWindowArea];
    if (!one_image(frames, image, out)) {
        out->outcome = TOUCH_NO_FRAME;
        return out->outcome;
    }
    touch_gate(image, &out->steps);
    if (!passes_gate(out->steps) || g_alg.expand_rows != kExpandedRows || g_alg.expand_cols != kExpandedCols) {
        out->outcome = TOUCH_BAD_CAPTURE;
        return out->outcome;
    }
    const auto t0 = std::chrono::steady_clock::now();
    const bool extracted = touch_extract(out->image, &out->steps);
    out->extract_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    memcpy(out->mask, g_alg.image_mask, kExpandedArea);
    out->outcome = extracted ? TOUCH_FEATURES : TOUCH_FAILED;
    if (!extracted)
        vx_delete_feature(&out->steps.feature);
    return out->outcome;
}
