// The keypoint extractor and its stages: a single-octave scale space (base
// blur 1.2, ratio 2.8 per ten layers), difference extrema without a contrast
// test, candidates ranked by their curvature ratio, and two descriptors per
// keypoint stored as bits.
#pragma once

#include <cstdint>

#include "base/finger_object.h"

constexpr int kScaleSpaceLevels = 13; // levels 0..9 become differences, 10..12 stay Gaussian
constexpr int kSigmaSteps = 12;
constexpr int kMaxCandidates = 500;
constexpr int kMainDescriptorLength = 128; // 4 x 4 cells x 8 orientation bins
constexpr int kAuxDescriptorLength = 80;   // 4 x 4 cells x 5 Haar-like sums
constexpr int kDescriptorCells = 16;       // `descr_blk_num`
constexpr int kAuxDescriptorLevel = 9;     // the difference level the auxiliary descriptor samples

struct ScaleSpaceLevel {
    int32_t width;
    int32_t height;
    float* data; // width x height, row-major
};

// A candidate keypoint.
struct Keypoint {
    float size;
    int32_t octave; // always 0
    int32_t layer;  // 1..10
    float angle;    // degrees, 0 up to 360
    float x;        // column
    float y;        // row
    float curvature_ratio;
};
static_assert(sizeof(Keypoint) == 28);

struct KeypointList {
    uint16_t count;
    Keypoint items[kMaxCandidates];
};

// The whole extraction into `out`: up to 200 points (the caller cleared the
// points and their count) and the binary blocks. 0, or 3 (see the source for
// which failures end it with 0 and which with 3).
int32_t generateFeatureEx(ImgData* source, sub_template* out, ImgData* binary, ImgData* mask);

// ---- Scale space (scale_space.cpp) ----------------------------------------------
// The twelve blur increments between neighbouring levels.
void sigma_table(float sigma[kSigmaSteps]);
// Level 0 holds the base image already; level i is level i - 1 blurred by
// sigma[i - 1] (a level the filter cannot produce stays as it was: zero).
void buildGaussianPyramidEx(ScaleSpaceLevel levels[kScaleSpaceLevels], const float sigma[kSigmaSteps]);
// Level i := level i + 1 - level i for i = 0..9.
void difference_images(ScaleSpaceLevel levels[kScaleSpaceLevels]);
// Central-difference gradient magnitude and direction (units of 10 degrees,
// 0 up to 36) of the interior pixels of `image`; the border stays 0.
void gradient_images(const float* image, int32_t w, int32_t h, float* magnitude, float* orientation);

// ---- Detection (keypoint_detection.cpp) -------------------------------------------
// Oriented candidates of the scale-space extrema, appended to `list`.
void findPeaksExPre(const ScaleSpaceLevel levels[kScaleSpaceLevels], const float* magnitude,
                    const float* orientation, KeypointList* list, int32_t ic_type);
// Drops every candidate whose truncated size, angle, x and y equal an earlier one's.
void removeDuplicated(KeypointList* list);
int32_t compare_curvature_ratio(const void* a, const void* b, void* context);

// ---- Descriptors (keypoint_descriptors.cpp) -----------------------------------------
// 128 floats and 16 cell flags per candidate (the first `count`). 0 or 3.
int32_t calcDescriptorsExPre(const ScaleSpaceLevel levels[kScaleSpaceLevels], const KeypointList* list,
                             float* descriptors, int32_t count, int32_t length, const float* magnitude,
                             const float* orientation, uint8_t* flags);
// 80 floats and 16 cell flags per candidate, on difference level 9. 0 or 3.
int32_t calcDescriptorauxEx(const ScaleSpaceLevel levels[kScaleSpaceLevels], const KeypointList* list,
                            float* descriptors, int32_t count, int32_t length, uint8_t* flags);
// Coverage of the 16 main-descriptor cells by the image (see the source).
void descriptor_coverage(int32_t w, int32_t h, int32_t row, int32_t col, float angle, float coverage[16]);

// ---- Descriptor bits (descriptor_bits.cpp) -----------------------------------------
// `sdescr_bits` and `sdescr_valid` of a point: per orientation bin, the cells
// above the bin's median (rank 8 of 16) set bit 7 - bin of their byte. 0 or 3.
int32_t median_quantizationLocal(const float* descriptor, int32_t length, feature_point* out, int32_t cells,
                                 const uint8_t* flags);
// `udescr_bits` and `udescr_valid` from byte 18 of a point: bit j (most
// significant first) is 1 when value j <= 0. Returns 0.
int32_t quantise_udescr(const float* descriptor, int32_t length, uint8_t* out, int32_t bytes, const uint8_t* flags);
// The element of rank n / 2 in ascending order (n <= 128); reorders `values`.
float select_rank_half(float* values, int32_t n);

// ---- Binary blocks (binary_blocks.cpp) -----------------------------------------------
// 8 bytes of the binary image around grid point (r, c): byte k samples row
// r - 7 + 2k, bit m (value 1 << m) column c - 7 + 2m, 1 where the pixel is >= 128.
void sample_binary_block(const ImgData* image, int32_t r, int32_t c, uint8_t* out, int32_t n);
// The blocks of every grid point (rows and columns 7, 14, ... inside 7 pixels
// of the border), row-major; returns how many (0 when h or w is 14 or less).
int32_t sample_block_grid(const ImgData* binary, uint8_t (*blocks)[8], int32_t capacity);
