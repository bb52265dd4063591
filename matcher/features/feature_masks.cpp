// The four bit masks of a sub_template: three of the half-size image and the
// coarse foreground. Bits are least significant first (see the header).
#include <cstring>

#include "base/alg_log.h"
#include "base/alg_state.h"
#include "base/stage_tap.h"
#include "features/feature_front_end.h"
#include "vx_memory/vx_memory.h"

namespace {

constexpr int32_t kHighThreshold = 200; // mask 0
constexpr int32_t kLowThreshold = 55;   // mask 1
constexpr int32_t kQuantileHigh = 205;  // of 256, mask 2
constexpr int32_t kQuantileLow = 50;
constexpr int32_t kCoarseBlock = 4;

// Only ever sets bits, so callers must clear the bytes first. Element 10 goes to byte 1, bit 2.
inline void set_bit(uint8_t* bits, int32_t k) { bits[k >> 3] = static_cast<uint8_t>(bits[k >> 3] | (1u << (k & 7))); }

// Every second pixel of every second row.
void sample_half(const uint8_t* src, int32_t w, int32_t rows, int32_t cols, uint8_t* dst)
{
    for (int32_t i = 0; i < rows; ++i)
        for (int32_t j = 0; j < cols; ++j)
            dst[i * cols + j] = src[(2 * i) * w + 2 * j];
}

} // namespace

// Builds a histogram of the masked pixels, then walks its cumulative counts to the level where
// they reach the target. With no masked pixel the target is 0, which level 1 already meets, so the
// result is 1.
int32_t quantile_threshold(const uint8_t* image, const uint8_t* mask, int32_t rows, int32_t cols, int32_t c)
{
    int32_t hist[256] = {};
    int32_t n = 0;
    for (int32_t p = 0; p < rows * cols; ++p)
        if (mask[p]) {
            ++hist[image[p]];
            ++n;
        }
    // The quantile as a pixel count, rounded to nearest by the added 128: 100 masked pixels give
    // (20500 + 128) >> 8 = 80 for c = 0 and 20 otherwise.
    const int32_t target = (n * (c == 0 ? kQuantileHigh : kQuantileLow) + 128) >> 8;
    int32_t cum[256];
    cum[0] = hist[0];
    for (int g = 1; g < 256; ++g)
        cum[g] = cum[g - 1] + hist[g];
    // Picks whichever of the two neighbouring counts is closer to the target; a tie goes to the
    // upper level. For target 80 and counts 78 and 90 the distances are 2 and 10, so g - 1 is
    // returned.
    for (int g = 1; g < 256; ++g)
        if (cum[g] >= target)
            return target - cum[g - 1] < cum[g] - target ? g - 1 : g;
    return 0;
}

// The mask only influences the choice of threshold: pixels outside the foreground are still
// compared and can set bits. The comparison is strict, so a pixel equal to the threshold gives 0.
void pack_threshold_bits(const uint8_t* pixels, const uint8_t* mask, uint8_t* bits, int32_t rows, int32_t cols,
                         int32_t adaptive, int32_t c)
{
    const int32_t threshold = adaptive && mask ? quantile_threshold(pixels, mask, rows, cols, c)
                              : c != 0         ? kLowThreshold
                                               : kHighThreshold;
    const int32_t n = rows * cols;
    if (n <= 0)
        return;
    memset(bits, 0, static_cast<size_t>((n + 7) >> 3));
    for (int32_t k = 0; k < n; ++k)
        if (pixels[k] > threshold)
            set_bit(bits, k);
}

void pack_bits(const uint8_t* values, int32_t n, uint8_t* bits)
{
    if (n <= 0)
        return;
    memset(bits, 0, static_cast<size_t>((n + 7) >> 3));
    for (int32_t k = 0; k < n; ++k)
        if (values[k])
            set_bit(bits, k);
}

int32_t get_binary_image(int32_t /*flag*/, const uint8_t* source, const uint8_t* adaptive_source,
                         const uint8_t* mask, int32_t h, int32_t w, sub_template* out)
{
    // Halving rounds down, so doubled indices stay inside the image; for h = 9 there are 4 rows
    // and the last one read is row 6.
    const int32_t rows = h >> 1, cols = w >> 1;
    if (h < 2)
        return 0;
    // The three masks share a slot of kMaskSlotBytes; the half-size image
    // must fit it.
    if (rows * cols > kMaskSlotBytes * 8)
        return 2;
    auto* half = static_cast<uint8_t*>(VX_MALLOC(static_cast<uint32_t>(rows * cols)));
    auto* half_mask = static_cast<uint8_t*>(VX_MALLOC(static_cast<uint32_t>(rows * cols)));
    if (!half || !half_mask) {
        alg_log("line:%d,func:%s,malloc fail,nSamCols=%d, nSamRows=%d", __LINE__, __func__, cols, rows);
        VX_FREE(half);
        VX_FREE(half_mask);
        return 3;
    }
    sample_half(source, w, rows, cols, half);
    sample_half(mask, w, rows, cols, half_mask);
    pack_threshold_bits(half, half_mask, out->masks[0], rows, cols, 0, 0);
    pack_threshold_bits(half, half_mask, out->masks[1], rows, cols, 0, 1);
    // The sample buffer is reused, which is possible only because masks 0 and 1 are already
    // packed. The foreground sample serves both sources.
    sample_half(adaptive_source, w, rows, cols, half);
    pack_threshold_bits(half, half_mask, out->masks[2], rows, cols, 1, 0);
    // The bytes the packing wrote: the slot's last bytes are not part of the mask.
    const int32_t packed = (rows * cols + 7) >> 3;
    stage_tap("features.mask_0", STAGE_BYTES, packed, 1, out->masks[0]);
    stage_tap("features.mask_1", STAGE_BYTES, packed, 1, out->masks[1]);
    stage_tap("features.mask_2", STAGE_BYTES, packed, 1, out->masks[2]);
    VX_FREE(half);
    VX_FREE(half_mask);
    return 0;
}

int32_t downsample_mask(const uint8_t* mask, int32_t h, int32_t w, uint8_t* slot)
{
    // Rounded up, so partial blocks at the right and bottom edges get a bit too: h = 10 gives 3
    // rows, the last covering 2 pixel rows.
    const int32_t rows = (h + kCoarseBlock - 1) >> 2, cols = (w + kCoarseBlock - 1) >> 2;
    if (rows * cols > kMaskSlotBytes * 8)
        return 2;
    // Must precede the packing, which overwrites just the leading bytes and leaves the rest at
    // 0xFF. A failed allocation below therefore leaves the whole mask at 0xFF.
    memset(slot, 0xFF, g_alg.mask_length);
    auto* values = static_cast<uint8_t*>(VX_MALLOC(static_cast<uint32_t>(rows * cols)));
    if (!values) {
        alg_log("line:%d,func:%s,malloc fail, ndstwidth2=%d,ndstheight2=%d", __LINE__, __func__, cols, rows);
        return 3;
    }
    for (int32_t R = 0; R < rows; ++R)
        for (int32_t C = 0; C < cols; ++C) {
            int32_t sum = 0, pixels = 0;
            for (int32_t r = 4 * R; r < 4 * R + kCoarseBlock && r < h; ++r)
                for (int32_t c = 4 * C; c < 4 * C + kCoarseBlock && c < w; ++c) {
                    // Mask bytes are added as they are, so the sum is a pixel count only when
                    // foreground is stored as 1.
                    sum += mask[r * w + c];
                    ++pixels;
                }
            // Compared with the pixels actually visited: a full block needs 8 of 16, a 2 x 2
            // corner remainder needs 2 of 4.
            values[R * cols + C] = 2 * sum >= pixels;
        }
    pack_bits(values, rows * cols, slot);
    VX_FREE(values);
    stage_tap("features.mask_3", STAGE_BYTES, g_alg.mask_length, 1, slot);
    return 0;
}
