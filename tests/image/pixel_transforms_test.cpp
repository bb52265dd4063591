// Pixel-value transforms, constant border extension and resizing.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <vector>

#include "image/pixel_transforms.h"
#include "ridge_patterns.h"

namespace {

using ridge::ImagePool;

// With equal minimum and maximum the source range is zero, so scaling by it would divide by zero.
// The rule held here for all three pixel types is that a flat image becomes lo throughout,
// whatever its own value: 77 becomes 10, and -500 and 3.5 become 0.
TEST(Normalize, ConstantImagesMapToLo)
{
    const std::vector<uint8_t> u(12, 77);
    std::vector<uint8_t> du(12);
    normalize_u8(u.data(), 3, 4, du.data(), 10, 200);
    EXPECT_EQ(du, std::vector<uint8_t>(12, 10));

    const std::vector<int16_t> s(12, -500);
    std::vector<int16_t> ds(12);
    normalize_s16(s.data(), 3, 4, ds.data(), 0, 1024);
    EXPECT_EQ(ds, std::vector<int16_t>(12, 0));

    const std::vector<float> f(12, 3.5f);
    std::vector<float> df(12);
    normalize_f32(f.data(), 3, 4, df.data(), 0, 1023);
    EXPECT_EQ(df, std::vector<float>(12, 0.0f));
}

// The minimum and maximum of a float image start at the extreme floats, so
// an all-negative image maps its own maximum to hi.
TEST(Normalize, AllNegativeFloatImageMapsItsMaximumToHi)
{
    std::vector<float> f = {-9.0f, -5.0f, -1.0f, -3.0f};
    // Source and destination are the same buffer, so the range has to be found before the first
    // pixel is written. Range -9 to -1 gives a scale of 1023 / 8 = 127.875, hence -5 -> 4 *
    // 127.875 = 511.5 and -3 -> 6 * 127.875 = 767.25. The float version does not round.
    normalize_f32(f.data(), 2, 2, f.data(), 0, 1023);
    EXPECT_EQ(f, (std::vector<float>{0.0f, 511.5f, 1023.0f, 767.25f}));
}

// Results round to the nearest integer, halves away from zero, and saturate.
TEST(Normalize, RoundsHalvesAwayAndSaturates)
{
    // min 0, max 4, into [0, 255]: 1 -> 63.75 -> 64; 2 -> 127.5 -> 128.
    const std::vector<uint8_t> u = {0, 1, 2, 4};
    std::vector<uint8_t> du(4);
    normalize_u8(u.data(), 1, 4, du.data(), 0, 255);
    EXPECT_EQ(du, (std::vector<uint8_t>{0, 64, 128, 255}));
    // Into [-100, 300]: lo and hi outside 0..255 saturate.
    normalize_u8(u.data(), 1, 4, du.data(), -100, 300);
    // The scale is 400 / 4 = 100, so the raw results are -100, 0, 100 and 300. Only the first and
    // last leave the 8-bit range and are clamped to 0 and 255.
    EXPECT_EQ(du, (std::vector<uint8_t>{0, 0, 100, 255}));

    // 16-bit, in place, into [0, 1024]: -3 -> 0, -1 -> 409.6 -> 410, 2 -> 1024.
    std::vector<int16_t> s = {-3, -1, 2, 0};
    normalize_s16(s.data(), 2, 2, s.data(), 0, 1024);
    // The last pixel, 0, lies 3 / 5 of the way up the range: 614.4 rounds down to 614.
    EXPECT_EQ(s, (std::vector<int16_t>{0, 410, 1024, 614}));
    // Halves away from zero on the negative side: [-2, 0] into [-5, 0]: -1 -> -2.5 -> -3.
    std::vector<int16_t> n = {-2, -1, 0};
    normalize_s16(n.data(), 1, 3, n.data(), -5, 0);
    EXPECT_EQ(n, (std::vector<int16_t>{-5, -3, 0}));
    // The raw results are -40000 and 40000, both beyond 16 bits. Without clamping before the
    // narrowing cast they would wrap to values of the opposite sign.
    std::vector<int16_t> wide = {0, 1};
    normalize_s16(wide.data(), 1, 2, wide.data(), -40000, 40000);
    EXPECT_EQ(wide, (std::vector<int16_t>{INT16_MIN, INT16_MAX}));
}

TEST(PointOperations, ConvertGradientsAndWeightedSum)
{
    const std::vector<uint8_t> u = {0, 1, 2, 255};
    std::vector<float> f(4);
    convert_u8_to_f32(u.data(), 2, 2, f.data(), 48.0f);
    EXPECT_EQ(f, (std::vector<float>{0.0f, 48.0f, 96.0f, 12240.0f}));

    // In place over the same bytes: the float image grows past the source.
    std::vector<float> shared(4);
    // The four source bytes occupy the storage of the first float. Writing that float first would
    // destroy bytes 1 to 3 before they are read, so an in-place conversion has to run from the
    // last pixel to the first or read ahead.
    auto* bytes = reinterpret_cast<uint8_t*>(shared.data());
    bytes[0] = 3, bytes[1] = 5, bytes[2] = 7, bytes[3] = 9;
    convert_u8_to_f32(bytes, 1, 4, shared.data(), 2.0f);
    EXPECT_EQ(shared, (std::vector<float>{6.0f, 10.0f, 14.0f, 18.0f}));

    // 3 x 4 image, row-major.
    const std::vector<float> img = {1, 4, 9, 16, 2, 3, 5, 7, 0, 10, 20, 40};
    std::vector<float> gx(img.size()), gy(img.size());
    gradient_x_f32(img.data(), 3, 4, gx.data());
    gradient_y_f32(img.data(), 3, 4, gy.data());
    // Each value is the right neighbour minus the left one, not halved: in row 0, 9 - 1 = 8 and 16
    // - 4 = 12. The first and last columns lack a neighbour and are set to 0.
    EXPECT_EQ(gx, (std::vector<float>{0, 8, 12, 0, 0, 3, 4, 0, 0, 20, 30, 0}));
    // The same difference taken downwards, row below minus row above: 0 - 1 = -1 and 10 - 4 = 6.
    // The first and last rows are 0.
    EXPECT_EQ(gy, (std::vector<float>{0, 0, 0, 0, -1, 6, 11, 24, 0, 0, 0, 0}));
    // In place, the left or upper neighbour has already been overwritten when a pixel is reached,
    // so its original value must have been kept. Equality with the separate-buffer result checks
    // this.
    auto in_place = img;
    gradient_x_f32(in_place.data(), 3, 4, in_place.data());
    EXPECT_EQ(in_place, gx);
    in_place = img;
    gradient_y_f32(in_place.data(), 3, 4, in_place.data());
    EXPECT_EQ(in_place, gy);

    std::vector<float> d(img.size());
    // The result is first * 1.0 + second * -1.0 + 0.0, a plain difference of the two gradients.
    add_weighted_f32(gx.data(), 3, 4, 1.0, gy.data(), -1.0, 0.0, d.data());
    for (size_t i = 0; i < d.size(); ++i)
        EXPECT_EQ(d[i], gx[i] - gy[i]);
    // Both inputs may be the same image. The weights then add up to 0.75, and the offset of 10 is
    // applied once: pixel 4 gives 13.
    add_weighted_f32(img.data(), 3, 4, 0.5, img.data(), 0.25, 10.0, d.data());
    for (size_t i = 0; i < d.size(); ++i)
        EXPECT_EQ(d[i], static_cast<float>(img[i] * 0.75 + 10.0));
}

TEST(PointOperations, NullOrEmptyImagesDoNothing)
{
    // Each call has one bad argument: a null source, zero rows, negative columns or a null second
    // source. The functions called here return no status that the test reads, so the untouched
    // ones in the buffer are the evidence.
    std::vector<float> f(4, 1.0f);
    gradient_x_f32(nullptr, 2, 2, f.data());
    gradient_y_f32(f.data(), 0, 2, f.data());
    normalize_f32(f.data(), 2, -2, f.data(), 0, 1);
    add_weighted_f32(f.data(), 2, 2, 1.0, nullptr, 1.0, 0.0, f.data());
    EXPECT_EQ(f, std::vector<float>(4, 1.0f));
}

using ConstantBorder = ImagePool;

TEST_F(ConstantBorder, NinePixelsOfFillOnEverySide)
{
    std::vector<int16_t> src(static_cast<size_t>(ridge::kRows * ridge::kCols));
    // Source values stay below 1000, so no source pixel can be mistaken for the fill value 1024.
    for (size_t i = 0; i < src.size(); ++i)
        src[i] = static_cast<int16_t>(i % 1000);
    // Prefilled with 7, which is not the fill value, so a border pixel that is never written shows
    // up.
    std::vector<int16_t> dst(98 * 82, 7);
    ASSERT_EQ(vx_expandImage_s16Ex(src.data(), ridge::kRows, ridge::kCols, dst.data(), 98, 82, 0, 1024), 0);
    for (int32_t y = 0; y < 98; ++y)
        for (int32_t x = 0; x < 82; ++x) {
            // The margin is half the size difference on each side: 98 - 80 = 18 rows and 82 - 64 =
            // 18 columns give 9. The source therefore sits in rows 9 to 88 and columns 9 to 72.
            const bool inside = y >= 9 && y < 89 && x >= 9 && x < 73;
            const int16_t expected = inside ? src[static_cast<size_t>((y - 9) * ridge::kCols + x - 9)] : 1024;
            ASSERT_EQ(dst[static_cast<size_t>(y * 82 + x)], expected) << y << "," << x;
        }
    // Equal sizes copy.
    std::vector<int16_t> same(src.size());
    ASSERT_EQ(vx_expandImage_s16Ex(src.data(), ridge::kRows, ridge::kCols, same.data(), ridge::kRows, ridge::kCols, 0, 0), 0);
    EXPECT_EQ(same, src);
}

// The border must be equal on opposite sides, so each size difference has to be even and not
// negative. From 4 x 4, two rows are too few, seven rows differ by 3 and five columns differ by 1;
// each returns 2 before anything is written.
TEST_F(ConstantBorder, SmallerOrOddDestinationsAreRefused)
{
    const std::vector<int16_t> src(16, 1);
    std::vector<int16_t> dst(64, 5);
    EXPECT_EQ(vx_expandImage_s16Ex(src.data(), 4, 4, dst.data(), 2, 8, 0, 0), 2);
    EXPECT_EQ(vx_expandImage_s16Ex(src.data(), 4, 4, dst.data(), 7, 6, 0, 0), 2);
    EXPECT_EQ(vx_expandImage_s16Ex(src.data(), 4, 4, dst.data(), 6, 5, 0, 0), 2);
    EXPECT_EQ(dst, std::vector<int16_t>(64, 5));
    // An 8 x 8 destination is valid for this source, so after this call the result 3 comes from
    // the pool and not from the sizes. The destination must still be untouched.
    use_pool(100);
    EXPECT_EQ(vx_expandImage_s16Ex(src.data(), 4, 4, dst.data(), 8, 8, 0, 0), 3);
    EXPECT_EQ(dst, std::vector<int16_t>(64, 5));
}

using Resize = ImagePool;

// Halving a 4 x 4 image bilinearly gives the means of its 2 x 2 blocks
// (f = 0.5 and 2.5 in both directions).
TEST_F(Resize, HalvingBilinearlyAveragesBlocks)
{
    const std::vector<float> src = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    std::vector<float> dst(4);
    ASSERT_EQ(resize_f32(src.data(), 4, 4, dst.data(), 2, 2, 1), 0);
    EXPECT_EQ(dst, (std::vector<float>{3.5f, 5.5f, 11.5f, 13.5f}));
}

// Bilinear against a double reference with the same clamping; the ends take
// the edge pixels.
TEST_F(Resize, BilinearAgreesWithTheDoubleReference)
{
    struct Case {
        int32_t sr, sc, dr, dc;
    };
    // Two exact halvings, an uneven enlargement, an uneven reduction, and a source of a single
    // row, where no lower neighbour exists.
    for (const Case c : {Case{80, 64, 40, 32}, Case{84, 68, 42, 34}, Case{10, 7, 23, 19}, Case{5, 9, 3, 2},
                         Case{1, 6, 4, 3}}) {
        const auto src = ridge::to_float(ridge::noise(c.sr, c.sc, 41));
        std::vector<float> dst(static_cast<size_t>(c.dr * c.dc));
        // This entry point takes columns before rows for both images, the reverse of resize_f32.
        ASSERT_EQ(resize32Ex(src.data(), c.sc, c.sr, dst.data(), c.dc, c.dr), 0);
        // Maps a destination index to a source index s and the weight w of the pixel after it,
        // matching pixel centres. Going from 10 to 23, index 0 gives 0.5 * 10 / 23 - 0.5 = -0.28,
        // so s is -1 and is clamped to 0 with weight 0.
        auto pos = [](int32_t i, int32_t from, int32_t to, int32_t& s, double& w) {
            const double f = (i + 0.5) * from / to - 0.5;
            s = static_cast<int32_t>(std::floor(f));
            w = f - s;
            if (s < 0)
                s = 0, w = 0;
            if (s >= from - 1)
                s = from - 1, w = 0;
        };
        for (int32_t y = 0; y < c.dr; ++y)
            for (int32_t x = 0; x < c.dc; ++x) {
                int32_t sy, sx;
                double wy, wx;
                pos(y, c.sr, c.dr, sy, wy);
                pos(x, c.sc, c.dc, sx, wx);
                // The neighbour at s + 1 is fetched even when its weight is 0, so the index is
                // clamped to keep the read inside the source at the last row and column.
                auto at = [&](int32_t r, int32_t q) {
                    return static_cast<double>(src[static_cast<size_t>(std::min(r, c.sr - 1) * c.sc + std::min(q, c.sc - 1))]);
                };
                const double top = at(sy, sx) * (1 - wx) + at(sy, sx + 1) * wx;
                const double bottom = at(sy + 1, sx) * (1 - wx) + at(sy + 1, sx + 1) * wx;
                const double expected = top * (1 - wy) + bottom * wy;
                ASSERT_NEAR(dst[static_cast<size_t>(y * c.dc + x)], expected, 1e-3)
                    << c.sr << "x" << c.sc << "->" << c.dr << "x" << c.dc << " at " << y << "," << x;
            }
    }
}

// Nearest neighbour stays inside the source (exact-size buffers under the
// address sanitizer) when enlarging and when shrinking.
TEST_F(Resize, NearestNeighbourStaysInsideTheSource)
{
    const std::vector<float> src = {1, 2, 3, 4, 5, 6};
    std::vector<float> up(5 * 7);
    ASSERT_EQ(resize_f32(src.data(), 2, 3, up.data(), 5, 7, 0), 0);
    // Columns: floor(x * 3 / 7) = 0 0 0 1 1 2 2; rows floor(y * 2 / 5) = 0 0 0 1 1.
    const std::vector<float> row0 = {1, 1, 1, 2, 2, 3, 3}, row1 = {4, 4, 4, 5, 5, 6, 6};
    for (int32_t y = 0; y < 5; ++y)
        for (int32_t x = 0; x < 7; ++x)
            EXPECT_EQ(up[static_cast<size_t>(y * 7 + x)], (y < 3 ? row0 : row1)[static_cast<size_t>(x)]);
    // Shrinking to one pixel takes source index floor(0) in both directions, the first pixel, and
    // does not average.
    std::vector<float> down(1);
    ASSERT_EQ(resize_nn(src.data(), 2, 3, down.data(), 1, 1), 0);
    EXPECT_EQ(down[0], 1.0f);
}

TEST_F(Resize, UnknownModeLeavesTheDestinationAndBadSizesAreRefused)
{
    const std::vector<float> src(16, 2.0f);
    std::vector<float> dst(4, 9.0f);
    // Mode 2 is neither nearest (0) nor bilinear (1). It still returns 0, so a caller cannot tell
    // from the status that nothing was written.
    EXPECT_EQ(resize_f32(src.data(), 4, 4, dst.data(), 2, 2, 2), 0);
    EXPECT_EQ(dst, std::vector<float>(4, 9.0f));
    EXPECT_EQ(resize_f32(src.data(), 4, 4, dst.data(), 0, 2, 1), 2);
    EXPECT_EQ(resize_f32(nullptr, 4, 4, dst.data(), 2, 2, 0), 2);
    // The arguments below are valid, so the result 3 reports the pool. Both modes return it and
    // leave the destination alone.
    use_pool(60);
    EXPECT_EQ(resize_f32(src.data(), 4, 4, dst.data(), 2, 2, 1), 3);
    EXPECT_EQ(resize_f32(src.data(), 4, 4, dst.data(), 2, 2, 0), 3);
    EXPECT_EQ(dst, std::vector<float>(4, 9.0f));
}

} // namespace
