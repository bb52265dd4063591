// Ground truth: a marker put on the master at a known point appears where
// the impression's transform says, in every impression that sees it; the
// mappings to the master and back agree.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>

#include "fingers_fixture.h"
#include "impression_stages.h"

namespace {

constexpr double kMarkerX = 150.0, kMarkerY = 170.0; // master pixels

// A master that is all valley and all contact, with one dark round marker.
std::unique_ptr<finger_master> marker_master()
{
    auto m = std::make_unique<finger_master>(fingertest::master(1));
    memset(m->contact, 255, sizeof m->contact);
    for (int y = 0; y < kMasterHeight; ++y)
        for (int x = 0; x < kMasterWidth; ++x) {
            double r2 = (x - kMarkerX) * (x - kMarkerX) + (y - kMarkerY) * (y - kMarkerY);
            m->ridges[y * kMasterWidth + x] = static_cast<uint8_t>(255.0 * std::exp(-r2 / (2 * 2.5 * 2.5)) + 0.5);
        }
    return m;
}

// Darkness-weighted centroid of the frame: where the marker landed.
bool marker_in_frame(const uint8_t* frame, double valley, double* x, double* y)
{
    double sx = 0, sy = 0, sw = 0;
    for (int i = 0; i < kWindowArea; ++i) {
        double w = valley - 40.0 - frame[i];
        if (w <= 0)
            continue;
        sx += w * (i % kWindowWidth);
        sy += w * (i / kWindowWidth);
        sw += w;
    }
    if (sw == 0)
        return false;
    *x = sx / sw;
    *y = sy / sw;
    return true;
}

struct marker_case {
    const char* name;
    double offset_x, offset_y; // window centre relative to the marker, master pixels
    double rotation_degrees;
    double distortion; // every coefficient, pixels (signs alternate)
    double pressure;
};

class MarkerLandsWhereTheTransformSays : public ::testing::TestWithParam<marker_case> {};

// A touch of the marker master with the case's geometry and a plain sensor:
// no grain, no artefacts, light noise.
fingertest::touch touch_for(const finger_master& m, const marker_case& c, uint64_t seed)
{
    impression_options options = {1, false, true, kMarkerX + c.offset_x, kMarkerY + c.offset_y};
    fingertest::touch t{};
    EXPECT_TRUE(draw_impression(&m, seed, &options, &t.params));
    impression_params& p = t.params;
    p.rotation = c.rotation_degrees * kPi / 180.0;
    set_affine(&p, std::hypot(p.affine[0], p.affine[3])); // keeps the drawn scale
    for (int k = 0; k < kDistortionTerms; ++k) {
        p.distortion_x[k] = (k % 2 ? -1 : 1) * c.distortion;
        p.distortion_y[k] = (k % 3 ? 1 : -1) * c.distortion;
    }
    p.pressure = c.pressure;
    p.skin = SKIN_NORMAL;
    p.contact_shrink = 0;
    p.ridge_grey = 30;
    p.valley_grey = 220;
    p.grain = 0;
    p.noise = 2;
    p.block_offset_rows = 0;
    p.column_line_count = 0;
    fingertest::render(m, &t);
    return t;
}

TEST_P(MarkerLandsWhereTheTransformSays, InTwoImpressions)
{
    const marker_case& c = GetParam();
    auto m = marker_master();
    marker_case second = c;
    second.offset_x = -c.offset_y * 0.5;
    second.offset_y = c.offset_x * 0.8;
    second.rotation_degrees = -c.rotation_degrees / 2 + 10;
    fingertest::touch a = touch_for(*m, c, 11);
    fingertest::touch b = touch_for(*m, second, 12);

    double ax, ay, bx, by, fa_x, fa_y, fb_x, fb_y;
    ASSERT_TRUE(master_to_impression(&a.params, kMarkerX, kMarkerY, &ax, &ay));
    ASSERT_TRUE(master_to_impression(&b.params, kMarkerX, kMarkerY, &bx, &by));
    for (double v : {ax, bx})
        ASSERT_TRUE(v > 5 && v < kWindowWidth - 6) << "the case keeps the marker inside the window";
    for (double v : {ay, by})
        ASSERT_TRUE(v > 5 && v < kWindowHeight - 6) << "the case keeps the marker inside the window";
    ASSERT_TRUE(marker_in_frame(a.frames.pixels[0], a.params.valley_grey, &fa_x, &fa_y));
    ASSERT_TRUE(marker_in_frame(b.frames.pixels[0], b.params.valley_grey, &fb_x, &fb_y));
    EXPECT_LT(std::hypot(fa_x - ax, fa_y - ay), 1.0) << "first: found (" << fa_x << ", " << fa_y << "), expected ("
                                                     << ax << ", " << ay << ")";
    EXPECT_LT(std::hypot(fb_x - bx, fb_y - by), 1.0) << "second: found (" << fb_x << ", " << fb_y
                                                     << "), expected (" << bx << ", " << by << ")";
    double cx, cy;
    ASSERT_TRUE(impression_to_impression(&a.params, &b.params, fa_x, fa_y, &cx, &cy));
    EXPECT_LT(std::hypot(cx - fb_x, cy - fb_y), 1.0) << "the point correspondence between the two";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MarkerLandsWhereTheTransformSays,
    ::testing::Values(marker_case{"centred_upright", 0, 0, 0, 0, 0},
                      marker_case{"off_centre_turned_25", 14, -20, 25, 0.8, 0},
                      marker_case{"towards_a_corner_turned_minus_30", -12, 22, -30, 1.5, 0.5},
                      marker_case{"turned_70_strongest_distortion", 10, 15, 70, 2.5, -0.5},
                      marker_case{"heavy_pressure_distorted", -12, -25, 12, 2.0, 0.9}),
    [](const ::testing::TestParamInfo<marker_case>& info) { return std::string(info.param.name); });

// For drawn parameters of many touches, window -> master -> window returns
// to the start, also at the window's corners under the strongest distortion.
TEST(ImpressionGeometry, MappingsInvertEachOther)
{
    const finger_master& m = fingertest::master(3);
    impression_options options = {1, true, false, 0, 0};
    const double points[][2] = {{0, 0}, {63, 0}, {0, 79}, {63, 79}, {31.5, 39.5}, {10.25, 70.75}};
    for (uint64_t seed = 0; seed < 200; ++seed) {
        impression_params p;
        ASSERT_TRUE(draw_impression(&m, seed, &options, &p));
        if (seed % 2)
            for (int k = 0; k < kDistortionTerms; ++k)
                p.distortion_x[k] = p.distortion_y[k] = (k % 2 ? -2.5 : 2.5);
        for (const auto& pt : points) {
            double mx, my, x, y;
            impression_to_master(&p, pt[0], pt[1], &mx, &my);
            ASSERT_TRUE(master_to_impression(&p, mx, my, &x, &y)) << seed;
            EXPECT_NEAR(x, pt[0], 1e-6);
            EXPECT_NEAR(y, pt[1], 1e-6);
        }
        double cx, cy;
        impression_to_master(&p, 31.5, 39.5, &cx, &cy);
        EXPECT_NEAR(cx, p.centre_x, 1e-9) << "the window centre is undistorted";
        EXPECT_NEAR(cy, p.centre_y, 1e-9);
    }
}

TEST(ImpressionGeometry, ImpressionsOfDifferentFingersHaveNoCorrespondence)
{
    fingertest::touch a = fingertest::press(fingertest::master(1), 1);
    fingertest::touch b = fingertest::press(fingertest::master(2), 1);
    double x, y;
    EXPECT_FALSE(impression_to_impression(&a.params, &b.params, 30, 30, &x, &y));
}

} // namespace

namespace {

// The covered-area truth agrees with the frames: bare sensor (255) wherever
// the finger does not touch, and skin on most pixels where it does.
TEST(ContactTruth, MatchesTheFramesOfTouches)
{
    const finger_master& m = fingertest::master(3);
    int partial = 0;
    for (uint64_t seed = 1; seed <= 12; ++seed) {
        fingertest::touch t = fingertest::press(m, seed);
        uint8_t touching[kWindowArea];
        impression_contact(&m, &t.params, touching);
        int count = 0, skin_where_touching = 0;
        for (int i = 0; i < kWindowArea; ++i) {
            if (!touching[i]) {
                ASSERT_EQ(t.frames.pixels[0][i], 255) << "seed " << seed << " pixel " << i;
            }
            count += touching[i];
            skin_where_touching += touching[i] && t.frames.pixels[0][i] != 255;
        }
        ASSERT_GT(count, 0) << "seed " << seed;
        partial += count < kWindowArea;
        // Valleys may saturate to 255 on light sensors; ridges never do.
        EXPECT_GT(skin_where_touching, count / 3) << "seed " << seed;
    }
    EXPECT_GT(partial, 0) << "no touch left part of the window bare";
}

} // namespace

// Turning a touch keeps its centre and scale: the window centre still shows
// the same master point, and the window's axes turn by the new rotation.
TEST(GroundTruth, TurningATouchKeepsItsCentreAndScale)
{
    const finger_master& m = fingertest::master(1);
    impression_options options = {1, false, true, 150, 170};
    impression_params p;
    ASSERT_TRUE(draw_impression(&m, 4, &options, &p));
    const double scale = std::hypot(p.affine[0], p.affine[3]);
    turn_impression(&p, 0.5);
    EXPECT_DOUBLE_EQ(p.rotation, 0.5);
    EXPECT_NEAR(std::hypot(p.affine[0], p.affine[3]), scale, 1e-12);
    EXPECT_NEAR(std::atan2(p.affine[3], p.affine[0]), 0.5, 1e-12);
    const double cx = (kWindowWidth - 1) / 2.0, cy = (kWindowHeight - 1) / 2.0;
    EXPECT_NEAR(p.affine[0] * cx + p.affine[1] * cy + p.affine[2], 150, 1e-9);
    EXPECT_NEAR(p.affine[3] * cx + p.affine[4] * cy + p.affine[5], 170, 1e-9);
}
