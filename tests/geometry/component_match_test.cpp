// The component match over a finger object whose pair-match slot is a stub
// that answers from a table: the order of the comparisons, where the loop
// stops, the fusion of two weak matches, a single weak one judged again,
// the best candidate, the outputs, ids outside the object's slots, the
// save-rotate globals, bad arguments and running out of memory.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "base/alg_state.h"
#include "engine/finger_object_ops.h"
#include "features/pair_match.h"
#include "matcher_test_support.h"

namespace {

// What the stub answers for one enrolled id.
struct StubAnswer {
    // The defaults describe a comparison without a match, so a test fills in only the ids that
    // should answer otherwise.
    int32_t decision = 0;
    int32_t num_re = 0;
    float score = 0.5f;
    MatchFeatureVector record{}; // copied into the caller's record when the decision is not 0
};

// One entry is kept per comparison. The two middle fields are copies of globals taken during the
// call, since the loop may change them before the next one.
struct StubCall {
    int32_t id;
    int32_t matched_sub_id;
    int32_t total_count;
    int32_t max_pairs;
};

struct Stub {
    const sub_template* slots = nullptr;
    StubAnswer answers[8];
    std::vector<StubCall> calls;
};
// The pair-match slot is a plain function pointer with no context argument, so the stub reaches
// its table through this global. SetUp sets it for each test and TearDown clears it.
Stub* g_stub = nullptr;

int32_t stub_match(sub_template*, sub_template* enrolled, fpObject*, ImgData*, int32_t max_pairs, int32_t* num_re,
                   float* transform, int32_t t, float* score, ImgData*, int32_t, MatchFeatureVector* record)
{
    // The id is recovered from the position of the enrolled template in the store. This holds only
    // while the caller passes a pointer into the array that SetUp recorded in slots.
    const int32_t id = static_cast<int32_t>(enrolled - g_stub->slots);
    g_stub->calls.push_back({id, g_alg.g_matched_sub_id, g_alg.g_sub_tmp_total_cnt, max_pairs});
    EXPECT_EQ(t, 9);
    const StubAnswer& a = g_stub->answers[id];
    *num_re = a.num_re;
    *score = a.score;
    // The first element is ten times the id, so transform_[0] tells which comparison supplied the
    // transform: 30 means id 3.
    for (int k = 0; k < 9; ++k)
        transform[k] = static_cast<float>(id * 10 + k);
    if (a.decision != 0) {
        // The caller's sub_id is put back after the copy, because the canned record does not know
        // which view is being compared.
        const int32_t sub_id = record->sub_id;
        *record = a.record;
        record->sub_id = sub_id;
    }
    return a.decision;
}

StubAnswer weak(int32_t num_re, float score)
{
    StubAnswer a;
    // Decision 2 is a weak match, 1 a strong one and 0 none. The record stays all zero unless a
    // test sets it.
    a.decision = 2;
    a.num_re = num_re;
    a.score = score;
    return a;
}

class ComponentMatch : public mtest::PoolTest {
protected:
    static constexpr int32_t kSlots = 8;
    void SetUp() override
    {
        PoolTest::SetUp();
        init_pool(1 << 20);
        g_alg.g_max_sub_template_number = kSlots;
        ASSERT_EQ(init_fpObject(&object_), 0);
        // The stub is installed after init_fpObject so that initialisation cannot overwrite it.
        object_.feature_match_80x64_ml = stub_match;
        // All eight slots count as filled, so ids 0 to 7 are valid without enrolling anything. The
        // stub never reads the templates themselves.
        object_.temp_info->count = kSlots;
        stub_.slots = object_.temp_info->sub_templates;
        g_stub = &stub_;
        binary_ = {84, 68, 1, 8, pixels_};
        source_ = binary_;
    }
    void TearDown() override
    {
        // The object is destroyed before the base teardown, while the pool it was set up with is
        // still there.
        _tempDestroy(&object_);
        g_stub = nullptr;
        PoolTest::TearDown();
    }
    // Adds a component of these ids; returns its index.
    int32_t component(const std::vector<uint8_t>& ids)
    {
        tpl_path path{};
        for (uint8_t id : ids)
            path.ids[path.count++] = id;
        EXPECT_EQ(vector_push_back(__LINE__, __func__, object_.temp_info->components, &path), 0);
        // Components are appended and never removed within a test, so an earlier index stays valid
        // when another is added.
        return static_cast<int32_t>(vector_size(object_.temp_info->components)) - 1;
    }
    std::vector<uint8_t> ids_of(int32_t c)
    {
        // The ids are read from the stored component, so a test can see the reordering that a run
        // leaves there.
        const tpl_path* p = vector_item<tpl_path>(object_.temp_info->components, static_cast<uint64_t>(c));
        return std::vector<uint8_t>(p->ids, p->ids + p->count);
    }
    std::vector<int32_t> compared() const
    {
        std::vector<int32_t> ids;
        for (const StubCall& c : stub_.calls)
            ids.push_back(c.id);
        return ids;
    }
    int32_t run(int32_t c, int32_t max_pairs = kMaxMatchPairs)
    {
        // The outputs are members and are not reset between runs. A test that runs twice sees the
        // earlier values wherever the second run writes nothing.
        return connect_match_ml(&probe_, &object_, c, &binary_, max_pairs, &matched_, &ratio_, transform_, 0, nullptr,
                                &source_, nullptr, nullptr, nullptr);
    }
    fpObject object_{};
    Stub stub_;
    sub_template probe_{};
    uint8_t pixels_[84 * 68]{};
    ImgData binary_{}, source_{};
    // Neither -9 nor -1.0f is a possible result, so finding them after a run shows that the output
    // was not written.
    int32_t matched_ = -9;
    float ratio_ = -1.0f;
    float transform_[9]{};
};

TEST_F(ComponentMatch, ComparesNewestFirstEachIdOnceAndKeepsTheOrder)
{
    // Id 7 is listed twice and out of order. Sorting gives 7, 7, 5, 3, and the second 7 is skipped
    // because it has been visited.
    const int32_t c = component({3, 7, 5, 7});
    EXPECT_EQ(run(c), 0);
    EXPECT_EQ(compared(), (std::vector<int32_t>{7, 5, 3}));
    EXPECT_EQ(ids_of(c), (std::vector<uint8_t>{7, 7, 5, 3})) << "the store keeps the sorted list";
    EXPECT_EQ(matched_, -9) << "no match writes no id";
    EXPECT_EQ(ratio_, -1.0f);
    for (const StubCall& call : stub_.calls)
        EXPECT_EQ(call.max_pairs, kMaxMatchPairs);
}

TEST_F(ComponentMatch, StopsAtTheFirstStrongMatch)
{
    // Id 5 is compared first and becomes the best with 12 pairs. Id 3 then replaces it with 20 and
    // is strong, so id 1 is never reached.
    stub_.answers[5] = weak(12, 0.2f);
    stub_.answers[3] = weak(20, 0.15f);
    stub_.answers[3].decision = 1;
    const int32_t c = component({1, 3, 5});
    EXPECT_EQ(run(c), 1);
    EXPECT_EQ(compared(), (std::vector<int32_t>{5, 3}));
    EXPECT_EQ(matched_, 3);
    // The ratio is the best comparison's num_re over the max_pairs passed in.
    EXPECT_FLOAT_EQ(ratio_, 20.0f / 60.0f);
    EXPECT_EQ(transform_[0], 30.0f) << "the transform of the comparison that became the best";
}

TEST_F(ComponentMatch, SecondWeakMatchEndsTheLoopAndTheTwoAreFused)
{
    struct Row {
        const char* name;
        int32_t first, second; // numRe of the two weak matches (newest first)
        int32_t expected;
    };
    // The better score of each pair of matches is 0.12. The totals are also equal, 20 + 16 and 19
    // + 17, so only the best count separates the two results.
    const Row rows[] = {
        {"n_best 20, s_best 0.12, total 36: strong", 20, 16, 1},
        {"n_best 19, total 36: weak", 19, 17, 2},
    };
    for (const Row& row : rows) {
        // The call list is cleared for each row, since compared() would otherwise include the
        // previous row's ids. Each row also adds its own component, because a run rewrites the
        // stored order.
        stub_.calls.clear();
        stub_.answers[6] = weak(row.first, 0.12f);
        stub_.answers[4] = weak(row.second, 0.2f);
        stub_.answers[2] = weak(30, 0.01f); // never reached
        const int32_t c = component({2, 4, 6});
        EXPECT_EQ(run(c), row.expected) << row.name;
        EXPECT_EQ(compared(), (std::vector<int32_t>{6, 4})) << row.name;
        EXPECT_EQ(matched_, 6) << row.name;
    }
}

TEST_F(ComponentMatch, TwoWeakRules)
{
    struct Row {
        int32_t m;
        float b;
        int32_t t, expected;
    };
    // Rows that differ in one value pin the limits. With m 20 and b 0.12, a total of 36 is strong
    // and 35 is weak; at b 0.15, m 23 needs 37; at m 25, b 0.19 passes and 0.2 does not.
    const Row rows[] = {
        {20, 0.12f, 36, 1}, {19, 0.12f, 36, 2}, {20, 0.131f, 36, 2},
        {20, 0.13f, 36, 1}, // 0.13f is below 0.13 once widened to double {21, 0.13999f, 36, 1}, {21, 0.14f, 36, 2},
        {23, 0.15f, 37, 1}, {23, 0.15f, 36, 2}, {25, 0.19f, 38, 1}, {25, 0.2f, 38, 2},   {20, 0.12f, 35, 2},
    };
    for (const Row& r : rows)
        EXPECT_EQ(component_two_weak(r.m, r.b, r.t), r.expected) << r.m << " " << r.b << " " << r.t;
}

// Both qualities default to 80, so only the rows that test low quality have to name them.
MatchFeatureVector weak_record(int32_t n, int32_t nr, float s, float ov, float sr, int32_t qp = 80, int32_t qe = 80)
{
    MatchFeatureVector v{};
    v.match_count = n;
    v.rematch_count = nr;
    v.score = s;
    v.overlap = ov;
    v.shared_ratio = sr;
    v.fs = qp;
    v.ft = qe;
    return v;
}

TEST_F(ComponentMatch, SingleWeakMatchIsJudgedAgainFromItsRecord)
{
    struct Row {
        const char* name;
        MatchFeatureVector r;
        int32_t m;
        float b;
        int32_t expected;
    };
    // The last two rows differ only in one quality, 60 against 61: with both at 60 the match stays
    // weak, and one value above 60 is enough for it to be judged on and become strong.
    const Row rows[] = {
        {"small overlap, clean: strong", weak_record(16, 15, 0.064f, 0.19f, 0.5f), 10, 0.064f, 1},
        {"doubtful shape: weak", weak_record(16, 15, 0.064f, 0.19f, 0.61f), 26, 0.04f, 2},
        {"doubtful and large overlap: reject", weak_record(19, 20, 0.2f, 0.95f, 0.3f), 19, 0.2f, 0},
        {"doubtful, few and dissimilar: reject", weak_record(11, 11, 0.2f, 0.6f, 0.9f), 20, 0.1f, 0},
        {"few pairs: weak", weak_record(7, 20, 0.05f, 0.1f, 0.1f), 7, 0.05f, 2},
        {"low qualities with a good best: weak", weak_record(16, 15, 0.064f, 0.19f, 0.5f, 60, 60), 14, 0.16f, 2},
        {"high probe quality: judged on", weak_record(16, 15, 0.064f, 0.19f, 0.5f, 61, 60), 14, 0.16f, 1},
    };
    for (const Row& row : rows)
        EXPECT_EQ(component_one_weak(&row.r, row.m, row.b), row.expected) << row.name;

    // Through the loop: the record of the weak comparison is the one judged.
    stub_.answers[4] = weak(15, 0.064f);
    stub_.answers[4].record = weak_record(16, 15, 0.064f, 0.19f, 0.5f);
    // Id 1 keeps the default answer, so the loop runs to its end with a single weak match and
    // takes the one-weak path instead of the fusion.
    const int32_t c = component({4, 1});
    EXPECT_EQ(run(c), 1);
    EXPECT_EQ(compared(), (std::vector<int32_t>{4, 1}));
    EXPECT_EQ(matched_, 4);
    // The ratio uses the 15 that the comparison reported through num_re, not the record's
    // match_count of 16.
    EXPECT_FLOAT_EQ(ratio_, 15.0f / 60.0f);
}

TEST_F(ComponentMatch, ALaterCloseScoreLowersTheBestScoreOnly)
{
    // Id 5 is compared first. Id 3 has the same count but a lower score, so the score used in the
    // fusion comes from one view and the reported id and transform from the other.
    stub_.answers[5] = weak(20, 0.15f);
    stub_.answers[3] = weak(20, 0.08f);
    const int32_t c = component({3, 5});
    // n_best 20, s_best 0.08 (from id 3), total 40: the two weak become strong.
    EXPECT_EQ(run(c), 1);
    EXPECT_EQ(matched_, 5) << "the best id stays";
    EXPECT_EQ(transform_[0], 50.0f) << "and its transform";
}

TEST_F(ComponentMatch, IdsOutsideTheObjectsSlotsAreNeverUsed)
{
    // Ids at or above the object's slot count index neither the visited
    // table nor the store; the others are compared as usual.
    stub_.answers[2] = weak(20, 0.1f);
    stub_.answers[2].decision = 1;
    // Slots run from 0 to 7, so kSlots is the first id past the end. In descending order 200 and 8
    // come before 2, so the loop must step over them and go on.
    const int32_t c = component({2, 200, kSlots});
    EXPECT_EQ(run(c), 1);
    EXPECT_EQ(compared(), (std::vector<int32_t>{2}));
    EXPECT_EQ(matched_, 2);
}

TEST_F(ComponentMatch, SaveRotateNamesEachComparedView)
{
    // A count of 6 differs from the slot limit of 8, so the check on total_count shows that the
    // value comes from the store.
    object_.temp_info->count = 6;
    const int32_t c = component({1, 4});
    g_alg.g_save_rotate_enable = 1;
    EXPECT_EQ(run(c), 0);
    ASSERT_EQ(stub_.calls.size(), 2u);
    EXPECT_EQ(stub_.calls[0].matched_sub_id, 4);
    EXPECT_EQ(stub_.calls[1].matched_sub_id, 1);
    EXPECT_EQ(stub_.calls[1].total_count, 6);

    stub_.calls.clear();
    g_alg.g_save_rotate_enable = 0;
    // The marker -5 is no valid id. It is still there during the comparison, which shows that the
    // loop did not write the global.
    g_alg.g_matched_sub_id = -5;
    EXPECT_EQ(run(c), 0);
    EXPECT_EQ(stub_.calls[0].matched_sub_id, -5) << "untouched without save-rotate";
}

TEST_F(ComponentMatch, NothingToCompareIsNoMatch)
{
    const int32_t empty = component({});
    const int32_t c = component({1});
    EXPECT_EQ(run(empty), 0);
    EXPECT_EQ(run(c + 1), 0) << "no such component";
    EXPECT_EQ(run(-1), 0);
    // The count is cleared last because it affects every later run: the component still lists id
    // 1, but no slot is filled for it.
    object_.temp_info->count = 0;
    EXPECT_EQ(run(c), 0) << "empty store";
    EXPECT_TRUE(stub_.calls.empty());
}

TEST_F(ComponentMatch, BadArgumentsFailWithoutComparing)
{
    const int32_t c = component({1});
    // The baseline is taken after the component is added, so the final comparison covers only the
    // failing calls.
    const int32_t baseline = vx_memory_in_use();
    EXPECT_EQ(run(c, 0), 3) << "max_pairs 0";
    EXPECT_EQ(run(c, 61), 3) << "max_pairs 61";
    EXPECT_EQ(connect_match_ml(nullptr, &object_, c, &binary_, 60, &matched_, &ratio_, transform_, 0, nullptr,
                               &source_, nullptr, nullptr, nullptr),
              3);
    EXPECT_EQ(connect_match_ml(&probe_, &object_, c, &binary_, 60, nullptr, &ratio_, transform_, 0, nullptr, &source_,
                               nullptr, nullptr, nullptr),
              3);
    // This comes last because, without a pair match, any later run would fail for this reason
    // whatever its arguments.
    object_.feature_match_80x64_ml = nullptr;
    EXPECT_EQ(run(c), 3) << "no pair match";
    EXPECT_TRUE(stub_.calls.empty());
    EXPECT_EQ(vx_memory_in_use(), baseline);
}

TEST_F(ComponentMatch, RunningOutOfMemoryFailsAndLeaksNothing)
{
    // Only id 7 matches, and its record is all zero, so a run with enough memory ends as weak, 2.
    // A run that swallowed a failed allocation and answered 0 would break the assertion below.
    stub_.answers[7] = weak(20, 0.1f);
    const int32_t c = component({1, 2, 3, 4, 5, 6, 7});
    // Take the whole pool in small blocks, then give them back one by one:
    // every step of the component match meets a pool that is just too small.
    std::vector<void*> fillers;
    while (void* p = VX_MALLOC(64))
        fillers.push_back(p);
    bool saw_failure = false, saw_result = false;
    while (!fillers.empty()) {
        // Usage is measured anew in each round, because the freed filler block lowers it between
        // rounds.
        const int32_t before = vx_memory_in_use();
        stub_.calls.clear();
        const int32_t r = run(c);
        ASSERT_TRUE(r == 3 || r == 2) << fillers.size();
        saw_failure |= r == 3;
        saw_result |= r == 2;
        EXPECT_EQ(vx_memory_in_use(), before);
        VX_FREE(fillers.back());
        fillers.pop_back();
        // The break follows the free and the pop, so the remaining list holds only live blocks and
        // the loop below frees each of them once.
        if (saw_result)
            break;
    }
    for (void* p : fillers)
        VX_FREE(p);
    // Both outcomes must occur: a failure proves that the pool was really too small at first, and
    // a result proves that the same call recovers once memory is back.
    EXPECT_TRUE(saw_failure);
    EXPECT_TRUE(saw_result);
}

} // namespace
