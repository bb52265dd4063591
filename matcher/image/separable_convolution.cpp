// Border index tables, and both passes of the single-precision separable
// filters in two builds (base/processor_builds.h).
#include "image/separable_convolution.h"

#include "base/processor_builds.h"
#include "image/filters.h"
#include "image/work_buffer.h"

bool border_tables_take(border_tables* tables, int32_t rows, int32_t cols, int32_t pad, int32_t col_border,
                        int32_t row_border)
{
    tables->cols = WORK_ALLOC(int32_t, static_cast<int64_t>(cols) + 2 * static_cast<int64_t>(pad));
    tables->rows = WORK_ALLOC(int32_t, static_cast<int64_t>(rows) + 2 * static_cast<int64_t>(pad));
    if (tables->cols == nullptr || tables->rows == nullptr) {
        border_tables_release(tables);
        return false;
    }
    border_index_table(tables->cols, cols, pad, col_border);
    border_index_table(tables->rows, rows, pad, row_border);
    return true;
}

void border_tables_release(border_tables* tables)
{
    VX_FREE(tables->rows);
    VX_FREE(tables->cols);
    tables->rows = nullptr;
    tables->cols = nullptr;
}

void direct_taps(const int32_t* table, int32_t cols, int32_t n, int32_t* begin, int32_t* end)
{
    const int32_t pad = n / 2;
    *begin = *end = 0;
    // The positions the table maps to themselves less pad, as one run.
    int32_t first = 0;
    while (first < cols + n - 1 && table[first] != first - pad)
        ++first;
    int32_t last = first;
    while (last < cols + n - 1 && table[last] == last - pad)
        ++last;
    // Output x reads positions x .. x + n - 1.
    if (last - first >= n) {
        *begin = first;
        *end = last - n + 1 < cols ? last - n + 1 : cols;
    }
}

namespace {

// The column pass: each output adds its taps in kernel order from 0, a row
// of outputs side by side.
[[gnu::always_inline]] inline void convolve_cols(const float* src, int32_t rows, int32_t cols, const float* kernel,
                                                 int32_t n, const int32_t* table, float* dst)
{
    for (int32_t y = 0; y < rows; ++y) {
        float* out = dst + static_cast<ptrdiff_t>(y) * cols;
        for (int32_t x = 0; x < cols; ++x)
            out[x] = 0.0f;
        for (int32_t k = 0; k < n; ++k) {
            const float weight = kernel[k];
            const float* taps = src + static_cast<ptrdiff_t>(table[y + k]) * cols;
            for (int32_t x = 0; x < cols; ++x)
                out[x] += weight * taps[x];
        }
    }
}

void separable_passes_baseline(const float* src, int32_t rows, int32_t cols, const float* kernel, int32_t n,
                               const border_tables* tables, float* tmp, float* dst)
{
    convolve_rows(src, rows, cols, kernel, n, tables->cols, tmp);
    convolve_cols(tmp, rows, cols, kernel, n, tables->rows, dst);
}

// The compiler works on eight outputs side by side instead of four.
PROCESSOR_TARGET("avx") void separable_passes_avx(const float* src, int32_t rows, int32_t cols, const float* kernel,
                                                 int32_t n, const border_tables* tables, float* tmp, float* dst)
{
    convolve_rows(src, rows, cols, kernel, n, tables->cols, tmp);
    convolve_cols(tmp, rows, cols, kernel, n, tables->rows, dst);
}

} // namespace

void separable_passes_f32(const float* src, int32_t rows, int32_t cols, const float* kernel, int32_t n,
                          const border_tables* tables, float* tmp, float* dst)
{
    (processor_build_avx() ? separable_passes_avx : separable_passes_baseline)(src, rows, cols, kernel, n, tables,
                                                                               tmp, dst);
}
