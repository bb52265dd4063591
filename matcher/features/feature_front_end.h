// The feature front end: from one grey image of the expanded size, the
// binary ridge image and the four bit masks of a sub_template, then the
// keypoint extractor.
//
// Mask bits (every mask): element k of the row-major sequence goes to byte
// k >> 3, bit k & 7 (least significant bit first). Masks 0 to 2 sample the
// half-size image (pixel (i, j) is full-size pixel (2i, 2j)); mask 3 holds one
// bit per 4 x 4 block of the full-size image, its unused slot bytes 0xFF.
#pragma once

#include <cstdint>

#include "base/finger_object.h"

// Binary ridge image of `grey` into `out` (same size): min-max normalised,
// Gabor-filtered along the ridges, thresholded at the median grey level of
// the pixels where `mask` is non-zero (255 above, 0 otherwise). 0 or 3.
int32_t threshImageHist(ImgData* grey, ImgData* out, const uint8_t* mask);
// Masks 0 (> 200), 1 (> 55) and 2 (above the 205/256 quantile of the
// foreground) of the half-size `source` / `adaptive_source`. Only flag 1 is
// used. 0 or 3.
int32_t get_binary_image(int32_t flag, const uint8_t* source, const uint8_t* adaptive_source, const uint8_t* mask,
                         int32_t h, int32_t w, sub_template* out);
// Mask 3: the coarse foreground (a 4 x 4 block is 1 when at least half of
// its pixels are foreground) packed into the slot, whose other bytes of the
// mask_length are 0xFF. 0 or 3.
int32_t downsample_mask(const uint8_t* mask, int32_t h, int32_t w, uint8_t* slot);
// Keypoints, descriptors and blocks of the prepared images, by the keypoint
// extractor; passes its result through.
int32_t extractFeature(ImgData* grey, ImgData* binary, ImgData* mask, sub_template* out);

// The grey level at the 205/256 (c = 0) or 50/256 quantile of the pixels with
// a non-zero mask byte, taking the nearer of two neighbouring levels.
int32_t quantile_threshold(const uint8_t* image, const uint8_t* mask, int32_t rows, int32_t cols, int32_t c);
// Packs pixel > threshold for rows x cols pixels: the quantile when
// `adaptive` is set and a mask is given, else 55 (c != 0) or 200 (c = 0).
void pack_threshold_bits(const uint8_t* pixels, const uint8_t* mask, uint8_t* bits, int32_t rows, int32_t cols,
                         int32_t adaptive, int32_t c);
// Packs n values (0 or 1) into bits; the last partial byte holds only the
// remaining values, its other bits 0.
void pack_bits(const uint8_t* values, int32_t n, uint8_t* bits);
