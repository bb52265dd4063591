// Summary figures the benchmarks print: the mean and a percentile of a list
// of measurements (times in milliseconds, mostly), and the exact 95 %
// interval of a rate.
#pragma once

#include <algorithm>
#include <cmath>
#include <vector>

inline double mean(const std::vector<double>& v)
{
    double s = 0;
    for (double x : v)
        s += x;
    return v.empty() ? 0 : s / static_cast<double>(v.size());
}

// The value at rank q (0..1) of the sorted list, rounded down; 0 when empty.
inline double percentile(std::vector<double> v, double q)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1))];
}

// P(X <= k) for X binomial with n trials of probability p.
inline double binomial_cdf(int k, int n, double p)
{
    if (k < 0)
        return 0;
    if (k >= n)
        return 1;
    // Sum of terms in log space.
    double sum = 0;
    for (int i = 0; i <= k; ++i) {
        const double log_term = std::lgamma(n + 1.0) - std::lgamma(i + 1.0) - std::lgamma(n - i + 1.0) +
                                (i ? i * std::log(p) : 0) + (n - i ? (n - i) * std::log1p(-p) : 0);
        sum += std::exp(log_term);
    }
    return std::min(sum, 1.0);
}

// Exact (Clopper-Pearson) 95 % interval of k successes in n trials.
inline void clopper_pearson(int k, int n, double* lo, double* hi)
{
    *lo = 0;
    *hi = 1;
    if (n <= 0)
        return;
    auto solve = [&](auto&& above) {
        double a = 0, b = 1;
        for (int it = 0; it < 100; ++it) {
            const double mid = (a + b) / 2;
            (above(mid) ? b : a) = mid;
        }
        return (a + b) / 2;
    };
    if (k > 0)
        *lo = solve([&](double p) { return 1 - binomial_cdf(k - 1, n, p) >= 0.025; });
    if (k < n)
        *hi = solve([&](double p) { return binomial_cdf(k, n, p) <= 0.025; });
}
