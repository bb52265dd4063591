// Point and geometry operations of the algorithm core's image library:
// min-max normalisation, scaling to float, central-difference gradients,
// weighted sums, border extension with a constant, and nearest-neighbour and
// bilinear resizing of float images.
//
// Images are one channel, row-major, stride = columns; sizes are rows x
// columns unless a signature says otherwise (resize32Ex takes widths first).
// The point operations take no buffers, return nothing, do nothing on a null
// pointer or a size <= 0, and work in place when destination = source. The
// resizing and border-extension functions take their work buffers from the
// algorithm's memory pool and return 0, 2 for a null pointer or a bad size,
// or 3 when a buffer cannot be taken (the destination is then untouched).
#pragma once

#include <cstdint>

// Min-max normalisation into [lo, hi]: g = (hi - lo) / (max - min) (0 when
// max - min <= 1e-6), each value becomes lo - min g + v g. 8-bit and 16-bit
// results are rounded to the nearest integer (halves away from zero) and
// saturated; a constant image maps to lo.
void normalize_u8(const uint8_t* src, int32_t rows, int32_t cols, uint8_t* dst, double lo, double hi);
void normalize_s16(const int16_t* src, int32_t rows, int32_t cols, int16_t* dst, double lo, double hi);
void normalize_f32(const float* src, int32_t rows, int32_t cols, float* dst, double lo, double hi);

// d = v * scale.
void convert_u8_to_f32(const uint8_t* src, int32_t rows, int32_t cols, float* dst, float scale);

// d(x) = s(x + 1) - s(x - 1) inside each row, 0 in the first and last column.
void gradient_x_f32(const float* src, int32_t rows, int32_t cols, float* dst);
// d(y) = s(y + 1) - s(y - 1) inside each column, 0 in the first and last row.
void gradient_y_f32(const float* src, int32_t rows, int32_t cols, float* dst);

// d = a alpha + b beta + gamma per pixel.
void add_weighted_f32(const float* a, int32_t rows, int32_t cols, double alpha, const float* b, double beta,
                      double gamma, float* dst);

// The source centred in a dst_rows x dst_cols image of fill values (the
// border type is not consulted). Equal sizes copy; a smaller destination or an
// odd size difference gives 2.
int32_t vx_expandImage_s16Ex(const int16_t* src, int32_t rows, int32_t cols, int16_t* dst, int32_t dst_rows,
                             int32_t dst_cols, int32_t border_type, int16_t fill);

// Mode 0 resize_nn, mode 1 resize32Ex; any other mode does nothing and
// returns 0.
int32_t resize_f32(const float* src, int32_t src_rows, int32_t src_cols, float* dst, int32_t dst_rows,
                   int32_t dst_cols, int32_t mode);
// Nearest neighbour: source column min(floor(x * src_cols / dst_cols),
// src_cols - 1), single precision; rows likewise.
int32_t resize_nn(const float* src, int32_t src_rows, int32_t src_cols, float* dst, int32_t dst_rows,
                  int32_t dst_cols);
// Bilinear with half-pixel centres; widths first.
int32_t resize32Ex(const float* src, int32_t src_cols, int32_t src_rows, float* dst, int32_t dst_cols,
                   int32_t dst_rows);
