// Orientation statistics of the common area: the frame test's axis order,
// spreads, histogram entropy and the ridge split.
#include <gtest/gtest.h>

#include <vector>

#include "features/overlap_orientation_stats.h"
#include "geometry_fixture.h"

namespace {

using geotest::feature_set;
using geotest::point_at;
using geotest::rigid;

// The row y is the first coordinate of the transform and is held against the width, the column x
// against the height. In this 68 x 84 frame x 70 is therefore outside and y 70 inside.
TEST(PointInOtherFrame, RowEntersFirstAsTheModelsExpect)
{
    const std::vector<float> identity = rigid(0, 0, 0);
    // Frame height 68, width 84: (x 70, y 10) maps to X = 10, Y = 70.
    EXPECT_EQ(point_in_other_frame(70, 10, 68, 84, identity.data()), 0);
    EXPECT_EQ(point_in_other_frame(10, 70, 68, 84, identity.data()), 1);
    // A missing transform puts no point inside, even one that identity would accept.
    EXPECT_EQ(point_in_other_frame(10, 10, 68, 84, nullptr), 0);
    EXPECT_EQ(point_in_other_frame(0, 0, 68, 84, rigid(0, -0.5f, -0.5f).data()), 1) << "-0.5 truncates to 0";
    // One whole pixel below zero is outside, unlike the -0.5 above, which truncation brings back
    // to 0.
    EXPECT_EQ(point_in_other_frame(0, 0, 68, 84, rigid(0, -1, 0).data()), 0);
}

// One row of the table; name becomes the suffix of the test's name, so it must be unique and made
// of letters, digits and underscores.
struct SpreadCase {
    const char* name;
    std::vector<int16_t> orientations;
    double spread;
    // Each bin spans 10 degrees of a half turn: 45 falls in bin 4, 90 in bin 9 and 359, folded to
    // 179, in bin 17.
    std::vector<int16_t> histogram; // bins 0..17
};

class OrientationSpread : public ::testing::TestWithParam<SpreadCase> {};

// Every second point is a ridge point, so three points give one ridge and two valley points, which
// is what the integer division by 2 expects.
TEST_P(OrientationSpread, HalfTurnAnglesAndHistogram)
{
    const SpreadCase& c = GetParam();
    std::vector<feature_point> pts;
    for (size_t k = 0; k < c.orientations.size(); ++k)
        pts.push_back(point_at(5 + static_cast<int>(k), 5, c.orientations[k], k % 2));
    sub_template f = feature_set(pts);
    int16_t hist[kOrientationBins] = {};
    int32_t ridge = 0, valley = 0;
    double sd = orientation_spread_in_overlap(&f, 68, 84, rigid(0, 0, 0).data(), hist, &ridge, &valley);
    // The tolerance grows with the spread: 0.001 for a spread of 0 and 0.046 for 45.
    EXPECT_NEAR(sd, c.spread, 1e-3 * (c.spread + 1));
    EXPECT_EQ(std::vector<int16_t>(hist, hist + kOrientationBins), c.histogram);
    EXPECT_EQ(ridge + valley, static_cast<int32_t>(c.orientations.size()));
    EXPECT_EQ(ridge, static_cast<int32_t>(c.orientations.size() / 2));
}

// Builds a full histogram from the few bins that are not empty.
std::vector<int16_t> bins(std::initializer_list<std::pair<int, int16_t>> set)
{
    std::vector<int16_t> h(kOrientationBins, 0);
    for (const auto& [bin, count] : set)
        h[bin] = count;
    return h;
}

INSTANTIATE_TEST_SUITE_P(
    Table, OrientationSpread,
    ::testing::Values(SpreadCase{"no_orientation", {360, 360, 360}, 0.0, bins({{0, 3}})},
                      SpreadCase{"zero_and_ninety", {0, 90}, 45.0, bins({{0, 1}, {9, 1}})},
                      // 200 and 20 are one direction over a half turn
                      SpreadCase{"half_turn_fold", {200, 20}, 0.0, bins({{2, 2}})},
                      // mean of 10, 20, 45 is 25 (integer): deviations -15, -5, 20
                      SpreadCase{"integer_mean", {10, 20, 45}, 14.7196, bins({{1, 1}, {2, 1}, {4, 1}})},
                      SpreadCase{"last_bin", {179, 359}, 0.0, bins({{17, 2}})}),
    [](const auto& info) { return std::string(info.param.name); });

// Neither 1000 nor -40 is a normal angle; both must still be counted in one of the two end bins,
// so no index leaves the array.
TEST(OrientationSpread, OutOfRangeOrientationsStayInTheHistogram)
{
    sub_template f = feature_set({point_at(5, 5, 1000), point_at(6, 5, -40)});
    int16_t hist[kOrientationBins] = {};
    int32_t ridge = 0, valley = 0;
    orientation_spread_in_overlap(&f, 68, 84, rigid(0, 0, 0).data(), hist, &ridge, &valley);
    EXPECT_EQ(hist[kOrientationBins - 1] + hist[0], 2);
}

TEST(OrientationFoldSpread, DistanceFromHorizontal)
{
    // 10, 170 and 190 degrees all lie 10 degrees from the horizontal, so folding makes them equal
    // and the spread is 0.
    sub_template mirrored = feature_set({point_at(5, 5, 10), point_at(6, 5, 170), point_at(7, 5, 190)});
    EXPECT_NEAR(orientation_fold_spread(&mirrored, 68, 84, rigid(0, 0, 0).data()), 0.0, 1e-9);
    // 0 and 90 don't fold together: their mean is 45 and each lies 45 from it.
    sub_template spread = feature_set({point_at(5, 5, 0), point_at(6, 5, 90)});
    EXPECT_NEAR(orientation_fold_spread(&spread, 68, 84, rigid(0, 0, 0).data()), 45.0, 0.05);
    EXPECT_EQ(orientation_fold_spread(&spread, 68, 84, nullptr), 0.0);
    // The row is tested against the width (84): rows 90 and 95 are outside.
    sub_template outside = feature_set({point_at(5, 90, 0), point_at(6, 95, 90)});
    EXPECT_EQ(orientation_fold_spread(&outside, 68, 84, rigid(0, 0, 0).data()), 0.0);
}

class OverlapOrientationStats : public ::testing::Test {
protected:
    // Runs the statistics with an 84 x 68 source image of blank pixels, and starts from a zero
    // record so that fields left unset read as 0.
    MatchFeatureVector run(const sub_template& p, const sub_template& e, const std::vector<float>& t)
    {
        std::vector<uint8_t> pixels(84 * 68);
        ImgData source = geotest::image_over(pixels, 84, 68);
        MatchFeatureVector v{};
        overlap_orientation_stats(t.data(), &p, &e, &source, &v);
        return v;
    }
};

TEST_F(OverlapOrientationStats, BothSidesInside)
{
    // Probe: two ridge points in two bins, one valley point. Enrolled: four
    // points in four bins, one of them a ridge point.
    sub_template p = feature_set({point_at(5, 5, 0, 1), point_at(9, 9, 90, 1), point_at(12, 12, 90, 0)});
    sub_template e = feature_set(
        {point_at(5, 5, 0, 1), point_at(9, 9, 45, 0), point_at(12, 12, 90, 0), point_at(20, 20, 135, 0)});
    MatchFeatureVector v = run(p, e, rigid(0, 0, 0));
    EXPECT_EQ(v.ridge_probe, 2);
    EXPECT_EQ(v.valley_probe, 1);
    EXPECT_EQ(v.ridge_enrolled, 1);
    EXPECT_EQ(v.valley_enrolled, 3);
    // The differences carry no sign: ridge 2 against 1 gives 1, valley 1 against 3 gives 2.
    EXPECT_EQ(v.ridge_diff, 1);
    EXPECT_EQ(v.valley_diff, 2);
    // The ratio is valley over ridge points, 1 / 2 for the probe and 3 / 1 for the enrolled side.
    EXPECT_FLOAT_EQ(v.class_ratio_probe, 0.5f);
    EXPECT_FLOAT_EQ(v.class_ratio_enrolled, 3.0f);
    EXPECT_FLOAT_EQ(v.class_ratio_diff, 2.5f);
    EXPECT_NEAR(v.ori_entropy_probe, 0.9183, 1e-3); // 1/3, 2/3
    // Four bins with a quarter of the points each give log2(4) = 2 bits.
    EXPECT_NEAR(v.ori_entropy_enrolled, 2.0, 1e-3);
    EXPECT_NEAR(v.ori_entropy_diff, 1.0817, 1e-3);
    EXPECT_NEAR(v.ori_sd_probe, 42.4264, 0.05);   // 0, 90, 90 about the mean 60
    // The tolerance is wider than the effect of the integer mean: 67 gives 50.3140 and the exact
    // mean 67.5 gives 50.3115.
    EXPECT_NEAR(v.ori_sd_enrolled, 50.3115, 0.05); // 0, 45, 90, 135 about 67
    EXPECT_NEAR(v.ori_sd_diff, v.ori_sd_enrolled - v.ori_sd_probe, 1e-4);
}

// A shift of 300 takes the probe's first coordinate from 5 to 305, far past the limit of 84, and
// the way back takes the enrolled one to -295. With no points to divide by, the shares must come
// out as 0.
TEST_F(OverlapOrientationStats, SideWithNoPointInsideZeroesTheShares)
{
    sub_template p = feature_set({point_at(5, 5, 0, 1), point_at(9, 9, 90, 0)});
    sub_template e = feature_set({point_at(5, 5, 0, 1)});
    // Shifted far away: no probe point lands in the enrolled frame, and the
    // enrolled point maps far outside the probe frame.
    MatchFeatureVector v = run(p, e, rigid(0, 300, 0));
    EXPECT_EQ(v.ridge_probe + v.valley_probe, 0);
    EXPECT_EQ(v.ridge_enrolled + v.valley_enrolled, 0);
    EXPECT_EQ(v.ori_sd_probe, 0.0f);
    EXPECT_EQ(v.ori_entropy_probe, 0.0f);
    EXPECT_EQ(v.ori_entropy_enrolled, 0.0f);
    EXPECT_EQ(v.class_ratio_probe, 0.0f);
}

// The probe alone would have a ratio of 1 / 1. Both ratios are zeroed together, so their
// difference is 0 as well and not a figure from one side only.
TEST_F(OverlapOrientationStats, NoEnrolledRidgePointZeroesTheClassRatios)
{
    sub_template p = feature_set({point_at(5, 5, 0, 1), point_at(9, 9, 90, 0)});
    sub_template e = feature_set({point_at(5, 5, 0, 0), point_at(9, 9, 90, 0)});
    MatchFeatureVector v = run(p, e, rigid(0, 0, 0));
    EXPECT_EQ(v.ridge_probe, 1);
    EXPECT_EQ(v.ridge_enrolled, 0);
    EXPECT_EQ(v.class_ratio_probe, 0.0f);
    EXPECT_EQ(v.class_ratio_enrolled, 0.0f);
    EXPECT_EQ(v.class_ratio_diff, 0.0f);
    // Two points in two bins have shares of one half each, which makes 1 bit.
    EXPECT_NEAR(v.ori_entropy_probe, 1.0, 1e-6) << "entropies need only points on each side";
}

} // namespace
