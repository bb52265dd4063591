// Threads with waitable handles, on POSIX threads.
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <new>

#include "waitable.h"

namespace {

// One record per thread, shared by its handle and the running thread: each
// holds a reference, so either may go first.
struct ThreadObject : kv::Waitable {
    kv::WaitState own;
    LPTHREAD_START_ROUTINE start = nullptr;
    LPVOID parameter = nullptr;
    // The kernel's id of the thread, 0 until the thread has run; a futex word
    // that CreateThread waits on, since it returns the id.
    std::atomic<uint32_t> id{0};
    ThreadObject() : kv::Waitable(kv::ObjectKind::thread) {}
};

ThreadObject* thread_of(HANDLE handle)
{
    return static_cast<ThreadObject*>(kv::object_of(handle, kv::ObjectKind::thread));
}

void destroy_thread(kv::Waitable* w)
{
    auto* t = static_cast<ThreadObject*>(w);
    pthread_mutex_destroy(&t->own.lock);
    delete t;
}

void* thread_main(void* argument)
{
    auto* t = static_cast<ThreadObject*>(argument);
    t->id.store(static_cast<uint32_t>(gettid()));
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&t->id), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
    DWORD code = t->start(t->parameter);
    kv::signal_state(&t->own, code);
    kv::waitable_release(t);
    return nullptr;
}

} // namespace

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T stack_size, LPTHREAD_START_ROUTINE start, LPVOID parameter,
                    DWORD flags, LPDWORD thread_id)
{
    if (!start) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (flags != 0) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    auto* t = new (std::nothrow) ThreadObject;
    if (!t || !kv::init_wait_state(&t->own, kv::wait_thread, false, false)) {
        delete t;
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    t->state = &t->own;
    t->access = 0x1FFFFFu; // THREAD_ALL_ACCESS
    t->key[1] = reinterpret_cast<uintptr_t>(t);
    t->destroy = destroy_thread;
    t->start = start;
    t->parameter = parameter;
    t->refs.store(2); // the handle and the running thread

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    // The size asked for is a floor: a smaller stack than the default would
    // only make the thread fragile.
    size_t default_size = 0;
    pthread_attr_getstacksize(&attr, &default_size);
    if (stack_size > default_size)
        pthread_attr_setstacksize(&attr, stack_size);
    pthread_t native;
    int rc = pthread_create(&native, &attr, thread_main, t);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        t->refs.store(1);
        kv::waitable_release(t);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    while (t->id.load() == 0)
        syscall(SYS_futex, reinterpret_cast<uint32_t*>(&t->id), FUTEX_WAIT_PRIVATE, 0, nullptr, nullptr, 0);
    if (thread_id)
        *thread_id = t->id.load();
    SetLastError(ERROR_SUCCESS);
    return t;
}

BOOL GetExitCodeThread(HANDLE thread, LPDWORD exit_code)
{
    ThreadObject* t = thread_of(thread);
    if (!t || !exit_code)
        return kv::fail(t ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
    kv::lock_state(&t->own);
    *exit_code = t->own.signaled ? t->own.exit_code : STILL_ACTIVE;
    kv::unlock_state(&t->own);
    return TRUE;
}

DWORD GetThreadId(HANDLE thread)
{
    ThreadObject* t = thread_of(thread);
    if (!t) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    return t->id.load();
}

DWORD GetCurrentThreadId(void) { return static_cast<DWORD>(gettid()); }
