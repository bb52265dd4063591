// The sort's tie order, traced by hand through its steps (median of three,
// partition swaps, sentinel, insertion), and its ordering on larger inputs.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/quick_sort_ctx.h"

namespace {

struct Item {
    int32_t key;
    char tag;
    bool operator==(const Item&) const = default;
};

void PrintTo(const Item& i, std::ostream* os) { *os << i.key << i.tag; }

int32_t by_key(const void* a, const void* b, void* context)
{
    int32_t sign = context ? *static_cast<int32_t*>(context) : 1;
    int32_t ka = static_cast<const Item*>(a)->key, kb = static_cast<const Item*>(b)->key;
    return sign * ((ka > kb) - (ka < kb));
}

struct TieCase {
    const char* name;
    std::vector<Item> input;
    std::vector<Item> sorted;
};

class QuickSortTies : public ::testing::TestWithParam<TieCase> {};

TEST_P(QuickSortTies, LeavesEqualKeysInTheTracedOrder)
{
    std::vector<Item> items = GetParam().input;
    quick_sort_ctx(items.data(), items.size(), sizeof(Item), by_key, nullptr);
    EXPECT_EQ(items, GetParam().sorted);
}

INSTANTIATE_TEST_SUITE_P(
    Table, QuickSortTies,
    ::testing::Values(
        // Four elements: insertion only. The smallest of the first five is
        // swapped to the front first, which reverses 2a and 2b.
        TieCase{"four_sentinel_swap_reverses_a_tie",
                {{2, 'a'}, {2, 'b'}, {1, 'a'}, {3, 'a'}},
                {{1, 'a'}, {2, 'b'}, {2, 'a'}, {3, 'a'}}},
        // Four elements without a smaller one behind: insertion keeps ties.
        TieCase{"four_insertion_keeps_ties",
                {{2, 'a'}, {1, 'a'}, {2, 'b'}, {1, 'b'}},
                {{1, 'a'}, {1, 'b'}, {2, 'a'}, {2, 'b'}}},
        // Five equal keys: one partition step swaps positions 1 and 3; the
        // scans then meet on the pivot.
        TieCase{"five_equal_one_partition_swap",
                {{2, 'a'}, {2, 'b'}, {2, 'c'}, {2, 'd'}, {2, 'e'}},
                {{2, 'a'}, {2, 'd'}, {2, 'c'}, {2, 'b'}, {2, 'e'}}},
        // Five: the pivot 3b is swapped with 1b and followed to position 3.
        TieCase{"five_pivot_followed_after_its_swap",
                {{3, 'a'}, {1, 'a'}, {3, 'b'}, {1, 'b'}, {3, 'c'}},
                {{1, 'a'}, {1, 'b'}, {3, 'a'}, {3, 'b'}, {3, 'c'}}},
        // Seven: median of three swaps 1b to the front; the partition swaps
        // 5b with 1c, then the pivot 5a with 5c.
        TieCase{"seven_median_of_three_and_pivot_swap",
                {{5, 'a'}, {1, 'a'}, {5, 'b'}, {1, 'b'}, {5, 'c'}, {1, 'c'}, {5, 'd'}},
                {{1, 'b'}, {1, 'a'}, {1, 'c'}, {5, 'c'}, {5, 'a'}, {5, 'b'}, {5, 'd'}}},
        // Twelve equal keys: the first partition mirrors 1..10 around the
        // pivot and leaves two sides of six; the right one is pushed, the left
        // one partitioned, then the right one popped and partitioned.
        TieCase{"twelve_equal_uses_the_stack",
                {{0, 'a'}, {0, 'b'}, {0, 'c'}, {0, 'd'}, {0, 'e'}, {0, 'f'},
                 {0, 'g'}, {0, 'h'}, {0, 'i'}, {0, 'j'}, {0, 'k'}, {0, 'l'}},
                {{0, 'a'}, {0, 'h'}, {0, 'i'}, {0, 'j'}, {0, 'k'}, {0, 'g'},
                 {0, 'f'}, {0, 'b'}, {0, 'c'}, {0, 'd'}, {0, 'e'}, {0, 'l'}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(QuickSort, PassesTheContextToTheComparator)
{
    std::vector<Item> items = {{1, 'a'}, {3, 'b'}, {2, 'c'}};
    int32_t descending = -1;
    quick_sort_ctx(items.data(), items.size(), sizeof(Item), by_key, &descending);
    EXPECT_EQ(items, (std::vector<Item>{{3, 'b'}, {2, 'c'}, {1, 'a'}}));
}

TEST(QuickSort, OrdersLargeInputsAndKeepsEveryElement)
{
    std::mt19937 random(7);
    for (size_t count : {0u, 1u, 2u, 5u, 6u, 31u, 200u, 1000u}) {
        std::vector<Item> items(count);
        for (size_t i = 0; i < count; ++i)
            items[i] = {static_cast<int32_t>(random() % 17), static_cast<char>('a' + i % 26)};
        std::vector<int> histogram_before(17), histogram_after(17);
        for (const Item& i : items)
            histogram_before[static_cast<size_t>(i.key)]++;
        quick_sort_ctx(items.data(), items.size(), sizeof(Item), by_key, nullptr);
        for (size_t i = 1; i < count; ++i)
            ASSERT_LE(items[i - 1].key, items[i].key) << "count " << count << " at " << i;
        for (const Item& i : items)
            histogram_after[static_cast<size_t>(i.key)]++;
        EXPECT_EQ(histogram_after, histogram_before);
    }
}

TEST(QuickSort, SortsLongElementsByteWise)
{
    struct Wide {
        int32_t key;
        uint8_t payload[61];
    };
    std::vector<Wide> items(9);
    for (size_t i = 0; i < items.size(); ++i) {
        items[i].key = static_cast<int32_t>((i * 5) % 9);
        std::fill(std::begin(items[i].payload), std::end(items[i].payload), static_cast<uint8_t>(items[i].key));
    }
    quick_sort_ctx(
        items.data(), items.size(), sizeof(Wide),
        [](const void* a, const void* b, void*) -> int32_t {
            return static_cast<const Wide*>(a)->key - static_cast<const Wide*>(b)->key;
        },
        nullptr);
    for (size_t i = 0; i < items.size(); ++i) {
        EXPECT_EQ(items[i].key, static_cast<int32_t>(i));
        EXPECT_EQ(items[i].payload[60], i);
    }
}

} // namespace
