// What the design states of the trained tables — reject lists B and A and
// the false-accept tables of both IC types — checked over the compiled
// values through the matcher's own symbols (reject_boxes_b, reject_boxes_a,
// far_table_catalog) and box tests: row counts, the ranges and grids of the
// bounds, how many rows carry a value or a special bound, the rows shown in
// full and where they stand, rows inside or close to other rows, and that
// every row can hold a record.
//
// The training grows a box only around false accepts it found and never
// pads a table to the design's row count; TRAINING_LOG.md says, table by
// table, how many useful boxes there were. A committed table may therefore
// be shorter than the design's. A statement about the design's full table
// then binds it only as far as its rows must still fit into such a full
// table: no bound below the lowest or above the highest, no more distinct
// values and no more rows of a value or kind than the design counts, no
// value the design's table lacks. At the full row count every statement
// holds exactly, places included (row 159, rows next to each other); a
// shorter table moves every row, so places are checked only at full length.
// The training tool refuses to write tables that break these statements
// (tools/train/decision/table_properties.py).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/far_tables.h"
#include "base/match_feature_vector.h"
#include "features/far_table_catalog.h"
#include "rules/reject_rule_lists.h"
#include "shown_list_rows.h"

namespace {

using dtest::kListAShown;
using dtest::ShownRow;
using dtest::ShownRowA;

// ---- rows of the lists ---------------------------------------------------------------------

// The thirteen columns of a row of list B or A, in the design's order.
enum ListColumn {
    kNum1,
    kNumRe,
    kScore,
    kPnoverlp,
    kSrc,
    kBlk,
    kEn,
    kLhs,
    kMagdev,
    kPhi,
    kSimre,
    kSum,
    kDiff,
    kColumns
};

const char* const kColumnNames[kColumns] = {"num1", "numRe",  "score", "pnoverlp", "src", "blk", "en",
                                            "Lhs",  "magdev", "phi",   "simre",    "sum", "diff"};

// A row as integers: the score bound as its number of hundredths (the
// double itself is kept beside, to check that it is the double nearest to
// them), the mag bound kNoMagTest when the row has no mag test.
struct ListRow {
    int32_t v[kColumns];
    double score;
};

bool has_mag(const ListRow& r) { return r.v[kMagdev] != kNoMagTest; }

ListRow list_row(const RejectBoxBounds& b, int32_t pnoverlp)
{
    return {{b.num1_le, b.numRe_le, static_cast<int32_t>(std::lround(b.score_gt * 100.0)), pnoverlp, b.src_le, b.blk_le,
             b.en_le, b.Lhs_le, b.magdev_gt, b.phi_gt, b.simre_le, b.fsft_sum_gt, b.fsft_absdiff_le},
            b.score_gt};
}

// The rows of a list (reject_boxes_b or reject_boxes_a), pnoverlp being
// the member that holds its pnoverlp bound.
template <typename Box> std::vector<ListRow> rows_of(const Box* boxes, int32_t count, int32_t Box::*pnoverlp)
{
    std::vector<ListRow> rows;
    for (int32_t k = 0; k < count; ++k)
        rows.push_back(list_row(boxes[k].bounds, boxes[k].*pnoverlp));
    return rows;
}

std::vector<ListRow> rows_of_list_b() { return rows_of(reject_boxes_b, kRejectBoxesBCount, &RejectBoxB::pnoverlp_le); }
std::vector<ListRow> rows_of_list_a() { return rows_of(reject_boxes_a, kRejectBoxesACount, &RejectBox::pnoverlp_gt); }

ListRow list_row(const ShownRow& d)
{
    const RejectBoxBounds b = {d.num1, d.numRe, d.score, d.src,
                               d.blk,  d.en,    d.Lhs,   d.magdev < 0 ? kNoMagTest : d.magdev,
                               d.phi,  d.simre, d.sum,   d.diff};
    return list_row(b, d.pnoverlp);
}

bool same_row(const ListRow& a, const ListRow& b) { return std::equal(a.v, a.v + kColumns, b.v) && a.score == b.score; }

// Where a row stands in the table, or -1.
int32_t place_of(const std::vector<ListRow>& rows, const ListRow& row)
{
    for (size_t k = 0; k < rows.size(); ++k)
        if (same_row(rows[k], row))
            return static_cast<int32_t>(k);
    return -1;
}

// ---- statements about the design's full table ------------------------------------------------

// A count the design states of its full table: equal at full length; a
// shorter table, which must still fit into a full one, holds no more.
void expect_count(int64_t actual, int64_t stated, bool full, const std::string& what)
{
    if (full) {
        EXPECT_EQ(actual, stated) << what;
    } else {
        EXPECT_LE(actual, stated) << what << ": more than the design's full table holds";
    }
}

// The lowest and highest bound of a column and how many distinct bounds it
// has (the score in hundredths; the mag bound over the rows with a mag test).
struct ColumnRange {
    ListColumn column;
    int32_t lowest, highest, distinct;
};

void expect_ranges(const std::vector<ListRow>& rows, const ColumnRange (&ranges)[kColumns], bool full)
{
    for (const ColumnRange& c : ranges) {
        std::set<int32_t> values;
        for (const ListRow& r : rows)
            if (c.column != kMagdev || has_mag(r))
                values.insert(r.v[c.column]);
        const std::string what = std::string(kColumnNames[c.column]) + " bounds";
        ASSERT_FALSE(values.empty()) << what << ": the rows shown in full have them";
        if (full) {
            EXPECT_EQ(*values.begin(), c.lowest) << "lowest " << what;
            EXPECT_EQ(*values.rbegin(), c.highest) << "highest " << what;
        } else {
            EXPECT_GE(*values.begin(), c.lowest) << "lowest " << what;
            EXPECT_LE(*values.rbegin(), c.highest) << "highest " << what;
        }
        expect_count(static_cast<int64_t>(values.size()), c.distinct, full, "distinct " + what);
    }
}

// How many rows of the design's table are of a kind.
struct RowKind {
    const char* what;
    bool (*is)(const ListRow&);
    int32_t stated;
};

template <size_t N> void expect_kinds(const std::vector<ListRow>& rows, const RowKind (&kinds)[N], bool full)
{
    for (const RowKind& kind : kinds) {
        const int64_t n = std::count_if(rows.begin(), rows.end(), kind.is);
        expect_count(n, kind.stated, full, kind.what);
    }
}

// Rows per value of a column (the score in hundredths).
struct ValueRows {
    int32_t value, rows;
};

template <size_t N> void expect_rows_per_value(const std::vector<ListRow>& rows, ListColumn column,
                                               const ValueRows (&stated)[N], bool full)
{
    std::map<int32_t, int64_t> counted;
    for (const ListRow& r : rows)
        ++counted[r.v[column]];
    std::map<int32_t, int32_t> design;
    for (const ValueRows& s : stated)
        design[s.value] = s.rows;
    for (const auto& [value, n] : counted)
        EXPECT_TRUE(design.count(value)) << n << " rows with " << kColumnNames[column] << " bound " << value
                                         << ", a value the design's table lacks";
    for (const auto& [value, n] : design) {
        const std::string what = std::string("rows with ") + kColumnNames[column] + " bound " + std::to_string(value);
        expect_count(counted[value], n, full, what);
    }
}

// Every score bound is the double nearest to a number of hundredths:
// k / 100.0 is that double, since the division rounds correctly.
void expect_score_grid(const std::vector<ListRow>& rows)
{
    for (size_t k = 0; k < rows.size(); ++k)
        EXPECT_EQ(rows[k].score, rows[k].v[kScore] / 100.0) << "row " << k << ": score bound " << rows[k].score;
}

void expect_no_equal_rows(const std::vector<ListRow>& rows)
{
    for (size_t i = 0; i < rows.size(); ++i)
        for (size_t j = i + 1; j < rows.size(); ++j)
            if (same_row(rows[i], rows[j]))
                ADD_FAILURE() << "rows " << i << " and " << j << " are equal";
}

// ---- records in a row ------------------------------------------------------------------------------

// The values the pair match gives the fields a row tests (the score runs
// from 0 to 1, mag is never negative): num1 and numRe 0 to 60, pnoverlp 0
// to 256, src and en -107 to 297, blk and Lhs -10 to 255, phi -1 to 65536,
// simre 0 to 15360, fs and ft 0 to 255, so fs + ft 0 to 510.
struct FieldRange {
    int64_t lo, hi;
};
const FieldRange kRecordRange[kColumns] = {
    {0, 60},              // num1
    {0, 60},              // numRe
    {0, 1},               // score: checked as the float itself
    {0, 256},             // pnoverlp
    {-107, 297},          // src
    {-10, 255},           // blk
    {-107, 297},          // en
    {-10, 255},           // Lhs
    {0, INT32_MAX - 512}, // |mag - 512| above the window, mag itself an int32_t
    {-1, 65536},          // phi
    {0, 15360},           // simre
    {0, 510},             // fs + ft
    {0, 255},             // |fs - ft|
};

// A record the pair match can give that lies in the row, found column by
// column: an at-most bound met at the bound, or at the field's largest
// value when the bound lies above it; a greater-than bound passed by the
// smallest step, the score by the next float above its double; mag just
// outside the row's window; fs = ft just above half the sum bound. False,
// with the column in why, when a bound admits no value the field can take:
// then the row's conditions contradict the record's own ranges.
bool record_in_row(const ListRow& r, bool pnoverlp_at_most, MatchFeatureVector* v, std::string* why)
{
    // In 64 bits, so that no bound, however far out, wraps on its step.
    int64_t val[kColumns] = {};
    for (int c : {kNum1, kNumRe, kSrc, kBlk, kEn, kLhs, kSimre})
        val[c] = std::min<int64_t>(r.v[c], kRecordRange[c].hi);
    val[kPnoverlp] = pnoverlp_at_most ? std::min<int64_t>(r.v[kPnoverlp], kRecordRange[kPnoverlp].hi)
                                      : std::max<int64_t>(int64_t{r.v[kPnoverlp]} + 1, kRecordRange[kPnoverlp].lo);
    val[kPhi] = std::max<int64_t>(int64_t{r.v[kPhi]} + 1, kRecordRange[kPhi].lo);
    const int64_t half = std::max<int64_t>(r.v[kSum] / 2 + 1, 0); // fs = ft = half
    val[kSum] = 2 * half;
    val[kDiff] = 0;
    val[kMagdev] = has_mag(r) ? int64_t{r.v[kMagdev]} + 1 : 0;
    float score = static_cast<float>(r.score);
    if (static_cast<double>(score) <= r.score)
        score = std::nextafter(score, INFINITY);
    for (int c = 0; c < kColumns; ++c) {
        const bool out = c == kScore ? !(score >= 0.0f && score <= 1.0f)
                                     : val[c] < kRecordRange[c].lo || val[c] > kRecordRange[c].hi;
        if (out) {
            *why = kColumnNames[c];
            return false;
        }
    }
    // Every value now lies in its field's range, which int32_t holds.
    *v = MatchFeatureVector{};
    v->num1 = static_cast<int32_t>(val[kNum1]);
    v->numRe = static_cast<int32_t>(val[kNumRe]);
    v->score = score;
    v->pnoverlp = static_cast<int32_t>(val[kPnoverlp]);
    v->src = static_cast<int32_t>(val[kSrc]);
    v->blk = static_cast<int32_t>(val[kBlk]);
    v->en = static_cast<int32_t>(val[kEn]);
    v->Lhs = static_cast<int32_t>(val[kLhs]);
    v->mag = static_cast<int32_t>(512 + val[kMagdev]);
    v->phi = static_cast<int32_t>(val[kPhi]);
    v->simre = static_cast<int32_t>(val[kSimre]);
    v->fs = v->ft = static_cast<int32_t>(half);
    return true;
}

// Each row of a list holds a record the pair match can give, by the
// matcher's own test of a box (holds).
template <typename Box> void expect_every_row_can_hold(const Box* boxes, int32_t count, int32_t Box::*pnoverlp,
                                                       bool pnoverlp_at_most,
                                                       bool (*holds)(const Box*, const MatchFeatureVector*))
{
    for (int32_t k = 0; k < count; ++k) {
        MatchFeatureVector v;
        std::string why;
        if (!record_in_row(list_row(boxes[k].bounds, boxes[k].*pnoverlp), pnoverlp_at_most, &v, &why)) {
            ADD_FAILURE() << "row " << k << ": its " << why << " bound admits no value of the record";
            continue;
        }
        EXPECT_TRUE(holds(&boxes[k], &v)) << "row " << k;
    }
}

// ---- the training log ----------------------------------------------------------------------------------

std::string training_log()
{
    std::ifstream in(std::string(KIVREL_SOURCE_DIR) + "/tools/train/decision/TRAINING_LOG.md");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The two numbers of a log line after its last "; ", read by format
// (scanf style, two %d), or false.
bool scan_last_clause(const std::string& line, const char* format, int32_t* a, int32_t* b)
{
    const size_t clause = line.rfind("; ");
    return clause != std::string::npos && std::sscanf(line.c_str() + clause + 2, format, a, b) == 2;
}

// The clause of a "; "-separated log line that holds `marker`, read with
// `format` into a and b.
bool scan_clause(const std::string& line, const char* marker, const char* format, int32_t* a, int32_t* b)
{
    const size_t at = line.find(marker);
    if (at == std::string::npos)
        return false;
    const size_t clause = line.rfind("; ", at);
    const size_t start = clause == std::string::npos ? 0 : clause + 2;
    return std::sscanf(line.c_str() + start, format, a, b) == 2;
}

// What the log says of one reject list: the useful boxes the training
// found, the trained rows it had room for, the rows it kept of them (a box
// that would break a stated property is shrunk or left out), the rows
// written and the design's count.
struct ListLog {
    bool found = false;
    int32_t useful = -1, room = -1, kept = -1, rows = -1, design = -1;
};

ListLog list_log(const std::string& log, char list)
{
    ListLog out;
    std::istringstream lines(log);
    std::string line;
    const std::string header = std::string("Reject list ") + list + " ";
    while (std::getline(lines, line) && line.rfind(header, 0) != 0) {
    }
    while (std::getline(lines, line) && line.rfind("- ", 0) == 0) {
        if (std::sscanf(line.c_str(), "- rows: %d of the design's %d", &out.rows, &out.design) == 2)
            out.found = true;
        else if (scan_clause(line, " useful boxes (the list has room for ", "%d useful boxes (the list has room for %d",
                             &out.useful, &out.room)) {
            const size_t last = line.rfind("; ");
            if (last == std::string::npos || std::sscanf(line.c_str() + last + 2, "%d rows kept", &out.kept) != 1)
                out.kept = -1;
        }
    }
    return out;
}

// ---- list B --------------------------------------------------------------------------------------

constexpr int32_t kListBRows = 2150;
constexpr int32_t kListBShownRows = 10; // first, last and eight between

const ColumnRange kListBRanges[kColumns] = {
    {kNum1, 5, 23, 19},    {kNumRe, 5, 34, 28},     {kScore, 4, 39, 36},  {kPnoverlp, 12, 256, 222},
    {kSrc, 85, 246, 83},   {kBlk, 183, 237, 47},    {kEn, 76, 240, 58},   {kLhs, 46, 195, 142},
    {kMagdev, 0, 106, 79}, {kPhi, -1, 60913, 1379}, {kSimre, 6, 137, 90}, {kSum, 22, 193, 132},
    {kDiff, 0, 68, 51},
};

const RowKind kListBKinds[] = {
    {"rows with a mag test", [](const ListRow& r) { return has_mag(r); }, 1742},
    {"rows without a mag test", [](const ListRow& r) { return !has_mag(r); }, 408},
    {"rows with mag bound 0 (mag != 512)", [](const ListRow& r) { return r.v[kMagdev] == 0; }, 56},
    {"rows with diff bound 0 (fs = ft)", [](const ListRow& r) { return r.v[kDiff] == 0; }, 143},
    {"rows with phi bound -1 (phi >= 0)", [](const ListRow& r) { return r.v[kPhi] == -1; }, 3},
};

// The one row of the design's table that lies wholly inside another.
const ShownRow& kListBContained = dtest::kListBShown[6];
const ShownRow& kListBContainer = dtest::kListBShown[7];

bool full_list_b() { return kRejectBoxesBCount == kListBRows; }

TEST(RejectListBProperties, RowCountAndTests)
{
    EXPECT_LE(kRejectBoxesBCount, kListBRows);
    const std::vector<ListRow> rows = rows_of_list_b();
    int64_t tests = 0;
    for (const ListRow& r : rows) {
        // Twelve tests in every row, the thirteenth (mag) in some.
        EXPECT_TRUE(r.v[kMagdev] == kNoMagTest || r.v[kMagdev] >= 0);
        tests += has_mag(r) ? 13 : 12;
    }
    expect_count(tests, 27542, full_list_b(), "tests over all rows");
    expect_kinds(rows, kListBKinds, full_list_b());
}

TEST(RejectListBProperties, RangesAndScoreGrid)
{
    const std::vector<ListRow> rows = rows_of_list_b();
    expect_ranges(rows, kListBRanges, full_list_b());
    expect_score_grid(rows);
}

// No two rows are equal; exactly one lies wholly inside another, so every
// other row decides the result for some record.
TEST(RejectListBProperties, OnlyTheContainedRowLiesInsideAnother)
{
    const std::vector<ListRow> rows = rows_of_list_b();
    expect_no_equal_rows(rows);
    // outer admits every record that inner admits, column by column.
    const auto admits = [](const ListRow& outer, const ListRow& inner) {
        for (int c = 0; c < kColumns; ++c) {
            const int32_t o = outer.v[c], i = inner.v[c];
            if (c == kMagdev) {
                if (o != kNoMagTest && (i == kNoMagTest || o > i))
                    return false;
            } else if (c == kScore || c == kPhi || c == kSum) {
                if (o > i)
                    return false; // greater-than bounds
            } else if (o < i) {
                return false; // at-most bounds, pnoverlp among them in this list
            }
        }
        return true;
    };
    std::vector<std::pair<int32_t, int32_t>> inside; // (inner, outer)
    for (size_t o = 0; o < rows.size(); ++o)
        for (size_t i = 0; i < rows.size(); ++i)
            if (i != o && admits(rows[o], rows[i]))
                inside.emplace_back(static_cast<int32_t>(i), static_cast<int32_t>(o));
    const int32_t contained = place_of(rows, list_row(kListBContained));
    const int32_t container = place_of(rows, list_row(kListBContainer));
    ASSERT_GE(contained, 0) << "the contained row is shown in full and copied";
    ASSERT_GE(container, 0);
    for (const auto& [inner, outer] : inside)
        EXPECT_TRUE(inner == contained && outer == container) << "row " << inner << " lies inside row " << outer;
    EXPECT_EQ(inside.size(), 1u) << "the contained row lies inside its container";
}

// Every row holds some record the pair match can give (the design says
// 2,149 rows decide the result, so none of them is empty).
TEST(RejectListBProperties, EveryRowCanHold)
{
    expect_every_row_can_hold(reject_boxes_b, kRejectBoxesBCount, &RejectBoxB::pnoverlp_le, true, reject_box_b_holds);
}

// ---- list A ---------------------------------------------------------------------------------------

constexpr int32_t kListARows = 1962;

const ColumnRange kListARanges[kColumns] = {
    {kNum1, 5, 23, 19},    {kNumRe, 5, 34, 29},     {kScore, 4, 39, 36},  {kPnoverlp, 11, 255, 219},
    {kSrc, 92, 246, 82},   {kBlk, 183, 237, 46},    {kEn, 76, 240, 56},   {kLhs, 46, 195, 141},
    {kMagdev, 0, 106, 79}, {kPhi, -1, 60913, 1311}, {kSimre, 6, 137, 85}, {kSum, 37, 193, 127},
    {kDiff, 0, 58, 47},
};

const RowKind kListAKinds[] = {
    {"rows with all thirteen conditions", [](const ListRow& r) { return has_mag(r); }, 1588},
    {"rows with twelve (no mag test)", [](const ListRow& r) { return !has_mag(r); }, 374},
    {"rows with mag bound 0", [](const ListRow& r) { return r.v[kMagdev] == 0; }, 46},
    {"rows with phi bound -1", [](const ListRow& r) { return r.v[kPhi] == -1; }, 3},
    {"rows with diff bound 0", [](const ListRow& r) { return r.v[kDiff] == 0; }, 139},
    {"rows with mag bound 0 and diff bound 0", [](const ListRow& r) { return r.v[kMagdev] == 0 && r.v[kDiff] == 0; },
     1},
    {"rows with diff bound 0 and no mag test", [](const ListRow& r) { return !has_mag(r) && r.v[kDiff] == 0; }, 29},
    {"rows whose num1 bound equals their numRe bound", [](const ListRow& r) { return r.v[kNum1] == r.v[kNumRe]; }, 443},
};

const ValueRows kListAScoreRows[] = {
    {4, 2},    {5, 1},    {6, 6},    {7, 10},   {8, 22},   {9, 62},   {10, 101}, {11, 147}, {12, 168},
    {13, 181}, {14, 170}, {15, 170}, {16, 158}, {17, 139}, {18, 115}, {19, 125}, {20, 33},  {21, 34},
    {22, 25},  {23, 31},  {24, 27},  {25, 24},  {26, 22},  {27, 23},  {28, 24},  {29, 22},  {30, 17},
    {31, 9},   {32, 16},  {33, 14},  {34, 11},  {35, 11},  {36, 11},  {37, 11},  {38, 10},  {39, 10},
};
const ValueRows kListANum1Rows[] = {
    {5, 75},   {6, 66},   {7, 69},  {8, 104}, {9, 124}, {10, 167}, {11, 168}, {12, 251}, {13, 214}, {14, 198},
    {15, 169}, {16, 111}, {17, 72}, {18, 66}, {19, 43}, {20, 36},  {21, 22},  {22, 3},   {23, 4},
};
// No row has numRe_le 31.
const ValueRows kListANumReRows[] = {
    {5, 56},   {6, 48},   {7, 43},   {8, 51},   {9, 52},   {10, 53}, {11, 80}, {12, 115}, {13, 129}, {14, 174},
    {15, 154}, {16, 181}, {17, 171}, {18, 158}, {19, 129}, {20, 93}, {21, 75}, {22, 51},  {23, 56},  {24, 30},
    {25, 25},  {26, 10},  {27, 11},  {28, 8},   {29, 1},   {30, 3},  {32, 2},  {33, 2},   {34, 1},
};

constexpr int32_t kListABothZeroPlace = 564;           // mag bound 0 and diff bound 0
const int32_t kListAPhiAnyPlaces[] = {159, 506, 1800}; // phi bound -1

bool full_list_a() { return kRejectBoxesACount == kListARows; }

TEST(RejectListAProperties, RowCountKindsAndValues)
{
    EXPECT_LE(kRejectBoxesACount, kListARows);
    const std::vector<ListRow> rows = rows_of_list_a();
    expect_kinds(rows, kListAKinds, full_list_a());
    for (size_t k = 0; k < rows.size(); ++k) {
        // Every integer bound lies in 0 to 255 but phi's, which need more
        // than 16 bits.
        for (int c = 0; c < kColumns; ++c) {
            if (c != kScore && c != kPhi && (c != kMagdev || has_mag(rows[k]))) {
                EXPECT_TRUE(rows[k].v[c] >= 0 && rows[k].v[c] <= 255)
                    << "row " << k << " " << kColumnNames[c] << " bound " << rows[k].v[c];
            }
        }
    }
}

TEST(RejectListAProperties, RangesGridsAndRowsPerValue)
{
    const std::vector<ListRow> rows = rows_of_list_a();
    expect_ranges(rows, kListARanges, full_list_a());
    expect_score_grid(rows);
    expect_rows_per_value(rows, kScore, kListAScoreRows, full_list_a());
    expect_rows_per_value(rows, kNum1, kListANum1Rows, full_list_a());
    expect_rows_per_value(rows, kNumRe, kListANumReRows, full_list_a());
    // Every phi bound but the two largest, 24776 and 60913, is one less
    // than a multiple of 5.
    std::set<int32_t> off_grid;
    for (size_t k = 0; k < rows.size(); ++k) {
        const int32_t phi = rows[k].v[kPhi];
        if (phi > 24776) {
            EXPECT_EQ(phi, 60913) << "row " << k << ": only the largest phi bound lies above 24776";
        } else if (phi < 24776) {
            EXPECT_EQ((phi + 1) % 5, 0) << "row " << k << ": phi bound " << phi;
        }
        if ((phi + 1) % 5 != 0)
            off_grid.insert(phi);
    }
    if (full_list_a()) {
        EXPECT_EQ(off_grid, (std::set<int32_t>{24776, 60913}));
    }
}

TEST(RejectListAProperties, CountBoundPairs)
{
    const std::vector<ListRow> rows = rows_of_list_a();
    std::map<std::pair<int32_t, int32_t>, int64_t> pairs;
    int32_t widest = 0;
    for (size_t k = 0; k < rows.size(); ++k) {
        const int32_t num1 = rows[k].v[kNum1], numRe = rows[k].v[kNumRe];
        EXPECT_LE(num1, numRe) << "row " << k;
        EXPECT_LE(numRe - num1, 14) << "row " << k;
        widest = std::max(widest, numRe - num1);
        ++pairs[{num1, numRe}];
    }
    expect_count(static_cast<int64_t>(pairs.size()), 168, full_list_a(), "distinct (num1, numRe) bound pairs");
    // (5, 5) is the most frequent pair, with 56 rows.
    for (const auto& [pair, n] : pairs)
        EXPECT_LE(n, 56) << "rows with the bound pair (" << pair.first << ", " << pair.second << ")";
    if (!full_list_a())
        return;
    EXPECT_EQ(pairs[std::make_pair(5, 5)], 56);
    EXPECT_EQ(widest, 14);
    int32_t neighbours = 0;
    for (size_t k = 1; k < rows.size(); ++k)
        neighbours += rows[k].v[kNum1] == rows[k - 1].v[kNum1] && rows[k].v[kNumRe] == rows[k - 1].v[kNumRe];
    EXPECT_EQ(neighbours, 44) << "the rows are not sorted by their pair";
}

// No two rows are equal, nor agree in more than 8 of their 13 columns.
TEST(RejectListAProperties, RowsShareFewValues)
{
    const std::vector<ListRow> rows = rows_of_list_a();
    expect_no_equal_rows(rows);
    for (size_t i = 0; i < rows.size(); ++i)
        for (size_t j = i + 1; j < rows.size(); ++j) {
            int32_t agree = 0;
            for (int c = 0; c < kColumns; ++c)
                agree += rows[i].v[c] == rows[j].v[c];
            if (agree > 8)
                ADD_FAILURE() << "rows " << i << " and " << j << " agree in " << agree << " columns";
        }
}

// The rows shown in full stand at their rows of the design at full length,
// and in that order, first and last, in a shorter table. The special rows
// of the design stand where it says.
TEST(RejectListAProperties, ShownAndSpecialRowsStandAtTheirPlaces)
{
    const std::vector<ListRow> rows = rows_of_list_a();
    std::vector<int32_t> places;
    for (const ShownRowA& s : kListAShown) {
        places.push_back(place_of(rows, list_row(s.row)));
        ASSERT_GE(places.back(), 0) << "design row " << s.index;
        if (full_list_a()) {
            EXPECT_EQ(places.back(), s.index);
        }
    }
    EXPECT_TRUE(std::is_sorted(places.begin(), places.end()));
    EXPECT_EQ(places.front(), 0);
    EXPECT_EQ(places.back(), kRejectBoxesACount - 1);
    const ListRow both_zero = list_row(kListAShown[3].row);
    ASSERT_EQ(kListAShown[3].index, kListABothZeroPlace);
    for (size_t k = 0; k < rows.size(); ++k) {
        if (rows[k].v[kMagdev] == 0 && rows[k].v[kDiff] == 0) {
            EXPECT_TRUE(same_row(rows[k], both_zero)) << "row " << k << ": only design row 564 has both";
        }
    }
    if (!full_list_a())
        return;
    std::vector<int32_t> phi_any;
    for (size_t k = 0; k < rows.size(); ++k)
        if (rows[k].v[kPhi] == -1)
            phi_any.push_back(static_cast<int32_t>(k));
    EXPECT_EQ(phi_any, std::vector<int32_t>(std::begin(kListAPhiAnyPlaces), std::end(kListAPhiAnyPlaces)));
}

// Every row can hold: its conditions never contradict one another, nor
// the values the record can take.
TEST(RejectListAProperties, EveryRowCanHold)
{
    expect_every_row_can_hold(reject_boxes_a, kRejectBoxesACount, &RejectBox::pnoverlp_gt, false, reject_box_a_holds);
}

// ---- both lists and the training log -----------------------------------------------------------------

struct ListCount {
    char list;
    int32_t rows, design_rows, shown_rows;
};

// The rows are the ones shown in full and the useful boxes the training
// kept (those that keep the stated properties), none padded, and the
// training log says so: a list shorter than the design's is one where fewer
// useful boxes existed.
TEST(RejectListProperties, RowCountsAgreeWithTheTrainingLog)
{
    const std::string log = training_log();
    ASSERT_FALSE(log.empty()) << "tools/train/decision/TRAINING_LOG.md";
    const ListCount lists[] = {
        {'B', kRejectBoxesBCount, kListBRows, kListBShownRows},
        {'A', kRejectBoxesACount, kListARows, static_cast<int32_t>(std::size(kListAShown))},
    };
    for (const ListCount& l : lists) {
        const ListLog said = list_log(log, l.list);
        ASSERT_TRUE(said.found) << "list " << l.list;
        EXPECT_EQ(said.design, l.design_rows) << "list " << l.list;
        EXPECT_EQ(said.rows, l.rows) << "list " << l.list << ": the compiled rows are the ones the log reports";
        EXPECT_EQ(said.room, l.design_rows - l.shown_rows) << "list " << l.list;
        EXPECT_LE(said.kept, said.useful) << "list " << l.list;
        EXPECT_EQ(l.rows, l.shown_rows + said.kept) << "list " << l.list;
        EXPECT_LE(l.rows, l.design_rows) << "list " << l.list;
    }
}

// Both lists bound num1 and numRe from above only, the num1 bound no
// higher than the numRe bound.
TEST(RejectListProperties, Num1BoundNotAboveNumReBound)
{
    const std::vector<ListRow> lists[] = {rows_of_list_b(), rows_of_list_a()};
    for (const std::vector<ListRow>& rows : lists)
        for (size_t k = 0; k < rows.size(); ++k)
            EXPECT_LE(rows[k].v[kNum1], rows[k].v[kNumRe]) << "row " << k;
}

// ---- false-accept tables -------------------------------------------------------------------------

// The tables by slot with the design's row counts under ic_type 1 and 2
// (0: no table under that IC type).
struct FarSlotDesign {
    FarTableId slot;
    const char* name;
    int16_t rows_ic1, rows_ic2;
};
const FarSlotDesign kFarSlots[] = {
    {FAR_ln0_1_tmode_0, "ln0_1_tmode_0", 127, 127},
    {FAR_ln0_1_tmode_2, "ln0_1_tmode_2", 53, 53},
    {FAR_ln0_1_umode_0, "ln0_1_umode_0", 856, 473},
    {FAR_ln0_1_umode_2, "ln0_1_umode_2", 0, 58},
    {FAR_ln0_2_tmode_0, "ln0_2_tmode_0", 9, 9},
    {FAR_ln0_2_umode_0, "ln0_2_umode_0", 1343, 330},
    {FAR_ln1_1_tmode_0, "ln1_1_tmode_0", 176, 176},
    {FAR_ln1_1_tmode_2, "ln1_1_tmode_2", 47, 47},
    {FAR_ln1_1_umode_0, "ln1_1_umode_0", 1264, 339},
    {FAR_ln1_1_umode_2, "ln1_1_umode_2", 93, 11},
    {FAR_ln1_2_tmode_0, "ln1_2_tmode_0", 7, 7},
    {FAR_ln1_2_umode_0, "ln1_2_umode_0", 1723, 1031},
    {FAR_ln2_1_tmode_0, "ln2_1_tmode_0", 54, 54},
    {FAR_ln2_1_umode_0, "ln2_1_umode_0", 20, 56},
    {FAR_ln2_2_tmode_0, "ln2_2_tmode_0", 1, 1},
    {FAR_ln2_2_umode_0, "ln2_2_umode_0", 27, 22},
    {FAR_ln3_1_tmode_0, "ln3_1_tmode_0", 71, 71},
    {FAR_ln3_1_umode_0, "ln3_1_umode_0", 11, 25},
    {FAR_ln3_2_umode_0, "ln3_2_umode_0", 39, 36},
    {FAR_ln4_1_tmode_0, "ln4_1_tmode_0", 120, 120},
    {FAR_ln4_1_tmode_2, "ln4_1_tmode_2", 4, 4},
    {FAR_ln4_1_umode_0, "ln4_1_umode_0", 191, 290},
    {FAR_ln4_1_umode_2, "ln4_1_umode_2", 1, 0},
    {FAR_ln4_2_tmode_0, "ln4_2_tmode_0", 1, 1},
    {FAR_ln4_2_umode_0, "ln4_2_umode_0", 73, 840},
    {FAR_ln5_1_tmode_0, "ln5_1_tmode_0", 140, 140},
    {FAR_ln5_1_tmode_2, "ln5_1_tmode_2", 1, 1},
    {FAR_ln5_1_umode_0, "ln5_1_umode_0", 177, 176},
    {FAR_ln5_2_umode_0, "ln5_2_umode_0", 40, 305},
    {FAR_ln6_2_tmode_0, "ln6_2_tmode_0", 154, 154},
    {FAR_ln7_2_tmode_0, "ln7_2_tmode_0", 114, 114},
    {FAR_Inlinenum5_coarse_Rematch, "Inlinenum5_coarse_Rematch", 15, 6},
    {FAR_coarse_Rematch, "coarse_Rematch", 4, 27},
};
static_assert(std::size(kFarSlots) == kFarTableSlots);

// Every table holds no more rows than the design's count for its IC type
// (the largest 1723), a slot without a table under an IC type holds none,
// and the training log reports each trained table with the compiled count
// and the design's: a table shorter than the design's is one where the
// training found fewer false accepts to box.
TEST(FarTableProperties, RowCountsPerIcTypeAgreeWithTheTrainingLog)
{
    const std::string log = training_log();
    ASSERT_FALSE(log.empty()) << "tools/train/decision/TRAINING_LOG.md";
    // ic_type and table name -> (rows written, the design's rows), from
    // lines "- ic_type 1 coarse_Rematch: ...; 1 rows of the design's 4".
    std::map<std::pair<int32_t, std::string>, std::pair<int32_t, int32_t>> said;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        int32_t ic = 0, rows = 0, design = 0;
        char name[64] = {};
        if (std::sscanf(line.c_str(), "- ic_type %d %63[A-Za-z0-9_]:", &ic, name) != 2 ||
            !scan_last_clause(line, "%d rows of the design's %d", &rows, &design))
            continue;
        // The 64 x 64 stage trains the ic_type 2 tables again after the
        // 80 x 64 pass has reported them: the later report is the one
        // written.
        said[std::make_pair(ic, std::string(name))] = std::make_pair(rows, design);
    }
    size_t trained = 0;
    for (int32_t ic = 1; ic <= 2; ++ic) {
        const FarTableSlot* tables = far_table_catalog(ic);
        ASSERT_NE(tables, nullptr);
        for (size_t k = 0; k < std::size(kFarSlots); ++k) {
            const FarSlotDesign& d = kFarSlots[k];
            ASSERT_EQ(d.slot, static_cast<FarTableId>(k)) << "slots in the order of FarTableId";
            const FarTableSlot& t = tables[d.slot];
            const int16_t stated = ic == 1 ? d.rows_ic1 : d.rows_ic2;
            const std::string what = "ic_type " + std::to_string(ic) + " " + d.name;
            EXPECT_GE(t.count, 0) << what;
            EXPECT_LE(t.count, stated) << what;
            EXPECT_LE(t.count, 1723) << what;
            EXPECT_EQ(t.rows == nullptr, t.count == 0) << what;
            const auto it = said.find({ic, d.name});
            if (stated == 0) {
                EXPECT_EQ(it, said.end()) << what << ": no table under this IC type, nothing to train";
                continue;
            }
            ++trained;
            ASSERT_NE(it, said.end()) << what << ": not in the training log";
            EXPECT_EQ(it->second.first, t.count) << what << ": the compiled rows are the ones the log reports";
            EXPECT_EQ(it->second.second, stated) << what;
        }
    }
    EXPECT_EQ(said.size(), trained) << "the log names only tables of the design";
}

// The generated catalogs name their slots in the order of FarTableId, so
// that each table lands in its own slot.
TEST(FarTableProperties, GeneratedCatalogsFollowTheSlotOrder)
{
    std::ifstream in(std::string(KIVREL_SOURCE_DIR) + "/matcher/decision/generated/far_tables.cpp");
    ASSERT_TRUE(in) << "matcher/decision/generated/far_tables.cpp";
    // Catalog lines read "    {kIc1_ln0_1_tmode_2, 1}, // ln0_1_tmode_2".
    std::vector<std::string> names;
    const std::string mark = "}, // ";
    for (std::string line; std::getline(in, line);) {
        const size_t at = line.find(mark);
        if (line.rfind("    {", 0) == 0 && at != std::string::npos)
            names.push_back(line.substr(at + mark.size()));
    }
    ASSERT_EQ(names.size(), 2 * std::size(kFarSlots)) << "one line per slot in each of the two catalogs";
    for (size_t k = 0; k < names.size(); ++k)
        EXPECT_EQ(names[k], kFarSlots[k % std::size(kFarSlots)].name) << "line " << k;
}

} // namespace
