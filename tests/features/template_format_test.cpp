// The stored template format: layouts, the size formula, the version rule,
// round trips, and a reader that trusts nothing it is given.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>

#include "base/alg_state.h"
#include "base/byte_order.h"
#include "engine/alg_api.h"
#include "engine/template_format.h"
#include "engine/template_pack.h"
#include "matcher/DllVxMatcher.h"
#include "matcher_test_support.h"
#include "template_builder.h"
#include "template_fixtures.h"

namespace {

using ftest::Bytes;

// These sizes carry the arithmetic of the tests below. A path is one count byte and 81 ids. An
// edge is nine floats in 36 bytes, two ids and two bytes of padding; the stored edge leaves the
// padding out and takes 38.
static_assert(sizeof(packed_template) == 8);
static_assert(sizeof(tpl_path) == 82);
static_assert(sizeof(tpl_edge) == 40 && offsetof(tpl_edge, id_a) == 36 && offsetof(tpl_edge, id_b) == 37);

// Base of the format tests: sets the algorithm up for IC type 1, notes how much of the pool is in
// use, and at the end of the case expects the same figure again. Objects handed to keep are
// released before that comparison, so a case may stop at a failed ASSERT without seeming to leak.
class TemplateFormat : public mtest::MatcherState {
protected:
    void SetUp() override
    {
        MatcherState::SetUp();
        ftest::algorithm_setup(1);
        // Taken after the setup, so that what the setup itself holds is not counted as a leak.
        baseline_ = vx_memory_in_use();
    }
    void TearDown() override
    {
        // Must come before the comparison, or the kept objects would show as memory still in use.
        release_all();
        EXPECT_EQ(vx_memory_in_use(), baseline_) << "every object and work buffer is released";
        MatcherState::TearDown();
    }
    // Deletes objects at the end of the case.
    fpObject* keep(fpObject* object)
    {
        // Null is accepted too, since release_all skips it; a case can wrap a call whose result it
        // checks only afterwards.
        objects_.push_back(object);
        return object;
    }
    void release_all()
    {
        for (fpObject*& o : objects_)
            if (o)
                vx_delete_template(&o);
        objects_.clear();
    }

    // Pool use that TearDown expects. A case that sets the algorithm up again has to take it anew.
    int32_t baseline_ = 0;
    std::vector<fpObject*> objects_;
};

// ---- Layout ------------------------------------------------------------------------

TEST_F(TemplateFormat, PackedBytesSitAtTheirPinnedOffsets)
{
    fpObject* object = keep(ftest::make_object(1, ftest::star(1), 7, 2, 3));
    ASSERT_NE(object, nullptr);
    sub_template* v = &object->temp_info->sub_templates[0];
    // Overwrites both descriptor parts with A0 to BD, so that a swapped or shifted byte shows up
    // by its value.
    for (int b = 0; b < 30; ++b)
        reinterpret_cast<uint8_t*>(&v->points[0])[b] = static_cast<uint8_t>(0xA0 + b);
    // The two bytes differ, so a wrong byte order cannot pass.
    v->points[0].orientation = 0x0155; // 341
    v->points[0].x = 0x11;
    v->points[0].y = 0x22;
    v->points[0].ridge = 1;
    v->quality = 77;
    Bytes bytes = ftest::pack(object);
    ASSERT_FALSE(bytes.empty());

    // Written out rather than read from g_alg, so that a change of the mask length fails here.
    const int32_t L = 180;
    // The 27 fixed bytes are the count (4), three flags, the component and edge counts (8) and the
    // trailer of three words (12). A view adds 9 fixed bytes, its points, blocks and four masks;
    // the final 2 are the component's length byte and its one id. That is 27 + 823 + 2 = 852, or
    // 860 with the length and version words.
    const size_t info_size = 27 + (9 + 35 * 2 + 8 * 3 + 4 * L) + 2;
    ASSERT_EQ(bytes.size(), info_size + 8);
    EXPECT_EQ(get_le32(&bytes[0]), info_size + 4) << "length word: the bytes that follow it";
    // The version word 0x04000A0F, low byte first.
    EXPECT_EQ(Bytes(bytes.begin() + 4, bytes.begin() + 8), (Bytes{0x0F, 0x0A, 0x00, 0x04}));
    EXPECT_EQ(get_le32(&bytes[8]), 1u) << "count";
    EXPECT_EQ(Bytes(bytes.begin() + 12, bytes.begin() + 15), (Bytes{0, 1, 1})) << "layout and part flags";
    EXPECT_EQ(get_le16(&bytes[15]), 2) << "points of view 0";
    EXPECT_EQ(bytes[17], 77) << "quality";
    // The first point starts at 18: 8 bytes of header, 4 of count, 3 flags, 2 of point count and 1
    // of quality. Its 30 descriptor bytes end at 47, so the orientation follows at 48.
    for (int b = 0; b < 30; ++b)
        EXPECT_EQ(bytes[18 + b], 0xA0 + b) << "point byte " << b;
    EXPECT_EQ(Bytes(bytes.begin() + 48, bytes.begin() + 53), (Bytes{0x55, 0x01, 0x11, 0x22, 0x01}))
        << "orientation (int16), x, y, ridge";
    // Behind two points of 35 bytes this is 88; the masks then start at 88 + 2 + 24 = 114.
    const size_t blocks_at = 18 + 2 * 35;
    EXPECT_EQ(get_le16(&bytes[blocks_at]), 3) << "block count";
    const size_t masks_at = blocks_at + 2 + 3 * 8;
    EXPECT_EQ(0, memcmp(&bytes[masks_at], v->masks[0], L));
    EXPECT_EQ(0, memcmp(&bytes[masks_at + 3 * L], v->masks[3], L));
    // Four masks and the extra length put the graph at 114 + 720 + 4 = 838. From there the edge
    // count is at 844, the height at 848, the width at 852 and the reserved word at 856, which
    // ends the 860 bytes.
    const size_t graph_at = masks_at + 4 * L + 4;
    EXPECT_EQ(get_le32(&bytes[graph_at - 4]), 0u) << "extra length";
    EXPECT_EQ(get_le32(&bytes[graph_at]), 1u) << "one component";
    EXPECT_EQ(Bytes(bytes.begin() + graph_at + 4, bytes.begin() + graph_at + 6), (Bytes{1, 0}));
    EXPECT_EQ(get_le32(&bytes[graph_at + 6]), 0u) << "no edges";
    EXPECT_EQ(get_le32(&bytes[graph_at + 10]), 84u);
    EXPECT_EQ(get_le32(&bytes[graph_at + 14]), 68u);
    EXPECT_EQ(get_le32(&bytes[graph_at + 18]), 0u) << "reserved";
}

// Compares the encoder with the separate writer of template_builder on six full-featured views. A
// layout change made in only one of the two fails here, even if the encoder and the decoder still
// agree with each other.
TEST_F(TemplateFormat, EncoderWritesWhatTheFieldByFieldWriterWrites)
{
    fpObject* object = keep(ftest::make_object(6, ftest::star(6), 11));
    ASSERT_NE(object, nullptr);
    Bytes bytes = ftest::pack(object);
    Bytes expected = ftest::wrap(ftest::write_info(ftest::record_of(object)), kAlgVersionWord);
    EXPECT_EQ(bytes, expected);
    // Edge transforms are IEEE singles, little-endian.
    float t0 = vector_item<tpl_edge>(object->temp_info->edges, 0)->transform[0];
    uint32_t bits;
    memcpy(&bits, &t0, 4);
    // Counted from the end: the trailer is three words, 12 bytes, and before it lie the five edges
    // of a six-view star at 38 bytes each.
    const size_t edges_at = bytes.size() - 12 - 5 * 38;
    EXPECT_EQ(get_le32(&bytes[edges_at]), bits);
}

// ---- Size ------------------------------------------------------------------------------

struct SizeCase {
    const char* name;
    int32_t ic_type;
    int32_t views;
    int points, blocks;
    uint32_t expected_info; // by the formula, worked out by hand
};

class TemplateSize : public TemplateFormat, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(TemplateSize, FollowsTheFormula)
{
    const SizeCase& c = GetParam();
    // The fixture has already set up type 1; this replaces it with the row's type, which changes
    // the mask length from 180 to 145 for type 2.
    ftest::algorithm_setup(c.ic_type);
    // The pool was set up again, so the figure from SetUp no longer applies to this case.
    baseline_ = vx_memory_in_use();
    fpObject* object = keep(ftest::make_object(c.views, ftest::star(c.views), 3, c.points, c.blocks));
    ASSERT_NE(object, nullptr);
    uint32_t info = 0;
    // The formula, the size the interface reports and the bytes really written must agree. The
    // last two are 8 larger, for the length and version words.
    ASSERT_EQ(getTemplateInfoSize(&info, object->temp_info), 0);
    EXPECT_EQ(info, c.expected_info);
    EXPECT_EQ(TemplateGetPackedSize(object), static_cast<int32_t>(c.expected_info + 8));
    EXPECT_EQ(ftest::pack(object).size(), c.expected_info + 8);
}

// The sums come to 758, 618, 8398 and 3584 bytes. In the last row the one component costs its
// length byte and three ids, and the two edges 38 bytes each.
INSTANTIATE_TEST_SUITE_P(
    Table, TemplateSize,
    ::testing::Values(
        // 27 + (9 + 4 * 180) + (1 + 1): the empty view of the format's own example, 766 packed.
        SizeCase{"empty_view_ic1", 1, 1, 0, 0, 758},
        SizeCase{"empty_view_ic2", 2, 1, 0, 0, 27 + 9 + 4 * 145 + 2},
        // 27 + (9 + 35*200 + 8*80 + 720) + 2
        SizeCase{"full_view", 1, 1, 200, 80, 27 + 9 + 7000 + 640 + 720 + 2},
        // 27 + 3 * (9 + 350 + 80 + 720) + (3 + 1) + 2 * 38
        SizeCase{"three_views_two_edges", 1, 3, 10, 10, 27 + 3 * 1159 + 4 + 76}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Version rule -----------------------------------------------------------------

struct VersionCase {
    const char* name;
    uint32_t stored;
    template_version_verdict verdict;
};

class TemplateVersion : public TemplateFormat, public ::testing::WithParamInterface<VersionCase> {};

// Checks the rule twice: by calling the check itself, and by unpacking a valid template whose
// version word has been replaced, so that the version is the only possible reason for a refusal.
TEST_P(TemplateVersion, DecidesWhetherATemplateIsRead)
{
    const VersionCase& c = GetParam();
    EXPECT_EQ(template_version_check(c.stored, kAlgVersionWord), c.verdict);
    fpObject* object = keep(ftest::make_object(2, ftest::star(2), 5));
    Bytes bytes = ftest::pack(object);
    put_le32(&bytes[4], c.stored);
    fpObject* back = nullptr;
    // A refused version gives -1, unlike the 2 of a malformed record. A change that is ignored
    // still reads as success.
    EXPECT_EQ(ftest::unpack(bytes, &back), c.verdict == TEMPLATE_VERSION_REFUSED ? -1 : 0);
    EXPECT_EQ(back != nullptr, c.verdict != TEMPLATE_VERSION_REFUSED);
    keep(back);
}

// The word is read as four numbers from the high byte down: 0x04000A0F is 4.0.10.15. Under 4.0 the
// two low bytes do not matter in these rows. Of the 3.0 templates 39 and 57 as the third number
// are taken and 40 is not, so the old versions are picked one by one and not as a range.
INSTANTIATE_TEST_SUITE_P(
    Table, TemplateVersion,
    ::testing::Values(VersionCase{"current_4_0_10_15", 0x04000A0F, TEMPLATE_VERSION_SAME},
                      VersionCase{"older_build_4_0_5_1", 0x04000501, TEMPLATE_VERSION_SAME},
                      VersionCase{"newer_build_4_0_255_255", 0x0400FFFF, TEMPLATE_VERSION_SAME},
                      VersionCase{"v3_0_39_1_change_ignored", 0x03002701, TEMPLATE_VERSION_CHANGE_IGNORED},
                      VersionCase{"v3_0_57_1_change_ignored", 0x03003901, TEMPLATE_VERSION_CHANGE_IGNORED},
                      VersionCase{"v3_0_40_1_refused", 0x03002801, TEMPLATE_VERSION_REFUSED},
                      VersionCase{"v3_1_39_1_refused", 0x03012701, TEMPLATE_VERSION_REFUSED},
                      VersionCase{"v4_1_10_15_refused", 0x04010A0F, TEMPLATE_VERSION_REFUSED},
                      VersionCase{"v5_0_10_15_refused", 0x05000A0F, TEMPLATE_VERSION_REFUSED},
                      VersionCase{"zero_refused", 0, TEMPLATE_VERSION_REFUSED}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TemplateFormat, OldTemplatesAreReadOnlyUnderVersion4_0)
{
    EXPECT_EQ(template_version_check(0x03002701, 0x05000A0F), TEMPLATE_VERSION_REFUSED);
    EXPECT_EQ(template_version_check(0x03002701, 0x04010A0F), TEMPLATE_VERSION_REFUSED);
}

// ---- Round trips -----------------------------------------------------------------------

TEST_F(TemplateFormat, EncodeDecodeEncodeIsByteIdentical)
{
    // Covers ids that are not consecutive within a component, a component of a single view without
    // edges, and a component whose edges 5-4, 6-4, 7-6 and 7-5 close a ring.
    ftest::StoreShape shape;
    shape.components = {{0, 2, 3}, {1}, {4, 5, 6, 7}};
    shape.edges = {{2, 0}, {3, 2}, {5, 4}, {6, 4}, {7, 6}, {7, 5}};
    // 200 points is the most a view can hold.
    fpObject* object = keep(ftest::make_object(8, shape, 21, 200, 80));
    Bytes first = ftest::pack(object);
    ASSERT_FALSE(first.empty());
    fpObject* back = nullptr;
    ASSERT_EQ(ftest::unpack(first, &back), 0);
    keep(back);
    // Equal bytes alone would miss fields that the format does not store, so the points are also
    // compared in memory, padding included.
    EXPECT_EQ(ftest::pack(back), first);
    for (int id = 0; id < 8; ++id)
        EXPECT_EQ(0, memcmp(&object->temp_info->sub_templates[id].points, &back->temp_info->sub_templates[id].points,
                            sizeof(feature_point) * 200))
            << "view " << id << ": unstored bytes stay 0 on both sides";
}

TEST_F(TemplateFormat, ABufferLargerThanTheRecordIsRead)
{
    fpObject* object = keep(ftest::make_object(2, ftest::star(2), 9));
    Bytes bytes = ftest::pack(object);
    // The length word stays as it was, so the 100 added bytes lie outside the record. The row
    // trailing_byte below differs: there the length covers the extra byte, and the record is
    // refused.
    bytes.resize(bytes.size() + 100, 0xEE);
    fpObject* back = nullptr;
    EXPECT_EQ(ftest::unpack(bytes, &back), 0);
    keep(back);
}

// The old layout carries one image record per view after its flag. The reader must step over them
// by size and arrive at the same store, which then packs like the object it came from, without the
// records.
TEST_F(TemplateFormat, OldLayoutSkipsItsImageRecords)
{
    fpObject* object = keep(ftest::make_object(2, ftest::star(2), 13));
    ftest::InfoRecord info = ftest::record_of(object);
    info.old_layout = 1;
    info.old_records.assign(2 * (84 * 68 + 16), 0x5A); // 2 x 5728 bytes
    fpObject* back = nullptr;
    ASSERT_EQ(ftest::unpack(ftest::wrap(ftest::write_info(info), kAlgVersionWord), &back), 0);
    keep(back);
    EXPECT_EQ(ftest::pack(back), ftest::pack(object));

    // One byte less moves all that follows. wrap computes the length word again, so the length
    // still fits and the refusal must come from reading the record.
    info.old_records.pop_back();
    fpObject* short_one = nullptr;
    EXPECT_EQ(ftest::unpack(ftest::wrap(ftest::write_info(info), kAlgVersionWord), &short_one), 2);
}

// Loads into an object that already has contents, because only there can one see whether the bytes
// of the absent part were left alone. The two seeds, 17 and 99, make the old and new points
// differ.
TEST_F(TemplateFormat, WithoutPartTwoThePointsKeepTheirAuxiliaryBytes)
{
    fpObject* source = keep(ftest::make_object(1, ftest::star(1), 17, 5, 4));
    ftest::InfoRecord info = ftest::record_of(source);
    info.part2 = 0;
    Bytes bytes = ftest::wrap(ftest::write_info(info), kAlgVersionWord);

    fpObject* target = keep(ftest::make_object(1, ftest::star(1), 99, 5, 4));
    // A copy, not a reference: the load below writes into this very point.
    const feature_point before = target->temp_info->sub_templates[0].points[2];
    // vx_load_template takes the version word and the info, so the length word is skipped.
    ASSERT_EQ(vx_load_template(target, bytes.data() + 4, static_cast<int32_t>(bytes.size() - 4)), 0);
    const feature_point& after = target->temp_info->sub_templates[0].points[2];
    const feature_point& stored = source->temp_info->sub_templates[0].points[2];
    EXPECT_EQ(0, memcmp(after.sdescr_bits, stored.sdescr_bits, 18)) << "bytes 0..17 read";
    EXPECT_EQ(0, memcmp(after.udescr_bits, before.udescr_bits, 12)) << "bytes 18..29 as they were";
    EXPECT_EQ(after.orientation, stored.orientation);
    EXPECT_EQ(after.x, stored.x);
    EXPECT_EQ(after.y, stored.y);
    EXPECT_EQ(after.ridge, stored.ridge);
}

// ---- Writer refusals -----------------------------------------------------------------

TEST_F(TemplateFormat, EncoderRefusesStoresItCouldNotReadBack)
{
    fpObject* object = keep(ftest::make_object(3, ftest::star(3), 23));
    tempInfo* store = object->temp_info;
    uint32_t size = 0;
    ASSERT_EQ(getTemplateInfoSize(&size, store), 0);
    Bytes buffer(size);
    const int32_t len = static_cast<int32_t>(size);
    // The untouched store must encode into a buffer of just its size; otherwise the refusals below
    // would prove nothing.
    ASSERT_EQ(encodeTemplateInfo(buffer.data(), len, store), 0);
    EXPECT_EQ(encodeTemplateInfo(buffer.data(), len - 1, store), 2) << "buffer one byte short";
    EXPECT_EQ(encodeTemplateInfo(nullptr, len, store), 2);

    // Each fault sets undo to the step that reverses it.
    const std::vector<std::pair<const char*, std::function<void(std::function<void()>&)>>> faults = {
        {"extra block", [&](auto& undo) {
             store->sub_templates[1].extra_length = 4;
             undo = [&] { store->sub_templates[1].extra_length = 0; };
         }},
        {"reserved word", [&](auto& undo) {
             store->reserved = 1;
             undo = [&] { store->reserved = 0; };
         }},
        {"empty store", [&](auto& undo) {
             store->count = 0;
             undo = [&] { store->count = 3; };
         }},
        {"ridge class 2", [&](auto& undo) {
             store->sub_templates[2].points[0].ridge = 2;
             undo = [&] { store->sub_templates[2].points[0].ridge = 1; };
         }},
        {"point in the bottom margin", [&](auto& undo) {
             const uint8_t y = store->sub_templates[1].points[2].y;
             // With a height of 84 this is 81, the first row past the last one allowed, 80.
             store->sub_templates[1].points[2].y = static_cast<uint8_t>(store->expanded_height - 3);
             // y is a local of the fault and is gone when undo runs, so it is captured by value.
             undo = [&, y] { store->sub_templates[1].points[2].y = y; };
         }},
        {"frame wider than the algorithm's", [&](auto& undo) {
             store->expanded_width += 1;
             undo = [&] { store->expanded_width -= 1; };
         }},
        {"view in no component", [&](auto& undo) {
             // View 2 is left outside the only component, although the edge 2-0 still names it.
             vector_item<tpl_path>(store->components, 0)->count = 2;
             undo = [&] { vector_item<tpl_path>(store->components, 0)->count = 3; };
         }},
        {"component not connected", [&](auto& undo) {
             // The edges become 1-0 twice. Every id stays valid, but nothing joins view 2 to the
             // others.
             vector_item<tpl_edge>(store->edges, 1)->id_a = 1;
             undo = [&] { vector_item<tpl_edge>(store->edges, 1)->id_a = 2; };
         }},
    };
    for (const auto& [name, fault] : faults) {
        std::function<void()> undo;
        fault(undo);
        EXPECT_EQ(encodeTemplateInfo(buffer.data(), len, store), 2) << name;
        undo();
        // Shows that the fault was the cause of the refusal and that undo worked; the next fault
        // needs a valid store, so a failure ends the test.
        ASSERT_EQ(encodeTemplateInfo(buffer.data(), len, store), 0) << "after " << name;
    }
}

TEST_F(TemplateFormat, PackerRefusesTheSizeLimitAndPacksOneByteLess)
{
    fpObject* object = keep(ftest::make_object(2, ftest::star(2), 29));
    uint32_t n = 0;
    // n counts the version word and the info but not the length word, which is why the buffer has
    // 4 bytes more.
    ASSERT_EQ(vx_template_size(object, &n), 0);
    Bytes out(n + 4);
    // A limit equal to n is already too small; n has to stay below it.
    g_alg.param.max_templates_size = static_cast<int32_t>(n);
    EXPECT_EQ(VornexTemplatePack(object, reinterpret_cast<packed_template*>(out.data())), -1);
    g_alg.param.max_templates_size = static_cast<int32_t>(n + 1);
    EXPECT_EQ(VornexTemplatePack(object, reinterpret_cast<packed_template*>(out.data())), 0);
    EXPECT_EQ(VornexTemplatePack(nullptr, reinterpret_cast<packed_template*>(out.data())), -1);
    EXPECT_EQ(TemplateGetPackedSize(nullptr), 0);
}

// The largest template a finger keeps, however often it is updated: as many
// views as its capacity holds (60), each with every point and block (8,433
// bytes), in one component, and a graph of as many edges as the packer still
// takes (it packs no template whose length word reaches max_templates_size,
// 600,000): 2,471 edges, 599,974 bytes in all. docs/engine-behaviour.md
// states these figures.
TEST_F(TemplateFormat, TheLargestTemplateOfAFullStore)
{
    const int32_t capacity = g_alg.g_max_sub_template_number;
    ASSERT_EQ(capacity, 60);
    ftest::StoreShape shape = ftest::star(capacity);
    // A star of 60 views has 59 edges, so 2412 repeated ones are added. Several edges between the
    // same two views are allowed.
    for (int32_t k = 0; k < 2471 - (capacity - 1); ++k) // the star's edges again, for the rest
        shape.edges.push_back(shape.edges[static_cast<size_t>(k % (capacity - 1))]);
    fpObject* object = keep(ftest::make_object(capacity, shape, 7, kFeatureKeypoints, kFeatureBlocks));
    ASSERT_NE(object, nullptr);
    // 9 + 200 * 35 + 88 * 8 + 4 * 180 = 8433.
    const int32_t view = kViewFixedBytes + kFeatureKeypoints * kPointRecordBytes + kFeatureBlocks * kBlockBytes +
                         kFeatureMasks * g_alg.mask_length;
    EXPECT_EQ(view, 8433);
    const Bytes packed = ftest::pack(object);
    ASSERT_EQ(packed.size(), 599974u);
    // 8 + 27 + 505,980 + 61 + 93,898 = 599,974. The length word is 4 less, 599,970, so it is still
    // below the limit.
    EXPECT_EQ(packed.size(), 8u + kTemplateInfoFixedBytes + capacity * view + (capacity + 1) + 2471 * kEdgeRecordBytes);
    // One edge more and the packer refuses it.
    tpl_edge edge = *vector_item<tpl_edge>(object->temp_info->edges, 0);
    // Another 38 bytes bring the length word to 600,008, past the limit.
    ASSERT_EQ(vector_push_back(__LINE__, __func__, object->temp_info->edges, &edge), 0);
    EXPECT_TRUE(ftest::pack(object).empty());
}

// ---- Reader refusals -----------------------------------------------------------------

struct MalformedCase {
    const char* name;
    std::function<void(ftest::InfoRecord&)> change;
    // Capacity configured while the row runs; a row changes it to move the capacity check below or
    // above its count.
    int32_t capacity = 60;
};

class TemplateReader : public TemplateFormat, public ::testing::WithParamInterface<MalformedCase> {};

// A valid store of five views in two components, changed by the row: the
// unpacker refuses it with 2, hands out no object and leaks nothing, and
// loading it into an existing object leaves that object's store as it was.
TEST_P(TemplateReader, RefusesMalformedRecords)
{
    const MalformedCase& c = GetParam();
    g_alg.g_max_sub_template_number = c.capacity;
    ftest::StoreShape shape;
    shape.components = {{0, 1, 2}, {3, 4}};
    shape.edges = {{1, 0}, {2, 1}, {4, 3}};
    fpObject* object = keep(ftest::make_object(5, shape, 31, 12, 6));
    ASSERT_NE(object, nullptr);
    ftest::InfoRecord info = ftest::record_of(object);
    c.change(info);
    // The length word is computed after the change and fits the bytes, so the record itself is
    // what gets refused.
    Bytes bytes = ftest::wrap(ftest::write_info(info), kAlgVersionWord);

    // An address that is only compared, never followed; it shows that a failing unpack does not
    // even write null.
    fpObject* back = reinterpret_cast<fpObject*>(0x1); // must stay as it is
    EXPECT_EQ(ftest::unpack(bytes, &back), 2);
    EXPECT_EQ(back, reinterpret_cast<fpObject*>(0x1));

    fpObject* target = keep(ftest::make_object(2, ftest::star(2), 77));
    // Packed before the load, as the measure of whether the refused record left a trace in the
    // target.
    const Bytes before = ftest::pack(target);
    EXPECT_EQ(vx_load_template(target, bytes.data() + 4, static_cast<int32_t>(bytes.size() - 4)), 2);
    EXPECT_EQ(ftest::pack(target), before) << "a refused record changes nothing";
}

// An edge with the identity transform, for rows that add edges: only its ids can be at fault.
ftest::EdgeRecord edge(uint8_t a, uint8_t b)
{
    return ftest::EdgeRecord{{1, 0, 0, 0, 1, 0, 0, 0, 1}, a, b};
}

// The rows start from the components {0, 1, 2} and {3, 4}, the edges 1-0, 2-1 and 4-3, and 12
// points and 6 blocks a view. Rows that raise only a count make the reader take the bytes behind
// the data as more of it; rows that set one field keep the rest valid. The margins are tried at
// the first refused value, such as x = 2 and width - 3.
INSTANTIATE_TEST_SUITE_P(
    Table, TemplateReader,
    ::testing::Values(
        MalformedCase{"negative_count", [](auto& i) { i.count = -1; }},
        MalformedCase{"count_above_capacity", [](auto& i) { i.count = 5; }, 4},
        MalformedCase{"count_larger_than_the_views", [](auto& i) { i.count = 6; }},
        MalformedCase{"point_count_201", [](auto& i) { i.views[1].point_count = 201; }},
        MalformedCase{"point_count_past_the_points", [](auto& i) { i.views[1].point_count = 13; }},
        MalformedCase{"block_count_89", [](auto& i) { i.views[2].block_count = 89; }},
        MalformedCase{"block_count_past_the_blocks", [](auto& i) { i.views[2].block_count = 7; }},
        MalformedCase{"orientation_361", [](auto& i) { i.views[0].points[3].orientation = 361; }},
        MalformedCase{"orientation_negative", [](auto& i) { i.views[0].points[3].orientation = -1; }},
        MalformedCase{"ridge_class_2", [](auto& i) { i.views[4].points[11].ridge = 2; }},
        // The feature step keeps every point 3 pixels inside the frame.
        MalformedCase{"point_in_the_left_margin", [](auto& i) { i.views[0].points[3].x = 2; }},
        MalformedCase{"point_in_the_right_margin",
                      [](auto& i) { i.views[1].points[0].x = static_cast<uint8_t>(i.width - 3); }},
        MalformedCase{"point_in_the_top_margin", [](auto& i) { i.views[2].points[5].y = 2; }},
        MalformedCase{"point_in_the_bottom_margin",
                      [](auto& i) { i.views[4].points[7].y = static_cast<uint8_t>(i.height - 3); }},
        MalformedCase{"point_beyond_a_frame_of_zero", [](auto& i) { i.height = 0; }},
        // The trailer's frame is the algorithm's: each field is checked
        // before a point is placed in it (no side may overflow there).
        MalformedCase{"frame_width_int_min", [](auto& i) { i.width = INT32_MIN; }},
        MalformedCase{"frame_height_int_min", [](auto& i) { i.height = INT32_MIN; }},
        MalformedCase{"frame_width_int_max", [](auto& i) { i.width = INT32_MAX; }},
        MalformedCase{"frame_negative_height", [](auto& i) { i.height = -84; }},
        MalformedCase{"frame_wider_than_the_algorithm", [](auto& i) { i.width += 1; }},
        MalformedCase{"frame_taller_than_the_algorithm", [](auto& i) { i.height += 40; }},
        MalformedCase{"extra_block", [](auto& i) { i.views[3].extra_length = 1; }},
        MalformedCase{"negative_component_count", [](auto& i) { i.component_count = -1; }},
        MalformedCase{"more_components_than_views", [](auto& i) { i.component_count = 6; }},
        MalformedCase{"component_count_past_the_components", [](auto& i) { i.component_count = 3; }},
        MalformedCase{"empty_component",
                      [](auto& i) {
                          i.components.push_back({});
                          // The count is raised with the list, so that the empty component is at
                          // fault and not a wrong count.
                          i.component_count = 3;
                      }},
        MalformedCase{"component_id_out_of_range", [](auto& i) { i.components[1][1] = 5; }},
        MalformedCase{"id_in_two_components", [](auto& i) { i.components[1][1] = 2; }},
        MalformedCase{"id_in_no_component", [](auto& i) { i.components[0].pop_back(); }},
        MalformedCase{"component_longer_than_a_path",
                      [](auto& i) {
                          // 82 views in one chain: every id valid, the component too long.
                          const ftest::ViewRecord v = i.views[0];
                          // A path holds 81 ids, so 82 is the first length that does not fit. The
                          // row's capacity of 100 lets 82 views past the capacity check.
                          i.views.assign(82, v);
                          i.count = 82;
                          i.components = {{}};
                          i.edges.clear();
                          for (int k = 0; k < 82; ++k) {
                              // The chain joins each view to the one before, 81 edges in all, so
                              // the component is connected and its length remains the only fault.
                              i.components[0].push_back(static_cast<uint8_t>(k));
                              if (k)
                                  i.edges.push_back(edge(static_cast<uint8_t>(k), static_cast<uint8_t>(k - 1)));
                          }
                          i.component_count = 1;
                          i.edge_count = 81;
                      },
                      100},
        MalformedCase{"edge_id_out_of_range", [](auto& i) { i.edges[0].id_a = 5; }},
        MalformedCase{"edge_across_components", [](auto& i) { i.edges[1].id_b = 3; }},
        // Removing view 1 in a full store's update would turn the loop into
        // an edge from the new view to view 0 with view 1's transform.
        MalformedCase{"edge_joining_a_view_to_itself",
                      [](auto& i) {
                          i.edges.push_back(edge(1, 1));
                          // Raised as well, so that the loop is read as a fourth edge and not as
                          // the trailer.
                          i.edge_count = 4;
                      }},
        MalformedCase{"component_not_connected", [](auto& i) { i.edges[1] = edge(1, 0); }},
        MalformedCase{"transform_not_finite", [](auto& i) { i.edges[2].transform[4] = NAN; }},
        MalformedCase{"transform_infinite", [](auto& i) { i.edges[0].transform[2] = INFINITY; }},
        MalformedCase{"negative_edge_count", [](auto& i) { i.edge_count = -1; }},
        MalformedCase{"edge_count_past_the_buffer", [](auto& i) { i.edge_count = 0x7FFFFFFF; }},
        MalformedCase{"edge_count_one_short", [](auto& i) { i.edge_count = 2; }},
        MalformedCase{"reserved_word", [](auto& i) { i.reserved = 1; }},
        MalformedCase{"trailing_byte", [](auto& i) { i.trailing = {0}; }},
        MalformedCase{"truncated_trailer",
                      [](auto& i) {
                          i.trailing = {};
                          i.reserved = 0;
                          // Dropping a mask byte of the last view moves the rest forward by one,
                          // so the record ends one byte short.
                          i.views.back().masks.pop_back();
                      }},
        MalformedCase{"old_layout_without_its_records", [](auto& i) { i.old_layout = 1; }}),
    [](const auto& info) { return std::string(info.param.name); });

// Here the template itself is sound and the fault lies in its length word or in the size handed
// over. The stored length must reach at least over the version word, must not pass the end of the
// buffer, and must cover the whole record.
TEST_F(TemplateFormat, UnpackChecksTheStoredLengthAgainstTheBuffer)
{
    fpObject* object = keep(ftest::make_object(2, ftest::star(2), 37));
    const Bytes good = ftest::pack(object);
    struct Row {
        const char* name;
        std::function<Bytes()> bytes;
        int32_t size_delta; // added to the buffer size handed over
        int32_t expected;
    };
    const std::vector<Row> rows = {
        {"length_past_the_buffer", [&] { return good; }, -1, 2},
        {"length_word_huge",
         [&] {
             Bytes b = good;
             // As a signed number this is -16, which a signed comparison with the buffer size
             // would let through.
             put_le32(&b[0], 0xFFFFFFF0u);
             return b;
         },
         0, 2},
        {"length_word_below_the_version", [&] {
             Bytes b = good;
             // The version word alone takes 4 bytes, so with 3 the size of the info would come out
             // as -1.
             put_le32(&b[0], 3);
             return b;
         },
         0, 2},
        {"record_shorter_than_its_length", [&] {
             Bytes b = good;
             // The buffer is complete, but the last byte of the reserved word now lies outside the
             // stated length.
             put_le32(&b[0], get_le32(&b[0]) - 1);
             return b;
         },
         0, 2},
        {"header_only", [&] { return Bytes(good.begin(), good.begin() + 8); }, 0, 2},
        {"seven_bytes", [&] { return Bytes(good.begin(), good.begin() + 7); }, 0, 2},
    };
    for (const Row& row : rows) {
        Bytes b = row.bytes();
        fpObject* back = nullptr;
        // Only the first row makes this differ from the real size: it states one byte less than
        // the template needs.
        const int32_t size = static_cast<int32_t>(b.size()) + row.size_delta;
        EXPECT_EQ(VornexTemplateUnPack(reinterpret_cast<packed_template*>(b.data()), size, &back), row.expected)
            << row.name;
        EXPECT_EQ(back, nullptr) << row.name;
    }
    fpObject* back = nullptr;
    // A null template gives -1, not the 2 of bad data.
    EXPECT_EQ(VornexTemplateUnPack(nullptr, 100, &back), -1);
}

// Takes every block the pool can still serve but one hole of at least
// `room` bytes, and gives them back when it goes.
class PoolFiller {
public:
    explicit PoolFiller(uint32_t room)
    {
        // The hole is reserved before the filling and freed after it, so the blocks below cannot
        // take its place.
        void* hole = room ? VX_MALLOC(room) : nullptr;
        // Goes from 16 MiB down to 8 bytes, halving, and asks for each size until it is refused,
        // so that only gaps too small for the next request remain.
        for (uint32_t size = 1u << 24; size >= 8; size /= 2)
            while (void* p = VX_MALLOC(size))
                blocks_.push_back(p);
        VX_FREE(hole);
    }
    ~PoolFiller()
    {
        // Gives the pool back at the end of the scope, before the test compares the memory in use.
        for (void* p : blocks_)
            VX_FREE(p);
    }

private:
    std::vector<void*> blocks_;
};

// One reason why no object can be made, a pool without memory or a capacity that is not allowed,
// and the code it must give.
struct NoRoomCase {
    const char* name;
    bool fill_pool;   // take the pool's memory but a hole of `room` bytes
    uint32_t room;
    int32_t capacity; // finger object capacity configured
    int32_t expected;
};

class UnpackWithoutRoom : public TemplateFormat, public ::testing::WithParamInterface<NoRoomCase> {};

// 1 and 3 are the codes of an object that cannot be made; the data is
// sound, nothing is handed out and nothing stays in the pool.
TEST_P(UnpackWithoutRoom, GivesOneOrThreeAndHandsNothingOut)
{
    const NoRoomCase& c = GetParam();
    Bytes packed = ftest::pack(keep(ftest::make_object(2, ftest::star(2), 41)));
    // The packed bytes live outside the pool, so the object can go before the pool is measured and
    // filled.
    release_all();
    const int32_t in_use = vx_memory_in_use();
    const uint32_t refused = vx_memory_refused();
    // Changed only after the packing, which needs the ordinary capacity of 60.
    g_alg.g_max_sub_template_number = c.capacity;
    // Any address that no new object can have will do; it is compared and never followed.
    fpObject* const sentinel = reinterpret_cast<fpObject*>(&packed);
    fpObject* back = sentinel;
    {
        // Built only for the rows that fill the pool, and destroyed at the end of this block, so
        // that its blocks are not in the count taken after it.
        std::optional<PoolFiller> filler;
        if (c.fill_pool)
            filler.emplace(c.room);
        EXPECT_EQ(VornexTemplateUnPack(reinterpret_cast<packed_template*>(packed.data()),
                                       static_cast<int32_t>(packed.size()), &back),
                  c.expected);
        EXPECT_EQ(back, sentinel) << "the caller's handle is left as it was";
        // A capacity that is not allowed must fail without asking the pool in vain; the fuzz
        // target tells the two kinds of failure apart by this counter.
        EXPECT_EQ(vx_memory_refused() > refused, c.fill_pool) << "a pool refusal exactly when memory ran out";
    }
    EXPECT_EQ(vx_memory_in_use(), in_use) << "a refused unpack leaves nothing in the pool";
    g_alg.g_max_sub_template_number = 60;
    // The unpacker gets these bytes through a pointer it could write to; a second, successful call
    // shows that the failed one left them usable.
    ASSERT_EQ(VornexTemplateUnPack(reinterpret_cast<packed_template*>(packed.data()),
                                   static_cast<int32_t>(packed.size()), &back),
              0)
        << "the same bytes unpack once there is room";
    keep(back);
}

// Without a hole the first request already fails, which gives 1. A hole of 512 bytes serves the
// object's own record but not its store, which gives 3, the same code as a capacity of 0 or 100000
// with the pool free.
INSTANTIATE_TEST_SUITE_P(
    Table, UnpackWithoutRoom,
    ::testing::Values(NoRoomCase{"pool_full", true, 0, 60, 1},
                      NoRoomCase{"room_for_the_record_only", true, 512, 60, 3},
                      NoRoomCase{"capacity_zero", false, 0, 0, 3},
                      NoRoomCase{"capacity_above_the_limit", false, 0, 100000, 3}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Paths -----------------------------------------------------------------------------------

TEST(TemplatePaths, AMergeNeverOutgrowsThePathRecord)
{
    // A path has room for 81 ids. The two paths hold different ids, 0 to 59 and 60 to 81, so only
    // the total decides.
    tpl_path a{}, b{};
    for (int i = 0; i < 60; ++i)
        ASSERT_EQ(tpl_path_append(&a, static_cast<uint8_t>(i)), 0);
    for (int i = 0; i < 22; ++i)
        ASSERT_EQ(tpl_path_append(&b, static_cast<uint8_t>(60 + i)), 0);
    const tpl_path before = a;
    EXPECT_EQ(tpl_path_merge(&a, &b), 3) << "60 + 22 ids";
    EXPECT_EQ(0, memcmp(&a, &before, sizeof a)) << "a refused merge leaves the path as it was";
    // Drops the last id, 81, from b; the ids 60 to 80 remain.
    b.count = 21;
    ASSERT_EQ(tpl_path_merge(&a, &b), 0) << "60 + 21 = 81 ids fit";
    EXPECT_EQ(a.count, 81);
    // Merging appends b behind a in order, so the last of the 81 places holds b's id 80.
    EXPECT_EQ(a.ids[80], 80);
    // The path is full now; a further id is refused with 3 and the count stays.
    EXPECT_EQ(tpl_path_append(&a, 81), 3);
    EXPECT_EQ(a.count, 81);
}

} // namespace
