// Liveness model A: 36 x 160 images (32 x 160 ones widened with white
// columns), every second row, network A on the 80 x 36 plane.
#include <cstdint>
#include <cstdlib>

#include "base/alg_log.h"
#include "liveness/liveness.h"
#include "liveness/liveness_layers.h"
#include "liveness/liveness_network.h"
#include "liveness/liveness_params.h"

namespace {

constexpr int kPlaneRows = 80;
constexpr int kPlaneCols = 36;
constexpr int kClassesA = 3;

} // namespace

// Four 2x2 poolings turn 80 x 36 into 5 x 2 (the columns go 36, 18, 9, 4, 2), and 3 planes of 10
// values make the 30 dense inputs. The regions of all stages plus the class values take 24956 of
// the 25000 floats in work_bytes, so a larger plane or more channels also needs a larger buffer,
// or liveness_net_run returns -1.
const liveness_net_spec kLivenessNetA = {
    .preparation = LIVENESS_SUBTRACT_MEAN,
    .batch_norm = true,
    .stage5_channels = 3,
    .classes = kClassesA,
    .rows = kPlaneRows,
    .cols = kPlaneCols,
    .dense_inputs = 30,
    .work_bytes = 100000,
    .softmax = liveness_softmax,
    .buffer_failure_text = "vx_fingerprint_ud_gen2_fc_vezozida_v0416 mslloc failed!",
};

extern "C" {

// Copies the image into a new buffer with a border of 255. On success the caller owns *widened and
// must free it, and *height and *width hold the new size; on failure all three are left as they
// were.
int ImageExpansion(const uint8_t* image, int* height, int* width, int top, int bottom, int left, int right,
                   uint8_t** widened)
{
    if (!image || !height || !width || !widened || *height < 0 || *width < 0 || top < 0 || bottom < 0 || left < 0 ||
        right < 0)
        return -1;
    // Summed in 64 bits, so that large borders reach the INT32_MAX test instead of wrapping.
    int64_t h = static_cast<int64_t>(*height) + top + bottom;
    int64_t w = static_cast<int64_t>(*width) + left + right;
    if (h > INT32_MAX || w > INT32_MAX)
        return -1;
    size_t bytes = static_cast<size_t>(h) * static_cast<size_t>(w);
    // malloc(0) may return null, which would look like a failure, so an empty result asks for one
    // byte.
    auto* out = static_cast<uint8_t*>(std::malloc(bytes > 0 ? bytes : 1));
    if (!out)
        return -1;
    for (int64_t r = 0; r < h; ++r) {
        for (int64_t c = 0; c < w; ++c) {
            bool inside = r >= top && r < top + *height && c >= left && c < left + *width;
            out[r * w + c] = inside ? image[(r - top) * *width + (c - left)] : 255;
        }
    }
    *height = static_cast<int>(h);
    *width = static_cast<int>(w);
    *widened = out;
    return 0;
}

int liveness_half_rows(const uint8_t* image, int height, int width, float* plane)
{
    if (!image || !plane || height <= 0 || width <= 0)
        return -1;
    int h2 = height / 2;
    // 1 for an even height and 2 for an odd one, so the last row taken is the image's last: 160
    // rows give 1, 3, ..., 159 and 161 rows give 2, 4, ..., 160.
    int first = height - 2 * h2 + 1;
    for (int j = 0; j < h2; ++j) {
        const uint8_t* row = image + static_cast<size_t>(first + 2 * j) * width;
        for (int c = 0; c < width; ++c)
            plane[static_cast<size_t>(j) * width + c] = row[c];
    }
    return 0;
}

int liveness_net_a(float* plane, int16_t rows, int16_t cols, int* score)
{
    // The network copies one probability per class here, so the size must follow the spec's
    // classes.
    float p[kClassesA];
    int32_t s = 0;
    int result = liveness_net_run(&kLivenessNetA, g_liveness_params_a, plane, rows, cols, &s, p);
    if (result != 0)
        return result;
    for (int i = 0; i < kClassesA; ++i)
        alg_log("s%d=%d", i, static_cast<int>(p[i] * 100));
    *score = s;
    return 0;
}

int AntiFingerCheck(const uint8_t* image, int width, int height, int* score)
{
    alg_log("AntiFingerCheck image w=%d,h=%d", width, height);
    if (!image || !score || width <= 0 || height <= 0) {
        alg_log("AntiFingerCheck param error");
        return -1;
    }
    int result = -1;
    // Both start as null before the first goto, because exit frees them whether or not they were
    // allocated.
    uint8_t* widened = nullptr;
    float* plane = nullptr;
    if (width == 32 && height == 160) {
        // Also updates width from 32 to 36, which the size test below relies on.
        if (ImageExpansion(image, &height, &width, 0, 0, 2, 2, &widened) != 0) {
            alg_log("ImageExpansion fail");
            goto exit;
        }
        image = widened;
    }
    // Network A reads exactly 80 x 36 values: other sizes are refused rather
    // than read past or left partly unset.
    if (width != kPlaneCols || height / 2 != kPlaneRows) {
        alg_log("AntiFingerCheck param error");
        goto exit;
    }
    plane = static_cast<float*>(std::malloc(sizeof(float) * kPlaneRows * kPlaneCols));
    if (!plane) {
        alg_log("AntiFingerCheck malloc fail");
        goto exit;
    }
    liveness_half_rows(image, height, width, plane);
    if (liveness_net_a(plane, kPlaneRows, kPlaneCols, score) < 0) {
        alg_log("vx_fingerprint_ztcap4410skin_fc_v0612_1 error");
        goto exit;
    }
    alg_log("AntiFingerCheck out score = %d", *score);
    result = 0;
exit:
    std::free(plane);
    std::free(widened);
    return result;
}

} // extern "C"
