// The false-accept tables: bound kinds by column, the -1 rules, the row
// test (which allocates nothing, so a hit is never lost), the choice of
// tables by type, mode byte and IC type, and the rows the design shows.
#include <gtest/gtest.h>

#include <cstdint>

#include "base/alg_state.h"
#include "decision/far_table_check.h"
#include "decision_test_support.h"
#include "features/far_table_catalog.h"
#include "vx_memory/vx_memory.h"

namespace {

using dtest::DecisionState;

// One comparison of a feature with a table bound. value is already an integer, with score and
// overlap multiplied by 1000.
struct BoundRow {
    const char* what;
    int32_t value, bound;
    uint32_t column;
    int32_t expected;
};

// The column alone picks the comparison: a lower bound, an upper bound, or a strict upper bound
// for overlap in column 3. In an upper column -1 reads as 31000, while in a lower column it is
// compared as it stands. Columns from 18 up pass whatever the value, even with an index as large
// as 4000000000.
TEST(FarBoundTest, KindsByColumn)
{
    const BoundRow rows[] = {
        {"score x 1000 equal to the bound hits (lower bound)", 70, 70, 2, 1},
        {"score x 1000 below", 69, 70, 2, 0},
        {"overlap x 1000 equal to the bound misses (strict upper)", 320, 320, 3, 0},
        {"overlap x 1000 one below", 319, 320, 3, 1},
        {"num1 equal (upper)", 13, 13, 0, 1},
        {"num1 one above", 14, 13, 0, 0},
        {"rot lower bound", 10, 11, 10, 0},
        {"phi lower bound equal", 1960, 1960, 11, 1},
        {"|mag - 512| lower bound", 17, 18, 14, 0},
        {"fs + ft lower bound equal", 150, 150, 16, 1},
        {"|fs - ft| upper bound", 42, 41, 17, 0},
        {"-1 in an upper column reads 31000", 30999, -1, 5, 1},
        {"... and 31000 is still in", 31000, -1, 5, 1},
        {"... 31001 is out", 31001, -1, 5, 0},
        {"-1 in column 3 admits every overlap", 1000, -1, 3, 1},
        {"-1 in column 3 is strict at 31000", 31000, -1, 3, 0},
        {"-1 in a lower column stays -1: phi -1 holds", -1, -1, 11, 1},
        {"... phi -2 does not", -2, -1, 11, 0},
        {"columns above 17 always pass", -100000, 5, 18, 1},
        {"column 4000000000", 0, 0, 4000000000u, 1},
    };
    for (const BoundRow& r : rows)
        EXPECT_EQ(far_bound_test(r.value, r.bound, r.column), r.expected) << r.what;
}

// Two rows: the second holds records with num1 <= 9 and score x 1000 >= 100.
const FarRow kTwoRows[] = {
    {1, 1, 900, 1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1},
    {9, -1, 100, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1},
};

// Makes the integer features of a record: a score of 0.1f becomes 100, and 0.0999f becomes 99
// because the fraction is dropped. The other fields are chosen to pass the -1 columns: overlap
// gives 500, far below 31000, and mag 512 makes |mag - 512| zero.
void features_of(int32_t num1, float score, int32_t out[kMatchFarFeatures])
{
    MatchFeatureVector v{};
    v.num1 = num1;
    v.score = score;
    v.overlap = 0.5f;
    v.mag = 512;
    match_far_features(&v, out);
}

// One row whose columns all pass is enough. For num1 9 and score 100 the first row fails, as it
// wants num1 <= 1, and the second holds with both bounds just met; num1 10 fails both.
TEST(IsFitFARCondition, SomeRowHolds)
{
    int32_t f[kMatchFarFeatures];
    features_of(9, 0.1f, f);
    EXPECT_EQ(IsFitFARCondition(&kTwoRows[0][0], 2, kFarColumns, f), 1);
    features_of(10, 0.1f, f);
    EXPECT_EQ(IsFitFARCondition(&kTwoRows[0][0], 2, kFarColumns, f), 0);
    features_of(9, 0.0999f, f);
    EXPECT_EQ(IsFitFARCondition(&kTwoRows[0][0], 2, kFarColumns, f), 0) << "99 < 100";
    features_of(9, 0.1f, f);
    EXPECT_EQ(IsFitFARCondition(&kTwoRows[0][0], 0, kFarColumns, f), 0) << "no rows";
    // The count is still 2 here, so the null pointer itself has to be tested before a row is read.
    EXPECT_EQ(IsFitFARCondition(nullptr, 2, kFarColumns, f), 0) << "no table";
    EXPECT_EQ(IsFitFARCondition(&kTwoRows[0][0], 1, kFarColumns, f), 0) << "the first row alone";
}

// The row test allocates nothing: with no memory pool at all (every
// allocation of the algorithm fails) a hit is still a hit.
TEST(IsFitFARCondition, HitsWithoutAnyMemory)
{
    // This case has no fixture, so it resets g_alg itself: here to be without a pool, and at the
    // end to take kTwoRows out of the slot it fills.
    alg_state_reset();
    ASSERT_EQ(VX_MALLOC(16), nullptr) << "no pool: every allocation fails";
    int32_t f[kMatchFarFeatures];
    features_of(9, 0.1f, f);
    EXPECT_EQ(IsFitFARCondition(&kTwoRows[0][0], 2, kFarColumns, f), 1);
    g_alg.ic_type = 1;
    // This slot is read for type 0 and mode byte 1 under ic_type 1, so the same hit now has to
    // come through check_far_tables and turn d from 1 into 0.
    g_alg.far_tables[FAR_ln0_1_tmode_0] = {kTwoRows, 2};
    MatchFeatureVector v{};
    v.num1 = 9;
    v.score = 0.1f;
    v.overlap = 0.5f;
    v.mag = 512;
    int32_t d = 1;
    check_far_tables(&v, 0, 1, &d);
    EXPECT_EQ(d, 0) << "the reject stands without memory";
    alg_state_reset();
}

// One row that every record with num1 <= 9 hits.
const FarRow kAnyNine[] = {{9, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1}};

// Fixture in which each table slot holds one row that v hits. A changed decision therefore shows
// that a table was consulted for the given type, mode and ic_type, and an unchanged 1 shows that
// none was.
class FarTables : public DecisionState {
protected:
    void SetUp() override
    {
        DecisionState::SetUp();
        for (FarTableSlot& s : g_alg.far_tables)
            s = {kAnyNine, 1};
        v.num1 = 9;
        v.overlap = 0.5f;
        v.mag = 512;
    }
    // d is the decision so far and comes back as check_far_tables leaves it: 0 when rejected, 2
    // when a strong accept is demoted, otherwise unchanged.
    int32_t check(uint32_t type, int32_t mode, int32_t d)
    {
        check_far_tables(&v, type, mode, &d);
        return d;
    }
    MatchFeatureVector v{};
};

// Mode byte 1 selects the tmode tables and 0 the umode ones. Types 7 and 12 each have just one of
// the two, so they are tried in both modes.
TEST_F(FarTables, TypesModesAndIcTypes)
{
    g_alg.ic_type = 1;
    EXPECT_EQ(check(0, 1, 1), 0) << "type 0, mode 1: reject table";
    EXPECT_EQ(check(0, 2, 1), 1) << "mode byte 2: types 0-13 check nothing";
    EXPECT_EQ(check(13, 2, 2), 2);
    EXPECT_EQ(check(14, 2, 1), 0) << "types 14 and 15 reject in any mode";
    EXPECT_EQ(check(15, 7, 2), 0);
    EXPECT_EQ(check(16, 1, 1), 1) << "no type above 15";
    EXPECT_EQ(check(7, 1, 1), 1) << "type 7 has no tmode table";
    EXPECT_EQ(check(7, 0, 1), 0) << "but a umode one";
    EXPECT_EQ(check(12, 0, 1), 1) << "type 12 has only a tmode table";
    EXPECT_EQ(check(0, 1, 0), 0) << "a 0 stays 0";
}

TEST_F(FarTables, DemoteTables)
{
    g_alg.ic_type = 1;
    // Reject tables miss, demote tables hit.
    static const FarRow kNever[] = {{0, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1}};
    // kNever wants num1 <= 0, which 9 misses; a hit in one of these reject tables would give 0 and
    // hide the demotion. The array is static because g_alg keeps its address until TearDown resets
    // the state.
    for (FarTableId reject : {FAR_ln1_1_tmode_0, FAR_ln1_2_tmode_0, FAR_ln0_1_umode_0, FAR_ln4_1_umode_0})
        g_alg.far_tables[reject] = {kNever, 1};
    EXPECT_EQ(check(2, 1, 1), 2) << "type 2, mode 1: a strong accept demoted to weak";
    EXPECT_EQ(check(3, 1, 2), 2) << "type 3 has no demote table: a weak accept stays 2";
    EXPECT_EQ(check(0, 0, 1), 1) << "type 0 umode demote: only under ic_type 2";
    EXPECT_EQ(check(8, 0, 1), 2) << "type 8 umode demote: under ic_type 1";
    // The slots stay as they are, so the two swapped results below come from the IC type alone.
    g_alg.ic_type = 2;
    EXPECT_EQ(check(0, 0, 1), 2);
    EXPECT_EQ(check(8, 0, 1), 1) << "type 8 umode demote not under ic_type 2";
}

TEST_F(FarTables, SlotsWithoutRowsNeverHit)
{
    g_alg.ic_type = 1;
    for (FarTableSlot& s : g_alg.far_tables)
        s = {nullptr, 0};
    // Even types are checked in mode 0 and odd ones in mode 1, one mode for each type.
    for (uint32_t type = 0; type < 16; ++type)
        EXPECT_EQ(check(type, type % 2, 1), 1) << "type " << type;
}

struct ShownFarRow {
    FarTableId slot;
    FarRow row;
};

// The rows the design shows come first in their ic_type 1 tables, and no
// table has more rows than the design's count.
TEST(FarTableCatalog, RowsAndCounts)
{
    const ShownFarRow shown[] = {
        {FAR_coarse_Rematch, {13, 18, 70, 320, 90, 218, -1, -1, -1, -1, -1, 1960, 35, 49, -1, 337, 150, 41}},
        {FAR_ln2_2_tmode_0, {11, 14, 80, 730, -1, 223, -1, 231, -1, 151, -1, -1, 14, -1, 18, 330, 190, 4}},
        {FAR_ln0_1_tmode_2, {22, 24, 180, 590, -1, 232, -1, 228, 89, 132, -1, 540, 36, -1, -1, 306, 160, 13}},
    };
    for (const ShownFarRow& s : shown) {
        const FarTableSlot& t = g_far_tables_ic1[s.slot];
        // Has to stop the test before rows[0] is read, since an empty slot has a null rows
        // pointer.
        ASSERT_GE(t.count, 1);
        for (int c = 0; c < kFarColumns; ++c)
            EXPECT_EQ(t.rows[0][c], s.row[c]) << "slot " << s.slot << " column " << c;
    }
    EXPECT_EQ(g_far_tables_ic1[FAR_ln2_2_tmode_0].count, 1) << "its only row";
    // Upper limits by slot, as a table may hold fewer rows. A 0, as for slot 3 here, means that
    // the table must be empty.
    const int16_t counts_ic1[kFarTableSlots] = {127, 53, 856, 0,   9,  1343, 176, 47,  1264, 93,  7,
                                                1723, 54, 20,  1,   27, 71,   11,  39,  120,  4,   191,
                                                1,    1,  73,  140, 1,  177,  40,  154, 114,  15,  4};
    const int16_t counts_ic2[kFarTableSlots] = {127, 53, 473, 58,  9,   330, 176, 47,  339, 11,  7,
                                                1031, 54, 56,  1,   22,  71,  25,  36,  120, 4,   290,
                                                0,    1,  840, 140, 1,   176, 305, 154, 114, 6,   27};
    for (int s = 0; s < kFarTableSlots; ++s) {
        EXPECT_LE(g_far_tables_ic1[s].count, counts_ic1[s]) << "slot " << s;
        EXPECT_LE(g_far_tables_ic2[s].count, counts_ic2[s]) << "slot " << s;
        // The count and the pointer must agree: a slot with rows needs a pointer, and a slot
        // without them must hold null.
        EXPECT_EQ(g_far_tables_ic1[s].count == 0, g_far_tables_ic1[s].rows == nullptr) << "slot " << s;
        EXPECT_EQ(g_far_tables_ic2[s].count == 0, g_far_tables_ic2[s].rows == nullptr) << "slot " << s;
    }
    EXPECT_EQ(far_table_catalog(1), g_far_tables_ic1);
    EXPECT_EQ(far_table_catalog(2), g_far_tables_ic2);
    EXPECT_EQ(far_table_catalog(3), nullptr);
}

} // namespace
