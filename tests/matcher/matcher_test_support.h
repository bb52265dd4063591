// Helpers of the matcher suites: a fresh algorithm state per case, a pool
// over a buffer the case owns, a consistency check of the pool's lists and a
// recorder of guard faults.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "base/alg_state.h"
#include "vx_memory/vx_memory.h"

namespace mtest {

// Every case starts and ends with the algorithm state of a fresh process.
class MatcherState : public ::testing::Test {
protected:
    void SetUp() override { alg_state_reset(); }
    void TearDown() override { alg_state_reset(); }
};

struct BlockView {
    int32_t size;
    int32_t used;
    bool operator==(const BlockView&) const = default;
};
void PrintTo(const BlockView& b, std::ostream* os);

// The pool's blocks in address order.
std::vector<BlockView> pool_layout();
// Checks every invariant of the pool: blocks tile the buffer, both lists are
// circular and consistent, the free list holds exactly the free blocks in
// ascending address order from its head, and the use counter matches.
::testing::AssertionResult pool_consistent();

// A pool over an 8-byte aligned buffer owned by the case.
class PoolTest : public MatcherState {
protected:
    void init_pool(int32_t size)
    {
        buffer_.assign(static_cast<size_t>(size) / 8 + 2, 0);
        ASSERT_EQ(vx_memory_init(bytes(), size), 0);
    }
    uint8_t* bytes() { return reinterpret_cast<uint8_t*>(buffer_.data()); }

private:
    std::vector<uint64_t> buffer_;
};

// Records guard faults in place of the checked build's abort; installed for
// the life of the object.
class GuardRecorder {
public:
    GuardRecorder();
    ~GuardRecorder();
    const std::vector<vx_guard_fault>& faults() const { return faults_; }

private:
    static void record(vx_guard_fault fault, int32_t line, const char* function, const void* pointer);
    static GuardRecorder* current_;
    std::vector<vx_guard_fault> faults_;
    vx_guard_report_fn previous_;
};

} // namespace mtest
