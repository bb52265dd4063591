/*
 * Checks the image quality gate from its helpers up to the full call, on frames and histograms
 * simple enough to work out by hand. The verdict tests hand judge_verdict a quality and a coverage
 * as plain numbers, so each threshold can be reached without an image that really measures that
 * much. They write their settings straight into the shared g_alg, while the size tests go through
 * algInit and then call imageQualityJudge. Both tables use the same row type, but the size table
 * reads only the selection, the dimensions and the expected result.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/quality_judge.h"
#include "matcher_test_support.h"

namespace {

using Image = std::vector<uint8_t>;

// A frame whose first `white_percent` percent of pixels are 255 and the rest
// `grey`.
Image frame(int rows, int columns, int grey, int white_percent = 0)
{
    Image img(static_cast<size_t>(rows) * columns, static_cast<uint8_t>(grey));
    // The count is truncated: of 5120 pixels, 40 percent is exactly 2048, and 41 percent is 2099,
    // just under 41 percent but still above the limit of 40.
    size_t white = img.size() * white_percent / 100;
    std::fill(img.begin(), img.begin() + white, 255);
    return img;
}

class Verdict : public mtest::MatcherState {
protected:
    void SetUp() override
    {
        // The base set-up runs first, so the thresholds written after it are the ones in force
        // during the test.
        MatcherState::SetUp();
        g_alg.param.quality_threshold = 19;
        g_alg.param.coverage_threshold = 70;
        g_alg.param.g_water_detect_threshold = 40;
    }
};

struct VerdictCase {
    const char* name;
    int alg_select;
    int rows, columns, grey, white_percent;
    int quality, coverage;
    // In the size table a negative value is the exact error expected; a value of 0 there means
    // only that the frame is accepted for judging.
    int expected;
};

class VerdictTable : public Verdict, public ::testing::WithParamInterface<VerdictCase> {};

TEST_P(VerdictTable, FollowsQualityCoverageSaturationAndDarkness)
{
    const VerdictCase& c = GetParam();
    g_alg.param.alg_select = static_cast<int8_t>(c.alg_select);
    Image img = frame(c.rows, c.columns, c.grey, c.white_percent);
    EXPECT_EQ(judge_verdict(img.data(), c.rows, c.columns, c.quality, c.coverage, 0), c.expected);
}

// A value equal to its threshold is refused: quality 19 fails and 20 passes, coverage 70 fails and
// 71 passes. Quality is decided before the pixels are, so a frame 90 percent white with quality 5
// still reports low quality. Darkness matters for selections 3 and 4, where grey 30 is refused
// even with quality 90 and coverage 95.
INSTANTIATE_TEST_SUITE_P(
    Table, VerdictTable,
    ::testing::Values(VerdictCase{"good", 1, 80, 64, 128, 0, 20, 71, JUDGE_GOOD},
                      VerdictCase{"quality_at_threshold", 1, 80, 64, 128, 0, 19, 71, JUDGE_LOW_QUALITY},
                      VerdictCase{"coverage_at_threshold", 1, 80, 64, 128, 0, 20, 70, JUDGE_LOW_COVERAGE},
                      VerdictCase{"both_low", 1, 80, 64, 128, 0, 19, 70, JUDGE_LOW_BOTH},
                      VerdictCase{"forty_percent_white_passes", 1, 80, 64, 128, 40, 20, 71, JUDGE_GOOD},
                      VerdictCase{"forty_one_percent_white", 1, 80, 64, 128, 41, 20, 71, JUDGE_SATURATED_OR_DARK},
                      VerdictCase{"low_quality_before_white", 1, 80, 64, 128, 90, 5, 71, JUDGE_LOW_QUALITY},
                      VerdictCase{"dark_never_refused_for_select_1", 1, 80, 64, 10, 0, 20, 71, JUDGE_GOOD},
                      VerdictCase{"tall_light_image_has_no_dark_pixels", 3, 160, 36, 200, 0, 20, 71, JUDGE_GOOD},
                      VerdictCase{"tall_uniform_dark_image", 3, 160, 36, 30, 0, 90, 95, JUDGE_SATURATED_OR_DARK},
                      VerdictCase{"narrow_uniform_dark_image", 4, 160, 32, 30, 0, 90, 95, JUDGE_SATURATED_OR_DARK}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Verdict, ReturnsTheQualityMeasuresResultWhenNothingRefuses)
{
    g_alg.param.alg_select = 1;
    Image img = frame(80, 64, 128);
    // The last argument comes back unchanged once no check refuses, hence 7.
    EXPECT_EQ(judge_verdict(img.data(), 80, 64, 50, 90, 7), 7);
}

TEST(IntegralImage, HoldsRunningSumsWithAZeroBorder)
{
    const uint8_t img[] = {1, 2, 3, 4, 5, 6}; // 2 rows x 3 columns
    // The output has one more row and one more column than the image, 3 x 4 = 12 entries.
    int32_t out[12] = {};
    // The width comes before the height here, the reverse of the judge functions.
    ASSERT_EQ(integral_image(img, 3, 2, out), 0);
    // Each entry sums the pixels above and to the left: 12 is 1 + 2 + 4 + 5, and the last entry,
    // 21, is the whole image.
    const int32_t expected[12] = {0, 0, 0, 0, 0, 1, 3, 6, 0, 5, 12, 21};
    EXPECT_EQ(std::vector<int32_t>(out, out + 12), std::vector<int32_t>(expected, expected + 12));
    EXPECT_EQ(integral_image(nullptr, 3, 2, out), -1);
    EXPECT_EQ(integral_image(img, 3, 2, nullptr), -1);
}

TEST(BandMean, RanksFromTheBrightest)
{
    // The three bins add up to 640 pixels, so one percent is 6.4 pixels. The band from 5 to 15
    // percent then takes 32 pixels of 200 and 32 of 100, which average to 150.
    int32_t hist[256] = {};
    hist[200] = 64;  // the brightest 10 %
    hist[100] = 512;
    hist[10] = 64;   // the darkest 10 %
    EXPECT_EQ(band_mean(hist, 0, 10), 200);
    EXPECT_EQ(band_mean(hist, 5, 10), 200);
    EXPECT_EQ(band_mean(hist, 90, 95), 10);
    EXPECT_EQ(band_mean(hist, 5, 15), 150) << "half of the band in each bin";
    EXPECT_EQ(band_contrast(hist), 190);
}

TEST(BlockGreyStats, OrdersBlocksByMeanAndReadsTheRightOnes)
{
    const int rows = 160, columns = 36;
    Image img(rows * columns);
    const int means[8] = {90, 30, 200, 120, 60, 180, 150, 10};
    for (int k = 0; k < 8; ++k)
        for (int r = 20 * k; r < 20 * k + 20; ++r)
            for (int c = 0; c < columns; ++c)
                img[r * columns + c] = static_cast<uint8_t>(means[k] + ((r + c) % 2 ? 4 : -4) * (k == 5));
    // Only block 5 gets the checkerboard of plus and minus 4: its mean stays 180 and its variance
    // is 4 squared, 16. The other blocks are flat, so reading the wrong one would give a variance
    // of 0.
    block_grey_result s;
    block_grey_stats(img.data(), rows, columns, &s);
    EXPECT_EQ(s.darkest_mean, 10);
    EXPECT_EQ(s.second_brightest_variance, 16) << "block of mean 180 alternates by 4";
    // In ascending order the means start 10, 30, 60, 90. The block has 20 x 36 = 720 pixels, of
    // which the histogram counts 640.
    EXPECT_EQ(s.histogram[90], 640) << "fourth darkest block is the one of mean 90";
}

TEST(BlockGreyStats, NarrowImagesNeverReadPastTheEnd)
{
    Image img(160 * 32, 20); // the last block row would end two bytes beyond
    block_grey_result s;
    block_grey_stats(img.data(), 160, 32, &s);
    EXPECT_EQ(s.darkest_mean, 20);
}

TEST(FingerJudge, RefusesMissingOrTinyOrOversizedImages)
{
    // The buffer holds 40000 pixels, enough for each size passed below, so the refusals depend on
    // the dimensions and not on the data.
    Image img = frame(200, 200, 128);
    EXPECT_EQ(finger_judge(nullptr, 80, 64), -1);
    EXPECT_EQ(finger_judge(img.data(), 8, 64), -1);
    EXPECT_EQ(finger_judge(img.data(), 80, 8), -1);
    EXPECT_EQ(finger_judge(img.data(), 200, 200), -1) << "more than the integral buffer holds";
}

class JudgeSizes : public mtest::MatcherState, public ::testing::WithParamInterface<VerdictCase> {};

TEST_P(JudgeSizes, BothSidesMustMatchTheSensor)
{
    const VerdictCase& c = GetParam();
    alg_param p{};
    p.alg_select = static_cast<int8_t>(c.alg_select);
    p.enrolNum = 12;
    p.g_template_num = 1;
    ASSERT_EQ(algInit(&p), 0);
    Image img = frame(c.rows, c.columns, 255);
    // The marker -7 shows whether the outputs were written: a refused size must leave the quality
    // as the caller set it.
    int32_t quality = -7, coverage = -7;
    int32_t result = imageQualityJudge(img.data(), c.rows, c.columns, 500, 500, &quality, &coverage);
    if (c.expected < 0) {
        EXPECT_EQ(result, c.expected);
        EXPECT_EQ(quality, -7);
    } else {
        EXPECT_GE(result, 0);
        EXPECT_EQ(coverage, 0) << "a white frame shows no finger";
    }
}

// A larger image is refused just like a shorter one, and 80 x 64, accepted for selection 1, is
// refused for selection 2, whose frames are 64 x 64.
INSTANTIATE_TEST_SUITE_P(Table, JudgeSizes,
                         ::testing::Values(VerdictCase{"sensor_80x64", 1, 80, 64, 0, 0, 0, 0, 0},
                                           VerdictCase{"one_row_short", 1, 79, 64, 0, 0, 0, 0, -1},
                                           VerdictCase{"larger_than_the_sensor", 1, 80, 200, 0, 0, 0, 0, -1},
                                           VerdictCase{"square_sensor", 2, 64, 64, 0, 0, 0, 0, 0},
                                           VerdictCase{"square_sensor_wrong_height", 2, 80, 64, 0, 0, 0, 0, -1}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
