// Impressions as the sensor delivers them: options checked, frames of one
// touch alike but for their noise, white where nothing touches, ridges
// dark, and the sensor's artefacts where they were drawn.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "fingers_fixture.h"
#include "impression_stages.h"

namespace {

// One row of the frame-count test: a count of zero leaves the choice to the drawing, and accepted
// is the result expected from draw_impression.
struct options_case {
    const char* name;
    int frames;
    bool accepted;
};

class ImpressionOptions : public ::testing::TestWithParam<options_case> {};

TEST_P(ImpressionOptions, FrameCountsAreOneThreeOrFive)
{
    const options_case& c = GetParam();
    impression_options options = {c.frames, false, false, 0, 0};
    // Starts uninitialised, so its fields are read below only in the cases where the draw was
    // accepted.
    impression_params p;
    EXPECT_EQ(draw_impression(&fingertest::master(1), 9, &options, &p), c.accepted);
    if (c.accepted && c.frames) {
        EXPECT_EQ(p.frames, c.frames);
    }
    if (c.accepted && !c.frames) {
        EXPECT_TRUE(p.frames == 1 || p.frames == 3 || p.frames == 5);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ImpressionOptions,
                         ::testing::Values(options_case{"drawn", 0, true}, options_case{"one", 1, true},
                                           options_case{"three", 3, true}, options_case{"five", 5, true},
                                           options_case{"two", 2, false}, options_case{"four", 4, false},
                                           options_case{"six", 6, false}, options_case{"negative", -1, false}),
                         [](const ::testing::TestParamInfo<options_case>& info) { return std::string(info.param.name); });

TEST(Impression, NoContactNoImpression)
{
    auto m = std::make_unique<finger_master>(fingertest::master(1));
    // Clears the contact of a private copy; the cached master is shared with other tests and must
    // keep its own.
    memset(m->contact, 0, sizeof m->contact);
    impression_options options = {1, false, false, 0, 0};
    impression_params p;
    EXPECT_FALSE(draw_impression(m.get(), 1, &options, &p));
    EXPECT_FALSE(draw_impression(nullptr, 1, &options, &p));
}

// Over many fingers (a finger's skin and sensor are its own: the seed of a
// copy of one master stands for other fingers, which is all the drawing
// reads of it besides the contact region).
TEST(Impression, DrawnTouchesCoverTheRangesThatMatter)
{
    auto varied = std::make_unique<finger_master>(fingertest::master(2));
    // Refers to the object whose seed the loop rewrites, so each draw through m sees the current
    // finger.
    const finger_master& m = *varied;
    // A frame count of 0 lets each draw pick its own, which frames[] tallies by value, and
    // artefacts are on so that block offsets and column lines can occur.
    impression_options options = {0, true, false, 0, 0};
    int within_30 = 0, beyond_30 = 0, dry = 0, wet = 0, offsets = 0, lines = 0, frames[6] = {};
    constexpr int kTouches = 2000;
    for (int i = 0; i < kTouches; ++i) {
        // Integer division gives eight consecutive touches to one finger: i = 0 to 7 use seed 1000
        // and i = 1999 uses 1249, so 250 fingers take part.
        varied->seed = 1000 + static_cast<uint64_t>(i / 8);
        impression_params p;
        ASSERT_TRUE(draw_impression(&m, static_cast<uint64_t>(i), &options, &p));
        double degrees = std::fabs(p.rotation) * 180.0 / kPi;
        within_30 += degrees <= 30.0;
        beyond_30 += degrees > 30.0;
        EXPECT_LE(degrees, 75.0 + 1e-9);
        dry += p.skin == SKIN_DRY;
        wet += p.skin == SKIN_WET;
        offsets += p.block_offset_rows > 0;
        lines += p.column_line_count > 0;
        ++frames[p.frames];
        // Adding 0.5 and truncating rounds the centre to the nearest master pixel before the
        // row-major lookup. The limit of 100 instead of 255 admits a centre in partial contact.
        EXPECT_GE(m.contact[static_cast<int>(p.centre_y + 0.5) * kMasterWidth + static_cast<int>(p.centre_x + 0.5)], 100)
            << "placed where the finger touches";
    }
    // The limits are fractions of the 2000 touches: more than 1600 within 30 degrees, yet more
    // than 100 beyond it, so neither the usual case nor the tail may vanish.
    EXPECT_GT(within_30, kTouches * 8 / 10);
    EXPECT_GT(beyond_30, kTouches / 20);
    EXPECT_GT(dry, kTouches / 10);
    EXPECT_GT(wet, kTouches / 10);
    EXPECT_GT(offsets, kTouches / 5);
    EXPECT_GT(lines, kTouches / 5);
    EXPECT_GT(frames[1], 0);
    EXPECT_GT(frames[3], frames[1]);
    EXPECT_GT(frames[5], 0);
}

// A finger's owner lays it on the sensor at much the same angle every time,
// and the finger shows at much the same scale: two touches of one finger
// turn by a few degrees and differ in scale by about 1 %, as two real
// touches do, while different fingers lie at angles and scales far apart.
// (Enrolled views that turned by tens of degrees from each other seldom
// registered.)
TEST(Impression, TouchesOfOneFingerKeepItsAngleAndScale)
{
    auto varied = std::make_unique<finger_master>(fingertest::master(2));
    impression_options options = {1, false, false, 0, 0};
    constexpr int kFingers = 60, kTouches = 6;
    std::vector<double> turn_within, turn_across, scale_within, scale_across;
    double first_degrees = 0, first_scale = 0;
    for (int f = 0; f < kFingers; ++f) {
        varied->seed = 5000 + static_cast<uint64_t>(f);
        double degrees[kTouches], scale[kTouches];
        for (int i = 0; i < kTouches; ++i) {
            impression_params p;
            // Touch seeds are 100 * f + i with i below 6, so no two draws share one: finger 1 uses
            // 100 to 105.
            ASSERT_TRUE(draw_impression(varied.get(), static_cast<uint64_t>(100 * f + i), &options, &p));
            degrees[i] = p.rotation * 180.0 / kPi;
            // affine[0] and affine[3] are the master step for one window pixel to the right; the
            // length of that step is the scale, whatever the rotation.
            scale[i] = std::hypot(p.affine[0], p.affine[3]);
            // Pairs each touch with the earlier ones of the same finger: 15 pairs a finger, 900
            // over all 60.
            for (int j = 0; j < i; ++j) {
                turn_within.push_back(std::fabs(degrees[i] - degrees[j]));
                scale_within.push_back(std::fabs(scale[i] / scale[j] - 1));
            }
        }
        // Compares the first touches of neighbouring fingers, 59 pairs in all. The saved values
        // still belong to the previous finger here, so they must be replaced only afterwards.
        if (f > 0) {
            turn_across.push_back(std::fabs(degrees[0] - first_degrees));
            scale_across.push_back(std::fabs(scale[0] / first_scale - 1));
        }
        first_degrees = degrees[0];
        first_scale = scale[0];
    }
    // Takes the vector by value, so sorting leaves the caller's order alone, and truncates the
    // rank: a share of 0.9 over 900 values reads index 809. The vector must not be empty, since
    // size() - 1 would wrap.
    auto percentile = [](std::vector<double> v, double share) {
        std::sort(v.begin(), v.end());
        return v[static_cast<size_t>(share * static_cast<double>(v.size() - 1))];
    };
    EXPECT_LT(percentile(turn_within, 0.5), 6.0) << "two touches of one finger turn by a few degrees";
    EXPECT_GT(percentile(turn_within, 0.5), 1.5) << "but not by none";
    EXPECT_LT(percentile(turn_within, 0.9), 30.0);
    // Together with the limit of 30 degrees at the 90th percentile, this asks for a rare tail of
    // larger turns: large enough to show at the 99th percentile, too rare to dominate.
    EXPECT_GT(percentile(turn_within, 0.99), 15.0) << "now and then a touch is turned further";
    EXPECT_GT(percentile(turn_across, 0.5), 12.0) << "fingers lie at their own angles";
    EXPECT_LT(percentile(scale_within, 0.9), 0.02) << "two touches of one finger differ in scale by about 1 %";
    EXPECT_GT(percentile(scale_within, 0.5), 0.002);
    EXPECT_GT(percentile(scale_across, 0.5), 0.02) << "fingers show at their own scales";
}

// Frames of one touch differ only by their independent noise.
TEST(Impression, FramesShareTheImageButNotTheNoise)
{
    fingertest::touch t = fingertest::press(fingertest::master(3), 4, 5);
    ASSERT_EQ(t.frames.frames, 5);
    for (int f = 1; f < 5; ++f) {
        double diff = 0;
        int changed = 0;
        for (int i = 0; i < kWindowArea; ++i) {
            int d = std::abs(t.frames.pixels[f][i] - t.frames.pixels[0][i]);
            diff += d;
            changed += d != 0;
        }
        EXPECT_GT(changed, kWindowArea / 4) << "frame " << f << " has noise of its own";
        // The mean difference is bounded by a multiple of this touch's own noise level, so the
        // allowance follows a noisier or quieter draw, while a shifted or different image would
        // exceed it.
        EXPECT_LT(diff / kWindowArea, 2.5 * t.params.noise) << "frame " << f << " shows the same image";
    }
}

// A window hanging over the finger's edge: exactly 255 where nothing
// touches, ridges (dark) and valleys (light) where it does.
TEST(Impression, WhiteWhereNothingTouchesDarkRidgesWhereItDoes)
{
    const finger_master& m = fingertest::master(5);
    int edge_x = 0;
    // Walks right from column 0 and relies on row 175 having contact somewhere to stop.
    while (m.contact[175 * kMasterWidth + edge_x] == 0)
        ++edge_x; // the finger's left edge on the middle row
    // Centres the window on the edge pixel just found, so that one part hangs off the finger and
    // the other lies on it.
    impression_options options = {1, false, true, static_cast<double>(edge_x), 175};
    fingertest::touch t{};
    ASSERT_TRUE(draw_impression(&m, 3, &options, &t.params));
    t.params.rotation = 0;
    // Rebuilds the transform after the rotation has changed; rendering follows last, so that the
    // frame and the mapping used below share the same geometry.
    set_affine(&t.params, 1.0);
    fingertest::render(m, &t);
    int white = 0, on_ridge = 0, on_valley = 0;
    double ridge_grey = 0, valley_grey = 0;
    for (int y = 0; y < kWindowHeight; ++y)
        for (int x = 0; x < kWindowWidth; ++x) {
            double mx, my;
            impression_to_master(&t.params, x, y, &mx, &my);
            int at = static_cast<int>(std::lround(my)) * kMasterWidth + static_cast<int>(std::lround(mx));
            uint8_t v = t.frames.pixels[0][y * kWindowWidth + x];
            // mx is tested first, so a point left of the master short-circuits before its index is
            // used on contact.
            if (mx < 0 || m.contact[at] == 0) {
                EXPECT_EQ(v, 255) << x << "," << y;
                ++white;
            } else if (m.contact[at] == 255 && m.ridges[at] > 220) {
                // Only fully touching pixels clearly on a ridge (above 220) or in a valley (below
                // 35) enter the averages; the flanks between them have mixed greys and would blur
                // the contrast.
                ridge_grey += v;
                ++on_ridge;
            } else if (m.contact[at] == 255 && m.ridges[at] < 35) {
                valley_grey += v;
                ++on_valley;
            }
        }
    EXPECT_GT(white, kWindowArea / 5);
    ASSERT_GT(on_ridge, 50);
    ASSERT_GT(on_valley, 50);
    // Ridges must be darker by more than 40 grey levels on average: a ridge mean of 90 needs a
    // valley mean above 130.
    EXPECT_LT(ridge_grey / on_ridge + 40, valley_grey / on_valley);
}

// Sensor artefacts, with the noise off so that they alone change pixels.
fingertest::touch plain_touch(const finger_master& m)
{
    // press already renders once; the parameters are then edited and the frames rendered again, so
    // the drawn artefacts do not remain in the result.
    fingertest::touch t = fingertest::press(m, 8, 3);
    t.params.noise = 0;
    t.params.block_offset_rows = 0;
    t.params.column_line_count = 0;
    fingertest::render(m, &t);
    return t;
}

TEST(ImpressionArtefacts, ColumnLinesChangeWholeColumnsOnly)
{
    const finger_master& m = fingertest::master(6);
    fingertest::touch plain = plain_touch(m);
    // Copying the plain touch keeps every other parameter equal, so any pixel that differs after
    // rendering is due to the column lines.
    fingertest::touch lined = plain;
    lined.params.column_line_count = 3;
    fingertest::render(m, &lined);
    int changed_columns = 0;
    for (int x = 0; x < kWindowWidth; ++x) {
        int changed = 0, touching = 0;
        for (int y = 0; y < kWindowHeight; ++y) {
            int i = y * kWindowWidth + x;
            changed += lined.frames.pixels[1][i] != plain.frames.pixels[1][i];
            // Saturated pixels are left out of the column's length, because a brightening line
            // cannot show on 255 nor a darkening one on 0.
            touching += plain.frames.pixels[1][i] != 255 && plain.frames.pixels[1][i] != 0;
        }
        if (changed) {
            ++changed_columns;
            // Asks for more than three quarters of the unsaturated pixels: a column with 80 of
            // them must change in more than 60 places.
            EXPECT_GT(changed, touching * 3 / 4) << "column " << x << " changes over its length";
        }
    }
    // Three lines were asked for, but one visible column is enough; a fourth would mean that a
    // line spilled into its neighbour.
    EXPECT_GE(changed_columns, 1);
    EXPECT_LE(changed_columns, 3);
}

TEST(ImpressionArtefacts, BlockOffsetsShiftWholeRowBlocksSideways)
{
    const finger_master& m = fingertest::master(6);
    fingertest::touch plain = plain_touch(m);
    fingertest::touch shifted = plain;
    shifted.params.block_offset_rows = 8;
    shifted.params.block_offset_max = 2;
    fingertest::render(m, &shifted);
    int moved_blocks = 0;
    for (int f = 0; f < 3; ++f)
        for (int top = 0; top < kWindowHeight; top += 8) {
            // 99 stands for no match yet; it lies outside the tried shifts of -2 to 2 and also
            // ends the search once replaced.
            int found = 99;
            for (int s = -2; s <= 2 && found == 99; ++s) {
                bool same = true;
                // Leaves out two columns at each side so that x - s stays within the row. For s =
                // 2, column 2 of the shifted frame is compared with column 0 of the plain one, so
                // a positive s means a move to the right.
                for (int y = top; y < top + 8 && same; ++y)
                    for (int x = 2; x < kWindowWidth - 2 && same; ++x)
                        same = shifted.frames.pixels[f][y * kWindowWidth + x] ==
                               plain.frames.pixels[f][y * kWindowWidth + x - s];
                if (same)
                    found = s;
            }
            // Every block of every frame must equal the plain one under a single shift, which
            // rules out rows within a block moving separately. The comparison can be exact because
            // the noise is off.
            ASSERT_NE(found, 99) << "frame " << f << " rows " << top << ": a shift of at most 2 pixels";
            moved_blocks += found != 0;
        }
    EXPECT_GT(moved_blocks, 0);
}

} // namespace

// One sensor unit takes every touch of a finger: its point spread, grain
// and noise level stay (the touch varies them only a little), and a unit
// named explicitly is the same unit for every finger.
TEST(SensorUnit, TouchesOfOneFingerShareTheirSensor)
{
    const finger_master& m = fingertest::master(2);
    impression_options options = {1, false, false, 0, 0};
    impression_params first;
    ASSERT_TRUE(draw_impression(&m, 0, &options, &first));
    EXPECT_EQ(first.sensor_seed, finger_sensor(&m));
    // The ranges start from the touch with seed 0, so with the loop they cover 200 touches.
    double blur_lo = first.blur, blur_hi = first.blur, noise_lo = first.noise, noise_hi = first.noise;
    for (uint64_t seed = 1; seed < 200; ++seed) {
        impression_params p;
        ASSERT_TRUE(draw_impression(&m, seed, &options, &p));
        EXPECT_EQ(p.sensor_seed, first.sensor_seed);
        // Exact equality is intended: unlike blur and noise, the grain must not vary by touch at
        // all.
        EXPECT_EQ(p.grain, first.grain) << "the grain is the unit's, fixed";
        blur_lo = std::fmin(blur_lo, p.blur);
        blur_hi = std::fmax(blur_hi, p.blur);
        noise_lo = std::fmin(noise_lo, p.noise);
        noise_hi = std::fmax(noise_hi, p.noise);
    }
    EXPECT_LE(blur_hi - blur_lo, 0.3 + 1e-9);
    EXPECT_GT(blur_hi - blur_lo, 0.1) << "touches still differ a little";
    // A ratio leaves the unit's own noise level out of the check: touches that scale it by 0.85 to
    // 1.15 differ by at most a factor of about 1.35.
    EXPECT_LE(noise_hi / noise_lo, 1.15 / 0.85 + 1e-9);
}

TEST(SensorUnit, ANamedUnitIsTheSameForEveryFingerAndUnitsDiffer)
{
    impression_options options = {1, false, false, 0, 0};
    impression_params a, b;
    // Both the finger and the touch seed differ between these two draws while the unit stays 77,
    // so what agrees below must come from the unit.
    ASSERT_TRUE(draw_impression_on_sensor(&fingertest::master(1), 5, 77, &options, &a));
    ASSERT_TRUE(draw_impression_on_sensor(&fingertest::master(3), 9, 77, &options, &b));
    EXPECT_EQ(a.sensor_seed, 77u);
    EXPECT_EQ(a.grain, b.grain);
    EXPECT_NEAR(a.blur, b.blur, 0.3 + 1e-9);
    EXPECT_FALSE(draw_impression_on_sensor(nullptr, 5, 77, &options, &a));

    // Across units the settings spread over their ranges.
    double grain_lo = 1e9, grain_hi = -1e9, blur_lo = 1e9, blur_hi = -1e9;
    // Finger and touch seed stay fixed here, so the spread measured comes from the unit alone. The
    // extremes start at plus and minus 1e9 so that the first unit replaces them.
    for (uint64_t unit = 1; unit <= 300; ++unit) {
        impression_params p;
        ASSERT_TRUE(draw_impression_on_sensor(&fingertest::master(1), 5, unit, &options, &p));
        grain_lo = std::fmin(grain_lo, p.grain);
        grain_hi = std::fmax(grain_hi, p.grain);
        blur_lo = std::fmin(blur_lo, p.blur);
        blur_hi = std::fmax(blur_hi, p.blur);
    }
    EXPECT_GT(grain_hi - grain_lo, 10.0);
    EXPECT_GT(blur_hi - blur_lo, 0.5);
}

// A finger keeps its habits: the skin's usual condition and how hard it
// is pressed. Most touches of one finger share one condition, while across
// fingers every condition occurs; pressure varies less within a finger than
// across fingers.
TEST(FingerHabit, SkinAndPressureBelongMostlyToTheFinger)
{
    auto varied = std::make_unique<finger_master>(fingertest::master(2));
    impression_options options = {1, false, false, 0, 0};
    constexpr int kFingers = 200, kTouches = 20;
    int usual = 0, conditions[3] = {};
    double within = 0, finger_means = 0, finger_means2 = 0;
    for (int f = 0; f < kFingers; ++f) {
        varied->seed = 5000 + static_cast<uint64_t>(f);
        int counts[3] = {};
        double sum = 0, sum2 = 0;
        for (int t = 0; t < kTouches; ++t) {
            impression_params p;
            // Every finger gets the same touch seeds, 0 to 19, so differences between fingers come
            // from the finger's seed and not from luckier draws.
            ASSERT_TRUE(draw_impression(varied.get(), static_cast<uint64_t>(t), &options, &p));
            // The skin value indexes the arrays directly, so the three conditions must be numbered
            // 0 to 2.
            ++counts[p.skin];
            ++conditions[p.skin];
            sum += p.pressure;
            sum2 += p.pressure * p.pressure;
        }
        // Adds the count of the finger's commonest condition: 14 normal, 4 dry and 2 wet touches
        // add 14. The total can lie between 1400, an even split for every finger, and 4000.
        usual += std::max({counts[0], counts[1], counts[2]});
        // Variance around the finger's own mean, as the mean square minus the squared mean.
        // Summing it finger by finger keeps the differences between fingers out of it.
        within += sum2 / kTouches - (sum / kTouches) * (sum / kTouches);
        finger_means += sum / kTouches;
        finger_means2 += (sum / kTouches) * (sum / kTouches);
    }
    // Of the 4000 touches more than 2400 but fewer than 3600 must show their finger's commonest
    // condition, so the habit is strong yet not absolute.
    EXPECT_GT(usual, kFingers * kTouches * 6 / 10) << "most touches keep the finger's condition";
    EXPECT_LT(usual, kFingers * kTouches * 9 / 10) << "but not every touch";
    EXPECT_NEAR(conditions[SKIN_NORMAL] * 1.0 / (kFingers * kTouches), 0.6, 0.1);
    EXPECT_GT(conditions[SKIN_DRY], kFingers * kTouches / 12);
    EXPECT_GT(conditions[SKIN_WET], kFingers * kTouches / 12);
    const double within_sd = std::sqrt(within / kFingers);
    // Spread of the 200 finger means around their common mean, to set against the typical spread
    // inside one finger.
    const double across_sd =
        std::sqrt(finger_means2 / kFingers - (finger_means / kFingers) * (finger_means / kFingers));
    EXPECT_LT(within_sd, 0.35);
    // Without a habit of its own, each finger's mean over 20 touches would come out nearly the
    // same, and this spread would fall well below the one within fingers.
    EXPECT_GT(across_sd, within_sd);
}
