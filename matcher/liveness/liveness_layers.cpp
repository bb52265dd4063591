// The layer set of the liveness models. Sums run in the order the training
// tool's reference model uses: from zero, kernel row then kernel column,
// input channel by input channel, bias last.
#include "liveness/liveness_layers.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/numeric.h"
#include "base/processor_builds.h"
#include "liveness/liveness_params.h"

namespace {

constexpr int kMeanRows = 80;
constexpr int kMeanCols = 36;

void softmax_with(const float* in, int n, float* out, double (*exp_fn)(double))
{
    float m = in[0];
    for (int i = 1; i < n; ++i)
        if (in[i] > m)
            m = in[i];
    for (int i = 0; i < n; ++i)
        out[i] = static_cast<float>(exp_fn(static_cast<double>(in[i] - m)));
    float sum = 0.0f;
    for (int i = 0; i < n; ++i)
        sum += out[i];
    for (int i = 0; i < n; ++i)
        out[i] /= sum;
}

double std_exp(double x) { return std::exp(x); }

// Outputs worked on side by side: a block of them keeps its sums in
// registers while the kernel's taps go by. Vectors of single precision
// (GCC's vector extension): each lane multiplies and adds exactly as the
// scalar code does, rounding every product and every sum. The baseline
// build has vectors of four lanes, the AVX build (base/processor_builds.h)
// of eight.
typedef float float4 __attribute__((vector_size(16)));
typedef float float8 __attribute__((vector_size(32)));

// The sums of kVectors vectors of neighbouring outputs whose windows start
// at `window`: each adds its products from zero, kernel row then kernel
// column, as a sum over its own window would. Two vectors keep two chains
// of additions going at once.
template <typename Vec, int kVectors>
[[gnu::always_inline]] inline void convolve_block(const float* kernel, int k, const float* window, int stride,
                                                  float* out)
{
    constexpr int kLanes = sizeof(Vec) / sizeof(float);
    Vec sums[kVectors] = {};
    for (int i = 0; i < k; ++i)
        for (int j = 0; j < k; ++j) {
            const float w = kernel[i * k + j];
            Vec weight;
            if constexpr (kLanes == 8)
                weight = Vec{w, w, w, w, w, w, w, w};
            else
                weight = Vec{w, w, w, w};
            const float* taps = window + i * stride + j;
            for (int v = 0; v < kVectors; ++v) {
                Vec x;
                std::memcpy(&x, taps + v * kLanes, sizeof x);
                sums[v] += weight * x;
            }
        }
    std::memcpy(out, sums, sizeof sums);
}

// The outputs of every row of a bordered plane: blocks of two vectors,
// then of one, then one by one.
template <typename Vec>
[[gnu::always_inline]] inline void convolve_rows(const float* bordered, const float* kernel, int k, float* out,
                                                 int rows, int cols)
{
    constexpr int kLanes = sizeof(Vec) / sizeof(float);
    const int stride = cols + k - 1;
    for (int r = 0; r < rows; ++r) {
        int c = 0;
        for (; c + 2 * kLanes <= cols; c += 2 * kLanes)
            convolve_block<Vec, 2>(kernel, k, bordered + r * stride + c, stride, out + r * cols + c);
        for (; c + kLanes <= cols; c += kLanes)
            convolve_block<Vec, 1>(kernel, k, bordered + r * stride + c, stride, out + r * cols + c);
        for (; c < cols; ++c) {
            const float* window = bordered + r * stride + c;
            float sum = 0.0f;
            for (int i = 0; i < k; ++i)
                for (int j = 0; j < k; ++j)
                    sum += kernel[i * k + j] * window[i * stride + j];
            out[r * cols + c] = sum;
        }
    }
}

void convolve_rows_baseline(const float* bordered, const float* kernel, int k, float* out, int rows, int cols)
{
    convolve_rows<float4>(bordered, kernel, k, out, rows, cols);
}

PROCESSOR_TARGET("avx") void convolve_rows_avx(const float* bordered, const float* kernel, int k, float* out,
                                              int rows, int cols)
{
    convolve_rows<float8>(bordered, kernel, k, out, rows, cols);
}

} // namespace

void liveness_subtract_image(const float* in, const float* mean, int count, float* out)
{
    for (int i = 0; i < count; ++i)
        out[i] = in[i] - mean[i];
}

void liveness_conv_plane_bordered(const float* in, const float* kernel, int k, float* out, int rows, int cols,
                                  float* bordered)
{
    int half = (k - 1) / 2;
    int stride = cols + k - 1;
    for (int r = 0; r < rows; ++r)
        std::memcpy(bordered + (r + half) * stride + half, in + r * cols, sizeof(float) * static_cast<size_t>(cols));
    (processor_build_avx() ? convolve_rows_avx : convolve_rows_baseline)(bordered, kernel, k, out, rows, cols);
}

void liveness_conv_layer_bordered(const float* in, const float* weights, float bias, int k, int c_in, float* out,
                                  int rows, int cols, float* plane, float* bordered)
{
    int n = rows * cols;
    std::memset(out, 0, sizeof(float) * static_cast<size_t>(n));
    for (int c = 0; c < c_in; ++c) {
        liveness_conv_plane_bordered(in + c * n, weights + c * k * k, k, plane, rows, cols, bordered);
        for (int i = 0; i < n; ++i)
            out[i] += plane[i];
    }
    for (int i = 0; i < n; ++i)
        out[i] += bias;
}

extern "C" {

void liveness_subtract_mean(const float* in, int16_t rows, int16_t cols, float* out)
{
    if (rows == kMeanRows && cols == kMeanCols)
        liveness_subtract_image(in, g_liveness_params_a, kMeanRows * kMeanCols, out);
}

void liveness_scale_input(const float* in, int16_t rows, int16_t cols, float* out)
{
    int n = rows * cols;
    for (int i = 0; i < n; ++i)
        out[i] = in[i] / 255.0f;
}

int liveness_conv_plane(const float* in, const float* kernel, int k, float* out, int rows, int cols)
{
    if (!in || !kernel || !out)
        return 1;
    if (k % 2 == 0 || k < 1 || rows < 1 || cols < 1)
        return 1;
    size_t bordered_floats = static_cast<size_t>(rows + k - 1) * static_cast<size_t>(cols + k - 1);
    float* bordered = static_cast<float*>(std::calloc(bordered_floats, sizeof(float)));
    if (!bordered)
        return -2;
    liveness_conv_plane_bordered(in, kernel, k, out, rows, cols, bordered);
    std::free(bordered);
    return 0;
}

int liveness_conv_layer(const float* in, const float* weights, float bias, int k, int c_in, float* out, int* rows,
                        int* cols)
{
    if (!in || !weights || !out || !rows || !cols)
        return 1;
    if (k % 2 == 0 || k < 1 || *rows < 1 || *cols < 1)
        return 1;
    size_t n = static_cast<size_t>(*rows) * static_cast<size_t>(*cols);
    size_t bordered_floats = static_cast<size_t>(*rows + k - 1) * static_cast<size_t>(*cols + k - 1);
    float* scratch = static_cast<float*>(std::calloc(n + bordered_floats, sizeof(float)));
    if (!scratch)
        return -2;
    liveness_conv_layer_bordered(in, weights, bias, k, c_in, out, *rows, *cols, scratch, scratch + n);
    std::free(scratch);
    return 0;
}

int liveness_batch_norm(const float* in, int16_t rows, int16_t cols, float* out, float beta, float gamma, float eps,
                        float mean, float var)
{
    if (!in || !out)
        return 1;
    float d = math_sqrtf(var + eps);
    float s = gamma / d;
    float t = beta - (gamma * mean) / d;
    int n = rows * cols;
    for (int i = 0; i < n; ++i)
        out[i] = s * in[i] + t;
    return 0;
}

void liveness_relu(const float* in, float* out, int n)
{
    for (int i = 0; i < n; ++i)
        out[i] = in[i] > 0.0f ? in[i] : 0.0f;
}

void liveness_max_pool2(const float* in, int16_t rows, int16_t cols, float* out)
{
    int out_rows = rows / 2;
    int out_cols = cols / 2;
    for (int r = 0; r < out_rows; ++r) {
        for (int c = 0; c < out_cols; ++c) {
            const float* a = in + (2 * r) * cols + 2 * c;
            float m = a[0];
            if (a[1] > m)
                m = a[1];
            if (a[cols] > m)
                m = a[cols];
            if (a[cols + 1] > m)
                m = a[cols + 1];
            out[r * out_cols + c] = m;
        }
    }
}

void liveness_dense(const float* in, int n_in, const float* weights, const float* bias, int n_out, float* out)
{
    for (int o = 0; o < n_out; ++o) {
        float sum = 0.0f;
        for (int j = 0; j < n_in; ++j)
            sum += weights[o * n_in + j] * in[j];
        out[o] = sum + bias[o];
    }
}

void liveness_softmax(const float* in, int n, float* out) { softmax_with(in, n, out, math_exp); }

void liveness_softmax_std(const float* in, int n, float* out) { softmax_with(in, n, out, std_exp); }

} // extern "C"
