// Box mean of float images.
#include <cstddef>
#include <cstring>

#include "base/alg_log.h"
#include "image/filters.h"
#include "image/separable_convolution.h"
#include "image/work_buffer.h"

// Computes the mean over a k x k window in two passes. Running sums along each row fill row_sums,
// then running sums of those down the columns are kept in col_sums and scaled into dst, so the
// work per pixel does not grow with k. The border tables turn positions outside the image into
// reflected source indices. The source is fully read into row_sums before dst is first written, so
// both may be the same image. A bad argument or a failed allocation returns 3 with dst untouched.
int32_t vx_boxfilter_32fc1(const float* src, int32_t rows, int32_t cols, float* dst, int32_t k)
{
    int32_t result = 3;
    border_tables tables{nullptr, nullptr};
    double* row_sums = nullptr;
    double* col_sums = nullptr;
    if (src == nullptr || dst == nullptr || rows <= 0 || cols <= 0 || k <= 0 || k % 2 == 0) {
        alg_log("line:%d,func:%s, src=%d,height=%d,width=%d,blksize=%d,dst=%d,err", __LINE__, __func__,
                src != nullptr, rows, cols, k, dst != nullptr);
        return 3;
    }
    if (k == 1) {
        std::memmove(dst, src, static_cast<size_t>(image_area(rows, cols)) * sizeof(float));
        return 0;
    }

    const int32_t pad = k / 2;
    // The single-precision value of 1 / (k * k).
    const double scale = static_cast<float>(1.0 / (static_cast<double>(k) * k));
    row_sums = WORK_ALLOC(double, image_area(rows, cols));
    col_sums = WORK_ALLOC(double, cols);
    if (row_sums == nullptr || col_sums == nullptr ||
        !border_tables_take(&tables, rows, cols, pad, BORDER_REFLECT_101, BORDER_REFLECT_101)) {
        alg_log("line:%d,func:%s,malloc fail,height=%d,width=%d,blksize=%d", __LINE__, __func__, rows, cols, k);
        goto exit;
    }

    // Running window sums along each row (double precision, so the running
    // update does not drift).
    for (int32_t y = 0; y < rows; ++y) {
        const float* row = src + static_cast<ptrdiff_t>(y) * cols;
        double* out = row_sums + static_cast<ptrdiff_t>(y) * cols;
        double sum = 0.0;
        for (int32_t i = 0; i < k; ++i)
            sum += row[tables.cols[i]];
        out[0] = sum;
        for (int32_t x = 1; x < cols; ++x) {
            // The window of column x covers table entries x to x + k - 1. With k = 3, moving to x
            // = 1 adds entry 3 (column 2) and drops entry 0, which is column -1 reflected to
            // column 1.
            sum += static_cast<double>(row[tables.cols[x + k - 1]]) - row[tables.cols[x - 1]];
            out[x] = sum;
        }
    }
    // Running sums of the row sums down the columns, all columns at once.
    for (int32_t x = 0; x < cols; ++x)
        col_sums[x] = 0.0;
    for (int32_t i = 0; i < k; ++i) {
        const double* in = row_sums + static_cast<ptrdiff_t>(tables.rows[i]) * cols;
        for (int32_t x = 0; x < cols; ++x)
            col_sums[x] += in[x];
    }
    for (int32_t y = 0; y < rows; ++y) {
        float* out = dst + static_cast<ptrdiff_t>(y) * cols;
        for (int32_t x = 0; x < cols; ++x)
            out[x] = static_cast<float>(col_sums[x] * scale);
        // After the last row there is no window to move to, and entry y + k would lie one past the
        // rows + 2 * pad entries of the row table.
        if (y + 1 == rows)
            break;
        const double* enter = row_sums + static_cast<ptrdiff_t>(tables.rows[y + k]) * cols;
        const double* leave = row_sums + static_cast<ptrdiff_t>(tables.rows[y]) * cols;
        for (int32_t x = 0; x < cols; ++x)
            col_sums[x] += enter[x] - leave[x];
    }
    result = 0;

exit:
    border_tables_release(&tables);
    VX_FREE(col_sums);
    VX_FREE(row_sums);
    return result;
}
