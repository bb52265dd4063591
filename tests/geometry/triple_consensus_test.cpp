// Triple consensus in fixed point: rotation agreement across the half-turn
// wrap, degenerate triples, inlier search, and the exact affine and range
// helpers.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "features/triple_consensus.h"

namespace {

// Runs the consensus search on pairs with a known motion and checks the transform, the inlier
// flags and the mean error, all in integers with 256 for one pixel or for a coefficient of one.
// PairSet converts pixel input, run calls the search from the identity and gathers its outputs in
// an Outcome, and the tests read that. The two helpers for the exact affine map and the allowed
// scale range are tested directly from tables.
constexpr int32_t kIdentity[6] = {256, 0, 0, 0, 256, 0};

struct PairSet {
    std::vector<fixed_point2> probe, enrolled;
    std::vector<int32_t> probe_o, enrolled_o;

    void add(float px, float py, float ex, float ey, int32_t po = 0, int32_t eo = 0)
    {
        // Positions become 1/256 pixel by truncation toward zero, so 10.5 is stored as 2688, and a
        // rotated point can be off by just under one unit.
        probe.push_back({static_cast<int32_t>(px * 256), static_cast<int32_t>(py * 256)});
        enrolled.push_back({static_cast<int32_t>(ex * 256), static_cast<int32_t>(ey * 256)});
        probe_o.push_back(po);
        enrolled_o.push_back(eo);
    }
    int32_t size() const { return static_cast<int32_t>(probe.size()); }
};

struct Outcome {
    int32_t t[6];
    std::vector<uint8_t> flags;
    int32_t mean_error;
    int32_t inliers() const
    {
        // Summing works as a count because flags are expected to be 0 or 1.
        int32_t n = 0;
        for (uint8_t f : flags)
            n += f;
        return n;
    }
};

Outcome run(const PairSet& s)
{
    Outcome o{};
    std::copy(kIdentity, kIdentity + 6, o.t);
    // Flags start at 7, so an entry the search fails to clear or set makes the inlier count come
    // out wrong.
    o.flags.assign(s.probe.size(), 7);
    // The orientations go in with the enrolled side first, the reverse of the point arrays.
    triple_consensus(s.probe.data(), s.enrolled.data(), s.enrolled_o.data(), s.probe_o.data(), s.size(), o.t,
                     o.flags.data(), &o.mean_error, 3, 1);
    return o;
}

// Pairs under a rotation by `degrees` about the origin plus (tx, ty).
PairSet rotated(int n, float degrees, float tx, float ty)
{
    PairSet s;
    float c = std::cos(degrees * static_cast<float>(M_PI) / 180), sn = std::sin(degrees * static_cast<float>(M_PI) / 180);
    for (int k = 0; k < n; ++k) {
        float x = 6 + (k * 37) % 55, y = 6 + (k * 53) % 70;
        int32_t o = 1000 + 37 * k;
        // Orientations count 12868 units to the half turn, so 10 degrees add 714 after truncation.
        // The base value differs from point to point, which leaves the difference as the thing the
        // pairs have in common.
        s.add(x, y, c * x - sn * y + tx, sn * x + c * y + ty, o, o + static_cast<int32_t>(degrees * 12868 / 180));
    }
    return s;
}

TEST(TripleConsensus, DifferencesNearTheHalfTurnAgreeAfterTheQuarterShift)
{
    PairSet s;
    // As plain numbers 6400 and -6400 are 12800 apart, but modulo the half turn of 12868 they
    // differ by 68. Without the wrap this triple would be rejected although its points share one
    // exact shift.
    s.add(10, 10, 12, 11, 0, 6400);
    s.add(40, 12, 42, 13, 0, -6400);
    s.add(20, 50, 22, 51, 0, 6300);
    Outcome o = run(s);
    EXPECT_EQ(o.inliers(), 3);
    EXPECT_EQ(o.t[2], 2 * 256);
    EXPECT_EQ(o.t[5], 1 * 256);
}

TEST(TripleConsensus, DisagreeingRotationsGiveNoHypothesis)
{
    PairSet s;
    // The positions fit a shift of (2, 1) perfectly; the differences of 3000 units, about 42
    // degrees, are what must rule the triple out.
    s.add(10, 10, 12, 11, 0, 0);
    s.add(40, 12, 42, 13, 0, 3000);
    s.add(20, 50, 22, 51, 0, -3000);
    Outcome o = run(s);
    EXPECT_EQ(o.inliers(), 0) << "flags are cleared";
    EXPECT_EQ(std::vector<int32_t>(o.t, o.t + 6), std::vector<int32_t>(kIdentity, kIdentity + 6));
    EXPECT_EQ(o.mean_error, 0x190000);
}

TEST(TripleConsensus, CollinearTripleNeverBecomesTheTransform)
{
    PairSet s;
    // The pairs agree on a shift of 5 pixels, but points on one line do not determine an affine
    // map, so the identity must stay.
    s.add(10, 10, 15, 10);
    s.add(30, 30, 35, 30);
    s.add(50, 50, 55, 50);
    Outcome o = run(s);
    EXPECT_EQ(o.inliers(), 0);
    EXPECT_EQ(std::vector<int32_t>(o.t, o.t + 6), std::vector<int32_t>(kIdentity, kIdentity + 6));
}

TEST(TripleConsensus, FindsTheRigidMotionAmongOutliers)
{
    PairSet s = rotated(15, 10, 4, -3);
    // The orientations are left in agreement, so these three can be told apart by position alone.
    // That leaves 15 - 3 = 12 inliers.
    for (int k : {2, 6, 11}) // pairs pointing elsewhere
        s.enrolled[k].x += 20 * 256;
    Outcome o = run(s);
    EXPECT_EQ(o.inliers(), 12);
    for (int k : {2, 6, 11})
        EXPECT_EQ(o.flags[k], 0) << k;
    EXPECT_NEAR(o.t[0], 256 * std::cos(10 * M_PI / 180), 3);
    EXPECT_NEAR(o.t[3], 256 * std::sin(10 * M_PI / 180), 3);
    // The translation gets more slack than the coefficients: an error of 3 / 256 in a coefficient,
    // times a coordinate of 60 pixels, already moves it by 180 units.
    EXPECT_NEAR(o.t[2], 4 * 256, 200);
    EXPECT_LT(o.mean_error, 409599);
}

TEST(TripleConsensus, MoreThanTwentyInliersEndTheSearch)
{
    PairSet s = rotated(40, -6, 2, 5);
    // All 40 pairs follow the motion, but the search may stop once it has more than 20, so the
    // exact number is not asserted.
    Outcome o = run(s);
    EXPECT_GT(o.inliers(), 20);
    EXPECT_NEAR(o.t[0], 256 * std::cos(6 * M_PI / 180), 3);
}

TEST(TripleConsensus, PointsCloserThanFourPixelsAreNotCompared)
{
    PairSet s;
    // The largest distance among the three points is sqrt(10), about 3.2 pixels. The motion is a
    // perfect identity, so the missing inliers come from the distance rule.
    s.add(10, 10, 10, 10);
    s.add(12, 11, 12, 11);
    s.add(11, 13, 11, 13);
    EXPECT_EQ(run(s).inliers(), 0);
}

TEST(TripleConsensus, WideFramesDoNotOverflow)
{
    // x reaches 255 pixels: squared 1/256-pixel differences exceed 32 bits.
    PairSet s;
    s.add(2, 10, 5, 10);
    // Against the first point x differs by 248 pixels, or 63488 units. Its square is about 4.03e9,
    // above the signed 32-bit limit of 2147483647.
    s.add(250, 20, 253, 20);
    s.add(120, 200, 123, 200);
    s.add(240, 230, 243, 230);
    Outcome o = run(s);
    EXPECT_EQ(o.inliers(), 4);
    EXPECT_EQ(o.t[2], 3 * 256);
}

struct AffineCase {
    const char* name;
    fixed_point2 p[3], e[3];
    // Row by row: two coefficients and the x translation, then the same for y.
    int32_t out[6];
};

class AffineFromThree : public ::testing::TestWithParam<AffineCase> {};

TEST_P(AffineFromThree, ExactMapInQ8)
{
    const AffineCase& c = GetParam();
    int32_t out[6];
    affine_from_three(out, c.p, c.e);
    EXPECT_EQ(std::vector<int32_t>(out, out + 6), std::vector<int32_t>(c.out, c.out + 6));
}

constexpr int32_t Q = 256;
// In rotation_90 the map is x' = 100 - y, y' = x, so (10, 50) goes to (50, 10). The last collinear
// value is formed in 64 bits, since INT32_MAX * 1024 does not fit in 32; after the shift it is 512
// - 2147483647 = -2147483135, which does.
INSTANTIATE_TEST_SUITE_P(
    Table, AffineFromThree,
    ::testing::Values(
        AffineCase{"translation",
                   {{10 * Q, 10 * Q}, {40 * Q, 10 * Q}, {10 * Q, 50 * Q}},
                   {{13 * Q, 8 * Q}, {43 * Q, 8 * Q}, {13 * Q, 48 * Q}},
                   {256, 0, 3 * Q, 0, 256, -2 * Q}},
        AffineCase{"rotation_90",
                   {{10 * Q, 10 * Q}, {40 * Q, 10 * Q}, {10 * Q, 50 * Q}},
                   {{90 * Q, 10 * Q}, {90 * Q, 40 * Q}, {50 * Q, 10 * Q}},
                   {0, -256, 100 * Q, 256, 0, 0}},
        AffineCase{"half_scale",
                   {{10 * Q, 10 * Q}, {40 * Q, 10 * Q}, {10 * Q, 50 * Q}},
                   {{5 * Q, 5 * Q}, {20 * Q, 5 * Q}, {5 * Q, 25 * Q}},
                   {128, 0, 0, 0, 128, 0}},
        // Degenerate: coefficients 0x1FFFFFFF, translations from INT_MAX forms.
        AffineCase{"collinear",
                   {{0, 0}, {Q, Q}, {2 * Q, 2 * Q}},
                   {{0, 0}, {Q, Q}, {2 * Q, 2 * Q}},
                   {0x1FFFFFFF, 0x1FFFFFFF, 0, 0x1FFFFFFF, 0x1FFFFFFF,
                    static_cast<int32_t>((int64_t{2} * Q * 1024 - int64_t{INT32_MAX} * 4 * Q) >> 10)}}),
    [](const auto& info) { return std::string(info.param.name); });

struct RangeCase {
    const char* name;
    int32_t t[6];
    int32_t ok;
};

class SimilarityRangeOk : public ::testing::TestWithParam<RangeCase> {};

TEST_P(SimilarityRangeOk, BothEigenvaluesWithinTheRange)
{
    // The limits apply to squared scales, with 256 for one. They are 401 * 256 = 102656 and 163 *
    // 256 = 41728 in squared coefficient units: 307 squared is 94249 and passes, 333 squared is
    // 110889 and 192 squared is 36864, so both fail.
    EXPECT_EQ(similarity_range_ok(GetParam().t, 401, 163), GetParam().ok);
}

// The huge row squares 2^30 to 2^60, so a further product of such terms would overflow 64 bits; it
// must be rejected, not wrap into the range.
INSTANTIATE_TEST_SUITE_P(Table, SimilarityRangeOk,
                         ::testing::Values(RangeCase{"identity", {256, 0, 0, 0, 256, 0}, 1},
                                           RangeCase{"rotation_30", {222, -128, 9, 128, 222, 9}, 1},
                                           RangeCase{"scale_1_2", {307, 0, 0, 0, 307, 0}, 1},
                                           RangeCase{"scale_1_3", {333, 0, 0, 0, 333, 0}, 0},
                                           RangeCase{"scale_0_75", {192, 0, 0, 0, 192, 0}, 0},
                                           // eigenvalues 90000 and 40000 (< 163 * 256)
                                           RangeCase{"anisotropic", {300, 0, 0, 0, 200, 0}, 0},
                                           RangeCase{"singular", {256, 256, 0, 256, 256, 0}, 0},
                                           RangeCase{"huge", {1 << 30, 0, 0, 0, 1 << 30, 0}, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
