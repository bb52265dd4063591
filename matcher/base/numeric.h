// The algorithm core's own elementary functions, used instead of the
// platform's mathematics library. Image, feature, matching and liveness
// results depend on these exact approximations, bit for bit: keep every
// operation and its order, and build without -ffast-math and with
// -ffp-contract=off (a fused multiply-add would change the last bits).
// Every function is pure.
#pragma once

#include <cstdint>

#ifdef __FAST_MATH__
#error "the matcher's numeric library must not be built with -ffast-math"
#endif

constexpr double kMathHalfPi = 1.5707963267948966;
constexpr double kMathPi = 3.141592653589793;
constexpr double kMathLn10 = 2.302585092994046;
// The full turn math_sin reduces by. It is not 2 pi (6.283185307179586); the
// results depend on this value.
constexpr double kMathSinTurn = 6.283185307179856;

int32_t int_abs(int32_t a); // INT32_MIN stays INT32_MIN
// floor(sqrt(a)), bit by bit.
uint32_t int_sqrt(uint32_t a);
double math_fabs(double x);
// Square root through the inverse-square-root bit trick: -1 for x < 0.
double math_sqrt(double x); // 0x5FE6EC85E7DE30DA, four Newton steps
float math_sqrtf(float x);  // 0x5F375A86, three Newton steps in float
int32_t math_isqrt(int32_t a); // -1 for a < 0
// Sine by a Taylor series after reduction; NaN for arguments that are not
// finite or whose turn count leaves int32.
double math_sin(double x);
float math_sinf(float x);
float math_cosf(float x);
// Natural logarithm by reduction to [0.1, 10] and the atanh series: -1 for
// x < 0, |x| < 1e-7 and +infinity.
double math_ln(double x);
double math_log2(double x);
// (1 + x / 2^17) squared seventeen times.
double math_exp(double x);
double math_powi(double x, int32_t n);
double math_pow(double a, double b);
float math_powf(float a, float b);

// Truncation of a double toward zero, saturated to the int32 range (NaN: 0).
// Inline, as math_floor and math_round_half_away below: the feature
// descriptors call them a few thousand times per keypoint.
inline int32_t math_trunc_i32(double x)
{
    constexpr double kInt32Limit = 2147483648.0; // 2^31
    if (x != x)
        return 0;
    if (x >= kInt32Limit)
        return INT32_MAX;
    if (x <= -kInt32Limit - 1.0)
        return INT32_MIN;
    return static_cast<int32_t>(x);
}

// Truncation toward zero, minus 1 for a negative x whose fraction, taken in
// single precision, is not zero.
inline int32_t math_floor(double x)
{
    int32_t i = math_trunc_i32(x);
    float fraction = static_cast<float>(static_cast<double>(i) - x);
    if (x < 0 && fraction != 0.0f && i != INT32_MIN)
        return i - 1;
    return i;
}

// math_floor of a float within the int range (the caller knows it is):
// truncation is exact there, and a negative float with a fraction lies
// below its truncation (the fraction math_floor tests is then not zero).
inline int32_t math_floor_in_range(float v)
{
    const auto whole = static_cast<int32_t>(v);
    return v < static_cast<float>(whole) ? whole - 1 : whole;
}

// math_floor of a float, the same value in fewer steps; outside the int
// range math_floor decides.
inline int32_t math_floor_float(float v)
{
    if (!(v > -2147483648.0f && v < 2147483648.0f))
        return math_floor(v);
    return math_floor_in_range(v);
}

// The nearest integer of a float, halves away from zero: the value of
// static_cast<int>(std::round(static_cast<double>(v))), without the library
// call. Within the int range the float's fraction v - trunc(v) is exact, so
// comparing it with one half decides as round does; outside it the library
// decides as before.
inline int32_t math_round_half_away(float v)
{
    if (!(v > -2147483648.0f && v < 2147483648.0f))
        return static_cast<int32_t>(__builtin_round(static_cast<double>(v)));
    const auto whole = static_cast<int32_t>(v);
    const float fraction = v - static_cast<float>(whole);
    if (fraction >= 0.5f)
        return whole + 1;
    if (fraction <= -0.5f)
        return whole - 1;
    return whole;
}
