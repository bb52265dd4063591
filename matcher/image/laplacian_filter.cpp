// Second-derivative kernels and the float Laplacian.
#include <cstddef>

#include "base/alg_log.h"
#include "image/filters.h"
#include "image/separable_convolution.h"
#include "image/work_buffer.h"

namespace {

// Kernel sizes whose binomial coefficients stay within int32.
constexpr int32_t kMaxSobelSize = 31;

} // namespace

int32_t getSobelKernelsf(float* derivative, float* smoothing, int32_t ksize)
{
    if (derivative == nullptr || smoothing == nullptr || ksize < 3 || ksize > kMaxSobelSize || ksize % 2 == 0)
        return 3;
    int32_t taps[kMaxSobelSize];

    // Smoothing: the binomial row of k taps, by k - 1 passes of
    // new[i] = old[i] + old[i - 1] from (1, 0, ...).
    for (int32_t i = 0; i < ksize; ++i)
        taps[i] = i == 0 ? 1 : 0;
    for (int32_t pass = 0; pass < ksize - 1; ++pass)
        for (int32_t i = ksize - 1; i > 0; --i)
            taps[i] += taps[i - 1];
    for (int32_t i = 0; i < ksize; ++i)
        smoothing[i] = static_cast<float>(taps[i]);

    // Derivative: k - 3 smoothing passes, then two differencing passes
    // new[i] = old[i] - old[i - 1].
    for (int32_t i = 0; i < ksize; ++i)
        taps[i] = i == 0 ? 1 : 0;
    for (int32_t pass = 0; pass < ksize - 3; ++pass)
        for (int32_t i = ksize - 1; i > 0; --i)
            taps[i] += taps[i - 1];
    for (int32_t pass = 0; pass < 2; ++pass)
        for (int32_t i = ksize - 1; i > 0; --i)
            taps[i] -= taps[i - 1];
    for (int32_t i = 0; i < ksize; ++i)
        derivative[i] = static_cast<float>(taps[i]);
    return 0;
}

int32_t vx_laplacianf(const float* src, int32_t rows, int32_t cols, float* dst, int32_t ksize, float scale)
{
    int32_t result = 3;
    float* derivative = nullptr;
    float* smoothing = nullptr;
    border_tables tables{nullptr, nullptr};
    float* rows_d = nullptr;
    float* rows_s = nullptr;
    if (src == nullptr || dst == nullptr || rows <= 0 || cols <= 0 || ksize < 3 || ksize > kMaxSobelSize ||
        ksize % 2 == 0) {
        alg_log("line:%d,func:%s,src=%p,dst=%p,height=%d,width=%d,ksize=%d", __LINE__, __func__, src, dst, rows,
                cols, ksize);
        return 3;
    }

    const int64_t count = image_area(rows, cols);
    derivative = WORK_ALLOC(float, ksize);
    smoothing = WORK_ALLOC(float, ksize);
    rows_d = WORK_ALLOC(float, count);
    rows_s = WORK_ALLOC(float, count);
    if (derivative == nullptr || smoothing == nullptr || rows_d == nullptr || rows_s == nullptr ||
        !border_tables_take(&tables, rows, cols, ksize / 2, BORDER_REFLECT_101, BORDER_REFLECT_101)) {
        alg_log("line:%d,func:%s,malloc fail,height=%d,width=%d,ksize=%d", __LINE__, __func__, rows, cols, ksize);
        goto exit;
    }
    getSobelKernelsf(derivative, smoothing, ksize);
    convolve_rows(src, rows, cols, derivative, ksize, tables.cols, rows_d);
    convolve_rows(src, rows, cols, smoothing, ksize, tables.cols, rows_s);

    // d2/dx2 from the D rows smoothed down the columns; d2/dy2 from the Sm
    // rows differentiated down the columns. Column sums are formed per pixel
    // so the destination can be written in place of the source.
    for (int32_t y = 0; y < rows; ++y) {
        float* out = dst + static_cast<ptrdiff_t>(y) * cols;
        for (int32_t x = 0; x < cols; ++x) {
            float first = 0.0f;
            float second = 0.0f;
            for (int32_t k = 0; k < ksize; ++k) {
                const ptrdiff_t at = static_cast<ptrdiff_t>(tables.rows[y + k]) * cols + x;
                first += smoothing[k] * rows_d[at];
                second += derivative[k] * rows_s[at];
            }
            out[x] = (first + second) * scale;
        }
    }
    result = 0;

exit:
    border_tables_release(&tables);
    VX_FREE(rows_s);
    VX_FREE(rows_d);
    VX_FREE(smoothing);
    VX_FREE(derivative);
    return result;
}
