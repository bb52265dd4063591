// Bit orders and packing of the stored features: descriptor bits most
// significant first, mask and block bits least significant first, and the
// thresholds and coverage rules that decide them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "base/alg_state.h"
#include "features/feature_front_end.h"
#include "features/keypoints.h"
#include "matcher_test_support.h"
#include "template_fixtures.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The base class sets up first, then the algorithm set-up runs on top of it, so each case starts
// from the same state.
class FeatureBits : public mtest::MatcherState {
protected:
    void SetUp() override
    {
        MatcherState::SetUp();
        ftest::algorithm_setup(1);
    }
};

TEST_F(FeatureBits, AuxiliaryDescriptorBitsAreMostSignificantFirst)
{
    // Eighty values fill bytes 0 to 9, and a value of zero or less sets its bit. Bits 0 and 7 give
    // 0x81, bit 8 gives 0x80 in byte 1, and bit 79 gives 0x01 in byte 9.
    float values[80];
    for (float& v : values)
        v = 1.0f;
    for (int j : {0, 7, 8, 79})
        values[j] = j == 8 ? 0.0f : -2.5f; // zero counts as "<= 0"
    // The sixteen cell flags follow in bytes 10 and 11, also most significant first: flag 0 gives
    // 0x80, flags 9 and 15 give 0x40 | 0x01 = 0x41.
    uint8_t flags[16] = {};
    flags[0] = flags[9] = flags[15] = 1;
    uint8_t out[12];
    // The 0xAA pattern makes a byte that the quantiser fails to write show up in the comparison.
    memset(out, 0xAA, sizeof out);
    EXPECT_EQ(quantise_udescr(values, 80, out, 10, flags), 0);
    EXPECT_EQ(Bytes(out, out + 12), (Bytes{0x81, 0x80, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x80, 0x41}));
}

TEST_F(FeatureBits, AnUnflaggedAuxiliaryCellQuantisesToFiveSetBits)
{
    float values[80];
    for (float& v : values)
        v = 3.0f;
    // Each of the 16 cells owns five consecutive values, so cell 1 is values 5 to 9. Its zeros
    // count as "<= 0" and set all five bits, which straddle bytes 0 and 1; only the clear flag
    // bits tell such a cell from a measured one.
    for (int j = 5; j < 10; ++j)
        values[j] = 0.0f; // cell 1 kept its zeros
    uint8_t flags[16] = {};
    uint8_t out[12];
    quantise_udescr(values, 80, out, 10, flags);
    EXPECT_EQ(out[0], 0x07) << "bits 5..7";
    EXPECT_EQ(out[1], 0xC0) << "bits 8..9";
    EXPECT_EQ(out[10], 0);
    EXPECT_EQ(out[11], 0);
}

TEST_F(FeatureBits, MainDescriptorSetsTheCellsAboveEachBinsMedian)
{
    // Values are laid out as 16 cells of 8 bins, and each bin is compared with its own median over
    // the cells. The comparison is strict: in bin 0 cell 8 equals the median and gets no bit, and
    // in bin 3 no cell gets one. Bin 0 lands in the top bit of a cell's byte, bin 7 in the lowest.
    float d[128] = {};
    for (int cell = 0; cell < 16; ++cell) {
        d[cell * 8 + 0] = static_cast<float>(cell);      // bin 0: cells 9..15 above the median 8
        d[cell * 8 + 7] = static_cast<float>(15 - cell); // bin 7: cells 0..6
        d[cell * 8 + 3] = 5.0f;                          // bin 3: all equal, no bit
    }
    uint8_t flags[16] = {};
    flags[0] = flags[8] = flags[15] = 1;
    feature_point p;
    // The 0xEE fill reveals writes past the 16 descriptor bytes and the 2 validity bytes.
    memset(&p, 0xEE, sizeof p);
    ASSERT_EQ(median_quantizationLocal(d, 128, &p, 16, flags), 0);
    for (int cell = 0; cell < 16; ++cell) {
        const uint8_t expected = static_cast<uint8_t>((cell >= 9 ? 0x80 : 0) | (cell <= 6 ? 0x01 : 0));
        EXPECT_EQ(p.sdescr_bits[cell], expected) << "cell " << cell;
    }
    EXPECT_EQ(p.sdescr_valid[0], 0x80);
    EXPECT_EQ(p.sdescr_valid[1], 0x81);
    EXPECT_EQ(p.udescr_bits[0], 0xEE) << "bytes from 18 on are not touched";
}

TEST_F(FeatureBits, RankHalfIsTheNinthSmallestOfSixteen)
{
    // A permutation of 0 to 15, so the value equals its rank: the ninth smallest is 8, not 7 and
    // not the mean 7.5.
    float v[16] = {9, 3, 15, 0, 12, 7, 1, 14, 2, 11, 4, 13, 6, 10, 5, 8};
    EXPECT_EQ(select_rank_half(v, 16), 8.0f);
}

TEST_F(FeatureBits, MaskBitsAreLeastSignificantFirstWithAShortLastByte)
{
    Bytes values(357, 1);
    uint8_t bits[45];
    memset(bits, 0x55, sizeof bits);
    pack_bits(values.data(), 357, bits);
    for (int k = 0; k < 44; ++k)
        ASSERT_EQ(bits[k], 0xFF);
    EXPECT_EQ(bits[44], 0x1F) << "357 = 44 x 8 + 5";
    // Positions 0 and 3 give 1 + 8 = 0x09; position 10 is bit 2 of the second byte, 0x04. The
    // unused high bits of a short last byte are written as 0, over the earlier pattern.
    values.assign(11, 0);
    values[0] = values[3] = values[10] = 1;
    pack_bits(values.data(), 11, bits);
    EXPECT_EQ(bits[0], 0x09);
    EXPECT_EQ(bits[1], 0x04);
}

TEST_F(FeatureBits, CoarseMaskOfTheExpandedImageFillsFortyFiveBytes)
{
    // Blocks of 4 x 4 pixels turn 84 x 68 into 21 x 17 = 357 bits, which take 44 full bytes and 5
    // bits of the next. The other 135 bytes of the slot become 0xFF whatever the mask holds, as
    // the empty mask below shows too.
    Bytes mask(84 * 68, 1);
    uint8_t slot[180];
    ASSERT_EQ(downsample_mask(mask.data(), 84, 68, slot), 0);
    EXPECT_EQ(Bytes(slot, slot + 44), Bytes(44, 0xFF));
    EXPECT_EQ(slot[44], 0x1F);
    EXPECT_EQ(Bytes(slot + 45, slot + 180), Bytes(135, 0xFF)) << "the unused bytes of the slot";

    mask.assign(84 * 68, 0);
    ASSERT_EQ(downsample_mask(mask.data(), 84, 68, slot), 0);
    EXPECT_EQ(Bytes(slot, slot + 45), Bytes(45, 0));
    EXPECT_EQ(slot[45], 0xFF);
}

TEST_F(FeatureBits, ClippedCoarseBlocksAreJudgedOnTheirOwnPixels)
{
    // 6 x 6: blocks of 4 x 4, 4 x 2, 2 x 4 and 2 x 2 pixels.
    Bytes mask(36, 0);
    // Block (0, 1) has 4 of its 8 pixels set and block (1, 1) has 2 of 4. Exactly half is enough,
    // but measured against a full 16 pixels both would be off. Blocks are numbered row by row, so
    // these two are bits 1 and 3, 0x0A.
    for (int r = 0; r < 6; ++r)
        mask[r * 6 + 4] = 1; // column 4: half of the right-hand blocks
    mask[0] = mask[1] = mask[6] = mask[7] = mask[12] = mask[13] = mask[18] = 1; // 7 of 16 in block (0, 0)
    uint8_t slot[180];
    ASSERT_EQ(downsample_mask(mask.data(), 6, 6, slot), 0);
    EXPECT_EQ(slot[0], 0x0A) << "blocks (0, 1) and (1, 1) on, (0, 0) with 7 of 16 off";
}

TEST_F(FeatureBits, HalfSizeMasksThresholdFixedAndAdaptiveLevels)
{
    // 4 x 8 image: half-size 2 x 4 samples at even rows and columns.
    const int h = 4, w = 8;
    Bytes image(h * w, 0), mask(h * w, 1);
    // The values sit on both sides of the fixed levels: 201 passes 200 but 200 does not, and 56
    // passes 55 but 55 does not, which clears only bit 3 and gives 0xF7. Above the adaptive level
    // 120 only the first two samples remain, 0x03.
    const uint8_t samples[8] = {201, 200, 56, 55, 90, 100, 110, 120};
    for (int k = 0; k < 8; ++k)
        image[(2 * (k / 4)) * w + 2 * (k % 4)] = samples[k];
    sub_template t;
    memset(&t, 0, sizeof t);
    ASSERT_EQ(get_binary_image(1, image.data(), image.data(), mask.data(), h, w, &t), 0);
    EXPECT_EQ(t.masks[0][0], 0x01) << "> 200";
    EXPECT_EQ(t.masks[1][0], 0xF7) << "> 55";
    // 8 samples, target (8 * 205 + 128) >> 8 = 6: the 6th smallest is 120.
    EXPECT_EQ(quantile_threshold(samples, mask.data(), 1, 8, 0), 120);
    EXPECT_EQ(t.masks[2][0], 0x03) << "> 120";
}

TEST_F(FeatureBits, UniformImageGivesAnEmptyAdaptiveMask)
{
    // The threshold is itself a pixel value and the test against it is strict, so in a flat image
    // nothing lies above it. The bits start at 0xFF to show that they are really cleared.
    Bytes image(16, 77), mask(16, 1);
    EXPECT_EQ(quantile_threshold(image.data(), mask.data(), 4, 4, 0), 77);
    uint8_t bits[2] = {0xFF, 0xFF};
    pack_threshold_bits(image.data(), mask.data(), bits, 4, 4, 1, 0);
    EXPECT_EQ(bits[0], 0);
    EXPECT_EQ(bits[1], 0);
}

TEST_F(FeatureBits, BinaryBlockBitsSampleEveryOtherPixelLeastSignificantFirst)
{
    // With the centre at (7, 7), rows and columns 0, 2, ..., 14 are sampled: one byte per sampled
    // row, eight samples in each. A pixel of 128 sets its bit and 127 does not.
    ImgData* image = createImage(15, 15, 1, 8);
    ASSERT_NE(image, nullptr);
    image->data[0 * 15 + 0] = 128;   // byte 0, bit 0
    image->data[0 * 15 + 14] = 255;  // byte 0, bit 7
    image->data[2 * 15 + 2] = 127;   // below the threshold
    image->data[14 * 15 + 4] = 200;  // byte 7, bit 2
    image->data[1 * 15 + 1] = 255;   // odd row and column: not sampled
    uint8_t block[8];
    sample_binary_block(image, 7, 7, block, 8);
    EXPECT_EQ(Bytes(block, block + 8), (Bytes{0x81, 0, 0, 0, 0, 0, 0, 0x04}));
    releaseImage(&image);
}

struct GridCase {
    const char* name;
    int32_t h, w, blocks;
};

// Takes the set-up from FeatureBits and the image size and expected count from the table below.
class BlockGrid : public FeatureBits, public ::testing::WithParamInterface<GridCase> {};

TEST_P(BlockGrid, CountsTheGridPointsSevenPixelsInside)
{
    const GridCase& c = GetParam();
    ImgData* image = createImage(c.h, c.w, 1, 8);
    ASSERT_NE(image, nullptr);
    // 88 is the capacity handed to the sampler, which the 100 x 100 case reaches and must not
    // exceed.
    uint8_t blocks[88][8];
    EXPECT_EQ(sample_block_grid(image, blocks, 88), c.blocks);
    releaseImage(&image);
}

// A width of 68 gives 8 points per row, so 80 is 10 rows and 64 is 8. With 14 rows no point has
// seven pixels on both sides; with 15 only row 7 does, which gives 8 blocks.
INSTANTIATE_TEST_SUITE_P(Table, BlockGrid,
                         ::testing::Values(GridCase{"expanded_84x68", 84, 68, 80}, GridCase{"square_68x68", 68, 68, 64},
                                           GridCase{"fourteen_rows", 14, 68, 0}, GridCase{"fifteen_rows", 15, 68, 8},
                                           GridCase{"more_than_the_record_holds", 100, 100, 88}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(FeatureBits, SigmaStepsMatchTheScaleSpace)
{
    float sigma[12];
    sigma_table(sigma);
    // Each sigma is about 1.108 times the one before. The tolerance leaves room for the
    // three-decimal rounding of this table.
    const double expected[12] = {0.574, 0.635, 0.705, 0.780, 0.865, 0.959, 1.064, 1.179, 1.306, 1.449, 1.604, 1.780};
    for (int i = 0; i < 12; ++i)
        EXPECT_NEAR(sigma[i], expected[i], 0.002) << i;
}

// ---- Coverage of the main descriptor -------------------------------------------------

TEST_F(FeatureBits, KeypointsFarFromEveryBorderKeepCoverageZero)
{
    float cov[16];
    // Zero here means that coverage was not measured, since column 30 is at least 24 pixels from
    // each border. From column w - 24 = 44 on it is measured, and a cell wholly inside the image
    // gets 1.
    descriptor_coverage(68, 84, 40, 30, 33.0f, cov);
    for (float c : cov)
        EXPECT_EQ(c, 0.0f);
    descriptor_coverage(68, 84, 40, 68 - 24, 0.0f, cov); // col = w - 24 is measured
    for (float c : cov)
        EXPECT_EQ(c, 1.0f) << "no sample leaves the image";
    descriptor_coverage(68, 84, 40, 68 - 10, 0.0f, cov);
    EXPECT_EQ(cov[0], 1.0f);
    EXPECT_LT(cov[3], 0.4f) << "the right-hand cells reach past the border";
}

TEST_F(FeatureBits, CellsPastTheLeftBorderLoseCoverage)
{
    float cov[16];
    // Cells are indexed row * 4 + column. At angle 0 and image column 3, the first cell column
    // hangs over the left border while the last stays inside.
    descriptor_coverage(68, 84, 40, 3, 0.0f, cov);
    for (int row = 0; row < 4; ++row) {
        EXPECT_LT(cov[row * 4 + 0], 0.4f);
        EXPECT_EQ(cov[row * 4 + 3], 1.0f);
    }
}

// ---- Candidate lists ---------------------------------------------------------------------

TEST_F(FeatureBits, DuplicatesGoAndTheRestKeepTheirOrder)
{
    KeypointList list;
    list.count = 0;
    const auto add = [&](float size, float angle, float x, float y) {
        list.items[list.count++] = Keypoint{size, 0, 1, angle, x, y, 1.0f};
    };
    add(4.5f, 10.2f, 5.1f, 6.9f);
    add(4.5f, 20.0f, 5.1f, 6.9f);
    // Size, angle, x and y truncate to 4, 10, 5 and 6, as for the first. The second entry differs
    // in angle and the fourth in x, so both stay and move up in order.
    add(4.9f, 10.7f, 5.8f, 6.2f); // same truncated values as the first
    add(4.5f, 10.2f, 6.0f, 6.9f);
    removeDuplicated(&list);
    ASSERT_EQ(list.count, 3);
    EXPECT_EQ(list.items[1].angle, 20.0f);
    EXPECT_EQ(list.items[2].x, 6.0f);
}

TEST_F(FeatureBits, CurvatureRatioComparatorOrdersAscending)
{
    Keypoint a{}, b{};
    a.curvature_ratio = 1.0f;
    b.curvature_ratio = 2.0f;
    // The results are exactly -1, 0 and 1, and the comparator works with a null context.
    EXPECT_EQ(compare_curvature_ratio(&a, &b, nullptr), -1);
    EXPECT_EQ(compare_curvature_ratio(&b, &a, nullptr), 1);
    EXPECT_EQ(compare_curvature_ratio(&a, &a, nullptr), 0);
}

} // namespace
