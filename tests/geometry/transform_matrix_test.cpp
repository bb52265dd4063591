// 3 x 3 transform arithmetic: the inverse with its singular scale, the
// product, and the count of frame pixels a transform moves out.
#include <gtest/gtest.h>

#include <cmath>

#include "features/match_geometry.h"
#include "geometry_fixture.h"

namespace {

using geotest::affine;
using geotest::rigid;

// Checks the 3 x 3 float helpers, whose matrices lie row by row in memory, against results that
// can be worked out by hand. A regular inverse is multiplied back to the identity, a near-singular
// one is compared with cofactors recomputed from the input, and the uncovered count is compared
// with whole rows and columns of a frame. The cases share no state, so their order does not
// matter.
TEST(Mat3Inverse, RegularMatrixTimesItsInverseIsTheIdentity)
{
    std::vector<float> m = affine(1.1f, -0.2f, 5.0f, 0.3f, 0.9f, -7.0f);
    float inverse[9], product[9];
    float last = mat3_inverse(m.data(), inverse);
    // The return value repeats element 8 of the output, so the comparison is exact; the singular
    // test below reads it in place of d[8].
    EXPECT_EQ(last, inverse[8]);
    mat3_multiply(m.data(), inverse, product);
    const float identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    for (int k = 0; k < 9; ++k)
        EXPECT_NEAR(product[k], identity[k], 1e-5) << k;
}

struct SingularCase {
    const char* name;
    std::vector<float> m;
};

class Mat3InverseSingular : public ::testing::TestWithParam<SingularCase> {};

// |det| < 1e-6 gives the adjugate times 1e6, whatever the sign of det.
TEST_P(Mat3InverseSingular, GivesAdjugateTimesAMillion)
{
    const float* m = GetParam().m.data();
    float d[9];
    float last = mat3_inverse(m, d);
    // With a last row of 0 0 1 this cofactor is also the determinant. For tiny_negative_det it is
    // -1e-4 * 5e-3 = -5e-7, so the expected last element is -0.5, where a true inverse would hold
    // 1.
    float adj8 = m[0] * m[4] - m[1] * m[3];
    float adj0 = m[4] * m[8] - m[5] * m[7];
    EXPECT_FLOAT_EQ(d[0], adj0 * 1e6f);
    EXPECT_FLOAT_EQ(last, adj8 * 1e6f);
}

// In parallel_rows the determinant is 1 * 4 - 2 * 2 = 0 while adj0 is 4, so d[0] must come out as
// 4e6, not as zero or infinity.
INSTANTIATE_TEST_SUITE_P(Cases, Mat3InverseSingular,
                         ::testing::Values(SingularCase{"zero_linear_part", affine(0, 0, 3, 0, 0, 4)},
                                           SingularCase{"tiny_positive_det", affine(1e-4f, 0, 0, 0, 5e-3f, 0)},
                                           SingularCase{"tiny_negative_det", affine(-1e-4f, 0, 0, 0, 5e-3f, 0)},
                                           SingularCase{"parallel_rows", affine(1, 2, 0, 2, 4, 0)}),
                         [](const auto& info) { return std::string(info.param.name); });

struct CoverageCase {
    const char* name;
    // Height comes before width, in the order of the call.
    int32_t h, w;
    std::vector<float> t;
    int32_t uncovered;
};

class CountUncoveredPixels : public ::testing::TestWithParam<CoverageCase> {};

TEST_P(CountUncoveredPixels, CountsPixelsMovedOutOfTheFrame)
{
    const CoverageCase& c = GetParam();
    EXPECT_EQ(count_uncovered_pixels(c.h, c.w, c.t.data()), c.uncovered);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CountUncoveredPixels,
    ::testing::Values(CoverageCase{"identity_keeps_all", 80, 64, rigid(0, 0, 0), 0},
                      CoverageCase{"five_columns_right", 80, 64, rigid(0, 5, 0), 5 * 80},
                      CoverageCase{"three_rows_up", 80, 64, rigid(0, 0, -3), 3 * 64},
                      // -0.5 truncates to 0: still inside.
                      CoverageCase{"half_pixel_left_stays", 10, 10, rigid(0, -0.5f, 0), 0},
                      CoverageCase{"whole_frame_away", 10, 10, rigid(0, 100, 0), 100},
                      CoverageCase{"nan_transform_covers_nothing", 4, 4, affine(NAN, 0, 0, 0, 1, 0), 16},
                      CoverageCase{"no_rows", 0, 7, rigid(0, 0, 0), 0}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
