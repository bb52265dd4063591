// Block-spectrum finger presence test.
#include "image/block_presence.h"

#include <cstddef>

#include "base/fft_int.h"
#include "base/numeric.h"

namespace {

constexpr int32_t kHalf = kPresenceBlock / 2;
// After the shift in source(), map indices 7..16 are rows and columns 10..14 and 17..21 of the
// shifted spectrum.
constexpr int32_t kPeakFirst = 7; // low-frequency window of the map, rows and columns 7..16
constexpr int32_t kPeakLast = 16;
constexpr int32_t kNoiseSide = 5; // high-frequency corner of the map, 5 x 5
constexpr int32_t kCentre = 2;

// The values index the origin table, ratios[] and strong[] alike, so the order here and the order
// of the origins must change together; kCentre has to stay equal to CENTRE.
enum block_index { TOP_LEFT = 0, TOP_RIGHT = 1, CENTRE = 2, BOTTOM_LEFT = 3, BOTTOM_RIGHT = 4 };

// Pairs of blocks along one edge of the sensor.
constexpr int32_t kEdgePairs[4][2] = {
    {TOP_LEFT, TOP_RIGHT}, {TOP_LEFT, BOTTOM_LEFT}, {TOP_RIGHT, BOTTOM_RIGHT}, {BOTTOM_LEFT, BOTTOM_RIGHT}};

// The two diagonals are absent from kEdgePairs, so strong blocks at TOP_LEFT and BOTTOM_RIGHT
// alone give false.
bool contains_edge_pair(const bool strong[kPresenceBlocks])
{
    for (const auto& pair : kEdgePairs)
        if (strong[pair[0]] && strong[pair[1]])
            return true;
    return false;
}

// Integer root of re^2 + im^2. The square is formed in 64 bits: the
// magnitudes of a strong ridge block exceed 46340, whose square leaves
// int32. Below that the result is math_isqrt's.
int32_t magnitude(const spectrum_pair& z)
{
    const int64_t sq = static_cast<int64_t>(z.re) * z.re + static_cast<int64_t>(z.im) * z.im;
    // With re = im = 40000 the sum is 3200000000, past INT32_MAX, so the root is taken in float
    // and comes to about 56568.
    if (sq <= INT32_MAX)
        return math_isqrt(static_cast<int32_t>(sq));
    return static_cast<int32_t>(math_sqrtf(static_cast<float>(sq)));
}

// Subtracts the integer means of the real and of the imaginary parts.
void remove_means(spectrum_pair* pairs, int32_t count)
{
    int64_t re = 0;
    int64_t im = 0;
    for (int32_t i = 0; i < count; ++i) {
        re += pairs[i].re;
        im += pairs[i].im;
    }
    // The division truncates, so a remainder smaller than count stays in the sum: 1, 2, 4 have the
    // mean 2 and become -1, 0, 2.
    const int32_t mean_re = static_cast<int32_t>(re / count);
    const int32_t mean_im = static_cast<int32_t>(im / count);
    for (int32_t i = 0; i < count; ++i) {
        // Unsigned subtraction wraps where a signed one could overflow, which would be undefined.
        pairs[i].re = static_cast<int32_t>(static_cast<uint32_t>(pairs[i].re) - static_cast<uint32_t>(mean_re));
        pairs[i].im = static_cast<int32_t>(static_cast<uint32_t>(pairs[i].im) - static_cast<uint32_t>(mean_im));
    }
}

int32_t block_ratio(const int32_t map[kPresenceMap * kPresenceMap])
{
    // The start value is the corner cell, which also belongs to the noise square, so the peak is
    // never below map[0].
    int32_t peak = map[0];
    for (int32_t r = kPeakFirst; r <= kPeakLast; ++r)
        for (int32_t c = kPeakFirst; c <= kPeakLast; ++c)
            if (map[r * kPresenceMap + c] > peak)
                peak = map[r * kPresenceMap + c];
    int64_t sum = 0;
    for (int32_t r = 0; r < kNoiseSide; ++r)
        for (int32_t c = 0; c < kNoiseSide; ++c)
            sum += map[r * kPresenceMap + c];
    const int64_t noise = sum / (kNoiseSide * kNoiseSide);
    // A noise sum under 25 truncates to a mean of 0 and gives -1 instead of a division by zero; a
    // flat block ends here and cannot exceed a threshold of 0 or more. With a peak of 900 and a
    // sum of 2510 the mean is 100 and the ratio 9.
    return noise == 0 ? -1 : static_cast<int32_t>(peak / noise);
}

} // namespace

void fft_pairs(spectrum_pair* pairs, int32_t count)
{
    // Scratch of this call: real parts, then imaginary parts.
    int32_t scratch[2 * kFftMaxCount] = {};
    if (count < 2 || count > kFftMaxCount)
        return;
    int32_t* re = scratch;
    int32_t* im = scratch + count;
    for (int32_t i = 0; i < count; ++i) {
        re[i] = pairs[i].re;
        im[i] = pairs[i].im;
    }
    // The transform works on the scratch copy, so a failure leaves the caller's pairs as they
    // were.
    if (fft_int(re, im, count) != 0)
        return;
    for (int32_t i = 0; i < count; ++i)
        pairs[i] = {re[i], im[i]};
}

void block_fft_2d(const int32_t* block, spectrum_pair* spectrum, int32_t n)
{
    spectrum_pair line[kFftMaxCount];
    if (n < 2 || n > kFftMaxCount)
        return;
    for (int32_t r = 0; r < n; ++r) {
        for (int32_t c = 0; c < n; ++c)
            line[c] = {block[r * n + c], 0};
        remove_means(line, n);
        fft_pairs(line, n);
        for (int32_t c = 0; c < n; ++c)
            spectrum[r * n + c] = line[c];
    }
    // The column pass reads what the row pass stored, so the order matters. Each column is
    // gathered into line because fft_pairs needs adjacent elements, and its means are removed
    // again before the transform.
    for (int32_t c = 0; c < n; ++c) {
        for (int32_t r = 0; r < n; ++r)
            line[r] = spectrum[r * n + c];
        remove_means(line, n);
        fft_pairs(line, n);
        for (int32_t r = 0; r < n; ++r)
            spectrum[r * n + c] = line[r];
    }
}

void spectrum_shift(spectrum_pair* spectrum, int32_t n)
{
    // Swapping diagonal quadrants moves index 0 to n / 2 on both axes, putting the zero frequency
    // in the middle. n is expected to be even; for an odd n the last row and column would stay in
    // place.
    const int32_t h = n / 2;
    for (int32_t r = 0; r < h; ++r) {
        for (int32_t c = 0; c < h; ++c) {
            spectrum_pair* tl = &spectrum[r * n + c];
            spectrum_pair* br = &spectrum[(r + h) * n + c + h];
            spectrum_pair* tr = &spectrum[r * n + c + h];
            spectrum_pair* bl = &spectrum[(r + h) * n + c];
            const spectrum_pair t1 = *tl;
            *tl = *br;
            *br = t1;
            const spectrum_pair t2 = *tr;
            *tr = *bl;
            *bl = t2;
        }
    }
}

void spectrum_magnitudes(const spectrum_pair* spectrum, int32_t* out, int32_t n, int32_t out_n)
{
    if (n != kPresenceBlock || out_n != kPresenceMap)
        return;
    // Skips the outer three rows and columns and the middle indices 15 and 16: 11 maps to 14, 12
    // to 17. The constants fit one block size only, hence the size check above.
    auto source = [](int32_t i) { return i < 12 ? i + 3 : i + 5; };
    for (int32_t r = 0; r < out_n; ++r)
        for (int32_t c = 0; c < out_n; ++c)
            out[r * out_n + c] = magnitude(spectrum[source(r) * n + source(c)]);
}

// Does no bounds checks: the caller must ensure that every block lies inside the image. The centre
// block ignores margin.
void block_spectrum_ratios(const uint8_t* image, int32_t cols, int32_t rows, int32_t ratios[kPresenceBlocks],
                           int32_t margin)
{
    const int32_t b = kPresenceBlock;
    const int32_t origin[kPresenceBlocks][2] = {
        {margin, margin},                         // x, y of the top-left pixel
        {cols - margin - b, margin},
        {(cols - b) / 2, (rows - b) / 2},
        {margin, rows - b - margin},
        {cols - margin - b, rows - b - margin},
    };
    int32_t block[kPresenceBlock * kPresenceBlock];
    spectrum_pair spectrum[kPresenceBlock * kPresenceBlock];
    int32_t map[kPresenceMap * kPresenceMap];
    for (int32_t k = 0; k < kPresenceBlocks; ++k) {
        for (int32_t r = 0; r < b; ++r) {
            const uint8_t* row = image + static_cast<ptrdiff_t>(origin[k][1] + r) * cols + origin[k][0];
            for (int32_t c = 0; c < b; ++c)
                block[r * b + c] = row[c];
        }
        block_fft_2d(block, spectrum, b);
        spectrum_shift(spectrum, b);
        spectrum_magnitudes(spectrum, map, b, kPresenceMap);
        ratios[k] = block_ratio(map);
    }
}

int32_t block_presence_decide(const int32_t ratios[kPresenceBlocks], int32_t threshold)
{
    int32_t counted = 0;
    int32_t strong_count = 0;
    bool strong[kPresenceBlocks];
    for (int32_t k = 0; k < kPresenceBlocks; ++k) {
        // The same ratios are held against both limits, so one set of blocks contains the other,
        // and equal counts below mean the very same blocks.
        counted += ratios[k] > threshold;
        strong[k] = ratios[k] > kPresenceStrongRatio;
        strong_count += strong[k];
    }
    // Strong blocks only along one edge (or the centre with one other) are
    // not a finger: a finger covers the sensor.
    if (counted == 2 && strong_count == 2)
        return strong[kCentre] || contains_edge_pair(strong) ? -1 : 2;
    // The centre with two diagonal corners gives 3, with two corners of one edge -1. Three strong
    // corners without the centre fall through to the plain count.
    if (counted == 3 && strong_count == 3 && strong[kCentre])
        return contains_edge_pair(strong) ? -1 : 3;
    return counted;
}

int32_t block_presence_test(const uint8_t* image, int32_t rows, int32_t cols, int32_t threshold, int32_t margin)
{
    // Formed in 64 bits so that a huge margin cannot overflow and pass the check. At exactly this
    // size all five blocks coincide.
    const int64_t needed = kPresenceBlock + 2 * static_cast<int64_t>(margin);
    if (image == nullptr || margin < 0 || rows < needed || cols < needed)
        return -2;
    int32_t ratios[kPresenceBlocks] = {};
    // This function takes rows before cols, the callee cols before rows; both are int32_t, so the
    // compiler would not notice a swap.
    block_spectrum_ratios(image, cols, rows, ratios, margin);
    return block_presence_decide(ratios, threshold);
}
