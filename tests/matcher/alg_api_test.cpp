// The algorithm API: vx_fpalg_init per IC type, the settings and their
// record, the version, and the finger object's creation and deletion.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/alg_api.h"
#include "engine/finger_object_ops.h"
#include "features/far_table_catalog.h"
#include "matcher_test_support.h"

namespace {

// Exercises the interface around one global state, g_alg, and one memory pool supplied by the
// caller. Initialisation or a parameter record fills the settings, and creating a finger object
// then reads its capacity and image size from them and takes all its blocks from the pool.
// Settings and pool therefore have to be in place before an object is created, and tests that
// allocate finish by checking that nothing is still in use. This helper builds the record most of
// them start from, with the fields it does not name set to zero.
fp_algo_param record(uint8_t verify, uint8_t s0, uint8_t th, uint8_t update, uint8_t s1)
{
    fp_algo_param p{};
    p.enrolnum = 12;
    p.max_sub_num = 60;
    p.multitemplate_size = 600000;
    // The byte order differs from the stage numbers: the identify bytes carry the verify, stage 0
    // and stage 2 thresholds, while stage 1 travels in the second update byte.
    const uint8_t identify[4] = {verify, s0, th, 0};
    const uint8_t upd[4] = {update, s1, 0, 0};
    memcpy(p.identify_threshold, identify, 4);
    memcpy(p.update_threshold, upd, 4);
    return p;
}

class VxApi : public mtest::PoolTest {};

// What g_alg should hold after initialisation with one IC type. The flag value 7 in a row means
// that the marker set beforehand must survive.
struct IcTypeCase {
    const char* name;
    int32_t ic_type;
    uint8_t mask_length;
    uint32_t expand_image_size;
    uint8_t save_rotate;
    uint8_t path3_check;
    int32_t catalog; // IC type whose false-accept tables are selected
};

class VxFpalgInit : public VxApi, public ::testing::WithParamInterface<IcTypeCase> {};

// Before the call the state holds the ic_type 1 selection with its flags
// cleared, so that a type that selects nothing visibly keeps it.
TEST_P(VxFpalgInit, SelectsSizesFlagsAndTablesOfTheIcType)
{
    // An array of 64-bit words gives the pool an aligned start; it is passed on as bytes.
    uint64_t buffer[512];
    fp_algo_param p = record(30, 90, 100, 20, 96);
    ASSERT_EQ(vx_fpalg_init(84, 68, 1, reinterpret_cast<uint8_t*>(buffer), sizeof buffer, &p), 0);
    // The known types set these flags to 0 or 1, so 7 can remain only if the call left them alone.
    g_alg.g_save_rotate_enable = 7;
    g_alg.g_path3_check_enable = 7;

    const IcTypeCase& c = GetParam();
    // The size differs from the 84 x 68 of the first call, so the expanded sizes prove to be taken
    // for every type, including those that select nothing.
    EXPECT_EQ(vx_fpalg_init(60, 50, c.ic_type, reinterpret_cast<uint8_t*>(buffer), sizeof buffer, &p), 0);
    EXPECT_EQ(g_alg.ic_type, c.ic_type);
    EXPECT_EQ(g_alg.expanded_height, 60);
    EXPECT_EQ(g_alg.expanded_width, 50);
    EXPECT_EQ(g_alg.mask_length, c.mask_length);
    // The expected size follows the type and not the arguments: 5712 is 84 * 68 and 4624 is 68 *
    // 68, while this call passes 60 x 50.
    EXPECT_EQ(g_alg.expand_image_size, c.expand_image_size);
    EXPECT_EQ(g_alg.g_save_rotate_enable, c.save_rotate);
    EXPECT_EQ(g_alg.g_path3_check_enable, c.path3_check);
    const FarTableSlot* catalog = far_table_catalog(c.catalog);
    for (int slot = 0; slot < kFarTableSlots; ++slot) {
        // The tables are compared by address, so the state must refer to the catalog's own rows
        // and not to a copy.
        EXPECT_EQ(g_alg.far_tables[slot].rows, catalog[slot].rows) << slot;
        EXPECT_EQ(g_alg.far_tables[slot].count, catalog[slot].count) << slot;
    }
    EXPECT_TRUE(mtest::pool_consistent()) << "the pool is set up whatever the type";
}

// Types 3, 4 and 0 expect the numbers and the catalog of type 1 because that type was selected
// just before; on their own they define no selection.
INSTANTIATE_TEST_SUITE_P(Table, VxFpalgInit,
                         ::testing::Values(IcTypeCase{"ic_type_1", 1, 180, 5712, 1, 1, 1},
                                           IcTypeCase{"ic_type_2", 2, 145, 4624, 0, 0, 2},
                                           IcTypeCase{"ic_type_3_keeps_the_selection", 3, 180, 5712, 7, 7, 1},
                                           IcTypeCase{"ic_type_4_keeps_the_selection", 4, 180, 5712, 7, 7, 1},
                                           IcTypeCase{"ic_type_0_keeps_the_selection", 0, 180, 5712, 7, 7, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(VxApi, FpalgInitTakesTheSettingsButNotTheMaskZoneValue)
{
    uint64_t buffer[64];
    fp_algo_param p = record(31, 91, 99, 21, 95);
    p.max_sub_num = -3;
    // The two bytes differ, so a value cut to one byte or with its bytes swapped would be noticed.
    p.g_td = 0x0201;
    p.g_rety = 2;
    p.g_feature_adj = 5;
    p.mask_zone_shift = -9;
    ASSERT_EQ(vx_fpalg_init(84, 68, 1, reinterpret_cast<uint8_t*>(buffer), sizeof buffer, &p), 0);
    EXPECT_EQ(g_alg.g_verify_th, 31);
    EXPECT_EQ(g_alg.g_stage0_th, 91);
    EXPECT_EQ(g_alg.g_stage2_th, 99);
    EXPECT_EQ(g_alg.g_update_th, 21);
    EXPECT_EQ(g_alg.g_stage1_th, 95);
    EXPECT_EQ(g_alg.g_max_sub_template_number, -3) << "sign-extended";
    EXPECT_EQ(g_alg.g_td, 0x0201);
    EXPECT_EQ(g_alg.g_rety, 2);
    EXPECT_EQ(g_alg.g_feature_adj, 5);
    // The record asks for -9, yet initialisation leaves zero; vx_set_parameter does take the value
    // from the same field.
    EXPECT_EQ(g_alg.mask_zone_shift_detect, 0);
}

TEST_F(VxApi, FpalgInitOverATinyPoolFailsAfterTakingTheSettings)
{
    uint64_t buffer[8];
    fp_algo_param p = record(31, 91, 99, 21, 95);
    // The pool is given 48 bytes of the 64-byte buffer. The settings and the type's selection are
    // stored before the pool is set up, so they stay changed although the call fails with -2. Null
    // arguments give -1 instead.
    EXPECT_EQ(vx_fpalg_init(68, 68, 2, reinterpret_cast<uint8_t*>(buffer), 48, &p), -2);
    EXPECT_EQ(g_alg.mask_length, 145);
    EXPECT_EQ(g_alg.g_verify_th, 31);
    EXPECT_EQ(vx_fpalg_init(68, 68, 2, nullptr, 4096, &p), -1);
    EXPECT_EQ(vx_fpalg_init(68, 68, 2, reinterpret_cast<uint8_t*>(buffer), sizeof buffer, nullptr), -1);
}

TEST_F(VxApi, MaskExpandTableHoldsTheFivePatternRowsInBothBanks)
{
    uint64_t buffer[64];
    fp_algo_param p = record(30, 90, 100, 20, 96);
    // The filler makes any entry that initialisation skips stand out, including those that should
    // be zero.
    memset(g_alg.mask_expand_table, 0x99, sizeof g_alg.mask_expand_table);
    ASSERT_EQ(vx_fpalg_init(84, 68, 1, reinterpret_cast<uint8_t*>(buffer), sizeof buffer, &p), 0);
    // Each pair is an index and its value. Indexes not listed, such as 0x41 in the first row, must
    // hold zero.
    const std::vector<std::vector<std::pair<int, int>>> rows = {
        {{0x40, 0x07}, {0x80, 0xF8}, {0xC0, 0xFF}},
        {{0x10, 0x01}, {0x20, 0x3E}, {0x30, 0x3F}, {0x40, 0xC0}, {0x50, 0xC1}, {0x60, 0xFE}, {0x70, 0xFF}},
        {{0x08, 0x0F}, {0x10, 0xF0}, {0x18, 0xFF}},
        {{0x02, 0x03}, {0x04, 0x7C}, {0x06, 0x7F}, {0x08, 0x80}, {0x0A, 0x83}, {0x0C, 0xFC}, {0x0E, 0xFF}},
        {{0x01, 0x1F}, {0x02, 0xE0}, {0x03, 0xFF}},
    };
    for (int bank = 0; bank < 2; ++bank) {
        for (int row = 0; row < 5; ++row) {
            std::vector<uint8_t> expected(256, 0);
            for (auto [index, value] : rows[static_cast<size_t>(row)])
                expected[static_cast<size_t>(index)] = static_cast<uint8_t>(value);
            const uint8_t* got = g_alg.mask_expand_table[bank][row];
            // Comparing all 256 entries also catches a value written at a wrong index.
            EXPECT_EQ(std::vector<uint8_t>(got, got + 256), expected) << "bank " << bank << " row " << row;
        }
    }
}

TEST_F(VxApi, SetAndGetParameterMapTheThresholdBytes)
{
    fp_algo_param in = record(30, 90, 100, 20, 96);
    // Marks the bytes that carry no threshold, so that reading them back as zero below proves they
    // were not passed through.
    in.identify_threshold[3] = 0xEE; // not read
    in.update_threshold[2] = 0xEE;
    in.g_td = 0x102;
    in.g_rety = 1;
    in.mask_zone_shift = -1;
    in.g_feature_adj = 3;
    in.multitemplate_size = 1234;
    ASSERT_EQ(vx_set_parameter(&in), 0);
    EXPECT_EQ(g_alg.g_verify_th, 30);
    EXPECT_EQ(g_alg.g_stage0_th, 90);
    EXPECT_EQ(g_alg.g_stage2_th, 100);
    EXPECT_EQ(g_alg.mask_zone_shift_detect, -1);

    fp_algo_param out;
    // Fills the record so that fields the getter skips can be recognised afterwards.
    memset(&out, 0xCC, sizeof out);
    ASSERT_EQ(vx_get_parameter(&out), 0);
    EXPECT_EQ(std::vector<uint8_t>(out.identify_threshold, out.identify_threshold + 4),
              (std::vector<uint8_t>{30, 90, 100, 0}));
    EXPECT_EQ(std::vector<uint8_t>(out.update_threshold, out.update_threshold + 4),
              (std::vector<uint8_t>{20, 96, 0, 0}));
    EXPECT_EQ(out.max_sub_num, 60);
    EXPECT_EQ(out.multitemplate_size, 1234);
    EXPECT_EQ(out.g_td, 0x102);
    EXPECT_EQ(out.g_rety, 1);
    EXPECT_EQ(out.mask_zone_shift, -1);
    EXPECT_EQ(out.g_feature_adj, 3);
    EXPECT_EQ(out.enrolnum, 0xCC) << "enrolnum is not written";
    // The parameter calls report a null record as 2, while vx_fpalg_init reports one as -1.
    EXPECT_EQ(vx_set_parameter(nullptr), 2);
    EXPECT_EQ(vx_get_parameter(nullptr), 2);
}

TEST_F(VxApi, VersionWordAndText)
{
    int32_t version = 0;
    // The same four numbers, 4, 0, 10 and 15, appear in three forms: as decimal digits in the
    // return value, as one byte each in the word, and in the text. A version change has to touch
    // all of them. The pointer for the word may be null.
    EXPECT_EQ(vx_alg_version(&version), 4001015);
    EXPECT_EQ(static_cast<uint32_t>(version), 0x04000A0Fu);
    EXPECT_EQ(vx_alg_version(nullptr), 4001015);
    const char* text = nullptr;
    int32_t length = 0;
    EXPECT_EQ(vx_alg_version_str(&text, &length), 0);
    EXPECT_STREQ(text, "R4.0.10.15 Tb 20220104");
    // The text has 22 characters, so the length includes the terminating zero.
    EXPECT_EQ(length, 23);
    EXPECT_EQ(vx_alg_version_str(nullptr, &length), 2);
}

// ---- Finger object ------------------------------------------------------------------

class FingerObject : public VxApi {
protected:
    void SetUp() override
    {
        VxApi::SetUp();
        // The base set-up runs first; the pool of 4 MiB then replaces whatever it prepared, and
        // the sizes below are what a new object copies into its store.
        init_pool(4 << 20);
        g_alg.expanded_height = 84;
        g_alg.expanded_width = 68;
    }
};

TEST_F(FingerObject, CreateBuildsAnEmptyStoreAndDeleteGivesEverythingBack)
{
    fpObject* object = nullptr;
    ASSERT_EQ(vx_create_template(&object), 0);
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(object->max_sub_templates, 60);
    EXPECT_EQ(object->verify_threshold, 0.3f);
    EXPECT_EQ(object->update_threshold, 0.2f);
    EXPECT_EQ(object->image, nullptr);
    tempInfo* store = object->temp_info;
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(store->count, 0);
    EXPECT_EQ(store->expanded_height, 84);
    EXPECT_EQ(store->expanded_width, 68);
    // The capacity of 60 also sizes the component list, whereas the edge list has 100 places here.
    EXPECT_EQ(store->components->size, 60u);
    EXPECT_EQ(store->components->bytes, static_cast<int32_t>(sizeof(tpl_path)));
    EXPECT_EQ(store->edges->size, 100u);
    EXPECT_EQ(store->edges->bytes, static_cast<int32_t>(sizeof(tpl_edge)));
    int32_t total;
    // A pool block records its total size 8 bytes before the address it hands out, and that total
    // includes 12 bytes of bookkeeping. Copying the bytes avoids reading them through a pointer of
    // another type.
    memcpy(&total, reinterpret_cast<uint8_t*>(store->sub_templates) - 8, 4);
    EXPECT_EQ(total, static_cast<int32_t>(61 * sizeof(sub_template) + 12)) << "capacity + 1 slots";
    // The limit counts 40 bytes for each pair of views, 9530 for each view and a fixed 9512: 60
    // views form 1770 pairs, so 70800 + 571800 + 9512 = 652112.
    EXPECT_EQ(g_alg.finger_template_size_up_limit, 60 * 40 * 59 / 2 + 60 * 9530 + 9512);
    EXPECT_NE(object->_tempDestroy, nullptr);
    EXPECT_NE(object->_emptySlot, nullptr);

    // Deletion takes the address of the pointer so that it can clear it, which is what lets the
    // second call notice that there is nothing left.
    ASSERT_EQ(vx_delete_template(&object), 0);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(vx_memory_in_use(), 0);
    EXPECT_EQ(vx_delete_template(&object), 3) << "a second delete finds nothing";
    EXPECT_EQ(vx_delete_template(nullptr), 3);
    EXPECT_EQ(vx_create_template(nullptr), 2);
}

// A capacity setting and the status creation should return; the limit is looked at only where
// creation succeeds.
struct CapacityCase {
    const char* name;
    int32_t capacity;
    int32_t result;
    int32_t limit;
};

class FingerObjectCapacity : public FingerObject, public ::testing::WithParamInterface<CapacityCase> {};

TEST_P(FingerObjectCapacity, IsTakenFromTheSettingAtConstruction)
{
    // The setting is changed directly in the state, after the fixture's set-up and before
    // creation, which is when it is read.
    g_alg.g_max_sub_template_number = GetParam().capacity;
    fpObject* object = nullptr;
    EXPECT_EQ(vx_create_template(&object), GetParam().result);
    if (GetParam().result == 0) {
        EXPECT_EQ(g_alg.finger_template_size_up_limit, GetParam().limit);
        EXPECT_EQ(object->max_sub_templates, GetParam().capacity);
        vx_delete_template(&object);
    } else {
        // A refusal must leave the caller's pointer null, so no half-built object can be used or
        // deleted.
        EXPECT_EQ(object, nullptr);
    }
    // This holds on both paths: after deletion, and after a refusal, which has to give back
    // whatever it had taken.
    EXPECT_EQ(vx_memory_in_use(), 0) << "nothing stays behind";
}

// Sub-template ids are 8-bit: a store of more than 255 views cannot name them.
INSTANTIATE_TEST_SUITE_P(Table, FingerObjectCapacity,
                         ::testing::Values(CapacityCase{"one_view", 1, 0, 9530 + 9512},
                                           CapacityCase{"largest_nameable", 255, 0, 255 * 40 * 254 / 2 + 255 * 9530 + 9512},
                                           CapacityCase{"zero_refused", 0, 3, 0},
                                           CapacityCase{"negative_refused", -3, 3, 0},
                                           CapacityCase{"ids_would_overflow", 256, 3, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(FingerObject, CreateInATooSmallPoolFailsWithNothingHeld)
{
    // The 16384 bytes hold the object record but not the store, so creation fails halfway and must
    // undo its first step. With 64 bytes the record itself does not fit, and the status is 1
    // instead of 3.
    uint64_t small[2048];
    ASSERT_EQ(vx_memory_init(reinterpret_cast<uint8_t*>(small), sizeof small), 0);
    fpObject* object = nullptr;
    EXPECT_EQ(vx_create_template(&object), 3);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(vx_memory_in_use(), 0);

    ASSERT_EQ(vx_memory_init(reinterpret_cast<uint8_t*>(small), 64), 0);
    EXPECT_EQ(vx_create_template(&object), 1) << "no room for the object record";
}

TEST_F(FingerObject, DestroyReleasesTheStoreAndTheImageOnce)
{
    fpObject* object = nullptr;
    ASSERT_EQ(vx_create_template(&object), 0);
    object->image = createImage(10, 12, 1, 8);
    ASSERT_NE(object->image, nullptr);
    // The status tells whether a store was released: 1 the first time, 0 once it is gone. The
    // image goes with it, and both pointers are cleared, which is what makes the repeated call and
    // the later deletion harmless.
    EXPECT_EQ(_tempDestroy(object), 1);
    EXPECT_EQ(object->temp_info, nullptr);
    EXPECT_EQ(object->image, nullptr);
    EXPECT_EQ(_tempDestroy(object), 0) << "the store is already gone";
    // Deletion still has to free the object record when its store has already been destroyed.
    EXPECT_EQ(vx_delete_template(&object), 0);
    EXPECT_EQ(vx_memory_in_use(), 0);
}

// The dimensions of one image and the bytes its pixels should take.
struct ImageCase {
    const char* name;
    int32_t height, width, channels, bits;
    int32_t data_bytes; // -1: refused
};

class CreateImage : public FingerObject, public ::testing::WithParamInterface<ImageCase> {};

TEST_P(CreateImage, TakesAZeroedBlockOfTheImageSize)
{
    const ImageCase& c = GetParam();
    ImgData* image = createImage(c.height, c.width, c.channels, c.bits);
    if (c.data_bytes < 0) {
        EXPECT_EQ(image, nullptr);
    } else {
        ASSERT_NE(image, nullptr);
        EXPECT_EQ(image->height, c.height);
        EXPECT_EQ(image->bits, c.bits);
        int32_t total;
        // The size header of the block shows how much was really requested, pixels plus 12 bytes
        // of bookkeeping, which the image's own fields would not reveal.
        memcpy(&total, image->data - 8, 4);
        EXPECT_EQ(total, c.data_bytes + 12);
        // The pixels must read as zero, so callers may rely on a cleared image.
        EXPECT_EQ(std::vector<uint8_t>(image->data, image->data + c.data_bytes),
                  std::vector<uint8_t>(static_cast<size_t>(c.data_bytes), 0));
        releaseImage(&image);
        EXPECT_EQ(image, nullptr);
    }
    // Releasing again is allowed: the pointer is already null here, and the next call passes no
    // pointer at all.
    releaseImage(&image);
    releaseImage(nullptr);
    EXPECT_EQ(vx_memory_in_use(), 0);
}

// Sizes are height * width * channels * bits / 8, so 68 x 84 at 16 bits takes 11424 bytes. An
// empty image is valid and still owns a block. Three factors of 2^30 exceed even 64 bits, so the
// size has to be checked while multiplying, and 4096 x 4096 at 32 bits is a valid 64 MiB that the
// 4 MiB pool cannot supply.
INSTANTIATE_TEST_SUITE_P(Table, CreateImage,
                         ::testing::Values(ImageCase{"bytes", 64, 80, 1, 8, 5120},
                                           ImageCase{"shorts", 68, 84, 1, 16, 11424},
                                           ImageCase{"floats", 10, 10, 1, 32, 400},
                                           ImageCase{"empty", 0, 80, 1, 8, 0},
                                           ImageCase{"negative_height", -1, 80, 1, 8, -1},
                                           ImageCase{"product_overflows", 1 << 30, 1 << 30, 1 << 30, 32, -1},
                                           ImageCase{"larger_than_the_pool", 4096, 4096, 1, 32, -1}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
