// The anti-spoof network: work-area plan, stem and block passes, the run and
// the entry the image-processing step calls.
//
// Work area (offsets in floats from its 16-byte aligned start, 15 per pixel):
// offset 0 holds the input, then in place the stem output and every block's
// input and output, each block's intermediate maps following its input; at
// S = align16(6 x h x w) lie the stem's bordered input and later the pooled
// 48-value vector; at the end offset 0 holds the logits and probabilities.
#include "liveness/anti_spoof_cnn.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/alg_log.h"
#include "base/stage_tap.h"
#include "liveness/liveness_params.h"

namespace {

constexpr int32_t kStemChannels = 16;
constexpr int32_t kExpansion = 4;
constexpr int32_t kClasses = 2;
// This factor sizes the malloc and sets the limit in size_supported. Changing the expansion, the
// channel table or the order of maps in a block changes how much of the area is needed, so recheck
// it then.
constexpr int32_t kWorkFloatsPerPixel = 15;

struct block_shape {
    int32_t stride;
    int32_t in_channels;
    int32_t out_channels;
};
// Each row's input channels must equal the output channels of the row before; the first takes the
// 16 stem channels and the last yields kFeatures. Stride-1 rows also need equal input and output
// channels, because cnn_block_forward adds the result onto the input.
constexpr block_shape kBlockShapes[kAntiSpoofBlocks] = {
    {2, 16, 24}, {1, 24, 24}, {2, 24, 32}, {1, 32, 32}, {2, 32, 48}, {1, 48, 48}, {2, 48, 48}, {1, 48, 48},
};
constexpr int32_t kFeatures = 48;

// Walks the flat parameter array once, handing out pointers in storage order: stem, eight blocks,
// head. Nothing is copied, so the array must outlive the records.
constexpr anti_spoof_cnn_records records_over(const float* p)
{
    anti_spoof_cnn_records r{};
    r.stem = {p, p + kStemChannels * 9, 2, 3, kStemChannels};
    p += kStemChannels * 9 + kStemChannels;
    for (int b = 0; b < kAntiSpoofBlocks; ++b) {
        int32_t ci = kBlockShapes[b].in_channels;
        int32_t ce = kExpansion * ci;
        int32_t co = kBlockShapes[b].out_channels;
        // Must match the co / 4 in squeeze_excite, which sizes the reduced vector that these
        // weights fill.
        int32_t cr = co / 4;
        cnn_block& k = r.blocks[b];
        k.expand_weights = p;
        // The assignment groups from the right: p first moves past the previous array, then the
        // field takes the new position. So each increment is the length of the array named on the
        // line above. Block 0 (ci 16, ce 64, co 24, cr 6) has 1024 expand weights, then 64 biases,
        // and takes 3606 floats in all.
        k.expand_bias = p += ce * ci;
        k.dw_weights = p += ce;
        k.dw_bias = p += ce * 9;
        k.project_weights = p += ce;
        k.project_bias = p += co * ce;
        k.se_reduce_weights = p += co;
        k.se_reduce_bias = p += cr * co;
        k.se_expand_weights = p += cr;
        k.se_expand_bias = p += co * cr;
        // Steps over the last bias array, so that p stands at the next block's weights or, after
        // block 7, at the head.
        p += co;
        k.stride = kBlockShapes[b].stride;
        k.pad = 1;
        k.out_channels = co;
        k.expansion = kExpansion;
    }
    r.head = {p, p + kClasses * kFeatures, kClasses};
    return r;
}

// Measures the layout from its end: the head bias is the last array, so its end minus the base is
// the total. The stem takes 160 floats, the blocks 105132 and the head 98, together 105390. The
// assertion below stops the build when the shapes and the parameter block disagree.
constexpr int32_t params_used(const float* base)
{
    anti_spoof_cnn_records r = records_over(base);
    return static_cast<int32_t>(r.head.bias + kClasses - base);
}
static_assert(params_used(g_anti_spoof_params) == kAntiSpoofParamCount, "parameter block layout");

constexpr anti_spoof_cnn_records kTrainedRecords = records_over(g_anti_spoof_params);

cnn_tensor tensor_at(float* data, int32_t height, int32_t width, int32_t channels)
{
    return {data, height, width, channels, cnn_align16(height * width)};
}

// The product of the sides, and 15 times it, must stay within 32 bits.
bool size_supported(int32_t height, int32_t width)
{
    if (height < kAntiSpoofMinSide || width < kAntiSpoofMinSide)
        return false;
    // Widened before multiplying, so the test itself cannot overflow. Up to 143165576 pixels pass,
    // which lets later code compute height * width, 6 * n and 15 * n in 32 bits.
    int64_t work = static_cast<int64_t>(height) * width * kWorkFloatsPerPixel;
    return work <= INT32_MAX;
}

// Squeeze-excitation on the projection P; the three 1x1 maps follow P.
void squeeze_excite(cnn_tensor p, const cnn_block* block)
{
    int32_t co = p.channels;
    cnn_tensor pooled = tensor_at(cnn_tensor_end(p), 1, 1, co);
    cnn_tensor reduced = tensor_at(cnn_tensor_end(pooled), 1, 1, co / 4);
    cnn_tensor gate = tensor_at(cnn_tensor_end(reduced), 1, 1, co);
    cnn_global_pool(p, pooled);
    cnn_conv1x1(pooled, reduced, block->se_reduce_weights, block->se_reduce_bias);
    cnn_relu(reduced);
    cnn_conv1x1(reduced, gate, block->se_expand_weights, block->se_expand_bias);
    cnn_hard_sigmoid(gate);
    cnn_scale_channels(p, gate);
}

} // namespace

// The model points into `records`, and the records point into `params`: both must outlive the
// model, and the records must not be moved. `params` must hold kAntiSpoofParamCount floats in the
// order records_over walks.
void anti_spoof_cnn_records_from(const float* params, anti_spoof_cnn_records* records, anti_spoof_cnn_model* model)
{
    *records = records_over(params);
    model->stem = &records->stem;
    for (int b = 0; b < kAntiSpoofBlocks; ++b)
        model->blocks[b] = &records->blocks[b];
    model->head = &records->head;
}

int32_t anti_spoof_cnn_classify(const int32_t* pixels, int32_t height, int32_t width,
                                const anti_spoof_cnn_model* model, float probabilities[2])
{
    if (!pixels || !model || !probabilities || !size_supported(height, width))
        return -1;
    int32_t n = height * width;
    // malloc's blocks are 16-byte aligned here, as the plan needs.
    static_assert(alignof(std::max_align_t) >= 16, "work area alignment");
    float* work = static_cast<float*>(std::malloc(sizeof(float) * static_cast<size_t>(kWorkFloatsPerPixel * n)));
    if (!work)
        return -1;
    // Lies beyond the stem output, which is written from offset 0 while the bordered input here is
    // still being read. The blocks may run over this place, since the stem is finished by then.
    float* second = work + cnn_align16(6 * n);

    cnn_load_input(pixels, work, height, width);
    cnn_scale_input(work, work, n);
    cnn_tensor x = tensor_at(work, height, width, 1);
    x = cnn_stem_forward(x, model->stem, second);
    for (int b = 0; b < kAntiSpoofBlocks; ++b)
        x = cnn_block_forward(x, model->blocks[b]);

    // Free again once the last block has returned, as x then lies at offset 0. Pooling to here
    // keeps the features apart from the logits, which overwrite x.
    cnn_tensor pooled = tensor_at(second, 1, 1, x.channels);
    cnn_global_pool(x, pooled);
    cnn_tensor logits = tensor_at(work, 1, 1, kClasses);
    cnn_conv1x1(pooled, logits, model->head->weights, model->head->bias);
    // Brings the two logits, which sit in separate channels, side by side into work[0] and
    // work[1]; softmax then writes work[2] and work[3].
    cnn_gather(logits, work);
    cnn_softmax(work, kClasses, work + 2);
    probabilities[0] = work[2];
    probabilities[1] = work[3];
    std::free(work);
    return 0;
}

extern "C" {

anti_spoof_cnn_model* anti_spoof_cnn_model_init(anti_spoof_cnn_model* model)
{
    model->stem = &kTrainedRecords.stem;
    for (int b = 0; b < kAntiSpoofBlocks; ++b)
        model->blocks[b] = &kTrainedRecords.blocks[b];
    model->head = &kTrainedRecords.head;
    return model;
}

void cnn_load_input(const int32_t* pixels, float* out, int32_t rows, int32_t row_length)
{
    for (int32_t r = 0; r < rows; ++r)
        for (int32_t c = 0; c < row_length; ++c)
            out[r * row_length + c] = static_cast<float>(pixels[r * row_length + c]);
}

// Source and destination may be the same array, as in anti_spoof_cnn_classify: each element is
// read before it is written.
void cnn_scale_input(const float* source, float* destination, int32_t count)
{
    for (int32_t k = 0; k < count; ++k)
        destination[k] = static_cast<float>(static_cast<double>(source[k]) / 255.0);
}

cnn_tensor cnn_stem_forward(cnn_tensor in, const cnn_stem* stem, float* scratch)
{
    int32_t pad = stem->pad;
    cnn_tensor bordered = tensor_at(scratch, in.height + 2 * pad, in.width + 2 * pad, in.channels);
    std::memset(bordered.data, 0, sizeof(float) * static_cast<size_t>(cnn_tensor_size(bordered)));
    cnn_pad(in, bordered, pad, pad, 0.0f);

    int32_t ho = (in.height + 2 * pad - 3) / stem->stride + 1;
    int32_t wo = (in.width + 2 * pad - 3) / stem->stride + 1;
    // Written over the input, which is no longer needed because the convolution reads the bordered
    // copy in `scratch`. With stride 2 and pad 3, 64 rows give (64 + 6 - 3) / 2 + 1 = 34, and
    // pooling leaves 17.
    cnn_tensor conv = tensor_at(in.data, ho, wo, stem->out_channels);
    if (stem->stride == 1)
        cnn_conv3x3_s1(bordered, conv, stem->weights, stem->bias);
    else
        cnn_conv3x3_s2(bordered, conv, stem->weights, stem->bias);
    cnn_relu(conv);

    cnn_tensor pooled = tensor_at(in.data, ho / 2, wo / 2, stem->out_channels);
    cnn_max_pool2x2(conv, pooled);
    return pooled;
}

// Expands the channels, filters each one with a 3x3 kernel, projects to the output channels and
// applies squeeze-excitation. All maps are laid out behind `in`, whose memory is overwritten with
// the result, so the next block starts at the same offset.
cnn_tensor cnn_block_forward(cnn_tensor in, const cnn_block* block)
{
    int32_t ce = block->expansion * in.channels;
    int32_t pad = block->pad;
    cnn_tensor expanded = tensor_at(cnn_tensor_end(in), in.height, in.width, ce);
    cnn_conv1x1(in, expanded, block->expand_weights, block->expand_bias);
    cnn_hard_swish(expanded);

    cnn_tensor bordered = tensor_at(cnn_tensor_end(expanded), in.height + 2 * pad, in.width + 2 * pad, ce);
    std::memset(bordered.data, 0, sizeof(float) * static_cast<size_t>(cnn_tensor_size(bordered)));
    cnn_pad(expanded, bordered, pad, pad, 0.0f);

    // With pad 1, stride 1 keeps the size and stride 2 halves it rounding up: 17 rows give (17 + 2
    // - 3) / 2 + 1 = 9.
    int32_t ho = (in.height + 2 * pad - 3) / block->stride + 1;
    int32_t wo = (in.width + 2 * pad - 3) / block->stride + 1;
    // Reuses the memory of `expanded`, whose values now live in `bordered`. The projection that
    // follows may in turn overwrite `bordered`, so it must not start before the depthwise pass is
    // done.
    cnn_tensor depthwise = tensor_at(expanded.data, ho, wo, ce);
    if (block->stride == 1)
        cnn_dwconv3x3_s1(bordered, depthwise, block->dw_weights, block->dw_bias);
    else
        cnn_dwconv3x3_s2(bordered, depthwise, block->dw_weights, block->dw_bias);
    cnn_hard_swish(depthwise);

    cnn_tensor projected = tensor_at(cnn_tensor_end(depthwise), ho, wo, block->out_channels);
    cnn_conv1x1(depthwise, projected, block->project_weights, block->project_bias);
    squeeze_excite(projected, block);

    if (block->stride == 1) {
        // The sum is accumulated in `in`, which must therefore stay untouched through the whole
        // block.
        cnn_add(in, projected);
        return in;
    }
    std::memmove(in.data, projected.data, sizeof(float) * static_cast<size_t>(cnn_tensor_size(projected)));
    projected.data = in.data;
    return projected;
}

// Converts probability 0 to 16.16 fixed point, truncated: 0.5 gives 32768 and 1.0 gives 65536. On
// failure *score is not written.
int32_t anti_spoof_cnn_run(const int32_t* pixels, int32_t height, int32_t width, const anti_spoof_cnn_model* model,
                           int32_t* score)
{
    float probabilities[kClasses];
    if (!score || anti_spoof_cnn_classify(pixels, height, width, model, probabilities) != 0)
        return -1;
    *score = static_cast<int32_t>(probabilities[0] * 65536.0f);
    alg_log("AntiFinger score: %d", *score);
    return 0;
}

// Takes width before height, the reverse of the functions it calls. It returns 0 on every path and
// leaves *score as it was when no score is computed, so the caller must set *score beforehand and
// cannot judge by the return value.
int32_t anti_spoof_cnn(const uint8_t* pixels, int32_t width, int32_t height, int32_t* score)
{
    alg_log("AntiFingerCheck 20210826");
    if (!pixels || !score || !size_supported(height, width))
        return 0;
    size_t n = static_cast<size_t>(height) * static_cast<size_t>(width);
    int32_t* copy = static_cast<int32_t*>(std::malloc(sizeof(int32_t) * n));
    if (!copy)
        return 0;
    for (size_t k = 0; k < n; ++k)
        copy[k] = pixels[k];
    anti_spoof_cnn_model model;
    // Only pointers to the static trained records are set, so the model can live on the stack.
    anti_spoof_cnn_model_init(&model);
    anti_spoof_cnn_run(copy, height, width, &model, score);
    std::free(copy);
    stage_tap_values("gate.spoof_score", score, 1);
    return 0;
}

} // extern "C"
