// Block-spectrum finger presence test: the decision over the five block
// ratios, the spectra it is built on, and its outcome on synthetic frames.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <vector>

#include "base/fft_int.h"
#include "image/block_presence.h"
#include "ridge_patterns.h"

namespace {

struct DecisionRow {
    const char* name;
    int32_t ratios[kPresenceBlocks]; // top left, top right, centre, bottom left, bottom right
    int32_t expected;
};

class PresenceDecision : public ::testing::TestWithParam<DecisionRow> {};

TEST_P(PresenceDecision, Threshold6)
{
    const DecisionRow& r = GetParam();
    EXPECT_EQ(block_presence_decide(r.ratios, 6), r.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, PresenceDecision,
    ::testing::Values(DecisionRow{"uniform_all_minus_one", {-1, -1, -1, -1, -1}, 0},
                      DecisionRow{"strong_top_edge", {20, 20, 3, 3, 3}, -1},
                      DecisionRow{"strong_left_edge", {20, 3, 3, 20, 3}, -1},
                      DecisionRow{"strong_right_edge", {3, 20, 3, 3, 20}, -1},
                      DecisionRow{"strong_bottom_edge", {3, 3, 3, 20, 20}, -1},
                      DecisionRow{"strong_diagonal", {20, 3, 3, 3, 20}, 2},
                      DecisionRow{"strong_other_diagonal", {3, 20, 3, 20, 3}, 2},
                      DecisionRow{"strong_centre_and_corner", {20, 3, 20, 3, 3}, -1},
                      DecisionRow{"two_counted_not_strong", {10, 10, 3, 3, 3}, 2},
                      DecisionRow{"two_counted_one_strong", {20, 10, 3, 3, 3}, 2},
                      DecisionRow{"fifteen_is_not_strong", {15, 15, 0, 0, 0}, 2},
                      DecisionRow{"sixteen_is_strong", {16, 16, 0, 0, 0}, -1},
                      DecisionRow{"six_is_not_counted", {6, 6, 6, 6, 6}, 0},
                      DecisionRow{"centre_left_edge", {20, 3, 20, 20, 3}, -1},
                      DecisionRow{"centre_diagonal", {20, 3, 20, 3, 20}, 3},
                      DecisionRow{"three_strong_without_centre", {20, 20, 3, 20, 3}, 3},
                      DecisionRow{"three_counted_two_strong", {20, 20, 10, 3, 3}, 3},
                      DecisionRow{"one_counted", {3, 3, 40, 3, 3}, 1},
                      DecisionRow{"four_counted_edge_strong", {20, 20, 7, 7, 3}, 4},
                      DecisionRow{"five_weak", {7, 7, 7, 7, 7}, 5},
                      DecisionRow{"five_strong", {20, 20, 20, 20, 20}, 5}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- spectra ------------------------------------------------------------------------------------

TEST(SpectrumShift, SwapsOppositeQuadrants)
{
    std::vector<spectrum_pair> s(16);
    for (int32_t i = 0; i < 16; ++i)
        s[static_cast<size_t>(i)] = {i, -i};
    spectrum_shift(s.data(), 4);
    const std::vector<int32_t> expected = {10, 11, 8, 9, 14, 15, 12, 13, 2, 3, 0, 1, 6, 7, 4, 5};
    for (int32_t i = 0; i < 16; ++i) {
        EXPECT_EQ(s[static_cast<size_t>(i)].re, expected[static_cast<size_t>(i)]);
        EXPECT_EQ(s[static_cast<size_t>(i)].im, -expected[static_cast<size_t>(i)]);
    }
}

// M(r, c) reads shifted row and column i + 3 below 12 and i + 5 from 12; the
// magnitude of (3k, 4k) is 5k. Magnitudes whose square leaves int32 (a
// strong ridge block) are not wrapped.
TEST(SpectrumMagnitudes, IndexMapAndLargeMagnitudes)
{
    std::vector<spectrum_pair> s(32 * 32);
    for (int32_t r = 0; r < 32; ++r)
        for (int32_t c = 0; c < 32; ++c)
            s[static_cast<size_t>(r * 32 + c)] = {3 * (r * 32 + c), -4 * (r * 32 + c)};
    s[static_cast<size_t>(20 * 32 + 3)] = {60000, 0};
    std::vector<int32_t> m(24 * 24);
    spectrum_magnitudes(s.data(), m.data(), 32, 24);
    auto source = [](int32_t i) { return i < 12 ? i + 3 : i + 5; };
    for (int32_t r = 0; r < 24; ++r)
        for (int32_t c = 0; c < 24; ++c) {
            const int32_t k = source(r) * 32 + source(c);
            const int32_t expected = k == 20 * 32 + 3 ? 60000 : 5 * k;
            EXPECT_NEAR(m[static_cast<size_t>(r * 24 + c)], expected, 1) << r << "," << c;
        }
}

// The fixed-point 2-D transform against the double DFT of the same
// mean-removed rows and columns: within 2 % of the largest magnitude (Q7
// twiddles over five stages, two passes).
TEST(BlockFft2d, AgreesWithTheDoubleTransform)
{
    for (const auto& img : {ridge::stripes(32, 32, 30.0, 8.0), ridge::noise(32, 32, 4),
                            ridge::stripes(32, 32, 120.0, 5.0, 120.0)}) {
        std::vector<int32_t> block(img.begin(), img.end());
        std::vector<spectrum_pair> fixed(32 * 32);
        block_fft_2d(block.data(), fixed.data(), 32);

        using cd = std::complex<double>;
        std::vector<cd> ref(32 * 32);
        auto dft = [](std::vector<cd>& v) {
            std::vector<cd> out(v.size());
            const double n = static_cast<double>(v.size());
            for (size_t k = 0; k < v.size(); ++k)
                for (size_t j = 0; j < v.size(); ++j)
                    out[k] += v[j] * std::polar(1.0, -2.0 * M_PI * static_cast<double>(j * k) / n);
            v = out;
        };
        auto remove_mean = [](std::vector<cd>& v) {
            cd mean = 0;
            for (auto& x : v)
                mean += x;
            mean /= static_cast<double>(v.size());
            for (auto& x : v)
                x -= mean;
        };
        for (int32_t r = 0; r < 32; ++r) {
            std::vector<cd> row(32);
            for (int32_t c = 0; c < 32; ++c)
                row[static_cast<size_t>(c)] = block[static_cast<size_t>(r * 32 + c)];
            remove_mean(row);
            dft(row);
            for (int32_t c = 0; c < 32; ++c)
                ref[static_cast<size_t>(r * 32 + c)] = row[static_cast<size_t>(c)];
        }
        double peak = 0.0;
        for (int32_t c = 0; c < 32; ++c) {
            std::vector<cd> col(32);
            for (int32_t r = 0; r < 32; ++r)
                col[static_cast<size_t>(r)] = ref[static_cast<size_t>(r * 32 + c)];
            remove_mean(col);
            dft(col);
            for (int32_t r = 0; r < 32; ++r) {
                ref[static_cast<size_t>(r * 32 + c)] = col[static_cast<size_t>(r)];
                peak = std::max(peak, std::abs(col[static_cast<size_t>(r)]));
            }
        }
        for (size_t i = 0; i < ref.size(); ++i) {
            ASSERT_NEAR(fixed[i].re, ref[i].real(), 0.02 * peak + 40) << i;
            ASSERT_NEAR(fixed[i].im, ref[i].imag(), 0.02 * peak + 40) << i;
        }
    }
}

// fft_pairs works through scratch of its own call: the same as fft_int on
// separate arrays, every time.
TEST(FftPairs, SameAsTheFixedPointFftEveryCall)
{
    for (int32_t count : {2, 32, 128}) {
        std::vector<int32_t> re(static_cast<size_t>(count)), im(static_cast<size_t>(count));
        std::vector<spectrum_pair> pairs(static_cast<size_t>(count));
        for (int32_t i = 0; i < count; ++i) {
            re[static_cast<size_t>(i)] = (i * 37) % 251 - 100;
            im[static_cast<size_t>(i)] = (i * 11) % 13;
            pairs[static_cast<size_t>(i)] = {re[static_cast<size_t>(i)], im[static_cast<size_t>(i)]};
        }
        const auto input = pairs;
        ASSERT_EQ(fft_int(re.data(), im.data(), count), 0);
        for (int repeat = 0; repeat < 2; ++repeat) {
            auto p = input;
            fft_pairs(p.data(), count);
            for (int32_t i = 0; i < count; ++i) {
                EXPECT_EQ(p[static_cast<size_t>(i)].re, re[static_cast<size_t>(i)]);
                EXPECT_EQ(p[static_cast<size_t>(i)].im, im[static_cast<size_t>(i)]);
            }
        }
    }
}

// ---- synthetic frames ------------------------------------------------------------------------

TEST(BlockPresence, UniformFrameCountsNothing)
{
    const auto img = ridge::uniform(ridge::kRows, ridge::kCols, 140);
    int32_t ratios[kPresenceBlocks];
    block_spectrum_ratios(img.data(), ridge::kCols, ridge::kRows, ratios, 8);
    for (int32_t r : ratios)
        EXPECT_EQ(r, -1);
    EXPECT_EQ(block_presence_test(img.data(), ridge::kRows, ridge::kCols, 6, 8), 0);
}

// Ridge patterns at oblique directions and usual ridge periods light up
// every block; a quarter turn of the frame changes nothing.
TEST(BlockPresence, RidgePatternsCountEveryBlock)
{
    for (double direction : {30.0, 45.0, 70.0, 110.0, 150.0}) {
        for (double period : {6.0, 8.0, 10.0}) {
            const auto img = ridge::stripes(ridge::kRows, ridge::kCols, direction, period, 70.0);
            EXPECT_EQ(block_presence_test(img.data(), ridge::kRows, ridge::kCols, 6, 8), 5)
                << direction << " / " << period;
        }
    }
}

// Straight stripes along an axis do not count: the mean removal of every
// column transform (or row transform) cancels a pattern that does not change
// down the columns (or along the rows).
TEST(BlockPresence, AxisAlignedStripesCancelOut)
{
    for (double direction : {0.0, 90.0}) {
        const auto img = ridge::stripes(ridge::kRows, ridge::kCols, direction, 8.0);
        EXPECT_EQ(block_presence_test(img.data(), ridge::kRows, ridge::kCols, 6, 8), 0) << direction;
    }
}

// Noise, faint or strong, has no clear ridge frequency.
TEST(BlockPresence, NoiseFramesCountFewerThanTwo)
{
    for (uint32_t seed : {1u, 2u, 3u, 4u}) {
        for (const auto& [lo, hi] : {std::pair{126, 130}, std::pair{98, 158}, std::pair{0, 255}}) {
            const auto img = ridge::noise(ridge::kRows, ridge::kCols, seed, static_cast<uint8_t>(lo), static_cast<uint8_t>(hi));
            EXPECT_LT(block_presence_test(img.data(), ridge::kRows, ridge::kCols, 6, 8), 2)
                << seed << " / " << lo << ".." << hi;
        }
    }
}

// A ridge pattern only along the top of the sensor is refused as an edge
// touch (-1): the two top blocks are strong, the rest blank.
TEST(BlockPresence, RidgesOnlyAlongTheTopEdge)
{
    auto img = ridge::uniform(ridge::kRows, ridge::kCols, 128);
    const auto ridges = ridge::stripes(ridge::kRows, ridge::kCols, 40.0, 8.0, 70.0);
    std::copy(ridges.begin(), ridges.begin() + 30 * ridge::kCols, img.begin());
    int32_t ratios[kPresenceBlocks];
    block_spectrum_ratios(img.data(), ridge::kCols, ridge::kRows, ratios, 8);
    EXPECT_GT(ratios[0], kPresenceStrongRatio);
    EXPECT_GT(ratios[1], kPresenceStrongRatio);
    EXPECT_EQ(block_presence_test(img.data(), ridge::kRows, ridge::kCols, 6, 8), -1);
}

// Images smaller than a block plus its margins are refused before anything
// is read (exact-size buffers under the address sanitizer).
TEST(BlockPresence, SmallImagesAreRefused)
{
    const auto small = ridge::stripes(47, 47, 30.0, 8.0);
    EXPECT_EQ(block_presence_test(small.data(), 47, 47, 6, 8), -2);
    const auto narrow = ridge::stripes(80, 40, 30.0, 8.0);
    EXPECT_EQ(block_presence_test(narrow.data(), 80, 40, 6, 8), -2);
    const auto fits = ridge::stripes(48, 48, 30.0, 8.0, 70.0);
    EXPECT_EQ(block_presence_test(fits.data(), 48, 48, 6, 8), 5);
    EXPECT_EQ(block_presence_test(fits.data(), 48, 48, 6, -1), -2);
    EXPECT_EQ(block_presence_test(fits.data(), 48, 48, 6, INT32_MAX), -2);
    EXPECT_EQ(block_presence_test(nullptr, 80, 64, 6, 8), -2);
}

} // namespace
