/*
 * Checks a filter that evens out brightness steps between short horizontal blocks of an 8-bit
 * image, from its parts up to its effect. Block geometry, a single pass and the rank band mean are
 * compared with hand-worked numbers. The threshold tests then chain anti_noise_pass and use its
 * measures and frames as the reference for AntiNoise and anti_noise_measure, which filter in place
 * and differ in the measure they return. A wrong pass therefore has to be sought in the
 * AntiNoisePass cases first, because later references are built from it.
 */
#include <gtest/gtest.h>

#include <string>
#include <ostream>
#include <vector>

#include "image/frame_cleanup.h"
#include "frame_patterns.h"

namespace {

using kvimg::Frame;
using kvimg::row_name;

// ---- block geometry ----

struct GeometryCase {
    const char* name;
    int w, h;
    int length, edge_weight;
};
void PrintTo(const GeometryCase& c, std::ostream* os) { *os << c.name; }

class AntiNoiseGeometry : public ::testing::TestWithParam<GeometryCase> {};

TEST_P(AntiNoiseGeometry, BlockLengthAndEdgeWeightFollowTheSize)
{
    const GeometryCase& c = GetParam();
    const noise_block_geometry g = anti_noise_geometry(c.w, c.h);
    EXPECT_EQ(g.length, c.length);
    EXPECT_EQ(g.edge_weight, c.edge_weight);
}

// Area does not decide: 32 x 160 and 64 x 80 both hold 5120 pixels yet get lengths 4 and 8. Width
// and height are not interchangeable either, as 36 x 160 and 160 x 36 show.
INSTANTIATE_TEST_SUITE_P(Sizes, AntiNoiseGeometry,
    ::testing::Values(GeometryCase{"narrow 32 x 160", 32, 160, 4, 4},
                      GeometryCase{"narrow 36 x 160", 36, 160, 4, 4},
                      GeometryCase{"square 64 x 64", 64, 64, 4, 4},
                      GeometryCase{"sensor frame 64 x 80", 64, 80, 8, 12},
                      GeometryCase{"transposed 160 x 36", 160, 36, 8, 12},
                      GeometryCase{"one row taller 36 x 161", 36, 161, 8, 12},
                      GeometryCase{"expanded 68 x 68", 68, 68, 8, 12}),
    [](const auto& info) { return row_name(info.param.name); });

// ---- one pass, pixel by pixel ----

struct Fill {
    int y, x0, x1; // columns x0..x1-1 of row y
    int value;
};
struct Probe {
    int y, x;
    int value;
};
struct PassCase {
    const char* name;
    int w, h, background;
    std::vector<Fill> fills;
    std::vector<Probe> expected; // pixels of the pass's output
    // Sum of the absolute corrections over all blocks. For the raised block inside the frame that
    // is 5 + 1 + 1 + 1 + 1 = 9; in the top row it is 5 + 3 + 1 + 1 = 10.
    int measure;
};
void PrintTo(const PassCase& c, std::ostream* os) { *os << c.name; }

class AntiNoisePass : public ::testing::TestWithParam<PassCase> {};

// A block is one row high. Its left and right terms take the difference of the two touching pixels
// times the edge weight, its up and down terms sum the differences pixel by pixel. The total is
// divided by the weights of the terms that exist, then by 2. Block 0 of the top row has only right
// and down: 10 * 12 / (12 + 8) = 6, half is 3, hence 103. A short block of 4 pixels weighs 4 per
// vertical term: (120 + 40 + 40) / (12 + 4 + 4) = 10, half is 5.
TEST_P(AntiNoisePass, CorrectsBlocksByHalfTheirExcess)
{
    const PassCase& c = GetParam();
    Frame src(static_cast<size_t>(c.w) * c.h, static_cast<uint8_t>(c.background));
    for (const Fill& f : c.fills)
        for (int x = f.x0; x < f.x1; ++x)
            src[static_cast<size_t>(f.y) * c.w + x] = static_cast<uint8_t>(f.value);
    const Frame before = src;
    // Zero-filled, so a pixel the pass left unwritten shows up against the nonzero values
    // expected.
    Frame dst(src.size(), 0);
    EXPECT_EQ(anti_noise_pass(src.data(), dst.data(), c.w, c.h), c.measure);
    EXPECT_EQ(src, before) << "the source is only read";
    for (const Probe& p : c.expected)
        EXPECT_EQ(dst[static_cast<size_t>(p.y) * c.w + p.x], p.value) << "at row " << p.y << " column " << p.x;
}

// The two cases with a 250 pixel catch reads across a row boundary: that pixel is next to the
// raised block in memory but not in the image. It still enters the vertical terms around its own
// block, which lifts the measure from 8 to 17. In the truncation case the side neighbours get -36
// / 40 / 2 = 0, where rounding down would give -1.
INSTANTIATE_TEST_SUITE_P(Cases, AntiNoisePass,
    ::testing::Values(
        PassCase{"uniform image has measure 0", 64, 80, 100, {}, {{0, 0, 100}, {40, 30, 100}, {79, 63, 100}}, 0},
        // Block excess 10 pulls the block down by 5 and each of its four
        // neighbours up by 1 ((-10 * 12) / 40 / 2 and (-80) / 40 / 2).
        PassCase{"raised block loses half its excess", 64, 80, 100, {{40, 16, 24, 110}},
                 {{40, 16, 105}, {40, 23, 105}, {40, 8, 101}, {40, 24, 101}, {39, 16, 101}, {41, 16, 101}, {40, 32, 100}},
                 9},
        PassCase{"first block ignores the previous row's last pixel", 64, 80, 100,
                 {{5, 0, 8, 110}, {4, 63, 64, 250}}, {{5, 0, 105}, {5, 7, 105}}, 17},
        PassCase{"last block ignores the next row's first pixel", 64, 80, 100,
                 {{5, 56, 64, 110}, {6, 0, 1, 250}}, {{5, 56, 105}, {5, 63, 105}}, 17},
        PassCase{"top row has no up term", 64, 80, 100, {{0, 8, 16, 110}}, {{0, 8, 105}, {1, 8, 101}, {0, 0, 103}}, 10},
        PassCase{"bottom row has no down term", 64, 80, 100, {{79, 8, 16, 110}}, {{79, 8, 105}, {78, 8, 101}, {79, 0, 103}},
                 10},
        PassCase{"short last block", 20, 3, 100, {{1, 16, 20, 110}}, {{1, 16, 105}, {1, 19, 105}, {1, 15, 101}, {0, 16, 101}}, 8},
        PassCase{"negative corrections truncate towards zero", 64, 80, 100, {{40, 16, 24, 97}},
                 {{40, 16, 98}, {40, 8, 100}, {39, 16, 100}}, 1},
        // One row, two blocks: block 1 sees only its left term (0 - 255),
        // block 0 only its right term (255 - 0): corrections -127 and 127.
        PassCase{"results are clamped to 0..255", 16, 1, 255, {{0, 8, 9, 0}},
                 {{0, 0, 128}, {0, 7, 128}, {0, 8, 127}, {0, 9, 255}, {0, 15, 255}}, 254},
        PassCase{"a lone block has no terms", 8, 1, 100, {{0, 3, 4, 0}}, {{0, 3, 0}, {0, 4, 100}}, 0}),
    [](const auto& info) { return row_name(info.param.name); });

// ---- rank band mean ----

struct RankCase {
    const char* name;
    std::vector<std::pair<int, int>> bins; // (level, count)
    // Percentages of the pixel count, ranked from the brightest down: 5 and 10 of 1000 pixels
    // bound ranks 50 to 100.
    int low, high;
    int expected;
};
void PrintTo(const RankCase& c, std::ostream* os) { *os << c.name; }

class RankBandMean : public ::testing::TestWithParam<RankCase> {};

TEST_P(RankBandMean, AveragesTheRankBandFromTheBrightest)
{
    const RankCase& c = GetParam();
    int32_t histogram[256] = {};
    int count = 0;
    for (auto [level, n] : c.bins) {
        histogram[level] += n;
        count += n;
    }
    EXPECT_EQ(rank_band_mean(histogram, count, c.low, c.high), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, RankBandMean,
    ::testing::Values(RankCase{"one level, bright band", {{77, 1296}}, 5, 10, 77},
                      RankCase{"one level, dark band", {{77, 1296}}, 90, 95, 77},
                      RankCase{"two halves, bright band", {{200, 648}, {40, 648}}, 5, 10, 200},
                      RankCase{"two halves, dark band", {{200, 648}, {40, 648}}, 90, 95, 40},
                      // ranks 50..100 of 1000: 25 at 250, then 25 at 50
                      RankCase{"band across a bin boundary", {{250, 75}, {50, 925}}, 5, 10, 150},
                      RankCase{"band inside one bin of many", {{255, 10}, {180, 200}, {20, 790}}, 5, 10, 180}),
    [](const auto& info) { return row_name(info.param.name); });

// ---- thresholds and pass counts ----

struct ThresholdCase {
    const char* name;
    // Thresholds from the pass measures m[k].
    int (*th1)(const std::vector<int>& m);
    // A pass whose measure falls below this is the last one, and its output is kept unless it is
    // the very first. With th2 at m[2] + 1 the third pass ends the loop, so 3 passes reach the
    // image.
    int (*th2)(const std::vector<int>& m);
    int passes; // filtered passes that reach the image
};
void PrintTo(const ThresholdCase& c, std::ostream* os) { *os << c.name; }

// A 64 x 80 ridge frame with block artefacts and the measures of successive
// passes over it (pass k works on the output of pass k - 1).
class AntiNoiseThresholds : public ::testing::TestWithParam<ThresholdCase> {
protected:
    static constexpr int W = 64;
    static constexpr int H = 80;
    void SetUp() override
    {
        kvimg::Ridges r;
        r.angle = 90;
        r.amplitude = 40;
        frame_ = kvimg::ridge_pattern(r);
        kvimg::Noise noise{3};
        kvimg::add_block_offsets(frame_, W, 8, 15.0, noise);
        Frame current = frame_;
        Frame work(current.size());
        // One pass more than the limit of twenty, so the frame after 20 passes can be told from
        // the one a further pass would give.
        for (int k = 0; k < 21; ++k) {
            measures_.push_back(anti_noise_pass(current.data(), work.data(), W, H));
            current.swap(work);
            after_.push_back(current);
        }
        // The cases need strictly falling measures: th2 at m[0] must stop at m[1], and m[2] + 1
        // must not already exceed m[1]. Equal measures would shift the expected pass counts.
        ASSERT_GT(measures_[0], measures_[1]);
        ASSERT_GT(measures_[1], measures_[2]);
        ASSERT_GT(measures_[2], measures_[3]);
        ASSERT_NE(after_[19], after_[20]) << "a 21st pass would still change the frame";
    }
    Frame frame_;
    std::vector<int> measures_;
    std::vector<Frame> after_; // after_[k]: the frame after k + 1 passes
};

TEST_P(AntiNoiseThresholds, RepeatUntilAPassFallsBelowTheSecondThreshold)
{
    const ThresholdCase& c = GetParam();
    const int th1 = c.th1(measures_);
    const int th2 = c.th2(measures_);
    Frame image = frame_;
    EXPECT_EQ(AntiNoise(image.data(), W, H, th1, th2), measures_[0]) << "always the first, unscaled measure";
    EXPECT_EQ(image, c.passes == 0 ? frame_ : after_[c.passes - 1]);

    image = frame_;
    // anti_noise_measure returns the measure of the last pass it looked at, measures_[2] for 3
    // passes. With no pass kept that is still the first measure, computed although the image stays
    // as it was.
    const int decisive = c.passes == 0 ? measures_[0] : measures_[c.passes - 1];
    EXPECT_EQ(anti_noise_measure(image.data(), W, H, th1, th2), decisive);
    EXPECT_EQ(image, c.passes == 0 ? frame_ : after_[c.passes - 1]);
}

INSTANTIATE_TEST_SUITE_P(Cases, AntiNoiseThresholds,
    ::testing::Values(
        ThresholdCase{"measure below th1 leaves the image", [](auto& m) { return m[0] + 1; }, [](auto&) { return 0; }, 0},
        ThresholdCase{"measure below th2 leaves the image", [](auto&) { return 0; }, [](auto& m) { return m[0] + 1; }, 0},
        ThresholdCase{"measure equal to both thresholds filters", [](auto& m) { return m[0]; },
                      [](auto& m) { return m[0]; }, 2},
        ThresholdCase{"stops after the first pass below th2", [](auto&) { return 0; },
                      [](auto& m) { return m[2] + 1; }, 3},
        ThresholdCase{"a pass equal to th2 does not stop", [](auto&) { return 0; }, [](auto& m) { return m[2]; }, 4},
        ThresholdCase{"at most twenty passes", [](auto&) { return 0; }, [](auto&) { return 0; }, 20},
        ThresholdCase{"the matcher's thresholds leave a sensor frame", [](auto&) { return 50000; },
                      [](auto&) { return 50000; }, 0}),
    [](const auto& info) { return row_name(info.param.name); });

// ---- the contrast-scaled measure of the narrow sizes ----

struct NarrowCase {
    const char* name;
    int w;
    // A square as wide as the image, centred in the 160 rows: (160 - 36) / 2 = 62 and (160 - 32) /
    // 2 = 64.
    int window_first_row, window_rows;
    bool contrast; // the window alternates 50 / 250 by row, else it is flat 128
};
void PrintTo(const NarrowCase& c, std::ostream* os) { *os << c.name; }

class AntiNoiseNarrow : public ::testing::TestWithParam<NarrowCase> {};

TEST_P(AntiNoiseNarrow, ThresholdsSeeTheContrastScaledMeasure)
{
    const NarrowCase& c = GetParam();
    const int h = 160;
    Frame image(static_cast<size_t>(c.w) * h);
    kvimg::Noise noise{9};
    for (uint8_t& v : image)
        v = static_cast<uint8_t>(100 + 40 * noise.uniform());
    // Odd rows get 250 and even rows 50, half the window each, so a band near the bright end
    // averages 250 and one near the dark end 50.
    for (int y = c.window_first_row; y < c.window_first_row + c.window_rows; ++y)
        for (int x = 0; x < c.w; ++x)
            image[static_cast<size_t>(y) * c.w + x] = c.contrast ? (y % 2 ? 250 : 50) : 128;
    Frame work(image.size());
    const int first = anti_noise_pass(image.data(), work.data(), c.w, h);
    // bright - dark = 200 with contrast, so the thresholds see half the measure.
    const int seen = c.contrast ? first * 100 / 200 : first;
    ASSERT_GT(first, 10);

    // A first measure of 1000 is seen as 500. With th1 at 501, comparing the unscaled 1000 would
    // filter, so the untouched image below tells the two apart.
    if (c.contrast) {
        ASSERT_GT(first, seen + 1) << "the unscaled measure would have passed";
    }

    Frame copy = image;
    EXPECT_EQ(anti_noise_measure(copy.data(), c.w, h, seen + 1, 0), seen);
    EXPECT_EQ(copy, image) << "below th1: untouched";
    EXPECT_EQ(AntiNoise(copy.data(), c.w, h, seen + 1, 0), first) << "the first measure, unscaled";
    EXPECT_EQ(copy, image);
    EXPECT_EQ(AntiNoise(copy.data(), c.w, h, seen, seen), first);
    EXPECT_NE(copy, image) << "at both thresholds: filtered";
}

INSTANTIATE_TEST_SUITE_P(Cases, AntiNoiseNarrow,
    ::testing::Values(NarrowCase{"36 wide, flat window, unscaled", 36, 62, 36, false},
                      NarrowCase{"36 wide, contrast window, scaled", 36, 62, 36, true},
                      NarrowCase{"32 wide, flat window, unscaled", 32, 64, 32, false},
                      NarrowCase{"32 wide, contrast window, scaled", 32, 64, 32, true}),
    [](const auto& info) { return row_name(info.param.name); });

// ---- bad arguments ----

TEST(AntiNoise, BadArgumentsFailBeforeTheImageIsTouched)
{
    // An image that the filter would alter: in an inner row the first block has only its right
    // edge in play, 200 * 12 / 28 = 85, and would rise by 42. Zero thresholds would not hold that
    // back, so an unchanged image shows that the arguments were refused first.
    Frame image(64 * 80, 0);
    for (size_t i = 0; i < image.size(); i += 8)
        image[i] = 200;
    const Frame before = image;
    EXPECT_EQ(AntiNoise(nullptr, 64, 80, 0, 0), -1);
    EXPECT_EQ(AntiNoise(image.data(), 0, 80, 0, 0), -1);
    EXPECT_EQ(AntiNoise(image.data(), 64, 0, 0, 0), -1);
    EXPECT_EQ(AntiNoise(image.data(), -64, 80, 0, 0), -1);
    EXPECT_EQ(AntiNoise(image.data(), 64, -80, 0, 0), -1);
    EXPECT_EQ(anti_noise_measure(nullptr, 64, 80, 0, 0), -1);
    EXPECT_EQ(anti_noise_measure(image.data(), 0, 80, 0, 0), -1);
    EXPECT_EQ(image, before);
}

// ---- block artefacts on ridge frames ----

class AntiNoiseRidges : public ::testing::TestWithParam<double> {};

TEST_P(AntiNoiseRidges, LowersBlockOffsetEnergyAndKeepsRidgeContrast)
{
    const int w = 64;
    const int h = 80;
    kvimg::Ridges r;
    r.angle = GetParam();
    r.amplitude = 40;
    r.period = 9;
    const Frame clean = kvimg::ridge_pattern(r);
    Frame frame = clean;
    kvimg::Noise noise{static_cast<uint64_t>(r.angle) + 1};
    // Offsets in blocks of 8, the block length for 64 x 80, so the steps fall on the borders the
    // filter compares.
    kvimg::add_block_offsets(frame, w, 8, 15.0, noise);
    kvimg::add_pixel_noise(frame, 1.0, noise);
    const double before = kvimg::block_offset_energy(frame, clean, w, 8);

    // A first measure above both thresholds means that filtering took place; otherwise the
    // comparisons below would judge an untouched frame.
    ASSERT_GT(AntiNoise(frame.data(), w, h, 1500, 1500), 1500);
    const double after = kvimg::block_offset_energy(frame, clean, w, 8);
    EXPECT_LT(after, 0.5 * before);
    // Keeps the energy limit from being met by flattening the whole frame, ridges included.
    EXPECT_GT(kvimg::ridge_gain(frame, clean), 0.8);
}

INSTANTIATE_TEST_SUITE_P(Angles, AntiNoiseRidges, ::testing::Values(30.0, 60.0, 90.0, 120.0, 150.0),
    [](const auto& info) { return "ridge_normal_" + std::to_string(static_cast<int>(info.param)) + "_degrees"; });

} // namespace
