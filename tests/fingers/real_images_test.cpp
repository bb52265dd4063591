// Real images: the PGM reader refuses hostile files, resampling keeps the
// image, the foreground is found and windows are cut by the 90 % rule and
// the enrollment and probe layouts. A synthetic whole finger stands in for
// a real image (tests do not read the real data sets).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "fingers_fixture.h"
#include "support/test_support.h"

namespace {

using bytes = std::vector<unsigned char>;

// The count is in bytes, not pixels, so the 16-bit cases pass two per pixel. The default value 7
// differs from the 0xAB guard, which makes a stray write visible.
bytes file_of(const std::string& header, size_t pixels, unsigned char value = 7)
{
    bytes b(header.begin(), header.end());
    b.insert(b.end(), pixels, value);
    return b;
}

// The capacity is what the reader is told it may fill; the test's real buffer is 16 bytes longer.
struct pgm_case {
    const char* name;
    bytes file;
    size_t capacity;
    pgm_status expected;
};

class PgmReader : public ::testing::TestWithParam<pgm_case> {};

// Each case writes its file, reads it into a buffer prefilled with 0xAB and then looks at what
// changed. On failure the whole buffer and both sizes must be untouched, so a caller can't mistake
// a partial read for an image.
TEST_P(PgmReader, ChecksTheHeaderBeforeTouchingTheBuffer)
{
    const pgm_case& c = GetParam();
    std::string path = kvtest::root() + "/case.pgm";
    kvtest::write_file(path, c.file);
    std::vector<uint8_t> buffer(c.capacity + 16, 0xAB);
    int w = -1, h = -1;
    // The height is passed before the width.
    EXPECT_EQ(read_pgm_image(path.c_str(), buffer.data(), c.capacity, &h, &w), c.expected)
        << pgm_status_text(c.expected);
    if (c.expected != PGM_OK) {
        for (uint8_t b : buffer)
            ASSERT_EQ(b, 0xAB) << "nothing written on failure";
        EXPECT_EQ(w, -1);
        EXPECT_EQ(h, -1);
    }
    // The accepted cases fill their 12 bytes exactly, so a write one byte too long would show
    // here.
    EXPECT_EQ(buffer[c.capacity], 0xAB) << "nothing past the capacity";
}

// Several cases fail for one reason only. 4294967297 is 2^32 + 1, which would wrap to a width of 1
// and fit the single byte supplied. 0000000004 has a harmless value but ten digits. 20000 x 1 fits
// the capacity but not the side limit. 4000 x 4000 is 16,000,000 pixels against 1,048,576, and is
// reported as too large although the file is also short. A maximum of 1023 needs two bytes per
// pixel, so 4 x 3 needs 24 and 23 is truncated.
INSTANTIATE_TEST_SUITE_P(
    Cases, PgmReader,
    ::testing::Values(
        pgm_case{"plain", file_of("P5\n4 3\n255\n", 12), 12, PGM_OK},
        pgm_case{"comments_between_tokens", file_of("P5\n# made here\n4 # w\n3\n255\n", 12), 12, PGM_OK},
        pgm_case{"ascii_magic", file_of("P2\n4 3\n255\n", 12), 12, PGM_BAD_HEADER},
        pgm_case{"colour_magic", file_of("P6\n4 3\n255\n", 36), 64, PGM_BAD_HEADER},
        pgm_case{"empty", bytes{}, 12, PGM_BAD_HEADER},
        pgm_case{"negative_width", file_of("P5\n-4 3\n255\n", 12), 12, PGM_BAD_HEADER},
        pgm_case{"zero_height", file_of("P5\n4 0\n255\n", 0), 12, PGM_BAD_HEADER},
        pgm_case{"maxval_zero", file_of("P5\n4 3\n0\n", 12), 12, PGM_BAD_HEADER},
        pgm_case{"maxval_too_large", file_of("P5\n4 3\n65536\n", 24), 24, PGM_BAD_HEADER},
        pgm_case{"width_overflowing_int", file_of("P5\n4294967297 1\n255\n", 1), 12, PGM_BAD_HEADER},
        pgm_case{"ten_digit_token", file_of("P5\n0000000004 3\n255\n", 12), 12, PGM_BAD_HEADER},
        pgm_case{"side_beyond_limit", file_of("P5\n20000 1\n255\n", 16), 1u << 20, PGM_BAD_HEADER},
        pgm_case{"area_beyond_capacity", file_of("P5\n4000 4000\n255\n", 16), 1u << 20, PGM_TOO_LARGE},
        pgm_case{"token_glued_to_letters", file_of("P5\n4x 3\n255\n", 12), 12, PGM_BAD_HEADER},
        pgm_case{"header_cut_short", file_of("P5\n4 3", 0), 12, PGM_BAD_HEADER},
        pgm_case{"pixels_cut_short", file_of("P5\n4 3\n255\n", 11), 12, PGM_TRUNCATED},
        pgm_case{"sixteen_bit_pixels_cut_short", file_of("P5\n4 3\n1023\n", 23), 12, PGM_TRUNCATED}),
    [](const ::testing::TestParamInfo<pgm_case>& info) { return std::string(info.param.name); });

TEST(PgmFiles, RoundTripAndDeeperGreyLevelsScale)
{
    // 80 rows of 64 columns; unequal sides expose a swap of width and height.
    std::vector<uint8_t> image(80 * 64);
    // As 7 is odd, the products taken modulo 256 run through every byte value.
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<uint8_t>(i * 7);
    std::string path = kvtest::root() + "/w.pgm";
    ASSERT_EQ(write_pgm_image(path.c_str(), image.data(), 80, 64), PGM_OK);
    std::vector<uint8_t> back(image.size());
    int w, h;
    ASSERT_EQ(read_pgm_image(path.c_str(), back.data(), back.size(), &h, &w), PGM_OK);
    EXPECT_EQ(w, 64);
    EXPECT_EQ(h, 80);
    EXPECT_EQ(back, image);

    // 16-bit, most significant byte first: 0, 1023 (maxval), 512 -> 0, 255, 128.
    bytes deep = file_of("P5\n3 1\n1023\n", 0);
    // Two bytes per sample, so the three pixels are 0x0000, 0x03FF and 0x0200.
    deep.insert(deep.end(), {0x00, 0x00, 0x03, 0xFF, 0x02, 0x00});
    kvtest::write_file(path, deep);
    ASSERT_EQ(read_pgm_image(path.c_str(), back.data(), back.size(), &h, &w), PGM_OK);
    EXPECT_EQ(back[0], 0);
    EXPECT_EQ(back[1], 255);
    // 512 * 255 / 1023 is 127.6, so this value shows that scaling rounds; truncation would give
    // 127.
    EXPECT_EQ(back[2], 128);
    EXPECT_EQ(read_pgm_image((kvtest::root() + "/missing.pgm").c_str(), back.data(), back.size(), &h, &w),
              PGM_OPEN_FAILED);
    // The parent directory does not exist, and the writer reports this as a write failure, whereas
    // the reader has its own status for a file it can't open.
    EXPECT_EQ(write_pgm_image((kvtest::root() + "/no/such/dir.pgm").c_str(), image.data(), 80, 64), PGM_WRITE_FAILED);
}

TEST(Resample, ChangesTheSizeByTheResolutionsAndKeepsTheImage)
{
    // A horizontal ramp at 569 dpi, like FVC2002 DB2.
    const int w = 296, h = 560;
    std::vector<uint8_t> ramp(w * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            ramp[y * w + x] = static_cast<uint8_t>(x * 255 / (w - 1));
    // The output buffer has the input's size, which is enough for shrinking and for equal
    // resolutions but not for enlarging.
    std::vector<uint8_t> out(w * h);
    int ow, oh;
    // Each side scales by 500 / 569: 296 becomes 260.1 and 560 becomes 492.1, rounded to 260 and
    // 492.
    ASSERT_TRUE(resample_image(ramp.data(), w, h, 569, 500, out.data(), out.size(), &ow, &oh));
    EXPECT_EQ(ow, 260);
    EXPECT_EQ(oh, 492);
    // The expected grey is taken at the pixel's centre, hence x + 0.5; column 0 should be near 0.5
    // and not shifted by half a pixel. One row is enough because the ramp is the same in each.
    for (int x = 0; x < ow; ++x)
        EXPECT_NEAR(out[100 * ow + x], (x + 0.5) / ow * 255, 2.0) << x;
    ASSERT_TRUE(resample_image(ramp.data(), w, h, 500, 500, out.data(), out.size(), &ow, &oh));
    EXPECT_TRUE(std::equal(ramp.begin(), ramp.end(), out.begin())) << "same resolution, same image";
    // Doubling the resolution asks for 592 x 1120 pixels, four times what the buffer holds.
    EXPECT_FALSE(resample_image(ramp.data(), w, h, 250, 500, out.data(), out.size(), &ow, &oh)) << "too big";
    // A source resolution of zero gives no usable scale, so the call must return false.
    EXPECT_FALSE(resample_image(ramp.data(), w, h, 0, 500, out.data(), out.size(), &ow, &oh));
}

// A whole synthetic finger as a "real" image, with its foreground found.
struct finger_image {
    // The vectors own the storage that the map points into. A copy made after prepare() would
    // still point at the first object's vectors, so the structure is filled in place and passed by
    // address or reference.
    std::vector<uint8_t> pixels = std::vector<uint8_t>(kMasterArea);
    std::vector<uint8_t> mask = std::vector<uint8_t>(kMasterArea);
    // One row and one column more than the image has.
    std::vector<uint32_t> sums = std::vector<uint32_t>((kMasterWidth + 1) * (kMasterHeight + 1));
    foreground_map map{};
    const finger_master* master = nullptr;
};

// Renders the master first, then points the map at this object's buffers, then runs the foreground
// search. The order matters, since the search reads the rendered pixels and fills the buffers
// through the map.
void prepare(uint64_t seed, finger_image* f)
{
    f->master = &fingertest::master(seed);
    render_master_image(f->master, f->pixels.data());
    f->map = {kMasterWidth, kMasterHeight, f->mask.data(), f->sums.data(), 0, 0, 0};
    find_foreground(f->pixels.data(), kMasterWidth, kMasterHeight, &f->map);
}

// Counts pixel by pixel, without using the sums, so it can check the windows independently. With
// use_truth it reads the master's contact map instead of the mask that was found. It does no
// bounds check: the window must lie inside the image.
int brute_force_count(const finger_image& f, int left, int top, bool use_truth)
{
    int n = 0;
    for (int y = top; y < top + kWindowHeight; ++y)
        for (int x = left; x < left + kWindowWidth; ++x)
            n += use_truth ? f.master->contact[y * kMasterWidth + x] > 0 : f.mask[y * kMasterWidth + x] != 0;
    return n;
}

TEST(WindowCutting, ForegroundMatchesTheFingerAndWindowsMeetTheNinetyPercentRule)
{
    finger_image f;
    prepare(2, &f);
    int agree = 0;
    // Both kinds of agreement count, finger on finger and background on background.
    for (int i = 0; i < kMasterArea; ++i)
        agree += (f.mask[i] != 0) == (f.master->contact[i] > 0);
    EXPECT_GT(agree, kMasterArea * 95 / 100) << "foreground against the finger's true outline";

    int lefts[512], tops[512];
    int n = valid_windows_on_grid(&f.map, 16, 16, lefts, tops, 512);
    // More than 40 windows make the loop meaningful and guarantee that index 0, used at the end,
    // is filled.
    ASSERT_GT(n, 40);
    ASSERT_LE(n, 512);
    for (int k = 0; k < n; ++k) {
        EXPECT_GE(brute_force_count(f, lefts[k], tops[k], false), kWindowArea * 9 / 10);
        // Blocks on the outline count whole, so the foreground reaches a few
        // pixels past the finger.
        EXPECT_GE(brute_force_count(f, lefts[k], tops[k], true), kWindowArea * 80 / 100);
        // The share must equal the plain count divided by the area, so the tolerance only covers
        // floating-point rounding.
        EXPECT_NEAR(window_foreground_share(&f.map, lefts[k], tops[k]),
                    brute_force_count(f, lefts[k], tops[k], false) / double(kWindowArea), 1e-12);
    }
    EXPECT_FALSE(window_is_valid(&f.map, 0, 0)) << "the corner is background";
    // This left edge is one past the last one that fits, so the window would stick out by a single
    // column.
    EXPECT_FALSE(window_is_valid(&f.map, kMasterWidth - kWindowWidth + 1, 100)) << "leaves the image";
    EXPECT_FALSE(window_is_valid(&f.map, -1, 100));

    uint8_t window[kWindowArea];
    copy_window(f.pixels.data(), kMasterWidth, lefts[0], tops[0], window);
    // The bottom right pixel is the last one copied; it is right only if both the image's row
    // stride and the window's size were used correctly.
    EXPECT_EQ(window[kWindowArea - 1], f.pixels[(tops[0] + kWindowHeight - 1) * kMasterWidth + lefts[0] + kWindowWidth - 1]);
}

TEST(WindowCutting, EnrollmentGridIsValidJitteredAndCentred)
{
    finger_image f;
    prepare(3, &f);
    finger_random jitter;
    random_seed(&jitter, 1);
    int ring[kEnrollRingCells];
    enrollment_ring_order(7, ring);
    double mean_x = 0, mean_y = 0;
    // One jitter generator serves all the windows, so each window's offset depends on those cut
    // before it.
    for (int n = 0; n < kEnrollMaxWindows; ++n) {
        int column = 0, row = 0, left = 0, top = 0;
        ASSERT_TRUE(enrollment_plan_cell(n, ring, &column, &row)) << n;
        ASSERT_TRUE(enrollment_window(&f.map, column, row, &jitter, &left, &top)) << n;
        EXPECT_TRUE(window_is_valid(&f.map, left, top));
        // The grid has a pitch of 32 across and 40 down, centred on column 1 and between rows 1
        // and 2. The last subtraction turns a window's centre into its corner. Cell (0, 0)
        // therefore starts at centre_x - 64 and centre_y - 100.
        const double cell_x = f.map.centre_x + 32 * (column - 1) - 32, cell_y = f.map.centre_y + 40 * (row - 1.5) - 40;
        // The first twelve offers are the inner grid. Their mean offset should stay small, as
        // jitter averages out but a misplaced grid would not.
        if (n < 12) {
            mean_x += left - cell_x;
            mean_y += top - cell_y;
        }
        // The bound of 13 pixels applies only where the unshifted cell is itself a valid window;
        // the others may have to move further to reach the finger.
        if (window_is_valid(&f.map, static_cast<int>(cell_x), static_cast<int>(cell_y))) {
            EXPECT_LE(std::hypot(left - cell_x, top - cell_y), 8 * 1.5 + 1) << "cell " << n;
        }
    }
    EXPECT_LT(std::fabs(mean_x / 12), 6.0) << "grid centred on the foreground centre";
    EXPECT_LT(std::fabs(mean_y / 12), 6.0);

    // The same jitter seed gives the same windows.
    finger_random a, b;
    random_seed(&a, 5);
    random_seed(&b, 5);
    // The two generators are drawn in step, so the comparison also fails if one call consumes a
    // different number of values.
    for (int n = 0; n < 12; ++n) {
        int la, ta, lb, tb;
        ASSERT_TRUE(enrollment_window(&f.map, n % 3, n / 3, &a, &la, &ta));
        ASSERT_TRUE(enrollment_window(&f.map, n % 3, n / 3, &b, &lb, &tb));
        EXPECT_EQ(la, lb);
        EXPECT_EQ(ta, tb);
    }
    int left = 0, top = 0;
    // Columns run from -1 to 3 and rows from -1 to 4, so -2 and 5 are the first values outside.
    EXPECT_FALSE(enrollment_window(&f.map, -2, 0, &a, &left, &top)) << "outside the extended grid";
    EXPECT_FALSE(enrollment_window(&f.map, 0, 5, &a, &left, &top));
}

// The plan: each round the inner grid's twelve cells in row order, then the
// ring's eighteen in the seeded order; every cell of the 5 x 6 grid once per
// round; rows cut from the impression of their inner row.
TEST(EnrollmentPlan, EveryCellOfTheExtendedGridOncePerRoundInnerFirst)
{
    for (uint64_t seed : {1ull, 2ull, 99ull}) {
        int ring[kEnrollRingCells];
        enrollment_ring_order(seed, ring);
        for (int round = 0; round < 2; ++round) {
            // Indexed with 1 added, since the ring starts at row and column -1. It is cleared for
            // each round because the same cells return in the next one.
            bool seen[6][5] = {};
            for (int at = 0; at < kEnrollPlanCells; ++at) {
                // With 30 cells a round, offer 31 is the second of round 1 and must again be
                // column 1, row 0.
                const int n = round * kEnrollPlanCells + at;
                int column = 0, row = 0;
                ASSERT_TRUE(enrollment_plan_cell(n, ring, &column, &row));
                // The limits are asserted, not merely expected, because the values index the array
                // just below.
                ASSERT_GE(column, -1);
                ASSERT_LE(column, 3);
                ASSERT_GE(row, -1);
                ASSERT_LE(row, 4);
                EXPECT_FALSE(seen[row + 1][column + 1]) << "cell offered twice in a round, n " << n;
                seen[row + 1][column + 1] = true;
                const bool inner = column >= 0 && column < 3 && row >= 0 && row < 4;
                // The plan number alone must tell an inner cell from a ring cell, in agreement
                // with the position that was returned.
                EXPECT_EQ(enrollment_plan_inner(n), inner) << n;
                EXPECT_EQ(inner, at < kEnrollInnerCells) << n;
                if (at < kEnrollInnerCells) {
                    // Offer 7 of a round is column 1, row 2.
                    EXPECT_EQ(column, at % 3);
                    EXPECT_EQ(row, at / 3);
                }
            }
        }
    }
    int column = 0, row = 0, ring[kEnrollRingCells];
    enrollment_ring_order(1, ring);
    EXPECT_FALSE(enrollment_plan_cell(-1, ring, &column, &row));
    int other[kEnrollRingCells];
    enrollment_ring_order(2, other);
    EXPECT_FALSE(std::equal(ring, ring + kEnrollRingCells, other)) << "the ring's order follows the seed";
    // The outer rows have no impression of their own: row -1 takes impression 0 and row 4 takes
    // impression 3.
    const int impressions[6][2] = {{-1, 0}, {0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 3}};
    for (const auto& [r, impression] : impressions)
        EXPECT_EQ(enrollment_row_impression(r), impression) << r;
}

// Which planned offer comes next: the grid's cells not offered yet before
// the ring's, whatever was refused (so that the centre, where later touches
// land, is enrolled), then further rounds.
TEST(EnrollmentPlan, TheGridsCellsComeBeforeTheRing)
{
    struct case_row {
        const char* what;
        std::vector<int> plan;
        std::vector<int> offered; // plan numbers already offered
        int next;                 // plan number, -1 for none
    };
    // Numbers 0 to 11 are the first round's grid and 12 to 29 its ring; 30 to 41 and 42 to 59 are
    // the same for the second round. In the second case 12 has already been offered, yet 2 comes
    // next because the grid is not finished.
    const case_row cases[] = {
        {"plan order", {0, 1, 2, 12, 13, 30}, {0}, 1},
        {"the grid's cells not offered before the ring's", {0, 1, 2, 3, 12, 13}, {0, 1, 12}, 2},
        {"the ring after the grid", {0, 1, 2, 12, 13}, {0, 1, 2}, 12},
        {"the ring in its order", {0, 1, 12, 13, 14}, {0, 1, 12}, 13},
        {"a further round after the first", {0, 12, 30, 42}, {0, 12}, 30},
        {"a further round's grid before its ring", {0, 30, 42}, {0}, 30},
        {"missing windows are skipped", {0, 2, 14}, {0}, 2},
        {"nothing left", {0, 12}, {0, 12}, -1},
        {"nothing planned", {}, {}, -1},
    };
    for (const case_row& c : cases) {
        // A vector of bool packs its elements and can't give a bool pointer. The extra element
        // keeps the array non-empty for the empty plan, and the parentheses clear it.
        std::unique_ptr<bool[]> flags(new bool[c.plan.size() + 1]());
        for (size_t k = 0; k < c.plan.size(); ++k)
            flags[k] = std::find(c.offered.begin(), c.offered.end(), c.plan[k]) != c.offered.end();
        // The result is an index into the plan, not a plan number, and is negative when nothing is
        // left; it is translated before comparing.
        const int k = enrollment_next_offer(c.plan.data(), flags.get(), static_cast<int>(c.plan.size()));
        EXPECT_EQ(k < 0 ? -1 : c.plan[static_cast<size_t>(k)], c.next) << c.what;
    }
}

TEST(WindowCutting, ProbesAreValidAndInsideTheEnrolledRegion)
{
    finger_image f;
    prepare(4, &f);
    finger_random r;
    random_seed(&r, 9);
    double sx = 0, sy = 0;
    constexpr int kProbes = 200;
    for (int k = 0; k < kProbes; ++k) {
        int left, top;
        ASSERT_TRUE(probe_window(&f.map, &r, &left, &top));
        EXPECT_TRUE(window_is_valid(&f.map, left, top));
        // Distance from the window's centre to the foreground's centre.
        double dx = left + 32 - f.map.centre_x, dy = top + 40 - f.map.centre_y;
        // The enrolled grid's outer cell centres lie 32 across and 1.5 * 40 = 60 down from the
        // middle; the extra half allows for rounding to whole pixels.
        EXPECT_LE(std::fabs(dx), 32.5);
        EXPECT_LE(std::fabs(dy), 60.5);
        sx += dx * dx;
        sy += dy * dy;
    }
    // The root mean square is taken about the foreground centre, so probes that all landed in the
    // middle would fail. Even spreads over 32 and 60 pixels either way would give about 18 and 35.
    EXPECT_GT(std::sqrt(sx / kProbes), 10.0) << "spread across";
    EXPECT_GT(std::sqrt(sy / kProbes), 14.0) << "spread down";
}

// With no foreground, each way of finding a window must report that there is none, rather than
// return a position or keep searching.
TEST(WindowCutting, BlankImageHasNoWindows)
{
    std::vector<uint8_t> blank(200 * 200, 255), mask(200 * 200);
    std::vector<uint32_t> sums(201 * 201);
    foreground_map map = {200, 200, mask.data(), sums.data(), 0, 0, 0};
    find_foreground(blank.data(), 200, 200, &map);
    EXPECT_EQ(map.count, 0);
    int left, top;
    EXPECT_FALSE(nearest_valid_window(&map, 50, 50, &left, &top));
    finger_random r;
    random_seed(&r, 1);
    EXPECT_FALSE(enrollment_window(&map, 0, 0, &r, &left, &top));
    EXPECT_FALSE(probe_window(&map, &r, &left, &top));
    int lefts[4], tops[4];
    EXPECT_EQ(valid_windows_on_grid(&map, 8, 8, lefts, tops, 4), 0);
}

} // namespace
