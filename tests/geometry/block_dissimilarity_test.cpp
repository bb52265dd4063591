// similar_score: the enrolled binary blocks against the warped probe image,
// and the comparators of the matcher's sorts.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "base/quick_sort_ctx.h"
#include "features/coarse_pairing.h"
#include "features/match_geometry.h"
#include "geometry_fixture.h"

namespace {

using geotest::kFrameHeight;
using geotest::kFrameWidth;

// The probe image is white and the enrolled blocks are all ones, so the starting state matches
// perfectly; each test changes the transform, the pixels or the blocks. The score is the share of
// differing bits, from 0 to 1, with 0.5 when nothing could be compared.
class SimilarScore : public geotest::GeometryTest {
protected:
    void SetUp() override
    {
        GeometryTest::SetUp();
        pixels_.assign(kFrameHeight * kFrameWidth, 255);
        memset(&enrolled_, 0, sizeof enrolled_);
        enrolled_.block_count = 80; // 10 rows x 8 columns of the 84 x 68 frame
        fill_blocks(0xFF);
    }
    void fill_blocks(uint8_t v) { memset(enrolled_.blocks, v, sizeof enrolled_.blocks); }
    // The image is wrapped at each call, after a test has changed the pixels.
    float score(const std::vector<float>& t, int32_t* compared)
    {
        ImgData image = geotest::image_over(pixels_, kFrameHeight, kFrameWidth);
        return similar_score(&image, t.data(), &enrolled_, compared);
    }
    std::vector<uint8_t> pixels_;
    sub_template enrolled_;
};

TEST_F(SimilarScore, IdentityAndIdenticalBlocksScoreZero)
{
    // The count starts at -1 so that an untouched value can be told from a count of zero.
    int32_t compared = -1;
    EXPECT_EQ(score(geotest::rigid(0, 0, 0), &compared), 0.0f);
    // Grid points strictly more than 7 pixels inside the frame: rows 14..70
    // (9) and columns 14..56 (7).
    EXPECT_EQ(compared, 63);
}

TEST_F(SimilarScore, InvertedBlocksScoreOne)
{
    // White pixels give ones, so zero blocks differ in each sampled bit.
    fill_blocks(0x00);
    int32_t compared = -1;
    EXPECT_FLOAT_EQ(score(geotest::rigid(0, 0, 0), &compared), 1.0f);
    EXPECT_EQ(compared, 63);
}

TEST_F(SimilarScore, ShiftedFrameComparesOnlyTheGridPointsItStillCovers)
{
    int32_t compared = -1;
    // The warped frame spans columns 10..77: grid columns 21..56 remain.
    EXPECT_EQ(score(geotest::rigid(0, 10, 0), &compared), 0.0f);
    // Column 14 is only 4 pixels inside the shifted frame and drops out; 21 is 11 inside and
    // stays. Six columns by nine rows remain.
    EXPECT_EQ(compared, 6 * 9);
}

TEST_F(SimilarScore, FrameMovedAwayComparesNothing)
{
    int32_t compared = -1;
    EXPECT_EQ(score(geotest::rigid(0, 200, 0), &compared), 0.5f);
    EXPECT_EQ(compared, -1) << "the count is written only when blocks were compared";
}

TEST_F(SimilarScore, GridPointsOnBackgroundAreSkipped)
{
    // The probe has no finger (122) in its left half.
    for (int r = 0; r < kFrameHeight; ++r)
        for (int c = 0; c < kFrameWidth / 2; ++c)
            pixels_[r * kFrameWidth + c] = kNoPixel;
    int32_t compared = -1;
    // Grid columns 35, 42, 49 and 56 lie on the finger (column 34 on);
    // the blocks at column 35 still sample columns 28, 30 and 32 as 0.
    EXPECT_FLOAT_EQ(score(geotest::rigid(0, 0, 0), &compared), (9 * 3 * 8) / (64.0f * 36));
    // A block has 8 x 8 samples. In the nine blocks at column 35, three sample columns of eight
    // bits read 0 against ones: 216 wrong bits out of 64 * 36 = 2304, or about 0.094.
    EXPECT_EQ(compared, 9 * 4);
}

TEST_F(SimilarScore, EnrolledViewWithoutBlocksComparesNothing)
{
    // The bits are still set, but the block count governs, so nothing may be compared.
    enrolled_.block_count = 0;
    int32_t compared = -1;
    EXPECT_EQ(score(geotest::rigid(0, 0, 0), &compared), 0.5f);
    EXPECT_EQ(compared, -1);
}

TEST_F(SimilarScore, ImpossibleWarpBoxIsRefused)
{
    // A huge scale and a NaN both give a box that can't be turned into pixel bounds; they must end
    // like an empty comparison, without writing the count.
    int32_t compared = -1;
    EXPECT_EQ(score(geotest::affine(1e6f, 0, 0, 0, 1e6f, 0), &compared), 0.5f);
    EXPECT_EQ(score(geotest::affine(NAN, 0, 0, 0, 1, 0), &compared), 0.5f);
    EXPECT_EQ(compared, -1);
}

TEST(MatchSortOrder, CandidatesByCostThenCreationOrder)
{
    // The third value is the cost and the last the sequence number. Quick sort does not keep equal
    // elements in order, so the comparator itself must break ties: cost 10 gives 1, 3, 5, then 4,
    // then 0, 2, 6.
    std::vector<match_candidate> c = {{0, 0, 30, 0}, {1, 1, 10, 1}, {2, 2, 30, 2}, {3, 3, 10, 3},
                                      {4, 4, 20, 4}, {5, 5, 10, 5}, {6, 6, 30, 6}};
    quick_sort_ctx(c.data(), c.size(), sizeof(match_candidate), compare_candidate_cost, nullptr);
    std::vector<int32_t> order;
    for (const auto& e : c)
        order.push_back(e.sequence);
    EXPECT_EQ(order, (std::vector<int32_t>{1, 3, 5, 4, 0, 2, 6}));
}

TEST(MatchSortOrder, BytesLargestFirstAndNeverEqual)
{
    uint8_t a = 7, b = 7, c = 9;
    EXPECT_EQ(compare_bytes_desc(&c, &a, nullptr), -1);
    EXPECT_EQ(compare_bytes_desc(&a, &c, nullptr), 1);
    // Equal bytes return 1 whichever comes first, so this comparator does not suit sorts that
    // require a strict ordering. The two 17s below check that this sort copes and keeps both.
    EXPECT_EQ(compare_bytes_desc(&a, &b, nullptr), 1);
    std::vector<uint8_t> v = {3, 250, 0, 17, 17, 99};
    quick_sort_ctx(v.data(), v.size(), 1, compare_bytes_desc, nullptr);
    EXPECT_EQ(v, (std::vector<uint8_t>{250, 99, 17, 17, 3, 0}));
}

} // namespace
