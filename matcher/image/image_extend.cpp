// Border extension of sensor images by block prediction, and quarter turns.
#include "image/image_extend.h"

#include <cstddef>
#include <cstring>

#include "base/alg_log.h"
#include "image/work_buffer.h"

namespace {

constexpr int32_t kSearchStart = 1530; // running minimum a candidate must beat
constexpr int32_t kMaxShift = 3;
constexpr int32_t kMaxOffset = 3;

// The predicted pixel lies beside the best match as the new pixel lies
// beside the template; its row is kept inside the image when a choice
// carried over from an earlier row would point outside.
uint8_t predicted(const uint8_t* src, int32_t rows, int32_t cols, int32_t r, int32_t offset, int32_t col)
{
    int32_t row = r + offset;
    row = row < 0 ? 0 : row > rows - 1 ? rows - 1 : row;
    return src[static_cast<ptrdiff_t>(row) * cols + col];
}

// Sides above this are refused: growing them must stay within int32.
constexpr int32_t kMaxSide = 32767;

bool valid_size(int32_t rows, int32_t cols) { return rows > 0 && cols > 0 && rows <= kMaxSide && cols <= kMaxSide; }

} // namespace

int32_t edge_block_sad(const uint8_t* image, int32_t cols, int32_t row_a, int32_t col_a, int32_t row_b,
                       int32_t col_b)
{
    int32_t sum = 0;
    for (int32_t i = 0; i < 3; ++i) {
        const uint8_t* a = image + static_cast<ptrdiff_t>(row_a + i) * cols + col_a;
        const uint8_t* b = image + static_cast<ptrdiff_t>(row_b + i) * cols + col_b;
        for (int32_t j = 0; j < 3; ++j)
            sum += a[j] > b[j] ? a[j] - b[j] : b[j] - a[j];
    }
    return sum;
}

void edge_block_search(const uint8_t* image, int32_t rows, int32_t cols, int32_t t, bool right,
                       edge_block_choice* choice)
{
    const int32_t template_col = right ? cols - 3 : 0;
    int32_t best = kSearchStart;
    for (int32_t s = 1; s <= kMaxShift; ++s) {
        const int32_t col = right ? cols - 3 - s : s;
        if (col < 0 || col + 2 > cols - 1)
            continue;
        for (int32_t d = -kMaxOffset; d <= kMaxOffset; ++d) {
            if (t + d < 0 || t + d + 2 > rows - 1)
                continue;
            const int32_t score = edge_block_sad(image, cols, t, template_col, t + d, col);
            if (score < best) {
                best = score;
                *choice = {s, d};
            }
        }
    }
}

void extend_columns_once(const uint8_t* src, int32_t rows, int32_t cols, uint8_t* dst)
{
    const ptrdiff_t out_cols = static_cast<ptrdiff_t>(cols) + 2;
    for (int32_t r = 0; r < rows; ++r) {
        const uint8_t* in = src + static_cast<ptrdiff_t>(r) * cols;
        uint8_t* out = dst + r * out_cols;
        std::memcpy(out + 1, in, static_cast<size_t>(cols));
        // Nearest pixel: rows 0 and rows - 1, and every row of images too
        // small to predict.
        out[0] = in[0];
        out[cols + 1] = in[cols - 1];
    }
    if (rows < 5 || cols < 3)
        return;
    // The first search of a pass has no earlier choice to fall back on.
    edge_block_choice choice{1, 0};
    edge_block_choice left = choice;
    edge_block_choice right = choice;
    for (int32_t r = 1; r <= rows - 2; ++r) {
        // Rows rows - 3 and rows - 2 reuse the searches of row rows - 4.
        if (r <= rows - 4) {
            edge_block_search(src, rows, cols, r, false, &choice);
            left = choice;
            edge_block_search(src, rows, cols, r, true, &choice);
            right = choice;
        }
        uint8_t* out = dst + r * out_cols;
        out[0] = predicted(src, rows, cols, r, left.offset, left.shift - 1);
        out[cols + 1] = predicted(src, rows, cols, r, right.offset, cols - right.shift);
    }
}

int32_t img_extend(const uint8_t* src, int32_t rows, int32_t cols, uint8_t* dst)
{
    if (src == nullptr || dst == nullptr || !valid_size(rows, cols))
        return 2;
    uint8_t* work = WORK_CALLOC(uint8_t, static_cast<int64_t>(rows) * (static_cast<int64_t>(cols) + 2));
    if (work == nullptr) {
        alg_log("line:%d,func:%s,malloc fail", __LINE__, __func__);
        return 3;
    }
    // The second pass works on the once-grown image, so its templates
    // include the pixels the first pass predicted.
    std::memcpy(work, src, static_cast<size_t>(image_area(rows, cols)));
    extend_columns_once(work, rows, cols, dst);
    std::memcpy(work, dst, static_cast<size_t>(image_area(rows, cols + 2)));
    extend_columns_once(work, rows, cols + 2, dst);
    VX_FREE(work);
    return 0;
}

int32_t rot_img(const uint8_t* src, int32_t rows, int32_t cols, int32_t direction, uint8_t* dst)
{
    if (src == nullptr || dst == nullptr || !valid_size(rows, cols) || (direction != 0 && direction != 1))
        return 2;
    const int64_t count = image_area(rows, cols);
    uint8_t* work = WORK_ALLOC(uint8_t, count);
    if (work == nullptr) {
        alg_log("line:%d,func:%s,malloc fail", __LINE__, __func__);
        return 3;
    }
    // The turned image has cols rows of rows pixels.
    for (ptrdiff_t i = 0; i < cols; ++i) {
        uint8_t* out = work + i * rows;
        for (ptrdiff_t j = 0; j < rows; ++j)
            out[j] = direction == 1 ? src[(rows - 1 - j) * cols + i] : src[j * cols + (cols - 1 - i)];
    }
    std::memcpy(dst, work, static_cast<size_t>(count));
    VX_FREE(work);
    return 0;
}

int32_t img_extend_ex(const uint8_t* src, int32_t rows, int32_t cols, uint8_t* dst)
{
    if (src == nullptr || dst == nullptr || !valid_size(rows, cols))
        return 2;
    const int64_t grown = image_area(rows + 4, cols + 4);
    uint8_t* work = WORK_CALLOC(uint8_t, grown);
    if (work == nullptr) {
        alg_log("line:%d,func:%s,malloc fail", __LINE__, __func__);
        return 3;
    }
    std::memcpy(work, src, static_cast<size_t>(image_area(rows, cols)));
    int32_t result = img_extend(work, rows, cols, work);               // rows x (cols + 4)
    if (result == 0)
        result = rot_img(work, rows, cols + 4, 1, work);               // (cols + 4) x rows
    if (result == 0)
        result = img_extend(work, cols + 4, rows, work);               // (cols + 4) x (rows + 4)
    if (result == 0)
        result = rot_img(work, cols + 4, rows + 4, 0, work);           // (rows + 4) x (cols + 4)
    if (result == 0)
        std::memcpy(dst, work, static_cast<size_t>(grown));
    VX_FREE(work);
    return result;
}

int32_t vx_image_extend(const uint8_t* src, int32_t height, int32_t width, int32_t expanded_height,
                        int32_t expanded_width, uint8_t* dst)
{
    alg_log("line:%d,func:%s start,mem curUsed=%d,mem MaxUsed=%d", __LINE__, __func__, vx_memory_in_use(),
            vx_memory_peak());
    // The expanded sizes only bound what may be written into dst.
    if (src == nullptr || dst == nullptr || !valid_size(height, width) || !valid_size(expanded_height, expanded_width) ||
        image_area(expanded_height, expanded_width) < image_area(height + 4, width + 4)) {
        alg_log("line:%d,func:%s,param error", __LINE__, __func__);
        return 2;
    }
    const int32_t result = img_extend_ex(src, height, width, dst);
    if (result != 0)
        alg_log("line:%d,func:%s, ret error code %d", __LINE__, __func__, result);
    alg_log("line:%d,func:%s end,mem curUsed=%d,mem MaxUsed=%d", __LINE__, __func__, vx_memory_in_use(),
            vx_memory_peak());
    return result;
}
