// Row and column convolutions of the separable filters, over border index
// tables computed once per call.
//
// Summation order, on which the floating-point results depend bit for bit:
// a filter runs the row pass over the whole image first, then the column
// pass over the row pass's result. In both passes here each output is one
// sum that starts at 0 and adds the taps one at a time in kernel order, k = 0
// first (the leftmost or topmost source position first); each product is
// rounded to the sum's type before it is added (no fused multiply-add: the
// matcher is built with -ffp-contract=off), and no taps are regrouped. The
// Laplacian forms its own column sums in the same order. Sums of integers
// (the 8-bit Gaussian with integer weights, the box filter's running sums in
// double precision) are exact, so their order does not matter; the 8-bit
// Gaussian's column pass adds symmetric taps in pairs.
#pragma once

#include <cstddef>
#include <cstdint>

// Source column and row indices of the positions of an image extended by
// `pad` pixels on every side (see border_index_table), taken from the pool.
struct border_tables {
    int32_t* cols; // cols + 2 pad entries
    int32_t* rows; // rows + 2 pad entries
};

// Takes and fills both tables; false, holding nothing, when the pool cannot
// give them. Border types 0 to 3.
bool border_tables_take(border_tables* tables, int32_t rows, int32_t cols, int32_t pad, int32_t col_border,
                        int32_t row_border);
void border_tables_release(border_tables* tables);

// The outputs [*begin, *end) of a row whose n taps all read the row in
// place: the table maps their positions x + k to x + k - n / 2.
void direct_taps(const int32_t* table, int32_t cols, int32_t n, int32_t* begin, int32_t* end);

// dst[y][x] = sum over k of kernel[k] * src[y][table[x + k]], for every row,
// summed in Sum, taps in kernel order; table holds cols + n - 1 source column
// indices. dst must not overlap src. The outputs away from the borders take
// their taps one at a time for the whole span side by side (each output still
// adds its own taps in kernel order, from 0), so that the compiler can work
// on several of them at once.
// Always inlined, so that a caller compiled for a wider instruction set
// works on more outputs at once.
template <typename Pixel, typename Weight, typename Sum>
[[gnu::always_inline]] inline void convolve_rows(const Pixel* src, int32_t rows, int32_t cols, const Weight* kernel, int32_t n,
                   const int32_t* table, Sum* dst)
{
    int32_t begin = 0, end = 0;
    direct_taps(table, cols, n, &begin, &end);
    const int32_t pad = n / 2;
    for (int32_t y = 0; y < rows; ++y) {
        const Pixel* row = src + static_cast<ptrdiff_t>(y) * cols;
        Sum* out = dst + static_cast<ptrdiff_t>(y) * cols;
        const auto through_table = [&](int32_t x) {
            Sum sum = 0;
            for (int32_t k = 0; k < n; ++k)
                sum += kernel[k] * row[table[x + k]];
            out[x] = sum;
        };
        for (int32_t x = 0; x < begin; ++x)
            through_table(x);
        for (int32_t x = end; x < cols; ++x)
            through_table(x);
        for (int32_t x = begin; x < end; ++x)
            out[x] = 0;
        for (int32_t k = 0; k < n; ++k) {
            const Weight weight = kernel[k];
            const int32_t shift = k - pad;
            for (int32_t x = begin; x < end; ++x)
                out[x] += weight * row[x + shift];
        }
    }
}

// Both passes of a single-precision filter: convolve_rows from src into
// tmp over tables->cols, then tmp's columns into dst, dst[y][x] = sum over k
// of kernel[k] * tmp[tables->rows[y + k]][x] (each output from 0, taps in
// kernel order, a row of outputs side by side). The passes come in two
// builds with the same results (base/processor_builds.h): the AVX build
// works on eight outputs at once instead of four. tmp and dst must not
// overlap src or each other.
void separable_passes_f32(const float* src, int32_t rows, int32_t cols, const float* kernel, int32_t n,
                          const border_tables* tables, float* tmp, float* dst);
