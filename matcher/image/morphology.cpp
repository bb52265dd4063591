// Dilation and erosion of 8-bit images over a full rectangle, and the
// structuring elements that callers hand them.
#include <cstddef>
#include <cstring>

#include "base/alg_log.h"
#include "base/fast_approx.h"
#include "image/filters.h"
#include "image/work_buffer.h"

namespace {

// Replaces each pixel by the largest or smallest value in a kh by kw window, and fills 0/1 masks
// in the shape of a rectangle, cross or ellipse. Both public filters share one two-pass routine
// and differ in the comparison they hand it. The row pass fills a temporary image that the column
// pass reads, so the window is the full rectangle whatever cells the mask holds.
uint8_t take_max(uint8_t a, uint8_t b) { return a > b ? a : b; }
uint8_t take_min(uint8_t a, uint8_t b) { return a < b ? a : b; }

// Separable rank filter: the row extreme over kw columns (window starting
// kw / 2 left of the pixel), then the column extreme of those over kh rows,
// reflect-101 at all borders.
int32_t rank_filter(const uint8_t* src, int32_t rows, int32_t cols, uint8_t* dst, const uint8_t* element,
                    int32_t kh, int32_t kw, uint8_t (*pick)(uint8_t, uint8_t), const char* function)
{
    int32_t result = 3;
    int32_t* col_table = nullptr;
    int32_t* row_table = nullptr;
    uint8_t* tmp = nullptr;
    if (src == nullptr || dst == nullptr || element == nullptr || rows <= 0 || cols <= 0 || kh <= 0 || kw <= 0) {
        alg_log("line:%d,func:%s,src =%d,dst=%d,elem=%d,height=%d,width=%d,kh=%d,kw=%d", __LINE__, function,
                src != nullptr, dst != nullptr, element != nullptr, rows, cols, kh, kw);
        return 3;
    }
    // The window of the last pixel ends at entry cols - 1 + kw - 1, hence the length. With cols =
    // 5 and kw = 3 the entries are 1, 0, 1, 2, 3, 4, 3, so the pixel loops need no border test.
    col_table = WORK_ALLOC(int32_t, static_cast<int64_t>(cols) + kw - 1);
    row_table = WORK_ALLOC(int32_t, static_cast<int64_t>(rows) + kh - 1);
    tmp = WORK_ALLOC(uint8_t, image_area(rows, cols));
    if (col_table == nullptr || row_table == nullptr || tmp == nullptr) {
        alg_log("line:%d,func:%s,malloc fail,height=%d,width=%d,kh=%d,kw=%d", __LINE__, function, rows, cols, kh,
                kw);
        goto exit;
    }
    // Column and row indices are kept as int32, so rows of any length work.
    for (int32_t i = 0; i < cols + kw - 1; ++i)
        col_table[i] = border_interpolate(i - kw / 2, cols, BORDER_REFLECT_101);
    for (int32_t i = 0; i < rows + kh - 1; ++i)
        row_table[i] = border_interpolate(i - kh / 2, rows, BORDER_REFLECT_101);

    for (int32_t y = 0; y < rows; ++y) {
        const uint8_t* row = src + static_cast<ptrdiff_t>(y) * cols;
        uint8_t* out = tmp + static_cast<ptrdiff_t>(y) * cols;
        for (int32_t x = 0; x < cols; ++x) {
            // Starting from the first tap avoids a neutral value that would differ between maximum
            // and minimum. An even kw leans left: kw = 4 covers x - 2 to x + 1.
            uint8_t v = row[col_table[x]];
            for (int32_t k = 1; k < kw; ++k)
                v = pick(v, row[col_table[x + k]]);
            out[x] = v;
        }
    }
    // The source has been read completely by now, so dst may be the same buffer as src.
    for (int32_t y = 0; y < rows; ++y) {
        uint8_t* out = dst + static_cast<ptrdiff_t>(y) * cols;
        for (int32_t x = 0; x < cols; ++x) {
            uint8_t v = tmp[static_cast<ptrdiff_t>(row_table[y]) * cols + x];
            for (int32_t k = 1; k < kh; ++k)
                v = pick(v, tmp[static_cast<ptrdiff_t>(row_table[y + k]) * cols + x]);
            out[x] = v;
        }
    }
    result = 0;

exit:
    VX_FREE(tmp);
    VX_FREE(row_table);
    VX_FREE(col_table);
    return result;
}

} // namespace

// With kh = kw = 3 a lone 255 on a zero background grows into a 3 x 3 block.
int32_t vx_dilate_u8(const uint8_t* src, int32_t rows, int32_t cols, uint8_t* dst, const uint8_t* element,
                     int32_t kh, int32_t kw)
{
    return rank_filter(src, rows, cols, dst, element, kh, kw, take_max, __func__);
}

int32_t vx_erode_u8(const uint8_t* src, int32_t rows, int32_t cols, uint8_t* dst, const uint8_t* element,
                    int32_t kh, int32_t kw)
{
    return rank_filter(src, rows, cols, dst, element, kh, kw, take_min, __func__);
}

// Each row gets one run of ones from first to last; a rectangle keeps the initial full-width run.
// Rejected arguments leave the element unwritten.
void make_struct_element(uint8_t* element, int32_t rows, int32_t cols, int32_t shape)
{
    // Sizes of at least 2 keep cy at 1 or more, so the ellipse never divides by zero.
    if (element == nullptr || rows < 2 || cols < 2 || shape < STRUCT_RECT || shape > STRUCT_ELLIPSE)
        return;
    const int32_t cy = rows / 2;
    const int32_t cx = cols / 2;
    for (int32_t i = 0; i < rows; ++i) {
        uint8_t* row = element + static_cast<ptrdiff_t>(i) * cols;
        int32_t first = 0;
        int32_t last = cols - 1;
        if (shape == STRUCT_CROSS) {
            if (i != cy)
                first = last = cx;
        } else if (shape == STRUCT_ELLIPSE) {
            // dx = cx * sqrt((cy^2 - dy^2) / cy^2), the root by the fast
            // inverse square root, to the nearest integer.
            const int32_t dy = i - cy;
            const int64_t cy2 = static_cast<int64_t>(cy) * cy;
            const int64_t dy2 = static_cast<int64_t>(dy) * dy;
            const float ratio = static_cast<float>(static_cast<double>(cy2 - dy2) / static_cast<double>(cy2));
            // For a 5 x 5 ellipse, row 0 has ratio 0 and dx = 0, a single cell; row 1 has ratio
            // 0.75 and dx = int(1.73 + 0.5) = 2, the full row.
            const int32_t dx = static_cast<int32_t>(static_cast<double>(cx) * fast_sqrt(ratio) + 0.5);
            first = cx - dx > 0 ? cx - dx : 0;
            // An even width needs this limit: cols = 4 gives cx = 2, and dx = 2 would reach column
            // 4.
            last = cx + dx < cols - 1 ? cx + dx : cols - 1;
        }
        for (int32_t j = 0; j < cols; ++j)
            row[j] = static_cast<uint8_t>(j >= first && j <= last);
    }
}
