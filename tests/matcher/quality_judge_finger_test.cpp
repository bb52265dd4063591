// The quality judge on synthetic touches: real finger frames pass with a
// high coverage, and frames with no finger take the early exits.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "engine/quality_judge.h"
#include "fingers/fingers.h"
#include "matcher_test_support.h"

namespace {

class JudgeOnTouches : public mtest::MatcherState {
protected:
    void SetUp() override
    {
        MatcherState::SetUp();
        alg_param p{};
        p.alg_select = 1;
        p.enrolNum = 12;
        p.g_template_num = 1;
        p.quality_threshold = 19;
        p.coverage_threshold = 70;
        p.g_water_detect_threshold = 40;
        ASSERT_EQ(algInit(&p), 0);
    }

    // Frame 0 of a touch placed at the centre of a master finger.
    std::vector<uint8_t> centred_touch(uint64_t seed)
    {
        auto master = std::make_unique<finger_master>();
        auto work = std::make_unique<master_workspace>();
        generate_master(seed, master.get(), work.get());
        impression_options options{1, false, true, kMasterWidth / 2.0, kMasterHeight / 2.0};
        impression_params params;
        EXPECT_TRUE(draw_impression(master.get(), seed + 1, &options, &params));
        auto frames = std::make_unique<impression_frames>();
        render_impression(master.get(), &params, frames.get());
        return {frames->pixels[0], frames->pixels[0] + kWindowArea};
    }
};

// A touch whose border band is darker than 90 (a heavy touch on a dark
// sensor unit: 4 of 30 centred touches) is no finger to the judge whatever
// it shows (ADarkBorderBandHidesTheFinger); every other centred touch is one.
TEST_F(JudgeOnTouches, CentredTouchesAreFingersWithHighCoverage)
{
    int good = 0, bright = 0;
    const int touches = 8;
    for (uint64_t seed = 1; seed <= touches; ++seed) {
        std::vector<uint8_t> frame = centred_touch(seed * 1000);
        int32_t coverage = finger_judge(frame.data(), kWindowHeight, kWindowWidth);
        if (finger_judge_border_average(frame.data(), kWindowHeight, kWindowWidth) < 90) {
            EXPECT_EQ(coverage, 0) << "seed " << seed;
            continue;
        }
        ++bright;
        EXPECT_GT(coverage, 0) << "seed " << seed;
        int32_t quality = 0, judged = 0;
        if (imageQualityJudge(frame.data(), kWindowHeight, kWindowWidth, 500, 500, &quality, &judged) == JUDGE_GOOD)
            ++good;
        EXPECT_EQ(judged, coverage);
        EXPECT_EQ(g_alg.last_coverage, coverage);
    }
    EXPECT_GE(bright, touches - 2) << "most centred touches have a bright border band";
    EXPECT_GE(good, bright - 1) << "centred touches should pass the gate";
}

// The border band: the two outermost columns on each side over all rows,
// and the two outermost rows at top and bottom over columns 4..W-5 only.
TEST(FingerJudgeBorderBand, AveragesExactlyTheBand)
{
    std::vector<uint8_t> frame(kWindowArea, 0);
    const int W = kWindowWidth, H = kWindowHeight;
    for (int r = 0; r < H; ++r)
        for (int c = 0; c < W; ++c) {
            const bool side = c < 2 || c >= W - 2;
            const bool end = (r < 2 || r >= H - 2) && c >= 4 && c <= W - 5;
            if (side || end)
                frame[r * W + c] = 100;
        }
    // Rows 0-1 at columns 2-3 lie outside the band: dark there changes nothing.
    EXPECT_EQ(finger_judge_border_average(frame.data(), H, W), 100);
    frame[0 * W + 2] = 0;
    frame[1 * W + 3] = 0;
    EXPECT_EQ(finger_judge_border_average(frame.data(), H, W), 100);
    // The mean is truncated: one band pixel a grey level lower gives 99.
    frame[5 * W + 0] = 99;
    EXPECT_EQ(finger_judge_border_average(frame.data(), H, W), 99);
}

// The judge finds no finger when the border band is darker than 90, however
// much ridge texture lies inside it; at 90 it measures the coverage.
TEST_F(JudgeOnTouches, ADarkBorderBandHidesTheFinger)
{
    std::vector<uint8_t> frame = centred_touch(1000);
    ASSERT_GT(finger_judge(frame.data(), kWindowHeight, kWindowWidth), 0);
    const int W = kWindowWidth, H = kWindowHeight;
    for (int level : {89, 90}) {
        std::vector<uint8_t> painted = frame;
        for (int r = 0; r < H; ++r)
            for (int c = 0; c < W; ++c)
                if (c < 2 || c >= W - 2 || r < 2 || r >= H - 2)
                    painted[r * W + c] = static_cast<uint8_t>(level);
        ASSERT_EQ(finger_judge_border_average(painted.data(), H, W), level);
        const int32_t coverage = finger_judge(painted.data(), H, W);
        if (level < 90)
            EXPECT_EQ(coverage, 0);
        else
            EXPECT_GT(coverage, 0);
    }
}

TEST_F(JudgeOnTouches, FramesWithoutAFingerHaveNoCoverage)
{
    for (int grey : {255, 200, 60}) {
        std::vector<uint8_t> frame(kWindowArea, static_cast<uint8_t>(grey));
        EXPECT_EQ(finger_judge(frame.data(), kWindowHeight, kWindowWidth), 0) << grey;
    }
}

} // namespace
