// The pause gate.
#include <condition_variable>
#include <mutex>

#include "platform/pause_gate.h"

// Lets one thread stop others at chosen points: pause and resume keep a nested count, a thread
// reaching the point function blocks while that count is above zero, and holding counts the
// blocked threads, all under one mutex.
struct kv_pause_gate {
    std::mutex mutex;
    std::condition_variable resumed;
    DWORD count = 0;
    int holding = 0;
};

kv_pause_gate* kv_pause_gate_create(void) { return new kv_pause_gate; }

void kv_pause_gate_destroy(kv_pause_gate* gate) { delete gate; }

DWORD kv_pause_gate_pause(kv_pause_gate* gate)
{
    std::lock_guard lock(gate->mutex);
    return gate->count++;
}

DWORD kv_pause_gate_resume(kv_pause_gate* gate)
{
    std::lock_guard lock(gate->mutex);
    DWORD previous = gate->count;
    // The first test keeps an unmatched resume from wrapping the unsigned count; waiters are woken
    // only when the last nested pause ends.
    if (gate->count > 0 && --gate->count == 0)
        gate->resumed.notify_all();
    return previous;
}

void kv_pause_gate_point(kv_pause_gate* gate)
{
    std::unique_lock lock(gate->mutex);
    if (gate->count == 0)
        return;
    gate->holding++;
    gate->resumed.wait(lock, [gate] { return gate->count == 0; });
    gate->holding--;
}

BOOL kv_pause_gate_holding(kv_pause_gate* gate)
{
    std::lock_guard lock(gate->mutex);
    return gate->holding > 0 ? TRUE : FALSE;
}
