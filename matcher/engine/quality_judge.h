// The image quality judge (the `imageQualityJudge` slot of Ialgorithm) and
// the finger judge behind its coverage.
#pragma once

#include <cstdint>

// Verdicts of imageQualityJudge.
enum : int32_t {
    JUDGE_GOOD = 0,
    JUDGE_LOW_QUALITY = 1,
    JUDGE_LOW_COVERAGE = 2,
    JUDGE_LOW_BOTH = 3,
    JUDGE_SATURATED_OR_DARK = 4,
};

// Judges an image of `rows` x `columns` and leaves the expanded image, its
// mask, the quality and the coverage in the algorithm state for the
// enrollment and identification steps that follow. The image's sides must
// both match the sensor geometry of `alg_select` (any size up to the finger
// judge's limit for alg_select 5). A verdict above, or a negative failure:
// -1 for a size that does not fit, a buffer that cannot be allocated or a
// failed finger judge; -2 or -3 when the image extension fails (its code,
// negated).
int32_t imageQualityJudge(uint8_t* image, int32_t rows, int32_t columns, int32_t resolution_x,
                          int32_t resolution_y, int32_t* quality, int32_t* coverage);

// The verdict from a measured quality and coverage (steps after the
// measures): low quality/coverage, then too many saturated pixels, then, for
// the tall narrow sensors (alg_select 3 and 4), too dark an image; otherwise
// `base`, the result of the quality measure.
int32_t judge_verdict(const uint8_t* image, int32_t rows, int32_t columns, int32_t quality, int32_t coverage,
                      int32_t base);

// Coverage percent of ridge texture on the sensor (0..94, or 100),
// kFingerJudgeNoFinger when no finger is found; -1 for a missing image, a
// side of 8 pixels or less or an image too large for the integral buffer;
// kFingerJudgeNoMemory when the work areas cannot be allocated.
constexpr int32_t kFingerJudgeNoFinger = 0;
constexpr int32_t kFingerJudgeNoMemory = -2;
int32_t finger_judge(const uint8_t* image, int32_t rows, int32_t columns);

// The finger judge's border band: the integer mean of the two outermost
// columns on each side (all rows) and the two outermost rows at top and
// bottom (columns 4..W-5). Below 90 the judge finds no finger.
int32_t finger_judge_border_average(const uint8_t* image, int32_t H, int32_t W);

// (rows + 1) x (columns + 1) running sums: entry (r + 1, c + 1) is the sum
// of rows 0..r, columns 0..c; row 0 and column 0 are zero.
// 0, or -1 for a missing image or output.
int32_t integral_image(const uint8_t* image, int32_t columns, int32_t rows, int32_t* out);

// Grey statistics of eight 20 x 32 blocks (rows 20k..20k+19, columns 2..33,
// `columns` as row stride): the darkest block mean, the variance of the
// second brightest block, and the histogram of the fourth darkest block.
struct block_grey_result {
    int32_t darkest_mean;
    int32_t second_brightest_variance;
    int32_t histogram[256];
};
void block_grey_stats(const uint8_t* image, int32_t rows, int32_t columns, block_grey_result* out);

// Mean of the pixels ranked lo..hi percent from the brightest of a 640-pixel
// block histogram, and the spread between the bright and the dark band.
int32_t band_mean(const int32_t histogram[256], int32_t lo, int32_t hi);
int32_t band_contrast(const int32_t histogram[256]);
