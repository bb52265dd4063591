// Elementary functions computed the same way on every machine: range
// reduction and series in plain double arithmetic (the library's versions
// may differ in the last bit between versions, which would change pixels).
// Accurate to about 1e-15 relative, far beyond what the images need.
#pragma once

#include <cmath>

constexpr double kPi = 3.14159265358979323846;

double det_sin(double x);
double det_cos(double x);
double det_exp(double x);
double det_log(double x); // x > 0
double det_atan2(double y, double x);
inline double det_sqrt(double x) { return std::sqrt(x); } // correctly rounded by IEEE 754
inline double det_pow(double x, double p) { return x > 0.0 ? det_exp(p * det_log(x)) : 0.0; }
