// The five-stage network that liveness models A, B and C share, with the
// variants that set the models apart, and its class-0 score.
#pragma once

#include <cstddef>
#include <cstdint>

enum liveness_input_preparation {
    LIVENESS_SUBTRACT_MEAN, // the parameter block starts with a rows x cols mean image
    LIVENESS_SCALE,         // every value / 255
};

struct liveness_net_spec {
    liveness_input_preparation preparation;
    bool batch_norm;       // the parameter block holds beta, gamma, mean, variance per stage
    int32_t stage5_channels;
    int32_t classes;
    int32_t rows, cols;    // the one plane size the network takes, or 0 for any
    int32_t dense_inputs;  // stage-5 values the dense layer holds weights for
    // Work buffer in bytes, its regions following each other with no reuse;
    // 0 for 5 x rows x cols floats, each stage's output moved to its start.
    size_t work_bytes;
    void (*softmax)(const float* in, int n, float* out);
    const char* buffer_failure_text; // logged when the work buffer is missing; may be null
};

extern const liveness_net_spec kLivenessNetA;
extern const liveness_net_spec kLivenessNetB;
extern const liveness_net_spec kLivenessNetC;

// Runs a network over `params` (in its layout of weights and biases) on a rows x cols
// plane. Returns 0 with *score set to the class-0 probability x 65536
// (truncated) and, when `probabilities` is not null, the class
// probabilities; -1 for a missing pointer or a plane size the network does
// not take; -2 when memory is short. The score is written only on success.
int32_t liveness_net_run(const liveness_net_spec* spec, const float* params, const float* plane, int16_t rows,
                         int16_t cols, int32_t* score, float* probabilities);

int32_t liveness_score_of(float p0);
