// A pause gate, in place of suspending and resuming a thread. Suspending a
// thread at an arbitrary instruction can stop it while it holds a lock
// (its own, or the heap's) that the suspender then needs. A gate stops the
// thread only where the thread itself looks at the gate, at points where it
// holds no lock.
//
// The counts follow SuspendThread and ResumeThread: pause and resume return
// the previous pause count; the thread runs on when the count is back at 0.
#pragma once

#include "platform/win_types.h"

struct kv_pause_gate;

PLATFORM_API kv_pause_gate* kv_pause_gate_create(void);
PLATFORM_API void kv_pause_gate_destroy(kv_pause_gate* gate);
// Returns the previous pause count; the thread stops at its next pause point.
PLATFORM_API DWORD kv_pause_gate_pause(kv_pause_gate* gate);
// Returns the previous pause count (0: it was not paused).
PLATFORM_API DWORD kv_pause_gate_resume(kv_pause_gate* gate);
// The thread's pause point: returns at once, or when the count is back at 0.
PLATFORM_API void kv_pause_gate_point(kv_pause_gate* gate);
// TRUE while a thread waits at the pause point (for tests and traces).
PLATFORM_API BOOL kv_pause_gate_holding(kv_pause_gate* gate);
