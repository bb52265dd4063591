// Finger quality score of a feature record: mean ridge coherence of
// overlapping 25 x 25 blocks, reduced with the square of the textured share
// of the valid (non-white) area when that share is clearly below 1.
#include <cstring>

#include "base/alg_log.h"
#include "image/image_quality.h"
#include "vx_memory/vx_memory.h"

namespace {

constexpr int32_t kSegWindow = 15;          // mean filter of the gradient magnitude
constexpr int32_t kSegTextureAbove = 264;   // mean Sobel magnitude of a textured pixel
constexpr int32_t kBlockSide = 25;
constexpr int32_t kBlockStep = 8;
constexpr int32_t kBlockMinPixels = 312;    // a block counts with more than 311 gradient pixels
constexpr int32_t kScoreMaxPixels = 32767;  // sizes are 16-bit: W x H stays below 32768
constexpr int32_t kScaleAbove = 16;         // valid - textured above this scales the score

uint8_t at_clamped(const uint8_t* image, int32_t width, int32_t height, int32_t y, int32_t x)
{
    y = y < 0 ? 0 : (y >= height ? height - 1 : y);
    x = x < 0 ? 0 : (x >= width ? width - 1 : x);
    return image[y * width + x];
}

// |Sx| + |Sy| of the 3 x 3 Sobel sums, the border replicated.
uint16_t sobel_magnitude(const uint8_t* image, int32_t width, int32_t height, int32_t y, int32_t x)
{
    auto v = [&](int32_t dy, int32_t dx) { return static_cast<int32_t>(at_clamped(image, width, height, y + dy, x + dx)); };
    const int32_t sx = (v(-1, 1) + 2 * v(0, 1) + v(1, 1)) - (v(-1, -1) + 2 * v(0, -1) + v(1, -1));
    const int32_t sy = (v(1, -1) + 2 * v(1, 0) + v(1, 1)) - (v(-1, -1) + 2 * v(-1, 0) + v(-1, 1));
    return static_cast<uint16_t>((sx < 0 ? -sx : sx) + (sy < 0 ? -sy : sy));
}

// Coherence score 0..100 of the block with top-left corner (y0, x0), or -1
// when it holds too few gradient pixels.
int32_t block_coherence_score(const uint8_t* mask, const int16_t* gx, const int16_t* gy, int32_t width, int32_t y0,
                              int32_t x0)
{
    int32_t n = 0, sxx = 0, syy = 0, sxy = 0;
    for (int32_t y = y0; y < y0 + kBlockSide; ++y)
        for (int32_t x = x0; x < x0 + kBlockSide; ++x) {
            const int32_t i = y * width + x;
            if (!mask[i] || (gx[i] == 0 && gy[i] == 0))
                continue;
            ++n;
            sxx += gx[i] * gx[i];
            syy += gy[i] * gy[i];
            sxy += gx[i] * gy[i];
        }
    if (n < kBlockMinPixels)
        return -1;
    // Products in 64 bits: a x b reaches 2.4e7 and would leave 32 bits when
    // multiplied by 100; the results are those of 32-bit arithmetic wherever
    // that does not overflow.
    const int64_t a = sxx >> 9, b = syy >> 9, c = sxy >> 9;
    const int64_t m = (a + b) >> 1;
    int64_t v = (a * b - c * c) * 100 / (m * m + 1);
    if (v < 0)
        v = 0;
    const int64_t score = 100 - v;
    return static_cast<int32_t>(score < 0 ? 0 : score);
}

bool score_size_ok(int32_t width, int32_t height)
{
    // Fewer than 24 rows would let the first block row read past the image.
    return width > 0 && height >= kBlockSide - 1 && static_cast<int64_t>(width) * height <= kScoreMaxPixels;
}

} // namespace

int32_t mean_filteru16(const uint16_t* src, uint16_t* dst, int32_t width, int32_t height, int32_t k)
{
    uint32_t* column_sum = static_cast<uint32_t*>(VX_CALLOC(static_cast<uint32_t>(width) * sizeof(uint32_t)));
    if (!column_sum) {
        alg_log("line:%d,func:%s,malloc fail", __LINE__, __func__);
        return 3;
    }
    const int32_t r = k / 2;
    // Rows 0..r-1 start the column sums; each output row then adds the row
    // entering at the bottom and removes the one leaving at the top.
    for (int32_t y = 0; y < r && y < height; ++y)
        for (int32_t x = 0; x < width; ++x)
            column_sum[x] += src[y * width + x];
    for (int32_t y = 0; y < height; ++y) {
        if (y + r < height)
            for (int32_t x = 0; x < width; ++x)
                column_sum[x] += src[(y + r) * width + x];
        if (y - r - 1 >= 0)
            for (int32_t x = 0; x < width; ++x)
                column_sum[x] -= src[(y - r - 1) * width + x];
        const int32_t top = y - r < 0 ? 0 : y - r;
        const int32_t bottom = y + r >= height ? height - 1 : y + r;
        const uint32_t rows_in = static_cast<uint32_t>(bottom - top + 1);
        uint32_t sum = 0;
        for (int32_t x = 0; x < r && x < width; ++x)
            sum += column_sum[x];
        for (int32_t x = 0; x < width; ++x) {
            if (x + r < width)
                sum += column_sum[x + r];
            if (x - r - 1 >= 0)
                sum -= column_sum[x - r - 1];
            const int32_t left = x - r < 0 ? 0 : x - r;
            const int32_t right = x + r >= width ? width - 1 : x + r;
            dst[y * width + x] = static_cast<uint16_t>(sum / (rows_in * static_cast<uint32_t>(right - left + 1)));
        }
    }
    VX_FREE(column_sum);
    return 0;
}

int32_t fp_image_seg(const uint8_t* image, uint16_t* gradient, uint16_t* mean, int32_t width, int32_t height)
{
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x)
            gradient[y * width + x] = sobel_magnitude(image, width, height, y, x);
    if (mean_filteru16(gradient, mean, width, height, kSegWindow) != 0) {
        alg_log("line:%d,func:%s,ret err", __LINE__, __func__);
        return kSegFailed;
    }
    const int32_t n = static_cast<uint16_t>(width * height);
    int32_t textured = 0;
    for (int32_t i = 0; i < n; ++i)
        textured += mean[i] > kSegTextureAbove;
    if (n == 0 || textured == n)
        return 100;
    return (textured * 100 + n / 2) / n;
}

int32_t valid_area_percent(const uint8_t* image, uint8_t* mask, int32_t width, int32_t height)
{
    const int32_t n = width * height;
    if (n <= 0)
        return 0;
    int32_t white = 0;
    for (int32_t i = 0; i < n; ++i) {
        mask[i] = image[i] == 255 ? 0 : 1;
        white += image[i] == 255;
    }
    // Single holes: a 0 whose four neighbours (as they stand now) hold more
    // than two ones.
    for (int32_t y = 1; y < height - 1; ++y)
        for (int32_t x = 1; x < width - 1; ++x) {
            uint8_t* m = mask + y * width + x;
            if (*m == 0 && m[-1] + m[1] + m[-width] + m[width] > 2)
                *m = 1;
        }
    return ((n - white) * 100 + n / 2) / n;
}

int32_t ridge_coherence_score(const uint8_t* image, const uint8_t* mask, int16_t* gx, int16_t* gy, int32_t width,
                              int32_t height)
{
    memset(gx, 0, static_cast<size_t>(width) * static_cast<size_t>(height) * sizeof *gx);
    memset(gy, 0, static_cast<size_t>(width) * static_cast<size_t>(height) * sizeof *gy);
    for (int32_t y = 1; y < height - 1; ++y)
        for (int32_t x = 1; x < width - 1; ++x) {
            bool all_valid = true;
            for (int32_t dy = -1; dy <= 1 && all_valid; ++dy)
                for (int32_t dx = -1; dx <= 1; ++dx)
                    all_valid = all_valid && mask[(y + dy) * width + x + dx] != 0;
            if (!all_valid)
                continue;
            const int32_t i = y * width + x;
            gx[i] = static_cast<int16_t>((image[i + 1] - image[i - 1]) >> 2);
            gy[i] = static_cast<int16_t>((image[i + width] - image[i - width]) >> 2);
        }
    // 24 rows: no block fits; fewer are refused by the caller, and no block
    // row is tried here either.
    if (height < kBlockSide)
        return 5;
    int32_t total = 0, blocks = 0;
    for (int32_t y0 = 0; y0 < height - (kBlockSide - 1); y0 += kBlockStep)
        for (int32_t x0 = 0; x0 < width - (kBlockSide - 1); x0 += kBlockStep) {
            const int32_t score = block_coherence_score(mask, gx, gy, width, y0, x0);
            if (score < 0)
                continue;
            total += score;
            ++blocks;
        }
    if (blocks == 0)
        return 5;
    const int32_t result = total / blocks + 5;
    return result > 100 ? 100 : result;
}

int32_t finger_score(const uint8_t* image, uint8_t* valid_mask, int16_t* gx, int16_t* gy, int32_t width,
                     int32_t height, int32_t* quality, int32_t* textured)
{
    if (!image || !quality || !textured || (valid_mask && (!gx || !gy)) || !score_size_ok(width, height)) {
        alg_log("line:%d,func:%s,param error,uswidth=%d,usheight=%d", __LINE__, __func__, width, height);
        return 2;
    }
    const uint32_t n = static_cast<uint32_t>(width) * static_cast<uint32_t>(height);
    uint8_t* own_mask = nullptr;
    int16_t* own_gx = nullptr;
    int16_t* own_gy = nullptr;
    int32_t ret = 3;
    int32_t seg, valid, q;
    if (!valid_mask) {
        own_mask = static_cast<uint8_t*>(VX_MALLOC(n));
        own_gx = static_cast<int16_t*>(VX_MALLOC(n * sizeof(int16_t)));
        own_gy = static_cast<int16_t*>(VX_MALLOC(n * sizeof(int16_t)));
        if (!own_mask || !own_gx || !own_gy) {
            alg_log("line:%d,func:%s,malloc fail,uswidth=%d,usheight=%d", __LINE__, __func__, width, height);
            goto exit;
        }
        valid_mask = own_mask;
        gx = own_gx;
        gy = own_gy;
    }
    // The gradient planes serve as scratch for the textured share first.
    seg = fp_image_seg(image, reinterpret_cast<uint16_t*>(gx), reinterpret_cast<uint16_t*>(gy), width, height);
    if (seg == kSegFailed)
        goto exit;
    valid = own_mask ? valid_area_percent(image, valid_mask, width, height) : static_cast<uint16_t>(*textured);
    q = static_cast<uint16_t>(ridge_coherence_score(image, valid_mask, gx, gy, width, height) - 2);
    if (valid - seg > kScaleAbove) {
        const int32_t once = static_cast<uint16_t>(q * seg / valid);
        q = once * seg / valid;
    }
    *quality = q != 0 ? q - 1 : 0;
    *textured = seg;
    ret = 0;
exit:
    VX_FREE(own_gy);
    VX_FREE(own_gx);
    VX_FREE(own_mask);
    return ret;
}
