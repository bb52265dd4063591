// Canvas warps: placement inside, growth up and left, the size limits, the
// footprint labels, and failure without loss.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "features/canvas_warp.h"
#include "geometry_fixture.h"
#include "vx_memory/vx_memory.h"

namespace {

using geotest::rigid;

// Each test owns one canvas with its size and origin offsets. The calls under test update these
// members in place, so the assertions read them after paste or mark returns.
class CanvasWarp : public geotest::GeometryTest {
protected:
    void TearDown() override
    {
        VX_FREE(canvas_);
        GeometryTest::TearDown();
    }
    void make_canvas(int32_t h, int32_t w, uint8_t fill)
    {
        VX_FREE(canvas_);
        canvas_ = static_cast<uint8_t*>(VX_MALLOC(static_cast<uint32_t>(h * w)));
        ASSERT_NE(canvas_, nullptr);
        memset(canvas_, fill, static_cast<size_t>(h * w));
        h_ = h;
        w_ = w;
    }
    // The lookup is row-major and takes the row first, while the transforms take x first. It uses
    // the current w_, so after a growth it follows the new row width.
    uint8_t at(int32_t r, int32_t c) const { return canvas_[r * w_ + c]; }
    int32_t paste(const std::vector<uint8_t>& image, int32_t rows, int32_t cols, const std::vector<float>& t)
    {
        return affinewarp2(image.data(), rows, cols, &canvas_, &h_, &w_, t.data(), 9, &x_off_, &y_off_, &new_pixels_);
    }
    int32_t mark(int32_t rows, int32_t cols, const std::vector<float>& t, uint8_t label)
    {
        return addpixwarp2(rows, cols, &canvas_, &h_, &w_, t.data(), 9, &x_off_, &y_off_, label);
    }
    uint8_t* canvas_ = nullptr;
    // No pixel count can equal the starting value -1, so an expected count of 0 proves that paste
    // wrote it.
    int32_t h_ = 0, w_ = 0, x_off_ = 0, y_off_ = 0, new_pixels_ = -1;
};

std::vector<uint8_t> numbered(int32_t rows, int32_t cols)
{
    // Values run from 1 to 250 and then restart: k = 249 gives 250 and k = 250 gives 1. Zero never
    // occurs, because the tests use it for an empty canvas cell.
    std::vector<uint8_t> v(static_cast<size_t>(rows * cols));
    for (size_t k = 0; k < v.size(); ++k)
        v[k] = static_cast<uint8_t>(1 + k % 250);
    return v;
}

TEST_F(CanvasWarp, ImageInsideTheCanvasKeepsSizeAndOffsets)
{
    make_canvas(100, 100, 0);
    // The offsets add to the translation: image column 0 lands at 10 + 5 = 15 and row 0 at 10 + 7
    // = 17.
    x_off_ = y_off_ = 10;
    std::vector<uint8_t> image = numbered(20, 15);
    ASSERT_EQ(paste(image, 20, 15, rigid(0, 5, 7)), 0);
    EXPECT_EQ(h_, 100);
    EXPECT_EQ(w_, 100);
    EXPECT_EQ(x_off_, 10);
    EXPECT_EQ(y_off_, 10);
    EXPECT_EQ(new_pixels_, 300) << "an empty canvas takes every pixel";
    EXPECT_EQ(at(17, 15), image[0]);
    EXPECT_EQ(at(17 + 19, 15 + 14), image[20 * 15 - 1]);
    EXPECT_EQ(at(16, 15), 0);
}

TEST_F(CanvasWarp, PastingOverFilledCanvasCountsNoNewPixels)
{
    make_canvas(60, 60, 9);
    std::vector<uint8_t> image = numbered(20, 15);
    ASSERT_EQ(paste(image, 20, 15, rigid(0, 3, 3)), 0);
    EXPECT_EQ(new_pixels_, 0);
    // The image needs columns 50 to 64, so the width grows from 60 to 65. Columns 50 to 59 already
    // hold nonzero values and do not count.
    ASSERT_EQ(paste(image, 20, 15, rigid(0, 50, 3)), 0);
    EXPECT_EQ(new_pixels_, 20 * 5) << "columns 60..64 of the grown canvas were empty";
}

TEST_F(CanvasWarp, PlacementUpAndLeftGrowsTheCanvasAndShiftsTheOrigin)
{
    make_canvas(50, 50, 0);
    // The marker follows the old corner to row 3, column 5. That cell lies in the footprint and is
    // not empty, so it becomes 255, while the new empty corner takes label 1.
    canvas_[0] = 77;
    ASSERT_EQ(mark(20, 15, rigid(0, -5, -3), 1), 0);
    EXPECT_EQ(h_, 53);
    EXPECT_EQ(w_, 55);
    EXPECT_EQ(x_off_, 5);
    EXPECT_EQ(y_off_, 3);
    EXPECT_EQ(at(3, 5), 255) << "old content moves with the origin (and is marked again)";
    EXPECT_EQ(at(0, 0), 1);
    // The footprint covers rows 0 to 19 and columns 0 to 14, so this cell is diagonally just past
    // it.
    EXPECT_EQ(at(20, 15), 0);
}

TEST_F(CanvasWarp, PastingRoundsCornersByAddingAHalfAndTruncating)
{
    // Corners at -5 and -3 round to -4 and -2 (truncation toward zero), so
    // the canvas grows by 4 and 2, and image column c lands at canvas column
    // c - 1: column 0 and row 0 fall outside.
    make_canvas(50, 50, 0);
    // The index uses width 50 because the canvas has not grown yet. Row 40, column 40 stays clear
    // of the pasted image, so the marker survives.
    canvas_[40 * 50 + 40] = 77;
    std::vector<uint8_t> image = numbered(20, 15);
    ASSERT_EQ(paste(image, 20, 15, rigid(0, -5, -3)), 0);
    EXPECT_EQ(h_, 52);
    EXPECT_EQ(w_, 54);
    EXPECT_EQ(x_off_, 4);
    EXPECT_EQ(y_off_, 2);
    EXPECT_EQ(at(42, 44), 77) << "old content moves with the origin";
    EXPECT_EQ(at(0, 0), image[1 * 15 + 1]);
}

TEST_F(CanvasWarp, RotatedImageLandsTransposed)
{
    make_canvas(40, 40, 0);
    std::vector<uint8_t> image = numbered(10, 20);
    // 90 degrees: image (x, y) -> (-y + 15, x + 5)
    ASSERT_EQ(paste(image, 10, 20, geotest::affine(0, -1, 15, 1, 0, 5)), 0);
    // The turned image covers rows 5 to 24 and columns 6 to 15, so nothing has to grow and all 200
    // pixels land on the canvas.
    EXPECT_EQ(at(5, 15), image[0]);              // (0, 0)
    EXPECT_EQ(at(5 + 19, 15), image[19]);        // (19, 0)
    EXPECT_EQ(at(5, 15 - 9), image[9 * 20]);     // (0, 9)
    EXPECT_EQ(new_pixels_, 200);
}

struct LimitCase {
    const char* name;
    // True runs paste and false runs mark, whose width limits differ.
    bool registration;
    int32_t canvas_h, canvas_w;
    float tx, ty;
    bool placed;
};

class CanvasLimits : public CanvasWarp, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(CanvasLimits, GrowthBeyondTheLimitsIsSkippedWithoutError)
{
    const LimitCase& c = GetParam();
    make_canvas(c.canvas_h, c.canvas_w, 0);
    // The pointer is kept to show that a skipped placement leaves the very same buffer in place.
    uint8_t* before = canvas_;
    std::vector<uint8_t> image = numbered(20, 15);
    int32_t ret = c.registration ? paste(image, 20, 15, rigid(0, c.tx, c.ty)) : mark(20, 15, rigid(0, c.tx, c.ty), 1);
    EXPECT_EQ(ret, 0);
    if (c.placed) {
        EXPECT_NE(h_ * w_, c.canvas_h * c.canvas_w);
        return;
    }
    EXPECT_EQ(canvas_, before);
    EXPECT_EQ(h_, c.canvas_h);
    EXPECT_EQ(w_, c.canvas_w);
    EXPECT_EQ(x_off_, 0);
    EXPECT_EQ(y_off_, 0);
    if (c.registration) {
        EXPECT_EQ(new_pixels_, 0);
    }
}

// The cases sit on both sides of each limit. With 20 image rows, a shift of 479 needs 499 rows and
// is placed, while 480 needs 500 and is skipped. A 300 by 300 result is refused by its area of
// 90000. Width 285 + 15 = 300 stops mark but not paste.
INSTANTIATE_TEST_SUITE_P(
    Table, CanvasLimits,
    ::testing::Values(LimitCase{"registration_499_high", true, 480, 10, 0, 479, true},
                      LimitCase{"registration_500_high", true, 480, 10, 0, 480, false},
                      LimitCase{"registration_90000_bytes", true, 280, 300, 0, 280, false},
                      LimitCase{"update_299_wide", false, 10, 280, 284, 0, true},
                      LimitCase{"update_300_wide", false, 10, 280, 285, 0, false},
                      LimitCase{"registration_300_wide_allowed", true, 10, 280, 285, 0, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CanvasWarp, FootprintsMarkedTwiceBecome255)
{
    make_canvas(30, 30, 0);
    ASSERT_EQ(mark(10, 12, rigid(0, 4, 4), 1), 0);
    EXPECT_EQ(at(4, 4), 1);
    EXPECT_EQ(at(13, 15), 1);
    EXPECT_EQ(at(14, 15), 0);
    ASSERT_EQ(mark(10, 12, rigid(0, 4, 4), 2), 0);
    for (int r = 4; r < 14; ++r)
        for (int c = 4; c < 16; ++c)
            ASSERT_EQ(at(r, c), 255) << r << "," << c;
    // This footprint covers columns 10 to 21. Columns 10 to 15 are already marked, so only columns
    // 16 to 21 are empty and take label 3.
    ASSERT_EQ(mark(10, 12, rigid(0, 10, 4), 3), 0);
    EXPECT_EQ(at(4, 20), 3) << "only the new part takes the new label";
}

TEST_F(CanvasWarp, FailedGrowthLeavesTheOldCanvasIntact)
{
    // The old canvas takes 1600 bytes and the grown one 2700. Either fits in 3000 alone, but not
    // both, and both must exist while the content is carried over.
    shrink_pool(3000);
    make_canvas(40, 40, 5);
    uint8_t* before = canvas_;
    std::vector<uint8_t> image = numbered(20, 15);
    // The grown canvas (60 x 45) does not fit beside the old one.
    EXPECT_EQ(paste(image, 20, 15, rigid(0, 30, 40)), 3);
    EXPECT_EQ(canvas_, before);
    EXPECT_EQ(h_, 40);
    EXPECT_EQ(w_, 40);
    EXPECT_EQ(x_off_, 0);
    EXPECT_EQ(y_off_, 0);
    EXPECT_EQ(at(39, 39), 5);
    // Growth to the left would change the x offset, so this call checks that a failure leaves the
    // offset alone too.
    EXPECT_EQ(mark(20, 15, rigid(0, -30, 0), 1), 3);
    EXPECT_EQ(canvas_, before);
    EXPECT_EQ(x_off_, 0);
}

TEST_F(CanvasWarp, FirstPlacementOntoNoCanvas)
{
    // No canvas is made here: the pointer is null and both sizes are 0, so paste has to create the
    // whole canvas.
    std::vector<uint8_t> image = numbered(8, 6);
    ASSERT_EQ(paste(image, 8, 6, rigid(0, 0, 0)), 0);
    EXPECT_EQ(h_, 8);
    EXPECT_EQ(w_, 6);
    EXPECT_EQ(new_pixels_, 48);
    EXPECT_EQ(at(7, 5), image[47]);
}

TEST_F(CanvasWarp, NonsenseTransformIsSkipped)
{
    make_canvas(20, 20, 0);
    std::vector<uint8_t> image = numbered(8, 6);
    // A scale of 1e9 puts the far corners beyond the int32_t range, and NaN has no integer value.
    // Both must be caught before conversion, and they count as a skip, not an error.
    EXPECT_EQ(paste(image, 8, 6, geotest::affine(1e9f, 0, 0, 0, 1e9f, 0)), 0);
    EXPECT_EQ(paste(image, 8, 6, geotest::affine(NAN, 0, 0, 0, 1, 0)), 0);
    EXPECT_EQ(h_, 20);
}

} // namespace
