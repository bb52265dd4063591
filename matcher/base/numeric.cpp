// The algorithm core's elementary functions. Each expression is written in
// the order the results depend on; do not regroup.
#include <cstring>

#include "base/numeric.h"

namespace {

constexpr double kInt32Limit = 2147483648.0; // 2^31

template <typename To, typename From> To bits_as(From from)
{
    static_assert(sizeof(To) == sizeof(From));
    To to;
    memcpy(&to, &from, sizeof to);
    return to;
}

// x^n for n > 0 by square-and-multiply over the bits of n, lowest first.
double powi_positive(double x, uint32_t n)
{
    double result = 1.0;
    double power = x;
    while (n) {
        if (n & 1u)
            result *= power;
        power *= power;
        n >>= 1;
    }
    return result;
}

// 1 / y after Newton steps y = y (1.5 - (x / 2) y y) from the inverse square
// root guess magic - bits(x) / 2, all in Real precision; -1 for x < 0.
template <typename Real, typename Bits> Real sqrt_by_inverse(Real x, Bits magic, int steps)
{
    if (x < 0)
        return Real(-1);
    Real y = bits_as<Real>(static_cast<Bits>(magic - (bits_as<Bits>(x) >> 1)));
    Real half = x * Real(0.5);
    for (int step = 0; step < steps; ++step)
        y = y * (Real(1.5) - half * y * y);
    return Real(1) / y;
}

} // namespace

int32_t int_abs(int32_t a) { return a < 0 ? static_cast<int32_t>(0u - static_cast<uint32_t>(a)) : a; }

uint32_t int_sqrt(uint32_t a)
{
    if (a < 2)
        return a;
    uint32_t result = 0;
    for (int n = 15; n >= 0; --n) {
        uint32_t b = 1u << n;
        uint32_t t = (b + 2 * result) << n;
        if (a >= t) {
            result += b;
            a -= t;
        }
    }
    return result;
}

double math_fabs(double x) { return x < 0 ? -x : x; }

double math_sqrt(double x) { return sqrt_by_inverse<double, uint64_t>(x, 0x5FE6EC85E7DE30DAull, 4); }

float math_sqrtf(float x) { return sqrt_by_inverse<float, uint32_t>(x, 0x5F375A86u, 3); }

int32_t math_isqrt(int32_t a)
{
    if (a < 0)
        return -1;
    return static_cast<int32_t>(math_sqrtf(static_cast<float>(a)));
}

double math_sin(double x)
{
    // Beyond int32 turns the reduction would leave a huge argument whose series
    // never ends; infinity and NaN have no sine.
    double turns = x / kMathSinTurn;
    if (!(turns < kInt32Limit && turns > -kInt32Limit - 1.0))
        return bits_as<double>(0x7FF8000000000000ull);
    int32_t k = static_cast<int32_t>(turns);
    if (x > kMathHalfPi)
        x = kMathPi - (x - k * kMathSinTurn);
    else if (x < -kMathHalfPi)
        x = -(x - k * kMathSinTurn + kMathPi);

    double term = x;
    double sum = x;
    int j = 1;
    do {
        term *= -x * x / ((j + 2) * (j + 1));
        sum += term;
        j += 2;
    } while (math_fabs(term) >= 1e-7);
    return sum;
}

float math_sinf(float x) { return static_cast<float>(math_sin(x)); }

float math_cosf(float x) { return static_cast<float>(math_sin(kMathHalfPi - x)); }

double math_ln(double x)
{
    // +infinity would never leave the reduction loop.
    if (x < 0 || math_fabs(x) < 1e-7 || x > 1.7976931348623157e308)
        return -1.0;
    int e = 0;
    if (x > 10) {
        while (x > 10) {
            x /= 10;
            e += 1;
        }
    } else {
        while (x < 0.1) {
            x *= 10;
            e -= 1;
        }
    }
    double u = (x - 1) / (x + 1);
    if (math_fabs(u) > 1)
        return -1.0;
    double term = u;
    double sum = u;
    int j = 1;
    do {
        term *= u * u * j / (j + 2);
        sum += term;
        j += 2;
    } while (math_fabs(term) >= 1e-14);
    return 2 * sum + e * kMathLn10;
}

double math_log2(double x) { return math_ln(x) / math_ln(2); }

double math_exp(double x)
{
    double r = 1 + x / 131072;
    for (int i = 0; i < 17; ++i)
        r *= r;
    return r;
}

double math_powi(double x, int32_t n)
{
    if (math_fabs(x) < 1e-7)
        return n != 0 ? 0.0 : 1.0;
    if (n == 0 || math_fabs(x - 1) < 1e-7)
        return 1.0;
    if (n < 0)
        return 1.0 / powi_positive(x, 0u - static_cast<uint32_t>(n));
    return powi_positive(x, static_cast<uint32_t>(n));
}

double math_pow(double a, double b)
{
    if (math_fabs(a) < 1e-7 && math_fabs(b) >= 1e-7)
        return 0.0;
    if (math_fabs(b) < 1e-7 || math_fabs(a - 1) < 1e-7)
        return 1.0;
    int32_t whole = math_trunc_i32(b);
    if (math_fabs(whole - b) < 1e-7)
        return math_powi(a, whole);
    return math_exp(math_ln(a) * b);
}

float math_powf(float a, float b) { return static_cast<float>(math_pow(a, b)); }
