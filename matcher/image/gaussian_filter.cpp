// Gaussian kernels and the 8-bit (fixed-point) and float Gaussian filters.
#include <cstddef>
#include <cstring>

#include "base/alg_log.h"
#include "base/fast_approx.h"
#include "image/filters.h"
#include "image/separable_convolution.h"
#include "image/work_buffer.h"

namespace {

// Kernels above this many taps are refused: no image of the sensor comes
// near, and the size would otherwise leave the int32 range for large sigmas.
constexpr double kMaxGaussTaps = 32767.0;

// floor(factor * sigma + 1 + 0.5) with the lowest bit set; 0 when the size is
// not a number or too large.
int32_t kernel_size_from_sigma(float sigma, double factor)
{
    const double v = static_cast<double>(sigma) * factor + 1.0 + 0.5;
    if (!(v >= 0.0 && v <= kMaxGaussTaps))
        return 0;
    return static_cast<int32_t>(v) | 1;
}

bool supported_border(int32_t border_type) { return border_type >= BORDER_REPLICATE && border_type <= BORDER_WRAP; }

// Nearest integer, halves away from zero.
int32_t round_half_away(double v) { return v < 0.0 ? -static_cast<int32_t>(-v + 0.5) : static_cast<int32_t>(v + 0.5); }

uint8_t saturate_u8(int32_t v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

bool image_args_ok(const void* src, const void* dst, int32_t rows, int32_t cols, const char* function)
{
    if (src != nullptr && dst != nullptr && rows > 0 && cols > 0)
        return true;
    alg_log("line:%d,func:%s,src=%p,dst=%p,height=%d,width=%d", __LINE__, function, src, dst, rows, cols);
    return false;
}

// Symmetric vertical pass of the 8-bit filter over the row sums: rows at
// equal distance above and below are added first and weighted once; the
// result is (sum + 32768) >> 16, saturated.
void gauss_u8_columns(const int32_t* row_sums, int32_t rows, int32_t cols, const int32_t* weights, int32_t pad,
                      const int32_t* row_table, uint8_t* dst)
{
    const int32_t* upper = weights + pad;
    for (int32_t y = 0; y < rows; ++y) {
        const int32_t* centre = row_sums + static_cast<ptrdiff_t>(y) * cols;
        uint8_t* out = dst + static_cast<ptrdiff_t>(y) * cols;
        for (int32_t x = 0; x < cols; ++x) {
            int32_t sum = upper[0] * centre[x];
            for (int32_t k = 1; k <= pad; ++k) {
                const int32_t above = row_sums[static_cast<ptrdiff_t>(row_table[pad + y - k]) * cols + x];
                const int32_t below = row_sums[static_cast<ptrdiff_t>(row_table[pad + y + k]) * cols + x];
                sum += upper[k] * (above + below);
            }
            out[x] = saturate_u8((sum + 32768) >> 16);
        }
    }
}

} // namespace

void gaussian_kernel(float sigma, float* kernel, int32_t n)
{
    static const float kTap1[] = {1.0f};
    static const float kTap3[] = {0.25f, 0.5f, 0.25f};
    static const float kTap5[] = {0.0625f, 0.25f, 0.375f, 0.25f, 0.0625f};
    static const float kTap7[] = {0.03125f, 0.109375f, 0.21875f, 0.28125f, 0.21875f, 0.109375f, 0.03125f};
    static const float* const kTables[] = {kTap1, kTap3, kTap5, kTap7};
    if (kernel == nullptr || n <= 0)
        return;

    if (n % 2 == 1 && n <= 7 && sigma <= 0.0f) {
        std::memcpy(kernel, kTables[n / 2], static_cast<size_t>(n) * sizeof(float));
    } else {
        const double a = (n - 1) * 0.5;
        const double s = sigma > 0.0f ? static_cast<double>(sigma) : (a - 1.0) * 0.3 + 0.8;
        const double scale = -0.5 / (s * s);
        for (int32_t i = 0; i < n; ++i) {
            const double x = i - a;
            kernel[i] = static_cast<float>(fast_exp(scale * x * x));
        }
    }
    double sum = 0.0;
    for (int32_t i = 0; i < n; ++i)
        sum += kernel[i];
    sum = 1.0 / sum;
    for (int32_t i = 0; i < n; ++i)
        kernel[i] = static_cast<float>(kernel[i] * sum);
}

int32_t vx_gaussFilter_f32c1(const float* src, int32_t rows, int32_t cols, float* dst, float sigma,
                             int32_t ksize, int32_t border_type)
{
    int32_t result = 3;
    float* kernel = nullptr;
    float* tmp = nullptr;
    border_tables tables{nullptr, nullptr};
    int32_t n = ksize;
    if (!image_args_ok(src, dst, rows, cols, __func__))
        return 3;
    if (ksize == 1 || static_cast<double>(sigma) <= 1e-6) {
        std::memmove(dst, src, static_cast<size_t>(image_area(rows, cols)) * sizeof(float));
        return 0;
    }
    if (n <= 0 || n % 2 == 0)
        n = kernel_size_from_sigma(sigma, 8.0);
    if (n <= 0 || !supported_border(border_type)) {
        alg_log("line:%d,func:%s,sigma=%f,border=%d", __LINE__, __func__, static_cast<double>(sigma), border_type);
        return 3;
    }

    kernel = WORK_ALLOC(float, n);
    tmp = WORK_ALLOC(float, image_area(rows, cols));
    if (kernel == nullptr || tmp == nullptr || !border_tables_take(&tables, rows, cols, n / 2, border_type, border_type)) {
        alg_log("line:%d,func:%s,malloc fail,height=%d,width=%d,ksize=%d", __LINE__, __func__, rows, cols, n);
        goto exit;
    }
    gaussian_kernel(sigma, kernel, n);
    separable_passes_f32(src, rows, cols, kernel, n, &tables, tmp, dst);
    result = 0;

exit:
    border_tables_release(&tables);
    VX_FREE(tmp);
    VX_FREE(kernel);
    return result;
}

int32_t vx_gaussFilter_u8(const uint8_t* src, int32_t rows, int32_t cols, uint8_t* dst, float sigma,
                          int32_t ksize, int32_t border_type)
{
    int32_t result = 3;
    float* kernel = nullptr;
    int32_t* weights = nullptr;
    int32_t* row_sums = nullptr;
    border_tables tables{nullptr, nullptr};
    int32_t n = ksize;
    if (!image_args_ok(src, dst, rows, cols, __func__))
        return 3;
    if (ksize == 1) {
        std::memmove(dst, src, static_cast<size_t>(image_area(rows, cols)));
        return 0;
    }
    if (n <= 0)
        n = kernel_size_from_sigma(sigma, 6.0);
    // An even kernel has no centre tap for the symmetric vertical pass.
    if (n <= 0 || n % 2 == 0 || !supported_border(border_type)) {
        alg_log("line:%d,func:%s,ksize=%d,border=%d", __LINE__, __func__, ksize, border_type);
        return 3;
    }

    kernel = WORK_ALLOC(float, n);
    weights = WORK_ALLOC(int32_t, n);
    row_sums = WORK_ALLOC(int32_t, image_area(rows, cols));
    // Rows take the caller's border type; the vertical pass is always
    // reflect-101.
    if (kernel == nullptr || weights == nullptr || row_sums == nullptr ||
        !border_tables_take(&tables, rows, cols, n / 2, border_type, BORDER_REFLECT_101)) {
        alg_log("line:%d,func:%s,malloc fail,height=%d,width=%d,ksize=%d", __LINE__, __func__, rows, cols, n);
        goto exit;
    }
    // Weights are the kernel x 256, so a row sum is grey x 256 and the
    // vertical sum grey x 65536.
    gaussian_kernel(sigma, kernel, n);
    for (int32_t k = 0; k < n; ++k)
        weights[k] = round_half_away(static_cast<double>(kernel[k]) * 256.0);
    convolve_rows(src, rows, cols, weights, n, tables.cols, row_sums);
    gauss_u8_columns(row_sums, rows, cols, weights, n / 2, tables.rows, dst);
    result = 0;

exit:
    border_tables_release(&tables);
    VX_FREE(row_sums);
    VX_FREE(weights);
    VX_FREE(kernel);
    return result;
}
