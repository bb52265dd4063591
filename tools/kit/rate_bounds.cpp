#include "rate_bounds.h"

#include <boost/math/special_functions/beta.hpp>

namespace {

// Errors come back as values (NaN, or the limit), never as exceptions.
using quiet_policy = boost::math::policies::policy<
    boost::math::policies::domain_error<boost::math::policies::errno_on_error>,
    boost::math::policies::pole_error<boost::math::policies::errno_on_error>,
    boost::math::policies::overflow_error<boost::math::policies::errno_on_error>,
    boost::math::policies::evaluation_error<boost::math::policies::errno_on_error>>;

constexpr double kTail = 0.025; // each side of a 95 % interval

} // namespace

void clopper_pearson(int k, int n, double* lo, double* hi)
{
    *lo = 0;
    *hi = 1;
    if (n <= 0 || k < 0 || k > n)
        return;
    // The bounds are quantiles of Beta(k, n - k + 1) and Beta(k + 1, n - k).
    if (k > 0)
        *lo = boost::math::ibeta_inv(k, n - k + 1, kTail, quiet_policy());
    if (k < n)
        *hi = boost::math::ibeta_inv(k + 1, n - k, 1 - kTail, quiet_policy());
}
