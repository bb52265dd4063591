// Ridge orientation map and oriented line filters: direction bins, the
// polynomial arctangent against atan2, orientation codes of stripe patterns
// and their quarter turns, the line filters on straight ridges, and the
// failures vx_orient_filter must report.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "image/image_extend.h"
#include "image/orientation.h"
#include "ridge_patterns.h"

namespace {

using ridge::ImagePool;

struct BinRow {
    int32_t code;
    int32_t bin;
    int32_t across;
};

class OrientationBin : public ::testing::TestWithParam<BinRow> {};

TEST_P(OrientationBin, FifteenDegreeBins)
{
    const BinRow& r = GetParam();
    EXPECT_EQ(orientation_bin(static_cast<uint8_t>(r.code)), r.bin);
    EXPECT_EQ(orientation_bin_across(static_cast<uint8_t>(r.code)), r.across);
}

INSTANTIATE_TEST_SUITE_P(Rows, OrientationBin,
                         ::testing::Values(BinRow{0, 0, 6}, BinRow{7, 0, 6}, BinRow{8, 1, 7}, BinRow{22, 1, 7},
                                           BinRow{23, 2, 8}, BinRow{45, 3, 9}, BinRow{90, 6, 0},
                                           BinRow{135, 9, 3}, BinRow{172, 11, 5}, BinRow{173, 0, 6},
                                           BinRow{179, 0, 6}, BinRow{180, 0, 6}),
                         [](const auto& info) { return "code" + std::to_string(info.param.code); });

// The line kernels run through the centre, symmetric, one step apart.
TEST(LineOffsetTable, TapsAreSymmetricLinesThroughTheCentre)
{
    for (int32_t b = 0; b < 12; ++b) {
        const line_tap* t = line_offset_table[b];
        EXPECT_EQ(t[3].dx, 0);
        EXPECT_EQ(t[3].dy, 0);
        for (int32_t k = 0; k < 3; ++k) {
            EXPECT_EQ(t[k].dx, -t[6 - k].dx) << b;
            EXPECT_EQ(t[k].dy, -t[6 - k].dy) << b;
            EXPECT_LE(std::abs(t[k].dx - t[k + 1].dx), 1) << b;
            EXPECT_LE(std::abs(t[k].dy - t[k + 1].dy), 1) << b;
        }
        // The outer tap points along the bin's direction (doubled angle
        // folded back): within 12 degrees of b * 15.
        const double angle = std::atan2(t[6].dy, t[6].dx) * 180.0 / M_PI;
        double diff = std::fmod(angle - b * 15.0 + 360.0 + 90.0, 180.0) - 90.0;
        EXPECT_LE(std::fabs(diff), 12.0) << b;
    }
}

// The polynomial arctangent stays within 0.01 degree of atan2.
TEST(OrientationAngle, AgreesWithAtan2)
{
    std::mt19937 random(5);
    std::uniform_int_distribution<int32_t> value(-100000000, 100000000);
    for (int i = 0; i < 20000; ++i) {
        const int32_t x = value(random) >> (i % 20);
        const int32_t y = value(random) >> (i % 17);
        double expected = std::atan2(static_cast<double>(y), static_cast<double>(x)) * 180.0 / M_PI;
        if (expected < 0.0)
            expected += 360.0;
        double diff = orientation_angle(x, y) - expected;
        diff -= 360.0 * std::round(diff / 360.0);
        ASSERT_LE(std::fabs(diff), 0.01) << x << "," << y;
    }
}

struct CodeRow {
    const char* name;
    int32_t x_term;
    int32_t y_term;
    int32_t code;
};

class OrientationCode : public ::testing::TestWithParam<CodeRow> {};

TEST_P(OrientationCode, FromTheSummedTerms)
{
    const CodeRow& r = GetParam();
    EXPECT_EQ(orientation_code(r.x_term, r.y_term), r.code);
}

// X sums 2 gx gy, Y sums gx^2 - gy^2: a gradient along x only (vertical
// ridges) gives Y > 0; along y only (horizontal ridges) Y < 0.
INSTANTIATE_TEST_SUITE_P(Rows, OrientationCode,
                         ::testing::Values(CodeRow{"uniform", 0, 0, 135}, CodeRow{"vertical_ridges", 0, 5000, 90},
                                           CodeRow{"horizontal_ridges", 0, -5000, 0},
                                           CodeRow{"down_right_ridges", -5000, 0, 45},
                                           CodeRow{"down_left_ridges", 5000, 0, 135},
                                           CodeRow{"near_horizontal", 100, -5000, 179},
                                           CodeRow{"just_past_horizontal", -100, -5000, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// The map as vx_orient_filter builds it: half-size image, radius 6.
std::vector<uint8_t> orientation_map(const std::vector<uint8_t>& image, int32_t rows, int32_t cols)
{
    std::vector<uint8_t> half(static_cast<size_t>((rows / 2) * (cols / 2)));
    std::vector<uint8_t> map(image.size(), 0);
    downsample_u8(image.data(), cols, rows, half.data(), cols / 2, rows / 2, 2);
    EXPECT_EQ(vx_getOrientMap_BOX(half.data(), cols / 2, rows / 2, map.data(), cols, rows, 6), 0);
    return map;
}

int32_t code_distance(int32_t a, int32_t b)
{
    const int32_t d = std::abs(a - b) % 180;
    return d > 90 ? 180 - d : d;
}

using OrientationMap = ImagePool;

// Straight stripes at the four main directions give exactly their code
// wherever the 13 x 13 half-size window sees only filtered pixels (the
// border of the half image is sampled, not filtered), and within 2 degrees up
// to the border. A quarter turn clockwise adds 90 degrees.
void expect_codes(const std::vector<uint8_t>& map, int32_t rows, int32_t cols, int32_t code)
{
    const int32_t inner = 16;
    for (int32_t y = 0; y < rows; ++y)
        for (int32_t x = 0; x < cols; ++x) {
            const int32_t got = map[static_cast<size_t>(y * cols + x)];
            const bool interior = y >= inner && y < rows - inner && x >= inner && x < cols - inner;
            ASSERT_LE(code_distance(got, code), interior ? 0 : 2) << "code " << code << " at " << y << "," << x;
        }
}

TEST_F(OrientationMap, StripesAtTheMainDirectionsAndTheirQuarterTurns)
{
    for (int32_t direction : {0, 45, 90, 135}) {
        const auto img = ridge::stripes(ridge::kRows, ridge::kCols, direction, 8.0);
        expect_codes(orientation_map(img, ridge::kRows, ridge::kCols), ridge::kRows, ridge::kCols, direction);

        std::vector<uint8_t> turned(img.size());
        ASSERT_EQ(rot_img(img.data(), ridge::kRows, ridge::kCols, 1, turned.data()), 0);
        expect_codes(orientation_map(turned, ridge::kCols, ridge::kRows), ridge::kCols, ridge::kRows,
                     (direction + 90) % 180);
    }
}

// Oblique stripes: the interior code is within 3 degrees of the direction
// (the 3 x 3 Sobel terms bias oblique gradients slightly), before and after
// a quarter turn.
TEST_F(OrientationMap, ObliqueStripesWithinThreeDegrees)
{
    for (double direction : {15.0, 30.0, 60.0, 105.0, 160.0}) {
        const auto img = ridge::stripes(ridge::kRows, ridge::kCols, direction, 9.0);
        std::vector<uint8_t> turned(img.size());
        ASSERT_EQ(rot_img(img.data(), ridge::kRows, ridge::kCols, 1, turned.data()), 0);
        const auto map = orientation_map(img, ridge::kRows, ridge::kCols);
        const auto turned_map = orientation_map(turned, ridge::kCols, ridge::kRows);
        for (int32_t y = 8; y < ridge::kRows - 8; ++y)
            for (int32_t x = 8; x < ridge::kCols - 8; ++x) {
                ASSERT_LE(code_distance(map[static_cast<size_t>(y * ridge::kCols + x)], static_cast<int32_t>(direction)), 3)
                    << direction << " at " << y << "," << x;
                ASSERT_LE(code_distance(turned_map[static_cast<size_t>(x * ridge::kRows + (ridge::kRows - 1 - y))],
                                        static_cast<int32_t>(direction) + 90),
                          3)
                    << direction << " turned, at " << y << "," << x;
            }
    }
}

TEST_F(OrientationMap, UniformImageGivesCode135)
{
    const auto img = ridge::uniform(ridge::kRows, ridge::kCols, 90);
    EXPECT_EQ(orientation_map(img, ridge::kRows, ridge::kCols), std::vector<uint8_t>(img.size(), 135));
}

// With an odd size the last row and column are not covered by a 2 x 2 block
// and keep the zero of the map buffer; nothing is written past the map.
TEST_F(OrientationMap, OddSizesLeaveTheLastRowAndColumnAlone)
{
    const int32_t rows = 81, cols = 65;
    const auto img = ridge::stripes(rows, cols, 90.0, 8.0);
    std::vector<uint8_t> half(static_cast<size_t>(40 * 32));
    std::vector<uint8_t> map(static_cast<size_t>(rows * cols), 0);
    downsample_u8(img.data(), cols, rows, half.data(), 32, 40, 2);
    ASSERT_EQ(vx_getOrientMap_BOX(half.data(), 32, 40, map.data(), cols, rows, 6), 0);
    for (int32_t y = 0; y < rows; ++y)
        for (int32_t x = 0; x < cols; ++x)
            ASSERT_EQ(map[static_cast<size_t>(y * cols + x)], (y == rows - 1 || x == cols - 1) ? 0 : 90) << y << "," << x;
}

// A map narrower or shorter than twice the half image is written only
// inside its own bounds.
TEST_F(OrientationMap, WritesStayInsideTheMap)
{
    const auto half = ridge::stripes(20, 16, 0.0, 6.0);
    std::vector<uint8_t> map(static_cast<size_t>(30 * 25), 0xEE);
    ASSERT_EQ(vx_getOrientMap_BOX(half.data(), 16, 20, map.data(), 25, 30, 6), 0);
    EXPECT_EQ(std::count(map.begin(), map.end(), 0), 30 * 25);
}

TEST(Downsample, WeightedInteriorAndSampledBorder)
{
    std::vector<uint8_t> src(36);
    for (int32_t i = 0; i < 6; ++i)
        for (int32_t j = 0; j < 6; ++j)
            src[static_cast<size_t>(i * 6 + j)] = static_cast<uint8_t>(i * 10 + j);
    std::vector<uint8_t> dst(9, 0xEE);
    downsample_u8(src.data(), 6, 6, dst.data(), 3, 3, 2);
    EXPECT_EQ(dst, (std::vector<uint8_t>{0, 2, 4, 20, 22, 25, 50, 52, 54}));

    // Odd source sizes: the sampled rows and columns beyond the destination
    // are not written (exact-size buffer under the address sanitizer).
    std::vector<uint8_t> odd(49, 100);
    std::vector<uint8_t> small(9, 0);
    downsample_u8(odd.data(), 7, 7, small.data(), 3, 3, 2);
    EXPECT_EQ(small, std::vector<uint8_t>(9, 100));
}

TEST(SobelTerms, RampAndUntouchedOuterPixels)
{
    std::vector<uint8_t> ramp(5 * 6);
    for (int32_t y = 0; y < 5; ++y)
        for (int32_t x = 0; x < 6; ++x)
            ramp[static_cast<size_t>(y * 6 + x)] = static_cast<uint8_t>(3 * x + 50);
    std::vector<int32_t> p(30, -7), q(30, -7);
    sobel_orientation_terms(ramp.data(), p.data(), q.data(), 5, 6);
    for (int32_t y = 0; y < 5; ++y)
        for (int32_t x = 0; x < 6; ++x) {
            const bool inner = y > 0 && y < 4 && x > 0 && x < 5;
            EXPECT_EQ(p[static_cast<size_t>(y * 6 + x)], inner ? 0 : -7);
            // gx = 4 * (3 (x + 1) - 3 (x - 1)) = 24, gy = 0.
            EXPECT_EQ(q[static_cast<size_t>(y * 6 + x)], inner ? 24 * 24 : -7);
        }
}

using MeanBox = ImagePool;

TEST_F(MeanBox, WindowSumsWithZeroOutside)
{
    std::mt19937 random(3);
    std::uniform_int_distribution<int32_t> value(-3000000, 3000000);
    for (const auto& [rows, cols, radius] : {std::tuple{40, 32, 6}, std::tuple{5, 3, 4}, std::tuple{1, 1, 0}}) {
        std::vector<int32_t> src(static_cast<size_t>(rows * cols));
        for (auto& v : src)
            v = value(random);
        std::vector<int32_t> dst(src.size());
        ASSERT_EQ(vx_meanboxfilter(src.data(), rows, cols, dst.data(), radius), 0);
        for (int32_t y = 0; y < rows; ++y)
            for (int32_t x = 0; x < cols; ++x) {
                int64_t sum = 0;
                for (int32_t i = y - radius; i <= y + radius; ++i)
                    for (int32_t j = x - radius; j <= x + radius; ++j)
                        if (i >= 0 && i < rows && j >= 0 && j < cols)
                            sum += src[static_cast<size_t>(i * cols + j)];
                ASSERT_EQ(dst[static_cast<size_t>(y * cols + x)], sum) << y << "," << x;
            }
    }
}

// Sums beyond int32 wrap as 32-bit sums would, with no signed overflow.
TEST_F(MeanBox, SumsWrapAt32Bits)
{
    const std::vector<int32_t> src(9, INT32_MAX);
    std::vector<int32_t> dst(9);
    ASSERT_EQ(vx_meanboxfilter(src.data(), 3, 3, dst.data(), 1), 0);
    EXPECT_EQ(dst[4], static_cast<int32_t>(9u * static_cast<uint32_t>(INT32_MAX)));
    EXPECT_EQ(dst[0], static_cast<int32_t>(4u * static_cast<uint32_t>(INT32_MAX)));
}

TEST_F(MeanBox, BadArgumentsGiveThree)
{
    std::vector<int32_t> v(4, 1);
    EXPECT_EQ(vx_meanboxfilter(nullptr, 2, 2, v.data(), 1), 3);
    EXPECT_EQ(vx_meanboxfilter(v.data(), 0, 2, v.data(), 1), 3);
    EXPECT_EQ(vx_meanboxfilter(v.data(), 2, 2, v.data(), -1), 3);
}

// ---- line filters ----------------------------------------------------------------------

using LineFilters = ImagePool;

// Along straight ridges every tap reads the ridge's own value: the weighted
// mean, and the whole orientation filter, leave the image unchanged.
TEST_F(LineFilters, StraightStripesPassTheOrientationFilterUnchanged)
{
    for (int32_t direction : {0, 45, 90, 135}) {
        const auto img = ridge::stripes(ridge::kRows, ridge::kCols, direction, 8.0);
        std::vector<uint8_t> out(img.size());
        ASSERT_EQ(vx_orient_filter(img.data(), ridge::kRows, ridge::kCols, out.data()), 0);
        EXPECT_EQ(out, img) << direction;
    }
}

// The orientation filter smooths along the ridges: noise loses most of its
// variance, and a ridge pattern with noise comes closer to the clean one.
TEST_F(LineFilters, OrientationFilterSmoothsNoiseAlongTheRidges)
{
    const auto clean = ridge::stripes(ridge::kRows, ridge::kCols, 30.0, 9.0, 60.0);
    const auto speckle = ridge::noise(ridge::kRows, ridge::kCols, 77, 0, 60);
    std::vector<uint8_t> noisy(clean.size());
    for (size_t i = 0; i < clean.size(); ++i)
        noisy[i] = static_cast<uint8_t>(clean[i] + speckle[i] - 30 < 0 ? 0 : std::min(255, clean[i] + speckle[i] - 30));
    std::vector<uint8_t> out(clean.size());
    ASSERT_EQ(vx_orient_filter(noisy.data(), ridge::kRows, ridge::kCols, out.data()), 0);
    double before = 0.0, after = 0.0;
    for (int32_t y = 4; y < ridge::kRows - 4; ++y)
        for (int32_t x = 4; x < ridge::kCols - 4; ++x) {
            const size_t i = static_cast<size_t>(y * ridge::kCols + x);
            before += std::pow(noisy[i] - clean[i], 2);
            after += std::pow(out[i] - clean[i], 2);
        }
    EXPECT_LT(after, 0.5 * before);
}

// Near the border only the taps inside count, with their weights: with
// horizontal ridges (code 0) pixel (r, 0) is (8 v0 + 4 v1 + 2 v2 + v3) / 15.
TEST_F(LineFilters, BorderPixelsUseTheTapsInsideWithTheirWeights)
{
    const std::vector<uint8_t> row = {100, 40, 10, 250, 0, 0, 7, 200};
    std::vector<uint8_t> img;
    for (int r = 0; r < 3; ++r)
        img.insert(img.end(), row.begin(), row.end());
    const std::vector<uint8_t> map(img.size(), 0);
    std::vector<uint8_t> out(img.size());
    ASSERT_EQ(vx_gabor_hw(img.data(), 3, 8, out.data(), map.data()), 0);
    EXPECT_EQ(out[0], (8 * 100 + 4 * 40 + 2 * 10 + 250) / 15);
    EXPECT_EQ(out[1], (4 * 100 + 8 * 40 + 4 * 10 + 2 * 250 + 0) / 19);
    EXPECT_EQ(out[7], (8 * 200 + 4 * 7 + 2 * 0 + 0) / 15);
    EXPECT_EQ(out[3], (100 + 2 * 40 + 4 * 10 + 8 * 250 + 0 + 0 + 7) / 22);
    // In place gives the same.
    ASSERT_EQ(vx_gabor_hw(img.data(), 3, 8, img.data(), map.data()), 0);
    EXPECT_EQ(img, out);
}

// Horizontal ridges (code 0): the across kernel runs down the column. A row
// darker than its neighbourhood goes to 0; a bright row whose sum reaches
// 256 times the weights is held at 255.
TEST_F(LineFilters, GaborExDarkensValleysAndClampsRidges)
{
    const int32_t rows = 9, cols = 10;
    const std::vector<uint8_t> column_dark = {200, 200, 200, 200, 20, 200, 200, 200, 200};
    const std::vector<uint8_t> column_bright = {0, 0, 0, 255, 255, 255, 0, 0, 0};
    for (const auto& [column, row, expected] :
         {std::tuple{column_dark, 4, 0}, std::tuple{column_bright, 4, 255},
          std::tuple{column_bright, 1, 0}}) {
        std::vector<uint8_t> img(static_cast<size_t>(rows * cols));
        for (int32_t y = 0; y < rows; ++y)
            std::fill_n(img.begin() + y * cols, cols, column[static_cast<size_t>(y)]);
        const std::vector<uint8_t> map(img.size(), 0);
        ASSERT_EQ(vx_gaborEx(img.data(), rows, cols, map.data()), 0);
        for (int32_t x = 0; x < cols; ++x)
            EXPECT_EQ(img[static_cast<size_t>(row * cols + x)], expected) << row << "," << x;
    }
}

// Any map over any image: the valid taps always keep the weight sum
// positive, so every pixel gets a value (under the sanitizers).
TEST_F(LineFilters, GaborExOnRandomMapsNeedsNoGuard)
{
    auto img = ridge::noise(ridge::kRows, ridge::kCols, 8);
    auto map = ridge::noise(ridge::kRows, ridge::kCols, 9, 0, 180);
    ASSERT_EQ(vx_gaborEx(img.data(), ridge::kRows, ridge::kCols, map.data()), 0);
    auto tiny = ridge::noise(2, 3, 1);
    ASSERT_EQ(vx_gaborEx(tiny.data(), 2, 3, map.data()), 0);
}

// A failed orientation map or work buffer is reported with 3 and leaves the
// destination as it was.
TEST_F(LineFilters, OrientationFilterReportsFailures)
{
    const auto img = ridge::stripes(ridge::kRows, ridge::kCols, 45.0, 8.0);
    std::vector<uint8_t> dst(img.size(), 0x5A);
    // A single row leaves an empty half image, for which no map can be made.
    EXPECT_EQ(vx_orient_filter(img.data(), 1, ridge::kCols, dst.data()), 3);
    EXPECT_EQ(dst, std::vector<uint8_t>(img.size(), 0x5A));
    EXPECT_EQ(vx_orient_filter(nullptr, ridge::kRows, ridge::kCols, dst.data()), 3);

    // Pools too small for the map's own work planes, or for the filter's
    // buffers: each size fails at a different step, none writes.
    for (int32_t pool : {3000, 8000, 20000, 30000}) {
        use_pool(pool);
        EXPECT_EQ(vx_orient_filter(img.data(), ridge::kRows, ridge::kCols, dst.data()), 3) << pool;
        EXPECT_EQ(dst, std::vector<uint8_t>(img.size(), 0x5A)) << pool;
        EXPECT_EQ(vx_memory_in_use(), 0) << pool;
    }
}

} // namespace
