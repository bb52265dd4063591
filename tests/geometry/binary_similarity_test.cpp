// Binary-image similarity: the score and agreement rules as tables, and the
// three passes on constructed masks.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "features/binary_similarity.h"
#include "geometry_fixture.h"

namespace {

using geotest::kFrameHeight;
using geotest::kFrameWidth;

// The half-size frame has 42 * 34 = 1428 pixels. Half of that is 714, the overlap size at which
// the score changes its formula.
constexpr int32_t kHalfRows = kFrameHeight / 2; // 42
constexpr int32_t kHalfCols = kFrameWidth / 2;  // 34
constexpr int32_t kHalfArea = kHalfRows * kHalfCols;

struct ScoreCase {
    const char* name;
    int32_t t, k0, k3, share, rematch;
    int32_t score;
};

class OverlapScore : public ::testing::TestWithParam<ScoreCase> {};

// A score that is not kept loses 128. With 1000 pixels, k3 = 82 gives g = 21 + 3 = 24, which is
// enough alone, while 78 gives 23 and needs support. The support asked for depends on g: a share
// of 51 at 20, but 63 at 19. At 18 either 9 rematches, or 8 with a share of 41, will do. At 17 a
// high score is enough, and at 16 it no longer is. The pairs of cases sit on either side of these
// limits.
TEST_P(OverlapScore, KeepsTheScoreOnlyWhenEnoughPixelsAreOneInBoth)
{
    const ScoreCase& c = GetParam();
    SimilarityContext ctx{};
    // The offsets are the same in each case, so the results vary only with the table's columns.
    ctx.offset1 = 3;
    ctx.offset2 = 2;
    ctx.offset3 = 3;
    ctx.share = c.share;
    ctx.rematch_count = c.rematch;
    EXPECT_EQ(overlap_score(c.t, kHalfArea, c.k0, c.k3, &ctx), c.score);
}

// Large overlaps (t > 714): s = (k0 * 256 + t / 2) / t + 41; with t = 1000
// and k0 = 600, s = 195. g = (k3 * 256 + t / 2) / t + 3.
INSTANTIATE_TEST_SUITE_P(
    Table, OverlapScore,
    ::testing::Values(ScoreCase{"no_pixels", 0, 0, 0, 0, 0, 3},
                      ScoreCase{"g24_keeps", 1000, 600, 82, 0, 0, 195},
                      ScoreCase{"g23_alone_drops", 1000, 600, 78, 0, 0, 195 - 128},
                      ScoreCase{"g19_share63_keeps", 1000, 600, 62, 63, 0, 195},
                      ScoreCase{"g19_share62_drops", 1000, 600, 62, 62, 0, 195 - 128},
                      ScoreCase{"g20_share51_keeps", 1000, 600, 66, 51, 0, 195},
                      ScoreCase{"g20_share50_drops", 1000, 600, 66, 50, 0, 195 - 128},
                      ScoreCase{"g18_share41_rematch8_keeps", 1000, 600, 58, 41, 8, 195},
                      ScoreCase{"g18_share41_rematch7_drops", 1000, 600, 58, 41, 7, 195 - 128},
                      ScoreCase{"g18_rematch9_keeps", 1000, 600, 58, 0, 9, 195},
                      ScoreCase{"g17_s271_keeps", 1000, 900, 54, 0, 0, 271},
                      ScoreCase{"g16_s271_drops", 1000, 900, 50, 0, 0, 271 - 128},
                      // Small overlap (t <= 714): (k0 * 256 + t / 2) / (t + 1) + 19 t / 714 + 21.
                      ScoreCase{"small_overlap", 500, 300, 100, 0, 0, 153 + 13 + 21}),
    [](const auto& info) { return std::string(info.param.name); });

struct AgreementCase {
    const char* name;
    int32_t k[4];
    int32_t agreement;
};

class MaskAgreement : public ::testing::TestWithParam<AgreementCase> {};

// Pixels that are one in both masks, k[3], stay out of the divisor and count only for the penalty.
// {500, 0, 0, 300} gives (500 * 256 + 250) / 501 = 255, and {100, 200, 200, 500} gives (25600 +
// 250) / 501 = 51. With nothing counted the share is 0 and the full penalty leaves -10.
TEST_P(MaskAgreement, ShareOfBothZeroLessThePenaltyForFewOnes)
{
    EXPECT_EQ(mask_agreement(GetParam().k), GetParam().agreement);
}

INSTANTIATE_TEST_SUITE_P(Table, MaskAgreement,
                         ::testing::Values(AgreementCase{"nothing_counted", {0, 0, 0, 0}, -10},
                                           AgreementCase{"identical_masks", {500, 0, 0, 300}, 255},
                                           // r = 14: less 3 + 0
                                           AgreementCase{"r14", {945, 0, 0, 55}, 256 - 3},
                                           AgreementCase{"r15_no_penalty", {941, 0, 0, 59}, 256},
                                           // r = 0: less 3 + 7
                                           AgreementCase{"r0", {100, 0, 0, 0}, 253 - 10},
                                           AgreementCase{"disagreeing", {100, 200, 200, 500}, 51}),
                         [](const auto& info) { return std::string(info.param.name); });

// The lowest bit of each byte comes first: k = 10 sets bit 2 of byte 1. Bits are only ever set, so
// the mask must start out cleared.
void set_bit(uint8_t* bits, int32_t k) { bits[k >> 3] = static_cast<uint8_t>(bits[k >> 3] | (1u << (k & 7))); }

// Half-size pixel value of column j: bright, mid, dark, dark.
uint8_t column_grey(int32_t j) { return j % 4 == 0 ? 230 : (j % 4 == 1 ? 100 : 30); }

class PairSimilarity : public geotest::GeometryTest {
protected:
    // Builds a striped image and the masks that fit it, the same for both sides, so an identity
    // transform must agree fully. The tests then disturb one thing at a time.
    void SetUp() override
    {
        GeometryTest::SetUp();
        // The image is full size while the masks are half size. Each half-size column is drawn two
        // pixels wide, so halving the image gives back the exact greys.
        pixels_.resize(kFrameHeight * kFrameWidth);
        for (int32_t r = 0; r < kFrameHeight; ++r)
            for (int32_t c = 0; c < kFrameWidth; ++c)
                pixels_[r * kFrameWidth + c] = column_grey(c / 2);
        memset(&probe_, 0, sizeof probe_);
        memset(&enrolled_, 0, sizeof enrolled_);
        // Masks of the same image on both sides: > 200, > 55, adaptive (the
        // bright columns), and the coarse foreground.
        for (int32_t i = 0; i < kHalfRows; ++i)
            for (int32_t j = 0; j < kHalfCols; ++j) {
                int32_t k = i * kHalfCols + j;
                uint8_t g = column_grey(j);
                for (sub_template* s : {&probe_, &enrolled_}) {
                    // Only the columns of grey 230 pass here, while 100 passes the lower threshold
                    // as well; 30 sets no bit in either.
                    if (g > 200) {
                        set_bit(s->masks[MASK_BRIGHT], k);
                        set_bit(s->masks[MASK_ADAPTIVE], k);
                    }
                    if (g > 55)
                        set_bit(s->masks[MASK_DARK], k);
                }
            }
        set_coarse(&enrolled_, [](int32_t, int32_t) { return true; });
        // The probe's last block row and column are background, so the
        // averaged border pixels of the warp are not counted.
        set_coarse(&probe_, [](int32_t r, int32_t c) { return r < 20 && c < 16; });
    }
    // One bit covers a 4 x 4 block of the full frame, rounded up to 21 rows and 17 columns. The
    // probe's 20 x 16 blocks thus cover 80 x 64 pixels, or 40 x 32 at half size, which is where
    // the 1280 counted pixels come from.
    static void set_coarse(sub_template* s, const std::function<bool(int32_t, int32_t)>& on)
    {
        const int32_t rows = (kFrameHeight + 3) / 4, cols = (kFrameWidth + 3) / 4;
        for (int32_t r = 0; r < rows; ++r)
            for (int32_t c = 0; c < cols; ++c)
                if (on(r, c))
                    set_bit(s->masks[MASK_COARSE], r * cols + c);
    }
    // Returns 0 on success and 3 when the pair is refused, leaving the results in out_.
    int32_t run(const std::vector<float>& t)
    {
        return image_binary_similarityilarity(&probe_, &enrolled_, t.data(), 1, kFrameHeight, kFrameWidth, 0, &out_.src,
                                              &out_.en, &out_.blk, &out_.pnoverlp, 0, &out_.Wi, &out_.Lhs,
                                              pixels_.data());
    }
    std::vector<uint8_t> pixels_;
    sub_template probe_, enrolled_;
    // -99 is none of the values expected from a successful run, where -10 is possible, so it shows
    // whether an output was written.
    BinarySimilarity out_{-99, -99, -99, -99, -99, -99};
};

TEST_F(PairSimilarity, IdentityOnMatchingMasks)
{
    ASSERT_EQ(run(geotest::rigid(0, 0, 0)), 0);
    // 40 x 32 counted pixels: 320 bright, 320 mid, 640 dark, k1 = k2 = 0.
    EXPECT_EQ(out_.pnoverlp, (1280 * 256 + kHalfArea / 2) / kHalfArea);
    // 960 pixels are zero in both masks, the mid and dark ones: 192 + 41 = 233.
    EXPECT_EQ(out_.src, (960 * 256 + 640) / 1280 + 41);
    EXPECT_EQ(out_.en, out_.src) << "the adaptive threshold picks the bright columns too";
    EXPECT_EQ(out_.blk, (960 * 256 + 480) / 961);
    // Here the mid columns are ones too, which leaves the 640 dark pixels as zero in both: 128 +
    // 41 = 169.
    EXPECT_EQ(out_.Wi, (640 * 256 + 640) / 1280 + 41);
    EXPECT_EQ(out_.Lhs, (640 * 256 + 320) / 641);
}

TEST_F(PairSimilarity, ShiftedProbeDisagreesWithTheEnrolledMasks)
{
    ASSERT_EQ(run(geotest::rigid(0, 2, 0)), 0); // one half-size column
    // After the shift the bright columns miss each other. Of every four columns two are still zero
    // in both and two disagree, so the agreement falls from 256 to about half.
    EXPECT_LT(out_.blk, 200);
    EXPECT_LT(out_.src, 233);
}

TEST_F(PairSimilarity, ProbeMovedOutsideTheFrameFails)
{
    // Unlike a missing common foreground, which still succeeds, a probe that leaves the frame is
    // an error and the outputs stay as they were.
    EXPECT_EQ(run(geotest::rigid(0, 200, 0)), 3);
    EXPECT_EQ(out_.src, -99) << "nothing written";
    EXPECT_EQ(out_.Wi, -99);
}

TEST_F(PairSimilarity, NoCommonForegroundScoresThreeAndAgreementMinusTen)
{
    // Clearing one side's coarse mask is enough, as a pixel counts only when it is foreground in
    // both.
    memset(enrolled_.masks[MASK_COARSE], 0, kMaskSlotBytes);
    ASSERT_EQ(run(geotest::rigid(0, 0, 0)), 0);
    EXPECT_EQ(out_.src, 3);
    EXPECT_EQ(out_.en, 3);
    EXPECT_EQ(out_.Wi, 3);
    EXPECT_EQ(out_.blk, -10);
    EXPECT_EQ(out_.Lhs, -10);
    EXPECT_EQ(out_.pnoverlp, 0);
}

TEST_F(PairSimilarity, SingularTransformStillWarps)
{
    // Every probe pixel maps to (5, 5) of the half-size frame.
    EXPECT_EQ(run(geotest::affine(0, 0, 10, 0, 0, 10)), 0);
    // One pixel is counted, and (256 + 714) / 1428 rounds down to 0.
    EXPECT_EQ(out_.pnoverlp, (1 * 256 + kHalfArea / 2) / kHalfArea);
}

TEST_F(PairSimilarity, FrameLargerThanTheMasksIsRefused)
{
    // At half size this frame would need 100 x 100 mask bits, so it must be refused before the
    // masks are read.
    std::vector<uint8_t> big(200 * 200, 0);
    EXPECT_EQ(image_binary_similarityilarity(&probe_, &enrolled_, geotest::rigid(0, 0, 0).data(), 1, 200, 200, 0,
                                             &out_.src, &out_.en, &out_.blk, &out_.pnoverlp, 0, &out_.Wi, &out_.Lhs,
                                             big.data()),
              3);
    EXPECT_EQ(out_.src, -99);
}

TEST_F(PairSimilarity, WithoutMemoryFailsAndReleasesWhatItTook)
{
    // The pool is made too small for the buffers this call needs; the failure must come before the
    // results are written.
    shrink_pool(6000);
    EXPECT_EQ(run(geotest::rigid(0, 0, 0)), 3);
    EXPECT_EQ(out_.en, -99);
}

TEST(WarpBilinear, SingularTransformStepsHalfAPixel)
{
    const uint8_t src[4] = {10, 20, 30, 40}; // 2 x 2
    // With a zero matrix the positions would not move at all, so the different values across the
    // first row come from the fallback step.
    const int32_t t[6] = {0, 0, 0, 0, 0, 0};
    uint8_t out[3 * 2];
    memset(out, 255, sizeof out);
    warp_bilinear_q10(src, 2, 2, t, out, 3, 2);
    // Columns step by half a pixel: 10, (10 + 20) / 2 bilinear, then the
    // border mean of 20 and 40 at column 1.
    EXPECT_EQ(out[0], 10);
    EXPECT_EQ(out[1], 15);
    EXPECT_EQ(out[2], 30);
}

TEST(WarpBilinear, QuantileThresholdOverTheMaskedPixels)
{
    std::vector<uint8_t> image = {10, 10, 20, 20, 30, 30, 40, 40, 50, 99};
    std::vector<uint8_t> mask = {1, 1, 1, 1, 1, 1, 1, 1, 1, 0};
    // 9 pixels: target (9 * 205 + 128) >> 8 = 7, first reached at 40.
    EXPECT_EQ(quantile_threshold_window(image.data(), mask.data(), 10, 0), 40);
    mask[8] = 255; // 255 is outside, like 0: 8 pixels, target 6, reached at 30
    EXPECT_EQ(quantile_threshold_window(image.data(), mask.data(), 10, 0), 30);
    // Target 8 lies nearer the count below 50 (7) than at 50 (10): 49.
    std::vector<uint8_t> steep = {10, 10, 10, 10, 10, 10, 10, 50, 50, 50};
    std::vector<uint8_t> all(10, 1);
    EXPECT_EQ(quantile_threshold_window(steep.data(), all.data(), 10, 0), 49);
}

} // namespace
