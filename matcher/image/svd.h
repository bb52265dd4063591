// Singular value decomposition of small dense matrices of doubles, after the
// LINPACK routine (Householder bidiagonalisation, implicit-shift QR sweeps
// with plane rotations, sign fixing and sorting), with the algorithm's own
// changes: negligibility tests against 1e-30 instead of exact zero, square
// roots by the single-precision fast inverse square root, convergence
// tolerance eps, and at most 60 QR steps per singular value.
#pragma once

#include <cstdint>

// Largest number of rows or columns svd_decompose takes (its work vectors
// live on the stack).
constexpr int32_t kSvdMaxDim = 16;

// Factors A (m x n, row-major, destroyed) into U S V^T. U receives m x m
// (column j the j-th left singular vector), V n x n transposed (row j the
// j-th right singular vector). On return A holds the singular values on its
// diagonal, in descending order and never negative, and what is left of the
// superdiagonal. Returns max(0, min(n - 2, m)), -1 when a singular value does
// not converge (results packed all the same), or -2 for null pointers or a
// size outside 1..kSvdMaxDim (nothing written).
int32_t svd_decompose(double* a, int32_t m, int32_t n, double* u, double* v, double eps);

// Plane rotation of (ab[0], ab[1]) as BLAS DROTG: ab becomes (r, z), cs
// receives (c, s).
void givens_rotation(double* ab, double* cs);

// A (m x n) cleared, s on its diagonal and e on its superdiagonal; V (n x n)
// transposed in place.
void svd_pack_result(double* a, const double* e, const double* s, double* v, int32_t m, int32_t n);
