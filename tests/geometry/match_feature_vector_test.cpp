// The match record: the offsets the decision stage reads, the overlap
// densities and the false-accept feature columns.
#include <gtest/gtest.h>

#include <cstddef>

#include "base/match_feature_vector.h"

namespace {

// The record ends with ori_fold_sd at 0xB8: 184 + 4 bytes give the 188 checked first. Inserting or
// reordering a field shifts those behind it and fails here.
TEST(MatchFeatureVector, OffsetsOfTheDecisionFields)
{
    EXPECT_EQ(sizeof(MatchFeatureVector), 188u);
    EXPECT_EQ(offsetof(MatchFeatureVector, overlap), 0x10u);
    EXPECT_EQ(offsetof(MatchFeatureVector, numRe), 0x38u);
    EXPECT_EQ(offsetof(MatchFeatureVector, en), 0x3Cu);
    EXPECT_EQ(offsetof(MatchFeatureVector, simre), 0x5Cu);
    EXPECT_EQ(offsetof(MatchFeatureVector, ori_sd_probe), 0x7Cu);
    EXPECT_EQ(offsetof(MatchFeatureVector, valley_diff), 0xB4u);
    EXPECT_EQ(offsetof(MatchFeatureVector, ori_fold_sd), 0xB8u);
}

// The count is scaled by 256 and divided by pnoverlp + 1, which avoids a division by zero, with
// half the divisor added for rounding. For 12 and 200 that is 3172 / 201 = 15; a count of 0 stays
// 0.
TEST(MatchFeatureVector, OverlapDensity)
{
    EXPECT_EQ(match_overlap_density(12, 0), 12 * 256) << "pnoverlp 0";
    EXPECT_EQ(match_overlap_density(12, 200), (12 * 256 + 100) / 201);
    EXPECT_EQ(match_overlap_density(0, 256), 128 / 257);
}

TEST(MatchFeatureVector, FalseAcceptColumns)
{
    MatchFeatureVector v{};
    v.num1 = 14;
    v.numRe = 19;
    v.score = 0.1234f;
    v.overlap = 0.875f;
    v.pnoverlp = 201;
    v.src = 150;
    v.blk = 240;
    v.en = -20;
    v.Wi = 170;
    v.Lhs = 230;
    v.rot = 7;
    v.phi = 300;
    v.simin = 17;
    v.simre = 24;
    v.mag = 500;
    v.fs = 80;
    v.ft = 95;
    int32_t f[kMatchFarFeatures];
    match_far_features(&v, f);
    // Score and overlap appear in thousandths, so 0.1234 gives 123. Column 14 is the distance of
    // mag from 512, here 12, and the last two are the sum and difference of fs and ft.
    const int32_t want[kMatchFarFeatures] = {14, 19, 123, 875, 201, 150, 240, -20, 170, 230, 7, 300, 17, 24, 12, 410, 175, 15};
    for (int k = 0; k < kMatchFarFeatures; ++k)
        EXPECT_EQ(f[k], want[k]) << "column " << k;
    // -1.9 thousandths must become -1, where rounding down would give -2. A mag above 512 still
    // gives a positive distance, 530 - 512 = 18.
    v.score = -0.0019f;
    v.mag = 530;
    match_far_features(&v, f);
    EXPECT_EQ(f[2], -1) << "truncated toward zero";
    EXPECT_EQ(f[14], 18);
}

} // namespace
