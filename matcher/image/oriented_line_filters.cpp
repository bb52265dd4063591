// Line filters that walk seven-pixel kernels oriented by the ridge map, and
// the orientation filter that chains half-size image, map and line filter.
#include <cstddef>
#include <cstring>

#include "base/alg_log.h"
#include "image/orientation.h"
#include "image/work_buffer.h"

// Filters a grey image along or across the local ridge direction. The map byte of each pixel
// selects one of the twelve rows of this table, whose seven taps run in a line through the pixel,
// with the pixel itself as the fourth. vx_gabor_hw takes a weighted mean along the ridge using a
// map from the caller, and vx_orient_filter builds that map from a half-size image before calling
// it. vx_gaborEx works in place in two passes, a plain mean along the ridge and then enhancing
// weights across it. Taps outside the image are left out and the divisor shrinks to match.
const line_tap line_offset_table[12][7] = {
    {{-3, 0}, {-2, 0}, {-1, 0}, {0, 0}, {1, 0}, {2, 0}, {3, 0}},
    {{-3, -1}, {-2, -1}, {-1, 0}, {0, 0}, {1, 0}, {2, 1}, {3, 1}},
    {{-3, -2}, {-2, -1}, {-1, -1}, {0, 0}, {1, 1}, {2, 1}, {3, 2}},
    {{-3, -3}, {-2, -2}, {-1, -1}, {0, 0}, {1, 1}, {2, 2}, {3, 3}},
    {{-2, -3}, {-1, -2}, {-1, -1}, {0, 0}, {1, 1}, {1, 2}, {2, 3}},
    {{-1, -3}, {-1, -2}, {0, -1}, {0, 0}, {0, 1}, {1, 2}, {1, 3}},
    {{0, -3}, {0, -2}, {0, -1}, {0, 0}, {0, 1}, {0, 2}, {0, 3}},
    {{-1, 3}, {-1, 2}, {0, 1}, {0, 0}, {0, -1}, {1, -2}, {1, -3}},
    {{-2, 3}, {-1, 2}, {-1, 1}, {0, 0}, {1, -1}, {1, -2}, {2, -3}},
    {{-3, 3}, {-2, 2}, {-1, 1}, {0, 0}, {1, -1}, {2, -2}, {3, -3}},
    {{-3, 2}, {-2, 1}, {-1, 1}, {0, 0}, {1, -1}, {2, -1}, {3, -2}},
    {{-3, 1}, {-2, 1}, {-1, 0}, {0, 0}, {1, 0}, {2, -1}, {3, -1}},
};

namespace {

constexpr int32_t kTaps = 7;
// Also the border width of extended_image, so a longer offset in line_offset_table needs a larger
// value here or ext_at would index outside the planes.
constexpr int32_t kReach = 3; // largest tap offset
constexpr int32_t kAlongWeights[kTaps] = {1, 2, 4, 8, 4, 2, 1};
// The weights sum to 7, so a flat area keeps its grey: seven taps of 100 give s = 700, t = 7 and
// 100 again. The negative outer taps darken pixels whose surroundings are brighter.
constexpr int32_t kAcrossWeights[kTaps] = {-3, -1, 3, 9, 3, -1, -3};
constexpr int32_t kOrientRadius = 6; // 13 x 13 half-size pixels

// An image grown by kReach pixels on every side, with a plane that marks the
// pixels of the original image.
struct extended_image {
    uint8_t* pixels;
    uint8_t* valid;
    ptrdiff_t stride; // cols + 2 kReach
};

// Accepts coordinates from -kReach up to size + kReach - 1. With 10 columns the stride is 16, so
// (-3, -3) maps to 0 and (0, 0) to 51.
ptrdiff_t ext_at(const extended_image& e, int32_t y, int32_t x) { return (y + kReach) * e.stride + x + kReach; }

// Plain mean along the ridge of every pixel (255 when no tap is valid) into out.
void mean_along(const extended_image& e, int32_t rows, int32_t cols, const uint8_t* map, uint8_t* out)
{
    for (int32_t y = 0; y < rows; ++y) {
        for (int32_t x = 0; x < cols; ++x) {
            const line_tap* taps = line_offset_table[orientation_bin(map[static_cast<ptrdiff_t>(y) * cols + x])];
            int32_t sum = 0;
            int32_t n = 0;
            for (int32_t k = 0; k < kTaps; ++k) {
                const ptrdiff_t at = ext_at(e, y + taps[k].dy, x + taps[k].dx);
                if (e.valid[at]) {
                    sum += e.pixels[at];
                    ++n;
                }
            }
            // The centre tap lies inside the image, so n is at least 1 for the planes vx_gaborEx
            // fills. The division truncates: a sum of 10 over 4 taps gives 2.
            out[static_cast<ptrdiff_t>(y) * cols + x] = static_cast<uint8_t>(n > 0 ? sum / n : 255);
        }
    }
}

// Ridge-enhancing weights across the ridge: 0 for s <= 0, 255 from s / t >= 256.
void enhance_across(const extended_image& e, int32_t rows, int32_t cols, const uint8_t* map, uint8_t* out)
{
    for (int32_t y = 0; y < rows; ++y) {
        for (int32_t x = 0; x < cols; ++x) {
            const line_tap* taps =
                line_offset_table[orientation_bin_across(map[static_cast<ptrdiff_t>(y) * cols + x])];
            // s and t cover the same valid taps, which keeps the result on the grey scale at the
            // image edge. With one side cut off entirely t is 9 + 3 - 1 - 3 = 8.
            int32_t s = 0;
            int32_t t = 0;
            for (int32_t k = 0; k < kTaps; ++k) {
                const ptrdiff_t at = ext_at(e, y + taps[k].dy, x + taps[k].dx);
                if (e.valid[at]) {
                    s += kAcrossWeights[k] * e.pixels[at];
                    t += kAcrossWeights[k];
                }
            }
            // Valid taps form an unbroken run through the centre on each
            // side, so t is at least 7.
            uint8_t v = 0;
            // The quotient can exceed 255 because the outer weights are negative: three middle
            // taps of 255 among zeros give s = 3825, and 3825 / 7 = 546 becomes 255.
            if (s > 0)
                v = s / t >= 256 ? 255 : static_cast<uint8_t>(s / t);
            out[static_cast<ptrdiff_t>(y) * cols + x] = v;
        }
    }
}

} // namespace

int32_t vx_gabor_hw(const uint8_t* src, int32_t rows, int32_t cols, uint8_t* dst, const uint8_t* map)
{
    uint8_t* work = nullptr;
    if (src == nullptr || dst == nullptr || map == nullptr || rows <= 0 || cols <= 0) {
        alg_log("line:%d,func:%s,param error,h=%d,w=%d", __LINE__, __func__, rows, cols);
        return 3;
    }
    const int64_t count = image_area(rows, cols);
    // Results collect in a separate buffer because later pixels still read their neighbours from
    // src. This also lets dst be the same image as src, and leaves dst untouched when the
    // allocation fails.
    work = WORK_ALLOC(uint8_t, count);
    if (work == nullptr) {
        alg_log("line:%d,func:%s,malloc fail,h=%d,w=%d", __LINE__, __func__, rows, cols);
        return 3;
    }
    for (int32_t y = 0; y < rows; ++y) {
        for (int32_t x = 0; x < cols; ++x) {
            const ptrdiff_t at = static_cast<ptrdiff_t>(y) * cols + x;
            const line_tap* taps = line_offset_table[orientation_bin(map[at])];
            int32_t sum = 0;
            int32_t weight = 0;
            for (int32_t k = 0; k < kTaps; ++k) {
                const int32_t ty = y + taps[k].dy;
                const int32_t tx = x + taps[k].dx;
                if (ty < 0 || ty >= rows || tx < 0 || tx >= cols)
                    continue;
                // The weight is summed only for taps that were used. If the three taps on one side
                // fall outside, the divisor is 8 + 4 + 2 + 1 = 15 instead of 22.
                sum += kAlongWeights[k] * src[static_cast<ptrdiff_t>(ty) * cols + tx];
                weight += kAlongWeights[k];
            }
            work[at] = static_cast<uint8_t>(weight > 0 ? sum / weight : 255);
        }
    }
    std::memcpy(dst, work, static_cast<size_t>(count));
    VX_FREE(work);
    return 0;
}

int32_t vx_gaborEx(uint8_t* image, int32_t rows, int32_t cols, const uint8_t* map)
{
    // Stays 3 until both passes are done, so the jump to exit reports failure without setting a
    // code.
    int32_t result = 3;
    extended_image e{nullptr, nullptr, static_cast<ptrdiff_t>(cols) + 2 * kReach};
    uint8_t* smoothed = nullptr;
    if (image == nullptr || map == nullptr || rows <= 0 || cols <= 0) {
        alg_log("line:%d,func:%s,param error,width=%d,height=%d", __LINE__, __func__, cols, rows);
        return 3;
    }
    const int64_t ext_count = (static_cast<int64_t>(rows) + 2 * kReach) * e.stride;
    e.pixels = WORK_CALLOC(uint8_t, ext_count);
    // The zero fill matters: the border is never set to 1, and that is how both passes recognise
    // taps outside the image.
    e.valid = WORK_CALLOC(uint8_t, ext_count);
    smoothed = WORK_ALLOC(uint8_t, image_area(rows, cols));
    if (e.pixels == nullptr || e.valid == nullptr || smoothed == nullptr) {
        alg_log("line:%d,func:%s,malloc fail,width=%d,height=%d", __LINE__, __func__, cols, rows);
        goto exit;
    }
    for (int32_t y = 0; y < rows; ++y) {
        std::memcpy(e.pixels + ext_at(e, y, 0), image + static_cast<ptrdiff_t>(y) * cols, static_cast<size_t>(cols));
        std::memset(e.valid + ext_at(e, y, 0), 1, static_cast<size_t>(cols));
    }
    // Writes to smoothed, not back into e.pixels, since neighbouring pixels still need the
    // unsmoothed values.
    mean_along(e, rows, cols, map, smoothed);
    // The second pass must read the smoothed image, so it replaces the pixels inside the border.
    // The valid plane still applies because the geometry is unchanged.
    for (int32_t y = 0; y < rows; ++y)
        std::memcpy(e.pixels + ext_at(e, y, 0), smoothed + static_cast<ptrdiff_t>(y) * cols,
                    static_cast<size_t>(cols));
    // Can write straight into image, since its input is the copy held in e. This is the first
    // write to image, so a failed allocation leaves the caller's pixels as they were.
    enhance_across(e, rows, cols, map, image);
    result = 0;

exit:
    VX_FREE(smoothed);
    VX_FREE(e.valid);
    VX_FREE(e.pixels);
    return result;
}

int32_t vx_orient_filter(const uint8_t* src, int32_t rows, int32_t cols, uint8_t* dst)
{
    int32_t result = 3;
    uint8_t* half = nullptr;
    uint8_t* map = nullptr;
    if (src == nullptr || dst == nullptr || rows <= 0 || cols <= 0) {
        alg_log("line:%d,func:%s,param error,h=%d,w=%d,", __LINE__, __func__, rows, cols);
        return 3;
    }
    const int32_t half_rows = rows / 2;
    const int32_t half_cols = cols / 2;
    half = WORK_CALLOC(uint8_t, image_area(half_rows, half_cols));
    // Zero-filled: with an odd size the last row or column of the map is
    // not covered by a 2 x 2 block and stays 0.
    map = WORK_CALLOC(uint8_t, image_area(rows, cols));
    if (half == nullptr || map == nullptr) {
        alg_log("line:%d,func:%s,malloc fail,h=%d,w=%d,", __LINE__, __func__, rows, cols);
        goto exit;
    }
    // This call and the next take columns before rows, whereas vx_gabor_hw takes rows first.
    // Swapped arguments would still compile.
    downsample_u8(src, cols, rows, half, half_cols, half_rows, 2);
    if (vx_getOrientMap_BOX(half, half_cols, half_rows, map, cols, rows, kOrientRadius) != 0) {
        alg_log("line:%d,func:%s,ret error", __LINE__, __func__);
        goto exit;
    }
    // The map was estimated at half size but written at full size, so it pairs with src pixel by
    // pixel. dst is written only here, and the filter's return code becomes the result.
    result = vx_gabor_hw(src, rows, cols, dst, map);

exit:
    VX_FREE(map);
    VX_FREE(half);
    return result;
}
