// Layer kernels of the anti-spoof network. Every kernel works on feature maps
// that lie in the caller's work area; none allocates, logs or fails. Values
// are single-precision floats; only the softmax's exponential runs in double.
#pragma once

#include <cstdint>

// One feature map: `channels` planes of `height` rows x `width` floats. A
// plane's rows follow each other without a gap; planes start `plane_stride`
// floats apart, which is height x width rounded up to a multiple of 16. The
// floats between the end of a plane's values and the next plane are
// don't-care: some kernels write them, none reads them into a result. The
// descriptor owns nothing.
struct cnn_tensor {
    float* data;
    int32_t height;
    int32_t width;
    int32_t channels;
    int32_t plane_stride;
};

extern "C" {

// Work-area arithmetic: counts of floats and byte addresses alike.
int32_t cnn_align16(int32_t value);
float* cnn_align16_address(float* address);
int32_t cnn_tensor_size(cnn_tensor t);   // channels x plane_stride floats
float* cnn_tensor_end(cnn_tensor t);     // where the next tensor of the area starts

// Convolutions. Weights are row-major with the last index fastest; a null
// bias counts as zeros. Output shapes come from the output descriptor.
// Pointwise: weights [out][in]; also the dense head on 1x1 maps.
void cnn_conv1x1(cnn_tensor in, cnn_tensor out, const float* weights, const float* bias);
// Depthwise 3x3 over an input already framed with zeros: weights [ch][3][3].
void cnn_dwconv3x3_s1(cnn_tensor bordered, cnn_tensor out, const float* weights, const float* bias);
void cnn_dwconv3x3_s2(cnn_tensor bordered, cnn_tensor out, const float* weights, const float* bias);
// Full 3x3 over a framed input: weights [out][in][3][3].
void cnn_conv3x3_s1(cnn_tensor bordered, cnn_tensor out, const float* weights, const float* bias);
void cnn_conv3x3_s2(cnn_tensor bordered, cnn_tensor out, const float* weights, const float* bias);

// Frames every plane of `in` into `out`: `top` rows and `left` columns of
// `fill` before the values, `fill` after them up to out's size.
void cnn_pad_plane(const float* in, int32_t in_height, int32_t in_width, float* out, int32_t out_height,
                   int32_t out_width, int32_t top, int32_t left, float fill);
void cnn_pad(cnn_tensor in, cnn_tensor out, int32_t top, int32_t left, float fill);

// Activations, in place. relu rewrites the plane tails too.
void cnn_relu(cnn_tensor t);
void cnn_hard_swish(cnn_tensor t);
void cnn_hard_sigmoid(cnn_tensor t);

// Average of every plane of `in` into the 1x1 map `out`.
void cnn_global_pool(cnn_tensor in, cnn_tensor out);
// 2x2 maximum, stride 2; an odd last row or column is dropped. `out` may
// share its data with `in`.
void cnn_max_pool2x2(cnn_tensor in, cnn_tensor out);
// Multiplies every plane of `t` by its value in the 1x1 gate map.
void cnn_scale_channels(cnn_tensor t, cnn_tensor gate);
// destination += source over channels x plane_stride floats (same layout).
void cnn_add(cnn_tensor destination, cnn_tensor source);
// The planes' values one after another into `out`.
void cnn_gather(cnn_tensor t, float* out);
// Softmax of n logits into a second array; exp(d) is (1 + d / 2^17)^(2^17).
void cnn_softmax(const float* logits, int32_t n, float* probabilities);

} // extern "C"
