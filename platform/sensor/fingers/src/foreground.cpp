// The foreground of a fingerprint image: where ridges are. A block holds
// ridges when the deviation of its grey levels exceeds a threshold (the
// background of a sensor is flat); a closing by one block then fills the
// blocks inside the finger that happened to be flat.
#include <cmath>

#include "fingers/fingers.h"

namespace {

bool block_has_ridges(const uint8_t* image, int width, int height, int bx, int by)
{
    int x0 = bx * kForegroundBlock, y0 = by * kForegroundBlock;
    int x1 = x0 + kForegroundBlock < width ? x0 + kForegroundBlock : width;
    int y1 = y0 + kForegroundBlock < height ? y0 + kForegroundBlock : height;
    double sum = 0, sum2 = 0;
    int n = 0;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) {
            double v = image[y * width + x];
            sum += v;
            sum2 += v * v;
            ++n;
        }
    double mean = sum / n;
    double variance = sum2 / n - mean * mean;
    return variance > kForegroundDeviation * kForegroundDeviation;
}

// One 3 x 3 step of dilation (grow = true) or erosion on the block grid,
// from `in` to `out`. Outside the grid counts as background when growing
// and as foreground when shrinking, so the closing leaves the image edge
// as it was.
void morph_step(const uint8_t* in, uint8_t* out, int bw, int bh, bool grow)
{
    for (int y = 0; y < bh; ++y)
        for (int x = 0; x < bw; ++x) {
            bool any = false, all = true;
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx) {
                    int nx = x + dx, ny = y + dy;
                    bool inside = nx >= 0 && ny >= 0 && nx < bw && ny < bh;
                    bool v = inside ? in[ny * bw + nx] != 0 : !grow;
                    any = any || v;
                    all = all && v;
                }
            out[y * bw + x] = grow ? any : all;
        }
}

} // namespace

void find_foreground(const uint8_t* image, int width, int height, foreground_map* map)
{
    map->width = width;
    map->height = height;
    int bw = (width + kForegroundBlock - 1) / kForegroundBlock;
    int bh = (height + kForegroundBlock - 1) / kForegroundBlock;
    // The block grids borrow the summed-area table's buffer, which is filled
    // only after them (it holds far more than two bytes per block).
    uint8_t* blocks = reinterpret_cast<uint8_t*>(map->sums);
    uint8_t* step = blocks + bw * bh;
    for (int by = 0; by < bh; ++by)
        for (int bx = 0; bx < bw; ++bx)
            blocks[by * bw + bx] = block_has_ridges(image, width, height, bx, by);
    morph_step(blocks, step, bw, bh, true);
    morph_step(step, blocks, bw, bh, false);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            map->mask[y * width + x] = blocks[(y / kForegroundBlock) * bw + x / kForegroundBlock];

    // Summed-area table: sums[(y + 1) (w + 1) + x + 1] counts the foreground
    // pixels above and left of (x, y), inclusive. Centroid on the way.
    uint32_t* t = map->sums;
    int stride = width + 1;
    for (int x = 0; x <= width; ++x)
        t[x] = 0;
    double sx = 0, sy = 0;
    int64_t count = 0;
    for (int y = 0; y < height; ++y) {
        uint32_t row = 0;
        t[(y + 1) * stride] = 0;
        for (int x = 0; x < width; ++x) {
            uint8_t m = map->mask[y * width + x];
            row += m;
            t[(y + 1) * stride + x + 1] = t[y * stride + x + 1] + row;
            if (m) {
                sx += x;
                sy += y;
                ++count;
            }
        }
    }
    map->count = count;
    map->centre_x = count ? sx / count : width / 2.0;
    map->centre_y = count ? sy / count : height / 2.0;
}
