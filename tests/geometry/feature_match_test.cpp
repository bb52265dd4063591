// The full pair match: decisions in range with the outputs written, the
// record written only by an attempt that fills it, the decision steps seen
// through the record tap, bad arguments and exhausted pools refused without
// a leak; and the mended behaviour: the feature shift on a copy, once; the
// extension flag that only demotes; the qualities of real feature records
// reaching the decision.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "base/alg_state.h"
#include "base/stage_tap.h"
#include "decision/match_decision.h"
#include "features/pair_match.h"
#include "geometry_fixture.h"
#include "pair_scene.h"
#include "synthetic_views.h"

namespace {

using namespace geotest;

// The defaults are values the cases treat as untouched, so an output the call leaves alone shows
// up as num_re -7 or score -1.
struct FullMatch {
    int32_t decision = -1;
    int32_t num_re = -7;
    // Has no initializer here, so full_match clears it before the call.
    float transform[9];
    float score = -1.0f;
    MatchFeatureVector record{};
};

// Runs one complete comparison of the scene. The record goes in all zero, which lets all_zero tell
// afterwards whether the match wrote it.
FullMatch full_match(Scene& s, int32_t max_pairs = kMaxMatchPairs)
{
    FullMatch m;
    memset(m.transform, 0, sizeof m.transform);
    m.decision = feature_match_80x64_ml(&s.probe, &s.enrolled, nullptr, &s.binary, max_pairs, &m.num_re, m.transform,
                                        9, &m.score, &s.source, 0, &m.record);
    return m;
}

// Compares bytes and not values, so even a field holding -0.0f counts as written.
bool all_zero(const MatchFeatureVector& v)
{
    const MatchFeatureVector zero{};
    return memcmp(&v, &zero, sizeof v) == 0;
}

// Collects the record tap of the decision steps while it lives.
struct DecisionTaps {
    // Kept in the order the steps ran: front() is the entry step of the match and back() the one
    // whose decision is returned.
    std::vector<pair_decision_tap> taps;
    int32_t attempts = 0; // attempts that paired keypoints
    // Hands out the address of this object, so it must stay in place while it lives. The
    // destructor clears the tap and restores no earlier one, so keep only one instance alive at a
    // time.
    DecisionTaps() { stage_tap_set(observe, this); }
    ~DecisionTaps() { stage_tap_set(nullptr, nullptr); }
    // Receives every stage and picks two by name. A coarse pairing stage only raises the attempt
    // count and then leaves at the second test, since its data is no decision step.
    static void observe(void* context, const stage_output* stage)
    {
        if (strcmp(stage->name, "pair.coarse_pairs") == 0)
            static_cast<DecisionTaps*>(context)->attempts += 1;
        if (strcmp(stage->name, "pair.decision") != 0)
            return;
        // Copied by value, so the steps can still be inspected after the match has returned.
        pair_decision_tap t;
        EXPECT_EQ(stage->bytes, sizeof t);
        memcpy(&t, stage->data, sizeof t);
        static_cast<DecisionTaps*>(context)->taps.push_back(t);
    }
    // Gives the earliest step at a site, or nullptr if none ran there, which is how a case proves
    // that a step was skipped. The pointer goes into the vector and is good only until the next
    // tap is stored.
    const pair_decision_tap* first(int32_t site) const
    {
        for (const pair_decision_tap& t : taps)
            if (t.site == site)
                return &t;
        return nullptr;
    }
};

// Models that answer one probability for every record.
float g_probability = 0.0f;
// The probability is read at each call, so a case can change g_probability between matches without
// installing the table again.
float fixed_ic1(const MatchFeatureVector*, int32_t) { return g_probability; }
float fixed_ic2(const MatchFeatureVector*, int32_t, int32_t) { return g_probability; }
const DecisionModels kFixedModels = {fixed_ic1, fixed_ic2, fixed_ic1, fixed_ic2};

// Cases share the 84 x 68 frame of GeometryTest and may install kFixedModels, which live outside
// the fixture and must be reset after each case.
class FeatureMatch : public GeometryTest {
protected:
    static constexpr int32_t H = kFrameHeight;
    static constexpr int32_t W = kFrameWidth;
    // Resets the model table first, then lets the base class check that the pool is empty.
    void TearDown() override
    {
        decision_use_models(nullptr);
        GeometryTest::TearDown();
    }
    // Forty-five scattered points and their mates under a known transform, a turn of 4 degrees
    // with a shift of (4, -3). Cases compare the recovered transform with this same rigid call, so
    // change both together.
    std::unique_ptr<Scene> genuine_scene(uint32_t seed = 31)
    {
        auto s = std::make_unique<Scene>(H, W);
        s->add_moved(scatter(seed, 45, H, W), rigid(4.0f, 4.0f, -3.0f), 4.0f);
        return s;
    }
};

TEST_F(FeatureMatch, GenuinePairDecidesAndWritesItsOutputs)
{
    auto s = genuine_scene();
    // Taken once the scene exists, so the comparison after the match sees only what the match
    // itself took and kept.
    const int32_t baseline = vx_memory_in_use();
    DecisionTaps taps;
    FullMatch m = full_match(*s);
    EXPECT_EQ(vx_memory_in_use(), baseline);
    ASSERT_GE(m.decision, 0);
    ASSERT_LE(m.decision, 2);
    EXPECT_FALSE(all_zero(m.record)) << "the attempt filled the record";
    EXPECT_EQ(m.score, m.record.score);
    // Keypoints sit on whole pixels, so the fit can't hit the true transform exactly; 1.5 is the
    // allowance for that rounding.
    EXPECT_LE(corner_distance(m.transform, rigid(4.0f, 4.0f, -3.0f), H, W), 1.5f);
    EXPECT_EQ(m.record.fs, kProbeQuality);
    EXPECT_EQ(m.record.ft, kEnrolledQuality);
    ASSERT_FALSE(taps.taps.empty());
    const pair_decision_tap& entry = taps.taps.front();
    // Only these three sites can open the decision, and the opening step has to belong to pass 0.
    EXPECT_TRUE(entry.site == PAIR_SITE_PRIMARY || entry.site == PAIR_SITE_PATH_200 || entry.site == PAIR_SITE_DIRECT);
    EXPECT_EQ(entry.pass, 0);
    EXPECT_EQ(entry.tree_num1, m.record.num1);
    EXPECT_EQ(taps.taps.back().decision_out, m.decision) << "the last step's decision is returned";
    // The count handed back is the record's numRe, less 4 on the paths that reduce it.
    const bool reduced = entry.path == MATCH_PATH_5 || entry.path == MATCH_PATH_6 || entry.path == kMatchDirectAccept;
    // With numRe 30, paths 5, 6 and the direct accept must hand back 26, and the other paths 30.
    EXPECT_EQ(m.num_re, m.record.numRe - (reduced ? 4 : 0));
    EXPECT_EQ(m.record.rematch_count, m.num_re);
    EXPECT_NE(m.record.path_word, 0u) << "the path word holds the last dispatcher word";
}

// The descriptors of this scene pair but its geometry doesn't agree, so the attempt ends at few
// inliers. The score of 0.5 shows that outputs are still written on this path, although the record
// is not.
TEST_F(FeatureMatch, ImpostorIsRejectedBeforeTheRecord)
{
    auto s = impostor_scene();
    DecisionTaps taps;
    FullMatch m = full_match(*s);
    EXPECT_EQ(m.decision, 0);
    EXPECT_TRUE(all_zero(m.record)) << "only an attempt that fills the record writes it";
    EXPECT_EQ(m.score, 0.5f);
    EXPECT_LE(m.num_re, 4);
    EXPECT_TRUE(taps.taps.empty()) << "no decision step ran";
}

// One row of the table: spoil gets the address of everything a row may break and changes one of
// them. It is a plain function pointer, so the lambdas must not capture anything.
struct BadCall {
    const char* name;
    void (*spoil)(Scene* s, sub_template** probe, ImgData** binary, int32_t* max_pairs, int32_t* t,
                  bool* null_outputs);
};

TEST_F(FeatureMatch, BadArgumentsAreNoMatchAndWriteNothing)
{
    auto s = genuine_scene();
    const BadCall rows[] = {
        {"no probe", [](Scene*, sub_template** p, ImgData**, int32_t*, int32_t*, bool*) { *p = nullptr; }},
        {"no binary image", [](Scene*, sub_template**, ImgData** b, int32_t*, int32_t*, bool*) { *b = nullptr; }},
        {"max_pairs 61", [](Scene*, sub_template**, ImgData**, int32_t* m, int32_t*, bool*) { *m = 61; }},
        {"max_pairs -1", [](Scene*, sub_template**, ImgData**, int32_t* m, int32_t*, bool*) { *m = -1; }},
        {"transform of 6", [](Scene*, sub_template**, ImgData**, int32_t*, int32_t* t, bool*) { *t = 6; }},
        {"no outputs", [](Scene*, sub_template**, ImgData**, int32_t*, int32_t*, bool* n) { *n = true; }},
        {"empty probe", [](Scene* sc, sub_template**, ImgData**, int32_t*, int32_t*, bool*) { sc->probe.point_count = 0; }},
    };
    // Each row starts from a fresh scene because the empty probe row changes the scene itself, and
    // that would otherwise carry over into later rows.
    for (const BadCall& row : rows) {
        auto scene = genuine_scene();
        sub_template* probe = &scene->probe;
        ImgData* binary = &scene->binary;
        // The row that sets t to 6 changes only the length passed to the call; the array behind it
        // keeps its nine elements.
        int32_t max_pairs = kMaxMatchPairs, t = 9;
        bool null_outputs = false;
        row.spoil(scene.get(), &probe, &binary, &max_pairs, &t, &null_outputs);
        int32_t num_re = -7;
        float transform[9], score = -1.0f;
        memset(transform, 0xA5, sizeof transform);
        MatchFeatureVector record;
        // The pattern makes a write of zeros visible too, which an all-zero record would hide. The
        // copy taken next is what the record is compared with after the call.
        memset(&record, 0xA5, sizeof record);
        const MatchFeatureVector before = record;
        const int32_t baseline = vx_memory_in_use();
        EXPECT_EQ(feature_match_80x64_ml(probe, &scene->enrolled, nullptr, binary, max_pairs,
                                         null_outputs ? nullptr : &num_re, transform, t, &score, &scene->source, 0,
                                         &record),
                  0)
            << row.name;
        // Holds for the row without outputs as well, since there num_re is never passed in.
        EXPECT_EQ(num_re, -7) << row.name;
        EXPECT_EQ(score, -1.0f) << row.name;
        EXPECT_EQ(memcmp(&record, &before, sizeof record), 0) << row.name;
        EXPECT_EQ(vx_memory_in_use(), baseline) << row.name;
    }
}

TEST_F(FeatureMatch, RunningOutOfMemoryAtAnyStepIsNoMatchAndLeaksNothing)
{
    auto s = genuine_scene();
    // The reference decision comes from the full pool and must be taken before the first
    // shrink_pool. The peak is read right after it, so it covers what this match needed.
    const int32_t expected = full_match(*s).decision;
    const int32_t peak = vx_memory_peak();
    mtest::GuardRecorder guards;
    bool saw_full = false;
    // Grows the pool by 1 KiB per turn, so the point of failure moves through the steps of the
    // match. The extra 32 KiB lets the last turns succeed: a peak of 100 KiB gives 132 turns,
    // ending at 132 KiB.
    for (int32_t size = 1024; size <= peak + (32 << 10); size += 1024) {
        shrink_pool(size);
        FullMatch m = full_match(*s);
        // A short pool may turn the answer into no match, but never into a different accept.
        ASSERT_TRUE(m.decision == 0 || m.decision == expected) << size;
        saw_full |= m.decision == expected;
        // Compared with 0 and not with a baseline, because shrink_pool has just started the pool
        // afresh.
        EXPECT_EQ(vx_memory_in_use(), 0) << "pool of " << size << " bytes";
    }
    EXPECT_TRUE(saw_full);
    EXPECT_TRUE(guards.faults().empty());
}

// The feature shift of g_feature_adj is a view the decision reads: the
// caller's record keeps the measured values, and every decision step sees
// them shifted exactly once, on both dispatcher calls of a pass.
TEST_F(FeatureMatch, FeatureShiftIsAppliedOnceToACopy)
{
    decision_use_models(&kFixedModels);
    g_probability = 0.0f; // every model path rejects, so path 200 is asked as well
    auto s = genuine_scene();
    // The reference run has to come before g_feature_adj is set, as its record holds the unshifted
    // values all later comparisons start from.
    const FullMatch plain = full_match(*s);
    ASSERT_FALSE(all_zero(plain.record));
    for (int32_t adj : {1, 2}) {
        g_alg.g_feature_adj = adj;
        DecisionTaps taps;
        const FullMatch m = full_match(*s);
        // Mode 1 shifts the counts up and the score down, mode 2 the reverse. A record with numRe
        // 30, blk 240 and score 0.02 is seen as 31, 242 and 0.01 in mode 1, and as 29, 238 and
        // 0.03 in mode 2; a second shift would show 32 or 28.
        const int32_t sign = adj == 1 ? 1 : -1;
        EXPECT_EQ(m.record.numRe, plain.record.numRe) << "the caller's record is not shifted";
        EXPECT_EQ(m.record.score, plain.record.score);
        EXPECT_EQ(m.record.blk, plain.record.blk);
        int32_t dispatcher_calls = 0;
        for (const pair_decision_tap& t : taps.taps) {
            // Steps of a rematch are left out, as a second attempt measures the pair again and its
            // record need not match the reference.
            if (t.pass != 0)
                continue;
            // The comparison yields 0 or 1, so this counts the steps at either dispatcher site.
            dispatcher_calls += t.site == PAIR_SITE_PRIMARY || t.site == PAIR_SITE_PATH_200;
            EXPECT_EQ(t.record.numRe, plain.record.numRe + sign) << "site " << t.site;
            EXPECT_EQ(t.record.num1, plain.record.num1 + sign) << "site " << t.site;
            EXPECT_EQ(t.record.blk, plain.record.blk + 2 * sign) << "site " << t.site;
            // The comparison is exact: the sum is formed in double and rounded to float once.
            // Doing it in float could differ in the last bit.
            EXPECT_EQ(t.record.score, static_cast<float>(static_cast<double>(plain.record.score) - 0.01 * sign))
                << "site " << t.site;
        }
        EXPECT_GE(dispatcher_calls, 1) << adj;
    }
}

// The extension loop found its alignment among other pairs: the flag makes a
// strong accept weak and leaves a reject a reject (it used to turn every
// dispatcher result into a weak accept).
TEST_F(FeatureMatch, ExtensionFlagDemotesButNeverAccepts)
{
    auto s = still_and_moving_scene();
    // The extension loop runs only in this mode, and the scene offers it a still group to set
    // aside and a moving one to find.
    g_alg.g_td = 1;
    decision_use_models(&kFixedModels);
    bool saw_reject = false;
    // Probability 0 and 1 drive the models to their two extremes, so both the reject and the
    // accept side of the flag are tried.
    for (float p : {0.0f, 1.0f}) {
        g_probability = p;
        DecisionTaps taps;
        const FullMatch m = full_match(*s);
        const pair_decision_tap* primary = taps.first(PAIR_SITE_PRIMARY);
        const pair_decision_tap* next = taps.first(PAIR_SITE_SECOND_STAGE);
        ASSERT_NE(primary, nullptr) << p;
        ASSERT_NE(next, nullptr) << p;
        ASSERT_EQ(primary->extension, 2) << "the loop ran";
        EXPECT_EQ(taps.first(PAIR_SITE_PATH_200), nullptr) << "no fallback after the extension loop";
        // A strong accept 1 becomes a weak accept 2, while 2 and 0 pass through unchanged. The
        // next step's input is checked, because the flag acts between the two steps.
        const int32_t expected = primary->decision_out == 1 ? 2 : primary->decision_out;
        EXPECT_EQ(next->decision_in, expected) << "dispatcher gave " << primary->decision_out;
        saw_reject |= primary->decision_out == 0;
        if (primary->decision_out == 0) {
            EXPECT_EQ(m.decision, 0);
        }
        EXPECT_NE(m.decision, 1) << "never strong after the extension loop";
    }
    EXPECT_TRUE(saw_reject) << "a dispatcher reject was seen and stayed a reject";
}

TEST_F(FeatureMatch, RematchRunsOnlyAfterAPromisingRejectOutsideEnrollment)
{
    decision_use_models(&kFixedModels);
    auto s = genuine_scene();
    // Four combinations: only a pass 0 reject with the verify flag at 0 may lead to a second
    // attempt.
    for (float p : {0.0f, 1.0f})
        for (int32_t verify_flag : {0, 1}) {
            g_probability = p;
            g_alg.g_enroll_verify_flag = verify_flag;
            DecisionTaps taps;
            const FullMatch m = full_match(*s);
            ASSERT_FALSE(taps.taps.empty());
            // Ends up as the decision of the last pass 0 step, since later taps overwrite earlier
            // ones and steps of pass 1 are ignored.
            int32_t pass0 = -1;
            for (const pair_decision_tap& t : taps.taps)
                if (t.pass == 0)
                    pass0 = t.decision_out;
            // The genuine scene is promising: many re-matched keypoints, a close alignment.
            const bool rematch = pass0 == 0 && verify_flag == 0;
            // Attempts are counted at the pairing stage, so a rematch is seen even if it ends
            // without taking a decision step.
            EXPECT_EQ(taps.attempts, rematch ? 2 : 1) << "p " << p << " verify " << verify_flag;
            if (pass0 != 0) {
                EXPECT_NE(m.decision, -1);
            }
            // With no rematch allowed, nothing comes after the reject and it has to be the final
            // answer.
            if (!rematch && pass0 == 0) {
                EXPECT_EQ(m.decision, 0);
            }
        }
}

// Feature records of the library's extraction carry the finger score as
// their quality, and the pair match hands both to the decision.
class FeatureMatchOnTouches : public mtest::MatcherState {
protected:
    void SetUp() override
    {
        MatcherState::SetUp();
        synthetic_views_setup(16);
    }
    // Views are released before the base class tears down the state they were made under.
    void TearDown() override
    {
        for (synthetic_view& v : views_)
            release_view(&v);
        MatcherState::TearDown();
    }
    // The view is stored before it is built, so one that fails to build is still released in
    // TearDown. The caller gets nullptr for it and must skip it.
    synthetic_view* view(const synthetic_finger& finger, uint64_t index)
    {
        views_.emplace_back();
        synthetic_view* v = &views_.back();
        return make_view(finger, index, v) ? v : nullptr;
    }
    // Matches two extracted views, the probe bringing its own binary and source images. The record
    // is cleared first, so num1 stays 0 unless an attempt fills it.
    static int32_t match(const synthetic_view& p, const synthetic_view& e, MatchFeatureVector* record)
    {
        int32_t num_re = 0;
        float t[9], score = 0;
        *record = {};
        return feature_match_80x64_ml(&p.feature->feats, &e.feature->feats, nullptr, p.feature->binary_image,
                                      kMaxMatchPairs, &num_re, t, 9, &score, p.feature->source_image, 0, record);
    }
    // A deque keeps its elements in place when it grows at the end, so the pointers handed out by
    // view() stay good; a vector could move them.
    std::deque<synthetic_view> views_;
};

TEST_F(FeatureMatchOnTouches, RecordsCarryTheQualitiesAndDecisionsStayInRange)
{
    synthetic_finger a, b;
    make_finger(701, &a);
    make_finger(702, &b);
    std::vector<synthetic_view*> mine, theirs;
    // Up to four touches per finger. Failed ones are dropped, so the size checks below make sure
    // at least one same-finger pair and one different-finger pair remain.
    for (uint64_t k = 0; k < 4; ++k) {
        if (synthetic_view* v = view(a, k))
            mine.push_back(v);
        if (synthetic_view* v = view(b, k))
            theirs.push_back(v);
    }
    ASSERT_GE(mine.size(), 2u);
    ASSERT_GE(theirs.size(), 1u);
    for (const synthetic_view* v : mine) {
        EXPECT_GT(v->feature->feats.quality, 0) << "the finger score of the touch";
        EXPECT_EQ(v->feature->quality, v->feature->feats.quality);
    }
    const int32_t baseline = vx_memory_in_use();
    // Each touch of the first finger is the probe against all others of both fingers: with four
    // views a side that is 4 * (3 + 4) = 28 matches.
    for (size_t i = 0; i < mine.size(); ++i)
        for (const std::vector<synthetic_view*>* side : {&mine, &theirs})
            for (const synthetic_view* e : *side) {
                // A view matched with itself would be a trivial pair.
                if (e == mine[i])
                    continue;
                MatchFeatureVector record;
                const int32_t d = match(*mine[i], *e, &record);
                EXPECT_TRUE(d >= 0 && d <= 2);
                // A match that ended early leaves the cleared record, whose zero qualities say
                // nothing.
                if (record.num1 > 0) {
                    EXPECT_EQ(record.fs, mine[i]->feature->feats.quality);
                    EXPECT_EQ(record.ft, e->feature->feats.quality);
                }
            }
    EXPECT_EQ(vx_memory_in_use(), baseline);
}

} // namespace
