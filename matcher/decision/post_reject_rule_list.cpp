// The post-reject rule list: 47 boxes over seventeen columns of the match
// record that the pair match applies to its decision after its model
// checks. The table is the design's, box for box.
#include <climits>
#include <cstdint>

#include "decision/match_decision.h"

namespace {

// A column without a test in a box.
constexpr int32_t N = INT32_MIN;

// Tests by column: num1 <=, numRe <=, (double)score >, (double)overlap <,
// pnoverlp <=, src <=, blk <=, en <=, Wi <=, Lhs <=, phi >, simin <=,
// simre <=, |mag - 512| >, blk + Wi <=, fs + ft >, |fs - ft| <=. Every
// box tests num1, numRe, score, overlap, src, en, Lhs, simin, blk + Wi and
// fs + ft.
struct PostRejectBox {
    // num1 and numRe are compared directly in box_holds, not through at_most, so N in either would
    // act as a real bound of INT32_MIN and not as a missing test.
    int32_t num1, numRe;
    // Widening a float to double is exact, so a value on the limit falls by its own rounding. The
    // float nearest 0.13 lies just below the double 0.13 and fails score > 0.13; the float nearest
    // 0.52 lies just below 0.52 and passes overlap < 0.52.
    double score, overlap;
    // mag bounds the distance from 512 and not the column itself: 9 is met by a mag below 503 or
    // above 521. An N here reaches at_most or above, which then let the column pass.
    int32_t pnoverlp, src, blk, en, Wi, Lhs, phi, simin, simre, mag, blk_wi, sum, diff;
};

// Values are positional. The first row reads num1 at most 19, numRe at most 25, score above 0.13,
// overlap below 0.52, pnoverlp untested, src at most 209, and so on to fs + ft above 179 with the
// difference untested.
constexpr PostRejectBox kBoxes[] = {
    {19, 25, 0.13, 0.52, N, 209, 218, 229, 87, 136, N, 36, 48, 9, 309, 179, N},
    {15, 21, 0.13, 0.80, N, 231, N, 233, 99, 151, 2719, 18, N, N, 323, 191, N},
    {23, 35, 0.11, 0.65, N, 227, 220, 233, N, 160, N, 32, 49, 16, 327, 193, 3},
    {23, 44, 0.11, 0.87, N, 227, N, 231, N, 146, N, 25, N, 11, 316, 191, N},
    {17, 26, 0.09, 0.78, N, 240, 223, 236, N, 143, 7859, 20, N, 17, 325, 179, N},
    {9, 15, 0.09, 0.17, N, 214, 227, 226, N, 164, N, 49, N, 12, 312, 175, 11},
    {14, 19, 0.05, 0.30, 70, 206, N, 211, 94, 165, N, 49, 67, 17, 311, 173, N},
    {13, 17, 0.07, 0.63, 172, 213, N, 225, 88, 119, 1879, 19, N, 9, 295, 179, 3},
    {6, 6, 0.25, 0.19, N, 123, N, 228, N, 66, N, 27, N, 12, 280, 87, 25},
    {22, 22, 0.21, 0.68, N, 211, N, 228, N, 115, 1399, 31, N, 7, 299, 181, 3},
    {12, 17, 0.07, 0.23, N, 212, 224, 219, N, 191, 1059, 49, 70, 11, 328, 185, 7},
    {12, 18, 0.13, 0.46, N, 214, 211, 223, N, 128, N, 26, N, 14, 305, 113, N},
    {12, 18, 0.14, 0.36, N, 203, N, 220, N, 124, 3479, 32, N, 4, 301, 123, N},
    {15, 25, 0.13, 0.33, 82, 206, N, 220, 94, 162, N, 45, N, 15, 315, 179, N},
    {9, 13, 0.14, 0.26, 60, 223, N, 231, N, 122, N, 36, N, 17, 295, 157, N},
    {6, 6, 0.21, 0.17, N, 236, N, 235, N, 119, N, 29, N, 15, 290, 163, 20},
    {9, 11, 0.05, 0.48, N, 218, 227, 233, N, 180, N, 17, 21, 6, 333, 187, 3},
    {12, 16, 0.05, 0.35, N, 202, N, 226, N, 182, N, 38, N, 18, 329, 159, 27},
    {13, 16, 0.13, 0.34, N, 215, 211, 214, N, 131, N, 38, N, 17, 300, 87, N},
    {22, 25, 0.14, 0.41, N, 226, 217, 229, N, 118, 319, 47, N, 21, 300, 121, N},
    {18, 23, 0.09, 0.42, 114, 202, N, 226, N, 157, 2379, 39, N, 9, 315, 159, N},
    {16, 21, 0.18, 0.50, N, 218, N, 222, N, 86, N, 34, N, 16, 279, 121, N},
    {15, 22, 0.15, 0.51, N, 217, N, 228, N, 123, N, 31, N, 14, 311, 163, N},
    {15, 19, 0.12, 0.25, N, 213, 221, 226, N, 168, N, 58, 74, 4, 322, 193, 3},
    {8, 14, 0.12, 0.22, 62, 227, N, 231, 81, 130, N, 30, N, 16, 317, 179, 3},
    {7, 9, 0.07, 0.91, N, 213, N, 234, N, 152, N, 10, 10, 8, 324, 193, N},
    {16, 23, 0.10, 0.44, N, 204, 215, 227, N, 110, N, 36, N, N, 298, 155, N},
    {13, 17, 0.04, 0.28, N, 204, N, 221, N, 129, N, 44, 59, N, 307, 145, N},
    {15, 16, 0.06, 0.32, N, 203, 217, 219, N, 135, N, 46, 49, 19, 306, 145, 15},
    {9, 12, 0.09, 0.23, N, 209, N, 211, N, 163, 459, 36, 49, N, 316, 127, N},
    {12, 17, 0.08, 0.21, 58, 207, 232, 210, N, 194, N, 50, N, 7, 336, 175, N},
    {22, 30, 0.12, 0.65, N, 224, 221, 233, N, 157, N, 31, 42, 13, 326, 193, N},
    {18, 26, 0.10, 0.44, 110, 216, N, 224, N, 156, 4939, 41, N, 6, 320, 165, 19},
    {15, 17, 0.11, 0.32, 82, 222, N, 216, N, 141, N, 45, 52, N, 309, 135, N},
    {19, 23, 0.14, 0.64, N, 212, N, 229, 94, 135, 5739, 29, 35, N, 311, 127, 3},
    {12, 16, 0.06, 0.56, 132, 218, N, 234, N, 166, N, 22, 30, 20, 329, 179, 8},
    {15, 19, 0.07, 0.34, N, 219, N, 215, 87, 138, N, 40, 52, 5, 302, 135, 40},
    {18, 22, 0.15, 0.65, N, 217, N, 232, N, 137, 6839, 27, N, N, 313, 127, 3},
    {15, 18, 0.13, 0.24, 62, 215, N, 223, 70, 117, 5779, 60, 72, N, 297, 143, 32},
    {16, 21, 0.14, 0.46, N, 215, N, 233, N, 125, 1819, 33, 44, N, 311, 149, N},
    {13, 16, 0.07, 0.55, 134, 219, 227, 234, N, 162, 6019, 24, N, 10, 335, 191, N},
    {16, 19, 0.17, 0.55, 142, 222, 212, 230, N, 115, 99, 28, N, 4, 305, 137, N},
    {12, 23, 0.06, 0.61, 160, 224, 217, 232, 121, 178, 6899, 19, N, N, 342, 187, 3},
    {13, 18, 0.09, 0.27, 66, 217, N, 217, 100, 185, 7819, 48, N, 15, 329, 171, N},
    {12, 15, 0.04, 0.56, N, 213, N, 235, N, 175, 5579, 20, N, N, 336, 189, N},
    {15, 23, 0.09, 0.52, 140, 210, N, 226, N, 159, 999, 27, N, 10, 320, 179, N},
    {11, 15, 0.07, 0.60, 158, 221, 223, 233, N, 177, 5719, 17, 24, N, 338, 189, N},
};
// Catches a lost or doubled row, but not a value missing inside one: the later values would move
// up a field and diff would become 0, which demands fs equal to ft.
static_assert(sizeof kBoxes / sizeof kBoxes[0] == 47);

// value <= bound, or no test.
bool at_most(int64_t value, int32_t bound) { return bound == N || value <= bound; }
// value > bound, or no test.
bool above(int64_t value, int32_t bound) { return bound == N || value > bound; }

// Worked out once per call and shared by all the boxes. The integers are 64-bit so that sums and
// differences of 32-bit columns cannot overflow.
struct PostRejectTerms {
    double score, overlap;
    int64_t mag_dev, blk_wi, sum, diff;
};

// Every test must pass for the box to hold. A NaN score or overlap fails its comparison, and as
// both are tested in each row, such a record matches no box and keeps its decision.
bool box_holds(const PostRejectBox* b, const MatchFeatureVector* v, const PostRejectTerms* t)
{
    return v->num1 <= b->num1 && v->numRe <= b->numRe && t->score > b->score && t->overlap < b->overlap &&
           at_most(v->pnoverlp, b->pnoverlp) && at_most(v->src, b->src) && at_most(v->blk, b->blk) &&
           at_most(v->en, b->en) && at_most(v->Wi, b->Wi) && at_most(v->Lhs, b->Lhs) && above(v->phi, b->phi) &&
           at_most(v->simin, b->simin) && at_most(v->simre, b->simre) && above(t->mag_dev, b->mag) &&
           at_most(t->blk_wi, b->blk_wi) && above(t->sum, b->sum) && at_most(t->diff, b->diff);
}

// The callers pass differences of 32-bit values held in 64 bits, so the negation cannot overflow.
int64_t magnitude(int64_t x) { return x < 0 ? -x : x; }

} // namespace

// Can only clear a decision, never raise or swap one: the result is 0 or the value passed in. The
// boxes do not look at the decision, so 1 and 2 are screened alike and 0 stays 0.
int32_t post_reject_rule_list(const MatchFeatureVector* v, int32_t decision)
{
    // With mag 500, fs 90 and ft 100 the terms are a deviation of 12, a sum of 190 and a
    // difference of 10. That meets the first row's limits of 9 and 179, while a row with a
    // difference limit of 3 fails.
    const PostRejectTerms t = {static_cast<double>(v->score),
                               static_cast<double>(v->overlap),
                               magnitude(static_cast<int64_t>(v->mag) - 512),
                               static_cast<int64_t>(v->blk) + v->Wi,
                               static_cast<int64_t>(v->fs) + v->ft,
                               magnitude(static_cast<int64_t>(v->fs) - v->ft)};
    // One holding box is enough. All of them give the same answer, so row order affects only how
    // soon the loop ends.
    for (const PostRejectBox& box : kBoxes)
        if (box_holds(&box, v, &t))
            return 0;
    return decision;
}
