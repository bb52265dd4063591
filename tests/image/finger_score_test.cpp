// Finger quality score: the score of clean ridges and of a blank frame, the
// size and argument refusals, the scaling threshold, the valid mask and its
// hole filling, the clipped mean filter, and allocation failures.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "image/image_quality.h"
#include "ridge_patterns.h"

namespace {

using ridge::ImagePool;

constexpr int32_t kRows = 80;
constexpr int32_t kCols = 64;
constexpr int32_t kUntouched = -99;

struct ScoreRow {
    const char* name;
    int32_t cols, rows;
    std::function<std::vector<uint8_t>()> image; // empty: null image
    int32_t expected_ret;
    int32_t quality_lo, quality_hi; // when the result is 0
};
void PrintTo(const ScoreRow& r, std::ostream* os) { *os << r.name; }

class FingerScore : public ImagePool, public ::testing::WithParamInterface<ScoreRow> {};

TEST_P(FingerScore, ScoresOrRefuses)
{
    const ScoreRow& r = GetParam();
    std::vector<uint8_t> image = r.image ? r.image() : std::vector<uint8_t>();
    int32_t quality = kUntouched, textured = kUntouched;
    ASSERT_EQ(finger_score(r.image ? image.data() : nullptr, nullptr, nullptr, nullptr, r.cols, r.rows, &quality,
                           &textured),
              r.expected_ret);
    if (r.expected_ret != 0) {
        EXPECT_EQ(quality, kUntouched);
        EXPECT_EQ(textured, kUntouched);
        return;
    }
    EXPECT_GE(quality, r.quality_lo);
    EXPECT_LE(quality, r.quality_hi);
    EXPECT_GE(textured, 0);
    EXPECT_LE(textured, 100);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, FingerScore,
    ::testing::Values(
        ScoreRow{"parallel_ridges_score_97", kCols, kRows, [] { return ridge::stripes(kRows, kCols, 60.0, 8.0); }, 0,
                 97, 97},
        ScoreRow{"blank_frame_scores_2", kCols, kRows, [] { return ridge::uniform(kRows, kCols, 255); }, 0, 2, 2},
        ScoreRow{"noise_scores_low", kCols, kRows, [] { return ridge::noise(kRows, kCols, 5); }, 0, 0, 40},
        ScoreRow{"twenty_four_rows_score_without_blocks", kCols, 24,
                 [] { return ridge::stripes(24, kCols, 60.0, 8.0); }, 0, 2, 2},
        ScoreRow{"twenty_three_rows_refused", kCols, 23, [] { return ridge::stripes(23, kCols, 60.0, 8.0); }, 2, 0, 0},
        ScoreRow{"sixteen_bit_size_refused", 256, 128, [] { return ridge::uniform(128, 256, 0); }, 2, 0, 0},
        ScoreRow{"zero_width_refused", 0, kRows, [] { return ridge::uniform(kRows, 1, 0); }, 2, 0, 0},
        ScoreRow{"null_image_refused", kCols, kRows, nullptr, 2, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// With a caller's mask, the valid percentage comes in through `textured`:
// a valid area 16 points above the textured one leaves the score unscaled,
// 17 points scale it.
struct ScaleRow {
    const char* name;
    int32_t valid_above_textured;
    bool scaled;
};
void PrintTo(const ScaleRow& r, std::ostream* os) { *os << r.name; }

class FingerScoreScaling : public ImagePool, public ::testing::WithParamInterface<ScaleRow> {};

TEST_P(FingerScoreScaling, ScalesOnlyAboveSixteenPoints)
{
    const ScaleRow& r = GetParam();
    // Ridges on the upper half only: about half the frame is textured.
    std::vector<uint8_t> image = ridge::stripes(kRows, kCols, 60.0, 8.0);
    for (int32_t i = kRows / 2 * kCols; i < kRows * kCols; ++i)
        image[i] = 128;
    std::vector<uint8_t> mask(kRows * kCols, 1);
    std::vector<int16_t> gx(kRows * kCols), gy(kRows * kCols);
    const int32_t seg = fp_image_seg(image.data(), reinterpret_cast<uint16_t*>(gx.data()),
                                     reinterpret_cast<uint16_t*>(gy.data()), kCols, kRows);
    ASSERT_GT(seg, 20);
    ASSERT_LT(seg, 80);
    const int32_t coherence = ridge_coherence_score(image.data(), mask.data(), gx.data(), gy.data(), kCols, kRows);
    int32_t quality = 0, textured = seg + r.valid_above_textured;
    ASSERT_EQ(finger_score(image.data(), mask.data(), gx.data(), gy.data(), kCols, kRows, &quality, &textured), 0);
    EXPECT_EQ(textured, seg);
    const int32_t valid = seg + r.valid_above_textured;
    int32_t expected = coherence - 2;
    if (r.scaled)
        expected = (expected * seg / valid) * seg / valid;
    EXPECT_EQ(quality, expected ? expected - 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Rows, FingerScoreScaling,
                         ::testing::Values(ScaleRow{"sixteen_points_unscaled", 16, false},
                                           ScaleRow{"seventeen_points_scaled", 17, true},
                                           ScaleRow{"equal_areas_unscaled", 0, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ImagePool, ValidAreaFillsSingleHolesButCountsThem)
{
    std::vector<uint8_t> image(25, 100);
    image[12] = 255; // centre of 5 x 5
    std::vector<uint8_t> mask(25, 9);
    EXPECT_EQ(valid_area_percent(image.data(), mask.data(), 5, 5), 96);
    for (uint8_t m : mask)
        EXPECT_EQ(m, 1);
}

TEST_F(ImagePool, InvalidNeighbourRemovesTheGradient)
{
    const std::vector<uint8_t> image = ridge::stripes(kRows, kCols, 60.0, 8.0);
    std::vector<uint8_t> mask(kRows * kCols, 1);
    mask[40 * kCols + 30] = 0;
    std::vector<int16_t> gx(kRows * kCols), gy(kRows * kCols);
    ridge_coherence_score(image.data(), mask.data(), gx.data(), gy.data(), kCols, kRows);
    for (int32_t y = 39; y <= 41; ++y)
        for (int32_t x = 29; x <= 31; ++x) {
            EXPECT_EQ(gx[y * kCols + x], 0);
            EXPECT_EQ(gy[y * kCols + x], 0);
        }
    EXPECT_NE(gx[40 * kCols + 33] | gy[40 * kCols + 33], 0);
}

struct MeanRow {
    const char* name;
    int32_t cols, rows, k;
};
void PrintTo(const MeanRow& r, std::ostream* os) { *os << r.name; }

class MeanFilter : public ImagePool, public ::testing::WithParamInterface<MeanRow> {};

TEST_P(MeanFilter, MeansOverTheClippedWindow)
{
    const MeanRow& r = GetParam();
    const std::vector<uint8_t> bytes = ridge::noise(r.rows, r.cols, 11);
    std::vector<uint16_t> src(bytes.size()), dst(bytes.size());
    for (size_t i = 0; i < bytes.size(); ++i)
        src[i] = static_cast<uint16_t>(bytes[i] * 8);
    ASSERT_EQ(mean_filteru16(src.data(), dst.data(), r.cols, r.rows, r.k), 0);
    const int32_t h = r.k / 2;
    for (int32_t y = 0; y < r.rows; ++y)
        for (int32_t x = 0; x < r.cols; ++x) {
            uint32_t sum = 0, count = 0;
            for (int32_t yy = y - h; yy <= y + h; ++yy)
                for (int32_t xx = x - h; xx <= x + h; ++xx)
                    if (yy >= 0 && yy < r.rows && xx >= 0 && xx < r.cols) {
                        sum += src[yy * r.cols + xx];
                        ++count;
                    }
            ASSERT_EQ(dst[y * r.cols + x], sum / count) << y << "," << x;
        }
}

INSTANTIATE_TEST_SUITE_P(Rows, MeanFilter,
                         ::testing::Values(MeanRow{"sensor_window_15", kCols, kRows, 15},
                                           MeanRow{"window_wider_than_image", 9, 6, 15},
                                           MeanRow{"three_by_three", 10, 7, 3}, MeanRow{"single_pixel", 1, 1, 15}),
                         [](const auto& info) { return std::string(info.param.name); });

// Pool sizes: none of the score's buffers / its own buffers but not the mean
// filter's. Neither reports a quality.
struct ShortPoolRow {
    const char* name;
    int32_t pool_bytes;
};
void PrintTo(const ShortPoolRow& r, std::ostream* os) { *os << r.name; }

class FingerScoreShortPool : public ImagePool, public ::testing::WithParamInterface<ShortPoolRow> {};

TEST_P(FingerScoreShortPool, ReportsTheFailure)
{
    use_pool(GetParam().pool_bytes);
    const std::vector<uint8_t> image = ridge::stripes(kRows, kCols, 60.0, 8.0);
    int32_t quality = kUntouched, textured = kUntouched;
    EXPECT_EQ(finger_score(image.data(), nullptr, nullptr, nullptr, kCols, kRows, &quality, &textured), 3);
    EXPECT_EQ(quality, kUntouched);
    EXPECT_EQ(textured, kUntouched);
}

// The three planes take 5 x 5120 bytes plus headers; the mean filter's
// column sums need 256 more.
INSTANTIATE_TEST_SUITE_P(Rows, FingerScoreShortPool,
                         ::testing::Values(ShortPoolRow{"no_room_for_planes", 4096},
                                           ShortPoolRow{"no_room_for_the_mean_filter", 5 * 5120 + 3 * 64 + 64}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ImagePool, SegmentationFailureIsNotAPercentage)
{
    use_pool(256);
    const std::vector<uint8_t> image = ridge::stripes(kRows, kCols, 60.0, 8.0);
    std::vector<uint16_t> a(kRows * kCols), b(kRows * kCols);
    EXPECT_EQ(fp_image_seg(image.data(), a.data(), b.data(), kCols, kRows), kSegFailed);
}

} // namespace
