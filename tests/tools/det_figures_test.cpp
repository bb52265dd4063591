// The accuracy benchmark's figures: the FRR at a FAR is shown only where the
// impostor attempts bound that FAR, and the DET picture is a readable PNG
// that draws only points a log scale can hold.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "det_figures.h"
#include "png_file.h"
#include "rate_bounds.h"
#include "support/test_support.h"

namespace {

constexpr int kLevels = 3;

// 100 genuine attempts: 10 never matched, 5 at the second retry, 5 at the
// first retry, 80 at the first pass.
constexpr int kGenuineAt[kLevels + 1] = {10, 5, 5, 80};

std::vector<det_point> curve(const int (&impostor_at)[kLevels + 1])
{
    int impostor = 0;
    for (int n : impostor_at)
        impostor += n;
    return det_curve(kGenuineAt, impostor_at, kLevels, 100, impostor);
}

struct gating_case {
    const char* name;
    int impostor_at[kLevels + 1];
    double target;
    bool shown;
    double frr;            // when shown
    const char* why_holds; // when not shown: a piece of the reason
};

class FrrAtFar : public ::testing::TestWithParam<gating_case> {};

TEST_P(FrrAtFar, ShownOnlyWhereTheImpostorAttemptsBoundTheFar)
{
    const gating_case& c = GetParam();
    const frr_at_far v = frr_at_bounded_far(curve(c.impostor_at), c.target);
    EXPECT_EQ(v.shown, c.shown) << v.why;
    if (c.shown) {
        EXPECT_DOUBLE_EQ(v.frr, c.frr);
        EXPECT_LE(v.far_upper, c.target);
        EXPECT_TRUE(v.why.empty());
    } else {
        EXPECT_NE(v.why.find(c.why_holds), std::string::npos) << v.why;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Gating, FrrAtFar,
    ::testing::Values(
        // 0 false accepts in 1,000 attempts bound FAR only to 0.37 %.
        gating_case{"no_false_accept_in_1000_does_not_show_0_1_percent", {1000, 0, 0, 0}, 1e-3, false, 0,
                    "takes at least 3688 impostor attempts"},
        gating_case{"one_attempt_short_of_the_bound", {3687, 0, 0, 0}, 1e-3, false, 0, "3687 impostor attempts"},
        gating_case{"no_false_accept_in_3688_shows_0_1_percent", {3688, 0, 0, 0}, 1e-3, true, 0.10, ""},
        // One false accept at the first pass in 10,000: bounded at 0.056 %.
        gating_case{"one_false_accept_in_10000_shows_1_percent", {9999, 0, 0, 1}, 1e-2, true, 0.10, ""},
        // Retries let 10 impostors in (bound 0.18 %), the first retry 5
        // (0.12 %): only the first pass alone bounds 0.1 %.
        gating_case{"retries_too_loose_first_pass_alone_bounds", {9990, 5, 5, 0}, 1e-3, true, 0.20, ""},
        gating_case{"no_impostor_attempts", {0, 0, 0, 0}, 1e-2, false, 0, "no impostor attempts"}),
    [](const ::testing::TestParamInfo<gating_case>& info) { return std::string(info.param.name); });

TEST(FrrAtFar, AttemptsToBoundAreTheFewestThatDo)
{
    for (double target : {1e-2, 1e-3, 1e-4}) {
        const int n = impostor_attempts_to_bound(target);
        double lo = 0, hi = 1;
        clopper_pearson(0, n, &lo, &hi);
        EXPECT_LE(hi, target) << target;
        clopper_pearson(0, n - 1, &lo, &hi);
        EXPECT_GT(hi, target) << target;
    }
}

// ---- PNG files and the picture -------------------------------------------

// Pixels of exactly that colour above `below_row`, in columns from..to-1.
int pixels_of(const std::vector<uint8_t>& rgb, int width, rgb_colour c, int below_row, int from = 0, int to = 1 << 30)
{
    int n = 0;
    for (size_t i = 0; i + 2 < rgb.size(); i += 3) {
        const int x = static_cast<int>(i / 3 % width), y = static_cast<int>(i / 3 / width);
        n += y < below_row && x >= from && x < to && rgb[i] == c.r && rgb[i + 1] == c.g && rgb[i + 2] == c.b;
    }
    return n;
}

TEST(PngFile, GreyAndColourComeBackAsWritten)
{
    const std::string grey = kvtest::root() + "/grey.png", colour = kvtest::root() + "/colour.png";
    const std::vector<uint8_t> g = {0, 37, 255, 128, 1, 2};                     // 3 x 2
    const std::vector<uint8_t> c = {255, 0, 0, 0, 255, 0, 0, 0, 255, 9, 8, 7}; // 2 x 2
    ASSERT_EQ(write_grey_png(grey.c_str(), g.data(), 3, 2), 0);
    ASSERT_EQ(write_png(colour.c_str(), c.data(), 2, 2, 3), 0);
    std::vector<uint8_t> back;
    int w = 0, h = 0;
    ASSERT_EQ(read_png_rgb(grey.c_str(), &back, &w, &h), 0);
    EXPECT_EQ(w, 3);
    EXPECT_EQ(h, 2);
    ASSERT_EQ(back.size(), g.size() * 3);
    for (size_t i = 0; i < g.size(); ++i)
        EXPECT_EQ(back[3 * i + 1], g[i]) << i;
    ASSERT_EQ(read_png_rgb(colour.c_str(), &back, &w, &h), 0);
    EXPECT_EQ(back, c);
}

TEST(PngFile, RefusesWhatItCannotWriteOrRead)
{
    const uint8_t pixel = 0;
    EXPECT_EQ(write_grey_png((kvtest::root() + "/no/such/folder.png").c_str(), &pixel, 1, 1), -1);
    EXPECT_EQ(write_png((kvtest::root() + "/two_channels.png").c_str(), &pixel, 1, 1, 2), -1);
    const std::string fake = kvtest::root() + "/fake.png";
    kvtest::write_file(fake, {0x89, 'P', 'N', 'G', 'n', 'o', 't', ' ', 'a', ' ', 'p', 'n', 'g'});
    std::vector<uint8_t> back = {7};
    int w = -1, h = -1;
    EXPECT_EQ(read_png_rgb(fake.c_str(), &back, &w, &h), -1);
    EXPECT_EQ(read_png_rgb((kvtest::root() + "/missing.png").c_str(), &back, &w, &h), -1);
    EXPECT_EQ(back, std::vector<uint8_t>{7}); // untouched
    EXPECT_EQ(w, -1);
}

TEST(DetPicture, WrittenAndReadableWithEachRunInItsColour)
{
    const std::string path = kvtest::root() + "/det.png";
    const int some_accepts[kLevels + 1] = {9000, 40, 10, 2};
    const int other_accepts[kLevels + 1] = {9100, 10, 5, 1};
    const std::vector<det_series> runs = {{"as_cut", curve(some_accepts), kLevels},
                                          {"grey_mapped", curve(other_accepts), kLevels}};
    std::string warning;
    ASSERT_EQ(write_det_picture(path.c_str(), "DET: two runs", runs, &warning), 0);
    EXPECT_TRUE(warning.empty()) << warning;
    std::vector<uint8_t> rgb;
    int w = 0, h = 0;
    ASSERT_EQ(read_png_rgb(path.c_str(), &rgb, &w, &h), 0);
    EXPECT_EQ(w, kDetPictureWidth);
    EXPECT_EQ(h, kDetPictureHeight);
    EXPECT_GT(pixels_of(rgb, w, kDetRunColours[0], kDetAxisRow), 0);
    EXPECT_GT(pixels_of(rgb, w, kDetRunColours[1], kDetAxisRow), 0);
    // The legend below the axis names both runs.
    EXPECT_GT(pixels_of(rgb, w, kDetRunColours[1], h) - pixels_of(rgb, w, kDetRunColours[1], kDetAxisRow), 0);
}

TEST(DetPicture, PointsWithoutFalseAcceptsStandAtTheirBoundNotAtTheEdge)
{
    const std::string path = kvtest::root() + "/det.png";
    const int no_accepts[kLevels + 1] = {5000, 0, 0, 0};
    std::string warning;
    ASSERT_EQ(write_det_picture(path.c_str(), "DET", {{"synthetic", curve(no_accepts), kLevels}}, &warning), 0);
    std::vector<uint8_t> rgb;
    int w = 0, h = 0;
    ASSERT_EQ(read_png_rgb(path.c_str(), &rgb, &w, &h), 0);
    // FAR 0 has no place on a log scale: the points stand at the 95 % upper
    // bound (0.07 % for 5,000 attempts, near the right end of the axis's
    // first decade), nothing of them at the FRR axis.
    EXPECT_GT(pixels_of(rgb, w, kDetRunColours[0], kDetAxisRow), 0);
    EXPECT_EQ(pixels_of(rgb, w, kDetRunColours[0], kDetAxisRow, 0, kDetPlotLeft + 40), 0);
}

TEST(DetPicture, UnwritablePathIsAnError)
{
    const int some_accepts[kLevels + 1] = {9000, 40, 10, 2};
    std::string warning;
    EXPECT_EQ(write_det_picture((kvtest::root() + "/no/such/det.png").c_str(), "DET",
                                {{"synthetic", curve(some_accepts), kLevels}}, &warning),
              -1);
}

} // namespace
