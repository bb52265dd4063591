// Image quality judge and finger coverage.
#include "engine/quality_judge.h"

#include <cstdlib>
#include <cstring>

#include "base/alg_state.h"
#include "base/stage_tap.h"
#include "common/trace.h"
#include "image/block_presence.h"
#include "image/image_extend.h"
#include "image/image_quality.h"
#include "liveness/liveness.h"

namespace {

// The finger judge's integral buffer: 72000 bytes of 32-bit sums, enough
// for (rows + 1) x (columns + 1) <= 18000.
constexpr int32_t kIntegralBytes = 72000;
constexpr int32_t kIntegralEntries = kIntegralBytes / 4;
constexpr int32_t kFingerScoreCut = 30000; // of 65536
constexpr int32_t kBlockThreshold = 6;
constexpr int32_t kBlockMargin = 8;
// A finger judge whose border band is darker than this finds no finger.
constexpr int32_t kBorderBandFloor = 90;
constexpr int32_t kBlockPixels = 640; // 20 rows x 32 columns
constexpr uint8_t kFlat = 255;
constexpr uint8_t kTexture = 0;

// Both sides must match the sensor geometry: an image larger than the
// sensor's would overrun the buffers sized for it.
bool size_fits(int32_t alg_select, int32_t rows, int32_t columns)
{
    switch (alg_select) {
    case 1: return rows == 80 && columns == 64;
    case 2: return rows == 64 && columns == 64;
    case 3: return rows == 160 && columns == 36;
    case 4: return rows == 160 && columns == 32;
    case 5: return rows > 0 && columns > 0 && (rows + 1LL) * (columns + 1LL) <= kIntegralEntries;
    default: return false;
    }
}

// Sum of the window rows r0..r1, columns c0..c1 (inclusive) from an
// integral image of `stride` = columns + 1.
int32_t window_sum(const int32_t* integral, int32_t stride, int32_t r0, int32_t c0, int32_t r1, int32_t c1)
{
    return integral[(r1 + 1) * stride + c1 + 1] - integral[r0 * stride + c1 + 1] - integral[(r1 + 1) * stride + c0] +
           integral[r0 * stride + c0];
}

// One pixel of the texture map: is the 5 x 5 window around (r, c), taken
// over source rows 3..H-4 and columns 3..W-4, flat?
bool window_is_flat(const uint8_t* image, int32_t H, int32_t W, int32_t r, int32_t c)
{
    int32_t r0 = r - 2 < 3 ? 3 : r - 2, r1 = r + 2 > H - 4 ? H - 4 : r + 2;
    int32_t c0 = c - 2 < 3 ? 3 : c - 2, c1 = c + 2 > W - 4 ? W - 4 : c + 2;
    int32_t max = 0, min = 255;
    for (int32_t y = r0; y <= r1; ++y)
        for (int32_t x = c0; x <= c1; ++x) {
            int32_t v = image[y * W + x];
            // Kept as designed: a pixel that raises max is not tested against
            // min, so the first pixel never lowers min.
            if (v > max)
                max = v;
            else if (v < min)
                min = v;
        }
    int32_t b = (min + max) / 2;
    for (int round = 0; round < 2; ++round) {
        int32_t above = 0, below = 0;
        int64_t sum_above = 0, sum_below = 0;
        for (int32_t y = r0; y <= r1; ++y)
            for (int32_t x = c0; x <= c1; ++x) {
                int32_t v = image[y * W + x];
                if (v > b) {
                    ++above;
                    sum_above += v;
                } else if (v < b) {
                    ++below;
                    sum_below += v;
                }
            }
        if (above == 0 || below == 0)
            return true;
        double mean_above = static_cast<double>(sum_above) / above;
        double mean_below = static_cast<double>(sum_below) / below;
        int32_t next = static_cast<int32_t>((mean_below + mean_above) / 2);
        if (abs(next - b) < 2)
            break;
        b = next;
    }
    return max - 0.995 * b <= 6 || 1.005 * b - min <= 6;
}

int32_t count_inner(const uint8_t* work, int32_t H, int32_t W, uint8_t value)
{
    int32_t n = 0;
    for (int32_t r = 4; r <= H - 5; ++r)
        for (int32_t c = 4; c <= W - 5; ++c)
            n += work[r * W + c] == value;
    return n;
}

// Sets to texture every pixel of rows/columns [first, last] whose window of
// (2 * half + 1)^2 pixels holds fewer than `needed` flat pixels; the window
// sums all come from the integral image built before the pass.
void grow_texture(uint8_t* work, int32_t* integral, int32_t H, int32_t W, int32_t first_row, int32_t last_row,
                  int32_t first_col, int32_t last_col, int32_t half, int32_t needed)
{
    integral_image(work, W, H, integral);
    for (int32_t r = first_row; r <= last_row; ++r)
        for (int32_t c = first_col; c <= last_col; ++c) {
            int32_t flat = window_sum(integral, W + 1, r - half, c - half, r + half, c + half) / kFlat;
            if (flat < needed)
                work[r * W + c] = kTexture;
        }
}

// The finger judge's steps after the finger network and the presence test
// accepted the image, on the caller's work areas.
int32_t measure_coverage(const uint8_t* image, int32_t H, int32_t W, int32_t blocks, uint8_t* work, int32_t* integral)
{
    memcpy(work, image, static_cast<size_t>(H) * W);
    for (int32_t r = 0; r < H; ++r)
        for (int32_t c = 0; c < W; ++c)
            if (r < 4 || r > H - 5 || c < 4 || c > W - 5)
                work[r * W + c] = kFlat;
    if (blocks <= 3 || finger_judge_border_average(image, H, W) < kBorderBandFloor)
        return kFingerJudgeNoFinger;

    for (int32_t r = 2; r <= H - 2; ++r)
        for (int32_t c = 2; c <= W - 2; ++c)
            work[r * W + c] = window_is_flat(image, H, W, r, c) ? kFlat : kTexture;
    stage_tap_image_u8("judge.texture", work, W, H);

    const int32_t inner = (H - 8) * (W - 8);
    if (count_inner(work, H, W, kTexture) * 100 / inner < 15)
        return kFingerJudgeNoFinger;
    grow_texture(work, integral, H, W, 5, H - 6, 5, W - 6, 5, 111);
    stage_tap_image_u8("judge.texture_grown", work, W, H);
    grow_texture(work, integral, H, W, 2, H - 3, 2, W - 3, 2, 25);
    stage_tap_image_u8("judge.texture_filled", work, W, H);
    int32_t coverage = count_inner(work, H, W, kTexture) * 100 / inner;
    return coverage >= 95 ? 100 : coverage;
}

void put_i32(uint8_t* p, int32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i));
}

// Takes a zeroed state buffer of the expanded size when it does not exist yet.
bool ensure_buffer(uint8_t*& buffer)
{
    if (!buffer)
        buffer = static_cast<uint8_t*>(alg_heap_alloc(static_cast<size_t>(g_alg.expand_rows) * g_alg.expand_cols, 1));
    return buffer != nullptr;
}

// The darkness test of the tall narrow sensors: false when the image is too dark.
bool passes_darkness(const uint8_t* image, int32_t H, int32_t W, int32_t coverage, int32_t dark, int64_t dark_sum,
                     int64_t total_sum)
{
    block_grey_result stats;
    block_grey_stats(image, H, W, &stats);
    int32_t w = stats.darkest_mean, v = stats.second_brightest_variance, u = band_contrast(stats.histogram);
    int64_t pixels = static_cast<int64_t>(H) * W;
    int64_t dark_mean = dark_sum / dark, mean = total_sum / pixels;
    return (w >= 35 || coverage >= 85 || v >= 1000) && (dark_mean >= 40 || dark <= 2 * pixels / 100 || coverage >= 90) &&
           u >= 5 && (mean >= 40 || dark_mean >= 40);
}

} // namespace

// The two outermost columns on each side (all rows) and the two outermost
// rows at top and bottom (columns 4..W-5) of the source image.
int32_t finger_judge_border_average(const uint8_t* image, int32_t H, int32_t W)
{
    int64_t sum = 0;
    int32_t count = 0;
    for (int32_t r = 0; r < H; ++r)
        for (int32_t c : {0, 1, W - 2, W - 1}) {
            sum += image[r * W + c];
            ++count;
        }
    for (int32_t r : {0, 1, H - 2, H - 1})
        for (int32_t c = 4; c <= W - 5; ++c) {
            sum += image[r * W + c];
            ++count;
        }
    return static_cast<int32_t>(sum / count);
}

int32_t integral_image(const uint8_t* image, int32_t columns, int32_t rows, int32_t* out)
{
    // The coverage mask's integral image is the same sum; it also clears row 0.
    return integral_image_calc(image, columns, rows, out) == 0 ? 0 : -1;
}

int32_t finger_judge(const uint8_t* image, int32_t rows, int32_t columns)
{
    if (!image || rows <= 8 || columns <= 8 || (rows + 1LL) * (columns + 1LL) > kIntegralEntries)
        return -1;
    int score = 0;
    AntiFingerCheck50(image, columns, rows, &score);
    stage_tap_values("judge.finger_network", &score, 1);
    if (score < kFingerScoreCut)
        return kFingerJudgeNoFinger;
    int32_t blocks = block_presence_test(image, rows, columns, kBlockThreshold, kBlockMargin);
    stage_tap_values("judge.presence_blocks", &blocks, 1);
    if (blocks < 2)
        return kFingerJudgeNoFinger;
    auto* work = static_cast<uint8_t*>(malloc(static_cast<size_t>(rows) * columns));
    auto* integral = static_cast<int32_t*>(calloc(1, kIntegralBytes));
    int32_t coverage = kFingerJudgeNoMemory;
    if (work && integral)
        coverage = measure_coverage(image, rows, columns, blocks, work, integral);
    stage_tap_values("judge.finger_coverage", &coverage, 1);
    free(work);
    free(integral);
    return coverage;
}

void block_grey_stats(const uint8_t* image, int32_t rows, int32_t columns, block_grey_result* out)
{
    // Columns 2..33 of a narrower image run on into the next row; a pixel
    // beyond the image's end reads as 255 (nothing touches there).
    const int64_t end = static_cast<int64_t>(rows) * columns;
    auto pixel = [&](int32_t r, int32_t c) -> int32_t {
        int64_t i = static_cast<int64_t>(r) * columns + c;
        return i < end ? image[i] : 255;
    };
    int32_t means[8], order[8];
    for (int32_t k = 0; k < 8; ++k) {
        int32_t sum = 0;
        for (int32_t r = 20 * k; r < 20 * k + 20; ++r)
            for (int32_t c = 2; c <= 33; ++c)
                sum += pixel(r, c);
        means[k] = sum / kBlockPixels;
        order[k] = k;
    }
    // Ascending by mean: the largest remaining moves to the end; among equal
    // means the one standing last moves.
    for (int32_t end_at = 7; end_at > 0; --end_at) {
        int32_t largest = 0;
        for (int32_t i = 1; i <= end_at; ++i)
            if (means[order[i]] >= means[order[largest]])
                largest = i;
        int32_t t = order[largest];
        order[largest] = order[end_at];
        order[end_at] = t;
    }
    out->darkest_mean = means[order[0]];
    int32_t bright = order[6];
    int64_t squares = 0;
    for (int32_t r = 20 * bright; r < 20 * bright + 20; ++r)
        for (int32_t c = 2; c <= 33; ++c) {
            int32_t d = pixel(r, c) - means[bright];
            squares += d * d;
        }
    out->second_brightest_variance = static_cast<int32_t>(squares / kBlockPixels);
    memset(out->histogram, 0, sizeof out->histogram);
    int32_t fourth = order[3];
    for (int32_t r = 20 * fourth; r < 20 * fourth + 20; ++r)
        for (int32_t c = 2; c <= 33; ++c)
            out->histogram[pixel(r, c)]++;
}

int32_t band_mean(const int32_t histogram[256], int32_t lo, int32_t hi)
{
    // Sum of the grey values of the n brightest pixels.
    auto brightest_sum = [histogram](int32_t n) {
        int64_t sum = 0;
        int32_t taken = 0;
        for (int32_t g = 255; g >= 0 && taken < n; --g) {
            int32_t take = histogram[g] < n - taken ? histogram[g] : n - taken;
            sum += static_cast<int64_t>(take) * g;
            taken += take;
        }
        return sum;
    };
    int32_t a = lo * kBlockPixels / 100, b = hi * kBlockPixels / 100;
    if (b <= a)
        return 0;
    return static_cast<int32_t>((brightest_sum(b) - brightest_sum(a)) / (b - a));
}

int32_t band_contrast(const int32_t histogram[256]) { return band_mean(histogram, 5, 10) - band_mean(histogram, 90, 95); }

int32_t judge_verdict(const uint8_t* image, int32_t rows, int32_t columns, int32_t quality, int32_t coverage,
                      int32_t base)
{
    const int32_t select = g_alg.param.alg_select;
    const int32_t qt = g_alg.param.quality_threshold, ct = g_alg.param.coverage_threshold;
    if (quality <= qt && coverage <= ct)
        return JUDGE_LOW_BOTH;
    if (quality <= qt)
        return JUDGE_LOW_QUALITY;
    if (coverage <= ct)
        return JUDGE_LOW_COVERAGE;

    const int64_t pixels = static_cast<int64_t>(rows) * columns;
    int64_t white = 0, dark = 0, dark_sum = 0, total = 0;
    for (int64_t i = 0; i < pixels; ++i) {
        uint8_t v = image[i];
        white += v > 245;
        if (v < 128) {
            ++dark;
            dark_sum += v;
        }
        total += v;
    }
    const int64_t white_limit = static_cast<int64_t>(g_alg.param.g_water_detect_threshold) * pixels / 100;
    if (white > white_limit) {
        TRACE(TRACE_INFO, "white_total =%d,threshold=%d", static_cast<int>(white), static_cast<int>(white_limit));
        return JUDGE_SATURATED_OR_DARK;
    }
    if ((select == 3 || select == 4) && dark > 0 &&
        !passes_darkness(image, rows, columns, coverage, static_cast<int32_t>(dark), dark_sum, total)) {
        TRACE(TRACE_INFO, "image is over black ");
        return JUDGE_SATURATED_OR_DARK;
    }
    // Kept as designed: a quality measure that could not run (3) reads as the
    // verdict "low quality and coverage".
    return base;
}

int32_t imageQualityJudge(uint8_t* image, int32_t rows, int32_t columns, int32_t, int32_t, int32_t* quality,
                          int32_t* coverage)
{
    const int32_t select = g_alg.param.alg_select;
    if (!image || !quality || !coverage || !ensure_buffer(g_alg.image_mask) || !size_fits(select, rows, columns))
        return -1;
    memset(g_alg.image_mask, 0, static_cast<size_t>(g_alg.expand_rows) * g_alg.expand_cols);
    if (!ensure_buffer(g_alg.expanded_image))
        return -1;
    memset(g_alg.expanded_image, 0, static_cast<size_t>(g_alg.expand_rows) * g_alg.expand_cols);
    if (int32_t r = vx_image_extend(image, rows, columns, g_alg.expand_rows, g_alg.expand_cols, g_alg.expanded_image);
        r != 0)
        return r < 0 ? r : -r;
    stage_tap_image_u8("judge.expanded", g_alg.expanded_image, g_alg.expand_cols, g_alg.expand_rows);

    int32_t measured_coverage = 0;
    int32_t base = vx_image_quality_coverage(g_alg.expanded_image, static_cast<uint8_t>(g_alg.expand_rows),
                                             static_cast<uint8_t>(g_alg.expand_cols), &g_alg.last_quality,
                                             &measured_coverage, nullptr, nullptr, g_alg.image_mask);
    int32_t judged = finger_judge(image, rows, columns);
    if (judged < 0)
        return -1; // the finger judge could not run: a failure, not a verdict
    *quality = g_alg.last_quality;
    *coverage = judged;
    g_alg.last_coverage = judged;
    if (g_alg.g_out_detail_common) {
        put_i32(g_alg.g_out_detail_common, *quality);
        put_i32(g_alg.g_out_detail_common + 4, *coverage);
    }

    const int32_t verdict[3] = {judge_verdict(image, rows, columns, *quality, *coverage, base), *quality, *coverage};
    stage_tap_values("judge.verdict", verdict, 3);
    return verdict[0];
}
