// Warp steps of the binary-image similarity: Q9 point mapping, bit masks to
// byte maps, the inverse-mapped bilinear warp in Q10 and the warp window.
#include <cstring>

#include "base/alg_log.h"
#include "features/binary_similarity.h"
#include "vx_memory/vx_memory.h"

namespace {

// Marks output pixels that the warp did not reach. In a coverage map 0 means covered and 255 means
// outside.
constexpr uint8_t kBackground = 255;
constexpr int32_t kMaskBits = kMaskSlotBytes * 8;

int32_t saturate32(int64_t v) { return v > INT32_MAX ? INT32_MAX : (v < INT32_MIN ? INT32_MIN : static_cast<int32_t>(v)); }

// Start position and steps of the inverse map in 1/1024 source pixel.
struct InverseSteps {
    int64_t x, y;           // source of output (0, 0)
    int64_t col_x, col_y;   // per output column
    int64_t row_x, row_y;   // per output row
};

// Inverts x' = (t0 x + t1 y + t2) / 512 and its y counterpart. One output pixel is 512 units of t
// and one source pixel is 1024 units of the result, hence the factor 512 * 1024 = 1 << 19. For the
// identity (t0 = t4 = 512) det is 262144 and col_x is 512 * 524288 / 262144 = 1024, one source
// pixel per column. A t2 of 1024, two pixels to the right, gives x = -2048, so output column 0
// reads source column -2.
InverseSteps inverse_steps(const int32_t* t)
{
    int64_t t0 = t[0], t1 = t[1], t2 = t[2], t3 = t[3], t4 = t[4], t5 = t[5];
    int64_t det = t4 * t0 - t3 * t1;
    if (det == 0) // singular: fixed half-pixel steps from the origin
        return {0, 0, 512, 0, 0, 512};
    constexpr int64_t kStep = int64_t{1} << 19;
    return {(t1 * t5 - t4 * t2) * 1024 / det, (t3 * t2 - t0 * t5) * 1024 / det, t4 * kStep / det,
            -t3 * kStep / det,                -t1 * kStep / det,                t0 * kStep / det};
}

uint8_t sample(const uint8_t* s, int32_t rows, int32_t cols, int64_t sx, int64_t sy)
{
    // The shift rounds down, so sx = -1 gives column -1; a division by 1024 would give 0 and hide
    // that the position lies left of the image.
    int64_t sc = sx >> 10;
    int64_t sr = sy >> 10;
    // Interpolation reads p[1], p[cols] and p[cols + 1], so all four neighbours must lie inside
    // the source.
    if (sc >= 0 && sc + 1 < cols && sr >= 0 && sr + 1 < rows) {
        int64_t fu = sx & 1023;
        int64_t fv = sy & 1023;
        const uint8_t* p = s + sr * cols + sc;
        int64_t top = (1024 - fu) * p[0] + fu * p[1];
        int64_t bottom = (1024 - fu) * p[cols] + fu * p[cols + 1];
        // The weights add up to 1 << 20, and adding 1 << 19 rounds to nearest. Pixels 10, 20 over
        // 30, 40 at fu = fv = 512 give 25.5 after the rounding term, stored as 25.
        return static_cast<uint8_t>((top * (1024 - fv) + bottom * fv + (int64_t{1} << 19)) >> 20);
    }
    // At the border: the mean of the neighbours inside the source.
    int32_t sum = 0, count = 0;
    // The fractions are ignored here. At sc = -1, sr = -1 only pixel (0, 0) lies inside, so its
    // value is returned; positions with no inside neighbour give kBackground.
    for (int64_t r = sr; r <= sr + 1; ++r)
        for (int64_t c = sc; c <= sc + 1; ++c)
            if (r >= 0 && r < rows && c >= 0 && c < cols) {
                sum += s[r * cols + c];
                ++count;
            }
    return static_cast<uint8_t>(count ? sum / count : kBackground);
}

// The pointers are cleared after freeing so that the window does not keep dangling addresses; its
// position and size stay.
void release_window(WarpWindow* w)
{
    VX_FREE(w->image);
    VX_FREE(w->valid);
    w->image = w->valid = nullptr;
}

// The warp skips pixels that fall outside the source, so its output buffer must already hold
// kBackground. Returns null when the allocation fails; otherwise the caller owns the buffer.
uint8_t* filled(int32_t bytes)
{
    auto* p = static_cast<uint8_t*>(VX_MALLOC(static_cast<uint32_t>(bytes)));
    if (p)
        memset(p, kBackground, static_cast<size_t>(bytes));
    return p;
}

} // namespace

// Coefficients are in 1/512, and adding 256 before the shift rounds to nearest. With t0 = 512, t1
// = 0, t2 = 256 and x = 10 the sum is 5120 + 256 + 256 = 5632, which gives 11. The products are
// 64-bit and the result is clamped to the 32-bit range.
void transform_point_q9(const int32_t* t, int32_t x, int32_t y, int32_t* out_x, int32_t* out_y)
{
    *out_x = saturate32((static_cast<int64_t>(t[0]) * x + static_cast<int64_t>(t[1]) * y + t[2] + 256) >> 9);
    *out_y = saturate32((static_cast<int64_t>(t[3]) * x + static_cast<int64_t>(t[4]) * y + t[5] + 256) >> 9);
}

// The least significant bit comes first: entry 10 is bit 2 of byte 1.
void unpack_bits(const uint8_t* bits, int32_t count, uint8_t* out)
{
    for (int32_t k = 0; k < count; ++k)
        out[k] = (bits[k >> 3] >> (k & 7)) & 1u;
}

// Each input bit stands for a 4 x 4 pixel block and the output has half the resolution, so one bit
// fills up to 2 x 2 output bytes. Returns 3 without touching the output when the blocks exceed the
// local buffer.
int32_t translate_mask(const uint8_t* coarse_bits, int32_t rows, int32_t cols, uint8_t* out)
{
    // Rounded up so that a partial block at the edge has its own bit: 10 rows need 3 block rows.
    int32_t block_rows = (rows + 3) >> 2;
    int32_t block_cols = (cols + 3) >> 2;
    if (block_rows * block_cols > kMaskBits)
        return 3;
    uint8_t blocks[kMaskBits];
    unpack_bits(coarse_bits, block_rows * block_cols, blocks);
    int32_t half_rows = rows >> 1;
    int32_t half_cols = cols >> 1;
    for (int32_t i = 0; i < half_rows; ++i)
        for (int32_t j = 0; j < half_cols; ++j)
            out[i * half_cols + j] = blocks[(i >> 1) * block_cols + (j >> 1)];
    return 0;
}

// With a null source only the coverage is written: 0 wherever the inverse map
// lands within a pixel of the source (where a warp of an all-zero image
// would write 0).
void warp_bilinear_q10(const uint8_t* source, int32_t rows, int32_t cols, const int32_t* t, uint8_t* out,
                       int32_t out_cols, int32_t out_rows)
{
    InverseSteps s = inverse_steps(t);
    int64_t row_x = s.x, row_y = s.y;
    for (int32_t i = 0; i < out_rows; ++i) {
        int64_t sx = row_x, sy = row_y;
        uint8_t* line = out + static_cast<int64_t>(i) * out_cols;
        for (int32_t j = 0; j < out_cols; ++j) {
            int64_t sc = sx >> 10;
            int64_t sr = sy >> 10;
            // Row or column -1 is accepted because its neighbour 0 is still inside the source.
            // Other positions leave line[j] as it was, which is why the caller fills the buffer
            // first.
            if (sc >= -1 && sc < cols && sr >= -1 && sr < rows)
                line[j] = source ? sample(source, rows, cols, sx, sy) : 0;
            sx += s.col_x;
            sy += s.col_y;
        }
        row_x += s.row_x;
        row_y += s.row_y;
    }
}

// Warps the source, its coverage and an optional coarse map into the part of the frame that the
// transformed corners span. On success the caller owns window->image, window->valid and, when
// coarse_in was given, *coarse_out, which is not written otherwise. Every failure returns 3 with
// both window pointers null.
int32_t warp2image(const SimilarityContext* context, const uint8_t* source, const uint8_t* coarse_in,
                   uint8_t** coarse_out, WarpWindow* window)
{
    int32_t rows = context->rows;
    int32_t cols = context->cols;
    const int32_t cx[4] = {0, cols - 1, cols - 1, 0};
    const int32_t cy[4] = {0, 0, rows - 1, rows - 1};
    int32_t min_x = INT32_MAX, min_y = INT32_MAX, max_x = INT32_MIN, max_y = INT32_MIN;
    for (int k = 0; k < 4; ++k) {
        int32_t x, y;
        transform_point_q9(context->transform, cx[k], cy[k], &x, &y);
        min_x = x < min_x ? x : min_x;
        max_x = x > max_x ? x : max_x;
        min_y = y < min_y ? y : min_y;
        max_y = y > max_y ? y : max_y;
    }
    // The bounding box is clipped to the frame; the limits are inclusive, hence the + 1 in width
    // and height.
    int32_t x0 = min_x > 0 ? min_x : 0;
    int32_t y0 = min_y > 0 ? min_y : 0;
    int32_t x1 = max_x < cols - 1 ? max_x : cols - 1;
    int32_t y1 = max_y < rows - 1 ? max_y : rows - 1;
    *window = {x0, y0, x1 - x0 + 1, y1 - y0 + 1, nullptr, nullptr};
    if (x1 < x0 || y1 < y0) {
        alg_log("line:%d,func:%s,nWidth=%d,nHeight=%d", __LINE__, __func__, x1 - x0 + 1, y1 - y0 + 1);
        return 3;
    }
    int32_t shifted[6];
    memcpy(shifted, context->transform, sizeof shifted);
    // Moves the output origin to (x0, y0). The offsets are in 1/512 pixel, so a window starting at
    // column 20 lowers shifted[2] by 10240.
    shifted[2] = saturate32(static_cast<int64_t>(shifted[2]) - 512 * static_cast<int64_t>(x0));
    shifted[5] = saturate32(static_cast<int64_t>(shifted[5]) - 512 * static_cast<int64_t>(y0));

    int32_t bytes = window->width * window->height;
    window->valid = filled(bytes);
    window->image = filled(bytes);
    uint8_t* coarse = coarse_in ? filled(bytes) : nullptr;
    if (!window->valid || !window->image || (coarse_in && !coarse)) {
        alg_log("line:%d,func:%s,malloc fail,nWidth=%d,nHeight=%d", __LINE__, __func__, window->width,
                window->height);
        release_window(window);
        VX_FREE(coarse);
        return 3;
    }
    // The null source turns this call into a coverage pass: reached pixels become 0 and the rest
    // keep 255.
    warp_bilinear_q10(nullptr, rows, cols, shifted, window->valid, window->width, window->height);
    warp_bilinear_q10(source, rows, cols, shifted, window->image, window->width, window->height);
    if (coarse_in) {
        warp_bilinear_q10(coarse_in, rows, cols, shifted, coarse, window->width, window->height);
        *coarse_out = coarse;
    }
    return 0;
}

// Finds the grey level whose cumulative count comes nearest to a fixed share of the pixels with
// mask 1..254: about 80 percent (205/256) when c is 0, otherwise about 20 percent (50/256).
int32_t quantile_threshold_window(const uint8_t* image, const uint8_t* mask, int32_t count, int32_t c)
{
    int32_t hist[256] = {};
    int32_t n = 0;
    for (int32_t k = 0; k < count; ++k)
        if (mask[k] >= 1 && mask[k] <= 254) {
            ++hist[image[k]];
            ++n;
        }
    int32_t q = c == 0 ? 205 : 50;
    // Rounded to nearest: 100 pixels with q = 205 give 20628 >> 8 = 80.
    int32_t target = (n * q + 128) >> 8;
    int32_t previous = hist[0];
    for (int32_t g = 1; g < 256; ++g) {
        int32_t cum = previous + hist[g];
        // Takes the closer side of the crossing, and g on a tie. With target 80, previous 70 and
        // cum 95 the distances are 10 and 15, so g - 1 is returned. If no pixel qualifies, target
        // is 0 and the first step returns 1.
        if (cum >= target)
            return target - previous < cum - target ? g - 1 : g;
        previous = cum;
    }
    return 0;
}
