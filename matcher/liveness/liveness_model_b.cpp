// Liveness model B: any image of at least 2 x 2 pixels, resized bilinearly to
// 32 columns by 128 rows, network B on the result.
#include <cstdint>
#include <cstdlib>

#include "base/alg_log.h"
#include "base/numeric.h"
#include "liveness/liveness.h"
#include "liveness/liveness_layers.h"
#include "liveness/liveness_network.h"
#include "liveness/liveness_params.h"

namespace {

// Four 2x2 poolings turn 128 x 32 into 8 x 2, and 4 planes of 16 values make the 64 dense inputs
// of kLivenessNetB, so the size, stage5_channels and dense_inputs must change together.
constexpr int kResizedCols = 32;
constexpr int kResizedRows = 128;
constexpr int kResized = kResizedCols * kResizedRows;
constexpr int kOne = 2048; // fixed-point 1.0 of the resize weights (11 bits)

// Weight of the first sample of a pair: 1 - fraction in steps of 1/2048, truncated, so 0.25 gives
// 1536. Fractions from 0 to 1 give 2048 down to 0, well inside the clamp.
int16_t weight_of(float fraction)
{
    int w = static_cast<int>((1.0f - fraction) * static_cast<float>(kOne));
    w = w < -32768 ? -32768 : (w > 32767 ? 32767 : w);
    return static_cast<int16_t>(w);
}

} // namespace

// The plan takes 35876 of the 37500 floats in work_bytes; liveness_net_run returns -1 once a
// change exceeds them.
const liveness_net_spec kLivenessNetB = {
    .preparation = LIVENESS_SCALE,
    .batch_norm = true,
    .stage5_channels = 4,
    .classes = 2,
    .rows = kResizedRows,
    .cols = kResizedCols,
    .dense_inputs = 64,
    .work_bytes = 150000,
    .softmax = liveness_softmax,
    .buffer_failure_text = nullptr,
};

extern "C" {

// Positions use pixel centres. Rows keep the fraction of the unclamped
// position when they clamp to the first or last pair; columns drop it.
void resize_bilinear_u8(const uint8_t* src, int src_width, int src_height, int dst_width, int dst_height,
                        uint8_t* dst)
{
    if (!src || !dst || src_width < 2 || src_height < 2 || dst_width < 1 || dst_height < 1)
        return;
    double scale_x = static_cast<double>(src_width) / dst_width;
    double scale_y = static_cast<double>(src_height) / dst_height;
    for (int i = 0; i < dst_height; ++i) {
        // With 160 source rows scale_y is 1.25, so output row 0 lies at 0.5 x 1.25 - 0.5 = 0.125
        // and gets the weights 1792 and 256.
        float fy = static_cast<float>((i + 0.5) * scale_y - 0.5);
        int y0 = math_floor(fy);
        float fy_frac = fy - static_cast<float>(y0);
        // Stops at src_height - 2 because row1 reads the row after y.
        int y = y0 >= src_height - 2 ? src_height - 2 : y0;
        y = y < 0 ? 0 : y;
        int16_t wy0 = weight_of(fy_frac);
        // Taken as the remainder, so the pair adds up to exactly 2048 despite the truncation and a
        // flat area keeps its value.
        int16_t wy1 = static_cast<int16_t>(kOne - wy0);
        const uint8_t* row0 = src + static_cast<size_t>(y) * src_width;
        const uint8_t* row1 = row0 + src_width;
        for (int j = 0; j < dst_width; ++j) {
            float fx = static_cast<float>((j + 0.5) * scale_x - 0.5);
            int x0 = math_floor(fx);
            float fx_frac = fx - static_cast<float>(x0);
            if (x0 < 0) {
                fx_frac = 0.0f;
                x0 = 0;
            }
            // x0 + 1 is read below, so src_width - 2 is the last start that stays inside the row.
            if (x0 >= src_width - 1) {
                fx_frac = 0.0f;
                x0 = src_width - 2;
            }
            int16_t wx0 = weight_of(fx_frac);
            int16_t wx1 = static_cast<int16_t>(kOne - wx0);
            int32_t left = row0[x0] * wy0 + row1[x0] * wy1;
            int32_t right = row0[x0 + 1] * wy0 + row1[x0 + 1] * wy1;
            // Two 11-bit weights make 22 fraction bits, dropped without rounding. The largest sum,
            // 255 x 2048 x 2048 = 1069547520, fits in int32.
            dst[static_cast<size_t>(i) * dst_width + j] = static_cast<uint8_t>((left * wx0 + right * wx1) >> 22);
        }
    }
}

int liveness_net_b(float* plane, int16_t rows, int16_t cols, int* score)
{
    return liveness_net_run(&kLivenessNetB, g_liveness_params_b, plane, rows, cols, score, nullptr);
}

int anti_finger_check_b(const uint8_t* image, int width, int height, int* score)
{
    alg_log("AntiFingerCheck image w=%d,h=%d", width, height);
    // The resize blends pairs of neighbouring rows and columns: smaller
    // images have none to read.
    if (!image || !score || width < 2 || height < 2) {
        alg_log("AntiFingerCheck param error");
        return -1;
    }
    int result = -1;
    float* plane = nullptr;
    auto* resized = static_cast<uint8_t*>(std::malloc(kResized));
    if (!resized) {
        alg_log("AntiFingerCheck malloc src fail");
        return -1;
    }
    plane = static_cast<float*>(std::malloc(sizeof(float) * kResized));
    if (!plane) {
        alg_log("AntiFingerCheck malloc out_resize fail");
        goto exit;
    }
    resize_bilinear_u8(image, width, height, kResizedCols, kResizedRows, resized);
    // The values stay 0 to 255 here; the network itself divides them by 255.
    for (int k = 0; k < kResized; ++k)
        plane[k] = resized[k];
    // Rows come first here, while the resize above takes the width first.
    result = liveness_net_b(plane, kResizedRows, kResizedCols, score);
    if (result < 0) {
        alg_log("AntiFingerCheck error ret %d", result);
        // The network's -2 for short memory also reaches the caller as -1.
        result = -1;
        goto exit;
    }
    alg_log("AntiFingerCheck out score = %d", *score);
exit:
    std::free(plane);
    std::free(resized);
    return result;
}

} // extern "C"
