// Block-spectrum finger presence test.
//
// A finger on the sensor shows a strong periodic ridge pattern; an empty
// sensor, a smudge or noise does not. Five 32 x 32 blocks of the image (four
// near the corners, one in the centre) are transformed with the fixed-point
// FFT, and the strongest low-frequency magnitude of each is compared with its
// mean high-frequency magnitude. Every call uses its own scratch on the
// stack; nothing is shared between calls.
#pragma once

#include <cstdint>

constexpr int32_t kPresenceBlock = 32;       // block side
constexpr int32_t kPresenceMap = 24;         // side of the magnitude map
constexpr int32_t kPresenceBlocks = 5;       // top left, top right, centre, bottom left, bottom right
constexpr int32_t kPresenceStrongRatio = 15; // a ratio above this marks a strong block

// A complex spectrum value.
struct spectrum_pair {
    int32_t re;
    int32_t im;
};

// Number of blocks (0..5) whose ratio exceeds `threshold`, or -1 when only
// blocks along one edge of the sensor show a clear ridge frequency. `cols` is
// the row stride. -2 for a null image, a negative margin or an image smaller
// than a block plus the margin on both sides (nothing is read).
int32_t block_presence_test(const uint8_t* image, int32_t rows, int32_t cols, int32_t threshold, int32_t margin);

// The decision of block_presence_test from the five ratios (table order).
int32_t block_presence_decide(const int32_t ratios[kPresenceBlocks], int32_t threshold);

// Ratio peak / noise of each block in table order, -1 where the noise is 0.
// The caller checks the sizes.
void block_spectrum_ratios(const uint8_t* image, int32_t cols, int32_t rows, int32_t ratios[kPresenceBlocks],
                           int32_t margin);

// 2-D transform of an n x n block (n a power of two, 2..128): rows, then
// columns, each with its integer mean removed first.
void block_fft_2d(const int32_t* block, spectrum_pair* spectrum, int32_t n);

// Swaps opposite quadrants so that frequency 0 lands at (n / 2, n / 2).
void spectrum_shift(spectrum_pair* spectrum, int32_t n);

// M(r, c) = integer root of re^2 + im^2 at shifted row s(r) and column s(c),
// s(i) = i + 3 below 12 and i + 5 from 12: the map leaves out the three
// outermost rows and columns on each side and the two through the centre.
// n must be 32 and out_n 24.
void spectrum_magnitudes(const spectrum_pair* spectrum, int32_t* out, int32_t n, int32_t out_n);

// In-place fixed-point FFT of `count` pairs (a power of two, 2..128).
void fft_pairs(spectrum_pair* pairs, int32_t count);
