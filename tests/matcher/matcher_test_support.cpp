/*
 * Walks the global pool's block list from outside the allocator, so a test can compare the layout
 * with a table or have the pool's bookkeeping checked against the blocks themselves. Both walks
 * read g_mem_pool directly and change nothing, and they can be repeated after each step of a test.
 * The recorder is separate: while it lives, the guard report hook points at a static function that
 * passes faults on to the current object.
 */
#include "matcher_test_support.h"

namespace mtest {

void PrintTo(const BlockView& b, std::ostream* os) { *os << "{" << b.size << (b.used ? ", used}" : ", free}"); }

std::vector<BlockView> pool_layout()
{
    std::vector<BlockView> out;
    const pool_block* first = g_mem_pool.first;
    if (!first)
        return out;
    const pool_block* b = first;
    do {
        out.push_back({b->size, b->used});
        // The list is circular, so the end test comes after the step; the cap ends the walk if
        // damaged links never lead back to the first block.
        b = b->next_phys;
    } while (b != first && out.size() < 100000);
    return out;
}

::testing::AssertionResult pool_consistent()
{
    const MemPool& p = g_mem_pool;
    if (!p.first)
        return ::testing::AssertionFailure() << "no pool";
    int32_t in_use = 0;
    std::vector<const pool_block*> free_blocks;
    const pool_block* b = p.first;
    size_t n = 0;
    do {
        if (reinterpret_cast<uintptr_t>(b) % kPoolAlignment != 0)
            return ::testing::AssertionFailure() << "block " << n << " is not aligned";
        if (b->data != reinterpret_cast<const uint8_t*>(b) + kPoolHeaderSize)
            return ::testing::AssertionFailure() << "block " << n << " data pointer";
        if (b->next_phys->prev_phys != b)
            return ::testing::AssertionFailure() << "block " << n << " physical links";
        const uint8_t* end = b->data + b->size;
        // The last block links back to the first, so its end is compared with the buffer's end
        // instead of the next block's address.
        if (b->next_phys == p.first ? end != p.buffer_end : end != reinterpret_cast<const uint8_t*>(b->next_phys))
            return ::testing::AssertionFailure() << "block " << n << " does not end where the next begins";
        if (b->used)
            in_use += b->size + kPoolHeaderSize;
        else
            free_blocks.push_back(b);
        b = b->next_phys;
        if (++n > 100000)
            return ::testing::AssertionFailure() << "physical list does not close";
    } while (b != p.first);

    if (free_blocks.empty() != (p.free_head == nullptr))
        return ::testing::AssertionFailure() << "free-list head disagrees with the blocks";
    if (!free_blocks.empty()) {
        const pool_block* f = p.free_head;
        // free_blocks was filled in address order, so matching it entry by entry proves both
        // membership and order.
        for (size_t i = 0; i < free_blocks.size(); ++i) {
            if (f != free_blocks[i])
                return ::testing::AssertionFailure() << "free list entry " << i << " out of address order";
            if (f->next_free->prev_free != f)
                return ::testing::AssertionFailure() << "free list links at entry " << i;
            f = f->next_free;
        }
        if (f != p.free_head)
            return ::testing::AssertionFailure() << "free list holds more than the free blocks";
    }
    if (in_use != p.bytes_in_use)
        return ::testing::AssertionFailure() << "bytes in use " << p.bytes_in_use << ", blocks say " << in_use;
    return ::testing::AssertionSuccess();
}

GuardRecorder* GuardRecorder::current_ = nullptr;

// The hook is a plain function without a context argument, so record() finds its object through
// current_; that allows one live recorder at a time.
GuardRecorder::GuardRecorder() : previous_(vx_memory_set_guard_report(record)) { current_ = this; }

GuardRecorder::~GuardRecorder()
{
    vx_memory_set_guard_report(previous_);
    current_ = nullptr;
}

void GuardRecorder::record(vx_guard_fault fault, int32_t, const char*, const void*)
{
    if (current_)
        current_->faults_.push_back(fault);
}

} // namespace mtest
