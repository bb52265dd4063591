// Frames from the synthetic finger and from image files.
#include <gtest/gtest.h>

#include <cstring>

#include "fingers/fingers.h"
#include "sensor/finger_sources.h"
#include "support/test_support.h"

namespace {

constexpr int kFrame = 64 * 80;

TEST(FingerSources, SyntheticFingerGivesANewImpressionPerCaptureAndRepeatsWithItsSeeds)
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
    EXPECT_NE(first, next);
    // The frames of one capture are one touch with independent noise.
    EXPECT_NE(memcmp(first.data(), first.data() + kFrame, kFrame), 0);
    // Counts the renderer lacks come from five frames.
    std::vector<uint8_t> two(2 * kFrame);
    EXPECT_TRUE(sa.frames(sa.ctx, 2, 0, 2, two.data(), 64, 80));
    EXPECT_FALSE(sa.frames(sa.ctx, 2, 0, 1, two.data(), 80, 64)) << "another geometry";
    sensor_synthetic_finger_destroy(a);
    sensor_synthetic_finger_destroy(b);
}

TEST(FingerSources, ImageFilesAreTakenInTurnAndFittedToTheSensor)
{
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
    EXPECT_EQ(frames[0], 18) << "centre cut: column 18 of the big image";
    EXPECT_EQ(frames[kFrame + 0], 255) << "the small image is padded with white";
    EXPECT_EQ(frames[kFrame + 35 * 64 + 27], 7) << "and sits in the middle";
    EXPECT_EQ(frames[2 * kFrame + 63], 18 + 63) << "the list starts over";
    sensor_image_files_destroy(files);

    const char* missing[] = {"/nonexistent/x.pgm"};
    files = sensor_image_files_create(missing, 1);
    source = sensor_image_files_source(files);
    EXPECT_FALSE(source.frames(source.ctx, 1, 0, 1, frames.data(), 64, 80));
    sensor_image_files_destroy(files);
}

} // namespace
