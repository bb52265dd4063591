// The pause gate: counts like suspend and resume, and stops the thread only
// at its pause point.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/pause_gate.h"

namespace {

// Both calls return the count from before the call: two pauses give 0 and 1, then the resumes give
// 2, 1 and 0. The count stops at 0.
TEST(PauseGate, CountsLikeSuspendAndResume)
{
    kv_pause_gate* gate = kv_pause_gate_create();
    EXPECT_EQ(kv_pause_gate_resume(gate), 0u) << "resuming a running thread changes nothing";
    EXPECT_EQ(kv_pause_gate_pause(gate), 0u);
    EXPECT_EQ(kv_pause_gate_pause(gate), 1u);
    EXPECT_EQ(kv_pause_gate_resume(gate), 2u);
    EXPECT_EQ(kv_pause_gate_resume(gate), 1u);
    EXPECT_EQ(kv_pause_gate_resume(gate), 0u);
    kv_pause_gate_destroy(gate);
}

TEST(PauseGate, ThreadWaitsAtItsPointUntilResumed)
{
    kv_pause_gate* gate = kv_pause_gate_create();
    std::atomic<int> passes{0};
    std::atomic<bool> stop{false};
    std::thread worker([&] {
        while (!stop) {
            kv_pause_gate_point(gate);
            passes++;
        }
    });
    // Pausing is just a request. The loop below waits until the worker is held at its point; only
    // then is `passes` steady enough to record.
    kv_pause_gate_pause(gate);
    while (!kv_pause_gate_holding(gate))
        std::this_thread::yield();
    int held_at = passes;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(passes, held_at);
    // The stop flag goes up before the resume, so the released worker finishes the pass it was
    // held in and leaves: exactly held_at + 1.
    stop = true;
    kv_pause_gate_resume(gate);
    worker.join();
    EXPECT_EQ(passes, held_at + 1);
    EXPECT_FALSE(kv_pause_gate_holding(gate));
    kv_pause_gate_destroy(gate);
}

} // namespace
