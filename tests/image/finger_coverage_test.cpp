// Finger coverage: argument errors, the early exit that leaves the outputs
// untouched, full and partial covers, the unwritten mask frame and the
// allocation failure.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "image/image_quality.h"
#include "ridge_patterns.h"

namespace {

using ridge::ImagePool;

constexpr int32_t kRows = 84; // expanded sensor image
constexpr int32_t kCols = 68;
constexpr uint8_t kUntouched = 7;
constexpr int32_t kUntouchedCoverage = -99;

// Ridges on the columns left of `edge`, bare sensor right of it.
std::vector<uint8_t> finger_left_of(int32_t edge)
{
    std::vector<uint8_t> image = ridge::stripes(kRows, kCols, 30.0, 8.0, 90.0, 110.0);
    for (int32_t y = 0; y < kRows; ++y)
        for (int32_t x = edge; x < kCols; ++x)
            image[y * kCols + x] = 255;
    return image;
}

struct CoverageRow {
    const char* name;
    int32_t rows, cols;
    std::function<std::vector<uint8_t>()> image; // empty: null image
    int32_t expected_ret;
    bool written;
    int32_t coverage_lo, coverage_hi;
};
void PrintTo(const CoverageRow& r, std::ostream* os) { *os << r.name; }

class Coverage : public ImagePool, public ::testing::WithParamInterface<CoverageRow> {};

TEST_P(Coverage, MeasuresOrLeavesOutputs)
{
    const CoverageRow& r = GetParam();
    std::vector<uint8_t> image = r.image ? r.image() : std::vector<uint8_t>();
    std::vector<uint8_t> mask(static_cast<size_t>(r.rows > 0 && r.cols > 0 ? r.rows * r.cols : 1), kUntouched);
    int32_t coverage = kUntouchedCoverage;
    EXPECT_EQ(calculate_coverage(r.image ? image.data() : nullptr, r.rows, r.cols, mask.data(), &coverage),
              r.expected_ret);
    if (!r.written) {
        EXPECT_EQ(coverage, kUntouchedCoverage);
        for (uint8_t m : mask)
            ASSERT_EQ(m, kUntouched);
        return;
    }
    EXPECT_GE(coverage, r.coverage_lo);
    EXPECT_LE(coverage, r.coverage_hi);
    for (int32_t y = 0; y < r.rows; ++y)
        for (int32_t x = 0; x < r.cols; ++x) {
            const bool frame = y < 2 || x < 2 || y >= r.rows - 2 || x >= r.cols - 2;
            const uint8_t m = mask[y * r.cols + x];
            if (frame)
                ASSERT_EQ(m, kUntouched) << "frame written at " << y << "," << x;
            else
                ASSERT_TRUE(m == 0 || m == 1);
        }
}

// A finger on part of the sensor: the closing grows its edge by up to five
// pixels, so the reported share lies up to about 10 points above the true one
// (50 % and 23 % of the inner area here).
INSTANTIATE_TEST_SUITE_P(
    Rows, Coverage,
    ::testing::Values(
        CoverageRow{"eight_rows", 8, kCols, [] { return ridge::uniform(8, kCols, 0); }, -2, false, 0, 0},
        CoverageRow{"eight_columns", kRows, 8, [] { return ridge::uniform(kRows, 8, 0); }, -2, false, 0, 0},
        CoverageRow{"null_image", kRows, kCols, nullptr, -1, false, 0, 0},
        CoverageRow{"blank_sensor_takes_early_exit", kRows, kCols, [] { return ridge::uniform(kRows, kCols, 255); },
                    0, false, 0, 0},
        CoverageRow{"uniform_grey_takes_early_exit", kRows, kCols, [] { return ridge::uniform(kRows, kCols, 200); },
                    0, false, 0, 0},
        CoverageRow{"uniform_two_takes_early_exit", kRows, kCols, [] { return ridge::uniform(kRows, kCols, 2); }, 0,
                    false, 0, 0},
        CoverageRow{"uniform_one_is_all_finger", kRows, kCols, [] { return ridge::uniform(kRows, kCols, 1); }, 0, true,
                    100, 100},
        CoverageRow{"uniform_zero_is_all_finger", kRows, kCols, [] { return ridge::uniform(kRows, kCols, 0); }, 0,
                    true, 100, 100},
        CoverageRow{"ridges_everywhere_report_100", kRows, kCols,
                    [] { return ridge::stripes(kRows, kCols, 30.0, 8.0, 90.0, 110.0); }, 0, true, 100, 100},
        CoverageRow{"finger_on_left_half", kRows, kCols, [] { return finger_left_of(kCols / 2); }, 0, true, 50, 62},
        CoverageRow{"finger_on_left_quarter", kRows, kCols, [] { return finger_left_of(kCols / 4); }, 0, true, 23, 36},
        CoverageRow{"nine_by_nine_is_measured", 9, 9, [] { return ridge::uniform(9, 9, 0); }, 0, true, 100, 100}),
    [](const auto& info) { return std::string(info.param.name); });

// A background pixel stays background unless the closing finds finger
// pixels near it.
TEST_F(ImagePool, CoverageClosingFillsValleysButNotBareSensor)
{
    std::vector<uint8_t> image = finger_left_of(kCols / 2);
    std::vector<uint8_t> mask(kRows * kCols, 0);
    int32_t coverage = 0;
    ASSERT_EQ(calculate_coverage(image.data(), kRows, kCols, mask.data(), &coverage), 0);
    // Valleys between ridges (bright but inside the finger) are closed...
    for (int32_t y = 10; y < kRows - 10; ++y)
        for (int32_t x = 4; x < kCols / 2 - 6; ++x)
            ASSERT_EQ(mask[y * kCols + x], 1) << y << "," << x;
    // ...bare sensor more than 5 pixels from the finger is not.
    for (int32_t y = 2; y < kRows - 2; ++y)
        for (int32_t x = kCols / 2 + 6; x < kCols - 2; ++x)
            ASSERT_EQ(mask[y * kCols + x], 0) << y << "," << x;
}

TEST_F(ImagePool, CoverageRefusesWhenThePoolIsShort)
{
    use_pool(8 * 1024);
    std::vector<uint8_t> image = ridge::uniform(kRows, kCols, 0);
    std::vector<uint8_t> mask(kRows * kCols, kUntouched);
    int32_t coverage = kUntouchedCoverage;
    EXPECT_EQ(calculate_coverage(image.data(), kRows, kCols, mask.data(), &coverage), -3);
    EXPECT_EQ(coverage, kUntouchedCoverage);
}

TEST_F(ImagePool, IntegralImageSumsRowsAndColumnsBefore)
{
    const std::vector<uint8_t> image = ridge::noise(5, 7, 3);
    std::vector<int32_t> integral(6 * 8, -1);
    ASSERT_EQ(integral_image_calc(image.data(), 7, 5, integral.data()), 0);
    for (int32_t y = 0; y <= 5; ++y)
        for (int32_t x = 0; x <= 7; ++x) {
            int32_t sum = 0;
            for (int32_t yy = 0; yy < y; ++yy)
                for (int32_t xx = 0; xx < x; ++xx)
                    sum += image[yy * 7 + xx];
            ASSERT_EQ(integral[y * 8 + x], sum);
        }
    EXPECT_EQ(integral_image_calc(nullptr, 7, 5, integral.data()), 3);
}

} // namespace
