// The algorithm interface: initialisation and release of the algorithm
// state, the detail blocks, the versions and the millisecond clock.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/alg_log.h"
#include "base/finger_object.h"
#include "engine/alg_api.h"
#include "engine/alg_interface.h"
#include "engine/quality_judge.h"
#include "matcher/DllVxMatcher.h"
#include "matcher_test_support.h"
#include "platform/machine.h"

namespace {

// The parameters the matcher record hands to algInit, with a small pool.
alg_param defaults(int32_t template_num = 2)
{
    // Value-initialisation zeroes the record, so a field not assigned below is 0. Tests that need
    // another value change the returned copy before passing it to algInit.
    alg_param p{};
    p.alg_select = 1;
    p.enrolNum = 12;
    p.max_templates = 60;
    p.max_templates_size = 600000;
    const uint8_t identify[4] = {30, 90, 100, 0};
    const uint8_t update[4] = {20, 96, 0, 0};
    memcpy(p.identify_far_threshold, identify, 4);
    memcpy(p.update_far_threshold, update, 4);
    // algInit does not keep all of these. The two low enrollment limits, the shake, noise and gray
    // values and both reject limits come out as 0, so non-zero inputs here make that replacement
    // visible.
    p.enroll_quality_low = 10;
    p.enroll_quality_threshold = 20;
    p.enroll_coverage_low = 70;
    p.enroll_coverage_threshold = 75;
    p.quality_threshold = 19;
    p.coverage_threshold = 70;
    p.g_check_samearea_OnOff = 3;
    p.reserved1[0] = 30;
    p.reserved1[1] = 90;
    p.g_samearea_dist = 43;
    p.g_check_samearea_start = 5;
    p.g_samearea_check_once_num = 2;
    p.g_samearea_check_num_total = 8;
    p.g_dy_fast = 62;
    p.g_shake_coe = 10;
    p.g_noise_coe = 140;
    p.g_gray_prec = 25;
    p.g_water_detect_threshold = 40;
    p.successive_reject_limit = 2;
    p.total_reject_limit = 15;
    p.g_samearea_check_mask = 0;
    p.g_template_num = template_num;
    return p;
}

// Reads four bytes with the lowest first, so 20, 96, 0, 0 gives 20 + 96 * 256 = 24596. The caller
// must keep offset + 3 inside the vector, because operator[] does not check it.
int32_t le32(const std::vector<uint8_t>& b, size_t offset)
{
    // The top byte is widened to unsigned before its shift, since a byte of 128 or more would
    // otherwise be shifted into the sign bit of an int.
    return static_cast<int32_t>(b[offset] | b[offset + 1] << 8 | b[offset + 2] << 16 |
                                static_cast<uint32_t>(b[offset + 3]) << 24);
}

// Nothing of an algorithm initialisation is held.
void expect_nothing_held()
{
    // These are EXPECT checks, so one run reports each pointer that is still set. The pool counts
    // as gone only when both its buffer and the head of its block list are null.
    EXPECT_EQ(g_alg.pool_buffer, nullptr);
    EXPECT_EQ(g_mem_pool.first, nullptr);
    EXPECT_EQ(g_alg.image_mask, nullptr);
    EXPECT_EQ(g_alg.expanded_image, nullptr);
    EXPECT_EQ(g_alg.g_out_detail_common, nullptr);
    EXPECT_EQ(g_alg.g_out_detail_enroll, nullptr);
    EXPECT_EQ(g_alg.g_out_detail_auth, nullptr);
    EXPECT_EQ(g_alg.index_register, nullptr);
}

using AlgInit = mtest::MatcherState;
// The parameter tells whether another algInit follows algDeInit before the old object is used.
class StaleObject : public mtest::MatcherState, public ::testing::WithParamInterface<bool> {};
using FingerObjectPool = mtest::PoolTest;

// Compares the stored record with the input and follows the values algInit derives from it:
// thresholds, limits and the pool size.
TEST_F(AlgInit, TakesOverTheParametersWithTheFixedValues)
{
    alg_param p = defaults(100);
    ASSERT_EQ(algInit(&p), 0);
    const alg_param& got = g_alg.param;
    // The input had 10 and 70 here. The fields expected as 0 below are forced by algInit, while
    // 43, 20 and 62 pass through unchanged.
    EXPECT_EQ(got.enroll_quality_low, 0);
    EXPECT_EQ(got.enroll_coverage_low, 0);
    EXPECT_EQ(got.g_samearea_dist, 43);
    EXPECT_EQ(got.g_shake_coe, 0);
    EXPECT_EQ(got.g_noise_coe, 0);
    EXPECT_EQ(got.g_gray_prec, 0);
    EXPECT_EQ(got.successive_reject_limit, 0);
    EXPECT_EQ(got.total_reject_limit, 0);
    EXPECT_EQ(got.enroll_quality_threshold, 20);
    EXPECT_EQ(got.g_dy_fast, 62);
    // The same-area word is 3 in the defaults, and 3 >> 2 is 0.
    EXPECT_EQ(g_alg.g_update_disable, 0);
    // Read byte by byte the word is 4, 0, 10, 15, the same numbers as in the version text.
    EXPECT_EQ(g_alg.version_word, 0x04000A0Fu);

    EXPECT_EQ(g_alg.algo_param.enrolnum, 12);
    EXPECT_EQ(g_alg.algo_param.max_sub_num, 60);
    EXPECT_EQ(g_alg.algo_param.g_td, 0);
    // The identify bytes 30, 90, 100 feed the verify, stage 0 and stage 2 thresholds. Stage 1 is
    // not among them: it takes the second update byte, 96, next to the update threshold 20 from
    // the first.
    EXPECT_EQ(g_alg.g_verify_th, 30);
    EXPECT_EQ(g_alg.g_stage0_th, 90);
    EXPECT_EQ(g_alg.g_stage2_th, 100);
    EXPECT_EQ(g_alg.g_update_th, 20);
    EXPECT_EQ(g_alg.g_stage1_th, 96);
    EXPECT_EQ(g_alg.multitemplate_size, 600000);

    EXPECT_EQ(g_alg.pool_buffer_size, 100 << 20) << "g_template_num MiB";
    EXPECT_EQ(g_mem_pool.buffer_size, 100 << 20);
    // The buffers algInit allocates for itself come from the heap and not from the pool, so a new
    // pool starts with nothing in use.
    EXPECT_EQ(vx_memory_in_use(), 0);
    EXPECT_NE(g_alg.image_mask, nullptr);
    EXPECT_NE(g_alg.expanded_image, nullptr);
    EXPECT_NE(g_alg.index_register, nullptr);
}

TEST_F(AlgInit, UpdateDisableIsTheSameAreaWordShiftedByTwo)
{
    alg_param p = defaults();
    // 0x0D is binary 1101. Shifting out the two low bits leaves binary 11, which is 3.
    p.g_check_samearea_OnOff = 0x0D;
    ASSERT_EQ(algInit(&p), 0);
    EXPECT_EQ(g_alg.g_update_disable, 3);
}

// One row per sensor selection, with the state expected after algInit. A refused row expects zeros
// throughout.
struct SelectCase {
    const char* name;
    int8_t alg_select;
    int32_t result;
    int32_t rows;
    int32_t cols;
    uint8_t mask_length; // of the API's IC type selection
    uint32_t expand_image_size;
};

// Each row needs a state that no earlier algInit has filled, because the zeros of the refused rows
// are read straight from g_alg.
class AlgInitSelect : public mtest::MatcherState, public ::testing::WithParamInterface<SelectCase> {};

TEST_P(AlgInitSelect, SetsTheExpandedImageAndTheIcType)
{
    alg_param p = defaults();
    p.alg_select = GetParam().alg_select;
    // The result is checked without stopping, as the state has to be right after a refusal too.
    EXPECT_EQ(algInit(&p), GetParam().result);
    EXPECT_EQ(g_alg.expand_rows, GetParam().rows);
    EXPECT_EQ(g_alg.expand_cols, GetParam().cols);
    EXPECT_EQ(g_alg.mask_length, GetParam().mask_length);
    // The size is rows times columns for selections 1 and 2: 84 * 68 = 5712 and 68 * 68 = 4624.
    // Selections 3 and 4 succeed and set rows and columns, but leave this size and the mask length
    // at 0.
    EXPECT_EQ(g_alg.expand_image_size, GetParam().expand_image_size);
    if (GetParam().result != 0) {
        expect_nothing_held();
    } else {
        // The type and the second pair of dimensions are compared only after success, where they
        // must agree with the selection and with expand_rows and expand_cols.
        EXPECT_EQ(g_alg.ic_type, GetParam().alg_select);
        EXPECT_EQ(g_alg.expanded_height, GetParam().rows);
        EXPECT_EQ(g_alg.expanded_width, GetParam().cols);
    }
}

// The accepted range is 1 to 4. The refused rows sit just outside it at 0 and 5, and -1 covers the
// sign of the int8_t field.
INSTANTIATE_TEST_SUITE_P(Table, AlgInitSelect,
                         ::testing::Values(SelectCase{"select_1_is_84_by_68", 1, 0, 84, 68, 180, 5712},
                                           SelectCase{"select_2_is_68_by_68", 2, 0, 68, 68, 145, 4624},
                                           SelectCase{"select_3_is_160_by_40", 3, 0, 160, 40, 0, 0},
                                           SelectCase{"select_4_is_160_by_36", 4, 0, 160, 36, 0, 0},
                                           SelectCase{"select_0_is_refused", 0, -1, 0, 0, 0, 0},
                                           SelectCase{"select_5_is_refused", 5, -1, 0, 0, 0, 0},
                                           SelectCase{"select_negative_is_refused", -1, -1, 0, 0, 0, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(AlgInit, TemplateNumZeroMeansSix)
{
    alg_param p = defaults(0);
    ASSERT_EQ(algInit(&p), 0);
    // The replacement is written back to the stored record too, so later readers see 6 and not the
    // 0 that was passed. The pool is then 6 * 1048576 = 6291456 bytes.
    EXPECT_EQ(g_alg.param.g_template_num, 6);
    EXPECT_EQ(g_alg.pool_buffer_size, 6 << 20);
}

// A template number whose size in bytes, the number shifted left by 20, is no positive int32_t.
struct TemplateNumCase {
    const char* name;
    int32_t template_num;
};

class AlgInitPoolSize : public mtest::MatcherState, public ::testing::WithParamInterface<TemplateNumCase> {};

// The size has to be judged before it is used: a product that wrapped would look like a small or
// empty pool and the allocation could succeed.
TEST_P(AlgInitPoolSize, ThatLeavesInt32IsRefusedBeforeAnyAllocation)
{
    alg_param p = defaults(GetParam().template_num);
    EXPECT_EQ(algInit(&p), -1);
    expect_nothing_held();
}

// 2048 MiB is 2^31, one more than INT32_MAX, while 2047 MiB would still fit. 4096 MiB is 2^32,
// which is 0 in 32 bits, so a check for a negative product alone would miss it.
INSTANTIATE_TEST_SUITE_P(Table, AlgInitPoolSize,
                         ::testing::Values(TemplateNumCase{"two_gib", 2048}, TemplateNumCase{"four_gib_wraps_to_0", 4096},
                                           TemplateNumCase{"negative", -1},
                                           TemplateNumCase{"largest_int", INT32_MAX}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(AlgInit, MissingRecordIsRefused) { EXPECT_EQ(algInit(nullptr), -1); }

TEST_F(AlgInit, CyclesReturnThePoolToItsBaseline)
{
    // The selection changes from cycle to cycle so that a value left over from the previous one
    // shows up in the mask length.
    for (int8_t select : {1, 2, 1}) {
        alg_param p = defaults();
        p.alg_select = select;
        ASSERT_EQ(algInit(&p), 0);
        EXPECT_EQ(g_alg.mask_length, select == 1 ? 180 : 145) << "a new pool runs vx_fpalg_init again";
        fpObject* object = nullptr;
        // Creating and deleting one template takes blocks from the pool and returns them, which
        // proves that the new pool works before it is torn down.
        ASSERT_EQ(vx_create_template(&object), 0);
        EXPECT_GT(vx_memory_in_use(), 0);
        ASSERT_EQ(vx_delete_template(&object), 0);
        EXPECT_EQ(vx_memory_in_use(), 0);
        EXPECT_TRUE(mtest::pool_consistent());
        algDeInit();
        expect_nothing_held();
        // algDeInit has to detach the allocator as well as free the buffer; otherwise this call
        // would walk a block list in released memory.
        EXPECT_EQ(VX_MALLOC(8), nullptr) << "nothing is handed out of freed memory";
    }
}

// A second algInit without algDeInit in between must leave existing pool blocks valid, since
// callers may still hold pointers into the pool.
TEST_F(AlgInit, RepeatedInitKeepsThePoolAndReplacesTheBuffers)
{
    alg_param p = defaults();
    ASSERT_EQ(algInit(&p), 0);
    uint8_t* pool = g_alg.pool_buffer;
    // This block stays allocated across the second algInit and stands for memory a caller still
    // owns.
    void* block = VX_MALLOC(100);
    ASSERT_NE(block, nullptr);
    p.alg_select = 2;
    ASSERT_EQ(algInit(&p), 0);
    EXPECT_EQ(g_alg.pool_buffer, pool);
    // The mask length keeps the 180 of selection 1, although selection 2 gives 145 on a new pool.
    // The expanded rows do follow the new selection, so the two can belong to different sensors
    // after a repeated call.
    EXPECT_EQ(g_alg.mask_length, 180) << "vx_fpalg_init is not run again on an existing pool";
    EXPECT_EQ(g_alg.expand_rows, 68);
    EXPECT_TRUE(mtest::pool_consistent()) << "blocks of the pool survive";
    // Freeing the block brings the use back to 0 only if the pool's bookkeeping was not reset in
    // between.
    VX_FREE(block);
    EXPECT_EQ(vx_memory_in_use(), 0);
}

// Fails the n-th heap allocation of algInit (1 = the pool).
class FailingHeap {
public:
    // Installs the hook for the lifetime of the object. The counters are reset first, so each
    // instance counts from its own start. They are shared, so two instances must not overlap.
    explicit FailingHeap(int fail_at)
    {
        fail_at_ = fail_at;
        calls_ = 0;
        g_alg.heap_alloc = allocate;
    }
    // A null hook puts algInit back on its normal heap, which the retry after a failure depends
    // on.
    ~FailingHeap() { g_alg.heap_alloc = nullptr; }
    static int calls() { return calls_; }

private:
    // The hook is a plain function pointer without a context argument, so it must be a static
    // function and its counters static members.
    static void* allocate(size_t bytes, int zero)
    {
        // The count goes up before the comparison. With fail_at 1 the first call fails, and with 0
        // no call does, because the count is already 1 when first compared.
        if (++calls_ == fail_at_)
            return nullptr;
        // Buffers handed out here can outlive this object, so they come from the ordinary heap and
        // hold nothing that refers back to it.
        return zero ? calloc(1, bytes) : malloc(bytes);
    }
    static int fail_at_;
    static int calls_;
};
int FailingHeap::fail_at_ = 0;
int FailingHeap::calls_ = 0;

// Names the allocation that fails and gives its position, counted from 1, within one algInit call.
struct FailCase {
    const char* name;
    int fail_at;
};

class AlgInitAllocationFailure : public mtest::MatcherState, public ::testing::WithParamInterface<FailCase> {};

TEST_P(AlgInitAllocationFailure, OnAFreshStateLeavesNothingAllocated)
{
    alg_param p = defaults();
    {
        // The inner scope removes the hook before the retry below, which needs a working heap.
        FailingHeap heap(GetParam().fail_at);
        EXPECT_EQ(algInit(&p), -1);
        // A higher count would mean that algInit went on allocating after a failure.
        EXPECT_EQ(FailingHeap::calls(), GetParam().fail_at) << "stops at the first failure";
    }
    expect_nothing_held();
    // Whatever was taken before the failure was given back: the leak checker
    // of the sanitizer build would fail this case otherwise.
    ASSERT_EQ(algInit(&p), 0) << "a later algInit starts cleanly";
}

// The order is that of the allocations in algInit on a fresh state: the pool and then six buffers.
// Moving or adding an allocation there shifts these numbers.
INSTANTIATE_TEST_SUITE_P(Table, AlgInitAllocationFailure,
                         ::testing::Values(FailCase{"pool", 1}, FailCase{"image_mask", 2},
                                           FailCase{"expanded_image", 3}, FailCase{"detail_common", 4},
                                           FailCase{"detail_enroll", 5}, FailCase{"detail_auth", 6},
                                           FailCase{"index_register", 7}),
                         [](const auto& info) { return std::string(info.param.name); });

// A repeated algInit allocates no pool: the buffers are its first six allocations.
class RepeatedAlgInitAllocationFailure : public mtest::MatcherState, public ::testing::WithParamInterface<FailCase> {};

// The new buffers must all be obtained before the old ones are released. Swapping them one at a
// time would leave a mixed set when a later allocation fails.
TEST_P(RepeatedAlgInitAllocationFailure, KeepsThePreviousPoolAndBuffers)
{
    alg_param p = defaults();
    ASSERT_EQ(algInit(&p), 0);
    // The addresses are enough for the comparison, since a replaced buffer would leave a different
    // pointer in g_alg.
    uint8_t* pool = g_alg.pool_buffer;
    uint8_t* mask = g_alg.image_mask;
    int32_t* index = g_alg.index_register;
    {
        FailingHeap heap(GetParam().fail_at);
        EXPECT_EQ(algInit(&p), -1);
    }
    EXPECT_EQ(g_alg.pool_buffer, pool);
    EXPECT_EQ(g_alg.image_mask, mask);
    EXPECT_EQ(g_alg.index_register, index);
}

// Each position is one lower than in the table for a fresh state, as the pool allocation drops
// out.
INSTANTIATE_TEST_SUITE_P(Table, RepeatedAlgInitAllocationFailure,
                         ::testing::Values(FailCase{"image_mask", 1}, FailCase{"expanded_image", 2},
                                           FailCase{"detail_common", 3}, FailCase{"detail_enroll", 4},
                                           FailCase{"detail_auth", 5}, FailCase{"index_register", 6}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- A refused algInit ------------------------------------------------------------------

// An algInit refused after a good one, with other thresholds throughout.
struct RefusedCase {
    const char* name;
    int8_t alg_select;
    int32_t template_num;
    int fail_at; // heap allocation of the refused call that fails; 0: none
};

class RefusedAlgInit : public mtest::MatcherState, public ::testing::WithParamInterface<RefusedCase> {};

// Runs a good algInit, then a refused one with different settings, and compares both the stored
// state and the behaviour of the image judge.
TEST_P(RefusedAlgInit, LeavesThePreviousConfigurationInForce)
{
    const RefusedCase& c = GetParam();
    alg_param p = defaults();
    ASSERT_EQ(algInit(&p), 0);
    // 80 by 64 is the frame size accepted under selection 1. Each side of the expanded image, 84
    // by 68, is 4 larger.
    std::vector<uint8_t> white(80 * 64, 255);
    int32_t quality = 0, coverage = 0;
    const int32_t verdict = imageQualityJudge(white.data(), 80, 64, 500, 500, &quality, &coverage);
    // The frame must be accepted here; otherwise the comparison at the end would only match one
    // refusal with another.
    ASSERT_GE(verdict, 0);
    // This copies the struct and not the buffers behind its pointers, so the pointer comparisons
    // below test whether the same buffers are still installed.
    const AlgState before = g_alg;

    alg_param refused = p;
    refused.alg_select = c.alg_select;
    refused.g_template_num = c.template_num;
    // These values differ clearly from the 19, 70 and 40 in force, so storing any of them before
    // the refusal changes the compared record.
    refused.quality_threshold = 99;
    refused.coverage_threshold = 1;
    refused.g_water_detect_threshold = 100;
    const uint8_t identify[4] = {50, 60, 70, 0};
    memcpy(refused.identify_far_threshold, identify, 4);
    {
        // With fail_at 0 the hook only passes calls on, and the refusal has to come from the
        // selection or the pool size.
        FailingHeap heap(c.fail_at);
        EXPECT_EQ(algInit(&refused), -1);
    }

    // The records are compared as whole blocks of bytes, which covers fields that have no check of
    // their own.
    EXPECT_EQ(memcmp(&g_alg.param, &before.param, sizeof before.param), 0);
    EXPECT_EQ(memcmp(&g_alg.algo_param, &before.algo_param, sizeof before.algo_param), 0);
    EXPECT_EQ(memcmp(g_alg.base_identify_threshold, before.base_identify_threshold, 4), 0);
    EXPECT_EQ(g_alg.g_verify_th, before.g_verify_th);
    EXPECT_EQ(g_alg.g_stage0_th, before.g_stage0_th);
    EXPECT_EQ(g_alg.expand_rows, before.expand_rows);
    EXPECT_EQ(g_alg.expand_cols, before.expand_cols);
    EXPECT_EQ(g_alg.image_mask, before.image_mask);
    EXPECT_EQ(g_alg.pool_buffer, before.pool_buffer);
    // The judge takes the same frames as before, with the same thresholds.
    EXPECT_EQ(imageQualityJudge(white.data(), 80, 64, 500, 500, &quality, &coverage), verdict);
    // A 64 by 64 frame fits the 68 by 68 image of selection 2. Accepting it would show that the
    // refused selection had taken effect.
    EXPECT_EQ(imageQualityJudge(white.data(), 64, 64, 500, 500, &quality, &coverage), -1)
        << "another sensor's frame stays refused";
}

// The rows refuse at successive points: the selection, the pool size, the first buffer and the
// last buffer. Since the pool exists already, allocation 1 is the image mask and 6 the index
// register.
INSTANTIATE_TEST_SUITE_P(Table, RefusedAlgInit,
                         ::testing::Values(RefusedCase{"select_out_of_range", 9, 2, 0},
                                           RefusedCase{"pool_size_out_of_range_for_another_sensor", 2, -1, 0},
                                           RefusedCase{"buffer_allocation_fails_for_another_sensor", 2, 2, 1},
                                           RefusedCase{"last_buffer_fails_for_another_sensor", 2, 2, 6}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Finger objects of a torn-down pool ------------------------------------------------

// Every template entry refuses an object whose pool algDeInit freed, without
// reading it: the sanitizer build fails on any read of the freed pool.
TEST_P(StaleObject, IsRefusedWithoutBeingRead)
{
    alg_param p = defaults();
    ASSERT_EQ(algInit(&p), 0);
    Ialgorithm table;
    getIalgorithm(&table);
    fpObject* stale = nullptr;
    ASSERT_EQ(vx_create_template(&stale), 0);
    algDeInit();
    // Without the new algInit there is no pool at all; with it a valid pool exists that does not
    // contain the old address. Both must lead to a refusal.
    if (GetParam()) {
        ASSERT_EQ(algInit(&p), 0) << "a new pool over a new buffer";
    }
    // Taken before the calls, as TemplateDelete is used without a result and a wrong free would
    // show only in this figure.
    const int32_t in_use = vx_memory_in_use();

    table.TemplateDelete(stale);
    EXPECT_EQ(table.TemplateGetPackedSize(stale), 0);
    uint8_t packed[64] = {};
    EXPECT_EQ(table.TemplatePack(stale, reinterpret_cast<packed_template*>(packed)), -1);
    // The call receives the address of this copy, so a handle that was cleared by mistake can be
    // told from the original.
    fpObject* handle = stale;
    EXPECT_EQ(vx_delete_template(&handle), 2);
    EXPECT_EQ(handle, stale) << "a refused handle is left as it was";
    EXPECT_EQ(vx_memory_in_use(), in_use);
}

INSTANTIATE_TEST_SUITE_P(AfterDeInit, StaleObject, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "and_a_new_init" : "alone"); });

// A new pool over the same buffer puts a live block where the stale object
// was: the pool vouches for the block, the object's generation does not.
TEST_F(FingerObjectPool, StaleObjectOnALiveBlockOfANewPoolIsRefused)
{
    // The pool is set up directly and no algInit runs in this test, so the sub-template number is
    // set by hand before an object is created.
    init_pool(2 << 20);
    g_alg.g_max_sub_template_number = 4;
    fpObject* stale = nullptr;
    ASSERT_EQ(vx_create_template(&stale), 0);
    init_pool(2 << 20); // the same buffer, a new pool
    // The request has the size of an object and is the first one in the new pool, so it lands at
    // the old address.
    void* block = VX_CALLOC(sizeof(fpObject));
    // The test ends here if the addresses differ, as the old pointer would then be refused for not
    // being a block at all and the generation check would go untested.
    ASSERT_EQ(block, static_cast<void*>(stale)) << "first fit puts the block where the object was";
    const int32_t in_use = vx_memory_in_use();

    fpObject* handle = stale;
    // The result is 2 although the address is a live block, so checking the address against the
    // pool is not enough to accept an object.
    EXPECT_EQ(vx_delete_template(&handle), 2);
    Ialgorithm table;
    getIalgorithm(&table);
    table.TemplateDelete(stale);
    EXPECT_EQ(vx_memory_in_use(), in_use) << "the new pool's block is not freed";
    EXPECT_TRUE(mtest::pool_consistent());
    VX_FREE(block);
}

// ---- Detail blocks --------------------------------------------------------------------

struct DetailCase {
    // The type goes into the first byte of the buffer. The result is the number of bytes copied,
    // or -1 when the length is too short for that type.
    const char* name;
    uint8_t type;
    int32_t length;
    int32_t result;
};

// Prepares an initialised state whose two type-specific blocks carry different fill bytes, so the
// output shows which of them was copied.
class GetAuthDetail : public mtest::MatcherState, public ::testing::WithParamInterface<DetailCase> {
protected:
    void SetUp() override
    {
        // The base fixture has to run first, because algInit below works on the state it prepares.
        mtest::MatcherState::SetUp();
        alg_param p = defaults();
        ASSERT_EQ(algInit(&p), 0);
        memset(g_alg.g_out_detail_enroll, 0xE1, kDetailEnrollBytes);
        memset(g_alg.g_out_detail_auth, 0xA7, kDetailAuthBytes);
    }
};

TEST_P(GetAuthDetail, CopiesTheBlocksOfTheTypeOrRefusesAShortBuffer)
{
    // Eight extra bytes of 0x55 follow the stated length and reveal a write past it.
    std::vector<uint8_t> buffer(static_cast<size_t>(GetParam().length) + 8, 0x55);
    // The first byte is input and output: it selects the type and is then overwritten by the
    // common block.
    buffer[0] = GetParam().type;
    EXPECT_EQ(getAuthDetail(buffer.data(), GetParam().length), GetParam().result);
    std::vector<uint8_t> written(buffer.begin(), buffer.begin() + GetParam().length);
    std::vector<uint8_t> beyond(buffer.begin() + GetParam().length, buffer.end());
    EXPECT_EQ(beyond, std::vector<uint8_t>(8, 0x55)) << "nothing beyond the length";
    if (GetParam().result < 0) {
        // The clearing includes the type byte, so a caller has to set it again before a second
        // attempt.
        EXPECT_EQ(written, std::vector<uint8_t>(static_cast<size_t>(GetParam().length), 0))
            << "the buffer is cleared even when refused";
        return;
    }
    EXPECT_EQ(le32(written, 8), 12) << "common block first";
    // The type-specific part follows the 128 common bytes: 44 more for type 0 make 172, and 36
    // more for type 1 make 164. For other types this range is empty and the fill comparison holds
    // trivially.
    std::vector<uint8_t> extra(written.begin() + kDetailCommonBytes, written.begin() + GetParam().result);
    uint8_t fill = GetParam().type == 0 ? 0xA7 : 0xE1;
    EXPECT_EQ(extra, std::vector<uint8_t>(extra.size(), fill));
    // The rest of a larger buffer is zero. With length 200 and result 172, the last 28 bytes no
    // longer hold 0x55.
    EXPECT_EQ(std::vector<uint8_t>(written.begin() + GetParam().result, written.end()),
              std::vector<uint8_t>(written.size() - static_cast<size_t>(GetParam().result), 0));
    // Reading the details consumes them, whichever type was asked for, so a second call returns
    // zeros in the type-specific part.
    EXPECT_EQ(std::vector<uint8_t>(g_alg.g_out_detail_enroll, g_alg.g_out_detail_enroll + kDetailEnrollBytes),
              std::vector<uint8_t>(kDetailEnrollBytes, 0))
        << "both blocks are cleared after a copy of any type";
    EXPECT_EQ(std::vector<uint8_t>(g_alg.g_out_detail_auth, g_alg.g_out_detail_auth + kDetailAuthBytes),
              std::vector<uint8_t>(kDetailAuthBytes, 0));
}

// Each type is tried at its exact size and one byte below it.
INSTANTIATE_TEST_SUITE_P(Table, GetAuthDetail,
                         ::testing::Values(DetailCase{"identification_172", 0, 172, 172},
                                           DetailCase{"identification_in_a_larger_buffer", 0, 200, 172},
                                           DetailCase{"identification_171_refused", 0, 171, -1},
                                           DetailCase{"enrollment_164", 1, 164, 164},
                                           DetailCase{"enrollment_163_refused", 1, 163, -1},
                                           DetailCase{"other_type_128", 9, 128, 128},
                                           DetailCase{"other_type_127_refused", 9, 127, -1}),
                         [](const auto& info) { return std::string(info.param.name); });

// This case runs once outside the table, so GetParam must not be called in it or in the shared
// SetUp.
TEST_F(GetAuthDetail, RefusesMissingBuffersAndLengths)
{
    uint8_t buffer[4] = {1, 2, 3, 4};
    EXPECT_EQ(getAuthDetail(nullptr, 200), -1);
    EXPECT_EQ(getAuthDetail(buffer, 0), -1);
    EXPECT_EQ(getAuthDetail(buffer, -5), -1);
    // Unlike a buffer that is too short, these calls leave the contents alone. The type byte is
    // still 1.
    EXPECT_EQ(buffer[0], 1) << "refused before anything is written";
}

TEST_F(AlgInit, DetailIsRefusedBeforeInitAndAfterDeInit)
{
    std::vector<uint8_t> buffer(200, 0x33);
    // The detail blocks do not exist yet, so the call must be refused before it clears the buffer.
    // The final comparison covers this call and the one after algDeInit.
    EXPECT_EQ(getAuthDetail(buffer.data(), 200), -1);
    alg_param p = defaults();
    ASSERT_EQ(algInit(&p), 0);
    algDeInit();
    EXPECT_EQ(getAuthDetail(buffer.data(), 200), -1);
    EXPECT_EQ(buffer, std::vector<uint8_t>(200, 0x33));
}

// One 32-bit little-endian word of the common block, by its byte offset and expected value.
struct CommonField {
    const char* name;
    size_t offset;
    int32_t value;
};

class CommonDetailBlock : public mtest::MatcherState, public ::testing::WithParamInterface<CommonField> {};

TEST_P(CommonDetailBlock, HoldsTheSettingAtItsOffset)
{
    alg_param p = defaults();
    // The default mask is 0 and could not be told from a word that was never filled in.
    p.g_samearea_check_mask = 0x1F0;
    ASSERT_EQ(algInit(&p), 0);
    std::vector<uint8_t> buffer(128, 0);
    // Type 2 is neither identification nor enrollment, so the common block alone is returned and
    // 128 bytes are enough.
    buffer[0] = 2;
    ASSERT_EQ(getAuthDetail(buffer.data(), 128), 128);
    EXPECT_EQ(le32(buffer, GetParam().offset), GetParam().value);
}

// The offsets run from 0 to 124 in steps of 4 and cover the whole 128-byte block. Threshold bytes
// share a word with the first one lowest: 30 + 90 * 256 + 100 * 65536 = 6576670. Settings that
// algInit forces to 0 appear as 0 here as well.
INSTANTIATE_TEST_SUITE_P(
    Table, CommonDetailBlock,
    ::testing::Values(CommonField{"quality", 0, 0}, CommonField{"coverage", 4, 0}, CommonField{"enrolNum", 8, 12},
                      CommonField{"max_templates_size", 12, 600000},
                      CommonField{"identify_thresholds", 16, 30 | 90 << 8 | 100 << 16},
                      CommonField{"update_thresholds", 20, 20 | 96 << 8}, CommonField{"max_templates", 24, 60},
                      CommonField{"enroll_quality_low", 28, 0}, CommonField{"enroll_coverage_low", 32, 0},
                      CommonField{"enroll_quality_high", 36, 20}, CommonField{"enroll_coverage_high", 40, 75},
                      CommonField{"quality_threshold", 44, 19}, CommonField{"coverage_threshold", 48, 70},
                      CommonField{"skin_threshold", 52, 0}, CommonField{"artificial_threshold", 56, 0},
                      CommonField{"samearea_dist", 60, 43}, CommonField{"check_samearea_start", 64, 5},
                      CommonField{"check_samearea_onoff", 68, 3}, CommonField{"check_once_num", 72, 2},
                      CommonField{"check_num_total", 76, 8}, CommonField{"check_mask", 80, 0x1F0},
                      CommonField{"dy_fast", 84, 62}, CommonField{"segment", 88, 0},
                      CommonField{"alg_select", 92, 1}, CommonField{"water_finger_detect", 96, 0},
                      CommonField{"shake_coe", 100, 0}, CommonField{"noise_coe", 104, 0},
                      CommonField{"gray_prec", 108, 0}, CommonField{"water_detect_threshold", 112, 40},
                      CommonField{"enroll_artificial_enable", 116, 0},
                      CommonField{"successive_reject_limit", 120, 0}, CommonField{"total_reject_limit", 124, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Versions, table, clock, log ---------------------------------------------------

TEST_F(AlgInit, VersionsAndTheirTexts)
{
    EXPECT_EQ(getIalgorithmVersion(), 4001015);
    EXPECT_EQ(g_alg.version_word, 0x04000A0Fu);
    int32_t length = 0;
    EXPECT_STREQ(getIalgorithmVersionStr(&length), "R4.0.10.15 Tb 20220104");
    // The length includes the terminating null: the text has 22 characters. The interface text
    // below has 21 and reports 22.
    EXPECT_EQ(length, 23);
    EXPECT_EQ(getIalgorithmInterfaceVersion(), 2000027);
    // Cleared so that the length of the first text cannot be mistaken for a result of the next
    // call.
    length = 0;
    EXPECT_STREQ(getIalgorithmInterfaceVersionStr(&length), "I2.00.0027-2022010610");
    EXPECT_EQ(length, 22);
    // The length pointer is optional in both functions.
    EXPECT_NE(getIalgorithmVersionStr(nullptr), nullptr);
    EXPECT_NE(getIalgorithmInterfaceVersionStr(nullptr), nullptr);
}

TEST_F(AlgInit, InterfaceTableDeletesTemplates)
{
    alg_param p = defaults();
    ASSERT_EQ(algInit(&p), 0);
    Ialgorithm table;
    // Filling the table with 0xFF leaves no usable pointer in it, so the delete below works only
    // if getIalgorithm has written that entry.
    memset(&table, 0xFF, sizeof table);
    getIalgorithm(&table);
    ASSERT_NE(table.TemplateDelete, nullptr);
    fpObject* object = nullptr;
    ASSERT_EQ(vx_create_template(&object), 0);
    table.TemplateDelete(object);
    EXPECT_EQ(vx_memory_in_use(), 0);
    // A null table must be tolerated. There is no result to check, only that the call returns.
    getIalgorithm(nullptr);
}

TEST_F(AlgInit, MillisecondClockFollowsThePerformanceCounter)
{
    kv_clock_use_manual(TRUE);
    // The starting value is arbitrary, so only the difference between two readings is compared.
    int64_t start = alg_now_ms();
    kv_clock_advance_ms(1234);
    EXPECT_EQ(alg_now_ms() - start, 1234);
    // The manual mode would otherwise stay on for later tests. The check above does not stop the
    // test on failure, so this line is still reached.
    kv_clock_use_manual(FALSE);
}

TEST(AlgLog, TakesTextsThatDoNotMatchTheirArgumentsWithoutFormattingThem)
{
    // One argument is given for five conversions. Formatting the text would read arguments that
    // were not passed, and %n would even write through one of them.
    alg_log("line:%d,func:%s,%s %s %n", 1);
    alg_log(nullptr);
}

} // namespace
