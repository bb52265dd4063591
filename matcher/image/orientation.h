// Ridge orientation map and the oriented line filters.
//
// Images are 8-bit, row-major, stride = width. An orientation code is one
// byte per pixel, 0..179: the ridge direction in degrees from the column axis
// (x, to the right) toward the row axis (y, downward); 0 horizontal ridges,
// 90 vertical ridges, 45 ridges running down to the right. Work buffers come
// from the algorithm's memory pool and are released before return.
#pragma once

#include <cstdint>

// One of the twelve 15-degree direction bins: floor((code + 7) / 15) mod 12.
int32_t orientation_bin(uint8_t code);
// Bin across the ridge: (bin + 6) mod 12.
int32_t orientation_bin_across(uint8_t code);

// Seven tap offsets of a line through the pixel in each direction bin, in
// weight order.
struct line_tap {
    int8_t dx; // along the columns
    int8_t dy; // along the rows, downward
};
extern const line_tap line_offset_table[12][7];

// Half-size image for step 2: interior pixels are the 1-2-1 weighted 3 x 3
// mean around source pixel (step i, step j), >> 4; the border of the
// destination is sampled from the source's edge. Writes only inside
// dst_width x dst_height.
void downsample_u8(const uint8_t* src, int32_t width, int32_t height, uint8_t* dst, int32_t dst_width,
                   int32_t dst_height, int32_t step);

// Doubled-angle Sobel terms P = 2 gx gy and Q = gx^2 - gy^2 of every pixel
// not on the outermost rows and columns (those are not written; pass zeroed
// planes). Null pointers or sizes <= 0 do nothing.
void sobel_orientation_terms(const uint8_t* src, int32_t* p, int32_t* q, int32_t rows, int32_t cols);

// Sum (no division) over the (2r + 1)^2 window centred on each value, values
// outside counting as 0; the sums wrap at 32 bits. 0, or 3 for bad arguments
// or no memory.
int32_t vx_meanboxfilter(const int32_t* src, int32_t rows, int32_t cols, int32_t* dst, int32_t radius);

// Angle in degrees, 0 up to 360, of the doubled-angle vector with abscissa
// x_term and ordinate y_term (the box sums of P and Q), by the polynomial
// arctangent of the algorithm (error within about 0.01 degree).
float orientation_angle(int32_t x_term, int32_t y_term);
// Orientation code of that vector: o = floor(angle / 2 + 0.5), code
// 135 - o for o <= 135, else 315 - o.
uint8_t orientation_code(int32_t x_term, int32_t y_term);

// Orientation codes of a half-size image, each written to the 2 x 2 block of
// the full-size map (row stride full_width) above and left of twice its
// position; pixels beyond full_width or full_height are not written. 0, or 3.
int32_t vx_getOrientMap_BOX(const uint8_t* half, int32_t half_width, int32_t half_height, uint8_t* map,
                            int32_t full_width, int32_t full_height, int32_t radius);

// Weighted mean (1, 2, 4, 8, 4, 2, 1) along the ridge line of every pixel,
// over the taps inside the image. Source and destination may be the same.
// 0, or 3 for bad arguments or no memory.
int32_t vx_gabor_hw(const uint8_t* src, int32_t rows, int32_t cols, uint8_t* dst, const uint8_t* map);

// In place: plain mean along the ridge, then the ridge-enhancing weights
// (-3, -1, 3, 9, 3, -1, -3) across it, clamped to 0..255. 0, or 3.
int32_t vx_gaborEx(uint8_t* image, int32_t rows, int32_t cols, const uint8_t* map);

// Half-size image, orientation map (radius 6) and vx_gabor_hw from src into
// dst. 0, or 3 when a work buffer cannot be taken or the map fails (dst is
// then untouched).
int32_t vx_orient_filter(const uint8_t* src, int32_t rows, int32_t cols, uint8_t* dst);
