// Frame clean-up of the matcher library: block denoise (`AntiNoise`),
// multi-frame fusion (`Multi_Frame_Average`, `MultiAntiNoise`) and column
// line removal (`RemoveLine`), with the internal steps they share.
//
// Images are 8-bit grey, one channel, row-major, stride = width. Every
// function works on caller-owned pixels in place and frees whatever it
// allocated before it returns. None is re-entrant with respect to the pixels
// it is given, but none keeps static state, so calls on different images may
// run at once.
#pragma once

#include <cstddef>
#include <cstdint>

#include "matcher/DllVxMatcher.h"

// The four exports (AntiNoise, Multi_Frame_Average, MultiAntiNoise,
// RemoveLine) are declared in the library's public header.

// ---- Block denoise ----------------------------------------------------------

// Length of the horizontal blocks and weight of their left and right edge
// terms, chosen from the image size.
struct noise_block_geometry {
    int length;
    int edge_weight;
};
noise_block_geometry anti_noise_geometry(int w, int h);

// One denoise pass from `src` into `dst` (both w x h, distinct). Returns the
// pass's noise measure (sum of the block corrections, saturated at INT_MAX).
int anti_noise_pass(const uint8_t* src, uint8_t* dst, int w, int h);

// Mean grey level of the pixels whose rank from the brightest lies between
// `low` and `high` percent of `count` (count >= 20 so the band is not empty).
int rank_band_mean(const int32_t histogram[256], int count, int low, int high);

// The outcome of the denoise passes of one image.
struct anti_noise_outcome {
    int first;    // measure of the first pass, unscaled
    int decisive; // the measure compared with the thresholds, or that of the last pass copied
};

// The passes of `AntiNoise` through the caller's work image (w x h bytes),
// so that callers that denoise many frames allocate it once. Arguments are
// checked by the caller.
anti_noise_outcome anti_noise_run(uint8_t* image, uint8_t* work, int w, int h, int th1, int th2);

// `AntiNoise` returning the decisive measure instead of the first one.
int anti_noise_measure(uint8_t* image, int w, int h, int th1, int th2);

// ---- Column line removal ----------------------------------------------------
// Working arrays are 64 columns x h rows of 32-bit values, grey x 256.

constexpr int kLineWidth = 64;
constexpr int32_t kLevelSaturated = 64000; // 250.0: at or above is saturated
constexpr int32_t kLevelValidLow = 1280;   // 5.0: valid range is 1280..64000
constexpr int32_t kLevelMasked = 65280;    // 255.0: value of masked pixels
constexpr int32_t kMaskBackground = 255;   // saturated background reached from the borders
constexpr int32_t kMaskMargin = 254;       // dilation margin around it

int remove_line_worker(uint8_t* image, int w, int h, int step_flag);
void saturation_mask(const int32_t* a, int32_t* m, int h);
void dilate_mask(int32_t* m, int h, int radius);
// `samples` is a work area of h values.
void column_level_correction(const int32_t* a, const int32_t* m, int32_t* b, int h, int32_t* samples);
void block_step_equalise(int32_t* b, const int32_t* m, int h);
// Uses `scratch` (64 x h) for the line strengths.
void adaptive_line_smooth(const int32_t* b, int32_t* a, int32_t* scratch, int h);
// Counting sort by whole grey level: rewrites the samples in descending
// order as bin * 256. Samples are 0..65535.
void sort_by_level(int32_t* samples, int count);
