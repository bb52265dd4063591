// The pair match's path tree: examples of each exit, the double widening of
// its score, overlap and shared-ratio tests.
#include <gtest/gtest.h>

#include <cstdint>

#include "decision/match_decision.h"
#include "decision_test_support.h"

namespace {

using dtest::above;
using dtest::below;
using dtest::nearest;

// Feeds fixed inputs to match_path_tree and compares the returned path with the expected constant,
// then checks on which side of twelve decimal constants the nearest float falls. The second part
// explains the first: a float widened to double keeps its rounding error, so an input written with
// the same digits as a threshold may land on either side of it. Rows hold the arguments in the
// order of the call, and no state passes from one row to the next.
struct TreeRow {
    const char* what;
    int32_t n, r;
    float s, ov, sr;
    int32_t qp, qe;
    int32_t path;
};

TEST(MatchPathTree, Examples)
{
    // Many rows are neighbours that differ in one or two inputs, so a failing pair points at one
    // threshold. With n 20, s 0.25 and ov 0.96, r 30 reduces to 26 and gives path 5, while r 31
    // reduces to 27 and gives the direct accept. Likewise a quality of 60 instead of 61 turns path
    // 200 into path 22.
    const TreeRow rows[] = {
        {"n = r = 5, s 0.06: path 200", 5, 5, 0.06f, 0.5f, 0.5f, 80, 80, MATCH_PATH_200},
        {"n = r = 5, s 0.04: the s < 0.1 rule, path 21", 5, 5, 0.04f, 0.5f, 0.5f, 80, 80, MATCH_PATH_21},
        {"n = r = 5, s 0.05f lies above 0.05: path 200", 5, 5, 0.05f, 0.5f, 0.5f, 80, 80, MATCH_PATH_200},
        {"s < 0.1 with n 12: path 2", 12, 14, 0.09f, 0.5f, 0.5f, 80, 80, MATCH_PATH_2},
        {"s < 0.1 with r 19: path 2", 8, 19, 0.09f, 0.5f, 0.5f, 80, 80, MATCH_PATH_2},
        {"n 20, r 30, s 0.25, ov 0.96: H8, H9, reduced to 16 and 26, path 5", 20, 30, 0.25f, 0.96f, 0.5f, 80, 80,
         MATCH_PATH_5},
        {"same with r 31: reduced to 27, direct accept", 20, 31, 0.25f, 0.96f, 0.5f, 80, 80, kMatchDirectAccept},
        {"H9 with ov 0.95: path 1", 20, 30, 0.25f, 0.95f, 0.5f, 80, 80, MATCH_PATH_1},
        {"H9, s 0.22, n 23: direct accept", 23, 30, 0.22f, 0.96f, 0.5f, 80, 80, kMatchDirectAccept},
        {"H9, s 0.22, n 22: n - 4 = 18, path 5", 22, 30, 0.22f, 0.96f, 0.5f, 80, 80, MATCH_PATH_5},
        {"H8: s 0.3, r 20: path 4", 10, 20, 0.3f, 0.5f, 0.5f, 80, 80, MATCH_PATH_4},
        {"H8: s 0.3, r 16: path 200", 10, 16, 0.3f, 0.5f, 0.5f, 80, 80, MATCH_PATH_200},
        {"H1 then H2, H3: n 23: path 3", 23, 25, 0.14f, 0.5f, 0.5f, 80, 80, MATCH_PATH_3},
        {"H1: n 16, ov 0.96, s 0.13: path 6", 16, 20, 0.13f, 0.96f, 0.5f, 80, 80, MATCH_PATH_6},
        {"H1: n 17, ov 0.96, s 0.14: H4, path 6 (ov > 0.9, s > 0.13)", 17, 20, 0.14f, 0.96f, 0.5f, 80, 80,
         MATCH_PATH_6},
        {"H1 to H4, H5, H6 with ov 0.5: path 3", 15, 20, 0.14f, 0.5f, 0.5f, 80, 80, MATCH_PATH_3},
        {"H6: n 20, ov 0.945, s 0.135: path 6", 20, 25, 0.135f, 0.945f, 0.5f, 80, 80, MATCH_PATH_6},
        {"H7: n 10, s 0.15, ov 0.5: path 200", 10, 14, 0.15f, 0.5f, 0.5f, 80, 80, MATCH_PATH_200},
        {"H7: n 14, s 0.11, ov 0.5: path 22", 14, 14, 0.11f, 0.5f, 0.5f, 80, 80, MATCH_PATH_22},
        {"H7: n 9, s 0.115, ov 0.7, qualities above 60: path 200", 9, 14, 0.115f, 0.7f, 0.9f, 61, 61,
         MATCH_PATH_200},
        {"H7: the same with a quality of 60: path 22", 9, 14, 0.115f, 0.7f, 0.9f, 60, 61, MATCH_PATH_22},
    };
    // EXPECT keeps the loop going after a mismatch, and the row's text is appended because the
    // failing expression reads the same for every row.
    for (const TreeRow& r : rows)
        EXPECT_EQ(match_path_tree(r.n, r.r, r.s, r.ov, r.sr, r.qp, r.qe), r.path) << r.what;
}

// Constants compare as doubles: 0.1f and 0.15f lie above 0.1 and 0.15,
// 0.95f below 0.95.
TEST(MatchPathTree, WidenedComparisons)
{
    // 0.1f widens to about 0.1000000015, so s < 0.1 is false. One float step lower, about
    // 0.099999994, makes it true and the path changes from 22 to 2.
    EXPECT_EQ(match_path_tree(12, 14, nearest(0.1), 0.5f, 0.5f, 80, 80), MATCH_PATH_22) << "0.1f is not below 0.1";
    EXPECT_EQ(match_path_tree(12, 14, below(nearest(0.1)), 0.5f, 0.5f, 80, 80), MATCH_PATH_2);
    // Checks the premise of the next two calls: 0.15f is about 0.150000006, so only the float
    // below it counts as under 0.15.
    EXPECT_GT(static_cast<double>(nearest(0.15)), 0.15);
    EXPECT_EQ(match_path_tree(15, 20, nearest(0.15), 0.5f, 0.5f, 80, 80), MATCH_PATH_22) << "0.15f: not H1, H7";
    EXPECT_EQ(match_path_tree(15, 20, below(nearest(0.15)), 0.5f, 0.5f, 80, 80), MATCH_PATH_3) << "below: H1";
    // Here the rounding goes the other way: 0.95f is about 0.949999988, so an overlap given as
    // 0.95f does not exceed 0.95 and one step up is needed to reach path 5.
    EXPECT_LT(static_cast<double>(nearest(0.95)), 0.95);
    EXPECT_EQ(match_path_tree(20, 30, 0.25f, nearest(0.95), 0.5f, 80, 80), MATCH_PATH_1) << "0.95f <= 0.95";
    EXPECT_EQ(match_path_tree(20, 30, 0.25f, above(nearest(0.95)), 0.5f, 80, 80), MATCH_PATH_5);
}

} // namespace

namespace {

struct WideningRow {
    // A double, because the tree's constants are doubles; a float here would already carry the
    // rounding that the test measures.
    double decimal;
    bool float_above; // the float nearest to it lies above the double
    const char* consequence;
};

// Where the float nearest to a decimal constant of the decision lies. Every
// comparison with such a constant widens the float to double, so these
// facts decide the edge cases of the tests above and of the pair match.
TEST(DoubleWidening, NearestFloatsOfTheDecisionConstants)
{
    const WideningRow rows[] = {
        {0.4, true, "0.4f counts as above the pair match's 0.4 cut; 0.39999998f does not"},
        {0.05, true, "s = 0.05f passes the tree's s > 0.05"},
        {0.1, true, "0.1f is not below 0.1"},
        {0.12, false, "0.12f fails score > 0.12 (list A row 0)"},
        {0.13, false, "0.13f fails score > 0.13"},
        {0.14, true, "0.14f passes score > 0.14 (list B first row)"},
        {0.15, true, "0.15f is not below 0.15"},
        {0.19, false, "0.19f fails score >= 0.19 (path 3, box C)"},
        {0.2, true, "0.2f passes score >= 0.2 (path 200, box 4)"},
        {0.34, true, "0.34f passes score >= 0.34 (path 200, box 1)"},
        {0.9, false, "a probability of 0.9f fails p >= 0.9 (path 3 check)"},
        {0.95, false, "0.95f is not above 0.95"},
    };
    // The inner cast rounds the decimal to a float and the outer one widens it without loss, so
    // the comparison shows nothing but the rounding direction. For 0.12 the result is about
    // 0.119999997, hence false.
    for (const WideningRow& r : rows)
        EXPECT_EQ(static_cast<double>(static_cast<float>(r.decimal)) > r.decimal, r.float_above) << r.consequence;
    // 0.4f lies above 0.4, and its lower neighbour is the largest float that lies below the cut.
    EXPECT_LT(static_cast<double>(dtest::below(0.4f)), 0.4) << "0.39999998f";
    EXPECT_EQ(dtest::below(0.4f), 0.39999998f);
}

} // namespace
