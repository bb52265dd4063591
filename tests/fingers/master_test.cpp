// Master fingers: the class geometry, the maps' ranges, and ridges that
// really follow the orientation and period they were grown from.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "fingers_fixture.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

// Six seeds are walked so that several patterns can be met, and the expected counts are chosen
// from each master's own pattern.
TEST(FingerMaster, CarriesItsClassGeometryAndMapRanges)
{
    for (uint64_t seed = 1; seed <= 6; ++seed) {
        const finger_master& m = fingertest::master(seed);
        // An arch has no core, a whorl has two, and the remaining patterns have one; the delta
        // count must equal the core count.
        int cores = m.pattern == FINGER_ARCH ? 0 : (m.pattern == FINGER_WHORL ? 2 : 1);
        EXPECT_EQ(m.core_count, cores) << finger_pattern_name(m.pattern);
        EXPECT_EQ(m.delta_count, cores) << finger_pattern_name(m.pattern);
        int lo = 255, hi = 0, touching = 0;
        for (int i = 0; i < kMasterArea; ++i) {
            lo = std::min(lo, static_cast<int>(m.period[i]));
            hi = std::max(hi, static_cast<int>(m.period[i]));
            touching += m.contact[i] > 0;
        }
        // The map holds tenths, so the limits 66 and 115 stand for ridge periods of 6.6 and 11.5
        // pixels.
        EXPECT_GE(lo, 66) << "tenths of a pixel";
        EXPECT_LE(hi, 115);
        EXPECT_GT(touching, kMasterArea / 2) << "the finger fills most of the master";
        EXPECT_LT(touching, kMasterArea * 95 / 100) << "and has an outline inside it";
        // Core coordinates are truncated to a pixel index, so a core must lie within the map as
        // well as on the finger.
        for (int k = 0; k < m.core_count; ++k)
            EXPECT_GT(m.contact[static_cast<int>(m.cores[k].y) * kMasterWidth + static_cast<int>(m.cores[k].x)], 0);
    }
}

// In 16 x 16 blocks well inside the finger and away from cores and deltas,
// the ridge direction measured from the grown ridges (structure tensor of
// their gradients) agrees with the orientation map, and the ridges' spacing
// (zero crossings along the normal) with the period map.
TEST(FingerMaster, RidgesFollowTheirOrientationAndPeriod)
{
    const finger_master& m = fingertest::master(4);
    int blocks = 0, aligned = 0, spaced = 0;
    // The 24 pixel margin also bounds the later reads: a block centre is at least 32 pixels from
    // each border, so the walk of 20 pixels along the normal stays inside.
    for (int by = 24; by + 16 < kMasterHeight - 24; by += 16)
        for (int bx = 24; bx + 16 < kMasterWidth - 24; bx += 16) {
            int cx = bx + 8, cy = by + 8;
            if (m.contact[cy * kMasterWidth + cx] < 255)
                continue;
            // Close to a core or delta the direction turns within a block, so one angle could not
            // describe it. The index runs through the cores first, then the deltas.
            bool near_point = false;
            for (int k = 0; k < m.core_count + m.delta_count; ++k) {
                const singular_point& p = k < m.core_count ? m.cores[k] : m.deltas[k - m.core_count];
                near_point = near_point || std::hypot(p.x - cx, p.y - cy) < 40;
            }
            if (near_point)
                continue;
            double xx = 0, yy = 0, xy = 0;
            for (int y = by; y < by + 16; ++y)
                for (int x = bx; x < bx + 16; ++x) {
                    double gx = m.ridges[y * kMasterWidth + x + 1] - m.ridges[y * kMasterWidth + x - 1];
                    double gy = m.ridges[(y + 1) * kMasterWidth + x] - m.ridges[(y - 1) * kMasterWidth + x];
                    xx += gx * gx;
                    yy += gy * gy;
                    xy += gx * gy;
                }
            // Halving the doubled angle lets opposite gradients on the two flanks of a ridge add
            // up instead of cancelling. For vertical ridges xx > 0 and yy = xy = 0, giving 0 + 90
            // degrees.
            double ridge_angle = 0.5 * std::atan2(2 * xy, xx - yy) + kPi / 2; // normal to the gradient
            // 256 orientation steps make half a turn, so 128 means 90 degrees.
            double expected = m.orientation[cy * kMasterWidth + cx] * kPi / 256;
            double diff = std::fmod(std::fabs(ridge_angle - expected), kPi);
            // Directions repeat after half a turn: 2 and 178 degrees differ by 176, which folds to
            // 4.
            diff = std::min(diff, kPi - diff);
            ++blocks;
            aligned += diff < 15.0 * kPi / 180;

            // Zero crossings of the ridge height along the normal through the centre, over 40 pixels.
            double nx = -std::sin(expected), ny = std::cos(expected);
            int crossings = 0;
            bool above = m.ridges[cy * kMasterWidth + cx] >= 128;
            for (int t = -20; t <= 20; ++t) {
                int x = static_cast<int>(std::lround(cx + t * nx)), y = static_cast<int>(std::lround(cy + t * ny));
                bool now = m.ridges[y * kMasterWidth + x] >= 128;
                crossings += now != above;
                above = now;
            }
            // One period crosses the middle height twice, so 10 crossings in 40 pixels measure 8.
            // Without crossings, 99 is far enough from the mapped periods to count as a miss.
            double measured = crossings ? 2.0 * 40 / crossings : 99;
            spaced += std::fabs(measured - m.period[cy * kMasterWidth + cx] / 10.0) < 2.5;
        }
    // The percentages below mean little without enough blocks, so the test stops here if too few
    // were usable.
    ASSERT_GT(blocks, 40);
    EXPECT_GT(aligned, blocks * 85 / 100) << aligned << " of " << blocks;
    EXPECT_GT(spaced, blocks * 75 / 100) << spaced << " of " << blocks;
}

TEST(FingerMaster, WholeFingerImageIsWhiteOutsideAndRidgedInside)
{
    const finger_master& m = fingertest::master(2);
    static uint8_t image[kMasterArea];
    render_master_image(&m, image);
    int dark = 0, light = 0;
    for (int i = 0; i < kMasterArea; ++i) {
        // Pixels with partial contact (1 to 254) are neither checked nor counted.
        if (m.contact[i] == 0)
            ASSERT_EQ(image[i], 255);
        else if (m.contact[i] == 255) {
            dark += image[i] < 100;
            light += image[i] > 170;
        }
    }
    EXPECT_GT(dark, kMasterArea / 8);
    EXPECT_GT(light, kMasterArea / 8);
}

} // namespace
