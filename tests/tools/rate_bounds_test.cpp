// The exact 95 % interval of a rate against values computed independently:
// the closed forms at k = 0 and k = n, and beta quantiles from SciPy
// (scipy.stats.beta.ppf) elsewhere.
#include <gtest/gtest.h>

#include <cmath>

#include "rate_bounds.h"

namespace {

struct bounds_case {
    const char* name;
    int k, n;
    double lo, hi;
};

class RateBounds : public ::testing::TestWithParam<bounds_case> {};

TEST_P(RateBounds, MatchTheKnownValues)
{
    const bounds_case& c = GetParam();
    double lo = -1, hi = -1;
    clopper_pearson(c.k, c.n, &lo, &hi);
    EXPECT_NEAR(lo, c.lo, 1e-9);
    EXPECT_NEAR(hi, c.hi, 1e-9);
}

INSTANTIATE_TEST_SUITE_P(
    KnownValues, RateBounds,
    ::testing::Values(
        // No success: the upper bound solves (1 - p)^n = 0.025.
        bounds_case{"none_of_10", 0, 10, 0, 1 - std::pow(0.025, 1.0 / 10)},
        bounds_case{"none_of_1000", 0, 1000, 0, 1 - std::pow(0.025, 1.0 / 1000)},
        // All successes: the lower bound solves p^n = 0.025.
        bounds_case{"all_of_50", 50, 50, std::pow(0.025, 1.0 / 50), 1},
        bounds_case{"half_of_10", 5, 10, 0.18708602844739855, 0.8129139715526015},
        bounds_case{"one_of_100", 1, 100, 0.00025314603297742064, 0.054459385392080645},
        bounds_case{"17_of_45", 17, 45, 0.2376782447277981, 0.5345898873536272},
        bounds_case{"3_of_1000", 3, 1000, 0.0006190999316495713, 0.008742023238478303},
        // Nothing to bound: the whole interval.
        bounds_case{"no_trials", 0, 0, 0, 1},
        bounds_case{"negative_count", -1, 10, 0, 1},
        bounds_case{"count_above_trials", 11, 10, 0, 1}),
    [](const ::testing::TestParamInfo<bounds_case>& info) { return std::string(info.param.name); });

} // namespace
