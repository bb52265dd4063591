// Fixed-point smoothing of the quality module: Gaussian kernels in 16.16
// from a shift-and-add exponential, the separable 16-bit Gaussian, and the
// box sums of block images.
#include <cstring>

#include "base/alg_log.h"
#include "image/filters.h"
#include "image/image_quality.h"
#include "vx_memory/vx_memory.h"

namespace {

constexpr uint32_t kOne = 65536; // 1.0 in 16.16
constexpr uint32_t kMean3Weight = 21845;
constexpr uint32_t kExpLimit = 726816; // ln(65536) in 16.16: beyond it the weight is 0
constexpr uint32_t kLn256 = 363408;

struct exp_step {
    uint32_t ln; // ln of the factor, 16.16
    int32_t shift;
};
// ln 16, ln 4, ln 2: the result doubles `shift` times.
constexpr exp_step kExpPowers[] = {{181704, 4}, {90852, 2}, {45426, 1}};
// ln(1 + 2^-j) for j = 1..16: the result grows by itself >> j.
constexpr uint32_t kExpFractions[16] = {26573, 14624, 7719, 3973, 2017, 1016, 510, 256, 128, 64, 32, 16, 8, 4, 2, 1};

// Kernel of `size` taps (at most kMaxFixedKernel) for the selector; false for
// an unknown selector.
bool select_kernel(int32_t kernel, int32_t sigma, int32_t* size, uint32_t* weights)
{
    if (kernel == kKernelMean3) {
        *size = 3;
        weights[0] = weights[1] = weights[2] = kMean3Weight;
        return true;
    }
    if (kernel != kKernelComputed)
        return false;
    if (*size < 2)
        return true;
    if (*size % 2 == 0)
        return false; // taps on both sides of a centre: odd sizes only
    gaussian_kernel_fixed(*size, sigma, weights);
    return true;
}

// Horizontal pass of one row into the 32-bit work row.
void smooth_row(const uint16_t* src, int32_t cols, const uint32_t* weights, int32_t n, const int32_t* table,
                uint32_t* out)
{
    for (int32_t x = 0; x < cols; ++x) {
        uint32_t sum = 0;
        for (int32_t k = 0; k <= 2 * n; ++k)
            sum += weights[k] * src[table[x + k]];
        out[x] = sum >> 16;
    }
}

} // namespace

uint64_t fixed_exp(uint32_t x)
{
    uint64_t result = kOne;
    if (x >= kLn256 + 1) {
        result <<= 8;
        x -= kLn256;
    }
    for (const exp_step& step : kExpPowers)
        if (step.ln < x) {
            result <<= step.shift;
            x -= step.ln;
        }
    for (int32_t j = 1; j <= 16; ++j)
        if (kExpFractions[j - 1] < x) {
            result += result >> j;
            x -= kExpFractions[j - 1];
        }
    return result;
}

void gaussian_kernel_fixed(int32_t size, int32_t sigma, uint32_t* weights)
{
    // b = 1 / (2 sigma^2) in 16.16, from sigma in 16.16.
    const uint64_t s = static_cast<uint64_t>(sigma < 0 ? -static_cast<int64_t>(sigma) : sigma);
    const uint64_t b = s == 0 ? kExpLimit + 1 : (1ull << 48) / (2 * s * s);
    uint64_t raw[kMaxFixedKernel];
    uint64_t sum = 0;
    for (int32_t i = 0; i < size; ++i) {
        const int64_t c = i - (size - 1) / 2;
        // The exponent in 64 bits: anything beyond the limit has weight 0.
        const uint64_t a = static_cast<uint64_t>(c * c) * b;
        raw[i] = a <= kExpLimit ? (1ull << 32) / fixed_exp(static_cast<uint32_t>(a)) : 0;
        sum += raw[i];
    }
    for (int32_t i = 0; i < size; ++i)
        weights[i] = static_cast<uint32_t>((raw[i] * kOne + sum / 2) / sum);
}

int32_t VXGaussianFilter(const uint16_t* src, int32_t rows, int32_t cols, uint16_t* dst, int32_t kernel,
                         int32_t sigma, int32_t size, int32_t border_type)
{
    if (!src || !dst || rows <= 0 || cols <= 0 || rows > kQualityMaxSide || cols > kQualityMaxSide ||
        size > kMaxFixedKernel || border_type < 0 || border_type > 3)
        return 2;
    uint32_t weights[kMaxFixedKernel];
    if (!select_kernel(kernel, sigma, &size, weights))
        return 2;
    if (size < 2) {
        memmove(dst, src, static_cast<size_t>(rows) * static_cast<size_t>(cols) * sizeof *dst);
        return 0;
    }
    const int32_t n = size / 2;
    // Work image: n rows of reflect-101 extension above and below.
    const uint32_t work_rows = static_cast<uint32_t>(rows + 2 * n);
    uint32_t* work = static_cast<uint32_t*>(VX_MALLOC(work_rows * static_cast<uint32_t>(cols) * sizeof(uint32_t)));
    int32_t* table = static_cast<int32_t*>(VX_MALLOC(static_cast<uint32_t>(cols + 2 * n) * sizeof(int32_t)));
    int32_t ret = 3;
    if (!work || !table) {
        alg_log("line:%d,func:%s,malloc fail,rows=%d,cols=%d", __LINE__, __func__, rows, cols);
        goto exit;
    }
    for (int32_t k = 0; k < cols + 2 * n; ++k)
        table[k] = border_interpolate(k - n, cols, border_type);
    for (int32_t y = 0; y < rows; ++y)
        smooth_row(src + y * cols, cols, weights, n, table, work + (y + n) * cols);
    for (int32_t k = 1; k <= n; ++k) {
        memcpy(work + (n - k) * cols, work + (n + border_interpolate(-k, rows, BORDER_REFLECT_101)) * cols,
               static_cast<size_t>(cols) * sizeof *work);
        memcpy(work + (n + rows - 1 + k) * cols,
               work + (n + border_interpolate(rows - 1 + k, rows, BORDER_REFLECT_101)) * cols,
               static_cast<size_t>(cols) * sizeof *work);
    }
    // Vertical pass in unsigned 32-bit arithmetic: the sums wrap as they do
    // in the 32-bit registers of the fixed-point design, without undefined
    // behaviour; only the low 16 bits of the result are kept.
    for (int32_t y = 0; y < rows; ++y) {
        const uint32_t* centre = work + (y + n) * cols;
        for (int32_t x = 0; x < cols; ++x) {
            uint32_t sum = weights[n] * centre[x];
            for (int32_t k = 1; k <= n; ++k)
                sum += weights[n + k] * (centre[x - k * cols] + centre[x + k * cols]);
            dst[y * cols + x] = static_cast<uint16_t>(sum >> 16);
        }
    }
    ret = 0;
exit:
    VX_FREE(table);
    VX_FREE(work);
    return ret;
}

int32_t getImageBoxFilter(const int32_t* src, int32_t* dst, int32_t rows, int32_t cols, int32_t ry, int32_t rx)
{
    int32_t* row_sums = static_cast<int32_t*>(
        VX_MALLOC(static_cast<uint32_t>(rows) * static_cast<uint32_t>(cols) * sizeof(int32_t)));
    if (!row_sums) {
        alg_log("line:%d,func:%s,malloc fail", __LINE__, __func__);
        return 3;
    }
    for (int32_t y = 0; y < rows; ++y) {
        const int32_t* in = src + y * cols;
        int32_t* out = row_sums + y * cols;
        int32_t sum = 0;
        for (int32_t x = 0; x < rx && x < cols; ++x)
            sum += in[x];
        for (int32_t x = 0; x < cols; ++x) {
            if (x + rx < cols)
                sum += in[x + rx];
            if (x - rx - 1 >= 0)
                sum -= in[x - rx - 1];
            out[x] = sum;
        }
    }
    for (int32_t x = 0; x < cols; ++x) {
        int32_t sum = 0;
        for (int32_t y = 0; y < ry && y < rows; ++y)
            sum += row_sums[y * cols + x];
        for (int32_t y = 0; y < rows; ++y) {
            if (y + ry < rows)
                sum += row_sums[(y + ry) * cols + x];
            if (y - ry - 1 >= 0)
                sum -= row_sums[(y - ry - 1) * cols + x];
            dst[y * cols + x] = sum;
        }
    }
    VX_FREE(row_sums);
    return 0;
}
