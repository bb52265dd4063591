// The enrollment and identification slots of the algorithm interface on
// synthetic touches, with the finger objects' component match scripted:
// progress, same-area refusals, the candidate list, the pending update and
// the pool's usage over whole cycles.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "engine/finger_operations.h"
#include "engine/identify_policy.h"
#include "engine/interface_ops.h"
#include "engine/quality_judge.h"
#include "finger_store_fixture.h"
#include "fingers/fingers.h"
#include "touch_pipeline.h"

namespace {

using mtest::ScriptedMatch;

// Runs enrollment, identification and update over the real image judge, with only the component
// match of the finger objects scripted. The suite draws touches of one synthetic finger once and
// keeps up to four that the judge passes; each test then resets the algorithm state and installs a
// clock and its own script. Judging leaves its image in that shared state, where the enrollment
// and identification calls find it, so the helpers judge a touch right before each call. An
// identification may leave a probe and a pending update there, which a later update or enrollment
// uses up or discards.
int64_t g_now = 0;
// Takes the pointer by value, so the caller's variable keeps the old address and must not be used
// again.
void drop(fpObject* object) { vx_delete_template(&object); }
int64_t stepped_clock(void) { return g_now; }

// Frame 0 of touches of one synthetic finger, each placed a little apart.
std::vector<std::vector<uint8_t>> make_touches(int n)
{
    auto master = std::make_unique<finger_master>();
    auto work = std::make_unique<master_workspace>();
    generate_master(4242, master.get(), work.get());
    std::vector<std::vector<uint8_t>> out;
    auto frames = std::make_unique<impression_frames>();
    for (int k = 0; k < n; ++k) {
        // Places the touches on a grid of three columns 6 apart and rows 8 apart, around the
        // middle of the master: k = 5 is offset by 6 * 2 - 6 = 6 and 8 * 1 - 8 = 0. An impression
        // that cannot be drawn is skipped, so fewer than n touches may come back.
        impression_options options{1, false, true, kMasterWidth / 2.0 + 6 * (k % 3) - 6,
                                   kMasterHeight / 2.0 + 8 * (k / 3) - 8};
        impression_params params;
        if (!draw_impression(master.get(), 100 + static_cast<uint64_t>(k), &options, &params))
            continue;
        render_impression(master.get(), &params, frames.get());
        out.emplace_back(frames->pixels[0], frames->pixels[0] + kWindowArea);
    }
    return out;
}

class InterfaceOps : public ::testing::Test {
protected:
    // Touches the gate passes.
    static void SetUpTestSuite()
    {
        touches_ = new std::vector<std::vector<uint8_t>>;
        alg_state_reset();
        ASSERT_EQ(touch_pipeline_init(16), 0);
        for (std::vector<uint8_t>& frame : make_touches(12)) {
            // The judge takes a writable buffer, so it works on a copy and the frame that is kept
            // is the original one.
            std::vector<uint8_t> judged = frame;
            int32_t quality = 0, coverage = 0;
            if (imageQualityJudge(judged.data(), kWindowHeight, kWindowWidth, 500, 500, &quality, &coverage) ==
                    JUDGE_GOOD &&
                touches_->size() < 4)
                touches_->push_back(frame);
        }
        alg_state_reset();
    }
    static void TearDownTestSuite()
    {
        delete touches_;
        touches_ = nullptr;
    }
    void SetUp() override
    {
        ASSERT_GE(touches_->size(), 2u) << "touches that pass the gate";
        alg_state_reset();
        ASSERT_EQ(touch_pipeline_init(16), 0);
        g_alg.clock_ms = stepped_clock;
        g_now = 10 * 3600 * 1000; // long after start-up
        mtest::g_script = &script_;
    }
    void TearDown() override
    {
        mtest::g_script = nullptr;
        alg_state_reset();
    }

    // Judges touch k, as the matcher record does right before each step.
    void judge(int k)
    {
        // The index wraps round the touches that passed: with four of them, k = 5 judges touch 1.
        // Twelve samples can thus come from a few touches, because the script and not the image
        // decides whether two samples share an area.
        std::vector<uint8_t> frame = (*touches_)[static_cast<size_t>(k) % touches_->size()];
        int32_t quality = 0, coverage = 0;
        ASSERT_EQ(imageQualityJudge(frame.data(), kWindowHeight, kWindowWidth, 500, 500, &quality, &coverage),
                  JUDGE_GOOD);
    }
    // A new enrollment whose finger object matches by the script.
    enrol_handle* start()
    {
        enrol_handle* handle = EnrolStart();
        EXPECT_NE(handle, nullptr);
        // Replaced before the first sample is added, so no sample of the enrollment meets the real
        // component match.
        if (handle && handle->finger)
            handle->finger->connect_match_ml = mtest::scripted_connect_match;
        return handle;
    }
    int32_t add(enrol_handle* handle, int k)
    {
        judge(k);
        int32_t coverage = 0, quality = 0;
        return EnrolAddImage(handle, nullptr, &coverage, &quality);
    }
    // An enrolled finger object of `n` views (no component matches).
    fpObject* enrolled(int n)
    {
        enrol_handle* handle = start();
        // With an empty script no sample is refused as the same area, and each of the n samples
        // adds a view. Tests therefore fill in their script after calling this, not before.
        script_.by_component.clear();
        for (int k = 0; k < n; ++k)
            EXPECT_GT(add(handle, k), 0);
        fpObject* object = nullptr;
        EXPECT_EQ(VornexEnrolGetTemplate(handle, &object), 0);
        // EnrolFinish deletes the object of an enrollment with fewer than 12 samples, which is
        // what most callers ask for here; detaching it first leaves the object to the test, which
        // must drop it.
        handle->finger = nullptr; // the test keeps it
        EnrolFinish(handle);
        return object;
    }
    int32_t identify(int k, std::vector<fpObject*>& candidates, int32_t* flags, int32_t* index)
    {
        judge(k);
        int32_t coverage = 0, quality = 0;
        return VornexIdentifyImage(nullptr, candidates.data(), static_cast<int32_t>(candidates.size()), flags, index,
                                   &coverage, &quality);
    }

    // Touch 0 against `object` alone, whose first component matches strongly:
    // the flags (0x101 when an update is pending).
    int32_t learning_identification(fpObject* object)
    {
        std::vector<fpObject*> candidates{object};
        script_.by_component = {{0, ScriptedMatch{1, 0, 10, 10, 0.5f}}};
        int32_t flags = 0, index = -1;
        EXPECT_EQ(identify(0, candidates, &flags, &index), 0);
        return flags;
    }

    static std::vector<std::vector<uint8_t>>* touches_;
    mtest::MatchScript script_;
};
std::vector<std::vector<uint8_t>>* InterfaceOps::touches_ = nullptr;

TEST_F(InterfaceOps, TwelveSamplesReportTheirProgress)
{
    ASSERT_GE(touches_->size(), 2u);
    const int32_t baseline = vx_memory_in_use();
    enrol_handle* handle = start();
    std::vector<int32_t> progress;
    for (int k = 0; k < 12; ++k)
        progress.push_back(add(handle, k));
    // Progress is accepted samples x 100 / 12, rounded down: the fifth gives 500 / 12 = 41.
    EXPECT_EQ(progress, (std::vector<int32_t>{8, 16, 25, 33, 41, 50, 58, 66, 75, 83, 91, 100}));
    fpObject* object = nullptr;
    ASSERT_EQ(VornexEnrolGetTemplate(handle, &object), 0);
    EXPECT_EQ(object->temp_info->count, 12);
    // A complete enrollment leaves its object to the caller who fetched it, so finishing and
    // dropping release different things and both are needed to reach the baseline.
    EXPECT_EQ(EnrolFinish(handle), 0);
    drop(object);
    EXPECT_EQ(vx_memory_in_use(), baseline) << "pool usage back at its baseline";
}

TEST_F(InterfaceOps, SameAreaRefusalsWithinTheirLimits)
{
    enrol_handle* handle = start();
    // Every sample lies where the views before it lie.
    script_.by_component = {{0, ScriptedMatch{1, 0, 0, 0, 0.5f}}};
    std::vector<int32_t> results;
    // A refused sample reports 0 and does not advance the count, so the next accepted one goes on
    // from 33 to 41. Four accepted samples, four groups of two refusals and one acceptance, and
    // four more acceptances make 20 calls, 12 accepted and 8 refused.
    for (int k = 0; k < 20; ++k)
        results.push_back(add(handle, k));
    // Samples 1 to 4 are never refused; then two repeats in a row are, the
    // third is taken; eight refusals at most.
    EXPECT_EQ(results, (std::vector<int32_t>{8, 16, 25, 33, 0, 0, 41, 0, 0, 50, 0, 0, 58, 0, 0, 66, 75, 83, 91, 100}));
    EXPECT_EQ(g_alg.same_area_total, 8);
    EnrolFinish(handle);
}

TEST_F(InterfaceOps, AMaskSelectsTheSamplesChecked)
{
    // Bit 4 stands for the fifth sample, counting from bit 0. The limit of two refusals in a row
    // still holds, so the third try is taken as 41, and the sixth sample registers at once because
    // its bit is clear.
    g_alg.param.g_samearea_check_mask = 0x10; // only the fifth registered sample
    enrol_handle* handle = start();
    script_.by_component = {{0, ScriptedMatch{1, 0, 0, 0, 0.5f}}};
    std::vector<int32_t> results;
    for (int k = 0; k < 8; ++k)
        results.push_back(add(handle, k));
    EXPECT_EQ(results, (std::vector<int32_t>{8, 16, 25, 33, 0, 0, 41, 50}));
    EnrolFinish(handle);
}

TEST_F(InterfaceOps, BeforeAnySampleThereIsNoTemplate)
{
    const int32_t baseline = vx_memory_in_use();
    enrol_handle* handle = start();
    fpObject* object = nullptr;
    EXPECT_EQ(VornexEnrolGetTemplate(handle, &object), -1);
    EXPECT_EQ(add(handle, 0), 8);
    EXPECT_EQ(EnrolFinish(handle), 0) << "an incomplete enrollment deletes its object";
    EXPECT_EQ(vx_memory_in_use(), baseline);
    EXPECT_NE(g_alg.policy_input.enroll_finished_ms, 0u) << "the policy learns when enrollment finished";
}

TEST_F(InterfaceOps, LowCoverageIsTakenWithTheLimitsAtZero)
{
    enrol_handle* handle = start();
    judge(0);
    // Overwritten after the judge has run, which brings a touch that passed under the threshold
    // without needing an image of exactly that coverage. The same figure comes back through the
    // coverage output.
    g_alg.last_coverage = 74; // below the enrollment threshold 75
    int32_t coverage = 0, quality = 0;
    EXPECT_EQ(EnrolAddImage(handle, nullptr, &coverage, &quality), 8);
    EXPECT_EQ(coverage, 74);
    EnrolFinish(handle);
}

TEST_F(InterfaceOps, AGoodTouchWithAnEmptyMaskHasNoFeatures)
{
    enrol_handle* handle = start();
    judge(0);
    // The mask is emptied after the judge has passed the touch, so the call gets beyond the gate
    // and finds nothing to extract. The failed sample must neither count as accepted nor leave a
    // probe behind.
    memset(g_alg.image_mask, 0, static_cast<size_t>(g_alg.expand_rows * g_alg.expand_cols));
    int32_t coverage = 0, quality = 0;
    EXPECT_EQ(EnrolAddImage(handle, nullptr, &coverage, &quality), kEnrolNoFeatures);
    EXPECT_EQ(handle->accepted, 0);
    EXPECT_EQ(g_alg.probe_feature, nullptr);

    fpObject* object = enrolled(2);
    std::vector<fpObject*> candidates{object};
    judge(1);
    memset(g_alg.image_mask, 0, static_cast<size_t>(g_alg.expand_rows * g_alg.expand_cols));
    int32_t flags = -1, index = -1;
    EXPECT_EQ(VornexIdentifyImage(nullptr, candidates.data(), 1, &flags, &index, &coverage, &quality),
              kIdentifyNoFeatures);
    EXPECT_EQ(flags, 0);
    EnrolFinish(handle);
    drop(object);
}

TEST_F(InterfaceOps, TheCandidateCountIsCheckedAgainstTheTemplateCount)
{
    fpObject* object = enrolled(1);
    std::vector<fpObject*> candidates(static_cast<size_t>(g_alg.param.g_template_num) + 1, object);
    // Both outputs start at -1, so the 0 in flags shows that the call writes it even when it
    // refuses its arguments. Too many candidates, a negative count and a null list with a count of
    // 1 are errors; an empty list is a valid request that matches nothing.
    int32_t flags = -1, index = -1;
    EXPECT_EQ(identify(0, candidates, &flags, &index), -1);
    EXPECT_EQ(flags, 0);
    EXPECT_EQ(VornexIdentifyImage(nullptr, candidates.data(), -1, &flags, &index, nullptr, nullptr), -1);
    EXPECT_EQ(VornexIdentifyImage(nullptr, nullptr, 1, &flags, &index, nullptr, nullptr), -1);
    std::vector<fpObject*> none;
    EXPECT_EQ(identify(0, none, &flags, &index), 0) << "no candidate";
    EXPECT_EQ(flags, 0);
    drop(object);
}

TEST_F(InterfaceOps, IdentifyLearnsAndUpdateGivesThePoolBack)
{
    std::vector<fpObject*> candidates{enrolled(3), enrolled(3), enrolled(3)};
    script_.only = candidates[2];
    script_.by_component = {{0, ScriptedMatch{1, 0, 10, 10, 0.5f}}};
    // Taken once the three objects exist. After the update the matched object holds 4 views
    // instead of 3 and usage is still the same, so the new view sits in memory the object already
    // owned and the probe has been released.
    const int32_t baseline = vx_memory_in_use();
    int32_t flags = 0, index = -1;
    ASSERT_EQ(identify(0, candidates, &flags, &index), 0);
    EXPECT_EQ(flags, 0x101) << "matched, update pending";
    EXPECT_EQ(index, 2);
    uint8_t updated = 0;
    EXPECT_EQ(VornexUpdateTemplate(&candidates[2], 3, &updated), 0);
    EXPECT_EQ(updated, 1);
    EXPECT_EQ(candidates[2]->temp_info->count, 4);
    EXPECT_EQ(vx_memory_in_use(), baseline) << "pool usage back at its baseline";

    // The next identification of the same list tries the last match first.
    script_.objects.clear();
    // Two seconds make this a new press. The recorded objects were cleared just before, so the
    // first entry is the object this identification compares first, although it stands last in the
    // list.
    g_now += 2000;
    ASSERT_EQ(identify(1, candidates, &flags, &index), 0);
    ASSERT_FALSE(script_.objects.empty());
    EXPECT_EQ(script_.objects.front(), candidates[2]);
    EXPECT_EQ(index, 2);
    EXPECT_EQ(VornexUpdateTemplate(&candidates[2], 3, &updated), 0);
    EXPECT_EQ(vx_memory_in_use(), baseline);
    for (fpObject* o : candidates)
        drop(o);
}

TEST_F(InterfaceOps, AnUpdateWithoutAPendingLearningIsANoOp)
{
    fpObject* object = enrolled(2);
    // Starts at 7, so the 0 below shows that the call writes its answer when there is nothing to
    // update.
    uint8_t updated = 7;
    EXPECT_EQ(VornexUpdateTemplate(&object, 1, &updated), 0);
    EXPECT_EQ(updated, 0);
    EXPECT_EQ(object->temp_info->count, 2);
    // A learning identification of one object does not let another learn.
    fpObject* other = enrolled(2);
    ASSERT_EQ(learning_identification(object), 0x101);
    // The pending update belongs to the object that was identified; offering another one returns 0
    // without changing its views.
    EXPECT_EQ(VornexUpdateTemplate(&other, 1, &updated), 0);
    EXPECT_EQ(updated, 0);
    EXPECT_EQ(other->temp_info->count, 2);
    drop(object);
    drop(other);
}

TEST_F(InterfaceOps, EnrollmentNeverTakesAnIdentificationsProbe)
{
    // The view an enrollment makes of touch 1 on its own.
    enrol_handle* reference = start();
    ASSERT_EQ(add(reference, 1), 8);
    // A copy and not a reference, because finishing this incomplete enrollment deletes the object
    // together with its store.
    const sub_template expected = reference->finger->temp_info->sub_templates[0];
    EnrolFinish(reference);

    // An identification of touch 0 leaves its probe for a pending update...
    fpObject* object = enrolled(2);
    ASSERT_EQ(learning_identification(object), 0x101);
    // ...and the enrollment that follows registers touch 1, not that probe.
    enrol_handle* handle = start();
    // The view must equal the one built from touch 1 alone. Had the enrollment picked up the
    // waiting probe of touch 0, the points would be those of touch 0.
    ASSERT_EQ(add(handle, 1), 8);
    const sub_template& got = handle->finger->temp_info->sub_templates[0];
    EXPECT_EQ(got.point_count, expected.point_count);
    EXPECT_EQ(memcmp(got.points, expected.points, sizeof(feature_point) * expected.point_count), 0);
    EXPECT_EQ(g_alg.g_update_flag, 0) << "the stale update went with its probe";
    EXPECT_FALSE(identify_handover_pending(object));
    EnrolFinish(handle);
    drop(object);
}

TEST_F(InterfaceOps, PressesAndRetriesOnTheClock)
{
    fpObject* object = enrolled(1);
    std::vector<fpObject*> candidates{object};
    int32_t flags = 0, index = 0;
    ASSERT_EQ(identify(0, candidates, &flags, &index), 0);
    const int32_t presses = g_alg.press_count;
    EXPECT_EQ(g_alg.retry_count, 1) << "after a miss";
    // Gaps of 400 and 600 ms lie on either side of the limit between a retry and a new press.
    // retry_count is raised after a miss, so it reads one more than the number the attempt itself
    // ran under.
    g_now += 400;
    ASSERT_EQ(identify(0, candidates, &flags, &index), 0);
    EXPECT_EQ(g_alg.press_count, presses) << "400 ms later: the same press";
    EXPECT_EQ(g_alg.retry_count, 2);
    g_now += 600;
    ASSERT_EQ(identify(0, candidates, &flags, &index), 0);
    EXPECT_EQ(g_alg.press_count, presses + 1) << "600 ms later: a new press";
    EXPECT_EQ(g_alg.retry_count, 1) << "its first attempt was retry 0";
    drop(object);
}

TEST_F(InterfaceOps, ModeSixCancelsTheUpdateButKeepsTheMatch)
{
    fpObject* object = enrolled(1);
    std::vector<fpObject*> candidates{object};
    script_.by_component = {{0, ScriptedMatch{1, 0, 10, 10, 0.5f}}};
    // Weak-template mode with the ar component on: a forced failure is due.
    g_alg.policy_input.enroll_finished_ms = static_cast<uint64_t>(g_now - 1000);
    // Set by hand, which spares the test the long run of failed presses that switches this on in
    // normal use.
    g_alg.policy.ar = 1;
    g_alg.param.g_dy_fast = CL_AR | CL_FORCED_FAILURE;
    int32_t flags = 0, index = -1;
    ASSERT_EQ(identify(0, candidates, &flags, &index), 0);
    EXPECT_EQ(g_alg.policy_mode, 6);
    // Bit 0 reports the match and 0x100 the pending update; mode 6 withholds only the second, so
    // the caller still learns of the match.
    EXPECT_EQ(flags, 1) << "matched, no update";
    uint8_t updated = 9;
    EXPECT_EQ(VornexUpdateTemplate(&object, 1, &updated), 0);
    EXPECT_EQ(updated, 0);
    EXPECT_EQ(object->temp_info->count, 1);
    drop(object);
}

TEST_F(InterfaceOps, UpdateDisabledNeverLeavesAnUpdatePending)
{
    g_alg.g_update_disable = 1;
    fpObject* object = enrolled(1);
    std::vector<fpObject*> candidates{object};
    script_.by_component = {{0, ScriptedMatch{1, 0, 10, 10, 0.5f}}};
    int32_t flags = 0, index = -1;
    ASSERT_EQ(identify(0, candidates, &flags, &index), 0);
    EXPECT_EQ(flags, 1);
    // Without an update to come nothing needs the probe after the comparison, so the
    // identification must not keep it.
    EXPECT_EQ(g_alg.probe_feature, nullptr);
    drop(object);
}

} // namespace
