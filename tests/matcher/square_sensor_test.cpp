// The matcher as the 64 x 64 sensor (alg_select 2: ic_type 2, expanded
// 68 x 68, its own decision sets and tables) on synthetic touches cut to
// 64 x 64: the judge's conditioning and the feature extraction of the
// interface, registration of the views of one finger, and identification
// that finds the enrolled finger and mostly not other fingers. Misses are
// tolerated either way (a small sensor sees little of a finger); with the
// ic_type 2 decision trained on 80 x 64 records a third of the impostor
// probes matched here.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "base/alg_state.h"
#include "engine/alg_api.h"
#include "engine/interface_ops.h"
#include "engine/quality_judge.h"
#include "features/far_table_catalog.h"
#include "fingers/fingers.h"
#include "touch_pipeline.h"

namespace {

constexpr int kSide = 64;
constexpr int kTop = (kWindowHeight - kSide) / 2; // the square's first row in the 80 x 64 frame
constexpr int kEnrollOffers = 40;
constexpr int kEnrollViews = 12;       // as enrolNum

// The middle 64 x 64 of one rendered touch of the finger, placed at (x, y)
// of the master.
std::vector<uint8_t> square_touch(const finger_master* master, uint64_t seed, double x, double y)
{
    impression_options options{1, false, true, x, y};
    impression_params params;
    if (!draw_impression(master, seed, &options, &params))
        return {};
    auto frames = std::make_unique<impression_frames>();
    render_impression(master, &params, frames.get());
    const uint8_t* first = frames->pixels[0] + kTop * kWindowWidth;
    return std::vector<uint8_t>(first, first + kSide * kSide);
}

struct finger {
    std::unique_ptr<finger_master> master = std::make_unique<finger_master>();
};

finger make_finger(uint64_t seed)
{
    finger f;
    auto work = std::make_unique<master_workspace>();
    generate_master(seed, f.master.get(), work.get());
    return f;
}

// Places around the master's centre on a grid of 8 pixels (five across, up
// to eight down), so that the enrollment sees different areas.
void grid_place(int k, double* x, double* y)
{
    *x = kMasterWidth / 2.0 + 8.0 * (k % 5 - 2);
    *y = kMasterHeight / 2.0 + 8.0 * (k / 5 % 8 - 4);
}

// The judge's conditioning of one touch (the expanded image and its finger
// mask in the algorithm state), then the probe's features as enrollment and
// identification extract them: true when the probe has keypoints. The
// judge's verdict is not asked: on this sensor the finger network refuses
// the image size (its dense layer is sized for 80 x 64, 160 x 36 and
// 160 x 32 images), so the gate measures coverage 0 on every touch.
bool conditioned_probe(std::vector<uint8_t>& touch)
{
    int32_t quality = 0, coverage = 0;
    if (touch.empty() || imageQualityJudge(touch.data(), kSide, kSide, 500, 500, &quality, &coverage) < 0)
        return false;
    return interface_extract_probe() == 0 && g_alg.probe_feature->feats.point_count > 0;
}

class SquareSensor : public ::testing::Test {
protected:
    void SetUp() override
    {
        alg_state_reset();
        ASSERT_EQ(touch_pipeline_init_for(2, 32), 0);
        ASSERT_EQ(vx_create_template(&enrolled_), 0);
    }
    void TearDown() override
    {
        vx_delete_feature(&g_alg.probe_feature);
        vx_delete_template(&enrolled_);
        alg_state_reset();
    }

    // Registers touches of the finger on the grid until `views` were stored.
    int enroll(const finger& f, int views)
    {
        int taken = 0;
        for (int k = 0; k < kEnrollOffers && taken < views; ++k) {
            double x, y;
            grid_place(k, &x, &y);
            std::vector<uint8_t> touch = square_touch(f.master.get(), 100 + static_cast<uint64_t>(k), x, y);
            if (!conditioned_probe(touch))
                continue;
            // Every view is stored; one that matches the views before it over
            // the same-area share also reports 100.
            int32_t code = 0;
            EXPECT_EQ(vx_finger_register(g_alg.probe_feature, enrolled_, &code, enrol_same_area_ratio(), 1), 0);
            taken += 1;
            vx_delete_feature(&g_alg.probe_feature);
        }
        return taken;
    }

    // Identifies touch `seed` of the finger, placed at grid place k, against
    // the enrolled finger: 1 matched, 0 not, -1 no probe.
    int identify(const finger& f, uint64_t seed, int k)
    {
        double x, y;
        grid_place(k, &x, &y);
        std::vector<uint8_t> touch = square_touch(f.master.get(), seed, x, y);
        if (!conditioned_probe(touch))
            return -1;
        int32_t score = 0, learn = 0;
        EXPECT_EQ(vx_finger_authorize(0, 0, 0, g_alg.probe_feature, enrolled_, &score, &learn), 0);
        vx_finger_authorize(2, 0, 0, g_alg.probe_feature, nullptr, nullptr, nullptr); // nothing is learned
        vx_delete_feature(&g_alg.probe_feature);
        return score != 0;
    }

    struct tally {
        int tried = 0, matched = 0;
    };
    // Identifies touches seed0 + k of the finger at grid places place(k), k < n.
    tally identify_touches(const finger& f, uint64_t seed0, int n, int (*place)(int))
    {
        tally t;
        for (int k = 0; k < n; ++k) {
            const int r = identify(f, seed0 + static_cast<uint64_t>(k), place(k));
            t.tried += r >= 0;
            t.matched += r > 0;
        }
        return t;
    }

    fpObject* enrolled_ = nullptr;
};

TEST_F(SquareSensor, InitSelectsTheSquareGeometryAndItsTables)
{
    EXPECT_EQ(g_alg.ic_type, 2);
    EXPECT_EQ(g_alg.expanded_height, kSide + 4);
    EXPECT_EQ(g_alg.expanded_width, kSide + 4);
    EXPECT_EQ(memcmp(g_alg.far_tables, far_table_catalog(2), sizeof g_alg.far_tables), 0)
        << "the false-accept tables of ic_type 2";
    std::vector<uint8_t> frame(kWindowArea, 128);
    int32_t quality = 0, coverage = 0;
    EXPECT_LT(imageQualityJudge(frame.data(), kWindowHeight, kWindowWidth, 500, 500, &quality, &coverage), 0)
        << "an 80 x 64 frame does not fit the square sensor";
}

TEST_F(SquareSensor, EnrollsAFingerAndIdentifiesItButNotOthers)
{
    const finger own = make_finger(7101);
    ASSERT_GE(enroll(own, kEnrollViews), kEnrollViews / 2) << "views registered";
    // Probes: new touches (seeds no enrollment touch had) near the middle of the grid.
    const tally own_probes = identify_touches(own, 500, 8, [](int k) { return 6 + k % 3 + 5 * (k / 3); });
    ASSERT_GE(own_probes.tried, 4) << "probes with features";
    EXPECT_GE(2 * own_probes.matched, own_probes.tried)
        << own_probes.matched << " of " << own_probes.tried << " genuine probes matched";

    int impostors = 0, false_accepts = 0;
    for (uint64_t other : {7102u, 7103u, 7104u}) {
        const tally t = identify_touches(make_finger(other), 600, 4, [](int k) { return 6 + 5 * k; });
        impostors += t.tried;
        false_accepts += t.matched;
    }
    EXPECT_GE(impostors, 6) << "impostor probes with features";
    // Twelve views of a template meet every impostor probe: a few pair
    // false accepts add up, so most, not all, impostor probes must fail.
    EXPECT_LE(6 * false_accepts, impostors) << false_accepts << " of " << impostors << " impostor probes matched";
}

} // namespace
