// The algorithm API's image steps: the wet-frame counter and its gate, the
// quality and coverage presets, and the checked quantisation of the
// preprocessing.
#include <gtest/gtest.h>

#include <vector>

#include "base/alg_state.h"
#include "image/image_quality.h"
#include "ridge_patterns.h"

namespace {

using ridge::ImagePool;

// Both are uint8_t but promote to int in a product, so kRows * kCols is 5712 and does not wrap at
// 8 bits.
constexpr uint8_t kRows = 84;
constexpr uint8_t kCols = 68;

std::vector<uint8_t> wet_frame() { return ridge::uniform(kRows, kCols, 50); }
std::vector<uint8_t> dry_frame() { return ridge::stripes(kRows, kCols, 30.0, 8.0); }

// One frame of a sequence: wet or dry, and the counter, flag and stage
// thresholds expected after it.
struct Step {
    bool wet;
    int32_t watsum;
    int32_t stage0, stage1;
    bool mask_replaced;
};

// The gate needs a nonzero low byte of g_td, a second byte other than 2 and g_rety at 0. While it
// is closed, wet frames leave the counter alone.
struct WetRow {
    const char* name;
    int32_t g_td;
    uint8_t g_rety;
    std::vector<Step> steps;
};
// gtest finds this by argument-dependent lookup and prints the row's name on failure instead of
// the struct's raw bytes.
void PrintTo(const WetRow& r, std::ostream* os) { *os << r.name; }

class WetFrames : public ImagePool, public ::testing::WithParamInterface<WetRow> {};

// State in g_alg carries over from frame to frame, so each step's expectation depends on the ones
// before it. The counter is not set here: the rows count on watsum being 0 when the test starts.
TEST_P(WetFrames, CountsWetFramesBehindTheGate)
{
    const WetRow& r = GetParam();
    g_alg.g_td = r.g_td;
    g_alg.g_rety = r.g_rety;
    // Start values that the steps expect back unchanged until a fifth counted wet frame replaces
    // them with 90 and 75.
    g_alg.g_stage0_th = 1;
    g_alg.g_stage1_th = 2;
    for (size_t k = 0; k < r.steps.size(); ++k) {
        const Step& s = r.steps[k];
        const std::vector<uint8_t> image = s.wet ? wet_frame() : dry_frame();
        // A finger mask with a marker the dry mask never has (outside the
        // frame the analysis replicates).
        std::vector<uint8_t> mask(kRows * kCols, 1);
        mask[10 * kCols + 10] = 3;
        ASSERT_EQ(vx_wet_finger_detect(image.data(), kRows, kCols, mask.data()), 0) << "frame " << k;
        // The flag follows the frame itself, even behind a closed gate: the retry row expects flag
        // 1 with watsum still 0.
        EXPECT_EQ(g_alg.g_water_flag, s.wet ? 1 : 0) << "frame " << k;
        EXPECT_EQ(g_alg.watsum, s.watsum) << "frame " << k;
        EXPECT_EQ(g_alg.g_stage0_th, s.stage0) << "frame " << k;
        EXPECT_EQ(g_alg.g_stage1_th, s.stage1) << "frame " << k;
        EXPECT_EQ(mask[10 * kCols + 10] != 3, s.mask_replaced) << "frame " << k;
    }
}

// The digit is the count after the frame, so these fit only where the count before was one lower.
// At 5 the thresholds change and the finger mask is replaced too.
const Step W1{true, 1, 1, 2, false}, W2{true, 2, 1, 2, false}, W3{true, 3, 1, 2, false}, W4{true, 4, 1, 2, false},
    W5{true, 5, 90, 75, true};

// In the second row the count runs 1, 2, 3, 2, 3: a dry frame subtracts one and does not restart
// the sequence, so the fifth frame does not reach 5.
INSTANTIATE_TEST_SUITE_P(
    Rows, WetFrames,
    ::testing::Values(
        WetRow{"five_wet_frames_loosen_the_stages", 1, 0, {W1, W2, W3, W4, W5}},
        WetRow{"dry_frame_takes_one_off", 1, 0, {W1, W2, W3, {false, 2, 1, 2, false}, {true, 3, 1, 2, false}}},
        WetRow{"dry_frames_stop_at_zero", 1, 0, {{false, 0, 1, 2, false}, W1}},
        WetRow{"retry_closes_the_gate", 1, 1, {{true, 0, 1, 2, false}, {true, 0, 1, 2, false}}},
        WetRow{"second_byte_2_closes_the_gate", 0x201, 0, {{true, 0, 1, 2, false}}},
        WetRow{"low_byte_0_closes_the_gate", 0x100, 0, {{true, 0, 1, 2, false}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ImagePool, WetDetectionWithoutPoolKeepsTheState)
{
    g_alg.g_td = 1;
    g_alg.watsum = 3;
    g_alg.g_water_flag = 1;
    // 5968 bytes, too little for the analysis. Had the dry frame been processed, the count would
    // drop to 2 and the flag to 0, so the old values show that failure comes before any state
    // change.
    use_pool(kRows * kCols + 256);
    const std::vector<uint8_t> image = dry_frame();
    std::vector<uint8_t> mask(kRows * kCols, 1);
    EXPECT_EQ(vx_wet_finger_detect(image.data(), kRows, kCols, mask.data()), 3);
    EXPECT_EQ(g_alg.watsum, 3);
    EXPECT_EQ(g_alg.g_water_flag, 1);
    // Still under the small pool: a null image gives 2 and not 3, so it is rejected before memory
    // runs out.
    EXPECT_EQ(vx_wet_finger_detect(nullptr, kRows, kCols, mask.data()), 2);
}

struct GateRow {
    const char* name;
    std::vector<uint8_t> (*image)();
    // mask_ones_lo also picks the upper bound: 0 demands an empty mask, anything else allows up to
    // 80 * 64 = 5120 ones.
    int32_t quality_lo, quality_hi, coverage;
    int32_t mask_ones_lo;
};
void PrintTo(const GateRow& r, std::ostream* os) { *os << r.name; }

std::vector<uint8_t> blank() { return ridge::uniform(kRows, kCols, 255); }

class QualityCoverage : public ImagePool, public ::testing::WithParamInterface<GateRow> {};

// The mask and coverage of an earlier frame never survive: a frame without
// finger reports coverage 0 and an empty mask.
TEST_P(QualityCoverage, WritesEveryOutput)
{
    const GateRow& r = GetParam();
    const std::vector<uint8_t> image = r.image();
    // Mask and coverage start with values that would be wrong for a blank frame, so an output left
    // unwritten is noticed.
    std::vector<uint8_t> mask(kRows * kCols, 1);
    int32_t quality = -1, coverage = 77;
    ASSERT_EQ(vx_image_quality_coverage(image.data(), kRows, kCols, &quality, &coverage, nullptr, nullptr,
                                        mask.data()),
              0);
    EXPECT_GE(quality, r.quality_lo);
    EXPECT_LE(quality, r.quality_hi);
    EXPECT_EQ(coverage, r.coverage);
    int32_t ones = 0;
    for (uint8_t m : mask)
        ones += m;
    EXPECT_GE(ones, r.mask_ones_lo);
    EXPECT_LE(ones, r.mask_ones_lo ? (kRows - 4) * (kCols - 4) : 0);
}

INSTANTIATE_TEST_SUITE_P(Rows, QualityCoverage,
                         ::testing::Values(GateRow{"blank_frame", blank, 0, 0, 0, 0},
                                           GateRow{"ridged_frame", dry_frame, 90, 100, 100, (kRows - 4) * (kCols - 4)}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ImagePool, QualityStateFailureIsReportedWithThePresetQuality)
{
    // 17136 bytes. The preset quality of 90 is already stored when the call fails, so a caller has
    // to look at the result code before using it.
    use_pool(3 * kRows * kCols);
    const std::vector<uint8_t> image = dry_frame();
    std::vector<uint8_t> mask(kRows * kCols, 1);
    int32_t quality = -1, coverage = 77;
    EXPECT_EQ(vx_image_quality_coverage(image.data(), kRows, kCols, &quality, &coverage, nullptr, nullptr, mask.data()),
              3);
    EXPECT_EQ(quality, 90);
    EXPECT_EQ(coverage, 0);
    EXPECT_EQ(vx_image_quality_coverage(nullptr, kRows, kCols, &quality, &coverage, nullptr, nullptr, mask.data()), 2);
}

TEST_F(ImagePool, PreprocessingConditionsRidges)
{
    const std::vector<uint8_t> image = dry_frame();
    std::vector<uint8_t> out(image.size(), 0);
    ASSERT_EQ(vx_image_preprocess_1(image.data(), kRows, kCols, out.data()), 0);
    int32_t dark = 0, bright = 0;
    for (uint8_t v : out) {
        // Both ends are needed: an untouched output of zeros would pass the dark count but not the
        // bright one. Each must exceed 5712 / 5 = 1142 pixels.
        dark += v < 64;
        bright += v > 192;
    }
    EXPECT_GT(dark, static_cast<int32_t>(out.size()) / 5);
    EXPECT_GT(bright, static_cast<int32_t>(out.size()) / 5);
}

// Room for the preprocessing's own buffers but not for the quantisation's:
// the failure is reported and the output is not filtered.
TEST_F(ImagePool, PreprocessingStopsWhenQuantisationFails)
{
    // 22848 bytes. The size is tied to how many buffers the preprocessing takes, so a change in
    // its memory use may move the failure to another step and needs a new value here.
    use_pool(4 * kRows * kCols);
    const std::vector<uint8_t> image = dry_frame();
    std::vector<uint8_t> out(image.size(), 77);
    EXPECT_EQ(vx_image_preprocess_1(image.data(), kRows, kCols, out.data()), 3);
    EXPECT_EQ(out, std::vector<uint8_t>(image.size(), 77));
    EXPECT_EQ(vx_image_preprocess_1(nullptr, kRows, kCols, out.data()), 2);
}

} // namespace
