// Border index tables and column convolution of the separable filters.
#include "image/separable_convolution.h"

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

void convolve_cols_f32(const float* src, int32_t rows, int32_t cols, const float* kernel, int32_t n,
                       const int32_t* table, float* dst)
{
    for (int32_t y = 0; y < rows; ++y) {
        float* out = dst + static_cast<ptrdiff_t>(y) * cols;
        for (int32_t x = 0; x < cols; ++x) {
            float sum = 0.0f;
            for (int32_t k = 0; k < n; ++k)
                sum += kernel[k] * src[static_cast<ptrdiff_t>(table[y + k]) * cols + x];
            out[x] = sum;
        }
    }
}
