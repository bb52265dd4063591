// The memory pool: block splitting and coalescing, the guarded layer's
// layout, its refusals and its guard checks.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "matcher_test_support.h"

namespace {

using mtest::BlockView;
using mtest::pool_consistent;
using mtest::pool_layout;

constexpr int32_t kBuffer = 1048; // one free block of 1000 bytes

// ---- Block allocator sequences -------------------------------------------------

struct PoolOp {
    // Slots number the 'a' steps from 0 and are not reused after a free, so {'f', 2} frees the
    // block of the third 'a'. An 'x' step takes no slot.
    char kind;   // 'a' allocate arg bytes into the next slot, 'x' an allocation of arg bytes that fails, 'f' free slot arg
    int32_t arg;
};

struct SequenceCase {
    const char* name;
    std::vector<PoolOp> ops;
    // Sizes leave out the 48-byte headers, so the sizes plus 48 per block must add up to kBuffer:
    // {8, 944} gives 952 + 96 = 1048. A merge also wins back the header of each block it swallows,
    // so joining 80, 96 and 112 yields 288 + 2 * 48 = 384 bytes.
    std::vector<BlockView> layout; // after the last step
};

// The pool is not set up by the fixture; each test calls init_pool or vx_memory_init itself, which
// lets the set-up tests pass their own buffers. The TEST_F cases share this fixture but have no
// parameter, so they must not call GetParam().
class PoolSequence : public mtest::PoolTest, public ::testing::WithParamInterface<SequenceCase> {};

TEST_P(PoolSequence, EndsInTheExpectedLayoutWithConsistentLists)
{
    init_pool(kBuffer);
    std::vector<uint8_t*> slots;
    for (const PoolOp& op : GetParam().ops) {
        if (op.kind == 'a') {
            slots.push_back(mem_pool_alloc(op.arg, 1));
            ASSERT_NE(slots.back(), nullptr) << "allocation of " << op.arg;
        } else if (op.kind == 'x') {
            ASSERT_EQ(mem_pool_alloc(op.arg, 1), nullptr) << "allocation of " << op.arg;
        } else {
            mem_pool_free(slots.at(static_cast<size_t>(op.arg)));
        }
        // Checking after each step stops the case at the operation that broke a link or the
        // counter. The final layout comparison reads only sizes and used flags along the next
        // links and would miss a wrong free list.
        ASSERT_TRUE(pool_consistent()) << "after " << op.kind << op.arg;
    }
    EXPECT_EQ(pool_layout(), GetParam().layout);
}

// Sizes are rounded up to multiples of 8; a block is split when more than 48
// bytes (a header) would be left over, otherwise handed out whole.
INSTANTIATE_TEST_SUITE_P(
    Table, PoolSequence,
    ::testing::Values(
        SequenceCase{"one_byte_takes_an_eight_byte_block", {{'a', 1}}, {{8, 1}, {944, 0}}},
        SequenceCase{"split_when_56_bytes_are_left", {{'a', 944}}, {{944, 1}, {8, 0}}},
        SequenceCase{"whole_block_when_48_bytes_are_left", {{'a', 952}, {'x', 1}}, {{1000, 1}}},
        SequenceCase{"whole_inner_block_when_48_bytes_are_left",
                     {{'a', 64}, {'a', 80}, {'f', 0}, {'a', 16}},
                     {{64, 1}, {80, 1}, {760, 0}}},
        SequenceCase{"first_third_second_merge_into_one",
                     {{'a', 64}, {'a', 80}, {'a', 96}, {'a', 112}, {'a', 128}, {'f', 1}, {'f', 3}, {'f', 2}},
                     {{64, 1}, {80 + 96 + 112 + 96, 0}, {128, 1}, {280, 0}}},
        SequenceCase{"third_second_first_merge_into_one",
                     {{'a', 64}, {'a', 80}, {'a', 96}, {'a', 112}, {'a', 128}, {'f', 3}, {'f', 2}, {'f', 1}},
                     {{64, 1}, {80 + 96 + 112 + 96, 0}, {128, 1}, {280, 0}}},
        SequenceCase{"last_block_not_merged_with_the_first_over_the_wrap",
                     {{'a', 64}, {'a', 80}, {'a', 760}, {'f', 0}, {'f', 2}},
                     {{64, 0}, {80, 1}, {760, 0}}},
        SequenceCase{"first_block_absorbs_its_free_successor",
                     {{'a', 64}, {'a', 80}, {'a', 760}, {'f', 1}, {'f', 0}},
                     {{64 + 80 + 48, 0}, {760, 1}}},
        SequenceCase{"free_predecessor_absorbs_the_block",
                     {{'a', 64}, {'a', 80}, {'a', 96}, {'a', 616}, {'f', 1}, {'f', 2}},
                     {{64, 1}, {80 + 96 + 48, 0}, {616, 1}}},
        SequenceCase{"freed_blocks_between_used_ones_keep_address_order",
                     {{'a', 64}, {'a', 80}, {'a', 96}, {'a', 112}, {'a', 456}, {'f', 3}, {'f', 1}},
                     {{64, 1}, {80, 0}, {96, 1}, {112, 0}, {456, 1}}},
        SequenceCase{"first_fit_takes_the_lowest_block_that_fits",
                     {{'a', 64}, {'a', 80}, {'a', 96}, {'a', 112}, {'a', 456}, {'f', 1}, {'f', 3}, {'a', 72},
                      {'a', 100}, {'x', 8}},
                     {{64, 1}, {80, 1}, {96, 1}, {112, 1}, {456, 1}}},
        SequenceCase{"freeing_everything_leaves_one_block",
                     {{'a', 64}, {'a', 80}, {'a', 96}, {'f', 1}, {'f', 0}, {'f', 2}},
                     {{1000, 0}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Each live block counts with its rounded size and its header: 100 becomes 104, so the two blocks
// make 152 + 248 = 400. The peak is reached while both are live and must survive the frees that
// bring the use back to 0.
TEST_F(PoolSequence, CountersFollowUseAndPeak)
{
    init_pool(kBuffer);
    uint8_t* a = mem_pool_alloc(100, 0);
    uint8_t* b = mem_pool_alloc(200, 0);
    EXPECT_EQ(vx_memory_in_use(), 104 + 48 + 200 + 48);
    mem_pool_free(a);
    mem_pool_free(b);
    EXPECT_EQ(vx_memory_in_use(), 0);
    EXPECT_EQ(vx_memory_peak(), 104 + 48 + 200 + 48);
}

TEST_F(PoolSequence, NonPositiveRequestsGetNothing)
{
    init_pool(kBuffer);
    EXPECT_EQ(mem_pool_alloc(0, 0), nullptr);
    EXPECT_EQ(mem_pool_alloc(-8, 0), nullptr);
    // Rounding INT32_MAX up to a multiple of 8 does not fit in int32_t; a wrapped negative size
    // could pass for one that fits the free block.
    EXPECT_EQ(mem_pool_alloc(INT32_MAX, 0), nullptr) << "rounding must not wrap";
    EXPECT_EQ(pool_layout(), (std::vector<BlockView>{{1000, 0}}));
}

TEST_F(PoolSequence, ReallocKeepsSmallerMovesLargerAndRefusesZero)
{
    init_pool(kBuffer);
    uint8_t* a = mem_pool_alloc(40, 0);
    uint8_t* guard = mem_pool_alloc(8, 0); // keeps `a` from growing in place
    memset(a, 0x5A, 40);
    // Shrinking to 16 leaves the block at its full 40 bytes, which is why the following request
    // for 40 is again met at the same address.
    EXPECT_EQ(mem_pool_realloc(a, 16, 0), a);
    EXPECT_EQ(mem_pool_realloc(a, 40, 0), a);
    // Null here does not mean that the block was released: the caller still owns `a`, and the
    // later calls go on using it.
    EXPECT_EQ(mem_pool_realloc(a, 0, 0), nullptr);
    EXPECT_EQ(pool_layout()[0], (BlockView{40, 1})) << "a request of 0 keeps the block";

    uint8_t* moved = mem_pool_realloc(a, 100, 1);
    ASSERT_NE(moved, a);
    EXPECT_EQ(std::vector<uint8_t>(moved, moved + 40), std::vector<uint8_t>(40, 0x5A));
    // The zeroed range runs to 104, not 100, because the request was rounded up to a multiple of
    // 8; the first 40 bytes are the copied content.
    EXPECT_EQ(std::vector<uint8_t>(moved + 40, moved + 104), std::vector<uint8_t>(64, 0));
    EXPECT_EQ(pool_layout()[0], (BlockView{40, 0})) << "the old block is freed";
    EXPECT_TRUE(pool_consistent());
    mem_pool_free(guard);
    mem_pool_free(moved);
    EXPECT_EQ(pool_layout(), (std::vector<BlockView>{{1000, 0}}));
}

// ---- Set-up ------------------------------------------------------------------------

TEST_F(PoolSequence, InitRefusesNullAndTinyBuffers)
{
    uint64_t buffer[16] = {};
    auto* bytes = reinterpret_cast<uint8_t*>(buffer);
    EXPECT_EQ(vx_memory_init(nullptr, 1024), -1);
    EXPECT_EQ(vx_memory_init(bytes, 48), -2);
    EXPECT_EQ(vx_memory_init(bytes, -5), -2);
    ASSERT_EQ(vx_memory_init(bytes, 49), 0);
    EXPECT_EQ(pool_layout(), (std::vector<BlockView>{{1, 0}}));
    // Of the 49 bytes the header takes 48, leaving a block of 1 byte. A request for 1 is rounded
    // up to 8 and so does not fit.
    EXPECT_EQ(mem_pool_alloc(1, 0), nullptr) << "the smallest block is 8 bytes";
    EXPECT_EQ(VX_MALLOC(0), nullptr);
}

// mem_pool_init turns down a pool that is already set up, whereas vx_memory_init discards the old
// one. The 64-byte block is deliberately still allocated at that point: it must survive the
// refused call and be gone after the second, so pointers from before a new vx_memory_init are no
// longer valid.
TEST_F(PoolSequence, AlreadySetUpPoolRefusesASecondInitButVxInitStartsAfresh)
{
    init_pool(kBuffer);
    ASSERT_NE(mem_pool_alloc(64, 0), nullptr);
    EXPECT_EQ(mem_pool_init(bytes(), kBuffer), -1);
    EXPECT_TRUE(pool_consistent()) << "a refused init keeps blocks and counters";
    ASSERT_EQ(vx_memory_init(bytes(), kBuffer), 0);
    EXPECT_EQ(pool_layout(), (std::vector<BlockView>{{1000, 0}}));
    EXPECT_EQ(vx_memory_in_use(), 0);
}

TEST_F(PoolSequence, UnalignedBufferStartsOnTheNextEightByteBoundary)
{
    uint64_t buffer[64] = {};
    auto* odd = reinterpret_cast<uint8_t*>(buffer) + 3;
    ASSERT_EQ(vx_memory_init(odd, 400), 0);
    // Starting 3 bytes past a boundary costs 5 bytes to reach the next one, and the header takes
    // 48, so 347 of the 400 bytes remain. The end of the buffer is not rounded, hence the odd
    // size.
    EXPECT_EQ(pool_layout(), (std::vector<BlockView>{{400 - 5 - 48, 0}}));
    void* p = VX_MALLOC(10);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
    EXPECT_TRUE(pool_consistent());
}

// ---- Guarded layer -------------------------------------------------------------

class GuardedPool : public mtest::PoolTest {
protected:
    // The base SetUp resets the algorithm state, so it has to run before the pool is created; in
    // the other order the reset would come after the set-up.
    void SetUp() override
    {
        mtest::PoolTest::SetUp();
        init_pool(kBuffer);
    }
};

// The guarded layer adds 12 bytes: a 4-byte total and a 4-byte head guard before the caller's
// pointer, and a 4-byte tail guard right behind the requested bytes. For 5 bytes the total is 17,
// which counts the overhead but not the rounding to 24. The tail is compared byte by byte because
// it follows the requested size and may start at an odd address.
TEST_F(GuardedPool, BlockLayoutIsSizeHeadGuardBytesTailGuard)
{
    auto* p = static_cast<uint8_t*>(VX_MALLOC(5));
    ASSERT_NE(p, nullptr);
    int32_t total;
    uint32_t head;
    memcpy(&total, p - 8, 4);
    memcpy(&head, p - 4, 4);
    EXPECT_EQ(total, 17);
    EXPECT_EQ(head, 0x12345678u);
    EXPECT_EQ(std::vector<uint8_t>(p + 5, p + 9), (std::vector<uint8_t>{0x87, 0x65, 0x43, 0x21}));
    EXPECT_EQ(pool_layout()[0], (BlockView{24, 1})) << "17 bytes rounded up to 24";
}

TEST_F(GuardedPool, ZeroByteRequestStillGetsAGuardedBlock)
{
    // Unlike mem_pool_alloc(0), this succeeds, because the 12 bytes of overhead make the pool
    // request positive; 12 is then rounded up to 16. The pointer has no usable bytes but must
    // still be freed.
    auto* p = static_cast<uint8_t*>(VX_MALLOC(0));
    ASSERT_NE(p, nullptr);
    int32_t total;
    memcpy(&total, p - 8, 4);
    EXPECT_EQ(total, 12);
    EXPECT_EQ(pool_layout()[0], (BlockView{16, 1}));
    VX_FREE(p);
    EXPECT_EQ(pool_layout(), (std::vector<BlockView>{{1000, 0}}));
}

TEST_F(GuardedPool, EveryBlockIsEightByteAligned)
{
    std::vector<void*> blocks;
    // Twelve consecutive sizes cover each remainder modulo 8, so the tail guard ends at varying
    // offsets while the next block must still start aligned. All blocks stay live until the end,
    // so that each size gets an address of its own.
    for (uint32_t size = 1; size <= 12; ++size) {
        void* p = VX_MALLOC(size);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u) << size;
        blocks.push_back(p);
    }
    for (void* p : blocks)
        VX_FREE(p);
    EXPECT_EQ(vx_memory_in_use(), 0);
}

TEST_F(GuardedPool, ZeroFlagClearsTheBlock)
{
    auto* dirty = static_cast<uint8_t*>(VX_MALLOC(64));
    memset(dirty, 0xEE, 64);
    VX_FREE(dirty);
    auto* clean = static_cast<uint8_t*>(VX_CALLOC(64));
    // The buffer starts out zeroed, so only a block that was dirtied before can show that the flag
    // clears it. Without the same address the next check would prove nothing.
    ASSERT_EQ(clean, dirty) << "first fit reuses the block";
    EXPECT_EQ(std::vector<uint8_t>(clean, clean + 64), std::vector<uint8_t>(64, 0));
}

struct WrapCase {
    const char* name;
    // The requested size before the 12 bytes of overhead are added. In 32 bits 0xFFFFFFFF + 12
    // wraps to 11 and 0xFFFFFFF4 + 12 wraps to 0, so an unchecked sum would turn a huge request
    // into a tiny one that succeeds.
    uint32_t size;
};

class RequestThatWouldWrap : public GuardedPool, public ::testing::WithParamInterface<WrapCase> {};

TEST_P(RequestThatWouldWrap, FailsAndLeavesThePoolAlone)
{
    void* keep = VX_MALLOC(8);
    std::vector<BlockView> before = pool_layout();
    EXPECT_EQ(VX_MALLOC(GetParam().size), nullptr);
    // Resizing null takes the allocation path and resizing `keep` the path for an existing block,
    // so the size limit has to hold on each of them as well as in VX_MALLOC.
    EXPECT_EQ(VX_REALLOC(nullptr, GetParam().size, 0), nullptr);
    EXPECT_EQ(VX_REALLOC(keep, GetParam().size, 0), nullptr);
    EXPECT_EQ(pool_layout(), before);
    VX_FREE(keep);
    EXPECT_EQ(vx_memory_in_use(), 0) << "the old block stays valid after a failed resize";
}

INSTANTIATE_TEST_SUITE_P(Table, RequestThatWouldWrap,
                         ::testing::Values(WrapCase{"all_ones_total_wraps_to_11", 0xFFFFFFFFu},
                                           WrapCase{"total_wraps_to_0", 0xFFFFFFF4u},
                                           WrapCase{"negative_as_int32", 0x80000000u},
                                           WrapCase{"rounding_would_leave_int32", kVxMaxRequest + 1},
                                           WrapCase{"largest_request_larger_than_the_pool", kVxMaxRequest}),
                         [](const auto& info) { return std::string(info.param.name); });

struct CorruptionCase {
    const char* name;
    // With 20 bytes requested, offsets 20 to 23 are the tail guard, -4 to -1 the head guard and -8
    // to -5 the size word. Damage to the size word is expected as a head fault too: on a
    // little-endian machine offset -8 turns the total of 32 (0x20) into 223 (0xDF), which cannot
    // be used to locate the tail.
    int32_t offset; // from the caller's pointer to a 20-byte block
    vx_guard_fault fault;
};

class CorruptedBlock : public GuardedPool, public ::testing::WithParamInterface<CorruptionCase> {};

TEST_P(CorruptedBlock, IsReportedAndNeitherFreedNorResized)
{
    // The recorder has to be in place before the damaged block is freed, because the checked
    // build's own report would abort the test process.
    mtest::GuardRecorder recorder;
    auto* p = static_cast<uint8_t*>(VX_MALLOC(20));
    ASSERT_NE(p, nullptr);
    // Flipping all bits of the byte guarantees a change whatever it held, and the same operation
    // at the end of the test restores it exactly.
    p[GetParam().offset] ^= 0xFF;
    std::vector<BlockView> before = pool_layout();

    VX_FREE(p);
    EXPECT_EQ(pool_layout(), before) << "the block stays allocated";
    EXPECT_EQ(VX_REALLOC(p, 200, 0), nullptr);
    EXPECT_EQ(pool_layout(), before) << "the block is not resized";
    // Two equal entries, one from the refused free and one from the refused resize.
    EXPECT_EQ(recorder.faults(), (std::vector<vx_guard_fault>{GetParam().fault, GetParam().fault}));
    EXPECT_TRUE(pool_consistent());

    p[GetParam().offset] ^= 0xFF; // repaired, it can go
    VX_FREE(p);
    EXPECT_EQ(vx_memory_in_use(), 0);
}

INSTANTIATE_TEST_SUITE_P(Table, CorruptedBlock,
                         ::testing::Values(CorruptionCase{"overrun_by_one_byte", 20, VX_GUARD_TAIL},
                                           CorruptionCase{"overrun_last_tail_byte", 23, VX_GUARD_TAIL},
                                           CorruptionCase{"underrun_by_one_byte", -1, VX_GUARD_HEAD},
                                           CorruptionCase{"head_guard_first_byte", -4, VX_GUARD_HEAD},
                                           CorruptionCase{"size_word_enlarged", -5, VX_GUARD_HEAD},
                                           CorruptionCase{"size_word_low_byte", -8, VX_GUARD_HEAD}),
                         [](const auto& info) { return std::string(info.param.name); });

// A block that was already freed is told apart from an address that never began a block. `a` is
// the first block and its successor `b` is in use, so after the first free its block still stands
// alone in the list and is reported as not in use. The stack address and the pointer 8 bytes into
// `b` match no block and count as foreign. The expected faults follow the order of the calls.
TEST_F(GuardedPool, DoubleFreeAndForeignPointersChangeNothing)
{
    mtest::GuardRecorder recorder;
    auto* a = static_cast<uint8_t*>(VX_MALLOC(32));
    auto* b = static_cast<uint8_t*>(VX_MALLOC(32));
    VX_FREE(a);
    std::vector<BlockView> before = pool_layout();
    VX_FREE(a);
    int on_stack = 0;
    VX_FREE(&on_stack);
    VX_FREE(b + 8);
    EXPECT_EQ(VX_REALLOC(a, 64, 0), nullptr);
    EXPECT_EQ(pool_layout(), before);
    EXPECT_EQ(recorder.faults(), (std::vector<vx_guard_fault>{VX_GUARD_NOT_IN_USE, VX_GUARD_FOREIGN,
                                                              VX_GUARD_FOREIGN, VX_GUARD_NOT_IN_USE}));
    VX_FREE(b);
    EXPECT_EQ(vx_memory_in_use(), 0);
}

TEST_F(GuardedPool, FreeingNullDoesNothing)
{
    mtest::GuardRecorder recorder;
    VX_FREE(nullptr);
    EXPECT_TRUE(recorder.faults().empty());
}

#if KIVREL_CHECKED_BUILD
TEST_F(GuardedPool, CheckedBuildAbortsLoudlyOnABrokenGuard)
{
    // The threadsafe style runs the test binary again for the child process instead of continuing
    // from a plain fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto* p = static_cast<uint8_t*>(VX_MALLOC(20));
    // No recorder is installed here, so the default report runs. The write and the abort happen in
    // the child process, and the parent only matches its error output.
    EXPECT_DEATH(
        {
            p[20] = 0;
            VX_FREE(p);
        },
        "vx_memory: tail guard broken");
}
#endif

TEST_F(GuardedPool, ReallocKeepsContentAndGuardsWhenItMoves)
{
    auto* p = static_cast<uint8_t*>(VX_MALLOC(20));
    // The fence occupies the space right behind `p`, whose 32-byte block cannot hold the new total
    // of 112, so the content has to move.
    auto* fence = VX_MALLOC(8);
    for (int i = 0; i < 20; ++i)
        p[i] = static_cast<uint8_t>(i + 1);
    auto* q = static_cast<uint8_t*>(VX_REALLOC(p, 100, 0));
    ASSERT_NE(q, nullptr);
    ASSERT_NE(q, p);
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(q[i], i + 1);
    int32_t total;
    memcpy(&total, q - 8, 4);
    EXPECT_EQ(total, 112);
    EXPECT_EQ(std::vector<uint8_t>(q + 100, q + 104), (std::vector<uint8_t>{0x87, 0x65, 0x43, 0x21}));
    // Freeing checks both guards, so an empty fault list shows that the moved block and its
    // neighbour are intact. The recorder turns a fault into a failed expectation instead of an
    // abort.
    mtest::GuardRecorder recorder;
    VX_FREE(q);
    VX_FREE(fence);
    EXPECT_TRUE(recorder.faults().empty());
    EXPECT_EQ(vx_memory_in_use(), 0);
}

TEST_F(GuardedPool, ReallocToASmallerSizeStaysAndMovesTheTailGuard)
{
    auto* p = static_cast<uint8_t*>(VX_MALLOC(40));
    auto* q = static_cast<uint8_t*>(VX_REALLOC(p, 10, 0));
    EXPECT_EQ(q, p);
    // The tail guard belongs directly behind the requested size, so it moves from offset 40 to
    // offset 10 although the address stays. Were it left behind, writes past the tenth byte would
    // go unnoticed, and the free below would look for it in the wrong place.
    EXPECT_EQ(std::vector<uint8_t>(q + 10, q + 14), (std::vector<uint8_t>{0x87, 0x65, 0x43, 0x21}));
    mtest::GuardRecorder recorder;
    VX_FREE(q);
    EXPECT_TRUE(recorder.faults().empty());
}

// Zeroed growth clears the bytes beyond the old size, which held the old tail
// guard, whether the block grows in place or moves.
TEST_F(GuardedPool, ZeroedGrowthClearsTheOldTailGuard)
{
    auto* in_place = static_cast<uint8_t*>(VX_MALLOC(1)); // 13 bytes in a 16-byte block
    // The new total of 4 + 12 = 16 just fills the block, so it grows in place. The old tail guard
    // lay at offsets 1 to 4 and the new one starts at 4, so offsets 1 to 3 would still show old
    // guard bytes if they were not cleared.
    auto* grown = static_cast<uint8_t*>(VX_REALLOC(in_place, 4, 1));
    ASSERT_EQ(grown, in_place);
    EXPECT_EQ(std::vector<uint8_t>(grown + 1, grown + 4), std::vector<uint8_t>(3, 0));

    // Now 64 + 12 = 76 bytes exceed the 16-byte block. The old tail guard at offsets 4 to 7 must
    // not come along with the copied content.
    auto* moved = static_cast<uint8_t*>(VX_REALLOC(grown, 64, 1));
    ASSERT_NE(moved, grown);
    EXPECT_EQ(std::vector<uint8_t>(moved + 1, moved + 64), std::vector<uint8_t>(63, 0));
}

TEST_F(GuardedPool, ReallocOfNullAllocates)
{
    auto* p = static_cast<uint8_t*>(VX_REALLOC(nullptr, 24, 1));
    ASSERT_NE(p, nullptr);
    uint32_t head;
    memcpy(&head, p - 4, 4);
    EXPECT_EQ(head, 0x12345678u);
    EXPECT_EQ(std::vector<uint8_t>(p, p + 24), std::vector<uint8_t>(24, 0));
}

TEST_F(GuardedPool, ExhaustedPoolFailsAndRecovers)
{
    std::vector<void*> blocks;
    // Ends at the first refused request, so `blocks` holds only valid pointers.
    for (void* p; (p = VX_MALLOC(100)) != nullptr;)
        blocks.push_back(p);
    // Each request of 100 needs 112 bytes with its guards and 160 with the header. After five of
    // them 200 bytes are free; the sixth splits that block and leaves 200 - 112 - 48 = 40, too
    // small for a seventh.
    EXPECT_EQ(blocks.size(), 6u) << "1000 bytes hold six blocks of 112 + 48";
    // Both neighbours are in use, so the freed block merges with nothing and offers just the 112
    // bytes that the next request needs.
    VX_FREE(blocks[2]);
    EXPECT_NE(VX_MALLOC(100), nullptr);
}

} // namespace
