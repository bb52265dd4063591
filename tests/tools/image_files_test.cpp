/*
 * Exercises the readers, writers and pixel helpers of image_files.h with small synthetic images,
 * comparing results byte for byte. The code under test is given paths starting with C:\, while the
 * tests reach the same files through kvtest::root(), which lets them inspect or alter the bytes
 * between a write and a read. Accepted input is checked by round trips and fixed layouts. For
 * refused BMP and PGM input, the destination is filled with 0xEE first, so that a write made
 * before the refusal shows up.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "image_files.h"
#include "support/test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Neighbouring pixels differ by 37 modulo 256, and because 37 is odd a value repeats only after
// 256 pixels. A shifted row or swapped pixel therefore changes the comparison; pixel 7, for
// instance, is 259 & 0xFF = 3.
Bytes gradient(int h, int w)
{
    Bytes img(static_cast<size_t>(h * w));
    for (int i = 0; i < h * w; ++i)
        img[i] = static_cast<uint8_t>((i * 37) & 0xFF);
    return img;
}

// Stores the least significant byte first whatever the host's byte order, so 5 becomes 05 00 00
// 00. The caller must ensure that at + 4 does not exceed the size, since the indexing is
// unchecked.
void le32(Bytes& b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

TEST(ImageFiles, PgmRoundTripWithThePathAsComment)
{
    Bytes img = gradient(80, 64);
    ASSERT_EQ(write_pgm("C:\\img.pgm", img.data(), 80, 64), 80 * 64);
    Bytes file = kvtest::read_file(kvtest::root() + "/img.pgm");
    // The header is exactly 25 bytes: 3 for the magic line, 12 for the path comment, 6 for the
    // sizes and 4 for the maximum. Width comes before height, the reverse of the argument order.
    EXPECT_EQ(std::string(file.begin(), file.begin() + 25), "P5\n#C:\\img.pgm\n64 80\n255\n");
    Bytes back(80 * 64);
    int h = 0, w = 0;
    ASSERT_EQ(read_pgm("C:\\img.pgm", back.data(), back.size(), &h, &w), 80 * 64);
    EXPECT_EQ(h, 80);
    EXPECT_EQ(w, 64);
    EXPECT_EQ(back, img);
}

TEST(ImageFiles, RawRoundTrips)
{
    Bytes img = gradient(10, 10);
    ASSERT_EQ(write_raw_file("C:\\a.img", img.data(), img.size()), 0);
    Bytes back(100);
    EXPECT_EQ(read_raw_file("C:\\a.img", back.data(), back.size()), 100);
    EXPECT_EQ(back, img);
    EXPECT_EQ(read_raw_file("C:\\a.img", back.data(), 99), -1) << "file larger than the destination";

    // Starting from -1 shows that the reader itself sets h to 0 for a raw file, which carries no
    // dimensions.
    int h = -1, w = -1;
    EXPECT_EQ(read_image_file("C:\\a.img", back.data(), back.size(), &h, &w), 100);
    EXPECT_EQ(h, 0);
    EXPECT_EQ(read_image_file("C:\\a.PNG", back.data(), back.size(), &h, &w), 0);

    EXPECT_EQ(read_bytes("C:\\a.img", back.data(), back.size(), 5, 4), 20);
    EXPECT_EQ(read_bytes("C:\\a.img", back.data(), back.size(), 11, 10), -1) << "more than the capacity";
    EXPECT_EQ(read_bytes("C:\\a.img", back.data(), back.size(), -1, 10), -1);
    // The same path yields the byte count from write_bytes but -1 from write_raw_file, so callers
    // can detect this failure only through the latter.
    EXPECT_EQ(write_bytes("C:\\no\\dir\\x", img.data(), 1), 1);
    EXPECT_EQ(write_raw_file("C:\\no\\dir\\x", img.data(), 1), -1);
}

TEST(ImageFiles, S16ValuesAreSignExtended)
{
    // Three little-endian pairs: 0x0001, 0xFFFF and 0x8000. The last two become negative only if
    // bit 15 is extended into the 32-bit result.
    const uint8_t raw[] = {0x01, 0x00, 0xFF, 0xFF, 0x00, 0x80};
    ASSERT_EQ(write_raw_file("C:\\v.dat", raw, sizeof raw), 0);
    int32_t v[3];
    ASSERT_EQ(read_s16_file("C:\\v.dat", v, 3, 1, 3), 3);
    EXPECT_EQ(v[0], 1);
    EXPECT_EQ(v[1], -1);
    EXPECT_EQ(v[2], -32768);
    EXPECT_EQ(read_s16_file("C:\\v.dat", v, 3, 2, 3), -1);
    // Room for 50000 values exceeds the 200 x 201 = 40200 requested, so the destination's capacity
    // is not what causes the refusal.
    std::vector<int32_t> big(50000);
    EXPECT_EQ(read_s16_file("C:\\v.dat", big.data(), big.size(), 200, 201), -1) << "beyond the 40000-value area";
}

// The depth selects the writer in the test's switch, which has no default: a new depth needs its
// own branch, or no file gets written for the read that follows.
struct BmpCase {
    const char* name;
    int bits;
};

class BmpRoundTrip : public ::testing::TestWithParam<BmpCase> {};

TEST_P(BmpRoundTrip, WriteThenReadGivesTheImage)
{
    // Thirteen pixels take 2, 13 or 39 bytes at the three depths, padded to 4, 16 and 40.
    const int h = 7, w = 13; // odd width: rows need padding
    Bytes img = gradient(h, w);
    Bytes expected = img;
    std::string path = std::string("C:\\b") + GetParam().name + ".bmp";
    switch (GetParam().bits) {
    case 1:
        // One bit per pixel can hold only 0 or 1, so the image is reduced first and the
        // expectation follows it. The reader must return those values unscaled.
        for (auto& p : img)
            p &= 1;
        expected = img;
        write_bmp_1bit(path.c_str(), img.data(), h, w);
        break;
    case 8: write_bmp_8bit(path.c_str(), img.data(), h, w); break;
    case 24: {
        // The 24-bit writer takes four bytes per pixel. Equal colour channels let the conversion
        // back to gray give the original value; the fourth byte stays 0.
        Bytes rgbx(img.size() * 4);
        for (size_t i = 0; i < img.size(); ++i)
            rgbx[4 * i] = rgbx[4 * i + 1] = rgbx[4 * i + 2] = img[i];
        write_bmp_24bit(path.c_str(), rgbx.data(), h, w);
        break;
    }
    }
    Bytes back(h * w);
    int rh = 0, rw = 0;
    ASSERT_EQ(read_image_file(path.c_str(), back.data(), back.size(), &rh, &rw), h * w);
    EXPECT_EQ(rh, h);
    EXPECT_EQ(rw, w);
    EXPECT_EQ(back, expected);
}

INSTANTIATE_TEST_SUITE_P(Table, BmpRoundTrip, ::testing::Values(BmpCase{"one_bit", 1}, BmpCase{"eight_bit", 8},
                                                                BmpCase{"twenty_four_bit", 24}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ImageFiles, EightBitBmpLayout)
{
    Bytes img = gradient(2, 3);
    write_bmp_8bit("C:\\l.bmp", img.data(), 2, 3);
    Bytes f = kvtest::read_file(kvtest::root() + "/l.bmp");
    // Pixels start after 14 + 40 header bytes and a 1024-byte palette, and each 3-pixel row is
    // padded to 4. Stopping here on a wrong size keeps the indexing below within bounds.
    ASSERT_EQ(f.size(), 1078u + 2 * 4);
    EXPECT_EQ(f[10], 1078 & 0xFF);
    EXPECT_EQ(f[1078 + 3], '0') << "row padding is the character 0";
    EXPECT_EQ(f[1078], img[3]) << "bottom row first";
}

struct HostileCase {
    const char* name;
    void (*spoil)(Bytes& file);
    // The default fits the 4 x 4 image exactly. The two wrapping-width cases raise it to their
    // width, so the capacity check cannot hide the row-size check; each then allocates well over
    // 100 MB.
    size_t capacity = 16; // of the destination: large enough for the claimed size where that matters
};

// A 24- or 32-bit file of one row whose width makes width x bits wrap in
// 32 bits: the row would seem to be 4 bytes long, and the 58-byte file whole.
void wrapping_row(Bytes& b, int bits, uint32_t width)
{
    // Offsets 10, 18, 22 and 28 hold the pixel start, width, height and depth. For example,
    // 178956971 x 24 is 2^32 + 8, which wraps to 8 bits, a single byte padded to 4; 54 + 4 gives
    // the 58 bytes kept.
    le32(b, 10, 54);
    le32(b, 18, width);
    le32(b, 22, 1);
    b[28] = static_cast<uint8_t>(bits);
    b.resize(58);
}

class HostileBmp : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileBmp, IsRefusedBeforeAnythingIsWritten)
{
    // Each case starts from a valid file and spoils it afterwards, so the refusal comes from that
    // change alone.
    Bytes img = gradient(4, 4);
    write_bmp_8bit("C:\\h.bmp", img.data(), 4, 4);
    Bytes f = kvtest::read_file(kvtest::root() + "/h.bmp");
    GetParam().spoil(f);
    kvtest::write_file(kvtest::root() + "/h.bmp", f);
    Bytes dest(GetParam().capacity, 0xEE);
    int h = 0, w = 0;
    EXPECT_EQ(read_bmp_gray("C:\\h.bmp", dest.data(), dest.size(), &h, &w), -1);
    EXPECT_TRUE(std::all_of(dest.begin(), dest.end(), [](uint8_t v) { return v == 0xEE; }));
    EXPECT_EQ(h, 0);
}

// In huge_sides the product wraps to 1 in 32 bits, which would pass for an image fitting the
// 16-byte destination. With larger_than_destination, 5 x 4 = 20 simply exceeds it.
INSTANTIATE_TEST_SUITE_P(
    Table, HostileBmp,
    ::testing::Values(HostileCase{"negative_width", [](Bytes& b) { le32(b, 18, static_cast<uint32_t>(-4)); }},
                      HostileCase{"negative_height", [](Bytes& b) { le32(b, 22, static_cast<uint32_t>(-4)); }},
                      HostileCase{"zero_width", [](Bytes& b) { le32(b, 18, 0); }},
                      HostileCase{"larger_than_destination", [](Bytes& b) { le32(b, 18, 5); }},
                      HostileCase{"overflowing_product", [](Bytes& b) { le32(b, 18, 0x10000), le32(b, 22, 0x10001); }},
                      HostileCase{"huge_sides", [](Bytes& b) { le32(b, 18, 0x7FFFFFFF), le32(b, 22, 0x7FFFFFFF); }},
                      HostileCase{"unknown_depth", [](Bytes& b) { b[28] = 16; }},
                      HostileCase{"bad_magic", [](Bytes& b) { b[0] = 'X'; }},
                      HostileCase{"offset_inside_header", [](Bytes& b) { le32(b, 10, 4); }},
                      HostileCase{"truncated_pixels", [](Bytes& b) { b.resize(b.size() - 3); }},
                      HostileCase{"offset_past_the_end", [](Bytes& b) { le32(b, 10, 0xFFFFFF00u); }},
                      HostileCase{"width_wraps_the_24_bit_row", [](Bytes& b) { wrapping_row(b, 24, 178956971); },
                                  178956971},
                      HostileCase{"width_wraps_the_32_bit_row", [](Bytes& b) { wrapping_row(b, 32, 134217729); },
                                  134217729}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ImageFiles, HostilePgmHeadersAreRefused)
{
    const char* headers[] = {"P5\n-4 4\n255\n", "P5\n0 4\n255\n", "P5\n99999999 99999999\n255\n",
                             "P5\n5 4\n255\n",  "P2\n4 4\n255\n", "P5\n4 4\n65535\n", "P5\n4 4\n255\nshort"};
    for (const char* header : headers) {
        std::string s(header);
        // Sixteen pixel bytes are appended so that a 4 x 4 header is not refused for missing data.
        // The entry ending in "short" keeps its 5 bytes because truncation is what it tests.
        if (s.find("short") == std::string::npos)
            s += std::string(16, 'a');
        kvtest::write_file(kvtest::root() + "/p.pgm", Bytes(s.begin(), s.end()));
        Bytes dest(16, 0xEE);
        int h = 0, w = 0;
        EXPECT_EQ(read_pgm("C:\\p.pgm", dest.data(), dest.size(), &h, &w), -1) << header;
        EXPECT_EQ(h, 0);
        EXPECT_EQ(dest, Bytes(16, 0xEE)) << header << ": refused after writing";
    }
}

TEST(ImageFiles, CropPacksTheInnerRectangle)
{
    Bytes img = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    // Margins go top, bottom, left, right. Dropping the first row and both outer columns of the 3
    // x 4 image leaves 6, 7 and 10, 11, packed without gaps at the start of the buffer.
    ASSERT_EQ(crop_in_place(img.data(), 3, 4, 1, 0, 1, 1), 0);
    EXPECT_EQ(Bytes(img.begin(), img.begin() + 4), (Bytes{6, 7, 10, 11}));
    EXPECT_EQ(crop_in_place(nullptr, 3, 4, 0, 0, 0, 0), -1);
    EXPECT_EQ(crop_in_place(img.data(), 3, 4, 0, -1, 0, 0), -1) << "a negative bottom would read past the image";
    EXPECT_EQ(crop_in_place(img.data(), 3, 4, 2, 2, 0, 0), -1) << "margins larger than the image";
    // The buffer really holds 201 x 201 = 40401 bytes and no margin is cut, leaving the size limit
    // as the reason for refusal.
    Bytes big(40401);
    EXPECT_EQ(crop_in_place(big.data(), 201, 201, 0, 0, 0, 0), -1) << "beyond the 40000-byte area";
}

struct MarginCase {
    const char* name;
    int top, bottom, left, right;
};

class CropMargins : public ::testing::TestWithParam<MarginCase> {};

// Margins whose sum wraps in 32 bits must not pass for a small crop.
TEST_P(CropMargins, BeyondTheImageAreRefusedAndTouchNothing)
{
    const MarginCase& c = GetParam();
    Bytes img = gradient(3, 4);
    // Cropping happens in the caller's buffer, so a copy is needed to reveal a partial move before
    // the refusal.
    const Bytes before = img;
    EXPECT_EQ(crop_in_place(img.data(), 3, 4, c.top, c.bottom, c.left, c.right), -1);
    EXPECT_EQ(img, before);
}

// Two margins of INT_MAX add up to -2 after wrapping, which would make 3 rows look like 5
// remaining. The last case involves no wrapping sum and checks a single oversized margin.
INSTANTIATE_TEST_SUITE_P(Table, CropMargins,
                         ::testing::Values(MarginCase{"top_and_bottom_near_int_max", INT_MAX, INT_MAX, 0, 0},
                                           MarginCase{"left_and_right_near_int_max", 0, 0, INT_MAX, INT_MAX},
                                           MarginCase{"bottom_one_below_int_max", INT_MAX, INT_MAX - 1, 0, 0},
                                           MarginCase{"all_four_at_int_max", INT_MAX, INT_MAX, INT_MAX, INT_MAX},
                                           MarginCase{"one_margin_at_int_max", 0, INT_MAX, 0, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ImageFiles, CenterCopyCropsOrPads)
{
    Bytes src = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    Bytes small(4, 0xEE);
    // The offset is (4 - 2) / 2 = 1 in both directions, so the copy starts at value 6.
    center_copy(small.data(), src.data(), 4, 4, 2, 2);
    EXPECT_EQ(small, (Bytes{6, 7, 10, 11}));
    Bytes big(36, 0xEE);
    center_copy(big.data(), src.data(), 4, 4, 6, 6);
    // Going from 4 to 6 leaves a one-pixel border, which must be written as 0 over the 0xEE fill.
    // Source corners 1 and 16 land at 1 * 6 + 1 = 7 and 4 * 6 + 4 = 28.
    EXPECT_EQ(big[0], 0);
    EXPECT_EQ(big[7], 1);
    EXPECT_EQ(big[28], 16);
}

TEST(ImageFiles, Psnr)
{
    Bytes a(16, 100), b(16, 100);
    // Identical images have zero error, so the ratio is infinite.
    EXPECT_TRUE(std::isinf(image_psnr(a.data(), 4, 4, b.data(), 4, 4)));
    // One difference of 4 squares to 16, averaged over 16 pixels.
    b[0] = 104; // MSE = 1
    EXPECT_NEAR(image_psnr(a.data(), 4, 4, b.data(), 4, 4), 20 * std::log10(255.0), 1e-9);
    // Both shapes hold 16 pixels, so the sides themselves must be compared, not just their
    // product.
    EXPECT_EQ(image_psnr(a.data(), 4, 4, b.data(), 2, 8), 0.0);
}

} // namespace
