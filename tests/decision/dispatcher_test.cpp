// The match decision dispatcher: feature shift, thresholds and their clamps,
// path rules, boxes, the path-200 gates, the save-rotate cycle and the final
// lists. The models answer a probability each case chooses.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "base/stage_tap.h"
#include "decision/decision_thresholds.h"
#include "decision/match_decision.h"
#include "decision_test_support.h"
#include "rules/reject_rule_lists.h"

namespace {

using dtest::above;
using dtest::ChosenModels;
using dtest::corner;
using dtest::kListBFirst;
using dtest::path200_box1_record;
using dtest::DecisionState;
using dtest::plain_record;

// Fixture that puts ChosenModels in place of the built-in models and keeps one record, v, which
// the cases edit before they call run(). The probability starts at 0, so an accept needs a
// probability given by the case or a rule that does not ask the model. The classifier writes into
// both v and g_alg, so a case with several calls carries them from one call to the next unless it
// sets them again.
class Dispatcher : public DecisionState {
protected:
    void SetUp() override
    {
        // The base set-up resets g_alg and clears the model choice; called after the lines below,
        // it would undo them.
        DecisionState::SetUp();
        decision_use_models(&ChosenModels::models);
        ChosenModels::reset(0.0f);
        g_alg.ic_type = 1;
        g_alg.g_save_rotate_enable = 1;
        v = plain_record();
        v.numRe = 10; // below every direct accept
    }
    // Classifies v once. A negative p, the default, keeps the probability set earlier, which
    // leaves 0.0f free to be a real answer.
    int32_t run(int32_t path, int32_t pass = 0, float p = -1.0f)
    {
        if (p >= 0.0f)
            ChosenModels::probability = p;
        const int32_t stage = match_path_stage_level(path);
        // The stage goes into the upper 16 bits and the path id into the lower 16, so stage 2 adds
        // 0x20000 to the id. A path whose stage level comes back negative is run as stage 1, here
        // and in the argument below.
        v.path_word = static_cast<uint32_t>(stage < 0 ? 1 : stage) << 16 | static_cast<uint32_t>(path);
        return reject_classifier_160x36_624(&v, stage < 0 ? 1 : stage, pass);
    }
    MatchFeatureVector v{};
};

// Adjustment 2 lowers the counts and raises the score, adjustment 1 does the opposite. The three
// runs share one record: numRe is set again before each, while the score carries on from run to
// run.
TEST_F(Dispatcher, FeatureShiftIsAppliedToTheRecord)
{
    g_alg.g_feature_adj = 2;
    v.numRe = 29; // shifted to 28: the direct accept of path 1 (above 28) no longer applies
    v.num1 = 20;
    v.blk = 200;
    v.en = 210;
    v.Lhs = 100;
    v.score = 0.1f;
    EXPECT_EQ(run(MATCH_PATH_1, 0, 0.0f), 0) << "the model decides";
    EXPECT_EQ(ChosenModels::calls, 1);
    EXPECT_EQ(v.numRe, 28) << "the record keeps the shift";
    EXPECT_EQ(v.num1, 19);
    EXPECT_EQ(v.blk, 198);
    EXPECT_EQ(v.en, 208);
    EXPECT_EQ(v.Lhs, 99);
    // The sum is made in double and then narrowed to float. EXPECT_EQ compares exactly, so the
    // expected value has to round in the same order.
    EXPECT_EQ(v.score, static_cast<float>(static_cast<double>(0.1f) + 0.01));
    g_alg.g_feature_adj = 0;
    v.numRe = 29;
    EXPECT_EQ(run(MATCH_PATH_1, 0, 0.0f), 1) << "unshifted, 29 accepts directly";
    g_alg.g_feature_adj = 1;
    v.numRe = 28;
    EXPECT_EQ(run(MATCH_PATH_1, 0, 0.0f), 1) << "shifted up to 29";
    // This run starts from the score the first one left, so both roundings are nested: 0.01 up,
    // narrowed, then 0.01 down, narrowed. The run with adjustment 0 in between left the score as
    // it was.
    EXPECT_EQ(v.score, static_cast<float>(static_cast<double>(static_cast<float>(static_cast<double>(0.1f) + 0.01)) - 0.01));
}

TEST_F(Dispatcher, ShiftSaturatesInsteadOfWrapping)
{
    // Adjustment 1 raises numRe, which already holds the largest int32_t; a plain signed addition
    // would overflow, and C++ leaves that undefined.
    g_alg.g_feature_adj = 1;
    v.numRe = INT32_MAX;
    v.blk = INT32_MAX - 1;
    run(MATCH_PATH_5);
    EXPECT_EQ(v.numRe, INT32_MAX);
    EXPECT_EQ(v.blk, INT32_MAX);
}

// One call of each threshold function with its expected result. A weak threshold above cap becomes
// replacement, not cap, so the result can lie above the cap: 0.9 at th 110 is 0.99, over 0.98, and
// turns into 0.999.
struct ThresholdRow {
    const char* what;
    double strong_factor, weak_factor;
    uint32_t th;
    double cap;
    float replacement;
    float strong, weak;
};

TEST(DecisionThresholds, ClampsAndCaps)
{
    const ThresholdRow rows[] = {
        {"th 100: the factors themselves", 0.95, 0.9, 100, 0.999, 0.999f, 0.95f, 0.9f},
        {"th 110, path 2 (ic_type 1): strong 1.045 clamps to 0.999, weak 0.99 above its cap 0.98", 0.95, 0.9, 110,
         0.98, 0.999f, 0.999f, 0.999f},
        {"th 110, path 21: the weak threshold is replaced by 0.995", 0.97, 0.9, 110, 0.98, 0.995f, 0.999f, 0.995f},
        {"th 60: strong clamps up to 0.9, weak to the floor 0.75", 0.95, 0.9, 60, 0.999, 0.999f, 0.9f, 0.75f},
        {"th 80: weak 0.72 floors to 0.75", 0.95, 0.9, 80, 0.999, 0.999f, 0.9f, 0.75f},
        {"th 105: weak 0.945 below the cap stays", 0.95, 0.9, 105, 0.98, 0.999f, 0.9975f, 0.945f},
        {"th 100, ic_type 2 path 4: weak 0.75", 0.95, 0.75, 100, 0.999, 0.999f, 0.95f, 0.75f},
    };
    for (const ThresholdRow& r : rows) {
        // th acts as a percentage of the factor: 0.95 at th 105 gives 0.9975, which lies between
        // the strong limits 0.9 and 0.999 and is kept.
        EXPECT_EQ(strong_threshold(r.strong_factor, r.th), r.strong) << r.what;
        EXPECT_EQ(weak_threshold(r.weak_factor, r.th, r.cap, r.replacement), r.weak) << r.what;
    }
    // Path 200 has limits of its own. Under ic_type 1, th 60 scales 0.95 to 0.57, which is lifted
    // to 0.85. Under ic_type 2 the pass picks the floor, 0.85 for pass 0 and 0.9 for pass 1, and
    // the top is 0.999 instead of 0.9999.
    EXPECT_EQ(path200_threshold_ic1(100), 0.95f);
    EXPECT_EQ(path200_threshold_ic1(60), 0.85f);
    EXPECT_EQ(path200_threshold_ic1(110), 0.9999f) << "above 0.999 gives 0.9999";
    EXPECT_EQ(path200_threshold_ic2(60, 0), 0.85f);
    EXPECT_EQ(path200_threshold_ic2(60, 1), 0.9f);
    EXPECT_EQ(path200_threshold_ic2(120, 0), 0.999f);
    EXPECT_EQ(path200_threshold_ic2(100, 1), 0.9f);
}

// In expected, 0 is a reject, 1 a strong accept and 2 a weak one, so the larger number is not the
// stronger accept.
struct ModelRow {
    const char* what;
    int32_t ic_type, path, pass;
    uint32_t th;
    float p;
    int32_t expected;
};

TEST_F(Dispatcher, ModelPathsAgainstTheirThresholds)
{
    const ModelRow rows[] = {
        {"path 1, p = 0.95 exactly: weak (strict)", 1, MATCH_PATH_1, 0, 100, 0.95f, 2},
        {"path 1, next float above 0.95: strong", 1, MATCH_PATH_1, 0, 100, above(0.95f), 1},
        {"path 1, p = 0.9: reject", 1, MATCH_PATH_1, 0, 100, 0.9f, 0},
        {"path 1, next float above 0.9: weak", 1, MATCH_PATH_1, 0, 100, above(0.9f), 2},
        {"path 21 (stage 2): strong is 1", 1, MATCH_PATH_21, 0, 100, 0.98f, 1},
        {"path 21: weak is 2", 1, MATCH_PATH_21, 0, 100, 0.95f, 2},
        {"path 2, th 110: weak threshold 0.999", 1, MATCH_PATH_2, 0, 110, 0.998f, 0},
        {"path 21, th 110: weak threshold 0.995", 1, MATCH_PATH_21, 0, 110, 0.998f, 2},
        {"path 21, th 110: strong above 0.999", 1, MATCH_PATH_21, 0, 110, 0.9995f, 1},
        {"th 60: weak floor 0.75", 1, MATCH_PATH_4, 0, 60, 0.76f, 2},
        {"th 60: strong floor 0.9", 1, MATCH_PATH_4, 0, 60, 0.91f, 1},
        {"ic_type 1 ignores the pass", 1, MATCH_PATH_4, 1, 100, 0.96f, 1},
        {"ic_type 2 path 4 after the rematch: 0 whatever p", 2, MATCH_PATH_4, 1, 100, 1.0f, 0},
        {"ic_type 2 path 1 after the rematch: 0", 2, MATCH_PATH_1, 1, 100, 1.0f, 0},
        {"ic_type 2 path 4, weak 0.75", 2, MATCH_PATH_4, 0, 100, 0.8f, 2},
        {"ic_type 2 path 22 pass 0: weak 0.95", 2, MATCH_PATH_22, 0, 100, 0.94f, 0},
        {"ic_type 2 path 22 pass 1: weak 0.9", 2, MATCH_PATH_22, 1, 100, 0.94f, 2},
        {"ic_type 2 path 6 pass 0: one threshold 0.75", 2, MATCH_PATH_6, 0, 100, 0.76f, 2},
        {"ic_type 2 path 6 pass 1: 0", 2, MATCH_PATH_6, 1, 100, 1.0f, 0},
        {"ic_type 3: no model, 0", 3, MATCH_PATH_1, 0, 100, 1.0f, 0},
    };
    for (const ModelRow& r : rows) {
        // Drops what the previous row left in g_alg, including the thresholds that the classifier
        // writes back. It also drops the fixture's ic_type, so that is set again; the chosen
        // models stay in use.
        alg_state_reset();
        g_alg.ic_type = r.ic_type;
        g_alg.g_stage2_th = static_cast<int32_t>(r.th);
        v = plain_record();
        v.numRe = 10;
        EXPECT_EQ(run(r.path, r.pass, r.p), r.expected) << r.what;
    }
}

TEST_F(Dispatcher, ModelsAreAskedWithThePathAndPass)
{
    // The fixture's reset left last_key and last_flag at -1, so neither can match below unless a
    // model was really asked.
    g_alg.ic_type = 2;
    run(MATCH_PATH_22, 1, 0.99f);
    EXPECT_EQ(ChosenModels::last_key, MATCH_PATH_22);
    EXPECT_EQ(ChosenModels::last_flag, 1);
}

struct CountRow {
    const char* what;
    int32_t ic_type, path, pass;
    uint32_t th;
    int32_t numRe, src;
    int32_t expected;
};

// The model answers 0 in all rows, so a 2 comes from a count rule and a 1 from a direct accept.
// The rows stand on both sides of a limit: on path 3 under ic_type 1, numRe 37 still goes to the
// model and 38 is accepted. On path 6, numRe 21 is enough at th 100 but not at th 101, where 25
// is.
TEST_F(Dispatcher, CountRulesAndDirectAccepts)
{
    const CountRow rows[] = {
        {"ic2 path 5, numRe 26", 2, MATCH_PATH_5, 0, 100, 26, 0, 0},
        {"ic2 path 5, numRe 27, pass 0", 2, MATCH_PATH_5, 0, 100, 27, 0, 2},
        {"ic2 path 5, numRe 27, pass 1", 2, MATCH_PATH_5, 1, 100, 27, 0, 0},
        {"ic1 path 5, numRe 20, src 221, th 100", 1, MATCH_PATH_5, 0, 100, 20, 221, 2},
        {"ic1 path 5, numRe 20, src 221, th 101", 1, MATCH_PATH_5, 0, 101, 20, 221, 0},
        {"ic1 path 5, numRe 26", 1, MATCH_PATH_5, 0, 101, 26, 0, 2},
        {"ic1 path 6, numRe 21, th 100", 1, MATCH_PATH_6, 0, 100, 21, 0, 2},
        {"ic1 path 6, numRe 21, th 101", 1, MATCH_PATH_6, 0, 101, 21, 0, 0},
        {"ic1 path 6, numRe 25, th 101", 1, MATCH_PATH_6, 0, 101, 25, 0, 2},
        {"ic1 path 6, src 236, th 101", 1, MATCH_PATH_6, 0, 101, 10, 236, 2},
        {"ic1 path 1 direct above 28", 1, MATCH_PATH_1, 0, 100, 29, 0, 1},
        {"ic1 path 2 direct above 31", 1, MATCH_PATH_2, 0, 100, 32, 0, 1},
        {"ic1 path 3 at 37: the model", 1, MATCH_PATH_3, 0, 100, 37, 0, 0},
        {"ic1 path 3 direct above 37", 1, MATCH_PATH_3, 0, 100, 38, 0, 1},
        {"ic2 path 1 direct above 27, even after the rematch", 2, MATCH_PATH_1, 1, 100, 28, 0, 1},
        {"ic2 path 2 pass 0 direct above 24", 2, MATCH_PATH_2, 0, 100, 25, 0, 1},
        {"ic2 path 2 pass 1 needs above 34", 2, MATCH_PATH_2, 1, 100, 25, 0, 0},
        {"ic2 path 3 pass 1 direct above 37", 2, MATCH_PATH_3, 1, 100, 38, 0, 1},
    };
    for (const CountRow& r : rows) {
        alg_state_reset();
        g_alg.ic_type = r.ic_type;
        g_alg.g_stage2_th = static_cast<int32_t>(r.th);
        v = plain_record();
        v.numRe = r.numRe;
        v.src = r.src;
        EXPECT_EQ(run(r.path, r.pass, 0.0f), r.expected) << r.what;
    }
}

TEST_F(Dispatcher, UnknownPathIdRejects)
{
    // 60 is above the direct-accept limits tried in the count rows, and the model answers 1.0
    // below, so the unknown id is what causes the reject.
    v.numRe = 60;
    for (int32_t path : {0, 7, 23, 199, 201, 0xFFFF}) {
        v.path_word = 1u << 16 | static_cast<uint32_t>(path);
        ChosenModels::reset(1.0f);
        EXPECT_EQ(reject_classifier_160x36_624(&v, 1, 0), 0) << "path " << path;
    }
}

// A call of the classifier brings g_stage0_th into 90 to 92 and g_stage1_th into 75 to 100 and
// stores them in g_alg. As -1 is compared as a huge unsigned number, it ends at the upper limit,
// not the lower.
TEST_F(Dispatcher, ThresholdUpkeepClampsAndWritesBack)
{
    struct Row {
        int32_t s0, s1, s0_after, s1_after;
    } rows[] = {{85, 70, 90, 75}, {89, 74, 90, 75}, {90, 75, 90, 75}, {92, 100, 92, 100},
                {93, 101, 92, 100}, {-1, -1, 92, 100}}; // -1: 0xFFFFFFFF compared unsigned
    for (const Row& r : rows) {
        g_alg.g_stage0_th = r.s0;
        g_alg.g_stage1_th = r.s1;
        run(MATCH_PATH_5);
        EXPECT_EQ(g_alg.g_stage0_th, r.s0_after) << r.s0;
        EXPECT_EQ(g_alg.g_stage1_th, r.s1_after) << r.s1;
    }
}

// A record inside path 2's box (mode word with h = 2).
MatchFeatureVector path2_box_record()
{
    MatchFeatureVector v = plain_record();
    // 12 stays below path 2's direct accept, which needs more than 31 and would end the decision
    // before the box is tested.
    v.numRe = 12;
    v.overlap = 0.8f;
    v.fs = 100;
    v.ft = 100;
    v.phi = 3000;
    v.src = 200;
    v.Lhs = 100;
    return v;
}

// The second byte of g_td is the h of the messages, so 0x201 is h = 2 with 1 in the low byte. The
// 0x101 run has the same low byte and accepts the same record, which shows that the 0 under 0x201
// comes from the box and not from the final lists.
TEST_F(Dispatcher, PathBoxesFollowTheModeWord)
{
    v = path2_box_record();
    g_alg.g_td = 0x201;
    EXPECT_EQ(run(MATCH_PATH_2, 0, 0.99f), 0) << "h = 2: the box rejects";
    v = path2_box_record();
    g_alg.g_td = 0x101;
    EXPECT_EQ(run(MATCH_PATH_2, 0, 0.99f), 1) << "h = 1: no box, and the final lists let it pass";
    v = path2_box_record();
    g_alg.g_td = 0;
    EXPECT_EQ(run(MATCH_PATH_2, 0, 0.99f), 1) << "mode word 0: no boxes";
    v = path2_box_record();
    // 40 is over the limit of 31 while the model would answer 0, so the 1 can come only from the
    // direct accept.
    v.numRe = 40;
    g_alg.g_td = 0x201;
    EXPECT_EQ(run(MATCH_PATH_2, 0, 0.0f), 1) << "a direct accept skips the boxes";
}

// Path 3's box C: numRe <= 24, score >= 0.19, overlap >= 0.4, Lhs <= 98,
// blk <= 207, |mag - 512| > 29, fs + ft > 119 (phi 0 keeps boxes A and B out).
MatchFeatureVector path3_box_c_record(float score)
{
    MatchFeatureVector v = plain_record();
    v.numRe = 20;
    v.score = score;
    v.overlap = 0.5f;
    v.Lhs = 90;
    v.blk = 200;
    // |560 - 512| is 48, over 29, and fs + ft is 140, over 119, which leaves the score to settle
    // whether box C holds.
    v.mag = 560;
    v.fs = 70;
    v.ft = 70;
    v.phi = 0;
    return v;
}

// Widened to double, 0.19f is about 0.189999998 and fails score >= 0.19. Compared as floats the
// two would be equal and the box would reject, so the type of the bound changes the decision.
TEST_F(Dispatcher, BoxTestsWidenTheScoreToDouble)
{
    g_alg.g_td = 1;
    v = path3_box_c_record(0.19f);
    EXPECT_EQ(run(MATCH_PATH_3, 0, 0.99f), 1) << "0.19f lies below 0.19: box C does not hold";
    v = path3_box_c_record(0.2f);
    EXPECT_EQ(run(MATCH_PATH_3, 0, 0.99f), 0) << "0.2f passes score >= 0.19";
    v = path3_box_c_record(0.2f);
    g_alg.g_td = 0x101;
    EXPECT_EQ(run(MATCH_PATH_3, 0, 0.99f), 1) << "h = 1 turns path 3's boxes off";
}

// A record inside row 0 of list A and in no row of list B.
MatchFeatureVector list_a_row0_record()
{
    MatchFeatureVector v = plain_record();
    v.num1 = 10;
    v.numRe = 15;
    v.score = above(0.12f);
    v.pnoverlp = 99;
    v.src = 218;
    v.blk = 214;
    v.en = 225;
    v.Lhs = 156;
    v.mag = 515;
    v.phi = 11455;
    v.simre = 38;
    v.fs = 86;
    v.ft = 86;
    return v;
}

TEST_F(Dispatcher, FinalListsRunInModesOneAndTwo)
{
    MatchFeatureVector r = list_a_row0_record();
    // List B runs before list A, so the record has to pass B for the 0 below to be A's. Both lists
    // are given 2, the weak accept that path 21 yields for 0.95, between its thresholds 0.9 and
    // 0.97.
    ASSERT_EQ(reject_rule_list_b(&r, 2), 2) << "list B lets it pass";
    ASSERT_EQ(reject_rule_list_a(&r, 2), 0) << "list A rejects it";
    // The low byte of the mode word decides: 0x201 has 1 there and runs the lists, while 0x100 in
    // the second loop has 0 and does not.
    for (int32_t g_td : {1, 2, 0x201}) {
        v = list_a_row0_record();
        g_alg.g_td = g_td;
        EXPECT_EQ(run(MATCH_PATH_21, 0, 0.95f), 0) << "a weak accept ends as 0 under " << g_td;
    }
    for (int32_t g_td : {0, 3, 0x100}) {
        v = list_a_row0_record();
        g_alg.g_td = g_td;
        EXPECT_EQ(run(MATCH_PATH_21, 0, 0.95f), 2) << "no final lists under " << g_td;
    }
}

TEST_F(Dispatcher, Path200WithoutGates)
{
    // Mode word 0: no wet gate, no mode gate; the network and the rule list decide.
    EXPECT_EQ(run(MATCH_PATH_200, 0, 0.96f), 2);
    EXPECT_EQ(run(MATCH_PATH_200, 0, 0.95f), 0) << "threshold 0.95, strict";
    g_alg.ic_type = 2;
    EXPECT_EQ(run(MATCH_PATH_200, 0, 0.91f), 2) << "ic_type 2: 0.9";
    // 0.86 lies between the floors of the two passes, 0.85 and 0.9, so the pass alone turns the
    // accept into a reject.
    g_alg.g_stage2_th = 60;
    EXPECT_EQ(run(MATCH_PATH_200, 0, 0.86f), 2) << "th 60, pass 0: 0.85";
    EXPECT_EQ(run(MATCH_PATH_200, 1, 0.86f), 0) << "th 60, pass 1: 0.9";
}

// The model answers 1.0 throughout, so a 0 is not the network's, and the call count shows whether
// the network was reached at all.
TEST_F(Dispatcher, Path200Gates)
{
    g_alg.g_td = 1;
    g_alg.g_water_flag = 1;
    g_alg.watsum = 4; // watercnt is 5
    EXPECT_EQ(run(MATCH_PATH_200, 0, 1.0f), 0);
    EXPECT_EQ(ChosenModels::calls, 0) << "the wet gate ends the path before the network";
    g_alg.watsum = 5;
    EXPECT_EQ(run(MATCH_PATH_200, 0, 1.0f), 2) << "wet finger counted";
    g_alg.g_enroll_verify_flag = 1;
    // Sets the call count back to 0, as the accepted call above asked the network. The run below
    // gives no p and so keeps this 1.0.
    ChosenModels::reset(1.0f);
    EXPECT_EQ(run(MATCH_PATH_200), 0) << "enrollment's verification skips path 200";
    EXPECT_EQ(ChosenModels::calls, 0);
    g_alg.g_enroll_verify_flag = 0;
    // The wet flag and a watsum of 5 stay set, so the count that opened the path under mode word 1
    // does not open it here.
    g_alg.ic_type = 2;
    g_alg.g_save_rotate_enable = 0;
    g_alg.g_td = 0x200;
    EXPECT_EQ(run(MATCH_PATH_200, 0, 1.0f), 0) << "mode gate without save-rotate: ic_type 2 never passes";
}

// The save-rotate cycle of ic_type 1, call by call.
TEST_F(Dispatcher, SaveRotateCycle)
{
    g_alg.g_td = 1;
    g_alg.g_water_flag = 0;
    // An id below 25 and a total below 40 are both needed for the lowering. 96 lies within 75 to
    // 100, so the threshold upkeep leaves it alone and a 75 after a call comes from the lowering.
    g_alg.g_matched_sub_id = 3;
    g_alg.g_sub_tmp_total_cnt = 10;
    g_alg.g_stage1_th = 96;
    struct Step {
        const char* what;
        int32_t path, rot;
        float p;
        // Once the first step has set the success flag no later step clears it, so the 1 in the
        // fourth row is left over from the first.
        int32_t decision, s1_after, lowered_after, success_after;
    } steps[] = {
        {"path 200, rot 90: lowered to 75, wet gate opens, accept", MATCH_PATH_200, 90, 0.99f, 2, 75, 1, 1},
        {"next call, any path: restored", MATCH_PATH_5, 0, 0.0f, 0, 96, 0, 1},
        {"path 200, rot 75: not lowered, wet gate closed", MATCH_PATH_200, 75, 0.99f, 0, 96, 0, 1},
        {"path 200, rot 76, network rejects: lowered, no success", MATCH_PATH_200, 76, 0.5f, 0, 75, 1, 1},
        {"restored again", MATCH_PATH_21, 0, 0.0f, 0, 96, 0, 1},
    };
    for (const Step& s : steps) {
        // The record is new in each step, but g_alg is not reset: the lowered threshold has to
        // reach the next call to be restored there, so the steps depend on their order.
        v = plain_record();
        v.numRe = 10;
        v.src = 100; // below path 5's count rule
        v.rot = s.rot;
        EXPECT_EQ(run(s.path, 0, s.p), s.decision) << s.what;
        EXPECT_EQ(g_alg.g_stage1_th, s.s1_after) << s.what;
        EXPECT_EQ(g_alg.g_rotate_lowered, s.lowered_after) << s.what;
        EXPECT_EQ(g_alg.g_save_rotate_succ_flag, s.success_after) << s.what;
    }
}

// Each limit is tried just outside and just inside: id 25 against 24, total 40 against 39. Without
// the lowering the wet gate stays closed, and path 200 gives 0 in spite of 0.99.
TEST_F(Dispatcher, SaveRotateNeedsAnEarlySubTemplateOfASmallFinger)
{
    g_alg.g_td = 1;
    v.rot = 90;
    g_alg.g_matched_sub_id = 25;
    g_alg.g_sub_tmp_total_cnt = 10;
    EXPECT_EQ(run(MATCH_PATH_200, 0, 0.99f), 0);
    EXPECT_EQ(g_alg.g_rotate_lowered, 0);
    g_alg.g_matched_sub_id = 24;
    g_alg.g_sub_tmp_total_cnt = 40;
    EXPECT_EQ(run(MATCH_PATH_200, 0, 0.99f), 0);
    g_alg.g_sub_tmp_total_cnt = 39;
    EXPECT_EQ(run(MATCH_PATH_200, 0, 0.99f), 2);
    g_alg.g_save_rotate_enable = 0;
    run(MATCH_PATH_5);
    EXPECT_EQ(g_alg.g_stage1_th, 75) << "without save-rotate nothing restores it";
}

// Each rejection taps the step that gave it ("decision.rejected_by"); an
// accept taps nothing.
void collect_rejections(void* context, const stage_output* stage)
{
    // The tap may report other stages too. The size is checked before the copy below, which reads
    // exactly one int32_t.
    if (strcmp(stage->name, "decision.rejected_by") != 0 || stage->bytes != sizeof(int32_t))
        return;
    int32_t why = 0;
    memcpy(&why, stage->data, sizeof why);
    // The cast cannot check the type, so context must be the vector handed to stage_tap_set.
    static_cast<std::vector<int32_t>*>(context)->push_back(why);
}

TEST_F(Dispatcher, RejectionsTapTheStepThatRejected)
{
    struct Row {
        const char* what;
        int32_t path;
        float p;
        int32_t g_td;
        int32_t watsum; // with the wet flag set
        // nullptr stands for a plain record with numRe lowered to 10. A record from a function is
        // used unchanged, because its fields place it in a box or a list row.
        MatchFeatureVector (*record)();
        int32_t decision;
        int32_t step; // 0: no tap
    } rows[] = {
        {"a path model below its weak threshold", MATCH_PATH_1, 0.0f, 0, 0, nullptr, 0, DECISION_REJECT_PATH_MODEL},
        {"path 5's count rule", MATCH_PATH_5, 0.0f, 0, 0,
         [] {
             MatchFeatureVector v = plain_record();
             v.numRe = 10;
             v.src = 100;
             return v;
         },
         0, DECISION_REJECT_PATH_RULE},
        {"path 2's box after the model accepted", MATCH_PATH_2, 0.99f, 0x201, 0, path2_box_record, 0,
         DECISION_REJECT_PATH_BOX},
        {"path 200 closed in mode word 1", MATCH_PATH_200, 1.0f, 1, 0, nullptr, 0, DECISION_REJECT_PATH200_GATE},
        {"the path-200 network", MATCH_PATH_200, 0.95f, 0, 0, nullptr, 0, DECISION_REJECT_PATH200_NETWORK},
        {"the path-200 rule list", MATCH_PATH_200, 1.0f, 1, 5, path200_box1_record, 0, DECISION_REJECT_PATH200_RULE},
        {"list B after a weak accept", MATCH_PATH_21, 0.95f, 1, 0, [] { return corner(kListBFirst, 0); }, 0,
         DECISION_REJECT_LIST_B},
        {"list A after list B", MATCH_PATH_21, 0.95f, 1, 0, list_a_row0_record, 0, DECISION_REJECT_LIST_A},
        {"an accept", MATCH_PATH_1, 0.99f, 0, 0, nullptr, 1, 0},
        {"a weak accept through the lists", MATCH_PATH_21, 0.95f, 1, 0, nullptr, 2, 0},
    };
    for (const Row& r : rows) {
        v = r.record ? r.record() : plain_record();
        if (!r.record)
            v.numRe = 10;
        g_alg.g_td = r.g_td;
        // g_alg is not reset between rows, so the wet fields are set each time. The rule-list row
        // needs its watsum of 5 to get past the wet gate.
        g_alg.g_water_flag = r.watsum ? 1 : 0;
        g_alg.watsum = r.watsum;
        std::vector<int32_t> taps;
        stage_tap_set(collect_rejections, &taps);
        EXPECT_EQ(run(r.path, 0, r.p), r.decision) << r.what;
        // The tap holds the address of taps, which ends with this round of the loop, so it is
        // removed first.
        stage_tap_set(nullptr, nullptr);
        // Comparing the whole vector also fails on a second tap from the same call.
        EXPECT_EQ(taps, r.step ? std::vector<int32_t>{r.step} : std::vector<int32_t>{}) << r.what;
    }
}

TEST_F(Dispatcher, ClassifyLeavesTheRecordAlone)
{
    g_alg.g_feature_adj = 1;
    // run() would call the function that shifts the record, so the path word is built by hand for
    // a direct call of match_decision_classify.
    v.path_word = 1u << 16 | MATCH_PATH_1;
    const MatchFeatureVector before = v;
    ChosenModels::reset(0.99f);
    EXPECT_EQ(match_decision_classify(&v, 1, 0), 1);
    EXPECT_EQ(v.numRe, before.numRe);
    MatchFeatureVector copy = v;
    // The classification left numRe at 10 although the adjustment was 1; this call turns the
    // copy's 10 into 11.
    match_feature_shift(&copy);
    EXPECT_EQ(copy.numRe, before.numRe + 1) << "the shift is a step of its own";
}

} // namespace
