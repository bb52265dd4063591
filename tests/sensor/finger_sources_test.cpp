// Frames from the synthetic finger and from image files.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "fingers/fingers.h"
#include "sensor/finger_sources.h"
#include "support/test_support.h"

namespace {

// Bytes in one frame at one byte per pixel: 64 * 80 = 5120. Frame n of a buffer starts at n *
// kFrame.
constexpr int kFrame = 64 * 80;

// Two fingers made with the same seeds are asked for the same touch and capture and must agree
// byte for byte. The calls pass touch number, capture number and frame count in that order, so
// sa's second request is capture 1 of touch 1, not a new touch.
TEST(FingerSources, SyntheticFingerGivesANewImpressionPerTouchAndRepeatsWithItsSeeds)
{
    sensor_synthetic_finger* a = sensor_synthetic_finger_create(7, 11, false);
    sensor_synthetic_finger* b = sensor_synthetic_finger_create(7, 11, false);
    sensor_frame_source sa = sensor_synthetic_finger_source(a);
    sensor_frame_source sb = sensor_synthetic_finger_source(b);
    std::vector<uint8_t> first(3 * kFrame), again(3 * kFrame), next(3 * kFrame);
    ASSERT_TRUE(sa.frames(sa.ctx, 1, 0, 3, first.data(), 64, 80));
    ASSERT_TRUE(sb.frames(sb.ctx, 1, 0, 3, again.data(), 64, 80));
    ASSERT_TRUE(sa.frames(sa.ctx, 1, 1, 3, next.data(), 64, 80));
    EXPECT_EQ(first, again);
    EXPECT_NE(first, next) << "a further capture of the touch takes new frames";
    // The frames of one capture are one touch with independent noise.
    EXPECT_NE(memcmp(first.data(), first.data() + kFrame, kFrame), 0);
    // Counts the renderer lacks come from five frames.
    std::vector<uint8_t> two(2 * kFrame);
    EXPECT_TRUE(sa.frames(sa.ctx, 2, 0, 2, two.data(), 64, 80));
    // 80 by 64 needs as many bytes as 64 by 80, so a check of the buffer size alone would let this
    // through; the refusal has to come from the dimensions themselves.
    EXPECT_FALSE(sa.frames(sa.ctx, 2, 0, 1, two.data(), 80, 64)) << "another geometry";
    sensor_synthetic_finger_destroy(a);
    sensor_synthetic_finger_destroy(b);
}

// A further capture of a touch (the engine's retry frames) shows the finger
// where it lies; a new touch lays it anew.
TEST(FingerSources, FurtherCapturesOfATouchKeepTheFingersPlace)
{
    sensor_synthetic_finger* f = sensor_synthetic_finger_create(8, 12, false);
    sensor_frame_source s = sensor_synthetic_finger_source(f);
    std::vector<uint8_t> frames(3 * kFrame);
    double x0 = 0, y0 = 0, x = 0, y = 0;
    // The centre is only known once frames have been taken, because asking for frames is what lays
    // the finger down.
    EXPECT_FALSE(sensor_synthetic_finger_touch_centre(f, &x0, &y0)) << "no touch yet";
    ASSERT_TRUE(s.frames(s.ctx, 1, 0, 3, frames.data(), 64, 80));
    ASSERT_TRUE(sensor_synthetic_finger_touch_centre(f, &x0, &y0));
    // Exact comparison of doubles is right here: a further capture must reuse the stored place,
    // not compute a nearby one.
    for (uint32_t capture = 1; capture <= 2; ++capture) {
        ASSERT_TRUE(s.frames(s.ctx, 1, capture, 3, frames.data(), 64, 80));
        ASSERT_TRUE(sensor_synthetic_finger_touch_centre(f, &x, &y));
        EXPECT_EQ(x, x0);
        EXPECT_EQ(y, y0);
    }
    ASSERT_TRUE(s.frames(s.ctx, 2, 0, 3, frames.data(), 64, 80));
    ASSERT_TRUE(sensor_synthetic_finger_touch_centre(f, &x, &y));
    EXPECT_TRUE(x != x0 || y != y0) << "a new touch lands elsewhere";
    sensor_synthetic_finger_destroy(f);
}

// Placed as a user places the finger: enrollment touches on the enrollment
// plan's cells around the finger's centre (the grid in order; after a
// refused touch the ring around it), touches to be recognised around the
// centre within the grid's area.
TEST(FingerSources, SyntheticFingerPlacedAsTheProtocolPlacesIt)
{
    // Grid cells are 32 apart across and 40 apart down, three to a row, with up to 8 of scatter on
    // each axis. Touch 1 is n = 0 and aims at (cx - 32, cy - 60); touch 4 is n = 3, which starts
    // the second row at (cx - 32, cy - 20).
    const double cx = kMasterWidth / 2.0, cy = kMasterHeight / 2.0;
    sensor_synthetic_finger* f = sensor_synthetic_finger_create(9, 13, false);
    sensor_synthetic_finger_place(f, SENSOR_PLACE_ENROLL);
    sensor_frame_source s = sensor_synthetic_finger_source(f);
    std::vector<uint8_t> frames(3 * kFrame);
    double x = 0, y = 0;
    for (uint32_t touch = 1; touch <= 4; ++touch) {
        ASSERT_TRUE(s.frames(s.ctx, touch, 0, 3, frames.data(), 64, 80));
        ASSERT_TRUE(sensor_synthetic_finger_touch_centre(f, &x, &y));
        const int n = static_cast<int>(touch) - 1;
        // n / 3 in the line below is integer division and gives the row; 1.5 is subtracted
        // afterwards as a double, so the rows lie evenly on both sides of the centre.
        EXPECT_LE(std::fabs(x - (cx + 32 * (n % 3 - 1))), 8.0) << "grid cell " << n;
        EXPECT_LE(std::fabs(y - (cy + 40 * (n / 3 - 1.5))), 8.0) << "grid cell " << n;
    }
    // The refusal comes after four grid touches and switches the next 18 touches, 5 to 22, to the
    // ring. The grid position is kept meanwhile.
    sensor_synthetic_finger_refused(f);
    for (uint32_t touch = 5; touch <= 22; ++touch) {
        ASSERT_TRUE(s.frames(s.ctx, touch, 0, 3, frames.data(), 64, 80));
        ASSERT_TRUE(sensor_synthetic_finger_touch_centre(f, &x, &y));
        // One axis beyond its limit is enough, since a touch on the side of the ring can still be
        // level with the centre.
        EXPECT_TRUE(std::fabs(x - cx) > 55 || std::fabs(y - cy) > 91) << "touch " << touch << " on the ring";
    }
    ASSERT_TRUE(s.frames(s.ctx, 23, 0, 3, frames.data(), 64, 80));
    ASSERT_TRUE(sensor_synthetic_finger_touch_centre(f, &x, &y));
    // Touch 23 takes cell 4, the one after the last cell used before the refusal: column 1, row 1,
    // so it aims at (cx, cy - 20).
    EXPECT_LE(std::fabs(x - (cx + 32 * (4 % 3 - 1))), 8.0) << "then the grid's cells not offered yet";
    EXPECT_LE(std::fabs(y - (cy + 40 * (4 / 3 - 1.5))), 8.0);

    sensor_synthetic_finger_place(f, SENSOR_PLACE_IDENTIFY);
    double spread = 0;
    for (uint32_t touch = 100; touch < 140; ++touch) {
        ASSERT_TRUE(s.frames(s.ctx, touch, 0, 3, frames.data(), 64, 80));
        ASSERT_TRUE(sensor_synthetic_finger_touch_centre(f, &x, &y));
        // The limits are the outermost cell offset plus the scatter: 32 + 8 = 40 across and 60 + 8
        // = 68 down.
        EXPECT_LE(std::fabs(x - cx), 40.0);
        EXPECT_LE(std::fabs(y - cy), 68.0);
        spread += std::fabs(x - cx) + std::fabs(y - cy);
    }
    // The mean over the 40 touches of both distances added together. Without this check a finger
    // that always landed on the exact centre would pass the limits above.
    EXPECT_GT(spread / 40, 10.0) << "spread around the centre";
    sensor_synthetic_finger_destroy(f);
}

TEST(FingerSources, ImageFilesAreTakenInTurnAndFittedToTheSensor)
{
    // Each pixel of the big image holds its own column number, so a value read from a frame tells
    // which column it was cut from. The small image is 7 throughout, which sets it apart from the
    // white padding.
    std::vector<uint8_t> big(100 * 100), small(10 * 10, 7);
    for (int y = 0; y < 100; y++)
        for (int x = 0; x < 100; x++)
            big[y * 100 + x] = static_cast<uint8_t>(x);
    std::string big_path = kvtest::root() + "/big.pgm", small_path = kvtest::root() + "/small.pgm";
    ASSERT_EQ(write_pgm_image(big_path.c_str(), big.data(), 100, 100), PGM_OK);
    ASSERT_EQ(write_pgm_image(small_path.c_str(), small.data(), 10, 10), PGM_OK);
    const char* paths[] = {big_path.c_str(), small_path.c_str()};
    sensor_image_files* files = sensor_image_files_create(paths, 2);
    sensor_frame_source source = sensor_image_files_source(files);
    std::vector<uint8_t> frames(3 * kFrame);
    ASSERT_TRUE(source.frames(source.ctx, 1, 0, 3, frames.data(), 64, 80));
    // The cut leaves (100 - 64) / 2 = 18 columns on the left.
    EXPECT_EQ(frames[0], 18) << "centre cut: column 18 of the big image";
    EXPECT_EQ(frames[kFrame + 0], 255) << "the small image is padded with white";
    // The 10 by 10 image has (80 - 10) / 2 = 35 rows above it and (64 - 10) / 2 = 27 columns to
    // its left, so this is its first pixel.
    EXPECT_EQ(frames[kFrame + 35 * 64 + 27], 7) << "and sits in the middle";
    // Three frames from two files: the third is the big image again, here at the right end of its
    // first row, column 18 + 63 = 81.
    EXPECT_EQ(frames[2 * kFrame + 63], 18 + 63) << "the list starts over";
    sensor_image_files_destroy(files);

    const char* missing[] = {"/nonexistent/x.pgm"};
    files = sensor_image_files_create(missing, 1);
    source = sensor_image_files_source(files);
    // A path that cannot be read shows up as a failed frame request; the list itself is created
    // without a check here.
    EXPECT_FALSE(source.frames(source.ctx, 1, 0, 1, frames.data(), 64, 80));
    sensor_image_files_destroy(files);
}

} // namespace
