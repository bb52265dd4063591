// Block denoise: each row is cut into short horizontal blocks and every block
// is pulled towards its four neighbours by half of its average excess over
// them. The sum of the corrections is the image's noise measure.
#include <climits>
#include <cstdlib>
#include <cstring>

#include "base/stage_tap.h"
#include "frame_cleanup.h"

namespace {

constexpr int kPassLimit = 20; // filtered passes that may reach the image

uint8_t clamp_grey(int v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

int saturate_int(long long v) { return v > INT_MAX ? INT_MAX : static_cast<int>(v); }

// Sum of src(y, x) - src(other, x) over the block's columns.
int row_difference(const uint8_t* row, const uint8_t* other, int x0, int x1)
{
    int sum = 0;
    for (int x = x0; x < x1; ++x)
        sum += row[x] - other[x];
    return sum;
}

// Scales the measure of the two 160-high narrow sizes by the contrast of a
// run of whole rows in the middle of the image; other sizes keep it.
int contrast_scaled(const uint8_t* image, int w, int h, int measure)
{
    size_t start = 0;
    int count = 0;
    if (w == 36 && h == 160) {
        start = 2232; // rows 62 to 97
        count = 1296;
    } else if (w == 32 && h == 160) {
        start = 2048; // rows 64 to 95
        count = 1024;
    } else {
        return measure;
    }
    int32_t histogram[256] = {};
    for (int i = 0; i < count; ++i)
        ++histogram[image[start + i]];
    int dark = rank_band_mean(histogram, count, 90, 95);
    int bright = rank_band_mean(histogram, count, 5, 10);
    if (bright == dark)
        return measure;
    return static_cast<int>(static_cast<long long>(measure) * 100 / (bright - dark));
}

} // namespace

noise_block_geometry anti_noise_geometry(int w, int h)
{
    bool small_blocks = (h == 160 && (w == 32 || w == 36)) || (w == 64 && h == 64);
    return small_blocks ? noise_block_geometry{4, 4} : noise_block_geometry{8, 12};
}

int anti_noise_pass(const uint8_t* src, uint8_t* dst, int w, int h)
{
    const noise_block_geometry g = anti_noise_geometry(w, h);
    long long measure = 0;
    for (int y = 0; y < h; ++y) {
        const uint8_t* row = src + static_cast<size_t>(y) * w;
        uint8_t* out = dst + static_cast<size_t>(y) * w;
        for (int x0 = 0, x1 = 0; x0 < w; x0 = x1) {
            x1 = w - x0 > g.length ? x0 + g.length : w; // the last block may be shorter
            int sides = 0;
            int vertical = 0;
            int weight = 0;
            if (x0 > 0) {
                sides += row[x0] - row[x0 - 1];
                weight += g.edge_weight;
            }
            if (w - x0 > g.length) {
                sides += row[x1 - 1] - row[x1];
                weight += g.edge_weight;
            }
            if (y > 0) {
                vertical += row_difference(row, row - w, x0, x1);
                weight += x1 - x0;
            }
            if (y < h - 1) {
                vertical += row_difference(row, row + w, x0, x1);
                weight += x1 - x0;
            }
            const int correction = weight == 0 ? 0 : ((g.edge_weight * sides + vertical) / weight) / 2;
            measure += correction < 0 ? -correction : correction;
            for (int x = x0; x < x1; ++x)
                out[x] = clamp_grey(row[x] - correction);
        }
    }
    return saturate_int(measure);
}

int rank_band_mean(const int32_t histogram[256], int count, int low, int high)
{
    const long long lo = (static_cast<long long>(count) * low + 50) / 100;
    const long long hi = (static_cast<long long>(count) * high + 50) / 100;
    // Sums of the grey levels of the lo and hi brightest pixels, walking the
    // histogram down from 255 and taking part of the bin where a rank falls.
    long long taken = 0;
    long long sum_lo = 0;
    long long sum_hi = 0;
    for (int level = 255; level >= 0 && taken < hi; --level) {
        const long long next = taken + histogram[level];
        if (taken < lo)
            sum_lo += static_cast<long long>(level) * ((next < lo ? next : lo) - taken);
        sum_hi += static_cast<long long>(level) * ((next < hi ? next : hi) - taken);
        taken = next;
    }
    return static_cast<int>((sum_hi - sum_lo) / (hi - lo));
}

anti_noise_outcome anti_noise_run(uint8_t* image, uint8_t* work, int w, int h, int th1, int th2)
{
    const size_t size = static_cast<size_t>(w) * static_cast<size_t>(h);
    anti_noise_outcome outcome;
    outcome.first = anti_noise_pass(image, work, w, h);
    outcome.decisive = contrast_scaled(image, w, h, outcome.first);
    if (outcome.decisive >= th1 && outcome.decisive >= th2) {
        memcpy(image, work, size);
        outcome.decisive = outcome.first;
        for (int pass = 1; pass < kPassLimit; ++pass) {
            outcome.decisive = anti_noise_pass(image, work, w, h);
            memcpy(image, work, size);
            if (outcome.decisive < th2)
                break;
        }
    }
    return outcome;
}

namespace {

// Checks the arguments, runs the passes through a fresh work image and
// returns the outcome; both measures are -1 on failure.
anti_noise_outcome anti_noise_checked(uint8_t* image, int w, int h, int th1, int th2)
{
    anti_noise_outcome outcome = {-1, -1};
    if (image == nullptr || w <= 0 || h <= 0)
        return outcome;
    uint8_t* work = static_cast<uint8_t*>(calloc(static_cast<size_t>(w), static_cast<size_t>(h)));
    if (work == nullptr)
        return outcome;
    outcome = anti_noise_run(image, work, w, h, th1, th2);
    free(work);
    return outcome;
}

} // namespace

DLLVXMATCHER_API int AntiNoise(uint8_t* image, int w, int h, int th1, int th2)
{
    const int first = anti_noise_checked(image, w, h, th1, th2).first;
    if (first >= 0)
        stage_tap_image_u8("gate.anti_noise", image, w, h);
    return first;
}

int anti_noise_measure(uint8_t* image, int w, int h, int th1, int th2)
{
    return anti_noise_checked(image, w, h, th1, th2).decisive;
}
