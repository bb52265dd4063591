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

TEST_F(JudgeOnTouches, CentredTouchesAreFingersWithHighCoverage)
{
    int good = 0;
    const int touches = 6;
    for (uint64_t seed = 1; seed <= touches; ++seed) {
        std::vector<uint8_t> frame = centred_touch(seed * 1000);
        int32_t coverage = finger_judge(frame.data(), kWindowHeight, kWindowWidth);
        EXPECT_GT(coverage, 0) << "seed " << seed;
        int32_t quality = 0, judged = 0;
        if (imageQualityJudge(frame.data(), kWindowHeight, kWindowWidth, 500, 500, &quality, &judged) == JUDGE_GOOD)
            ++good;
        EXPECT_EQ(judged, coverage);
        EXPECT_EQ(g_alg.last_coverage, coverage);
    }
    EXPECT_GE(good, touches - 1) << "centred touches should pass the gate";
}

TEST_F(JudgeOnTouches, FramesWithoutAFingerHaveNoCoverage)
{
    for (int grey : {255, 200, 60}) {
        std::vector<uint8_t> frame(kWindowArea, static_cast<uint8_t>(grey));
        EXPECT_EQ(finger_judge(frame.data(), kWindowHeight, kWindowWidth), 0) << grey;
    }
}

} // namespace
