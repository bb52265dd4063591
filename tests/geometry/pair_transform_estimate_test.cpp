// The robust pair estimate: which pair sets give a near-rigid model, its
// inliers, and when nothing is written.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "features/match_geometry.h"
#include "geometry_fixture.h"

namespace {

using geotest::point_at;

// Parallel arrays: p[k] in the probe corresponds to q[k] in the enrolled view, and both have the
// same length.
struct Pairs {
    std::vector<feature_point> p, q;
};

// n probe points spread over the frame, mapped by (a b c; d e f) and rounded;
// rotation in degrees goes into the orientations.
Pairs mapped_pairs(int n, const std::vector<float>& t, int rotation_degrees = 0, int first_orientation = 100)
{
    Pairs out;
    for (int k = 0; k < n; ++k) {
        // Steps that share no factor with 50 and 64 scatter the points without a random generator:
        // k = 0, 1, 2 give (8, 8), (45, 61), (32, 50). x stays within 8..57 and y within 8..71.
        int x = 8 + (k * 37) % 50;
        int y = 8 + (k * 53) % 64;
        float qx = t[0] * x + t[1] * y + t[2];
        float qy = t[3] * x + t[4] * y + t[5];
        // Orientations differ from pair to pair, but probe minus enrolled is rotation_degrees for
        // each. Starting at 100 keeps the small sets and turns used here clear of the wrap at 360.
        int o = first_orientation + k;
        out.p.push_back(point_at(x, y, static_cast<int16_t>(o)));
        out.q.push_back(point_at(static_cast<int>(std::lround(qx)), static_cast<int>(std::lround(qy)),
                                 static_cast<int16_t>(o - rotation_degrees)));
    }
    return out;
}

void expect_maps(const float* t, const Pairs& pairs, float tolerance)
{
    for (size_t k = 0; k < pairs.p.size(); ++k) {
        float x = pairs.p[k].x, y = pairs.p[k].y;
        // The enrolled coordinates were rounded, so even the true transform can miss them by half
        // a pixel per axis; the tolerance has to allow for that.
        EXPECT_NEAR(t[0] * x + t[1] * y + t[2], pairs.q[k].x, tolerance) << k;
        EXPECT_NEAR(t[3] * x + t[4] * y + t[5], pairs.q[k].y, tolerance) << k;
    }
}

TEST(EstimatePairTransform, FewerThanThreePairsWriteOnlyTheCount)
{
    Pairs pairs = mapped_pairs(2, geotest::rigid(0, 3, 4));
    // Sevens, fives and -1 are values the estimate would not leave by chance, so an untouched
    // buffer can be told from one that was written.
    float t[9] = {7, 7, 7, 7, 7, 7, 7, 7, 7};
    int32_t flags[60] = {5, 5};
    int32_t count = -1;
    estimate_pair_transform(pairs.p.data(), pairs.q.data(), 2, t, flags, &count);
    EXPECT_EQ(count, 0);
    for (float v : t)
        EXPECT_EQ(v, 7.0f);
    EXPECT_EQ(flags[0], 5);
}

TEST(EstimatePairTransform, ThirtyConsistentPairsAllBecomeInliers)
{
    Pairs pairs = mapped_pairs(30, geotest::rigid(8, 6, -4), 8);
    float t[9] = {};
    int32_t flags[60] = {};
    int32_t count = 0;
    estimate_pair_transform(pairs.p.data(), pairs.q.data(), 30, t, flags, &count);
    EXPECT_EQ(count, 30);
    for (int k = 0; k < 30; ++k)
        EXPECT_EQ(flags[k], 1) << k;
    EXPECT_EQ(t[6], 0.0f);
    EXPECT_EQ(t[7], 0.0f);
    EXPECT_EQ(t[8], 1.0f);
    expect_maps(t, pairs, 1.5f);
}

TEST(EstimatePairTransform, OutliersAreLeftOutOfTheModel)
{
    // The orientation difference is -5 in all twelve pairs, including the three displaced below,
    // so only their positions can set those apart.
    Pairs pairs = mapped_pairs(12, geotest::rigid(-5, 2, 7), -5);
    // Three pairs that point elsewhere.
    for (int k : {3, 7, 10})
        pairs.q[k].x = static_cast<uint8_t>(pairs.q[k].x + 9);
    float t[9] = {};
    int32_t flags[60] = {};
    int32_t count = 0;
    estimate_pair_transform(pairs.p.data(), pairs.q.data(), 12, t, flags, &count);
    EXPECT_EQ(count, 9);
    for (int k = 0; k < 12; ++k)
        EXPECT_EQ(flags[k], (k == 3 || k == 7 || k == 10) ? 0 : 1) << k;
}

TEST(EstimatePairTransform, OrientationsStraddlingZeroDisagree)
{
    // True rotation 0, but the orientations wrap at 0/360: raw differences
    // of about +-358 degrees are not reduced modulo 360, so no three pairs
    // agree in rotation.
    Pairs pairs = mapped_pairs(6, geotest::rigid(0, 3, 3));
    // Probe minus enrolled gives -358, 358, -356, 356, 0, 0: no more than two pairs lie close
    // together, one short of the three a model needs. The positions still fit a single
    // translation.
    const int16_t probe_o[6] = {1, 359, 2, 358, 5, 3};
    const int16_t enrolled_o[6] = {359, 1, 358, 2, 5, 3};
    for (int k = 0; k < 6; ++k) {
        pairs.p[k].orientation = probe_o[k];
        pairs.q[k].orientation = enrolled_o[k];
    }
    float t[9] = {9, 9, 9, 9, 9, 9, 9, 9, 9};
    int32_t flags[60] = {};
    int32_t count = -1;
    estimate_pair_transform(pairs.p.data(), pairs.q.data(), 6, t, flags, &count);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(t[0], 9.0f) << "no model taken: the first two rows keep the caller's values";
    // The last row is written even without a model, unlike the call with two pairs, which leaves
    // all of t alone.
    EXPECT_EQ(t[8], 1.0f);
}

// Three pairs mapped exactly (integer images), so the only model is the
// exact one and the shape test alone decides.
struct ShapeCase {
    const char* name;
    int p[3][2];
    int q[3][2];
    // Added to the probe orientation only, so probe minus enrolled equals it, the same sense as in
    // mapped_pairs.
    int rotation;
    bool accepted;
};

class EstimatePairTransformShape : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(EstimatePairTransformShape, AcceptsOnlyNearRigidMaps)
{
    const ShapeCase& c = GetParam();
    Pairs pairs;
    for (int k = 0; k < 3; ++k) {
        pairs.p.push_back(point_at(c.p[k][0], c.p[k][1], static_cast<int16_t>(100 + c.rotation)));
        pairs.q.push_back(point_at(c.q[k][0], c.q[k][1], 100));
    }
    float t[9] = {};
    int32_t flags[60] = {};
    int32_t count = 0;
    estimate_pair_transform(pairs.p.data(), pairs.q.data(), 3, t, flags, &count);
    // Three pairs are the minimum for a model, so the outcome is all or nothing.
    EXPECT_EQ(count, c.accepted ? 3 : 0);
}

// Each row's q follows from p by one affine map: rotation_90 is (100 - y, x), shear is (x + 0.25y,
// y), mirror is (80 - x, y). The mirror keeps all distances and both singular values at 1, so only
// its flipped handedness sets it apart. The collinear row is the identity, but points on one line
// do not determine an affine map. Row names become test names, which allow no dots, hence
// scale_0_95.
INSTANTIATE_TEST_SUITE_P(
    Table, EstimatePairTransformShape,
    ::testing::Values(
        ShapeCase{"translation", {{20, 20}, {60, 20}, {20, 80}}, {{25, 17}, {65, 17}, {25, 77}}, 0, true},
        ShapeCase{"rotation_90", {{20, 20}, {60, 20}, {20, 80}}, {{80, 20}, {80, 60}, {20, 20}}, 90, true},
        ShapeCase{"rotation_180", {{20, 20}, {60, 20}, {20, 80}}, {{60, 80}, {20, 80}, {60, 20}}, 180, true},
        ShapeCase{"scale_0_95", {{20, 20}, {60, 20}, {20, 80}}, {{19, 19}, {57, 19}, {19, 76}}, 0, true},
        // sigma^2 = 1.44 > 1.3225 (and the distances disagree)
        ShapeCase{"scale_1_2", {{10, 10}, {50, 10}, {10, 60}}, {{12, 12}, {60, 12}, {12, 72}}, 0, false},
        ShapeCase{"scale_0_85", {{20, 20}, {60, 20}, {20, 80}}, {{17, 17}, {51, 17}, {17, 68}}, 0, false},
        // singular values 1.1 and 0.95: distances agree, anisotropy 0.16 > 0.1
        ShapeCase{"stretch", {{20, 20}, {60, 20}, {20, 80}}, {{22, 19}, {66, 19}, {22, 76}}, 0, false},
        // sigma2^2 = 0.78 < 0.81
        ShapeCase{"shear", {{20, 20}, {60, 20}, {20, 80}}, {{25, 20}, {65, 20}, {40, 80}}, 0, false},
        ShapeCase{"mirror", {{20, 20}, {60, 20}, {20, 80}}, {{60, 20}, {20, 20}, {60, 80}}, 0, false},
        ShapeCase{"collinear", {{10, 10}, {30, 30}, {50, 50}}, {{10, 10}, {30, 30}, {50, 50}}, 0, false}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
