// Waitable objects, waits and events.
//
// Every waitable keeps its state behind its own mutex and bumps its wake
// word after each change. A waiter reads the wake words, checks the states,
// and sleeps on all the words at once (futex_waitv) until one moves; the
// words may lie in process memory or in mappings shared with other
// processes, so one wait can mix private and named objects.
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <ctime>
#include <new>

#include "platform/machine.h"
#include "waitable.h"

namespace kv {

bool init_wait_state(WaitState* state, uint32_t kind, bool signaled, bool shared)
{
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0)
        return false;
    // A process that dies holding the lock of a shared state must not block
    // the others for good: the next locker takes the lock over (the state is
    // a few flags that are consistent at every store).
    bool ok = !shared || (pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED) == 0 &&
                          pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST) == 0);
    ok = ok && pthread_mutex_init(&state->lock, &attr) == 0;
    pthread_mutexattr_destroy(&attr);
    state->kind = kind;
    state->signaled = signaled ? 1u : 0u;
    state->exit_code = 0;
    new (&state->wake) std::atomic<uint32_t>(0);
    return ok;
}

void lock_state(WaitState* state)
{
    if (pthread_mutex_lock(&state->lock) == EOWNERDEAD)
        pthread_mutex_consistent(&state->lock);
}

void unlock_state(WaitState* state) { pthread_mutex_unlock(&state->lock); }

void wake_waiters(std::atomic<uint32_t>* word)
{
    word->fetch_add(1);
    // Not a private futex: the word may be shared with other processes.
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

void signal_state(WaitState* state, uint32_t exit_code)
{
    lock_state(state);
    state->signaled = 1;
    state->exit_code = exit_code;
    unlock_state(state);
    wake_waiters(&state->wake);
}

Waitable* waitable_of(HANDLE handle)
{
    Object* o = object_of(handle, ObjectKind::event);
    if (!o)
        o = object_of(handle, ObjectKind::thread);
    return static_cast<Waitable*>(o);
}

void waitable_acquire(Waitable* w) { w->refs.fetch_add(1); }

void waitable_release(Waitable* w)
{
    if (w->refs.fetch_sub(1) == 1) {
        w->magic = 0;
        w->destroy(w);
    }
}

bool close_waitable(HANDLE handle)
{
    Waitable* w = waitable_of(handle);
    if (!w)
        return false;
    waitable_release(w);
    return true;
}

} // namespace kv

namespace {

constexpr DWORD kNoneSignalled = WAIT_TIMEOUT;

// Takes what a wait-any may take: the lowest signalled object.
DWORD try_any(kv::Waitable* const* objects, DWORD count)
{
    for (DWORD i = 0; i < count; ++i) {
        kv::WaitState* s = objects[i]->state;
        kv::lock_state(s);
        bool taken = s->signaled != 0;
        if (taken && s->kind == kv::wait_auto_event)
            s->signaled = 0;
        kv::unlock_state(s);
        if (taken)
            return WAIT_OBJECT_0 + i;
    }
    return kNoneSignalled;
}

// Takes every object when all are signalled at once; `order` gives the
// objects sorted by identity, so that two wait-alls never lock in opposite
// orders (also across processes: named objects sort by device and inode).
DWORD try_all(kv::Waitable* const* order, DWORD count)
{
    for (DWORD i = 0; i < count; ++i)
        kv::lock_state(order[i]->state);
    bool all = std::all_of(order, order + count, [](kv::Waitable* w) { return w->state->signaled != 0; });
    for (DWORD i = 0; i < count; ++i) {
        kv::WaitState* s = order[i]->state;
        if (all && s->kind == kv::wait_auto_event)
            s->signaled = 0;
    }
    for (DWORD i = count; i-- > 0;)
        kv::unlock_state(order[i]->state);
    return all ? WAIT_OBJECT_0 : kNoneSignalled;
}

bool key_less(const kv::Waitable* a, const kv::Waitable* b)
{
    return a->key[0] != b->key[0] ? a->key[0] < b->key[0] : a->key[1] < b->key[1];
}

bool same_object(const kv::Waitable* a, const kv::Waitable* b) { return !key_less(a, b) && !key_less(b, a); }

// Sleeps until one of the words leaves the value it had, or until the
// absolute monotonic deadline (null: no limit).
void sleep_on(std::atomic<uint32_t>* const* words, const uint32_t* seen, DWORD count, const timespec* deadline)
{
    futex_waitv waiters[MAXIMUM_WAIT_OBJECTS + 1] = {};
    DWORD n = 0;
    for (DWORD i = 0; i < count; ++i) {
        bool repeated = false;
        for (DWORD j = 0; j < n && !repeated; ++j)
            repeated = waiters[j].uaddr == reinterpret_cast<uintptr_t>(words[i]);
        if (repeated)
            continue;
        waiters[n].uaddr = reinterpret_cast<uintptr_t>(words[i]);
        waiters[n].val = seen[i];
        waiters[n].flags = FUTEX_32;
        ++n;
    }
    if (syscall(SYS_futex_waitv, waiters, n, 0, deadline, CLOCK_MONOTONIC) == -1 && errno == ENOSYS) {
        // A kernel without vector waits: check again shortly.
        timespec pause{0, 1'000'000};
        nanosleep(&pause, nullptr);
    }
}

// The deadline of a timed wait on the platform clock, as an absolute
// monotonic time for the kernel (the running clock is the monotonic clock
// plus the time skipped on it). With the manual clock the kernel gets no
// limit; the clock's own wake word ends the sleep when the clock is stepped.
timespec kernel_deadline(ULONGLONG deadline_us)
{
    const ULONGLONG skipped = kv::clock_skipped_us();
    const ULONGLONG at = deadline_us > skipped ? deadline_us - skipped : 0;
    return timespec{static_cast<time_t>(at / 1'000'000u), static_cast<long>(at % 1'000'000u) * 1000L};
}

DWORD wait_loop(kv::Waitable* const* objects, kv::Waitable* const* order, DWORD count, bool wait_all,
                DWORD milliseconds)
{
    const ULONGLONG start_us = kv_clock_now_us();
    const ULONGLONG deadline_us = start_us + static_cast<ULONGLONG>(milliseconds) * 1000u;
    std::atomic<uint32_t>* words[MAXIMUM_WAIT_OBJECTS + 1];
    uint32_t seen[MAXIMUM_WAIT_OBJECTS + 1];
    for (;;) {
        DWORD n = 0;
        for (DWORD i = 0; i < count; ++i)
            words[n++] = &objects[i]->state->wake;
        bool manual = kv::clock_is_manual();
        if (milliseconds != INFINITE)
            words[n++] = kv::clock_wake_word(); // a step or a skip of the clock
        // Read the words before the states: a change after the check moves a
        // word and the sleep below returns at once.
        for (DWORD i = 0; i < n; ++i)
            seen[i] = words[i]->load();
        DWORD result = wait_all ? try_all(order, count) : try_any(objects, count);
        if (result != kNoneSignalled)
            return result;
        if (milliseconds == 0)
            return WAIT_TIMEOUT;
        if (milliseconds == INFINITE || manual) {
            if (milliseconds != INFINITE && kv_clock_now_us() >= deadline_us)
                return WAIT_TIMEOUT;
            sleep_on(words, seen, n, nullptr);
        } else {
            if (kv_clock_now_us() >= deadline_us)
                return WAIT_TIMEOUT;
            timespec deadline = kernel_deadline(deadline_us);
            sleep_on(words, seen, n, &deadline);
        }
    }
}

} // namespace

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all, DWORD milliseconds)
{
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || !handles) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    kv::Waitable* objects[MAXIMUM_WAIT_OBJECTS];
    DWORD held = 0;
    DWORD error = ERROR_SUCCESS;
    for (; held < count; ++held) {
        kv::Waitable* w = kv::waitable_of(handles[held]);
        if (!w) {
            error = ERROR_INVALID_HANDLE;
            break;
        }
        if (!(w->access & SYNCHRONIZE)) {
            error = ERROR_ACCESS_DENIED;
            break;
        }
        kv::waitable_acquire(w);
        objects[held] = w;
    }
    kv::Waitable* order[MAXIMUM_WAIT_OBJECTS];
    if (error == ERROR_SUCCESS && wait_all) {
        std::copy(objects, objects + count, order);
        std::sort(order, order + count, key_less);
        for (DWORD i = 1; i < count && error == ERROR_SUCCESS; ++i)
            if (same_object(order[i - 1], order[i]))
                error = ERROR_INVALID_PARAMETER;
    }
    DWORD result = WAIT_FAILED;
    if (error == ERROR_SUCCESS)
        result = wait_loop(objects, order, count, wait_all != FALSE, milliseconds);
    for (DWORD i = 0; i < held; ++i)
        kv::waitable_release(objects[i]);
    if (error != ERROR_SUCCESS)
        SetLastError(error);
    return result;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds)
{
    return WaitForMultipleObjects(1, &handle, FALSE, milliseconds);
}

// ---- Events -------------------------------------------------------------------

namespace {

struct PrivateEvent : kv::Waitable {
    kv::WaitState own;
    PrivateEvent() : kv::Waitable(kv::ObjectKind::event) {}
};

void destroy_private_event(kv::Waitable* w)
{
    auto* e = static_cast<PrivateEvent*>(w);
    pthread_mutex_destroy(&e->own.lock);
    delete e;
}

// The event behind a handle with the access asked for, referenced for the
// caller, who releases it.
kv::Waitable* event_of(HANDLE handle, ACCESS_MASK needed)
{
    auto* w = static_cast<kv::Waitable*>(kv::object_of(handle, kv::ObjectKind::event));
    if (!w) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if ((w->access & needed) != needed) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    kv::waitable_acquire(w);
    return w;
}

bool utf16_to_utf8(LPCWSTR text, std::string& out)
{
    out.clear();
    for (size_t i = 0; text[i]; ++i) {
        uint32_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            return false; // a lone surrogate names nothing
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return true;
}

} // namespace

namespace kv {

HANDLE create_private_event(bool manual_reset, bool initial_state)
{
    auto* e = new (std::nothrow) PrivateEvent;
    if (!e || !init_wait_state(&e->own, manual_reset ? wait_manual_event : wait_auto_event, initial_state, false)) {
        delete e;
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    e->state = &e->own;
    e->access = EVENT_ALL_ACCESS;
    e->key[1] = reinterpret_cast<uintptr_t>(e);
    e->destroy = destroy_private_event;
    SetLastError(ERROR_SUCCESS);
    return e;
}

} // namespace kv

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES sa, BOOL manual_reset, BOOL initial_state, LPCSTR name)
{
    if (!name || !*name)
        return kv::create_private_event(manual_reset != FALSE, initial_state != FALSE);
    return kv::create_named_event(sa, manual_reset != FALSE, initial_state != FALSE, name);
}

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES sa, BOOL manual_reset, BOOL initial_state, LPCWSTR name)
{
    std::string utf8;
    if (name && !utf16_to_utf8(name, utf8)) {
        SetLastError(ERROR_INVALID_NAME);
        return nullptr;
    }
    return CreateEventA(sa, manual_reset, initial_state, name ? utf8.c_str() : nullptr);
}

HANDLE OpenEventA(DWORD desired_access, BOOL, LPCSTR name)
{
    if (!name || !*name) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return kv::open_named_event(desired_access, name);
}

HANDLE OpenEventW(DWORD desired_access, BOOL inherit, LPCWSTR name)
{
    std::string utf8;
    if (name && !utf16_to_utf8(name, utf8)) {
        SetLastError(ERROR_INVALID_NAME);
        return nullptr;
    }
    return OpenEventA(desired_access, inherit, name ? utf8.c_str() : nullptr);
}

// The object stays referenced for the call, so that a handle closed by
// another thread meanwhile never frees the state under it.
BOOL SetEvent(HANDLE event)
{
    kv::Waitable* w = event_of(event, EVENT_MODIFY_STATE);
    if (!w)
        return FALSE;
    kv::signal_state(w->state, 0);
    kv::waitable_release(w);
    return TRUE;
}

BOOL ResetEvent(HANDLE event)
{
    kv::Waitable* w = event_of(event, EVENT_MODIFY_STATE);
    if (!w)
        return FALSE;
    kv::lock_state(w->state);
    w->state->signaled = 0;
    kv::unlock_state(w->state);
    kv::waitable_release(w);
    return TRUE;
}
