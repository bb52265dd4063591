// The identify policy under a stepped clock: weak-template mode after an
// enrollment, at start-up and in bursts of presses; the components that
// derive the policy mode from the outcomes of many presses.
#include <gtest/gtest.h>

#include "engine/identify_policy.h"
#include "matcher_test_support.h"

namespace {

// Drives cl_w_t_mode and cl_mode with invented press outcomes and a clock that moves only when a
// test moves it. An attempt asks for the weak-template flag, then fills in the outcome and asks
// for the mode, both through the one input_ member; what lasts from press to press is in
// g_alg.policy. press advances a second and counts as a new press through retry 0, while retries
// go directly to attempt. Tests that need weak-template mode without a burst of presses place an
// enrollment an hour in the past.
constexpr int64_t kSecond = 1000;
constexpr int64_t kMinute = 60 * kSecond;
constexpr int64_t kHour = 60 * kMinute;

int64_t g_now = 0;
int64_t stepped_clock(void) { return g_now; }

class IdentifyPolicy : public mtest::MatcherState {
protected:
    void SetUp() override
    {
        MatcherState::SetUp();
        g_alg.clock_ms = stepped_clock;
        g_now = 3 * kHour; // past the start-up hours
    }
    // One attempt: the weak-template flag, then the mode after its outcome.
    int32_t attempt(int32_t retry, int32_t matched, int32_t flags, int32_t score = 0, int32_t coverage = 100)
    {
        input_.retry = retry;
        // Taken before the outcome fields are filled in, because an attempt has no outcome yet at
        // that point; until then input_ still holds the outcome of the attempt before.
        wtm_ = cl_w_t_mode(&input_);
        input_.matched = matched;
        input_.learn = matched;
        input_.score = score;
        input_.coverage = coverage;
        input_.flags = flags;
        return cl_mode(&input_);
    }
    // A first attempt a second after the previous one.
    int32_t press(int32_t matched, int32_t flags, int32_t score = 0, int32_t coverage = 100)
    {
        g_now += kSecond;
        return attempt(0, matched, flags, score, coverage);
    }
    // Weak-template mode held on by an enrollment an hour ago.
    void enrolled_an_hour_ago() { input_.enroll_finished_ms = static_cast<uint64_t>(g_now - kHour); }

    cl_input input_{};
    int32_t wtm_ = -1;
};

struct WeakTemplateCase {
    const char* name;
    int64_t clock;          // time of the press
    int64_t enrolled_ago;   // -1: no enrollment finished
    int32_t wtm;
};

const WeakTemplateCase kWeakTemplateCases[] = {
    {"start_up_without_enrollment", 90 * kMinute, -1, 1},
    {"after_start_up_without_enrollment", 2 * kHour, -1, 0},
    {"enrolled_23_hours_ago", 30 * kHour, 23 * kHour, 1},
    {"enrolled_25_hours_ago", 30 * kHour, 25 * kHour, 0},
    {"enrolled_just_under_a_day", 30 * kHour, 24 * kHour - 1, 1},
};

TEST_F(IdentifyPolicy, WeakTemplateModeByClockAndEnrollment)
{
    for (const WeakTemplateCase& c : kWeakTemplateCases) {
        SCOPED_TRACE(c.name);
        // Each row starts from an empty policy state, since a press or a mode held from the row
        // before would carry over. A finish time of 0 means no enrollment; 23 hours before a clock
        // of 30 hours gives a finish time of 7 hours, 25200000 ms.
        g_alg.policy = identify_policy_state{};
        g_now = c.clock;
        input_.enroll_finished_ms = c.enrolled_ago < 0 ? 0 : static_cast<uint64_t>(c.clock - c.enrolled_ago);
        input_.retry = 0;
        EXPECT_EQ(cl_w_t_mode(&input_), c.wtm);
    }
}

TEST_F(IdentifyPolicy, TheModeOutlastsItsTriggerByTwoMinutes)
{
    input_.enroll_finished_ms = static_cast<uint64_t>(g_now);
    // With the enrollment at 3 h, this press falls at 26:59:59, a second before its day ends. The
    // next is at 27:01:58, 119 s later and past the day, so only the hold keeps the mode on. The
    // last is 121 s after the trigger: the press in between did not renew the hold.
    g_now += 24 * kHour - kSecond;
    input_.retry = 0;
    ASSERT_EQ(cl_w_t_mode(&input_), 1) << "the last press of the enrollment's day";
    g_now += 119 * kSecond;
    EXPECT_EQ(cl_w_t_mode(&input_), 1) << "within two minutes of the trigger";
    g_now += 2 * kSecond;
    EXPECT_EQ(cl_w_t_mode(&input_), 0) << "two minutes after";
}

TEST_F(IdentifyPolicy, TenPressesWithinAMinuteTurnItOn)
{
    for (int k = 1; k <= 9; ++k) {
        // The first nine presses come at 6 to 54 s into the test and the tenth at 59 s, so the
        // first and the tenth are 53 s apart.
        g_now += 6 * kSecond;
        input_.retry = 0;
        EXPECT_EQ(cl_w_t_mode(&input_), 0) << "press " << k;
    }
    g_now += 5 * kSecond;
    EXPECT_EQ(cl_w_t_mode(&input_), 1) << "the tenth press, 59 s after the first";
}

TEST_F(IdentifyPolicy, TenPressesOverMoreThanAMinuteDoNot)
{
    for (int k = 1; k <= 10; ++k) {
        // Ten presses 7 s apart span 9 x 7 = 63 s from the first to the tenth, just too long for a
        // burst.
        g_now += 7 * kSecond;
        input_.retry = 0;
        EXPECT_EQ(cl_w_t_mode(&input_), 0) << "press " << k;
    }
}

TEST_F(IdentifyPolicy, ARetryKeepsThePressAndItsTime)
{
    input_.retry = 0;
    cl_w_t_mode(&input_);
    // Copied after the first attempt, so the comparison shows only what the retry changes; the 400
    // ms step would be visible in press_time if the retry stored its own time.
    const identify_policy_state before = g_alg.policy;
    g_now += 400;
    input_.retry = 1;
    cl_w_t_mode(&input_);
    EXPECT_EQ(g_alg.policy.press_counter, before.press_counter);
    EXPECT_EQ(g_alg.policy.press_time, before.press_time);
}

TEST_F(IdentifyPolicy, PressDecisionReportsThePreviousPress)
{
    // Press 1: attempts miss, miss, match. Press 2 sees the match.
    EXPECT_EQ(cl_press_decision(0, 0), 0);
    EXPECT_EQ(cl_press_decision(0, 1), 0);
    // The matching attempt itself still reports 0. Its match is handed over by the next call whose
    // second argument is 0, and only once.
    EXPECT_EQ(cl_press_decision(1, 2), 0);
    EXPECT_EQ(cl_press_decision(0, 0), 1);
    EXPECT_EQ(cl_press_decision(0, 1), 0);
    EXPECT_EQ(cl_press_decision(0, 0), 0) << "the window was cleared";
}

TEST_F(IdentifyPolicy, FeatureAdjustOnFirstAttemptsOnceAPressMatched)
{
    EXPECT_EQ(press(1, CL_FEATURE_ADJUST), CL_MODE_BASE) << "no earlier press";
    ASSERT_EQ(wtm_, 0);
    EXPECT_EQ(press(0, CL_FEATURE_ADJUST), CL_MODE_FEATURE_ADJUST);
    EXPECT_EQ(attempt(1, 0, CL_FEATURE_ADJUST), CL_MODE_BASE) << "a retry";
    EXPECT_EQ(press(0, CL_FEATURE_ADJUST), CL_MODE_FEATURE_ADJUST) << "the ring still holds the match";
}

TEST_F(IdentifyPolicy, FailedPressesInWeakTemplateModeRaiseTheThreshold)
{
    enrolled_an_hour_ago();
    for (int k = 1; k < 50; ++k)
        ASSERT_EQ(press(0, CL_AR), CL_MODE_BASE) << "press " << k;
    // Forty-nine failures leave the base mode; the fiftieth press switches ar on and returns the
    // raised mode in the same call.
    EXPECT_EQ(press(0, CL_AR), CL_MODE_STAGE2_110) << "45 of the last 50 presses failed";
    EXPECT_EQ(g_alg.policy.ar, 1);
    EXPECT_EQ(attempt(1, 0, CL_AR), CL_MODE_STAGE2_110) << "repeated on a retry";
}

TEST_F(IdentifyPolicy, SuccessesEndTheArMode)
{
    enrolled_an_hour_ago();
    for (int k = 0; k < 50; ++k)
        press(0, CL_AR);
    ASSERT_EQ(g_alg.policy.ar, 1);
    int presses = 0;
    // The bound of 30 turns an ar that does not clear into a failed expectation instead of an
    // endless loop. The first success still reports the failure before it, so 11 known successes
    // take 11 + 1 = 12 presses.
    while (g_alg.policy.ar != 0 && presses < 30) {
        press(1, CL_AR);
        ++presses;
    }
    EXPECT_EQ(g_alg.policy.ar, 0);
    EXPECT_EQ(presses, 12) << "11 successes among the last 20 (each press reports the one before)";
}

TEST_F(IdentifyPolicy, AWeakMatchUnderArForcesAFailureOncePerFortyPresses)
{
    const int32_t flags = CL_AR | CL_FORCED_FAILURE;
    enrolled_an_hour_ago();
    for (int k = 0; k < 50; ++k)
        press(0, flags);
    ASSERT_EQ(g_alg.policy.ar, 1);
    // The figures of this test and the next fit three fifths of the score: 70 gives 42 and 75
    // gives 45, and the comparison with 45 is strict.
    EXPECT_EQ(press(0, flags, 70), CL_MODE_FORCED_FAILURE) << "score 70: 42 below 45";
    // Thirty-nine presses are held off here, which makes the press after the loop the fortieth
    // since the forced failure.
    for (int k = 1; k < 40; ++k)
        ASSERT_EQ(press(0, flags, 70), CL_MODE_STAGE2_110) << "held off, press " << k;
    EXPECT_EQ(press(0, flags, 70), CL_MODE_FORCED_FAILURE) << "forty presses later";
}

TEST_F(IdentifyPolicy, AStrongMatchIsNotForced)
{
    const int32_t flags = CL_AR | CL_FORCED_FAILURE;
    enrolled_an_hour_ago();
    for (int k = 0; k < 50; ++k)
        press(0, flags);
    EXPECT_EQ(press(0, flags, 75), CL_MODE_STAGE2_110) << "score 75: 45 is not below 45";
}

struct StreakCase {
    const char* name;
    int32_t flags;
    int32_t matched, coverage;
    int presses; // first press whose mode is 5
};

// Each row enables one component flag only, so the raised mode at the given press can come from no
// other component. For the first row that means 29 base answers and then the thirtieth press.
const StreakCase kStreaks[] = {
    {"thirty_failures", CL_CONTINUOUS_FAILURE, 0, 100, 30},
    {"ten_low_coverages", CL_LOW_COVERAGE, 1, 79, 10},
    {"fifteen_presses_after_enrollment_that_fail", CL_AFTER_ENROLLMENT, 0, 100, 15},
};

TEST_F(IdentifyPolicy, StreaksInWeakTemplateMode)
{
    for (const StreakCase& c : kStreaks) {
        SCOPED_TRACE(c.name);
        g_alg.policy = identify_policy_state{};
        enrolled_an_hour_ago();
        for (int k = 1; k < c.presses; ++k)
            ASSERT_EQ(press(c.matched, c.flags, 0, c.coverage), CL_MODE_BASE) << "press " << k;
        EXPECT_EQ(press(c.matched, c.flags, 0, c.coverage), CL_MODE_STAGE2_110);
        EXPECT_EQ(attempt(1, c.matched, c.flags, 0, c.coverage), CL_MODE_STAGE2_110) << "a retry repeats it";
    }
}

TEST_F(IdentifyPolicy, NoStreakWithoutWeakTemplateMode)
{
    for (int k = 1; k < 40; ++k) {
        // Ten presses at this pace span 63 s. The test calls attempt and not press, whose
        // one-second steps would switch weak-template mode on by themselves.
        g_now += 7 * kSecond; // slower than a burst
        ASSERT_EQ(attempt(0, 0, CL_CONTINUOUS_FAILURE), CL_MODE_BASE);
        ASSERT_EQ(wtm_, 0);
    }
}

TEST_F(IdentifyPolicy, RrModeAfterElevenOfFifteenMatchedPresses)
{
    enrolled_an_hour_ago();
    for (int k = 1; k < 15; ++k)
        ASSERT_EQ(press(1, CL_RR), CL_MODE_BASE) << "press " << k;
    EXPECT_EQ(press(1, CL_RR), CL_MODE_STAGE2_99);
}

TEST_F(IdentifyPolicy, ClearingKeepsTheWeakTemplateStateAndTheFlags)
{
    enrolled_an_hour_ago();
    for (int k = 0; k < 50; ++k)
        press(0, 0xBF);
    // A counter that is nonzero before the clearing makes the zero after it meaningful. The fields
    // compared with before are the ones cl_clear_data must leave alone.
    ASSERT_NE(g_alg.policy.fail_counter, 0);
    const identify_policy_state before = g_alg.policy;
    cl_clear_data();
    const identify_policy_state& after = g_alg.policy;
    EXPECT_EQ(after.fail_counter, 0);
    EXPECT_EQ(after.ar, 0);
    EXPECT_EQ(after.fa_counter, 0);
    EXPECT_EQ(after.rr_counter, 0);
    EXPECT_EQ(after.ae_counter, 0);
    EXPECT_EQ(after.wtm, before.wtm);
    EXPECT_EQ(after.press_counter, before.press_counter);
    EXPECT_EQ(after.ae_flag, before.ae_flag);
    EXPECT_EQ(after.low_coverage_counter, before.low_coverage_counter);
    EXPECT_EQ(after.force_armed, before.force_armed);
}

} // namespace
