// Deterministic elementary functions (see det_math.h).
#include "det_math.h"

namespace {

// sin and cos of r in [-pi/4, pi/4] by their Taylor series; the first
// omitted term is below 3e-15.
double sin_series(double r)
{
    double r2 = r * r;
    double term = r;
    double sum = r;
    for (int n = 1; n <= 7; ++n) {
        term *= -r2 / ((2 * n) * (2 * n + 1));
        sum += term;
    }
    return sum;
}

double cos_series(double r)
{
    double r2 = r * r;
    double term = 1.0;
    double sum = 1.0;
    for (int n = 1; n <= 7; ++n) {
        term *= -r2 / ((2 * n - 1) * (2 * n));
        sum += term;
    }
    return sum;
}

// Splits x into a quarter turn count q and a rest r in [-pi/4, pi/4].
double reduce_quarter(double x, long long* q)
{
    double k = std::floor(x / (kPi / 2) + 0.5);
    *q = static_cast<long long>(k);
    return x - k * (kPi / 2);
}

// atan of t in [0, 1]: two half-angle steps bring t below tan(pi/16), where
// the series converges fast.
double atan_unit(double t)
{
    for (int i = 0; i < 2; ++i)
        t = t / (1.0 + std::sqrt(1.0 + t * t));
    double t2 = t * t;
    double power = t;
    double sum = t;
    for (int n = 1; n <= 12; ++n) {
        power *= -t2;
        sum += power / (2 * n + 1);
    }
    return 4.0 * sum;
}

} // namespace

double det_sin(double x)
{
    long long q = 0;
    double r = reduce_quarter(x, &q);
    switch (q & 3) {
    case 0: return sin_series(r);
    case 1: return cos_series(r);
    case 2: return -sin_series(r);
    default: return -cos_series(r);
    }
}

double det_cos(double x)
{
    long long q = 0;
    double r = reduce_quarter(x, &q);
    switch (q & 3) {
    case 0: return cos_series(r);
    case 1: return -sin_series(r);
    case 2: return -cos_series(r);
    default: return sin_series(r);
    }
}

double det_exp(double x)
{
    if (x < -700.0)
        return 0.0;
    if (x > 700.0)
        x = 700.0;
    constexpr double kLn2 = 0.69314718055994530942;
    double k = std::floor(x / kLn2 + 0.5);
    double r = x - k * kLn2; // |r| <= ln2 / 2
    double term = 1.0;
    double sum = 1.0;
    for (int n = 1; n <= 14; ++n) {
        term *= r / n;
        sum += term;
    }
    return std::ldexp(sum, static_cast<int>(k));
}

double det_log(double x)
{
    if (!(x > 0.0))
        return -1e300;
    int e = 0;
    double m = std::frexp(x, &e); // x = m 2^e, m in [0.5, 1)
    if (m < 0.70710678118654752440) {
        m *= 2.0;
        --e;
    }
    // log m = 2 atanh(s), s = (m - 1) / (m + 1), |s| < 0.172
    double s = (m - 1.0) / (m + 1.0);
    double s2 = s * s;
    double power = s;
    double sum = s;
    for (int n = 1; n <= 11; ++n) {
        power *= s2;
        sum += power / (2 * n + 1);
    }
    return 2.0 * sum + e * 0.69314718055994530942;
}

double det_atan2(double y, double x)
{
    if (x == 0.0 && y == 0.0)
        return 0.0;
    double ax = std::fabs(x);
    double ay = std::fabs(y);
    double a = ay <= ax ? atan_unit(ay / ax) : kPi / 2 - atan_unit(ax / ay);
    if (x < 0.0)
        a = kPi - a;
    return y < 0.0 ? -a : a;
}
