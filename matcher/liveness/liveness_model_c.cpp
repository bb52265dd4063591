// Liveness model C, the finger judge's model: the whole captured image,
// divided by 255, through the five-stage network without normalisation.
#include <cstdint>
#include <cstdlib>

#include "base/alg_log.h"
#include "liveness/liveness.h"
#include "liveness/liveness_layers.h"
#include "liveness/liveness_network.h"
#include "liveness/liveness_params.h"

const liveness_net_spec kLivenessNetC = {
    .preparation = LIVENESS_SCALE,
    .batch_norm = false,
    .stage5_channels = 4,
    .classes = 2,
    .rows = 0,
    .cols = 0,
    .dense_inputs = 80, // 4 planes of 20 values: 80 x 64, 160 x 36, 160 x 32 images
    .work_bytes = 0,
    .softmax = liveness_softmax_std,
    .buffer_failure_text = "vx_fingerprint_spoof_4480 mslloc failed!",
};

extern "C" {

int liveness_net_c(float* plane, int16_t rows, int16_t cols, int* score)
{
    return liveness_net_run(&kLivenessNetC, g_liveness_params_c, plane, rows, cols, score, nullptr);
}

int AntiFingerCheck50(const uint8_t* image, int width, int height, int* score)
{
    // The network takes rows and columns as 16-bit values, and its dense
    // layer holds weights for 20 values per last-stage plane.
    if (!image || !score || width <= 0 || height <= 0 || width > INT16_MAX || height > INT16_MAX ||
        (height / 16) * (width / 16) * 4 != kLivenessNetC.dense_inputs) {
        alg_log("AntiFingerCheck50 param error");
        return -1;
    }
    int result = -1;
    size_t n = static_cast<size_t>(width) * static_cast<size_t>(height);
    auto* plane = static_cast<float*>(std::malloc(sizeof(float) * n));
    if (!plane) {
        alg_log("AntiFingerCheck50 malloc out_resize fail");
    } else {
        for (size_t k = 0; k < n; ++k)
            plane[k] = image[k];
        result = liveness_net_c(plane, static_cast<int16_t>(height), static_cast<int16_t>(width), score);
        if (result < 0)
            alg_log("AntiFingerCheck50 error ret %d", result);
        std::free(plane);
    }
    alg_log("AntiFingerCheck50 out score = %d", result == 0 ? *score : 0);
    return result;
}

} // extern "C"
