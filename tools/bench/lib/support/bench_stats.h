// Summary figures the benchmarks print: the mean and a percentile of a list
// of measurements (times in milliseconds, mostly), and the exact 95 %
// interval of a rate (rate_bounds.h, from the tools' kit).
#pragma once

#include <algorithm>
#include <vector>

#include "rate_bounds.h"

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
