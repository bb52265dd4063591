// Border extension by block prediction and quarter turns.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "base/alg_state.h"
#include "image/image_extend.h"
#include "ridge_patterns.h"

namespace {

using ridge::ImagePool;
using ImageExtend = ImagePool;

std::vector<uint8_t> extend(const std::vector<uint8_t>& img, int32_t rows, int32_t cols)
{
    std::vector<uint8_t> out(static_cast<size_t>((rows + 4) * (cols + 4)));
    EXPECT_EQ(img_extend_ex(img.data(), rows, cols, out.data()), 0);
    return out;
}

// g(k) for diagonal patterns: a sine of period 7, far from symmetric.
uint8_t diagonal_value(int32_t k) { return static_cast<uint8_t>(std::lround(128.0 + 100.0 * std::sin(2.0 * M_PI * k / 7.0 + 0.3))); }

TEST_F(ImageExtend, UniformImageStaysUniform)
{
    for (const auto& [rows, cols] : {std::pair{80, 64}, std::pair{64, 64}, std::pair{5, 6}}) {
        for (uint8_t v : {0, 93, 255}) {
            const auto out = extend(ridge::uniform(rows, cols, v), rows, cols);
            EXPECT_EQ(out, ridge::uniform(rows + 4, cols + 4, v)) << rows << "x" << cols;
        }
    }
}

// Diagonal stripes continue across the new border in their own direction:
// every new pixel is the pattern's value at its position, not a copy of the
// edge pixel. Only the 4 x 4 corners differ: the first and last row of each
// pass copy their nearest pixel, and the rows beside them predict from
// blocks that include those copies.
TEST_F(ImageExtend, DiagonalStripesContinueAcrossTheBorder)
{
    const int32_t rows = ridge::kRows, cols = ridge::kCols;
    for (int32_t slope : {1, -1}) {
        std::vector<uint8_t> img(static_cast<size_t>(rows * cols));
        for (int32_t y = 0; y < rows; ++y)
            for (int32_t x = 0; x < cols; ++x)
                img[static_cast<size_t>(y * cols + x)] = diagonal_value(x + slope * y);
        const auto out = extend(img, rows, cols);
        for (int32_t y = 0; y < rows + 4; ++y)
            for (int32_t x = 0; x < cols + 4; ++x) {
                const bool corner = (y < 4 || y >= rows) && (x < 4 || x >= cols);
                if (!corner) {
                    ASSERT_EQ(out[static_cast<size_t>(y * (cols + 4) + x)], diagonal_value((x - 2) + slope * (y - 2)))
                        << "slope " << slope << " at " << y << "," << x;
                }
            }
    }
}

TEST(EdgeBlockSad, SumOfNineAbsoluteDifferences)
{
    const std::vector<uint8_t> img = {0, 10, 20, 30, 5, 15, 25, 35, 100, 110, 120, 130, 1, 2, 3, 4};
    // Blocks at (0, 0) and (1, 1) of a 4 x 4 image.
    EXPECT_EQ(edge_block_sad(img.data(), 4, 0, 0, 1, 1), 15 + 15 + 15 + 105 + 105 + 105 + 98 + 107 + 116);
    EXPECT_EQ(edge_block_sad(img.data(), 4, 1, 1, 0, 0), edge_block_sad(img.data(), 4, 0, 0, 1, 1));
}

// Of equally good candidates the one visited first wins: the smaller shift,
// then the smaller (most negative) row offset. Images of 0 and 1 make ties
// common; the choice must be the first candidate, in that order, with the
// lowest score.
TEST(EdgeBlockSearch, FirstVisitedOfEqualCandidatesWins)
{
    const int32_t rows = 12, cols = 9;
    int32_t ties = 0;
    for (uint32_t seed = 1; seed <= 200; ++seed) {
        const auto img = ridge::noise(rows, cols, seed, 0, 1);
        for (int32_t t = 0; t + 2 < rows; ++t) {
            for (bool right : {false, true}) {
                int32_t best = 1530, count = 0;
                edge_block_choice expected{-9, -9};
                for (int32_t s = 1; s <= 3; ++s)
                    for (int32_t d = -3; d <= 3; ++d) {
                        if (t + d < 0 || t + d + 2 > rows - 1)
                            continue;
                        const int32_t score =
                            edge_block_sad(img.data(), cols, t, right ? cols - 3 : 0, t + d, right ? cols - 3 - s : s);
                        if (score < best)
                            best = score, expected = {s, d}, count = 1;
                        else if (score == best)
                            ++count;
                    }
                ties += count > 1;
                edge_block_choice choice{-9, -9};
                edge_block_search(img.data(), rows, cols, t, right, &choice);
                ASSERT_EQ(choice.shift, expected.shift) << seed << " t " << t;
                ASSERT_EQ(choice.offset, expected.offset) << seed << " t " << t;
            }
        }
    }
    EXPECT_GT(ties, 1000);
}

// In a uniform image every candidate scores 0: the first one visited wins
// (shift 1, the most negative offset that keeps its rows inside), on both
// sides.
TEST(EdgeBlockSearchUniform, FirstCandidateOnBothSides)
{
    const auto img = ridge::uniform(12, 9, 50);
    for (const auto& [t, offset] : {std::pair{5, -3}, std::pair{1, -1}, std::pair{0, 0}}) {
        for (bool right : {false, true}) {
            edge_block_choice choice{0, 0};
            edge_block_search(img.data(), 12, 9, t, right, &choice);
            EXPECT_EQ(choice.shift, 1);
            EXPECT_EQ(choice.offset, offset) << t;
        }
    }
}

// The first and last rows copy their nearest pixel; the others copy the
// pixel beside the best match.
TEST(ExtendColumnsOnce, EndRowsCopyTheirNeighbourOthersFollowTheMatch)
{
    const int32_t rows = 9, cols = 8;
    const auto img = ridge::noise(rows, cols, 12);
    std::vector<uint8_t> out(static_cast<size_t>(rows * (cols + 2)));
    extend_columns_once(img.data(), rows, cols, out.data());
    for (int32_t y : {0, rows - 1}) {
        EXPECT_EQ(out[static_cast<size_t>(y * (cols + 2))], img[static_cast<size_t>(y * cols)]);
        EXPECT_EQ(out[static_cast<size_t>(y * (cols + 2) + cols + 1)], img[static_cast<size_t>(y * cols + cols - 1)]);
    }
    for (int32_t y = 0; y < rows; ++y)
        for (int32_t x = 0; x < cols; ++x)
            EXPECT_EQ(out[static_cast<size_t>(y * (cols + 2) + x + 1)], img[static_cast<size_t>(y * cols + x)]);

    // Every row alike; columns 2..4 repeat columns 0..2, so the best left
    // match has shift 2 and the new pixel is column 1's (200), not the edge
    // pixel (10). On the right, columns 3..5 repeat columns 5..7 (shift 2),
    // so the new pixel is column 6's.
    const std::vector<uint8_t> row = {10, 200, 10, 200, 10, 200, 10, 200};
    std::vector<uint8_t> bars;
    for (int32_t y = 0; y < rows; ++y)
        bars.insert(bars.end(), row.begin(), row.end());
    extend_columns_once(bars.data(), rows, cols, out.data());
    for (int32_t y = 1; y < rows - 1; ++y) {
        EXPECT_EQ(out[static_cast<size_t>(y * (cols + 2))], 200) << y;
        EXPECT_EQ(out[static_cast<size_t>(y * (cols + 2) + cols + 1)], 10) << y;
    }
}

// In this 8 x 4 image no left candidate of row 4 scores below 1530, so the
// choice of row 3 (offset +2) stays in force, and rows 5 and 6 reuse it.
// For row 6 it points at row 8, past the image: the row is held at the last
// one instead of reading outside (exact-size buffer under the address
// sanitizer).
TEST(ExtendColumnsOnce, CarriedChoiceNeverReadsOutsideTheImage)
{
    const std::vector<uint8_t> img = {0, 255, 0, 0, 0, 0, 0, 255, 0, 255, 0, 255, 0, 0, 0, 255,
                                      0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 0, 0, 255, 0, 0, 255};
    std::vector<uint8_t> out(8 * 6);
    extend_columns_once(img.data(), 8, 4, out.data());
    EXPECT_EQ(out[6 * 6 + 0], img[7 * 4 + 0]);
    EXPECT_EQ(out[5 * 6 + 0], img[7 * 4 + 0]);
}

TEST_F(ImageExtend, QuarterTurnsAndRoundTrip)
{
    const std::vector<uint8_t> src = {1, 2, 3, 4, 5, 6}; // 2 x 3
    std::vector<uint8_t> out(6);
    ASSERT_EQ(rot_img(src.data(), 2, 3, 1, out.data()), 0);
    EXPECT_EQ(out, (std::vector<uint8_t>{4, 1, 5, 2, 6, 3}));
    ASSERT_EQ(rot_img(src.data(), 2, 3, 0, out.data()), 0);
    EXPECT_EQ(out, (std::vector<uint8_t>{3, 6, 2, 5, 1, 4}));
    EXPECT_EQ(rot_img(src.data(), 2, 3, 2, out.data()), 2);

    for (const auto& [rows, cols] : {std::pair{80, 64}, std::pair{7, 5}, std::pair{1, 9}}) {
        auto img = ridge::noise(rows, cols, 3);
        const auto original = img;
        ASSERT_EQ(rot_img(img.data(), rows, cols, 1, img.data()), 0);
        ASSERT_EQ(rot_img(img.data(), cols, rows, 0, img.data()), 0);
        EXPECT_EQ(img, original) << rows << "x" << cols;
        // Four clockwise turns also come back.
        for (int32_t k = 0; k < 4; ++k)
            ASSERT_EQ(rot_img(img.data(), k % 2 ? cols : rows, k % 2 ? rows : cols, 1, img.data()), 0);
        EXPECT_EQ(img, original) << rows << "x" << cols;
    }
}

// The work buffers follow the image's own size, not the configured expanded
// size (which is not even set here): 64 x 64, 80 x 64 and larger images grow
// into exact-size buffers, and the source may be the destination.
TEST_F(ImageExtend, SizedFromTheImageNotTheConfiguredSize)
{
    ASSERT_EQ(g_alg.expand_image_size, 0u);
    for (const auto& [rows, cols] : {std::pair{64, 64}, std::pair{80, 64}, std::pair{100, 90}, std::pair{3, 2}}) {
        const auto img = ridge::stripes(rows, cols, 30.0, 8.0);
        const auto out = extend(img, rows, cols);
        std::vector<uint8_t> in_place(out.size());
        std::copy(img.begin(), img.end(), in_place.begin());
        ASSERT_EQ(img_extend_ex(in_place.data(), rows, cols, in_place.data()), 0);
        EXPECT_EQ(in_place, out) << rows << "x" << cols;
        // The original image sits in the middle.
        for (int32_t y = 0; y < rows; ++y)
            for (int32_t x = 0; x < cols; ++x)
                ASSERT_EQ(out[static_cast<size_t>((y + 2) * (cols + 4) + x + 2)], img[static_cast<size_t>(y * cols + x)]);
    }
}

// A failure of any inner step is returned and leaves the destination as it
// was; every pool size either grows the image correctly or fails cleanly.
TEST_F(ImageExtend, InnerFailuresArePassedUp)
{
    const auto img = ridge::stripes(ridge::kRows, ridge::kCols, 60.0, 9.0);
    const auto expected = extend(img, ridge::kRows, ridge::kCols);
    int32_t failed = 0, grown = 0;
    for (int32_t pool = 200; pool <= 13000; pool += 100) {
        use_pool(pool);
        std::vector<uint8_t> dst(expected.size(), 0x33);
        const int32_t result = img_extend_ex(img.data(), ridge::kRows, ridge::kCols, dst.data());
        if (result == 3) {
            ++failed;
            ASSERT_EQ(dst, std::vector<uint8_t>(expected.size(), 0x33)) << pool;
        } else {
            ++grown;
            ASSERT_EQ(result, 0) << pool;
            ASSERT_EQ(dst, expected) << pool;
        }
        ASSERT_EQ(vx_memory_in_use(), 0) << pool;
    }
    EXPECT_GT(failed, 50); // the outer buffer fits from about 5.8 KB, the steps need up to twice that
    EXPECT_GT(grown, 0);
}

TEST_F(ImageExtend, ApiEntryChecksTheExpandedBuffer)
{
    const auto img = ridge::noise(ridge::kRows, ridge::kCols, 19);
    const auto expected = extend(img, ridge::kRows, ridge::kCols);
    std::vector<uint8_t> dst(expected.size(), 1);
    ASSERT_EQ(vx_image_extend(img.data(), ridge::kRows, ridge::kCols, 84, 68, dst.data()), 0);
    EXPECT_EQ(dst, expected);

    std::vector<uint8_t> small(68 * 68, 1);
    EXPECT_EQ(vx_image_extend(img.data(), ridge::kRows, ridge::kCols, 68, 68, small.data()), 2);
    EXPECT_EQ(small, std::vector<uint8_t>(68 * 68, 1));
    EXPECT_EQ(vx_image_extend(nullptr, ridge::kRows, ridge::kCols, 84, 68, dst.data()), 2);
    EXPECT_EQ(vx_image_extend(img.data(), 0, ridge::kCols, 84, 68, dst.data()), 2);
    EXPECT_EQ(img_extend(img.data(), ridge::kRows, -1, dst.data()), 2);
    EXPECT_EQ(img_extend_ex(img.data(), 40000, 2, dst.data()), 2);
    use_pool(1000);
    EXPECT_EQ(vx_image_extend(img.data(), ridge::kRows, ridge::kCols, 84, 68, dst.data()), 3);
}

} // namespace
