// In-place fixed-point forward FFT of 2 to 128 complex values.
#pragma once

#include <cstdint>

constexpr int32_t kFftMaxCount = 128;

// X[k] = sum over n of z[n] e^(-2 pi i n k / count), z = re + i im, up to the
// fixed-point rounding: values are scaled by 32, twiddles are Q7 (e^(-2 pi i k
// / 128) rounded to 1/128), products are floored by 7 bits and the result is
// shifted back by 5. Returns 0, or 2 with the arrays untouched when count is
// not a power of two from 2 to 128 or an array is missing.
int32_t fft_int(int32_t* re, int32_t* im, int32_t count);
