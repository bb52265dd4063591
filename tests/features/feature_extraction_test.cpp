// Feature extraction of whole images: the invariants every record keeps,
// reuse of a record, images without a finger, and templates of real
// features that survive the stored format byte for byte.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <set>
#include <tuple>
#include <vector>

#include "base/alg_state.h"
#include "engine/alg_api.h"
#include "engine/template_pack.h"
#include "matcher_test_support.h"
#include "synthetic_views.h"
#include "template_fixtures.h"

namespace {

using ftest::Bytes;

constexpr int H = kExpandedRows, W = kExpandedCols;

// One finger for the whole suite: generating a master is the slow part.
const synthetic_finger& finger()
{
    // A function-local static is built on the first call and shared by all later ones, so cases
    // must treat the finger as read-only.
    static synthetic_finger f = [] {
        synthetic_finger made;
        make_finger(4242, &made);
        return made;
    }();
    return f;
}

// Gives each case views of the shared finger and checks at the end that the memory pool is back at
// its starting level. Views made through view() are released here, but records that a case
// extracts itself must be deleted by that case.
class FeatureExtraction : public mtest::MatcherState {
protected:
    void SetUp() override
    {
        MatcherState::SetUp();
        synthetic_views_setup(16);
        // Taken after the set-up, so that whatever the set-up holds in the pool does not count as
        // a leak.
        baseline_ = vx_memory_in_use();
    }
    void TearDown() override
    {
        // The views have to go before the comparison, which would otherwise report them as leaked.
        for (synthetic_view& v : views_)
            release_view(&v);
        EXPECT_EQ(vx_memory_in_use(), baseline_) << "records, images and work buffers all go back to the pool";
        MatcherState::TearDown();
    }
    synthetic_view& view(uint64_t index)
    {
        // The view is built in place, so the deque owns it even when make_view fails. Such a
        // failure is recorded but does not stop the case.
        views_.emplace_back();
        EXPECT_TRUE(make_view(finger(), index, &views_.back()));
        return views_.back();
    }
    int32_t baseline_ = 0;
    std::deque<synthetic_view> views_; // references stay valid as it grows
};

TEST_F(FeatureExtraction, RecordsKeepTheirInvariants)
{
    for (uint64_t index = 0; index < 3; ++index) {
        const synthetic_view& v = view(index);
        const fp_feature* f = v.feature;
        ASSERT_NE(f, nullptr);
        const sub_template& s = f->feats;
        EXPECT_GT(s.point_count, 20) << "a finger gives keypoints";
        EXPECT_LE(s.point_count, 200);
        EXPECT_EQ(s.block_count, 80);
        EXPECT_EQ(s.extra_length, 0);
        std::set<std::pair<int, int>> seen;
        // The extractor closes the mask first: its foreground holds the
        // finger mask and may fill a few holes of it.
        uint32_t foreground = 0, on_mask = 0;
        // 122 marks background; 0 and 255 are the two foreground values. A pixel on the finger
        // mask may never be background, while the reverse is allowed for holes that closing has
        // filled.
        for (int p = 0; p < H * W; ++p) {
            const uint8_t b = f->binary_image->data[p];
            EXPECT_TRUE(b == 0 || b == 255 || b == 122) << "ridge, valley or background";
            EXPECT_TRUE(!v.mask[p] || b != 122) << "the finger mask is foreground";
            foreground += b != 122;
            on_mask += v.mask[p] != 0;
        }
        EXPECT_EQ(f->foreground_count, foreground);
        EXPECT_GE(foreground, on_mask);
        EXPECT_LE(foreground - on_mask, 64u) << "closing fills holes, it does not grow the finger";
        EXPECT_EQ(0, memcmp(f->source_image->data, v.expanded, H * W));
        for (int i = 0; i < s.point_count; ++i) {
            const feature_point& p = s.points[i];
            // Points keep three pixels away from each border: x runs from 3 to W - 4, y from 3 to
            // H - 4.
            EXPECT_TRUE(p.x >= 3 && p.x <= W - 4 && p.y >= 3 && p.y <= H - 4) << i;
            EXPECT_TRUE(v.mask[p.y * W + p.x]) << "on the foreground";
            EXPECT_GE(p.orientation, 0);
            EXPECT_LT(p.orientation, 360);
            EXPECT_EQ(p.ridge, f->binary_image->data[p.y * W + p.x] == 255);
            // The same 24-pixel margin within which descriptor_coverage leaves its cells at zero:
            // W - 24 itself already counts as near the border. Interior points therefore carry an
            // all-zero main descriptor, and only points near a border have one.
            const bool interior = p.x >= 24 && p.x < W - 24 && p.y >= 24 && p.y < H - 24;
            if (interior) {
                EXPECT_EQ(p.sdescr_valid[0] | p.sdescr_valid[1], 0) << "no valid main cell far from the borders";
                EXPECT_EQ(Bytes(p.sdescr_bits, p.sdescr_bits + 16), Bytes(16, 0));
            }
        }
        // The coarse mask takes 45 bytes of its 180-byte slot; the rest is fixed filler, so whole
        // records can be compared with memcmp.
        for (int k = 45; k < 180; ++k)
            EXPECT_EQ(s.masks[3][k], 0xFF);
    }
}

TEST_F(FeatureExtraction, ExtractionIsDeterministicAndARecordCanBeReused)
{
    const synthetic_view& a = view(0);
    const synthetic_view& b = view(1);
    // b's image extracted into a's record: the same as b's own record.
    fp_feature* reused = a.feature;
    // Passing a null record makes the extractor create one; passing an existing record makes it
    // fill that one again.
    fp_feature* fresh = nullptr;
    ASSERT_EQ(vx_extract_feature(b.expanded, H, W, &fresh, const_cast<uint8_t*>(b.mask)), 0);
    ASSERT_EQ(vx_extract_feature(b.expanded, H, W, &reused, const_cast<uint8_t*>(b.mask)), 0);
    EXPECT_EQ(reused, a.feature) << "the record is reused";
    // The comparison covers the whole structure, including point entries beyond point_count, so
    // anything left over from a's own features would show.
    EXPECT_EQ(0, memcmp(&reused->feats, &fresh->feats, sizeof(sub_template)));
    EXPECT_EQ(0, memcmp(&fresh->feats, &b.feature->feats, sizeof(sub_template)));
    EXPECT_EQ(0, memcmp(reused->binary_image->data, b.feature->binary_image->data, H * W));
    // Only the fresh record is deleted here. The reused one still belongs to view a and goes back
    // in TearDown.
    vx_delete_feature(&fresh);
    EXPECT_EQ(fresh, nullptr);
}

TEST_F(FeatureExtraction, AnImageWithoutFingerHasNoPointsButAllBlocksAndMasks)
{
    const synthetic_view& v = view(2);
    // An all-zero mask is valid input, not an error: the call returns 0, finds no points, marks
    // each pixel as background and clears the 45 coarse mask bytes, while the block count stays at
    // 80.
    std::vector<uint8_t> empty(H * W, 0);
    fp_feature* f = nullptr;
    ASSERT_EQ(vx_extract_feature(v.expanded, H, W, &f, empty.data()), 0);
    EXPECT_EQ(f->feats.point_count, 0);
    EXPECT_EQ(f->feats.block_count, 80);
    EXPECT_EQ(f->foreground_count, 0u);
    for (int p = 0; p < H * W; ++p)
        ASSERT_EQ(f->binary_image->data[p], 122);
    EXPECT_EQ(Bytes(f->feats.masks[3], f->feats.masks[3] + 45), Bytes(45, 0));
    vx_delete_feature(&f);
}

TEST_F(FeatureExtraction, AnUnknownIcTypeFindsNoKeypointsButKeepsTheBlocks)
{
    const synthetic_view& v = view(0);
    // Set after the view was made, so that v.feature still holds the reference extracted with the
    // normal type. Equal blocks show that they do not depend on the type, unlike the keypoints.
    g_alg.ic_type = 3;
    fp_feature* f = nullptr;
    ASSERT_EQ(vx_extract_feature(v.expanded, H, W, &f, const_cast<uint8_t*>(v.mask)), 0);
    EXPECT_EQ(f->feats.point_count, 0);
    EXPECT_EQ(f->feats.block_count, 80);
    EXPECT_EQ(0, memcmp(f->feats.blocks, v.feature->feats.blocks, sizeof f->feats.blocks));
    vx_delete_feature(&f);
}

TEST_F(FeatureExtraction, BadArgumentsAreRefused)
{
    const synthetic_view& v = view(0);
    uint8_t mask[H * W] = {};
    // Staying null through all the refused calls shows that arguments are checked before a record
    // is handed out.
    fp_feature* f = nullptr;
    EXPECT_EQ(vx_extract_feature(nullptr, H, W, &f, mask), 2);
    EXPECT_EQ(vx_extract_feature(v.expanded, 0, W, &f, mask), 2);
    EXPECT_EQ(vx_extract_feature(v.expanded, H, -1, &f, mask), 2);
    EXPECT_EQ(vx_extract_feature(v.expanded, H, W, nullptr, mask), 2);
    EXPECT_EQ(vx_extract_feature(v.expanded, H, W, &f, nullptr), 2);
    EXPECT_EQ(f, nullptr);
    // Deleting is allowed both for a null record and for a null pointer to one, and returns 0.
    EXPECT_EQ(vx_delete_feature(&f), 0);
    EXPECT_EQ(vx_delete_feature(nullptr), 0);
}

TEST_F(FeatureExtraction, ARecordOfAnotherSizeGetsNewImages)
{
    const synthetic_view& v = view(0);
    fp_feature* f = nullptr;
    std::vector<uint8_t> small(40 * 30, 128), small_mask(40 * 30, 1);
    // The first call leaves a record with images of 40 rows by 30 columns. The second needs larger
    // ones and must replace them, and its features have to equal those of a record that never held
    // the small image.
    ASSERT_EQ(vx_extract_feature(small.data(), 40, 30, &f, small_mask.data()), 0);
    ASSERT_EQ(vx_extract_feature(v.expanded, H, W, &f, const_cast<uint8_t*>(v.mask)), 0);
    EXPECT_EQ(f->binary_image->height, H);
    EXPECT_EQ(f->source_image->width, W);
    EXPECT_EQ(0, memcmp(&f->feats, &v.feature->feats, sizeof(sub_template)));
    vx_delete_feature(&f);
}

// Whatever step runs out of memory, extraction ends with 0 (fewer points) or
// 3 (no record), the pool is left as it was, and no guard is broken.
TEST_F(FeatureExtraction, RunningOutOfMemoryAtAnyStepLeaksNothing)
{
    const synthetic_view& v = view(0);
    // The pixels are copied out because the loop below sets up the pool anew, so no view may live
    // in it any longer. After views_ is cleared, v refers to a destroyed element and must not be
    // used.
    std::vector<uint8_t> image(v.expanded, v.expanded + H * W), mask(v.mask, v.mask + H * W);
    release_view(&views_.back());
    views_.clear();
    mtest::GuardRecorder guards;
    // Elements of eight bytes give the pool an aligned start: 131072 x 8 bytes is 1 MiB, the
    // largest size tried.
    std::vector<uint64_t> buffer(1 << 17); // 1 MiB
    bool saw_failure = false, saw_success = false;
    // The pool grows from 16 KiB in steps of 24 KiB and ends at exactly 1024 KiB, 43 sizes in all,
    // so that memory runs out at different steps of the extraction.
    for (int32_t size = 16 << 10; size <= 1 << 20; size += 24 << 10) {
        ASSERT_EQ(vx_memory_init(reinterpret_cast<uint8_t*>(buffer.data()), size), 0);
        fp_feature* f = nullptr;
        const int32_t ret = vx_extract_feature(image.data(), H, W, &f, mask.data());
        ASSERT_TRUE(ret == 0 || ret == 3) << size;
        EXPECT_EQ(ret == 3, f == nullptr) << size;
        saw_failure |= ret == 3;
        // A return of 0 with no points may still be a shortage, so only a result with points
        // counts as success. The two flags make sure that the sweep reached both ends.
        saw_success |= ret == 0 && f->feats.point_count > 0;
        vx_delete_feature(&f);
        EXPECT_EQ(vx_memory_in_use(), 0) << "pool of " << size << " bytes";
    }
    EXPECT_TRUE(saw_failure);
    EXPECT_TRUE(saw_success);
    EXPECT_TRUE(guards.faults().empty());
    // The loop replaced the pool, so it is set up again and the baseline taken anew; TearDown
    // would otherwise compare with a level from the old pool.
    synthetic_views_setup(16);
    baseline_ = vx_memory_in_use();
}

// Views of one finger in one component, joined by their ground-truth
// transforms, as registration would store them.
TEST_F(FeatureExtraction, TemplatesOfRealFeaturesSurviveTheStoredFormat)
{
    fpObject* object = nullptr;
    ASSERT_EQ(vx_create_template(&object), 0);
    tempInfo* store = object->temp_info;
    // The path lists the ids 0 to 3 of the one component. Views 1 to 3 each get an edge straight
    // to view 0, three edges in all.
    tpl_path path{};
    for (uint64_t index = 0; index < 4; ++index) {
        const synthetic_view& v = view(index);
        store->sub_templates[index] = v.feature->feats;
        ASSERT_EQ(tpl_path_append(&path, static_cast<uint8_t>(index)), 0);
        if (index > 0) {
            tpl_edge edge{};
            // The transform is asked for in the same order as the edge's ids, from this view to
            // view 0; swapping one pair without the other would make them disagree.
            ASSERT_TRUE(view_transform(v, views_[0], edge.transform));
            edge.id_a = static_cast<uint8_t>(index);
            edge.id_b = 0;
            ASSERT_EQ(vector_push_back(__LINE__, __func__, store->edges, &edge), 0);
        }
    }
    // The slots were filled by hand, so the count has to be set to match before packing.
    store->count = 4;
    ASSERT_EQ(vector_push_back(__LINE__, __func__, store->components, &path), 0);

    const Bytes first = ftest::pack(object);
    ASSERT_FALSE(first.empty());
    fpObject* back = nullptr;
    ASSERT_EQ(ftest::unpack(first, &back), 0);
    // Equal bytes alone would not reveal data already dropped by the first pack, so the points and
    // masks are also compared with the originals below.
    EXPECT_EQ(ftest::pack(back), first);
    for (int id = 0; id < 4; ++id) {
        const sub_template& a = store->sub_templates[id];
        const sub_template& b = back->temp_info->sub_templates[id];
        EXPECT_EQ(0, memcmp(a.points, b.points, sizeof a.points)) << "unstored point bytes are 0 on both sides";
        EXPECT_EQ(0, memcmp(a.masks, b.masks, sizeof a.masks));
    }
    vx_delete_template(&back);
    vx_delete_template(&object);
}

} // namespace
