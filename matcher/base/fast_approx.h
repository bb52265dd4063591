// Fast approximations the stored features and decisions depend on. They are
// kept as they are, not replaced by exact functions: results must match bit
// for bit. Build without -ffast-math and with -ffp-contract=off.
#pragma once

#include <cstdint>
#include <cstring>

// Inverse square root by the bit trick: the float whose bit pattern is
// 0x5F3759DF minus half the bit pattern of x (arithmetic shift), refined by
// one Newton step y * (1.5 - 0.5 * x * y * y), all in single precision. The
// subtraction wraps in unsigned arithmetic (same bits as the 32-bit signed
// form, defined for every x).
inline float fast_inverse_sqrt(float x)
{
    int32_t i;
    std::memcpy(&i, &x, sizeof i);
    const uint32_t bits = 0x5F3759DFu - static_cast<uint32_t>(i >> 1);
    float y;
    std::memcpy(&y, &bits, sizeof y);
    return y * (1.5f - 0.5f * x * y * y);
}

// Square root as x times the fast inverse square root (0 for 0).
inline float fast_sqrt(float x) { return x * fast_inverse_sqrt(x); }

// Schraudolph's exponential: the double whose high 32 bits are the truncated
// value of x * 2^20 / ln 2 + 1072632447 and whose low 32 bits are 0. Where
// that integer would leave the exponent range of a finite positive double,
// it is held at 0 (the result is 0.0: e^x is below the smallest normal
// double) or at 0x7FF00000 (+infinity) instead of producing a negative
// number, a NaN or an out-of-range conversion.
inline double fast_exp(double x)
{
    const double v = x * 1512775.3951951857 + 1072632447.0;
    uint32_t high;
    if (!(v > 0.0))
        high = 0; // also NaN
    else if (v >= 2146435072.0)
        high = 0x7FF00000u;
    else
        high = static_cast<uint32_t>(v);
    const uint64_t bits = static_cast<uint64_t>(high) << 32;
    double out;
    std::memcpy(&out, &bits, sizeof out);
    return out;
}
