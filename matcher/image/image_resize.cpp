// Nearest-neighbour and bilinear resizing of float images.
#include <cstddef>

#include "base/alg_log.h"
#include "base/numeric.h"
#include "image/pixel_transforms.h"
#include "image/work_buffer.h"

namespace {

bool valid(const float* src, const float* dst, int32_t src_rows, int32_t src_cols, int32_t dst_rows,
           int32_t dst_cols)
{
    return src != nullptr && dst != nullptr && src_rows > 0 && src_cols > 0 && dst_rows > 0 && dst_cols > 0;
}

// Nearest source index of destination index i: floor(i * ratio) taken as
// floor(v + 32768) - 32768 in single precision, kept below `limit`.
int32_t nearest_index(int32_t i, float ratio, int32_t limit)
{
    const float v = static_cast<float>(i) * ratio;
    if (!(v < static_cast<float>(limit - 1)))
        return limit - 1;
    const int32_t s = static_cast<int32_t>(v + 32768.0f) - 32768;
    return s < limit - 1 ? s : limit - 1;
}

// Source position and weight of one destination index of the bilinear
// resize: f = (i + 0.5) * ratio - 0.5, clamped to the source with weight 0.
struct linear_tap {
    int32_t index;
    float weight;
};

linear_tap linear_position(int32_t i, float ratio, int32_t limit)
{
    const float f = (static_cast<float>(i) + 0.5f) * ratio - 0.5f;
    int32_t s = math_floor(f);
    float w = f - static_cast<float>(s);
    if (s < 0) {
        s = 0;
        w = 0.0f;
    }
    if (s >= limit - 1) {
        s = limit - 1;
        w = 0.0f;
    }
    return {s, w};
}

// Interpolates source row y horizontally into out. Columns clamped at the
// right edge take their pixel without interpolation (there is no right
// neighbour to read).
void resize_linear_row(const float* src, int32_t src_cols, int32_t y, const linear_tap* xtab, int32_t dst_cols,
                       float* out)
{
    const float* row = src + static_cast<ptrdiff_t>(y) * src_cols;
    for (int32_t x = 0; x < dst_cols; ++x) {
        const int32_t s = xtab[x].index;
        out[x] = s < src_cols - 1 ? row[s] + (row[s + 1] - row[s]) * xtab[x].weight : row[s];
    }
}

// The two interpolated source rows of the current destination row, kept for
// the next destination row when it needs the same source rows.
struct row_cache {
    float* rows[2];
    int32_t source[2]; // source row held by each buffer, -1 for none
};

// Makes buffer 0 hold source row a and, when b differs, buffer 1 hold b.
void resize_linear_apply(const float* src, int32_t src_cols, const linear_tap* xtab, int32_t dst_cols,
                         row_cache& cache, int32_t a, int32_t b)
{
    if (cache.source[0] != a) {
        if (cache.source[1] == a) {
            float* t = cache.rows[0];
            cache.rows[0] = cache.rows[1];
            cache.rows[1] = t;
            cache.source[1] = cache.source[0];
            cache.source[0] = a;
        } else {
            resize_linear_row(src, src_cols, a, xtab, dst_cols, cache.rows[0]);
            cache.source[0] = a;
        }
    }
    if (b != a && cache.source[1] != b) {
        resize_linear_row(src, src_cols, b, xtab, dst_cols, cache.rows[1]);
        cache.source[1] = b;
    }
}

} // namespace

int32_t resize_nn(const float* src, int32_t src_rows, int32_t src_cols, float* dst, int32_t dst_rows,
                  int32_t dst_cols)
{
    if (!valid(src, dst, src_rows, src_cols, dst_rows, dst_cols))
        return 2;
    int32_t* xofs = WORK_ALLOC(int32_t, dst_cols);
    if (xofs == nullptr) {
        alg_log("line:%d,func:%s,malloc fail,w=%d", __LINE__, __func__, dst_cols);
        return 3;
    }
    const float xratio = static_cast<float>(src_cols) / static_cast<float>(dst_cols);
    const float yratio = static_cast<float>(src_rows) / static_cast<float>(dst_rows);
    for (int32_t x = 0; x < dst_cols; ++x)
        xofs[x] = nearest_index(x, xratio, src_cols);
    for (int32_t y = 0; y < dst_rows; ++y) {
        const float* row = src + static_cast<ptrdiff_t>(nearest_index(y, yratio, src_rows)) * src_cols;
        float* out = dst + static_cast<ptrdiff_t>(y) * dst_cols;
        for (int32_t x = 0; x < dst_cols; ++x)
            out[x] = row[xofs[x]];
    }
    VX_FREE(xofs);
    return 0;
}

int32_t resize32Ex(const float* src, int32_t src_cols, int32_t src_rows, float* dst, int32_t dst_cols,
                   int32_t dst_rows)
{
    int32_t result = 3;
    if (!valid(src, dst, src_rows, src_cols, dst_rows, dst_cols))
        return 2;
    linear_tap* xtab = WORK_ALLOC(linear_tap, dst_cols);
    row_cache cache{{WORK_ALLOC(float, dst_cols), WORK_ALLOC(float, dst_cols)}, {-1, -1}};
    if (xtab == nullptr || cache.rows[0] == nullptr || cache.rows[1] == nullptr) {
        alg_log("line:%d,func:%s,malloc fail,w=%d", __LINE__, __func__, dst_cols);
        goto exit;
    }
    {
        const float xratio = static_cast<float>(src_cols) / static_cast<float>(dst_cols);
        const float yratio = static_cast<float>(src_rows) / static_cast<float>(dst_rows);
        for (int32_t x = 0; x < dst_cols; ++x)
            xtab[x] = linear_position(x, xratio, src_cols);
        for (int32_t y = 0; y < dst_rows; ++y) {
            const linear_tap ty = linear_position(y, yratio, src_rows);
            const int32_t second = ty.weight > 0.0f && ty.index < src_rows - 1 ? ty.index + 1 : ty.index;
            resize_linear_apply(src, src_cols, xtab, dst_cols, cache, ty.index, second);
            float* out = dst + static_cast<ptrdiff_t>(y) * dst_cols;
            const float* r0 = cache.rows[0];
            const float* r1 = cache.rows[1];
            for (int32_t x = 0; x < dst_cols; ++x)
                out[x] = second == ty.index ? r0[x] : r0[x] + (r1[x] - r0[x]) * ty.weight;
        }
        result = 0;
    }

exit:
    VX_FREE(cache.rows[1]);
    VX_FREE(cache.rows[0]);
    VX_FREE(xtab);
    return result;
}

int32_t resize_f32(const float* src, int32_t src_rows, int32_t src_cols, float* dst, int32_t dst_rows,
                   int32_t dst_cols, int32_t mode)
{
    switch (mode) {
    case 0:
        return resize_nn(src, src_rows, src_cols, dst, dst_rows, dst_cols);
    case 1:
        return resize32Ex(src, src_cols, src_rows, dst, dst_cols, dst_rows);
    default:
        return 0;
    }
}
