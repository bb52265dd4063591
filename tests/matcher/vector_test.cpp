// The algorithm's growable array: growth, zero-filled slots, erase, resize,
// assign and failure without change.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "base/vector.h"
#include "matcher_test_support.h"

namespace {

// Drives the growable array through its C-style functions, with every test starting on its own 64
// KiB pool. Two counts matter throughout: the `size` field is the capacity in slots, while
// `vector_size` gives the elements in use. The tests change a vector by push, pop, erase, resize,
// assign or fill, then compare both counts and, through `storage`, the raw bytes, including slots
// not yet in use. Refused calls are expected to return 3 or a null pointer and to leave the vector
// unchanged.
class Vector : public mtest::PoolTest {
protected:
    void SetUp() override
    {
        mtest::PoolTest::SetUp();
        init_pool(64 * 1024);
    }
    // Copies slots `from` up to but not including `to`, scaling both by the element size. It
    // checks nothing, so `to` must not exceed the capacity; it may exceed the count in use, which
    // `vector_at` would refuse.
    static std::vector<uint8_t> storage(const vector* v, uint64_t from, uint64_t to)
    {
        return {v->data + from * v->bytes, v->data + to * v->bytes};
    }
};

TEST_F(Vector, CreateGivesZeroedCapacityAndNoElements)
{
    vector* v = vector_create(__LINE__, __func__, 12, 5);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->size, 5u);
    EXPECT_EQ(vector_size(v), 0u);
    EXPECT_EQ(vector_empty(v), 1);
    EXPECT_EQ(storage(v, 0, 5), std::vector<uint8_t>(60, 0));
    EXPECT_EQ(vector_at(v, 0), nullptr) << "no element is in use yet";
    vector_free(__LINE__, __func__, v);
    // The pool must be back to zero bytes in use, so a leaked record or data block fails here.
    EXPECT_EQ(vx_memory_in_use(), 0);
}

TEST_F(Vector, ThirtyThirdPushDoublesToSixtyFourWithZeroSlots)
{
    vector* v = vector_create32(__LINE__, __func__, 4);
    for (int32_t i = 1; i <= 33; ++i)
        ASSERT_EQ(vector_push_back(__LINE__, __func__, v, &i), 0);
    EXPECT_EQ(v->size, 64u);
    EXPECT_EQ(vector_size(v), 33u);
    EXPECT_EQ(*vector_item<int32_t>(v, 32), 33);
    EXPECT_EQ(*vector_item<int32_t>(v, 0), 1);
    // Slots 33 to 63 were never pushed to: 31 slots of 4 bytes, which growth must hand over as
    // zeros.
    EXPECT_EQ(storage(v, 33, 64), std::vector<uint8_t>(31 * 4, 0));
    vector_destroy(__LINE__, __func__, v);
}

TEST_F(Vector, PushOntoCapacityZeroGrows)
{
    vector* v = vector_create(__LINE__, __func__, 8, 0);
    ASSERT_NE(v, nullptr);
    std::vector<uint64_t> capacities;
    for (uint64_t i = 0; i < 5; ++i) {
        ASSERT_EQ(vector_push_back_quiet(__LINE__, __func__, v, &i), 0);
        capacities.push_back(v->size);
    }
    // Doubling alone would stay at 0, so the first push must give one slot. The fourth push fits
    // the four slots already there, and the fifth doubles them to 8.
    EXPECT_EQ(capacities, (std::vector<uint64_t>{1, 2, 4, 4, 8}));
    for (uint64_t i = 0; i < 5; ++i)
        EXPECT_EQ(*vector_item<uint64_t>(v, i), i);
    vector_free(__LINE__, __func__, v);
}

TEST_F(Vector, FailedGrowthLeavesTheVectorAsItWas)
{
    vector* v = vector_create(__LINE__, __func__, 1000, 8);
    std::vector<uint8_t> element(1000, 7);
    int32_t result = 0;
    // The loop must end: doubling from 8 slots reaches 64, and the next step to 128 slots of 1000
    // bytes cannot fit a pool of 65536 bytes.
    while (result == 0)
        result = vector_push_back(__LINE__, __func__, v, element.data());
    EXPECT_EQ(result, 3);
    // Snapshot taken after the first failure, so that a second failing push can be shown to move
    // neither the counts nor the data pointer.
    uint64_t size = v->size, used = v->used;
    uint8_t* data = v->data;
    EXPECT_EQ(used, size) << "it failed when full";
    EXPECT_EQ(vector_push_back(__LINE__, __func__, v, element.data()), 3);
    EXPECT_EQ(v->size, size);
    EXPECT_EQ(v->used, used);
    EXPECT_EQ(v->data, data);
    EXPECT_EQ(storage(v, used - 1, used), element);
    EXPECT_TRUE(mtest::pool_consistent());
    vector_free(__LINE__, __func__, v);
}

TEST_F(Vector, PopAndAtStayWithinTheElementsInUse)
{
    vector* v = vector_create(__LINE__, __func__, 2, 4);
    for (uint16_t i = 10; i < 13; ++i)
        vector_push_back(__LINE__, __func__, v, &i);
    // Index 3 lies within the capacity of four, but only three elements are in use.
    EXPECT_EQ(vector_at(v, 3), nullptr);
    uint16_t out = 0;
    vector_pop_back(v, &out);
    EXPECT_EQ(out, 12);
    EXPECT_EQ(vector_size(v), 2u);
    EXPECT_EQ(vector_at(v, 2), nullptr);
    vector_pop_back(v, nullptr);
    EXPECT_EQ(vector_size(v), 2u) << "no out pointer: nothing happens";
    vector_clear(v);
    // 99 is a marker: popping an empty vector must not write to the out pointer.
    out = 99;
    vector_pop_back(v, &out);
    EXPECT_EQ(out, 99);
    EXPECT_EQ(vector_at(nullptr, 0), nullptr);
    EXPECT_EQ(vector_size(nullptr), 0u);
    EXPECT_EQ(vector_empty(nullptr), 1);
    vector_free(__LINE__, __func__, v);
}

// One erase from the elements 0, 1, 2, 3: the position, the expected return code and the elements
// expected to remain in order.
struct EraseCase {
    const char* name;
    uint64_t pos;
    int32_t result;
    std::vector<int32_t> left;
};

class VectorErase : public Vector, public ::testing::WithParamInterface<EraseCase> {};

TEST_P(VectorErase, RemovesOneElementOrRefuses)
{
    // Eight slots for four elements, so position 4 is inside the capacity yet not in use, while
    // 100 is outside both.
    vector* v = vector_create(__LINE__, __func__, 4, 8);
    for (int32_t i = 0; i < 4; ++i)
        vector_push_back(__LINE__, __func__, v, &i);
    EXPECT_EQ(vector_erase(__LINE__, __func__, v, GetParam().pos), GetParam().result);
    std::vector<int32_t> left;
    for (uint64_t i = 0; i < vector_size(v); ++i)
        left.push_back(*vector_item<int32_t>(v, i));
    EXPECT_EQ(left, GetParam().left);
    vector_free(__LINE__, __func__, v);
}

INSTANTIATE_TEST_SUITE_P(Table, VectorErase,
                         ::testing::Values(EraseCase{"last_only_shortens", 3, 0, {0, 1, 2}},
                                           EraseCase{"first_moves_the_rest_down", 0, 0, {1, 2, 3}},
                                           EraseCase{"middle", 1, 0, {0, 2, 3}},
                                           EraseCase{"at_used_is_refused", 4, 3, {0, 1, 2, 3}},
                                           EraseCase{"beyond_capacity_is_refused", 100, 3, {0, 1, 2, 3}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Vector, EraseOfANullVectorIsRefused) { EXPECT_EQ(vector_erase(__LINE__, __func__, nullptr, 0), 3); }

TEST_F(Vector, ResizeGrowsToExactlyNWithZeroSlotsAndNeverShrinks)
{
    vector* v = vector_create(__LINE__, __func__, 1, 1);
    uint8_t x = 0xAB;
    vector_push_back(__LINE__, __func__, v, &x);
    // The old block had room for four bytes: its tail guard sat where the new
    // slots are exposed.
    ASSERT_EQ(vector_resize(__LINE__, __func__, v, 4), 0);
    EXPECT_EQ(v->size, 4u);
    EXPECT_EQ(vector_size(v), 4u);
    EXPECT_EQ(storage(v, 0, 4), (std::vector<uint8_t>{0xAB, 0, 0, 0}));

    // Resize takes the requested count as it is, where a push would have doubled: 4 slots become
    // 37, not 64.
    ASSERT_EQ(vector_resize(__LINE__, __func__, v, 37), 0);
    EXPECT_EQ(v->size, 37u);
    EXPECT_EQ(storage(v, 1, 37), std::vector<uint8_t>(36, 0));

    // Marks every byte, so that a shrink that cleared or moved the dropped slots would show.
    memset(v->data, 0x11, 37);
    ASSERT_EQ(vector_resize(__LINE__, __func__, v, 2), 0);
    EXPECT_EQ(v->size, 37u) << "capacity kept";
    EXPECT_EQ(vector_size(v), 2u);
    EXPECT_EQ(storage(v, 2, 37), std::vector<uint8_t>(35, 0x11)) << "bytes beyond used kept";
    vector_free(__LINE__, __func__, v);
}

TEST_F(Vector, ResizeBeyondThePoolFailsUnchanged)
{
    vector* v = vector_create(__LINE__, __func__, 16, 2);
    EXPECT_EQ(vector_resize(__LINE__, __func__, v, 1u << 20), 3);
    // (2^63 - 1) * 16 does not fit in 64 bits, so the size check has to catch the overflow itself.
    EXPECT_EQ(vector_resize(__LINE__, __func__, v, UINT64_MAX / 2), 3) << "element bytes must not wrap";
    EXPECT_EQ(v->size, 2u);
    EXPECT_EQ(vector_size(v), 0u);
    EXPECT_EQ(vector_resize(__LINE__, __func__, nullptr, 1), 3);
    vector_free(__LINE__, __func__, v);
}

TEST_F(Vector, AssignCopiesStorageOnlyBetweenEqualElementSizes)
{
    vector* src = vector_create(__LINE__, __func__, 4, 6);
    for (int32_t i = 5; i < 8; ++i)
        vector_push_back(__LINE__, __func__, src, &i);
    vector* other = vector_create(__LINE__, __func__, 8, 1);
    // Element sizes 8 and 4 differ, so the call must leave `other` untouched.
    vector_assign(other, src);
    EXPECT_EQ(other->size, 1u);
    EXPECT_EQ(vector_size(other), 0u);

    vector* dst = vector_create(__LINE__, __func__, 4, 2);
    // The destination starts with two slots and must take over the source's capacity of six as
    // well as its three elements.
    vector_assign(dst, src);
    EXPECT_EQ(dst->size, 6u);
    EXPECT_EQ(vector_size(dst), 3u);
    EXPECT_EQ(storage(dst, 0, 6), storage(src, 0, 6));
    vector_assign(dst, dst);
    vector_assign(nullptr, src);
    EXPECT_EQ(storage(dst, 0, 6), storage(src, 0, 6));
    vector_free(__LINE__, __func__, src);
    vector_free(__LINE__, __func__, other);
    vector_free(__LINE__, __func__, dst);
    // Also proves that the two-slot block `dst` began with was released when its storage was
    // replaced.
    EXPECT_EQ(vx_memory_in_use(), 0);
}

TEST_F(Vector, FillWritesEverySlotUpToTheCapacity)
{
    vector* v = vector_create(__LINE__, __func__, 3, 5);
    const uint8_t element[3] = {1, 2, 3};
    // Nothing was pushed before, so the fill itself must raise the count in use from 0 to 5.
    vector_fill(v, element);
    EXPECT_EQ(vector_size(v), 5u);
    for (uint64_t i = 0; i < 5; ++i)
        EXPECT_EQ(storage(v, i, i + 1), (std::vector<uint8_t>{1, 2, 3}));
    vector_free(__LINE__, __func__, v);
}

TEST_F(Vector, CreateRefusesWhatThePoolCannotHold)
{
    EXPECT_EQ(vector_create(__LINE__, __func__, 4, 1u << 20), nullptr);
    // An element size of zero is refused even though it would need no storage.
    EXPECT_EQ(vector_create(__LINE__, __func__, 0, 4), nullptr);
    EXPECT_EQ(vector_create(__LINE__, __func__, 8, UINT64_MAX / 4), nullptr);
    EXPECT_EQ(vx_memory_in_use(), 0) << "the record is freed again";
    vector_free(__LINE__, __func__, nullptr);
    vector_destroy(__LINE__, __func__, nullptr);
}

} // namespace
