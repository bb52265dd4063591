// Border extension of 16-bit images with a constant.
#include <cstddef>
#include <cstring>

#include "base/alg_log.h"
#include "image/pixel_transforms.h"
#include "image/work_buffer.h"

// Centres the source in an equal or larger image and fills the frame around it with one constant.
// The result is built in a work buffer and copied to dst last, so dst may overlap src. Bad sizes
// or null pointers return 2, a failed allocation 3, and dst is then unchanged.
int32_t vx_expandImage_s16Ex(const int16_t* src, int32_t rows, int32_t cols, int16_t* dst, int32_t dst_rows,
                             int32_t dst_cols, int32_t /*border_type*/, int16_t fill)
{
    if (src == nullptr || dst == nullptr || rows <= 0 || cols <= 0 || dst_rows < rows || dst_cols < cols ||
        (dst_rows - rows) % 2 != 0 || (dst_cols - cols) % 2 != 0) {
        alg_log("line:%d,func:%s,param err,h=%d,w=%d,dh=%d,dw=%d", __LINE__, __func__, rows, cols, dst_rows,
                dst_cols);
        return 2;
    }
    if (dst_rows == rows && dst_cols == cols) {
        std::memmove(dst, src, static_cast<size_t>(image_area(rows, cols)) * sizeof(int16_t));
        return 0;
    }
    const int64_t count = image_area(dst_rows, dst_cols);
    int16_t* work = WORK_ALLOC(int16_t, count);
    if (work == nullptr) {
        alg_log("line:%d,func:%s,malloc fail,h=%d,w=%d", __LINE__, __func__, dst_rows, dst_cols);
        return 3;
    }
    for (int64_t i = 0; i < count; ++i)
        work[i] = fill;
    // The size differences were checked to be even, so both margins are equal: 4 rows in 8 give
    // top = 2, and source row 0 lands in row 2.
    const ptrdiff_t top = (dst_rows - rows) / 2;
    const ptrdiff_t left = (dst_cols - cols) / 2;
    for (ptrdiff_t y = 0; y < rows; ++y)
        std::memcpy(work + (top + y) * dst_cols + left, src + y * cols, static_cast<size_t>(cols) * sizeof(int16_t));
    std::memcpy(dst, work, static_cast<size_t>(count) * sizeof(int16_t));
    VX_FREE(work);
    return 0;
}
