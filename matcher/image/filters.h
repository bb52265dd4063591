// Neighbourhood filters of the algorithm core on 8-bit and single-precision
// images: Gaussian smoothing, the Laplacian, the box mean, and dilation and
// erosion, with the border modes and kernels they share.
//
// Images are one channel, row-major, rows back to back (stride = columns).
// Work buffers come from the algorithm's memory pool and are released before
// return. Destination and source may be the same image. Every filter returns
// 0 on success and 3 on a null pointer, a size it cannot handle or a work
// buffer the pool cannot give; on 3 the destination is untouched.
#pragma once

#include <cstdint>

// Border types of the filters.
enum filter_border {
    BORDER_REPLICATE = 0,   // aaa|abcd|ddd
    BORDER_REFLECT = 1,     // cba|abcd|dcb
    BORDER_REFLECT_101 = 2, // dcb|abcd|cba
    BORDER_WRAP = 3,        // bcd|abcd|abc
    BORDER_CONSTANT = 4,    // the caller supplies the value
};

// Index inside 0..length-1 that position `index` of a row or column of
// `length` pixels reads under the border type; -1 for BORDER_CONSTANT outside
// the row, and for an unknown type or a length <= 0.
int32_t border_interpolate(int32_t index, int32_t length, int32_t border_type);

// Fills table[0 .. length + 2*pad - 1] with the source index of every
// position of a row extended by `pad` pixels on both sides (table[k] reads
// position k - pad). Types 0 to 3 only.
void border_index_table(int32_t* table, int32_t length, int32_t pad, int32_t border_type);

// Normalised 1-D Gaussian kernel of n taps. For odd n <= 7 and sigma <= 0 the
// fixed binomial kernels; otherwise the fast exponential of -(i - a)^2 / 2s^2
// with a = (n - 1) / 2 and s = sigma, or (a - 1) * 0.3 + 0.8 when sigma <= 0.
// The entries are divided by their double-precision sum.
void gaussian_kernel(float sigma, float* kernel, int32_t n);

// 8-bit Gaussian in fixed point: the kernel scaled by 256 and rounded, rows in
// 32-bit integers (border types 0 to 3), columns always reflect-101 in
// symmetric pairs; the result is (sum + 32768) >> 16, saturated to 0..255.
// Kernel size 1 copies; a size <= 0 becomes round(6 sigma + 1) made odd.
// Even sizes and border type 4 are refused with 3.
int32_t vx_gaussFilter_u8(const uint8_t* src, int32_t rows, int32_t cols, uint8_t* dst, float sigma,
                          int32_t ksize, int32_t border_type);

// Float Gaussian, separable, single-precision sums. Kernel size 1 or
// sigma <= 1e-6 copies; a size <= 0 or even becomes round(8 sigma + 1) made
// odd. Border types 0 to 3 (type 4 is refused with 3).
int32_t vx_gaussFilter_f32c1(const float* src, int32_t rows, int32_t cols, float* dst, float sigma,
                             int32_t ksize, int32_t border_type);

// Second-derivative kernel (binomial row of k - 2 taps convolved with
// 1, -2, 1) and smoothing kernel (binomial row of k taps), k odd, 3..31.
int32_t getSobelKernelsf(float* derivative, float* smoothing, int32_t ksize);

// Laplacian: D and Sm the kernels of getSobelKernelsf; rows filtered with D
// and with Sm (reflect-101), then the D rows down the columns with Sm and the
// Sm rows with D; destination = (first + second) * scale.
int32_t vx_laplacianf(const float* src, int32_t rows, int32_t cols, float* dst, int32_t ksize, float scale);

// Mean over a k x k window (k odd), reflect-101, by running sums; k = 1
// copies.
int32_t vx_boxfilter_32fc1(const float* src, int32_t rows, int32_t cols, float* dst, int32_t k);

// Maximum / minimum over the full kh x kw rectangle centred on the pixel
// (centre at kh / 2, kw / 2), rows first, reflect-101. The structuring
// element must be given but its contents are not consulted.
int32_t vx_dilate_u8(const uint8_t* src, int32_t rows, int32_t cols, uint8_t* dst, const uint8_t* element,
                     int32_t kh, int32_t kw);
int32_t vx_erode_u8(const uint8_t* src, int32_t rows, int32_t cols, uint8_t* dst, const uint8_t* element,
                    int32_t kh, int32_t kw);

// Shapes of make_struct_element.
enum struct_element_shape {
    STRUCT_RECT = 0,
    STRUCT_CROSS = 1,
    STRUCT_ELLIPSE = 2,
};
// Fills rows x cols bytes with 1 inside the shape and 0 outside; sizes below
// 2 or an unknown shape write nothing.
void make_struct_element(uint8_t* element, int32_t rows, int32_t cols, int32_t shape);
