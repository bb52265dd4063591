// Singular value decomposition: the cases the ridge-direction step meets
// (2 x 2 zero, diagonal, symmetric positive semi-definite), reconstruction
// of general shapes within the error of the fast square roots, the packing
// of the results and the plane rotation.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "image/svd.h"

namespace {

constexpr double kEps = 1.1920928955078125e-07;

// One Newton step after the bit trick leaves the square root within 0.18 %
// of the true value; every norm and rotation radius carries that error.
constexpr double kRootError = 0.0018;

struct Svd {
    std::vector<double> a, u, v;
    int32_t result;
};

Svd decompose(std::vector<double> a, int32_t m, int32_t n)
{
    Svd s{std::move(a), std::vector<double>(static_cast<size_t>(m * m), 99.0),
          std::vector<double>(static_cast<size_t>(n * n), 99.0), 0};
    s.result = svd_decompose(s.a.data(), m, n, s.u.data(), s.v.data(), kEps);
    return s;
}

double sv(const Svd& s, int32_t n, int32_t i) { return s.a[static_cast<size_t>(i * n + i)]; }

TEST(Svd, ZeroMatrixGivesIdentitiesAndZeroValues)
{
    const Svd s = decompose({0, 0, 0, 0}, 2, 2);
    EXPECT_EQ(s.result, 0);
    EXPECT_EQ(s.u, (std::vector<double>{1, 0, 0, 1}));
    EXPECT_EQ(s.v, (std::vector<double>{1, 0, 0, 1}));
    EXPECT_EQ(s.a, (std::vector<double>{0, 0, 0, 0}));
    // The ridge step reads U's first column: (1, 0).
    EXPECT_EQ(s.u[0], 1.0);
    EXPECT_EQ(s.u[2], 0.0);
}

// diag(1, 4): the values come out descending, (4, 1) up to the fast root of
// the first Householder norm, with the columns of U and V swapped.
TEST(Svd, DiagonalComesOutSortedWithSwappedColumns)
{
    const Svd s = decompose({1, 0, 0, 4}, 2, 2);
    EXPECT_EQ(s.result, 0);
    EXPECT_NEAR(sv(s, 2, 0), 4.0, 4.0 * kRootError);
    EXPECT_NEAR(sv(s, 2, 1), 1.0, 1.0 * kRootError);
    // Column 0 of U and row 0 of V (the first singular vectors) lie along
    // the second axis.
    EXPECT_NEAR(std::fabs(s.u[2]), 1.0, 0.01);
    EXPECT_NEAR(s.u[0], 0.0, 1e-12);
    EXPECT_NEAR(std::fabs(s.v[1]), 1.0, 0.01);
    EXPECT_NEAR(s.v[0], 0.0, 1e-12);
}

// Structure tensors (symmetric positive semi-definite 2 x 2): U equals V up
// to the signs of columns, the values are the eigenvalues, and the columns
// are the eigenvectors.
TEST(Svd, SymmetricSemiDefiniteGivesMatchingVectors)
{
    std::mt19937 random(1);
    std::uniform_real_distribution<double> g(-300.0, 300.0);
    for (int trial = 0; trial < 500; ++trial) {
        // Sum of outer products of gradient samples.
        double xx = 0, xy = 0, yy = 0;
        const double angle = trial * 0.37;
        for (int k = 0; k < 16; ++k) {
            const double along = g(random), across = 0.1 * g(random);
            const double gx = along * std::cos(angle) - across * std::sin(angle);
            const double gy = along * std::sin(angle) + across * std::cos(angle);
            xx += gx * gx;
            xy += gx * gy;
            yy += gy * gy;
        }
        const Svd s = decompose({xx, xy, xy, yy}, 2, 2);
        ASSERT_EQ(s.result, 0);
        const double tr = xx + yy, det = xx * yy - xy * xy;
        const double disc = std::sqrt(std::max(0.0, tr * tr / 4 - det));
        const double l1 = tr / 2 + disc, l2 = tr / 2 - disc;
        EXPECT_NEAR(sv(s, 2, 0), l1, 4 * kRootError * l1) << trial;
        EXPECT_NEAR(sv(s, 2, 1), l2, 4 * kRootError * l1) << trial;
        EXPECT_GE(sv(s, 2, 0), sv(s, 2, 1));
        for (int32_t col = 0; col < 2; ++col) {
            // Column col of U against row col of V (V is returned transposed).
            const double ux = s.u[static_cast<size_t>(col)], uy = s.u[static_cast<size_t>(2 + col)];
            const double vx = s.v[static_cast<size_t>(2 * col)], vy = s.v[static_cast<size_t>(2 * col + 1)];
            const double sign = ux * vx + uy * vy >= 0 ? 1.0 : -1.0;
            EXPECT_NEAR(ux, sign * vx, 0.02) << trial;
            EXPECT_NEAR(uy, sign * vy, 0.02) << trial;
        }
        // The dominant vector lies along the gradients' main axis.
        const double cosine = std::fabs(s.u[0] * std::cos(angle) + s.u[2] * std::sin(angle)) /
                              std::hypot(s.u[0], s.u[2]);
        EXPECT_GT(cosine, 0.99) << trial;
    }
}

struct ShapeRow {
    const char* name;
    int32_t m;
    int32_t n;
    double tolerance; // relative rebuild error
};

class SvdShapes : public ::testing::TestWithParam<ShapeRow> {};

// U S V^T rebuilds A within the error the approximate roots leave in the
// reflections and rotations: they are orthogonal only to about 0.2 %, and
// the error grows with the number of rotations (with exact roots the same
// code rebuilds A to 1e-8, the convergence tolerance);
// the values are non-negative and descending; the return is
// max(0, min(n - 2, m)).
TEST_P(SvdShapes, RebuildsTheMatrix)
{
    const ShapeRow& r = GetParam();
    std::mt19937 random(static_cast<uint32_t>(r.m * 31 + r.n));
    std::uniform_real_distribution<double> g(-10.0, 10.0);
    for (int trial = 0; trial < 20; ++trial) {
        std::vector<double> a(static_cast<size_t>(r.m * r.n));
        for (auto& x : a)
            x = g(random);
        const Svd s = decompose(a, r.m, r.n);
        ASSERT_EQ(s.result, std::max(0, std::min(r.n - 2, r.m)));
        const int32_t k = std::min(r.m, r.n);
        double norm = 0.0, err = 0.0;
        for (int32_t i = 0; i < r.m; ++i)
            for (int32_t j = 0; j < r.n; ++j) {
                double sum = 0.0;
                for (int32_t t = 0; t < k; ++t)
                    sum += s.u[static_cast<size_t>(i * r.m + t)] * sv(s, r.n, t) * s.v[static_cast<size_t>(t * r.n + j)];
                norm += a[static_cast<size_t>(i * r.n + j)] * a[static_cast<size_t>(i * r.n + j)];
                err += std::pow(sum - a[static_cast<size_t>(i * r.n + j)], 2);
            }
        EXPECT_LT(std::sqrt(err / norm), r.tolerance) << trial;
        for (int32_t t = 0; t < k; ++t) {
            EXPECT_GE(sv(s, r.n, t), 0.0);
            if (t > 0) {
                EXPECT_LE(sv(s, r.n, t), sv(s, r.n, t - 1));
            }
        }
        // Below the diagonal the packed A is cleared.
        for (int32_t i = 0; i < r.m; ++i)
            for (int32_t j = 0; j < std::min(i, r.n); ++j)
                EXPECT_EQ(s.a[static_cast<size_t>(i * r.n + j)], 0.0);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, SvdShapes,
                         ::testing::Values(ShapeRow{"square2", 2, 2, 0.02}, ShapeRow{"square3", 3, 3, 0.04},
                                           ShapeRow{"square5", 5, 5, 0.05}, ShapeRow{"tall", 6, 3, 0.05},
                                           ShapeRow{"wide", 3, 6, 0.05}, ShapeRow{"row", 1, 4, 0.01},
                                           ShapeRow{"column", 4, 1, 0.01}, ShapeRow{"single", 1, 1, 0.01},
                                           ShapeRow{"largest", 16, 16, 0.3}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Svd, BadArgumentsWriteNothing)
{
    std::vector<double> a(4, 1.0), u(4, 5.0), v(4, 5.0);
    EXPECT_EQ(svd_decompose(nullptr, 2, 2, u.data(), v.data(), kEps), -2);
    EXPECT_EQ(svd_decompose(a.data(), 0, 2, u.data(), v.data(), kEps), -2);
    EXPECT_EQ(svd_decompose(a.data(), 2, kSvdMaxDim + 1, u.data(), v.data(), kEps), -2);
    EXPECT_EQ(a, std::vector<double>(4, 1.0));
    EXPECT_EQ(u, std::vector<double>(4, 5.0));
}

TEST(SvdPack, DiagonalSuperdiagonalAndTransposedV)
{
    std::vector<double> a(2 * 3, 7.0);
    const double e[3] = {0.5, 0.25, 9.0};
    const double s[3] = {3.0, 2.0, 1.0};
    std::vector<double> v = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    svd_pack_result(a.data(), e, s, v.data(), 2, 3);
    // m < n: the last superdiagonal element (row 1, column 2) is written.
    EXPECT_EQ(a, (std::vector<double>{3.0, 0.5, 0.0, 0.0, 2.0, 0.25}));
    EXPECT_EQ(v, (std::vector<double>{1, 4, 7, 2, 5, 8, 3, 6, 9}));

    std::vector<double> b(3 * 2, 7.0);
    std::vector<double> w = {1, 2, 3, 4};
    svd_pack_result(b.data(), e, s, w.data(), 3, 2);
    EXPECT_EQ(b, (std::vector<double>{3.0, 0.5, 0.0, 2.0, 0.0, 0.0}));
    EXPECT_EQ(w, (std::vector<double>{1, 3, 2, 4}));
}

struct RotationRow {
    const char* name;
    double a, b;
    double r, z, c, s;
};

class GivensRotation : public ::testing::TestWithParam<RotationRow> {};

TEST_P(GivensRotation, AsDrotg)
{
    const RotationRow& row = GetParam();
    double ab[2] = {row.a, row.b};
    double cs[2];
    givens_rotation(ab, cs);
    const double tol = 2 * kRootError;
    EXPECT_NEAR(ab[0], row.r, tol * std::fabs(row.r) + 1e-300);
    EXPECT_NEAR(ab[1], row.z, tol * std::fabs(row.z) + 1e-300);
    EXPECT_NEAR(cs[0], row.c, tol * std::fabs(row.c) + 1e-300);
    EXPECT_NEAR(cs[1], row.s, tol * std::fabs(row.s) + 1e-300);
}

// r takes the sign of the larger component; z is s when |a| > |b|, else 1/c
// (1 when c is negligible).
INSTANTIATE_TEST_SUITE_P(Rows, GivensRotation,
                         ::testing::Values(RotationRow{"zero", 0, 0, 0, 0, 1, 0},
                                           RotationRow{"below_tiny", 1e-31, -1e-31, 0, 0, 1, 0},
                                           RotationRow{"a_larger", 4, 3, 5, 0.6, 0.8, 0.6},
                                           RotationRow{"b_larger", 3, 4, 5, 1.0 / 0.6, 0.6, 0.8},
                                           RotationRow{"negative_a_larger", -4, 3, -5, -0.6, 0.8, -0.6},
                                           RotationRow{"negative_b_larger", 3, -4, -5, 1.0 / -0.6, -0.6, 0.8},
                                           RotationRow{"a_zero", 0, 2, 2, 1, 0, 1},
                                           RotationRow{"b_zero", -2, 0, -2, 0, 1, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// A radius that underflows single precision is not divided by.
TEST(GivensRotationTiny, UnderflowingRadiusActsAsZero)
{
    double ab[2] = {1e-25, 1e-25};
    double cs[2];
    givens_rotation(ab, cs);
    EXPECT_TRUE(std::isfinite(cs[0]) && std::isfinite(cs[1]) && std::isfinite(ab[1]));
    EXPECT_EQ(cs[0], 1.0);
    EXPECT_EQ(cs[1], 0.0);
}

} // namespace
