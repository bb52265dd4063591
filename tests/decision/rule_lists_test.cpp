// The rule lists: reject lists B and A, the post-reject list and the rule
// list of path 200. Bounds on both sides, double widening of the score and
// overlap, the special bounds (-1, 0, no mag test), the rows the design
// shows, and the semantics of a list: it rejects exactly when some box holds.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

#include "decision/match_decision.h"
#include "decision_test_support.h"
#include "rules/reject_rule_lists.h"
#include "shown_list_rows.h"

namespace {

using dtest::above;
using dtest::below;
using dtest::corner;
using dtest::DecisionState;
using dtest::kListAShown;
using dtest::kListBFirst;
using dtest::kListBLast;
using dtest::kListBShown;
using dtest::nearest;
using dtest::path200_box1_record;
using dtest::ShownRow;
using dtest::ShownRowA;

// A shown row as the list holds it.
RejectBoxBounds bounds_of(const ShownRow& r)
{
    // The initialisers are positional, and many neighbours are integers, so a swapped pair would
    // compile and quietly move a bound to another column. pnoverlp stays out because list B bounds
    // it from above and list A from below; each box adds it separately.
    return {r.num1, r.numRe, r.score, r.src, r.blk, r.en, r.Lhs, r.magdev, r.phi, r.simre, r.sum, r.diff};
}

// Compares with plain ==, score bound included, so a table value that differs in its last bit
// counts as another row. Callers compare pnoverlp themselves, since its member differs between the
// two lists.
bool same_bounds(const RejectBoxBounds& a, const RejectBoxBounds& b)
{
    return a.num1_le == b.num1_le && a.numRe_le == b.numRe_le && a.score_gt == b.score_gt && a.src_le == b.src_le &&
           a.blk_le == b.blk_le && a.en_le == b.en_le && a.Lhs_le == b.Lhs_le && a.magdev_gt == b.magdev_gt &&
           a.phi_gt == b.phi_gt && a.simre_le == b.simre_le && a.fsft_sum_gt == b.fsft_sum_gt &&
           a.fsft_absdiff_le == b.fsft_absdiff_le;
}

// The corner record of a row: every at-most bound met exactly, every
// greater-than bound passed by the smallest step; pnoverlp_step 0 for list
// B (at most), 1 for list A (greater than).
// ---- list B --------------------------------------------------------------------------------

RejectBoxB box_b(const ShownRow& r) { return {bounds_of(r), r.pnoverlp}; }

TEST(RejectListB, HoldsTheRowsTheDesignShows)
{
    // ASSERT stops the test here on a short table; otherwise the reads of row 0 and of the last
    // row below could go out of range.
    ASSERT_GE(kRejectBoxesBCount, 10);
    ASSERT_LE(kRejectBoxesBCount, 2150);
    EXPECT_TRUE(same_bounds(reject_boxes_b[0].bounds, bounds_of(kListBFirst)));
    EXPECT_EQ(reject_boxes_b[0].pnoverlp_le, kListBFirst.pnoverlp);
    EXPECT_TRUE(same_bounds(reject_boxes_b[kRejectBoxesBCount - 1].bounds, bounds_of(kListBLast)));
    // Only the first and last positions are fixed. The other shown rows may sit anywhere, so each
    // is searched for through the whole table.
    for (const ShownRow& r : kListBShown) {
        bool found = false;
        for (int32_t k = 0; k < kRejectBoxesBCount; ++k)
            found |= same_bounds(reject_boxes_b[k].bounds, bounds_of(r)) && reject_boxes_b[k].pnoverlp_le == r.pnoverlp;
        EXPECT_TRUE(found) << "row with phi bound " << r.phi;
    }
    // Invariants of the whole table: the num1 bound never exceeds the numRe bound, and score
    // bounds stay within 0.04 to 0.39. The 1e-12 slack absorbs double rounding, yet is far too
    // small to admit a neighbouring hundredth.
    for (int32_t k = 0; k < kRejectBoxesBCount; ++k) {
        const RejectBoxBounds& b = reject_boxes_b[k].bounds;
        EXPECT_LE(b.num1_le, b.numRe_le) << "row " << k;
        EXPECT_GE(b.score_gt, 0.04 - 1e-12) << "row " << k;
        EXPECT_LE(b.score_gt, 0.39 + 1e-12) << "row " << k;
    }
}

TEST(RejectListB, FirstRowCornerAndItsBounds)
{
    // The box is built from the shown row, so the checks of reject_box_b_holds do not depend on
    // the table's content; the list calls below are what use the real table.
    const RejectBoxB first = box_b(kListBFirst);
    const MatchFeatureVector in = corner(kListBFirst, 0);
    EXPECT_TRUE(reject_box_b_holds(&first, &in));
    // A holding box turns either incoming decision, 1 or 2, into 0.
    EXPECT_EQ(reject_rule_list_b(&in, 1), 0);
    EXPECT_EQ(reject_rule_list_b(&in, 2), 0);
    // Each step changes the corner record through a function pointer, which the lambdas convert to
    // because they capture nothing. The mag steps show a deviation bound of 6: 506 and 518 are 6
    // away from 512 and fail, 505 is 7 away and holds. In the |fs - ft| steps the sums are 183 and
    // 182, both above the bound of 181, so only the difference decides.
    struct Step {
        const char* what;
        void (*move)(MatchFeatureVector*);
        bool holds;
    } steps[] = {
        {"phi = 524 (greater-than bound, equal fails)", [](MatchFeatureVector* v) { v->phi = 524; }, false},
        {"fs + ft = 181", [](MatchFeatureVector* v) { v->fs = 91, v->ft = 90; }, false},
        {"mag = 506", [](MatchFeatureVector* v) { v->mag = 506; }, false},
        {"mag = 518", [](MatchFeatureVector* v) { v->mag = 518; }, false},
        {"mag = 505", [](MatchFeatureVector* v) { v->mag = 505; }, true},
        {"mag = 512", [](MatchFeatureVector* v) { v->mag = 512; }, false},
        {"num1 = 10", [](MatchFeatureVector* v) { v->num1 = 10; }, false},
        {"pnoverlp = 143", [](MatchFeatureVector* v) { v->pnoverlp = 143; }, false},
        {"|fs - ft| = 7", [](MatchFeatureVector* v) { v->fs = 95, v->ft = 88; }, false},
        {"|fs - ft| = 6", [](MatchFeatureVector* v) { v->fs = 94, v->ft = 88; }, true},
        {"simre = 19", [](MatchFeatureVector* v) { v->simre = 19; }, false},
        {"negative counts pass at-most bounds", [](MatchFeatureVector* v) { v->num1 = -5, v->src = -100; }, true},
        {"NaN score", [](MatchFeatureVector* v) { v->score = std::numeric_limits<float>::quiet_NaN(); }, false},
    };
    for (const Step& s : steps) {
        // A fresh copy for each step, so that one step's change cannot cause the next one's
        // result.
        MatchFeatureVector v = in;
        s.move(&v);
        EXPECT_EQ(reject_box_b_holds(&first, &v), s.holds) << s.what;
    }
}

TEST(RejectListB, SpecialBounds)
{
    // This row bounds |fs - ft| by 0, so the at-most test admits equality alone.
    const RejectBoxB fs_equals_ft = box_b(kListBShown[2]);
    MatchFeatureVector v = corner(kListBShown[2], 0);
    v.fs = 87;
    v.ft = 87;
    EXPECT_TRUE(reject_box_b_holds(&fs_equals_ft, &v)) << "fs = ft";
    v.fs = 88;
    EXPECT_FALSE(reject_box_b_holds(&fs_equals_ft, &v)) << "fs - ft = 1";
    v.mag = 1000;
    // fs must return to 87 first; the 88 left from the previous check would fail the row whatever
    // mag is.
    v.fs = 87;
    EXPECT_TRUE(reject_box_b_holds(&fs_equals_ft, &v)) << "a row without mag test holds any mag";

    // The phi test is strictly greater-than, so a bound of -1 is how a row admits phi from 0
    // upwards.
    const RejectBoxB phi_from_zero = box_b(kListBShown[3]);
    v = corner(kListBShown[3], 0);
    v.phi = 0;
    EXPECT_TRUE(reject_box_b_holds(&phi_from_zero, &v)) << "phi bound -1: phi = 0 holds";
    v.phi = -1;
    EXPECT_FALSE(reject_box_b_holds(&phi_from_zero, &v)) << "phi = -1 fails";

    // With a deviation bound of 0 the test is |mag - 512| > 0: 511 and 513 are 1 away and hold,
    // 512 is 0 away and fails.
    const RejectBoxB mag_not_512 = box_b(kListBShown[1]);
    v = corner(kListBShown[1], 0);
    v.mag = 513;
    EXPECT_TRUE(reject_box_b_holds(&mag_not_512, &v));
    v.mag = 511;
    EXPECT_TRUE(reject_box_b_holds(&mag_not_512, &v));
    v.mag = 512;
    EXPECT_FALSE(reject_box_b_holds(&mag_not_512, &v)) << "mag bound 0: only 512 fails";
}

TEST(RejectListB, Mag512FailsEveryRowWithAMagTest)
{
    for (int32_t k = 0; k < kRejectBoxesBCount; ++k) {
        // Rows marked this way do not look at mag, so 512 says nothing about them.
        if (reject_boxes_b[k].bounds.magdev_gt == kNoMagTest)
            continue;
        // The deviation of mag 512 is 0, which cannot exceed a bound of 0 or more. The largest
        // phi, and a score above the table's highest bound of 0.39, keep those two columns from
        // being the reason for the failure.
        MatchFeatureVector v{};
        v.mag = 512;
        v.score = 0.5f;
        v.phi = INT32_MAX;
        v.fs = v.ft = 100;
        EXPECT_FALSE(reject_box_b_holds(&reject_boxes_b[k], &v)) << "row " << k;
    }
}

TEST(RejectListB, ContainedRowLiesInsideItsContainer)
{
    MatchFeatureVector v{};
    v.num1 = 12;
    v.numRe = 15;
    v.score = 0.12f;
    v.pnoverlp = 76;
    v.src = 210;
    v.blk = 208;
    v.en = 213;
    v.Lhs = 140;
    v.mag = 540;
    v.phi = 9480;
    v.simre = 50;
    v.fs = 92;
    v.ft = 90;
    // One record that satisfies both rows. The list gives 0 as soon as some box holds, so a row
    // that lies within another does not alter the result.
    const RejectBoxB contained = box_b(kListBShown[6]), container = box_b(kListBShown[7]);
    EXPECT_TRUE(reject_box_b_holds(&contained, &v));
    EXPECT_TRUE(reject_box_b_holds(&container, &v));
    EXPECT_EQ(reject_rule_list_b(&v, 2), 0);
}

// Which hundredths 0.04 .. 0.39 their own nearest float passes (the float
// lies above the double): the score is widened to double.
TEST(RejectListB, ScoreBoundsCompareAsDoubles)
{
    // Hundredths whose nearest float lies above the double. For 14, 0.14f is about 0.1400000006
    // and passes score > 0.14; 12 is absent because 0.12f is about 0.119999997 and fails.
    const int passing[] = {5, 7, 9, 10, 14, 15, 17, 18, 20, 23, 27, 28, 30, 31, 33, 34, 36, 37};
    for (int h = 4; h <= 39; ++h) {
        ShownRow r = kListBFirst;
        // 100 and h are exact, so the division rounds once and gives the same double as the
        // decimal literal would. Multiplying by 0.01 could differ in the last bit and upset the
        // edge cases.
        r.score = h / 100.0;
        const RejectBoxB box = box_b(r);
        // All other columns keep the corner values of the same row, which are known to hold, so
        // the score alone decides.
        MatchFeatureVector v = corner(kListBFirst, 0);
        v.score = nearest(r.score);
        bool expected = false;
        for (int p : passing)
            expected |= p == h;
        EXPECT_EQ(reject_box_b_holds(&box, &v), expected) << "score bound 0." << h;
        // If the nearest float lies on or below the bound, the next one up must lie above it, so
        // this step passes for every hundredth.
        v.score = above(v.score);
        EXPECT_TRUE(reject_box_b_holds(&box, &v)) << "the next float above 0." << h;
    }
    // 0.25 is a power of two and has no rounding error in float or double. The failure therefore
    // comes from the strict comparison and not from widening.
    ShownRow r = kListBFirst;
    r.score = 0.25;
    const RejectBoxB quarter = box_b(r);
    MatchFeatureVector v = corner(kListBFirst, 0);
    v.score = 0.25f;
    EXPECT_FALSE(reject_box_b_holds(&quarter, &v)) << "0.25 is exact: equal fails";
}

// ---- list A --------------------------------------------------------------------------------

RejectBox box_a(const ShownRow& r) { return {bounds_of(r), r.pnoverlp}; }

TEST(RejectListA, HoldsTheRowsTheDesignShows)
{
    // As for list B, a short table must stop the test before the first and last rows are read.
    ASSERT_GE(kRejectBoxesACount, 7);
    ASSERT_LE(kRejectBoxesACount, 1962);
    EXPECT_TRUE(same_bounds(reject_boxes_a[0].bounds, bounds_of(kListAShown[0].row)));
    EXPECT_TRUE(same_bounds(reject_boxes_a[kRejectBoxesACount - 1].bounds, bounds_of(kListAShown[6].row)));
    for (const ShownRowA& s : kListAShown) {
        bool found = false;
        // The match includes pnoverlp_gt, the exclusive lower bound of this list, which
        // same_bounds leaves out.
        for (int32_t k = 0; k < kRejectBoxesACount; ++k)
            found |= same_bounds(reject_boxes_a[k].bounds, bounds_of(s.row)) &&
                     reject_boxes_a[k].pnoverlp_gt == s.row.pnoverlp;
        EXPECT_TRUE(found) << "design row " << s.index;
    }
}

// Every shown row's corner record is rejected by its row; one step outside
// any one condition and the row no longer holds.
TEST(RejectListA, CornerRecordsAndOneStepOutside)
{
    for (const ShownRowA& s : kListAShown) {
        const RejectBox box = box_a(s.row);
        // The 1 places pnoverlp one above its bound, because list A needs it strictly greater; on
        // the bound itself the row would not hold.
        const MatchFeatureVector in = corner(s.row, 1);
        EXPECT_TRUE(reject_box_a_holds(&box, &in)) << "row " << s.index;
        EXPECT_EQ(reject_rule_list_a(&in, 1), 0) << "row " << s.index;
        // An extreme incoming value is overwritten too: a holding box gives 0 whatever the
        // decision was.
        EXPECT_EQ(reject_rule_list_a(&in, INT32_MIN), 0) << "row " << s.index;
        const ShownRow& r = s.row;
        // Twelve copies, each taken outside by one condition. At-most columns go one above their
        // bound, while greater-than columns are set on the bound, where equality already fails.
        MatchFeatureVector out[12];
        for (MatchFeatureVector& o : out)
            o = in;
        out[0].num1 = r.num1 + 1;
        out[1].numRe = r.numRe + 1;
        // The corner's score is the smallest float above the bound, so one step down is on or
        // below it.
        out[2].score = below(in.score);
        out[3].pnoverlp = r.pnoverlp;
        out[4].src = r.src + 1;
        out[5].blk = r.blk + 1;
        out[6].en = r.en + 1;
        out[7].Lhs = r.Lhs + 1;
        out[8].phi = r.phi;
        out[9].simre = r.simre + 1;
        // Splits the bound into halves that differ by at most 1; a sum bound of 101 gives 51 and
        // 50.
        out[10].fs = (r.sum + 1) / 2; // fs + ft on the bound
        out[10].ft = r.sum - out[10].fs;
        // The difference becomes r.diff + 1, while the sum stays at least 3 above its bound so
        // that it cannot be the cause. With sum 100 and diff 6, fs is 109 / 2 + 1 = 55 and ft is
        // 48: difference 7, sum 103.
        out[11].fs = (r.sum + r.diff + 3) / 2 + 1; // |fs - ft| one past the bound, the sum above its bound
        out[11].ft = out[11].fs - r.diff - 1;
        for (int k = 0; k < 12; ++k)
            EXPECT_FALSE(reject_box_a_holds(&box, &out[k])) << "row " << s.index << " step " << k;
        // A negative bound means the row has no mag test, so there is no window to probe. With a
        // bound of 6 the checks use 518 and 506, which fail, and 505, which holds.
        if (r.magdev >= 0) {
            MatchFeatureVector m = in;
            m.mag = 512 + r.magdev;
            EXPECT_FALSE(reject_box_a_holds(&box, &m)) << "row " << s.index << " mag on the bound";
            m.mag = 512 - r.magdev;
            EXPECT_FALSE(reject_box_a_holds(&box, &m)) << "row " << s.index << " mag on the lower bound";
            m.mag = 512 - r.magdev - 1;
            EXPECT_TRUE(reject_box_a_holds(&box, &m)) << "row " << s.index << " mag below the window";
        }
    }
}

TEST(RejectListA, ExamplesOfTheDesign)
{
    const RejectBox row0 = box_a(kListAShown[0].row);
    MatchFeatureVector v = corner(kListAShown[0].row, 1);
    // 0.12f lies below 0.12, so the smallest float that passes is the one after it, and the corner
    // record must carry that one.
    EXPECT_EQ(v.score, above(0.12f)) << "0.120000004768371...";
    EXPECT_TRUE(reject_box_a_holds(&row0, &v));
    v.score = 0.12f; // 0.119999997317790...
    EXPECT_FALSE(reject_box_a_holds(&row0, &v));
    v = corner(kListAShown[0].row, 1);
    v.fs = 123;
    v.ft = 104; // difference 19
    EXPECT_FALSE(reject_box_a_holds(&row0, &v));
    // The distance from INT32_MIN to 512 is 2147484160, more than int32_t can hold, so a plain
    // 32-bit subtraction would overflow.
    v.mag = INT32_MIN;
    // Clears the difference of 19 left by the previous check, so that the extreme mag is the value
    // under test.
    v.fs = v.ft = 86;
    EXPECT_TRUE(reject_box_a_holds(&row0, &v)) << "no wrap makes an extreme mag look near 512";
    v.mag = INT32_MAX;
    EXPECT_TRUE(reject_box_a_holds(&row0, &v));

    const RejectBox row564 = box_a(kListAShown[3].row);
    v = corner(kListAShown[3].row, 1);
    // 513 holds and 512 fails, which is the behaviour of a deviation bound of 0.
    v.mag = 513;
    v.fs = v.ft = 89;
    EXPECT_TRUE(reject_box_a_holds(&row564, &v));
    v.mag = 512;
    EXPECT_FALSE(reject_box_a_holds(&row564, &v));
    v.mag = 513;
    // The sum of 178 passed above and 197 is larger, so the difference of 1 is what fails: this
    // row needs fs equal to ft.
    v.fs = 99;
    v.ft = 98;
    EXPECT_FALSE(reject_box_a_holds(&row564, &v));

    const RejectBox row1336 = box_a(kListAShown[5].row);
    v = corner(kListAShown[5].row, 1);
    // Confirms that the record really has the mag that fails every row with a mag test; otherwise
    // the next check would prove nothing.
    EXPECT_EQ(v.mag, 512);
    EXPECT_TRUE(reject_box_a_holds(&row1336, &v)) << "no scale-deviation condition";
}

TEST(RejectListA, DecisionsPassThroughUnchanged)
{
    MatchFeatureVector outside{};
    outside.num1 = 24; // above every num1 bound
    outside.score = 0.3f;
    // When no box holds, the incoming value comes back as it is. The list does not limit it to 1
    // and 2, and negative and extreme values survive.
    for (int32_t d : {1, 2, -1, INT32_MAX, INT32_MIN})
        EXPECT_EQ(reject_rule_list_a(&outside, d), d);
    // A result of 0 does not prove that a box held; an earlier reject passes through as well.
    EXPECT_EQ(reject_rule_list_a(&outside, 0), 0);
    MatchFeatureVector nan_score = corner(kListAShown[0].row, 1);
    // Every ordered comparison with NaN is false, so score > bound fails in each row and the
    // decision 2 stays.
    nan_score.score = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(reject_rule_list_a(&nan_score, 2), 2) << "a NaN score lies in no box";
}

// ---- list semantics --------------------------------------------------------------------------------

// A list rejects exactly when some box holds, whatever the order of its
// boxes; records around the rows of each list.
TEST(RuleListSemantics, AListRejectsIffSomeBoxHolds)
{
    // The seed is fixed and the generator's sequence is set by the standard, so each run draws the
    // same records and the two count checks at the end are repeatable.
    std::mt19937 rng(7);
    // On the bound or one step inside it; for one column in two records,
    // one step outside instead.
    int rejected = 0, passed = 0;
    for (int k = 0; k < 4000; ++k) {
        // Even records use list B and odd ones list A, 2000 each.
        const bool use_b = k % 2 == 0;
        const RejectBoxB* b_box = &reject_boxes_b[rng() % kRejectBoxesBCount];
        const RejectBox* a_box = &reject_boxes_a[rng() % kRejectBoxesACount];
        const RejectBoxBounds& b = use_b ? b_box->bounds : a_box->bounds;
        const int out_column = static_cast<int>(rng() % 26); // >= 13: every column inside
        // For a bound of 15 this gives 15 or 14, or 16 when the column is the one to leave.
        auto at_most = [&](int column, int32_t bound) {
            return column == out_column ? bound + 1 : bound - static_cast<int32_t>(rng() % 2);
        };
        // The mirror image for strict lower bounds: a bound of 6 gives 7 or 8, or 6 itself when
        // the column is the one to leave.
        auto greater = [&](int column, int32_t bound) {
            return column == out_column ? bound : bound + 1 + static_cast<int32_t>(rng() % 2);
        };
        MatchFeatureVector v{};
        v.num1 = at_most(0, b.num1_le);
        v.numRe = at_most(1, b.numRe_le);
        // 0.001 is far larger than float rounding at these magnitudes, so the score lands on the
        // intended side of the bound.
        v.score = static_cast<float>(b.score_gt + (out_column == 2 ? -0.001 : 0.001));
        // The one column whose direction depends on the list: at most in B, greater than in A.
        v.pnoverlp = use_b ? at_most(3, b_box->pnoverlp_le) : greater(3, a_box->pnoverlp_gt);
        v.src = at_most(4, b.src_le);
        v.blk = at_most(5, b.blk_le);
        v.en = at_most(6, b.en_le);
        v.Lhs = at_most(7, b.Lhs_le);
        // Rows without a mag test get 512, so for them choosing column 8 takes nothing outside.
        // For the others the deviation is placed above 512 only.
        v.mag = 512 + (b.magdev_gt < 0 ? 0 : greater(8, b.magdev_gt));
        v.phi = greater(9, b.phi_gt);
        v.simre = at_most(10, b.simre_le);
        const int32_t sum = greater(11, b.fsft_sum_gt);
        const int32_t diff = out_column == 12 ? b.fsft_absdiff_le + 1 : 0;
        // Rebuilds fs and ft from sum and difference; parity may widen the difference by 1. Sum
        // 183 and diff 0 give 92 and 91, while sum 183 and diff 7 give 95 and 88. A record may
        // thus miss its own box, which does no harm because the expected result is computed below
        // and not assumed.
        v.fs = (sum + diff + 1) / 2;
        v.ft = sum - v.fs;
        // The expected result comes from testing every row, not just the drawn one: a record
        // pushed out of its own box may still lie in another.
        bool any = false;
        if (use_b) {
            for (int32_t r = 0; r < kRejectBoxesBCount; ++r)
                any |= reject_box_b_holds(&reject_boxes_b[r], &v);
            EXPECT_EQ(reject_rule_list_b(&v, 2), any ? 0 : 2) << "record " << k;
        } else {
            for (int32_t r = 0; r < kRejectBoxesACount; ++r)
                any |= reject_box_a_holds(&reject_boxes_a[r], &v);
            EXPECT_EQ(reject_rule_list_a(&v, 2), any ? 0 : 2) << "record " << k;
        }
        (any ? rejected : passed) += 1;
    }
    // Guards against an empty test: if nearly all records fell on one side, the comparisons would
    // exercise only one outcome of the lists.
    EXPECT_GT(rejected, 1000) << "records inside boxes were drawn";
    EXPECT_GT(passed, 1000) << "records outside every box were drawn";
}

// ---- post-reject list --------------------------------------------------------------------------------

// Inside box 1 with every at-most bound met exactly.
MatchFeatureVector post_box1_record()
{
    // Value initialisation zeroes the fields that are not set below, so the record does not depend
    // on stray memory.
    MatchFeatureVector v{};
    v.num1 = 19;
    v.numRe = 25;
    v.score = 0.2f;
    v.overlap = 0.3f;
    v.src = 209;
    v.blk = 218;
    v.en = 229;
    v.Wi = 87; // blk + Wi = 305 <= 309
    v.Lhs = 136;
    v.simin = 36;
    v.simre = 48;
    v.mag = 530;
    v.phi = 0;
    v.fs = 100;
    v.ft = 100;
    return v;
}

TEST(PostRejectList, BoxOneAndItsBounds)
{
    MatchFeatureVector v = post_box1_record();
    EXPECT_EQ(post_reject_rule_list(&v, 1), 0);
    EXPECT_EQ(post_reject_rule_list(&v, 2), 0);
    // An incoming 0 stays 0, so this list cannot turn an earlier reject back into an accept.
    EXPECT_EQ(post_reject_rule_list(&v, 0), 0);
    // The expected value is that of the whole list called with decision 2. A step that expects 2
    // must therefore leave the record outside every box, not just box 1. For blk + Wi, 218 + 92 =
    // 310 is one past the bound of 309.
    struct Step {
        const char* what;
        void (*move)(MatchFeatureVector*);
        int32_t expected;
    } steps[] = {
        {"fs + ft = 179 (lower bound, equal fails)", [](MatchFeatureVector* v) { v->fs = 90, v->ft = 89; }, 2},
        {"mag = 503", [](MatchFeatureVector* v) { v->mag = 503; }, 2},
        {"mag = 521", [](MatchFeatureVector* v) { v->mag = 521; }, 2},
        {"num1 = 24 lies in no box", [](MatchFeatureVector* v) { v->num1 = 24; }, 2},
        {"blk + Wi = 310", [](MatchFeatureVector* v) { v->Wi = 92; }, 2},
        {"simre = 49", [](MatchFeatureVector* v) { v->simre = 49; }, 2},
        {"overlap exactly 0.5 still below 0.52", [](MatchFeatureVector* v) { v->overlap = 0.5f; }, 0},
        {"overlap 0.52f lies below 0.52", [](MatchFeatureVector* v) { v->overlap = 0.52f; }, 0},
        {"score 0.13f lies below 0.13", [](MatchFeatureVector* v) { v->score = 0.13f; }, 2},
    };
    for (const Step& s : steps) {
        // Rebuilt for each step, so the moves do not add up.
        MatchFeatureVector m = post_box1_record();
        s.move(&m);
        EXPECT_EQ(post_reject_rule_list(&m, 2), s.expected) << s.what;
    }
}

TEST(PostRejectList, OtherBoxesAtTheirBounds)
{
    // Box 3: |fs - ft| <= 3.
    MatchFeatureVector v{};
    v.num1 = 23;
    v.numRe = 35;
    v.score = 0.2f;
    v.overlap = 0.6f;
    v.src = 227;
    v.blk = 220;
    v.en = 233;
    v.Lhs = 160;
    v.simin = 32;
    v.simre = 49;
    v.mag = 529;
    v.Wi = 100; // blk + Wi = 320 <= 327
    v.fs = 98;
    v.ft = 101; // sum 199 > 193, difference 3
    EXPECT_EQ(post_reject_rule_list(&v, 1), 0) << "box 3, |fs - ft| = 3";
    // The sum falls to 198, still above 193, so the difference of 4 is the only condition of box 3
    // that changes its outcome.
    v.fs = 97;
    v.ft = 101;
    EXPECT_EQ(post_reject_rule_list(&v, 1), 1) << "box 3, |fs - ft| = 4";
    // Box 2: phi > 2719.
    MatchFeatureVector w{};
    // A new zeroed record, because values left over from box 3 could bring another box into play.
    w.num1 = 15;
    w.numRe = 21;
    w.score = 0.2f;
    w.overlap = 0.79f;
    w.src = 231;
    w.en = 233;
    w.Wi = 99;
    w.Lhs = 151;
    w.simin = 18;
    w.blk = 224; // blk + Wi = 323
    w.fs = w.ft = 100;
    w.mag = 512;
    w.phi = 2720;
    EXPECT_EQ(post_reject_rule_list(&w, 2), 0) << "box 2, phi 2720";
    // 2719 equals the bound, and the strict comparison rejects equality.
    w.phi = 2719;
    EXPECT_EQ(post_reject_rule_list(&w, 2), 2) << "box 2, phi 2719";
    // phi goes back to its passing value, and blk drops with the rise in Wi so that their sum
    // stays within its limit. That leaves Wi itself as the only condition to fail.
    w.phi = 2720;
    w.Wi = 100;
    w.blk = 217; // blk + Wi still 317, within box 2's 323
    EXPECT_EQ(post_reject_rule_list(&w, 2), 2) << "Wi 100 fails box 2's Wi <= 99";
}

TEST(PostRejectList, OverlapAndScoreBoundsCompareAsDoubles)
{
    // Floats nearest to these overlap bounds lie below them and pass value < bound.
    const double below_bounds[] = {0.19, 0.21, 0.22, 0.24, 0.26, 0.32, 0.35, 0.41, 0.42,
                                   0.44, 0.48, 0.51, 0.52, 0.63, 0.64, 0.65, 0.78};
    // For these bounds an overlap written with the same digits still passes value < bound: 0.52f
    // is about 0.51999998.
    for (double b : below_bounds)
        EXPECT_LT(static_cast<double>(nearest(b)), b) << b;
    const double others[] = {0.17, 0.23, 0.25, 0.27, 0.28, 0.30, 0.33, 0.34, 0.36, 0.46,
                             0.50, 0.55, 0.56, 0.60, 0.61, 0.68, 0.80, 0.87, 0.91};
    // GE and not GT, because 0.25 and 0.50 are exact and equal their doubles. Equal or above, such
    // a float fails value < bound.
    for (double b : others)
        EXPECT_GE(static_cast<double>(nearest(b)), b) << b;
    // Box 22: overlap < 0.50 and score > 0.18; 0.5 exact fails, 0.18f lies above 0.18.
    MatchFeatureVector v{};
    v.num1 = 16;
    v.numRe = 21;
    // 0.18f is about 0.180000007, so it passes the strict score bound although its digits equal
    // the bound.
    v.score = 0.18f;
    v.overlap = 0.49f;
    v.src = 218;
    v.en = 222;
    v.Lhs = 86;
    v.simin = 34;
    v.mag = 529;
    v.blk = 200;
    v.Wi = 79;        // 279
    v.fs = v.ft = 61; // 122 > 121
    EXPECT_EQ(post_reject_rule_list(&v, 2), 0) << "box 22";
    v.overlap = 0.5f;
    EXPECT_EQ(post_reject_rule_list(&v, 2), 2) << "overlap exactly 0.50 fails < 0.50";
    // The overlap returns inside before the score changes, so the last check shows that a score
    // well above its bound is still rejected.
    v.overlap = 0.49f;
    v.score = 0.25f;
    EXPECT_EQ(post_reject_rule_list(&v, 2), 0);
}

// ---- path-200 rule list --------------------------------------------------------------------------------

class Path200RuleList : public DecisionState {};

TEST_F(Path200RuleList, ModeWordGate)
{
    MatchFeatureVector v = path200_box1_record();
    // 0x10101 opens the gate and 0x0101 does not, though their low sixteen bits agree, so the gate
    // depends on more than those bits. 0x0201 opens it as well, while 0x0002 and 0 keep it shut.
    struct Row {
        int32_t g_td, expected;
    } rows[] = {{0x0001, 0}, {0x0201, 0}, {0x10101, 0}, {0x0002, 2}, {0x0101, 2}, {0x0000, 2}, {0x0100, 2}};
    for (const Row& r : rows) {
        // The list reads this global rather than taking an argument. The record stays the same for
        // all rows, so the word alone accounts for the change between 0 and 2.
        g_alg.g_td = r.g_td;
        EXPECT_EQ(path200_rule_list(&v), r.expected) << std::hex << r.g_td;
    }
}

TEST_F(Path200RuleList, BoxBounds)
{
    // The gate has to be open first. With it shut the list returns 2 for this record, and the
    // checks that expect 2 would pass without testing any box.
    g_alg.g_td = 1;
    MatchFeatureVector v = path200_box1_record();
    EXPECT_EQ(path200_rule_list(&v), 0);
    v.phi = 1649;
    EXPECT_EQ(path200_rule_list(&v), 2) << "no other box admits fs + ft of 85";
    // numRe 25 or more: no box.
    v = path200_box1_record();
    v.numRe = 25;
    EXPECT_EQ(path200_rule_list(&v), 2);
}

// Box 5: numRe <= 20, score > 0.13, overlap >= 0.6, fs + ft > 184, en <= 229,
// Lhs <= 142, blk <= 205, src <= 214, phi > 10999, mag outside 496..528.
MatchFeatureVector path200_box5_record()
{
    MatchFeatureVector v{};
    v.numRe = 20; // above the numRe bounds of boxes 6, 7 and 8
    v.score = 0.14f;
    // 0.6f widens to about 0.600000024 and so meets overlap >= 0.6. A decimal whose float lies
    // below it would fail the same kind of test on its edge.
    v.overlap = 0.6f;
    v.fs = v.ft = 100;
    v.en = 229;
    v.Lhs = 142;
    v.blk = 205;
    v.src = 214;
    v.phi = 11000;
    // The nearest value below the excluded window 496..528, where both ends are excluded too.
    v.mag = 495;
    return v;
}

TEST_F(Path200RuleList, WindowsAndWidening)
{
    g_alg.g_td = 1;
    struct Row {
        const char* what;
        int32_t mag;
        float score, overlap;
        int32_t expected;
    } rows[] = {
        {"mag 495 passes box 5's window", 495, 0.14f, 0.6f, 0},
        {"mag 529 passes box 5's window", 529, 0.14f, 0.6f, 0},
        {"mag 496 lies inside the window", 496, 0.14f, 0.6f, 2},
        {"mag 528 lies inside the window", 528, 0.14f, 0.6f, 2},
        {"0.13f lies below 0.13", 495, 0.13f, 0.6f, 2},
    };
    for (const Row& r : rows) {
        // Each row starts from the full box 5 record and replaces just the three values under
        // test.
        MatchFeatureVector v = path200_box5_record();
        v.mag = r.mag;
        v.score = r.score;
        v.overlap = r.overlap;
        EXPECT_EQ(path200_rule_list(&v), r.expected) << r.what;
    }
    // Box 8's window ends at 529: mag 529 fails its test, 530 passes.
    MatchFeatureVector b8{};
    // Box 5 cannot explain a reject here: score 0.106 and phi 9000 both lie below its bounds of
    // 0.13 and 10999. The change between mag 529 and 530 therefore belongs to box 8.
    b8.numRe = 16;
    b8.score = 0.106f;
    b8.overlap = 0.36f;
    b8.fs = b8.ft = 100;
    b8.en = 223;
    b8.Lhs = 164;
    b8.blk = 215;
    b8.src = 213;
    b8.phi = 9000;
    b8.mag = 529;
    EXPECT_EQ(path200_rule_list(&b8), 2);
    b8.mag = 530;
    EXPECT_EQ(path200_rule_list(&b8), 0);
    // Box 4: score >= 0.2; 0.2f lies just above 0.2.
    MatchFeatureVector b4{};
    b4.numRe = 7;
    b4.score = 0.2f;
    b4.fs = b4.ft = 60;
    b4.phi = 8000;
    b4.overlap = 0.1f;
    EXPECT_EQ(path200_rule_list(&b4), 0);
    // One step below 0.2f is about 0.199999988, under the double 0.2, so even the inclusive
    // comparison fails.
    b4.score = below(0.2f);
    EXPECT_EQ(path200_rule_list(&b4), 2);
}

TEST_F(Path200RuleList, OverlapHalfAndQuarter)
{
    g_alg.g_td = 1;
    // Box 2: numRe <= 5, 0.25 <= overlap < 0.5, fs + ft > 149, phi > 19999.
    MatchFeatureVector v{};
    // The score stays 0, since box 2 does not test it; this also keeps out boxes that need a
    // positive score. The sum of 160 and phi of 20000 lie above box 2's strict bounds of 149 and
    // 19999.
    v.numRe = 5;
    v.fs = v.ft = 80;
    v.phi = 20000;
    // 0.25 and 0.5 are exact in float and double, so these two checks show inclusive against
    // strict comparison with no effect from widening.
    v.overlap = 0.25f;
    EXPECT_EQ(path200_rule_list(&v), 0) << "0.25 holds box 2's lower bound";
    v.overlap = 0.5f;
    EXPECT_EQ(path200_rule_list(&v), 2) << "0.5 fails box 2's upper bound (and boxes 1, 4 and the rest need more)";
    // NaN makes both overlap >= 0.25 and overlap < 0.5 false. This relies on the bounds being
    // written as conditions to meet; a negated form such as !(overlap < 0.25) would let NaN
    // through.
    v.overlap = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(path200_rule_list(&v), 2) << "NaN holds no box that tests it";
}

} // namespace
