// The anti-spoof network: a stem (3x3 convolution with stride 2, ReLU, 2x2
// maximum pooling), eight inverted-residual blocks with squeeze-excitation,
// global average pooling, a two-class head and a softmax. The score is the
// class-0 probability x 65536, truncated (0 .. 65536).
#pragma once

#include <cstdint>

#include "liveness/cnn_layers.h"

// Stem: 3x3 convolution, `out_channels` x 1 x 3 x 3 weights. The border added
// on every side before the convolution is `pad` zeros wide.
struct cnn_stem {
    const float* weights;
    const float* bias;
    int32_t stride;
    int32_t pad;
    int32_t out_channels;
};

// Inverted-residual block. With Ci input channels (from the input map),
// Ce = expansion x Ci, Co = out_channels and Cr = Co / 4: expand [Ce][Ci],
// depthwise [Ce][3][3], project [Co][Ce], squeeze [Cr][Co], excite [Co][Cr].
struct cnn_block {
    const float* expand_weights;
    const float* expand_bias;
    const float* dw_weights;
    const float* dw_bias;
    const float* project_weights;
    const float* project_bias;
    const float* se_reduce_weights;
    const float* se_reduce_bias;
    const float* se_expand_weights;
    const float* se_expand_bias;
    int32_t stride;
    int32_t pad;
    int32_t out_channels;
    int32_t expansion;
};

struct cnn_head {
    const float* weights; // [classes][48]
    const float* bias;    // [classes]
    int32_t classes;
};

constexpr int kAntiSpoofBlocks = 8;

struct anti_spoof_cnn_model {
    const cnn_stem* stem;
    const cnn_block* blocks[kAntiSpoofBlocks];
    const cnn_head* head;
};

// The records of one weight set, for building a model over any parameter
// block laid out in the order of anti_spoof_cnn_records_from (the trained
// constants, or a test's own weights).
struct anti_spoof_cnn_records {
    cnn_stem stem;
    cnn_block blocks[kAntiSpoofBlocks];
    cnn_head head;
};

// Floats in a parameter block: stem, blocks 0..7, head.
constexpr int32_t kAntiSpoofParamCount = 105390;
// Smallest side the work-area plan of 15 floats per pixel holds.
constexpr int32_t kAntiSpoofMinSide = 33;

// Points the records into `params` (kAntiSpoofParamCount floats, which the
// caller keeps alive) and the model at the records.
void anti_spoof_cnn_records_from(const float* params, anti_spoof_cnn_records* records,
                                 anti_spoof_cnn_model* model);

// The network's two class probabilities (the run's score is the first x
// 65536). 0, or -1 for a missing pointer, an unsupported size or missing
// memory, with `probabilities` untouched.
int32_t anti_spoof_cnn_classify(const int32_t* pixels, int32_t height, int32_t width,
                                const anti_spoof_cnn_model* model, float probabilities[2]);

extern "C" {

// Scores one image of `height` rows of `width` bytes. Always returns 0; the
// score is written only when the network ran (sides of at least 33 pixels,
// 15 x height x width floats addressable in 32 bits, memory available).
int32_t anti_spoof_cnn(const uint8_t* pixels, int32_t width, int32_t height, int32_t* score);

// The network on integer pixels. 0 with the score written, or -1 with the
// score untouched. Note the order: height before width.
int32_t anti_spoof_cnn_run(const int32_t* pixels, int32_t height, int32_t width, const anti_spoof_cnn_model* model,
                           int32_t* score);

// Fills the record with the addresses of the constant trained records.
anti_spoof_cnn_model* anti_spoof_cnn_model_init(anti_spoof_cnn_model* model);

// Stem and block forward passes over the work area; each returns its output
// map, whose data starts at the input's data.
cnn_tensor cnn_stem_forward(cnn_tensor in, const cnn_stem* stem, float* scratch);
cnn_tensor cnn_block_forward(cnn_tensor in, const cnn_block* block);

void cnn_load_input(const int32_t* pixels, float* out, int32_t rows, int32_t row_length);
// destination = source / 255.0 in double, back to float; may work in place.
void cnn_scale_input(const float* source, float* destination, int32_t count);

} // extern "C"
