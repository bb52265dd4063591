// The exact (Clopper-Pearson) 95 % interval of a rate, from Boost.Math's
// inverse of the regularised incomplete beta function.
#pragma once

// k successes in n trials: the two-sided 95 % interval (2.5 % on each side).
// [0, 1] when n <= 0 or k lies outside 0..n.
void clopper_pearson(int k, int n, double* lo, double* hi);
