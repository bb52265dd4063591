// Binary blocks: 8 x 8 samples of the binary ridge image on a 7-pixel grid,
// the coarse texture the matcher compares after alignment.
#include "features/keypoints.h"

namespace {

constexpr int32_t kGridStep = 7;

} // namespace

void sample_binary_block(const ImgData* image, int32_t r, int32_t c, uint8_t* out, int32_t n)
{
    const int32_t w = image->width;
    for (int32_t k = 0; k < n; ++k) {
        const uint8_t* row = image->data + (r - 7 + 2 * k) * w;
        uint8_t bits = 0;
        for (int m = 0; m < 8; ++m)
            if (row[c - 7 + 2 * m] >= 128)
                bits = static_cast<uint8_t>(bits | (1u << m));
        out[k] = bits;
    }
}

int32_t sample_block_grid(const ImgData* binary, uint8_t (*blocks)[8], int32_t capacity)
{
    const int32_t h = binary->height, w = binary->width;
    if (h <= 2 * kGridStep || w <= 2 * kGridStep)
        return 0;
    int32_t count = 0;
    for (int32_t r = kGridStep; r < h - kGridStep; r += kGridStep)
        for (int32_t c = kGridStep; c < w - kGridStep && count < capacity; c += kGridStep)
            sample_binary_block(binary, r, c, blocks[count++], 8);
    return count;
}
