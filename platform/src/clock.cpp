// One clock for Sleep, the performance counter and the tick count. Tests can
// switch it to manual: time then moves only when a test steps it or when a
// thread sleeps. The running clock is the monotonic system clock plus the
// time skipped on it (kv_clock_skip_ms).
#include <atomic>
#include <ctime>

#include "platform/machine.h"
#include "waitable.h"

namespace {
constexpr LONGLONG kCounterFrequency = 10'000'000; // 100 ns ticks
std::atomic<bool> g_manual{false};
std::atomic<ULONGLONG> g_manual_us{0};
std::atomic<ULONGLONG> g_skipped_us{0}; // added to the running clock
// Timed waits sleep on this word as well; every step of the manual clock and
// every skip moves it, so that they look at their deadline again.
std::atomic<uint32_t> g_clock_wake{0};

ULONGLONG monotonic_us()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<ULONGLONG>(ts.tv_sec) * 1'000'000u + static_cast<ULONGLONG>(ts.tv_nsec) / 1000u;
}
} // namespace

void kv_clock_use_manual(BOOL manual)
{
    if (manual)
        g_manual_us.store(monotonic_us() + g_skipped_us.load());
    g_manual.store(manual != FALSE);
    kv::wake_waiters(&g_clock_wake);
}

void kv_clock_advance_ms(ULONGLONG milliseconds)
{
    g_manual_us.fetch_add(milliseconds * 1000u);
    kv::wake_waiters(&g_clock_wake);
}

void kv_clock_skip_ms(ULONGLONG milliseconds)
{
    if (g_manual.load()) {
        kv_clock_advance_ms(milliseconds);
        return;
    }
    g_skipped_us.fetch_add(milliseconds * 1000u);
    kv::wake_waiters(&g_clock_wake);
}

ULONGLONG kv_clock_now_us(void)
{
    return g_manual.load() ? g_manual_us.load() : monotonic_us() + g_skipped_us.load();
}

namespace kv {
std::atomic<uint32_t>* clock_wake_word() { return &g_clock_wake; }
bool clock_is_manual() { return g_manual.load(); }
ULONGLONG clock_skipped_us() { return g_skipped_us.load(); }
} // namespace kv

void Sleep(DWORD milliseconds)
{
    if (g_manual.load()) {
        kv_clock_advance_ms(milliseconds);
        return;
    }
    timespec ts{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1'000'000L};
    while (nanosleep(&ts, &ts) != 0) {
    }
}

BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency)
{
    if (!frequency)
        return kv::fail(ERROR_INVALID_PARAMETER);
    frequency->QuadPart = kCounterFrequency;
    return TRUE;
}

BOOL QueryPerformanceCounter(LARGE_INTEGER* count)
{
    if (!count)
        return kv::fail(ERROR_INVALID_PARAMETER);
    count->QuadPart = static_cast<LONGLONG>(kv_clock_now_us() * 10u);
    return TRUE;
}

ULONGLONG GetTickCount64(void) { return kv_clock_now_us() / 1000u; }
