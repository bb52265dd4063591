// The layer set of liveness models A, B and C: input preparation, 3x3
// convolution, inference batch normalisation, rectifier, 2x2 max pooling,
// dense layer and softmax, all in single-precision floats over planes of
// rows x cols values stored row by row (a tensor is its planes one after
// another). Operations that can fail return 0, 1 for a missing pointer or an
// even kernel size, -2 when a scratch buffer was not available.
#pragma once

#include <cstdint>

constexpr float kLivenessEpsilon = 1e-5f;

extern "C" {

// out = in - model A's trained 80 x 36 mean image; only for 80 x 36 planes
// (any other size leaves `out` as it was).
void liveness_subtract_mean(const float* in, int16_t rows, int16_t cols, float* out);
// out = in / 255.0f (a division, not a multiplication by the reciprocal).
void liveness_scale_input(const float* in, int16_t rows, int16_t cols, float* out);

// One plane correlated with one k x k kernel (odd k, not flipped, zero
// border) into a plane of the same size. Allocates its bordered copy.
int liveness_conv_plane(const float* in, const float* kernel, int k, float* out, int rows, int cols);
// One output channel: the sum of the plane convolutions of c_in input
// planes with their kernels, plus bias. rows and cols are written back.
int liveness_conv_layer(const float* in, const float* weights, float bias, int k, int c_in, float* out, int* rows,
                        int* cols);
// out = gamma / sqrt(var + eps) x (in - mean) + beta, in the form
// s x in + t with the matcher's square root.
int liveness_batch_norm(const float* in, int16_t rows, int16_t cols, float* out, float beta, float gamma, float eps,
                        float mean, float var);
void liveness_relu(const float* in, float* out, int n);
// floor(rows/2) x floor(cols/2) maxima; an odd last row or column is dropped.
void liveness_max_pool2(const float* in, int16_t rows, int16_t cols, float* out);
// out[o] = (sum of weights[o][j] x in[j] in index order) + bias[o].
void liveness_dense(const float* in, int n_in, const float* weights, const float* bias, int n_out, float* out);
// Softmax with the matcher's exp approximation (models A and B) and with the
// standard library's exp (model C).
void liveness_softmax(const float* in, int n, float* out);
void liveness_softmax_std(const float* in, int n, float* out);

} // extern "C"

// The plane convolution over a caller's bordered scratch of
// (rows + k - 1) x (cols + k - 1) floats whose border is already zero; only
// its interior is written. The networks use this form so that a stage needs
// no allocation per plane; the results are those of liveness_conv_plane.
void liveness_conv_plane_bordered(const float* in, const float* kernel, int k, float* out, int rows, int cols,
                                  float* bordered);
void liveness_conv_layer_bordered(const float* in, const float* weights, float bias, int k, int c_in, float* out,
                                  int rows, int cols, float* plane, float* bordered);
void liveness_subtract_image(const float* in, const float* mean, int count, float* out);
