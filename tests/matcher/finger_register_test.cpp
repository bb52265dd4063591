// Registration of enrollment samples, identification and the update that
// learns a matched probe, driven by a scripted component match.
#include <gtest/gtest.h>

#include "base/alg_state.h"
#include "engine/alg_api.h"
#include "engine/finger_operations.h"
#include "finger_store_fixture.h"

namespace {

using mtest::FingerStoreTest;
using mtest::kFrameCols;
using mtest::kFrameRows;
using mtest::ScriptedMatch;

constexpr float kSameAreaRatio = 0.43f;

class FingerRegister : public FingerStoreTest {};

TEST_F(FingerRegister, TheFirstSampleFormsAComponent)
{
    fpObject* object = new_object(5);
    EXPECT_EQ(_fingerRegister(object, new_probe(50), kSameAreaRatio, 1), REGISTER_FIRST);
    EXPECT_EQ(components(object), (std::vector<std::vector<int>>{{0}}));
    EXPECT_EQ(markers(object), (std::vector<int>{50}));
    EXPECT_TRUE(script_.calls.empty());
}

struct RegisterCase {
    const char* name;
    int32_t stored;                                    // views before: ids 0 .. stored - 1, each its own component
    std::map<int32_t, ScriptedMatch> script;
    int32_t flag;
    int32_t result;
    size_t components_after;
    size_t edges_added;
};

// Views of the store sit 100 columns apart (their own components); a
// strong match places the probe at (dx, dy) from the matched view.
const RegisterCase kRegisterCases[] = {
    {"no_match_own_component", 2, {}, 1, REGISTER_STORED, 3, 0},
    {"no_match_with_six_components", 5, {}, 1, REGISTER_SCATTERED, 6, 0},
    {"weak_match_is_no_edge", 2, {{0, {2, 0, 0, 0, 0.5f}}}, 1, REGISTER_STORED, 3, 0},
    {"strong_far_match_joins", 2, {{1, {1, 1, 0, 60, 0.5f}}}, 1, REGISTER_STORED, 2, 1},
    {"two_components_merge", 3, {{0, {1, 0, 0, 60, 0.5f}}, {2, {1, 2, 0, -60, 0.5f}}}, 1, REGISTER_STORED, 2, 2},
    // 40 of 84 rows shared: 47.6 % of the frame, more than 43 %.
    {"overlap_above_43_percent", 2, {{0, {1, 0, 0, 44, 0.5f}}}, 1, REGISTER_SAME_AREA, 2, 1},
    // 36 of 84 rows: 42.9 %, not more than 43 %.
    {"overlap_below_43_percent", 2, {{0, {1, 0, 0, 48, 0.5f}}}, 1, REGISTER_STORED, 2, 1},
    {"same_place", 2, {{1, {1, 1, 0, 0, 0.5f}}}, 1, REGISTER_SAME_AREA, 2, 1},
    // With flag 0 only the view stored last is compared for the area.
    {"flag_0_skips_older_views", 2, {{0, {1, 0, 0, 0, 0.5f}}}, 0, REGISTER_STORED, 2, 1},
    {"flag_0_compares_the_last", 2, {{1, {1, 1, 0, 0, 0.5f}}}, 0, REGISTER_SAME_AREA, 2, 1},
    // A placement far outside anything the canvas may grow to covers nothing.
    {"placement_beyond_the_canvas", 2, {{0, {1, 0, 0, 450, 0.5f}}}, 1, REGISTER_STORED, 2, 1},
};

TEST_F(FingerRegister, DesignedInputs)
{
    for (const RegisterCase& c : kRegisterCases) {
        SCOPED_TRACE(c.name);
        fpObject* object = new_object(10);
        std::vector<std::vector<uint8_t>> comps;
        for (uint8_t id = 0; id < c.stored; ++id)
            comps.push_back({id});
        fill_store(object, c.stored, comps, {});
        script_.by_component = c.script;
        script_.calls.clear();
        fp_feature* probe = new_probe(77);
        const int32_t before = vx_memory_in_use();
        EXPECT_EQ(_fingerRegister(object, probe, kSameAreaRatio, c.flag), c.result);
        EXPECT_EQ(object->temp_info->count, c.stored + 1) << "the view is stored whatever the verdict";
        EXPECT_EQ(markers(object).back(), 77);
        EXPECT_EQ(components(object).size(), c.components_after);
        EXPECT_EQ(edges(object).size(), c.edges_added);
        EXPECT_EQ(script_.calls.size(), static_cast<size_t>(c.stored)) << "every component is matched once";
        EXPECT_EQ(vx_memory_in_use(), before) << "work memory released";
    }
}

TEST_F(FingerRegister, TheStoreFillsUpThenRefuses)
{
    fpObject* object = new_object(3);
    fill_store(object, 2, {{0}, {1}}, {});
    EXPECT_EQ(_fingerRegister(object, new_probe(1), kSameAreaRatio, 1), REGISTER_FULL) << "the last free slot";
    EXPECT_EQ(object->temp_info->count, 3);
    const auto before = components(object);
    EXPECT_EQ(_fingerRegister(object, new_probe(2), kSameAreaRatio, 1), REGISTER_FULL) << "full";
    EXPECT_EQ(object->temp_info->count, 3);
    EXPECT_EQ(components(object), before);
}

TEST_F(FingerRegister, WithoutAComponentMatchRegistrationFails)
{
    fpObject* object = new_object(3);
    object->connect_match_ml = nullptr;
    fill_store(object, 1, {{0}}, {});
    EXPECT_EQ(_fingerRegister(object, new_probe(1), kSameAreaRatio, 1), REGISTER_FAILED);
    EXPECT_EQ(object->temp_info->count, 1);
}

TEST_F(FingerRegister, TheApiChecksItsArguments)
{
    fpObject* object = new_object(3);
    fp_feature* probe = new_probe(1);
    int32_t code = -7;
    EXPECT_EQ(vx_finger_register(probe, object, &code, 0.0f, 1), 2);
    EXPECT_EQ(vx_finger_register(probe, object, &code, 1.5f, 1), 2);
    EXPECT_EQ(vx_finger_register(nullptr, object, &code, 0.43f, 1), 3);
    EXPECT_EQ(vx_finger_register(probe, nullptr, &code, 0.43f, 1), 3);
    probe->feats.point_count = 0;
    EXPECT_EQ(vx_finger_register(probe, object, &code, 0.43f, 1), 3);
    probe->feats.point_count = 1;
    EXPECT_EQ(vx_finger_register(probe, object, &code, 0.43f, 7), 0) << "flag above 1 registers with flag 0";
    EXPECT_EQ(code, -7) << "102 is not written to the result";
    script_.by_component = {{0, {1, 0, 0, 0, 0.5f}}};
    EXPECT_EQ(vx_finger_register(new_probe(2), object, &code, 0.43f, 1), 0);
    EXPECT_EQ(code, REGISTER_SAME_AREA);
}

class FingerIdentify : public FingerStoreTest {
protected:
    // Three components of one view each.
    fpObject* three_components(int32_t capacity)
    {
        fpObject* object = new_object(capacity);
        fill_store(object, 3, {{0}, {1}, {2}}, {});
        return object;
    }
};

struct IdentifyCase {
    const char* name;
    std::map<int32_t, ScriptedMatch> script;
    int32_t mode;
    int32_t capacity;
    uint32_t foreground;
    std::vector<int32_t> calls;
    int32_t score, learn;
};

const uint32_t kFullFrame = kFrameRows * kFrameCols;

const IdentifyCase kIdentifyCases[] = {
    {"no_match", {}, 0, 10, kFullFrame, {0, 1, 2}, 0, 0},
    {"strong_first_stops", {{0, {1, 0, 5, 0, 0.5f}}, {1, {1, 1, 0, 0, 0.9f}}}, 0, 10, kFullFrame, {0}, 50, 1},
    {"weak_then_strong", {{0, {2, 0, 5, 0, 0.25f}}, {1, {1, 1, 0, 0, 0.375f}}}, 0, 10, kFullFrame, {0, 1}, 38, 1},
    {"two_weak_stop_no_learning", {{0, {2, 0, 0, 0, 0.2f}}, {1, {2, 1, 0, 0, 0.3f}}}, 0, 10, kFullFrame, {0, 1}, 30, 0},
    {"one_weak_no_learning", {{2, {2, 2, 0, 0, 0.2f}}}, 0, 10, kFullFrame, {0, 1, 2}, 20, 0},
    {"enrollment_identifies_without_learning", {{0, {1, 0, 0, 0, 0.5f}}}, -1, 10, kFullFrame, {0}, 50, 0},
    {"small_probe_full_store", {{0, {1, 0, 0, 0, 0.5f}}}, 0, 3, kFullFrame * 79 / 100, {0}, 50, 0},
    {"small_probe_store_with_room", {{0, {1, 0, 0, 0, 0.5f}}}, 0, 10, kFullFrame * 79 / 100, {0}, 50, 1},
    {"failed_component_counts_as_match", {{1, {3, 1, 0, 0, 0.5f}}}, 0, 10, kFullFrame, {0, 1, 2}, 50, 1},
};

TEST_F(FingerIdentify, ScoreAndLearnFlag)
{
    for (const IdentifyCase& c : kIdentifyCases) {
        SCOPED_TRACE(c.name);
        fpObject* object = three_components(c.capacity);
        script_.by_component = c.script;
        script_.calls.clear();
        int32_t learn = -1, score = -1;
        ASSERT_EQ(_fingerIdentify(c.mode, 1, object, new_probe(9, c.foreground), &learn, &score), 0);
        EXPECT_EQ(script_.calls, c.calls);
        EXPECT_EQ(score, c.score);
        EXPECT_EQ(learn, c.learn);
        EXPECT_EQ(identify_handover_pending(object), c.learn == 1);
        identify_handover_release();
    }
}

TEST_F(FingerIdentify, AnEmptyStoreGivesNothing)
{
    fpObject* object = new_object(4);
    int32_t learn = -1, score = -1;
    ASSERT_EQ(_fingerIdentify(0, 0, object, new_probe(1), &learn, &score), 0);
    EXPECT_EQ(score, 0);
    EXPECT_EQ(learn, 0);
}

TEST_F(FingerIdentify, TheUpdateScansTheComponentsAfterTheMatchAndJoinsThem)
{
    fpObject* object = three_components(10);
    script_.by_component = {{0, {1, 0, 0, 30, 0.5f}}, {2, {1, 2, 0, -30, 0.75f}}};
    fp_feature* probe = new_probe(88);
    int32_t learn = 0, score = 0;
    ASSERT_EQ(_fingerIdentify(0, 0, object, probe, &learn, &score), 0);
    ASSERT_EQ(learn, 1);
    EXPECT_EQ(score, 50);
    script_.calls.clear();
    int32_t updated = 0;
    EXPECT_EQ(_fingerIdentify_update(0, 0, object, probe, &updated), 75);
    EXPECT_EQ(script_.calls, (std::vector<int32_t>{1, 2})) << "from the component after the match";
    EXPECT_EQ(updated, 1);
    EXPECT_EQ(markers(object), (std::vector<int>{10, 11, 12, 88}));
    EXPECT_EQ(components(object), (std::vector<std::vector<int>>{{0, 3, 2}, {1}}));
    EXPECT_EQ(edges(object), (std::vector<std::pair<int, int>>{{3, 0}, {3, 2}}));
    EXPECT_FALSE(identify_handover_pending(object)) << "the update consumes the hand-over";
}

TEST_F(FingerIdentify, AnUpdateWithoutALearningIdentificationIsRefused)
{
    fpObject* object = three_components(10);
    fpObject* other = three_components(10);
    fp_feature* probe = new_probe(5);
    script_.by_component = {{0, {1, 0, 0, 0, 0.5f}}};
    int32_t score = -1, updated = -1;
    EXPECT_EQ(vx_finger_authorize_update(0, 0, 0, probe, object, &score, &updated), 2) << "nothing identified";
    EXPECT_EQ(updated, 0);
    int32_t learn = 0;
    ASSERT_EQ(vx_finger_authorize(0, 0, 0, probe, object, &score, &learn), 0);
    ASSERT_EQ(learn, 1);
    EXPECT_EQ(vx_finger_authorize_update(0, 0, 0, probe, other, &score, &updated), 2) << "learned for another object";
    EXPECT_EQ(other->temp_info->count, 3);
    EXPECT_EQ(vx_finger_authorize_update(0, 0, 0, probe, object, &score, &updated), 0);
    EXPECT_EQ(updated, 1);
    EXPECT_EQ(object->temp_info->count, 4);
    EXPECT_EQ(vx_finger_authorize_update(0, 0, 0, probe, object, &score, &updated), 2) << "used up";
    EXPECT_EQ(object->temp_info->count, 4);
}

TEST_F(FingerIdentify, ReleasingThePendingUpdate)
{
    fpObject* object = three_components(10);
    script_.by_component = {{0, {1, 0, 0, 0, 0.5f}}};
    int32_t score = 0, learn = 0;
    ASSERT_EQ(vx_finger_authorize(0, 0, 0, new_probe(1), object, &score, &learn), 0);
    ASSERT_TRUE(identify_handover_pending(object));
    const int32_t held = vx_memory_in_use();
    EXPECT_EQ(vx_finger_authorize(2, 0, 0, nullptr, nullptr, &score, &learn), 0);
    EXPECT_EQ(score, 0);
    EXPECT_FALSE(identify_handover_pending(object));
    EXPECT_LT(vx_memory_in_use(), held);
}

TEST_F(FingerIdentify, DeletingTheObjectReleasesItsPendingUpdate)
{
    fpObject* object = three_components(10);
    script_.by_component = {{0, {1, 0, 0, 0, 0.5f}}};
    int32_t score = 0, learn = 0;
    ASSERT_EQ(vx_finger_authorize(0, 0, 0, new_probe(1), object, &score, &learn), 0);
    ASSERT_TRUE(identify_handover_pending(object));
    objects_.clear();
    ASSERT_EQ(vx_delete_template(&object), 0);
    EXPECT_EQ(g_alg.handover.records, nullptr) << "a new object at the same address must not inherit it";
}

// Full-store replacement. The store holds views 0, 1, 2 of one component
// (capacity 3); the probe matches view 1. Offsets are (columns, rows) from
// view 0. (A frame exactly in line with another's edges does not count as
// overlapping it, so the probes sit 3 columns aside.)
struct ReplaceCase {
    const char* name;
    float v1_dx, v1_dy, v2_dx, v2_dy; // where views 1 and 2 sit
    float probe_dx, probe_dy;         // where the probe sits, from view 1
    int32_t updated;
    std::vector<int> markers;         // views after the update
};

const ReplaceCase kReplaceCases[] = {
    // View 1 lies under views 0 and 2 (no area of its own); the probe
    // reaches 30 columns beyond everything: it replaces the matched view.
    {"replaces_the_matched_view", 0, 40, 0, 80, 30, 0, 1, {10, 12, 99}},
    // View 1 keeps much area of its own; view 2 keeps the least, below a
    // tenth of the frame: it goes.
    {"replaces_the_least_exclusive_view", 60, 0, 4, 8, 3, 50, 1, {10, 11, 99}},
    // The matched view covers the probe completely: the probe goes again.
    {"covered_probe_is_dropped", 0, 40, 0, 80, 0, 0, 0, {10, 11, 12}},
    // Every view keeps a large area of its own: the probe goes again.
    {"all_views_needed", 68, 0, 136, 0, 3, 42, 0, {10, 11, 12}},
};

TEST_F(FingerIdentify, AFullStoreReplacesOrDrops)
{
    for (const ReplaceCase& c : kReplaceCases) {
        SCOPED_TRACE(c.name);
        fpObject* object = new_object(3);
        fill_store(object, 3, {{0, 1, 2}}, {{1, 0, c.v1_dx, c.v1_dy}, {2, 0, c.v2_dx, c.v2_dy}});
        script_.by_component = {{0, {1, 1, c.probe_dx, c.probe_dy, 0.5f}}};
        fp_feature* probe = new_probe(99);
        int32_t learn = 0, score = 0, updated = -1;
        ASSERT_EQ(_fingerIdentify(0, 0, object, probe, &learn, &score), 0);
        ASSERT_EQ(learn, 1);
        _fingerIdentify_update(0, 0, object, probe, &updated);
        EXPECT_EQ(updated, c.updated);
        EXPECT_EQ(markers(object), c.markers);
        EXPECT_EQ(components(object).size(), 1u);
        EXPECT_EQ(object->temp_info->count, 3);
    }
}

// A full store whose update runs out of memory at any step keeps its
// template exactly as it was and reports the failure; it never keeps the
// new view beyond its capacity (a template the decoder refuses). Each pool
// size below holds the store, the probe and the learning identification,
// and leaves the update a little more room than the one before.
class FullStoreUpdate : public FingerIdentify {
protected:
    // The store of kReplaceCases' first row (the probe replaces view 1) and
    // the learning identification of its probe, in the pool set up now.
    // False when the pool cannot hold that much; nothing is held then.
    bool set_up(fpObject** object, fp_feature** probe)
    {
        *object = nullptr;
        *probe = nullptr;
        g_alg.g_max_sub_template_number = kCapacity;
        if (vx_create_template(object) != 0)
            return false;
        (*object)->connect_match_ml = mtest::scripted_connect_match;
        fill_store(*object, kCapacity, {{0, 1, 2}}, {{1, 0, 0, 40}, {2, 0, 0, 80}});
        script_.by_component = {{0, {1, 1, 30, 0, 0.5f}}};
        auto* p = static_cast<fp_feature*>(VX_CALLOC(sizeof(fp_feature)));
        if (p) {
            p->binary_image = createImage(kFrameRows, kFrameCols, 1, 8);
            p->source_image = createImage(kFrameRows, kFrameCols, 1, 8);
            p->feats.point_count = 1;
            p->feats.quality = 99;
            p->foreground_count = kFrameRows * kFrameCols;
        }
        *probe = p;
        int32_t learn = 0, score = 0;
        return p && p->binary_image && p->source_image && _fingerIdentify(0, 0, *object, p, &learn, &score) == 0 &&
               learn == 1;
    }
    static void tear_down(fpObject** object, fp_feature** probe)
    {
        identify_handover_release();
        vx_delete_feature(probe);
        vx_delete_template(object);
    }
    static constexpr int32_t kCapacity = 3;
};

TEST_F(FullStoreUpdate, RunningOutOfMemoryKeepsTheTemplate)
{
    // What the store needs before the update, measured in the fixture's pool.
    fpObject* object = nullptr;
    fp_feature* probe = nullptr;
    ASSERT_TRUE(set_up(&object, &probe));
    const int32_t before_update = vx_memory_in_use();
    tear_down(&object, &probe);

    const std::vector<int> kept_markers{10, 11, 12}, replaced_markers{10, 12, 99};
    const std::vector<std::pair<int, int>> kept_edges{{1, 0}, {2, 0}};
    int failed = 0, learned = 0;
    for (int32_t size = before_update; size <= before_update + (24 << 10); size += 16) {
        init_pool(size);
        if (!set_up(&object, &probe)) {
            tear_down(&object, &probe);
            continue;
        }
        const uint32_t refused = vx_memory_refused();
        int32_t score = 0, updated = -1;
        const int32_t st = vx_finger_authorize_update(0, 0, 0, probe, object, &score, &updated);
        if (st == 0 && updated == 1) {
            ++learned;
            EXPECT_EQ(markers(object), replaced_markers) << "pool of " << size;
        } else {
            ++failed;
            EXPECT_EQ(st, 3) << "pool of " << size;
            EXPECT_EQ(updated, 0) << "pool of " << size;
            EXPECT_GT(vx_memory_refused(), refused) << "only a lack of memory fails it; pool of " << size;
            EXPECT_EQ(markers(object), kept_markers) << "pool of " << size;
            EXPECT_EQ(components(object), (std::vector<std::vector<int>>{{0, 1, 2}})) << "pool of " << size;
            EXPECT_EQ(edges(object), kept_edges) << "pool of " << size;
        }
        EXPECT_EQ(object->temp_info->count, kCapacity) << "pool of " << size;
        EXPECT_FALSE(identify_handover_pending(object));
        tear_down(&object, &probe);
        EXPECT_EQ(vx_memory_in_use(), 0) << "pool of " << size;
    }
    EXPECT_GT(failed, 0) << "some pool is too small for the update";
    EXPECT_GT(learned, 0) << "some pool is large enough";
    init_pool(16 << 20); // the fixture's pool again, for its tear-down
}

} // namespace
