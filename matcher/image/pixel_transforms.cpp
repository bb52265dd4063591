// Point operations of the image library.
#include <cfloat>
#include <cstddef>

#include "image/pixel_transforms.h"
#include "image/work_buffer.h"

namespace {

// Besides rejecting null pointers it guarantees at least one pixel, which the callers rely on when
// they read src[0] or the first pixel of a row before looping.
bool valid(const void* src, const void* dst, int32_t rows, int32_t cols)
{
    return src != nullptr && dst != nullptr && rows > 0 && cols > 0;
}

// Nearest integer (halves away from zero), saturated to [lo, hi]; NaN gives lo.
int32_t round_saturate(double v, int32_t lo, int32_t hi)
{
    // Written as a negated comparison so that NaN, for which every ordered comparison is false,
    // leaves here and never reaches the integer cast, where it would be undefined.
    if (!(v > lo))
        return lo;
    if (v >= hi)
        return hi;
    // The cast truncates towards zero, so the half is added to the magnitude: 2.5 becomes 3 and
    // -2.5 becomes -3.
    const int32_t r = v < 0.0 ? -static_cast<int32_t>(-v + 0.5) : static_cast<int32_t>(v + 0.5);
    return r < lo ? lo : r > hi ? hi : r;
}

// Scale and shift of the min-max normalisation of values in [min, max].
struct linear_map {
    // A value v maps to shift + v * scale.
    double scale;
    double shift;
};

linear_map min_max_map(double min, double max, double lo, double hi)
{
    const double range = max - min;
    // A range of 1e-6 or less gives scale 0, and the shift is then lo for every pixel. Otherwise
    // min lands on lo and max on hi: 50..100 into 0..255 gives scale 5.1 and shift -255.
    const double scale = (hi - lo) * (range > 1e-6 ? 1.0 / range : 0.0);
    return {scale, lo - min * scale};
}

} // namespace

void normalize_u8(const uint8_t* src, int32_t rows, int32_t cols, uint8_t* dst, double lo, double hi)
{
    if (!valid(src, dst, rows, cols))
        return;
    const int64_t count = image_area(rows, cols);
    uint8_t min = src[0];
    uint8_t max = src[0];
    for (int64_t i = 1; i < count; ++i) {
        min = src[i] < min ? src[i] : min;
        max = src[i] > max ? src[i] : max;
    }
    const linear_map m = min_max_map(min, max, lo, hi);
    // The extremes are already known and each result depends on its own pixel alone, so
    // overwriting the source is harmless.
    for (int64_t i = 0; i < count; ++i)
        dst[i] = static_cast<uint8_t>(round_saturate(m.shift + src[i] * m.scale, 0, 255));
}

void normalize_s16(const int16_t* src, int32_t rows, int32_t cols, int16_t* dst, double lo, double hi)
{
    if (!valid(src, dst, rows, cols))
        return;
    const int64_t count = image_area(rows, cols);
    int16_t min = INT16_MAX;
    int16_t max = INT16_MIN;
    for (int64_t i = 0; i < count; ++i) {
        min = src[i] < min ? src[i] : min;
        max = src[i] > max ? src[i] : max;
    }
    const linear_map m = min_max_map(min, max, lo, hi);
    for (int64_t i = 0; i < count; ++i)
        dst[i] = static_cast<int16_t>(round_saturate(m.shift + src[i] * m.scale, INT16_MIN, INT16_MAX));
}

void normalize_f32(const float* src, int32_t rows, int32_t cols, float* dst, double lo, double hi)
{
    if (!valid(src, dst, rows, cols))
        return;
    const int64_t count = image_area(rows, cols);
    float min = FLT_MAX;
    // Not FLT_MIN, which is the smallest positive normal value and would be wrong for an
    // all-negative image. NaN pixels fail both comparisons and so do not affect the range, but
    // they stay NaN in the output.
    float max = -FLT_MAX;
    for (int64_t i = 0; i < count; ++i) {
        min = src[i] < min ? src[i] : min;
        max = src[i] > max ? src[i] : max;
    }
    const linear_map m = min_max_map(min, max, lo, hi);
    for (int64_t i = 0; i < count; ++i)
        dst[i] = static_cast<float>(m.shift + src[i] * m.scale);
}

void convert_u8_to_f32(const uint8_t* src, int32_t rows, int32_t cols, float* dst, float scale)
{
    if (!valid(src, dst, rows, cols))
        return;
    const int64_t count = image_area(rows, cols);
    // Backwards: a float destination over the same bytes grows past the source.
    for (int64_t i = count - 1; i >= 0; --i)
        dst[i] = static_cast<float>(src[i]) * scale;
}

void gradient_x_f32(const float* src, int32_t rows, int32_t cols, float* dst)
{
    if (!valid(src, dst, rows, cols))
        return;
    for (int32_t y = 0; y < rows; ++y) {
        const float* in = src + static_cast<ptrdiff_t>(y) * cols;
        float* out = dst + static_cast<ptrdiff_t>(y) * cols;
        // The left neighbour is carried, so dst may be src.
        float left = in[0];
        // The row 1, 4, 9, 16 becomes 0, 8, 12, 0. Rows of one or two pixels skip the loop and end
        // up all zero.
        for (int32_t x = 1; x + 1 < cols; ++x) {
            const float centre = in[x];
            out[x] = in[x + 1] - left;
            left = centre;
        }
        // The edges are cleared after the loop because its last step reads in[cols - 1], which is
        // the same memory as out when working in place.
        out[0] = 0.0f;
        out[cols - 1] = 0.0f;
    }
}

void gradient_y_f32(const float* src, int32_t rows, int32_t cols, float* dst)
{
    if (!valid(src, dst, rows, cols))
        return;
    const ptrdiff_t w = cols;
    for (ptrdiff_t x = 0; x < cols; ++x) {
        // The upper neighbour is carried down each column, so dst may be src.
        float above = src[x];
        for (ptrdiff_t y = 1; y + 1 < rows; ++y) {
            const float centre = src[y * w + x];
            dst[y * w + x] = src[(y + 1) * w + x] - above;
            above = centre;
        }
        // As in gradient_x_f32, the end rows are cleared last: the loop still reads the bottom
        // one.
        dst[x] = 0.0f;
        dst[(rows - 1) * w + x] = 0.0f;
    }
}

void add_weighted_f32(const float* a, int32_t rows, int32_t cols, double alpha, const float* b, double beta,
                      double gamma, float* dst)
{
    if (!valid(a, dst, rows, cols) || b == nullptr)
        return;
    const int64_t count = image_area(rows, cols);
    // Summed in double and narrowed once at the end. Only index i is read for each result, so dst
    // may be a or b.
    for (int64_t i = 0; i < count; ++i)
        dst[i] = static_cast<float>(a[i] * alpha + b[i] * beta + gamma);
}
