// Dry and wet finger analysis: empty masks, clear ridges, flat dark smears,
// the replicated mask frame, small dry islands, refusals and allocation
// failures.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "image/image_quality.h"
#include "ridge_patterns.h"

namespace {

using ridge::ImagePool;

constexpr int32_t kRows = 84;
constexpr int32_t kCols = 68;
// Lies outside the 0 to 100 range of both results, so an output that was not written fails even a
// lower bound of 0, and the refusal tests can tell "left alone" from "reported zero".
constexpr int32_t kUntouched = -99;

struct DryRow {
    const char* name;
    // The rows hold functions and not pixels, so each test builds its own planes; the mask in
    // particular must be a fresh copy because the call rewrites its frame.
    std::function<std::vector<uint8_t>()> image;
    std::function<std::vector<uint8_t>()> finger;
    int32_t coverage_lo, coverage_hi;
    int32_t wet_lo, wet_hi;
};
void PrintTo(const DryRow& r, std::ostream* os) { *os << r.name; }

std::vector<uint8_t> full_mask() { return std::vector<uint8_t>(kRows * kCols, 1); }

// A dark smear over the middle of a ridged frame.
std::vector<uint8_t> smeared_ridges()
{
    std::vector<uint8_t> image = ridge::stripes(kRows, kCols, 30.0, 8.0, 70.0, 140.0);
    // The smear covers 44 x 40 = 1760 of the 84 x 68 = 5712 pixels, about 31 %, which is why the
    // table accepts a wet ratio of 15 to 45 for this image.
    for (int32_t y = 20; y < 64; ++y)
        for (int32_t x = 14; x < 54; ++x)
            image[y * kCols + x] = 40;
    return image;
}

class DryCoverage : public ImagePool, public ::testing::WithParamInterface<DryRow> {};

TEST_P(DryCoverage, ReportsCoverageAndWetRatio)
{
    const DryRow& r = GetParam();
    const std::vector<uint8_t> image = r.image();
    std::vector<uint8_t> finger = r.finger();
    std::vector<uint8_t> dry(kRows * kCols, 0);
    int32_t coverage = kUntouched, wet = kUntouched;
    ASSERT_EQ(calculate_dry_coverage_(image.data(), kRows, kCols, finger.data(), dry.data(), &coverage, &wet), 0);
    EXPECT_GE(coverage, r.coverage_lo);
    EXPECT_LE(coverage, r.coverage_hi);
    EXPECT_GE(wet, r.wet_lo);
    EXPECT_LE(wet, r.wet_hi);
    // The mask is read after the call, so the dry map is held against the mask with its replicated
    // frame and not against the one passed in.
    for (size_t i = 0; i < dry.size(); ++i) {
        if (dry[i]) {
            ASSERT_TRUE(finger[i]) << "dry outside the finger at " << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, DryCoverage,
    ::testing::Values(
        DryRow{"empty_mask_reports_nothing", [] { return ridge::stripes(kRows, kCols, 30.0, 8.0); },
               [] { return std::vector<uint8_t>(kRows * kCols, 0); }, 0, 0, 0, 0},
        DryRow{"clear_ridges_are_all_dry", [] { return ridge::stripes(kRows, kCols, 30.0, 8.0); }, full_mask, 100, 100,
               0, 0},
        DryRow{"flat_dark_finger_is_wet", [] { return ridge::uniform(kRows, kCols, 50); }, full_mask, 100, 100, 90,
               100},
        DryRow{"smear_in_ridges_is_partly_wet", smeared_ridges, full_mask, 100, 100, 15, 45}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ImagePool, DryAnalysisReplicatesTheMaskFrame)
{
    const std::vector<uint8_t> image = ridge::stripes(kRows, kCols, 30.0, 8.0);
    std::vector<uint8_t> finger(kRows * kCols, 0);
    // Only the inner pixels are set and the two-pixel frame stays 0, so a 1 found there later must
    // have been written by the call. The pattern changes along both axes, which exposes a copy
    // from the wrong row or column.
    for (int32_t y = 2; y < kRows - 2; ++y)
        for (int32_t x = 2; x < kCols - 2; ++x)
            finger[y * kCols + x] = (x + y) % 3 ? 1 : 0;
    std::vector<uint8_t> dry(kRows * kCols, 0);
    int32_t coverage = 0, wet = 0;
    ASSERT_EQ(calculate_dry_coverage_(image.data(), kRows, kCols, finger.data(), dry.data(), &coverage, &wet), 0);
    for (int32_t y = 0; y < kRows; ++y) {
        // Frame rows take the nearest inner row: 0 and 1 map to 2, 82 and 83 map to 81. With the
        // same clamp on columns, pixel (0, 0) must equal (2, 2), where 4 % 3 = 1 gives 1.
        const int32_t yy = y < 2 ? 2 : (y >= kRows - 2 ? kRows - 3 : y);
        for (int32_t x = 0; x < kCols; ++x) {
            const int32_t xx = x < 2 ? 2 : (x >= kCols - 2 ? kCols - 3 : x);
            ASSERT_EQ(finger[y * kCols + x], (xx + yy) % 3 ? 1 : 0) << y << "," << x;
        }
    }
}

// A dry island smaller than 5 x 5 in a flat smear vanishes in the opening.
TEST_F(ImagePool, SmallDryIslandsVanish)
{
    std::vector<uint8_t> image = ridge::uniform(kRows, kCols, 50);
    for (int32_t y = 40; y < 43; ++y)
        for (int32_t x = 30; x < 33; ++x)
            image[y * kCols + x] = (x + y) % 2 ? 200 : 10;
    std::vector<uint8_t> finger = full_mask();
    std::vector<uint8_t> dry(kRows * kCols, 0);
    int32_t coverage = 0, wet = 0;
    ASSERT_EQ(calculate_dry_coverage_(image.data(), kRows, kCols, finger.data(), dry.data(), &coverage, &wet), 0);
    // The same floor as the flat dark finger in the table: the nine contrasting pixels must not
    // pull the smear out of the wet range.
    EXPECT_GE(wet, 90);
}

struct RefuseRow {
    const char* name;
    int32_t rows, cols;
    bool null_image, null_result;
};
void PrintTo(const RefuseRow& r, std::ostream* os) { *os << r.name; }

class DryCoverageRefusal : public ImagePool, public ::testing::WithParamInterface<RefuseRow> {};

TEST_P(DryCoverageRefusal, RefusesBeforeAnyWork)
{
    const RefuseRow& r = GetParam();
    // The buffers keep their full size whatever the row claims, so the only thing wrong in each
    // row is the one argument it names.
    std::vector<uint8_t> image(kRows * kCols, 50), finger(kRows * kCols, 1), dry(kRows * kCols, 0);
    int32_t coverage = kUntouched, wet = kUntouched;
    EXPECT_EQ(calculate_dry_coverage_(r.null_image ? nullptr : image.data(), r.rows, r.cols, finger.data(), dry.data(),
                                      &coverage, r.null_result ? nullptr : &wet),
              -1);
    // In the null_result row the coverage pointer is valid, so this also requires the second
    // result pointer to be checked before the first result is stored.
    EXPECT_EQ(coverage, kUntouched);
    EXPECT_EQ(finger, std::vector<uint8_t>(kRows * kCols, 1));
}

INSTANTIATE_TEST_SUITE_P(Rows, DryCoverageRefusal,
                         ::testing::Values(RefuseRow{"null_image", kRows, kCols, true, false},
                                           RefuseRow{"null_result", kRows, kCols, false, true},
                                           RefuseRow{"three_rows", 3, kCols, false, false},
                                           RefuseRow{"three_columns", kRows, 3, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ImagePool, DryAnalysisWithoutPlanesWritesNoResult)
{
    // 16 KiB is 16384 bytes, less than three byte planes of 5712 pixels (17136). The expected 3
    // sets this failure apart from the -1 for refused arguments.
    use_pool(16 * 1024);
    const std::vector<uint8_t> image = ridge::uniform(kRows, kCols, 50);
    std::vector<uint8_t> finger = full_mask(), dry(kRows * kCols, 0);
    int32_t coverage = kUntouched, wet = kUntouched;
    EXPECT_EQ(calculate_dry_coverage_(image.data(), kRows, kCols, finger.data(), dry.data(), &coverage, &wet), 3);
    EXPECT_EQ(coverage, kUntouched);
    EXPECT_EQ(wet, kUntouched);
}

} // namespace
