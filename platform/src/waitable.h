// Waitable objects: the state that threads and events share, and the handle
// record behind every thread or event handle.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "internal.h"
#include "platform/win_sync.h"

namespace kv {

enum WaitKind : uint32_t { wait_manual_event = 1, wait_auto_event = 2, wait_thread = 3 };

// The state of one waitable object. It lives in process memory (private
// events, threads) or in a file mapping that several processes share (named
// events), so it holds nothing but plain fields, a process-shared robust
// mutex and the wake word.
struct WaitState {
    pthread_mutex_t lock; // guards kind, signaled and exit_code
    uint32_t kind;        // WaitKind
    uint32_t signaled;
    uint32_t exit_code; // threads
    // Bumped after every change that may satisfy a wait; waiters sleep on it
    // as a futex, so a change between their check and their sleep is never lost.
    std::atomic<uint32_t> wake;
};
static_assert(std::atomic<uint32_t>::is_always_lock_free);

// `shared`: the state sits in a mapping used by several processes.
bool init_wait_state(WaitState* state, uint32_t kind, bool signaled, bool shared);
void lock_state(WaitState* state);
void unlock_state(WaitState* state);
// Sets the signalled flag (and the exit code of a thread) and wakes waiters.
void signal_state(WaitState* state, uint32_t exit_code);
void wake_waiters(std::atomic<uint32_t>* word);

// The record behind a thread or event handle. Each wait holds a reference,
// so that closing a handle never frees the state under a waiting thread.
struct Waitable : Object {
    std::atomic<int> refs{1};
    WaitState* state = nullptr;
    ACCESS_MASK access = 0; // granted to this handle
    // Identity of the object for ordering the locks of a wait-all and for
    // telling duplicates apart: the address for private objects, device and
    // inode of the object file for named ones.
    uint64_t key[2] = {0, 0};
    void (*destroy)(Waitable* self) = nullptr; // frees the record and what it holds
    explicit Waitable(ObjectKind k) : Object(k) {}
};

// The live waitable behind a handle (an event or a thread), or null.
Waitable* waitable_of(HANDLE handle);
void waitable_acquire(Waitable* w);
void waitable_release(Waitable* w);
// Closes a thread or event handle; false when the handle is neither.
bool close_waitable(HANDLE handle);

// The clock's wake word (platform/src/clock.cpp): bumped each time the
// manual clock is stepped or the running clock skips time, so that timed
// waits can check their deadline.
std::atomic<uint32_t>* clock_wake_word();
bool clock_is_manual();
// How far kv_clock_skip_ms moved the running clock past the system's
// monotonic clock, in microseconds.
ULONGLONG clock_skipped_us();

// Named events (named_event.cpp).
HANDLE create_named_event(LPSECURITY_ATTRIBUTES sa, bool manual_reset, bool initial_state, const char* name);
HANDLE open_named_event(DWORD desired_access, const char* name);
// A private event with every access.
HANDLE create_private_event(bool manual_reset, bool initial_state);

} // namespace kv
