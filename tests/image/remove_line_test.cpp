/*
 * Checks RemoveLine, which corrects column offsets in 64-pixel-wide 8-bit frames in place, first
 * as a whole and then through its separate steps. Most tests are tables of cases in which one
 * function of row and column paints the input and another gives the expected image or mask. The
 * steps work on 32-bit levels of grey times 256, with a mask of the same size that must be built
 * before the column correction reads it. The last group adds known column offsets and noise to
 * ridge patterns and compares the remaining error with the clean frame.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <ostream>
#include <vector>

#include "image/frame_cleanup.h"
#include "frame_patterns.h"

namespace {

using kvimg::Frame;
using kvimg::row_name;

// Both the only width RemoveLine accepts in these cases and the row stride of each pixel index
// below.
constexpr int W = 64;

// Takes a plain function pointer, so lambdas without captures and named functions can both stand
// in the case tables. The returned grey has to lie in 0 to 255, since the cast would wrap other
// values.
Frame image_of(int h, int (*grey)(int y, int x))
{
    Frame f(static_cast<size_t>(W) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < W; ++x)
            f[static_cast<size_t>(y) * W + x] = static_cast<uint8_t>(grey(y, x));
    return f;
}

// Converts greys to the scale the steps use, with the grey in the upper bits and eight fraction
// bits: 100 becomes 25600 and 255 becomes 65280.
std::vector<int32_t> levels_of(const Frame& f)
{
    std::vector<int32_t> a(f.size());
    for (size_t i = 0; i < f.size(); ++i)
        a[i] = f[i] * 256;
    return a;
}

// RemoveLine ends with row 0 equal to row 1. The frame must hold at least two rows, as the
// comparison reads 2 * W pixels.
bool row0_is_row1(const Frame& f) { return std::equal(f.begin(), f.begin() + W, f.begin() + W); }

// ---- sizes and arguments ----

struct SizeCase {
    const char* name;
    int w, h;
    bool null_image;
    int expected;
};
// GoogleTest finds this overload by argument type and prints the case name in failure messages in
// place of raw bytes.
void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }

class RemoveLineSizes : public ::testing::TestWithParam<SizeCase> {};

TEST_P(RemoveLineSizes, OtherSizesPassUnchanged)
{
    const SizeCase& c = GetParam();
    // Larger than any size named in the table, the biggest being 65 x 80 = 5200 pixels, and filled
    // with noise so that a write anywhere is likely to show.
    Frame image(80 * 80);
    kvimg::Noise noise{4};
    for (uint8_t& v : image)
        v = static_cast<uint8_t>(256 * noise.uniform());
    const Frame before = image;
    EXPECT_EQ(RemoveLine(c.null_image ? nullptr : image.data(), c.w, c.h), c.expected);
    EXPECT_EQ(image, before);
}

// The two null rows fix the order of the checks: a null image of a good size gives -1, but with a
// wrong width it gives -2, so the size is tested first. Height 63 is refused, while 64 is accepted
// by the image cases further down.
INSTANTIATE_TEST_SUITE_P(Cases, RemoveLineSizes,
    ::testing::Values(SizeCase{"80 wide", 80, 64, false, -2}, SizeCase{"64 x 63", 64, 63, false, -2},
                      SizeCase{"32 wide", 32, 80, false, -2}, SizeCase{"65 wide", 65, 80, false, -2},
                      SizeCase{"zero height", 64, 0, false, -2}, SizeCase{"negative height", 64, -80, false, -2},
                      SizeCase{"null image", 64, 80, true, -1},
                      SizeCase{"null image of another width", 80, 64, true, -2}),
    [](const auto& info) { return row_name(info.param.name); });

// ---- whole images ----

struct ImageCase {
    const char* name;
    int h;
    int (*grey)(int y, int x);
    int (*expected)(int y, int x);
};
void PrintTo(const ImageCase& c, std::ostream* os) { *os << c.name; }

class RemoveLineImages : public ::testing::TestWithParam<ImageCase> {};

// The input is overwritten with the result, so the expected frame is painted separately by the
// second function and compared pixel by pixel.
TEST_P(RemoveLineImages, GivesTheExpectedImage)
{
    const ImageCase& c = GetParam();
    Frame image = image_of(c.h, c.grey);
    ASSERT_EQ(RemoveLine(image.data(), W, c.h), 0);
    EXPECT_EQ(image, image_of(c.h, c.expected));
}

// Block, parity and position offsets chosen so that the trimmed means are
// whole grey levels: the corrected level is 106 - 1 + 4 = 109 everywhere.
int offset_grey(int y, int x)
{
    (void)y;
    // One offset for each 16-column block; the position offsets repeat in every block and are
    // shared by two neighbouring columns. Column 17, for example, is 100 + 6 + 3 + 0 = 109 and
    // column 63 is 100 + 10 + 3 + 2 = 115.
    static const int block[4] = {0, 6, -4, 10};
    static const int position[8] = {0, 2, 4, 0, -2, 6, 0, 2};
    return 100 + block[x / 16] + (x % 2 ? 3 : 0) + position[(x / 2) % 8];
}

INSTANTIATE_TEST_SUITE_P(Cases, RemoveLineImages,
    ::testing::Values(
        ImageCase{"all white comes back white", 80, [](int, int) { return 255; }, [](int, int) { return 255; }},
        ImageCase{"uniform grey 100 is unchanged", 80, [](int, int) { return 100; }, [](int, int) { return 100; }},
        ImageCase{"uniform grey 100 of 64 rows is unchanged", 64, [](int, int) { return 100; },
                  [](int, int) { return 100; }},
        // Nothing valid (below 5): no column level; row 0 becomes row 1.
        ImageCase{"an image without valid pixels keeps its values", 80, [](int y, int) { return y % 5; },
                  [](int y, int) { return y == 0 ? 1 : y % 5; }},
        ImageCase{"group and position offsets on a flat image come out flat", 80, offset_grey,
                  [](int, int) { return 109; }}),
    [](const auto& info) { return row_name(info.param.name); });

// ---- saturation mask ----

struct MaskCase {
    const char* name;
    int (*grey)(int y, int x);
    bool (*masked)(int y, int x);
};
void PrintTo(const MaskCase& c, std::ostream* os) { *os << c.name; }

class SaturationMask : public ::testing::TestWithParam<MaskCase> {};

TEST_P(SaturationMask, MarksTheSaturatedBackgroundReachedFromTheBorders)
{
    const MaskCase& c = GetParam();
    const int h = 80;
    const std::vector<int32_t> a = levels_of(image_of(h, c.grey));
    // Filled with 7, so an entry the function fails to set is caught: free pixels must be written
    // as 0 and not just skipped.
    std::vector<int32_t> m(a.size(), 7);
    saturation_mask(a.data(), m.data(), h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < W; ++x)
            ASSERT_EQ(m[static_cast<size_t>(y) * W + x], c.masked(y, x) ? kMaskBackground : 0)
                << "row " << y << " column " << x;
}

// Both bounds are included, so in(y, 30, 39) covers ten rows.
bool in(int v, int lo, int hi) { return v >= lo && v <= hi; }

// A pixel is masked only if it is saturated, 250 * 256 = 64000 or more, and linked to a border
// scan. The exceptions are filled holes and the outer rows, which copy the mask of their inner
// neighbour even where their own pixels are grey 100.
INSTANTIATE_TEST_SUITE_P(Cases, SaturationMask,
    ::testing::Values(
        MaskCase{"no saturation, no mask", [](int, int) { return 100; }, [](int, int) { return false; }},
        MaskCase{"white band at the left edge", [](int, int x) { return x < 3 ? 255 : 100; },
                 [](int, int x) { return x < 3; }},
        MaskCase{"band one pixel in from the edge", [](int, int x) { return in(x, 1, 3) ? 255 : 100; },
                 [](int, int x) { return in(x, 1, 3); }},
        MaskCase{"saturation at 250 counts, 249 does not", [](int, int x) { return x < 2 ? 250 : (x < 4 ? 249 : 100); },
                 [](int, int x) { return x < 2; }},
        MaskCase{"white blob inside the image stays free",
                 [](int y, int x) { return in(y, 30, 39) && in(x, 20, 29) ? 255 : 100; }, [](int, int) { return false; }},
        // The scans stop after the first line whose run is at most one pixel,
        // so an edge patch that the first lines do not reach stays free.
        MaskCase{"edge patch away from the first lines is not reached",
                 [](int y, int x) { return in(y, 30, 40) && x < 6 ? 255 : 100; }, [](int, int) { return false; }},
        MaskCase{"mask grows from the band into a connected arm",
                 [](int y, int x) {
                     // The arm runs right along rows 40 and 41 and then turns down columns 28 to
                     // 30, so the mask has to grow in both directions to reach row 60.
                     return x < 3 || (in(y, 40, 41) && x <= 30) || (in(x, 28, 30) && in(y, 42, 60)) ? 255 : 100;
                 },
                 [](int y, int x) { return x < 3 || (in(y, 40, 41) && x <= 30) || (in(x, 28, 30) && in(y, 42, 60)); }},
        MaskCase{"one-pixel hole in a band is filled", [](int y, int x) { return x < 7 && !(y == 40 && x == 3) ? 255 : 100; },
                 [](int, int x) { return x < 7; }},
        MaskCase{"top row follows the row below", [](int y, int x) { return y >= 1 && x < 3 ? 255 : 100; },
                 [](int, int x) { return x < 3; }},
        MaskCase{"bottom row follows the row above", [](int y, int x) { return y <= 78 && x < 3 ? 255 : 100; },
                 [](int, int x) { return x < 3; }}),
    [](const auto& info) { return row_name(info.param.name); });

TEST(SaturationMask, DilationMarksAClippedSquareMargin)
{
    const int h = 80;
    std::vector<int32_t> m(static_cast<size_t>(W) * h, 0);
    m[0] = kMaskBackground;
    // Far enough from the borders and from the first mark that its square, rows 37 to 43 and
    // columns 27 to 33, is neither cut off nor overlapped.
    m[40 * W + 30] = kMaskBackground;
    // Only background marks may spread. If fresh margin marks spread too, the margin would keep
    // growing during the pass and the count below would be exceeded.
    dilate_mask(m.data(), h, 3);
    int margin = 0;
    for (int32_t v : m)
        margin += v == kMaskMargin;
    // At the corner only rows and columns 0 to 3 exist, 16 - 1 = 15 pixels; the full square has 49
    // - 1 = 48.
    EXPECT_EQ(margin, 15 + 48) << "a 4 x 4 corner square and a 7 x 7 square, less their centres";
    EXPECT_EQ(m[0], kMaskBackground);
    // The diagonal corner is marked although it is further away than 3 in a straight line, so the
    // shape is a square and not a disc. A pixel 4 steps along a row or column stays 0.
    EXPECT_EQ(m[3 * W + 3], kMaskMargin);
    EXPECT_EQ(m[4 * W + 0], 0);
    EXPECT_EQ(m[37 * W + 27], kMaskMargin);
    EXPECT_EQ(m[43 * W + 33], kMaskMargin);
    EXPECT_EQ(m[40 * W + 34], 0);
    EXPECT_EQ(m[40 * W + 30], kMaskBackground);
}

// ---- steps ----

struct SortCase {
    const char* name;
    std::vector<int32_t> samples;
    std::vector<int32_t> expected;
};
void PrintTo(const SortCase& c, std::ostream* os) { *os << c.name; }

class SortByLevel : public ::testing::TestWithParam<SortCase> {};

// The fraction is dropped from the samples themselves and not just ignored in the comparison: 300
// and 511 both come back as 256. The order of ties therefore cannot be seen.
TEST_P(SortByLevel, SortsDescendingAsWholeGreyLevels)
{
    std::vector<int32_t> v = GetParam().samples;
    // For the empty case the vector's data pointer may be null, so a count of 0 must return
    // without reading it.
    sort_by_level(v.data(), static_cast<int>(v.size()));
    EXPECT_EQ(v, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, SortByLevel,
    ::testing::Values(SortCase{"empty", {}, {}},
                      SortCase{"whole levels", {768, 51200, 0}, {51200, 768, 0}},
                      SortCase{"fractions drop to the level", {300, 65280, 0, 511}, {65280, 256, 256, 0}},
                      SortCase{"ties are kept", {512, 512, 1024}, {1024, 512, 512}}),
    [](const auto& info) { return row_name(info.param.name); });

TEST(ColumnLevelCorrection, WithoutSamplesTheImageIsCopied)
{
    const int h = 80;
    // A saturated band (masked) beside dark pixels that are all below the
    // valid range: no column has a sample.
    const std::vector<int32_t> a = levels_of(image_of(h, [](int y, int x) { return x < 3 ? 252 : (x + y) % 4; }));
    // The -1 fill cannot occur in the input, so it shows whether every pixel is copied. The
    // samples buffer is working space with one entry per row, enough for a full column.
    std::vector<int32_t> m(a.size()), b(a.size(), -1), samples(h);
    saturation_mask(a.data(), m.data(), h);
    // Makes sure the band really is masked; otherwise its saturated pixels could count as samples
    // and the case would not be tested.
    ASSERT_EQ(m[0], kMaskBackground);
    column_level_correction(a.data(), m.data(), b.data(), h, samples.data());
    EXPECT_EQ(b, a);
}

TEST(BlockStepEqualise, EvensOutTheStepsBetweenTheFourBlocks)
{
    const int h = 80;
    std::vector<int32_t> b(static_cast<size_t>(W) * h), m(b.size(), 0);
    // The blocks start at greys 100, 110, 120 and 130. Their mean is 115, so the corrections are
    // +15, +5, -5 and -15.
    for (size_t i = 0; i < b.size(); ++i)
        b[i] = (100 + 10 * static_cast<int>(i % W / 16)) * 256;
    b[10 * W + 5] = 65000;   // above the saturation level: left alone
    m[20 * W + 15] = 255;    // a masked row does not count towards the step
    // Column 15 touches the boundary between the first two blocks, so this dark value would
    // distort the measured step if the mask were ignored.
    b[20 * W + 15] = 0;
    block_step_equalise(b.data(), m.data(), h);
    for (size_t i = 0; i < b.size(); ++i) {
        if (i == 10 * W + 5)
            EXPECT_EQ(b[i], 65000);
        else if (i == 20 * W + 15)
            EXPECT_EQ(b[i], 15 * 256);
        else
            ASSERT_EQ(b[i], 115 * 256) << "pixel " << i;
    }
}

// ---- column artefacts on ridge frames ----

enum class Artefact { lines, blocks, parity, all };

struct LineCase {
    double angle;
    Artefact artefact;
};

void PrintTo(const LineCase& c, std::ostream* os) { *os << "angle " << c.angle << " artefact " << static_cast<int>(c.artefact); }

// Paired by index with the offsets below; both need five entries because the loops count to 5.
// Column 30 is the one line made darker.
const int kLineColumns[] = {5, 22, 30, 41, 58};
const int kLineOffsets[] = {15, 15, -12, 15, 15};

// The chosen kinds add up per column. With all of them, column 22 gets 15 for its line, 10 for its
// block and -2 for being even, 23 in total.
std::vector<int> column_offsets(Artefact a)
{
    std::vector<int> offsets(W, 0);
    if (a == Artefact::lines || a == Artefact::all)
        for (int i = 0; i < 5; ++i)
            offsets[kLineColumns[i]] += kLineOffsets[i];
    static const int block[4] = {0, 10, -6, 8};
    if (a == Artefact::blocks || a == Artefact::all)
        for (int x = 0; x < W; ++x)
            offsets[x] += block[x / 16];
    if (a == Artefact::parity || a == Artefact::all)
        for (int x = 0; x < W; ++x)
            offsets[x] += x % 2 ? 6 : -2;
    return offsets;
}

class RemoveLineRidges : public ::testing::TestWithParam<LineCase> {};

TEST_P(RemoveLineRidges, RemovesInjectedColumnArtefacts)
{
    const LineCase& c = GetParam();
    const int h = 80;
    kvimg::Ridges r;
    r.angle = c.angle;
    r.amplitude = 40;
    r.period = 9;
    // The pattern has to be W x 80 pixels, because RemoveLine is given that size and not the
    // frame's own.
    const Frame clean = kvimg::ridge_pattern(r);
    Frame image = clean;
    kvimg::add_column_offsets(image, W, column_offsets(c.artefact));
    kvimg::Noise noise{11};
    kvimg::add_pixel_noise(image, 2.0, noise);
    // Copied after both the offsets and the noise, so the two energies differ only by what
    // RemoveLine did.
    const Frame before = image;

    ASSERT_EQ(RemoveLine(image.data(), W, h), 0);
    EXPECT_TRUE(row0_is_row1(image));
    // Flattening the whole frame would also remove the offsets, so the energy limits alone are not
    // enough; this one makes sure the ridges survive.
    EXPECT_GT(kvimg::ridge_gain(image, clean), 0.95) << "ridges keep their contrast";
    const double energy_before = kvimg::column_offset_energy(before, clean, W);
    const double energy_after = kvimg::column_offset_energy(image, clean, W);
    switch (c.artefact) {
    case Artefact::lines:
        // A single line is smoothed into its neighbours: at least halved.
        for (int i = 0; i < 5; ++i)
            EXPECT_LT(std::fabs(kvimg::line_contrast(image, clean, W, kLineColumns[i])), 0.5 * std::abs(kLineOffsets[i]))
                << "line at column " << kLineColumns[i];
        EXPECT_LT(energy_after, 0.5 * energy_before);
        break;
    case Artefact::blocks:
    case Artefact::parity:
        // Block and parity offsets repeat over many columns and can be estimated well, hence a
        // much tighter limit than for single lines.
        EXPECT_LT(energy_after, 0.1 * energy_before);
        break;
    case Artefact::all:
        // Slightly looser than for blocks or parity alone, since the single lines, which are only
        // smoothed, are part of the mix.
        EXPECT_LT(energy_after, 0.15 * energy_before);
        break;
    }
}

// The text becomes part of a test name, where GoogleTest accepts only letters, digits and
// underscores.
const char* artefact_name(Artefact a)
{
    switch (a) {
    case Artefact::lines:
        return "single_column_lines";
    case Artefact::blocks:
        return "block_offsets";
    case Artefact::parity:
        return "parity_offsets";
    case Artefact::all:
        return "all_together";
    }
    return "";
}

// Three angles times four artefact kinds give twelve cases.
std::vector<LineCase> line_cases()
{
    std::vector<LineCase> cases;
    for (double angle : {75.0, 90.0, 100.0})
        for (Artefact a : {Artefact::lines, Artefact::blocks, Artefact::parity, Artefact::all})
            cases.push_back({angle, a});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Artefacts, RemoveLineRidges, ::testing::ValuesIn(line_cases()),
    [](const auto& info) {
        // The angle is cut to an integer because std::to_string of a double would give
        // "75.000000", and the dot is not allowed in a name. Angles must differ in their whole
        // part, or two cases would share a name.
        return std::string(artefact_name(info.param.artefact)) + "_ridge_normal_"
            + std::to_string(static_cast<int>(info.param.angle));
    });

} // namespace
