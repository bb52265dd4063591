"""The exact (Clopper-Pearson) bounds of a rate, for the tools' Python
scripts (rate_bounds.cpp gives the same bounds to the C++ tools). SciPy is
imported on the first call, so that a script which never asks for a bound
runs without it."""


def clopper_pearson(k, n, level=0.95):
    """The exact (Clopper-Pearson) bounds of a rate of k in n."""
    from scipy.stats import beta
    if n == 0:
        return 0.0, 1.0
    tail = (1.0 - level) / 2.0
    low = 0.0 if k == 0 else float(beta.ppf(tail, k, n - k + 1))
    high = 1.0 if k == n else float(beta.ppf(1.0 - tail, k + 1, n - k))
    return low, high
