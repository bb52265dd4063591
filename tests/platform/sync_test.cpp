// Waits, private events, threads and critical sections.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "platform/windows.h"

namespace {

// Checks what waits take from events, how they end on the real, manual and skipped clock, and how
// threads and critical sections behave. A table drives the basic wait rules, and later tests start
// helper threads that block while the test thread signals or moves the clock. The helpers work on
// objects on the test's stack, so a test must see its thread finish with them before it returns.
// The clock mode belongs to the whole process, and tests that switch to manual switch back at the
// end.
struct EventSpec {
    bool manual;
    bool signalled;
};

// One wait and its outcome. The lists of events and of states afterwards go together by index and
// must be equally long.
struct WaitCase {
    const char* name;
    std::vector<EventSpec> events;
    bool wait_all;
    DWORD expected;
    std::vector<bool> signalled_after; // what a zero-time probe finds afterwards
};

class Waits : public ::testing::TestWithParam<WaitCase> {};

TEST_P(Waits, TakeWhatTheWaitPromises)
{
    const WaitCase& c = GetParam();
    std::vector<HANDLE> events;
    for (const EventSpec& e : c.events) {
        events.push_back(CreateEventA(nullptr, e.manual, e.signalled, nullptr));
        ASSERT_NE(events.back(), nullptr);
    }
    // A zero timeout makes the cases that cannot be met return WAIT_TIMEOUT at once instead of
    // blocking.
    EXPECT_EQ(WaitForMultipleObjects(static_cast<DWORD>(events.size()), events.data(), c.wait_all, 0), c.expected);
    for (size_t i = 0; i < events.size(); ++i) {
        // The probe is itself a wait and takes the signal of an auto-reset event, so each event
        // can be probed only once.
        bool signalled = WaitForSingleObject(events[i], 0) == WAIT_OBJECT_0;
        EXPECT_EQ(signalled, c.signalled_after[i]) << "event " << i;
        EXPECT_TRUE(CloseHandle(events[i]));
    }
}

const EventSpec kAutoSet{false, true}, kAutoClear{false, false}, kManualSet{true, true}, kManualClear{true, false};

// In the wait-any row with clear, set, set, the result is WAIT_OBJECT_0 + 1 for the lowest
// signalled index, and the third event keeps its signal. In the last row all three are taken, yet
// the manual-reset one stays signalled. The names become test names, so they must be unique and
// without spaces.
INSTANTIATE_TEST_SUITE_P(
    Table, Waits,
    ::testing::Values(
        WaitCase{"AutoResetIsTakenByTheWait", {kAutoSet}, false, WAIT_OBJECT_0, {false}},
        WaitCase{"ManualResetStaysSignalled", {kManualSet}, false, WAIT_OBJECT_0, {true}},
        WaitCase{"NothingSignalledTimesOutAtOnce", {kAutoClear, kManualClear}, false, WAIT_TIMEOUT, {false, false}},
        WaitCase{"AnyTakesTheLowestSignalledOnly", {kAutoClear, kAutoSet, kAutoSet}, false, WAIT_OBJECT_0 + 1,
                 {false, false, true}},
        WaitCase{"AllTakesNothingWhileOneIsMissing", {kAutoSet, kAutoClear}, true, WAIT_TIMEOUT, {true, false}},
        WaitCase{"AllTakesEveryObjectAtOnce", {kAutoSet, kManualSet, kAutoSet}, true, WAIT_OBJECT_0,
                 {false, true, false}}),
    [](const ::testing::TestParamInfo<WaitCase>& info) { return info.param.name; });

TEST(Waits, RefuseBadArguments)
{
    HANDLE e = CreateEventA(nullptr, FALSE, TRUE, nullptr);
    int not_an_object = 0;
    // One longer than the maximum and filled with a valid handle, so the oversized wait can only
    // be refused for its count.
    HANDLE many[MAXIMUM_WAIT_OBJECTS + 1];
    for (HANDLE& h : many)
        h = e;
    struct Row {
        const char* name;
        DWORD count;
        const HANDLE* handles;
        BOOL wait_all;
        DWORD error;
    };
    // The three arrays hold a null handle, a pointer to a plain int, and one valid event listed
    // twice.
    HANDLE null_handle[] = {nullptr};
    HANDLE foreign[] = {&not_an_object};
    HANDLE twice[] = {e, e};
    const Row rows[] = {
        {"no handles", 0, many, FALSE, ERROR_INVALID_PARAMETER},
        {"more than the maximum", MAXIMUM_WAIT_OBJECTS + 1, many, FALSE, ERROR_INVALID_PARAMETER},
        {"null array", 1, nullptr, FALSE, ERROR_INVALID_PARAMETER},
        {"null handle", 1, null_handle, FALSE, ERROR_INVALID_HANDLE},
        {"not a platform object", 1, foreign, FALSE, ERROR_INVALID_HANDLE},
        {"one object twice in a wait-all", 2, twice, TRUE, ERROR_INVALID_PARAMETER},
    };
    for (const Row& r : rows) {
        SetLastError(0);
        EXPECT_EQ(WaitForMultipleObjects(r.count, r.handles, r.wait_all, 0), WAIT_FAILED) << r.name;
        EXPECT_EQ(GetLastError(), r.error) << r.name;
    }
    // None of the refused waits took the signal.
    EXPECT_EQ(WaitForMultipleObjects(2, twice, FALSE, 0), WAIT_OBJECT_0) << "one object twice in a wait-any is fine";
    // SetEvent must recognise the pointer to an int as no event, just as the waits did.
    EXPECT_FALSE(SetEvent(foreign[0]));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    CloseHandle(e);
}

// Hands the result of the wait back as the thread's exit code. Despite the name it ends as soon as
// the event passed in is signalled.
DWORD WINAPI wait_forever(LPVOID parameter) { return WaitForSingleObject(static_cast<HANDLE>(parameter), INFINITE); }

struct WaitAllArgs {
    HANDLE events[2];
};
DWORD WINAPI wait_for_both(LPVOID parameter)
{
    auto* a = static_cast<WaitAllArgs*>(parameter);
    return WaitForMultipleObjects(2, a->events, TRUE, INFINITE);
}

// True if the thread has not ended within 50 ms. It cannot tell a thread that is blocked from one
// that has not yet begun to wait.
bool still_running(HANDLE thread) { return WaitForSingleObject(thread, 50) == WAIT_TIMEOUT; }

TEST(Waits, ABlockedWaiterWakesWhenAnotherThreadSignals)
{
    HANDLE e = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    HANDLE t = CreateThread(nullptr, 0, wait_forever, e, 0, nullptr);
    ASSERT_NE(t, nullptr);
    EXPECT_TRUE(still_running(t));
    EXPECT_TRUE(SetEvent(e));
    ASSERT_EQ(WaitForSingleObject(t, 10000), WAIT_OBJECT_0);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, WAIT_OBJECT_0);
    CloseHandle(t);
    CloseHandle(e);
}

TEST(Waits, WaitAllWakesOnlyWhenTheLastObjectArrives)
{
    WaitAllArgs a{{CreateEventA(nullptr, FALSE, FALSE, nullptr), CreateEventA(nullptr, FALSE, FALSE, nullptr)}};
    HANDLE t = CreateThread(nullptr, 0, wait_for_both, &a, 0, nullptr);
    SetEvent(a.events[0]);
    // One event of the two is set, and the wait for both must go on.
    EXPECT_TRUE(still_running(t));
    SetEvent(a.events[1]);
    ASSERT_EQ(WaitForSingleObject(t, 10000), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(a.events[0], 0), WAIT_TIMEOUT) << "the wait took both";
    CloseHandle(t);
    CloseHandle(a.events[0]);
    CloseHandle(a.events[1]);
}

// Ended threads stay signalled, so the same threads can be counted again and again.
int count_ended(const HANDLE* threads, int n)
{
    int ended = 0;
    for (int i = 0; i < n; ++i)
        ended += WaitForSingleObject(threads[i], 0) == WAIT_OBJECT_0;
    return ended;
}

TEST(Waits, EachSetOfAnAutoResetEventReleasesOneWaiter)
{
    HANDLE e = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    HANDLE threads[3];
    for (HANDLE& t : threads)
        t = CreateThread(nullptr, 0, wait_forever, e, 0, nullptr);
    // An auto-reset event does not count its sets, so a second one before a waiter has taken the
    // first would be lost. Each round therefore waits up to 1000 times 10 ms for its thread to end
    // before the next set.
    for (int released = 1; released <= 3; ++released) {
        SetEvent(e);
        for (int i = 0; i < 1000 && count_ended(threads, 3) < released; ++i)
            Sleep(10);
        Sleep(50); // time for a second waiter to slip through, were the event to let it
        EXPECT_EQ(count_ended(threads, 3), released);
    }
    for (HANDLE t : threads)
        CloseHandle(t);
    CloseHandle(e);
}

TEST(Waits, ResetEventTakesTheSignalBack)
{
    HANDLE e = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    EXPECT_TRUE(ResetEvent(e));
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
    CloseHandle(e);
}

TEST(Waits, TimeoutOnTheRealClockEnds)
{
    HANDLE e = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ULONGLONG start = kv_clock_now_us();
    EXPECT_EQ(WaitForSingleObject(e, 30), WAIT_TIMEOUT);
    // The 30 ms are compared in microseconds. Only the lower bound is checked, since a busy
    // machine may wake the thread late.
    EXPECT_GE(kv_clock_now_us() - start, 30'000u);
    CloseHandle(e);
}

// With the manual clock a timed wait ends only when the clock passes its
// deadline; a helper steps the clock in 100 ms steps.
struct Stepper {
    // Written by the test thread while the helper reads it, hence atomic.
    std::atomic<bool> stop{false};
};
DWORD WINAPI step_clock(LPVOID parameter)
{
    auto* s = static_cast<Stepper*>(parameter);
    while (!s->stop.load()) {
        kv_clock_advance_ms(100);
        // Pauses 1 ms through nanosleep, which runs on the kernel's clock and so does not depend
        // on the manual clock this thread is moving.
        timespec pause{0, 1'000'000};
        nanosleep(&pause, nullptr);
    }
    return 0;
}

TEST(Waits, TimeoutOnTheManualClockFollowsTheClock)
{
    kv_clock_use_manual(TRUE);
    HANDLE e = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT) << "a zero timeout does not need the clock";
    Stepper stepper;
    // Without this thread nothing would move the clock, and the timed wait below would not end.
    HANDLE t = CreateThread(nullptr, 0, step_clock, &stepper, 0, nullptr);
    ULONGLONG start = kv_clock_now_us();
    EXPECT_EQ(WaitForSingleObject(e, 2500), WAIT_TIMEOUT);
    ULONGLONG elapsed = kv_clock_now_us() - start;
    stepper.stop.store(true);
    // Needed before the test returns, because the helper reads the stepper on this stack. An
    // infinite wait has no deadline, so it can end although the clock now stands still.
    EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
    // The 2500 ms take 25 steps of 100 ms. The wide upper bound leaves room for steps made while
    // the waiting thread was being woken.
    EXPECT_GE(elapsed, 2'500'000u);
    EXPECT_LT(elapsed, 60'000'000u);
    CloseHandle(t);
    CloseHandle(e);
    kv_clock_use_manual(FALSE);
}

// A host that plays a user's day skips the machine's idle hours on the
// running clock: the tick count and the performance counter jump, a timed
// wait whose deadline the skip passes ends at once, one that it does not
// pass goes on, and a wait begun after the skip lasts its own time (its
// deadline reaches the kernel on the monotonic clock, not hours late).
struct SkipWaiter {
    HANDLE event = nullptr;
    DWORD timeout_ms = 0;
    // Set just before the wait begins, so seeing it true does not prove that the wait is already
    // under way.
    std::atomic<bool> started{false};
    // Starts as WAIT_FAILED so that a result not yet stored cannot pass for a timeout or a signal.
    std::atomic<DWORD> result{WAIT_FAILED};
};
DWORD WINAPI wait_for_event(LPVOID parameter)
{
    auto* w = static_cast<SkipWaiter*>(parameter);
    w->started.store(true);
    w->result.store(WaitForSingleObject(w->event, w->timeout_ms));
    return 0;
}

TEST(Waits, ASkipOfTheRunningClockMovesItAndEndsTheWaitsItPasses)
{
    const ULONGLONG tick = GetTickCount64();
    LARGE_INTEGER counter{}, frequency{};
    ASSERT_TRUE(QueryPerformanceCounter(&counter));
    ASSERT_TRUE(QueryPerformanceFrequency(&frequency));
    kv_clock_skip_ms(3 * 3600 * 1000ull);
    LARGE_INTEGER after{};
    ASSERT_TRUE(QueryPerformanceCounter(&after));
    EXPECT_GE(GetTickCount64() - tick, 3 * 3600 * 1000ull);
    // The counter runs in its own unit, so three hours are 3 * 3600 times its frequency.
    EXPECT_GE(after.QuadPart - counter.QuadPart, 3 * 3600 * frequency.QuadPart);

    HANDLE e = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    const ULONGLONG start = kv_clock_now_us();
    EXPECT_EQ(WaitForSingleObject(e, 30), WAIT_TIMEOUT);
    EXPECT_GE(kv_clock_now_us() - start, 30'000u);

    // An hour's wait under way: skips of an hour and more end it, however
    // soon after its start they come.
    SkipWaiter hour{e, 3600 * 1000};
    HANDLE t = CreateThread(nullptr, 0, wait_for_event, &hour, 0, nullptr);
    // The first skip may fall between the started flag and the wait itself, and would then not
    // shorten it. The loop therefore skips 3601 seconds again and again until the thread has
    // ended.
    while (WaitForSingleObject(t, 0) == WAIT_TIMEOUT) {
        if (hour.started.load())
            kv_clock_skip_ms(3601 * 1000ull);
        timespec pause{0, 1'000'000};
        nanosleep(&pause, nullptr);
    }
    EXPECT_EQ(hour.result.load(), static_cast<DWORD>(WAIT_TIMEOUT));
    CloseHandle(t);

    // A wait of thirty days is not ended by an hour's skip: its event ends it.
    SkipWaiter month{e, 30u * 86400u * 1000u};
    // Thirty days are 2,592,000,000 ms, which fits an unsigned DWORD but not a signed 32-bit
    // number.
    t = CreateThread(nullptr, 0, wait_for_event, &month, 0, nullptr);
    while (!month.started.load()) {
        timespec pause{0, 1'000'000};
        nanosleep(&pause, nullptr);
    }
    kv_clock_skip_ms(3600 * 1000ull);
    // The event is manual-reset, so the signal is still there even if the thread has only now
    // reached its wait.
    SetEvent(e);
    EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(month.result.load(), static_cast<DWORD>(WAIT_OBJECT_0));
    CloseHandle(t);
    CloseHandle(e);
}

TEST(Waits, ASkipOfTheManualClockIsAStep)
{
    kv_clock_use_manual(TRUE);
    const ULONGLONG start = kv_clock_now_us();
    kv_clock_skip_ms(90'000);
    // Exact equality holds because the manual clock does not run by itself: 90,000 ms are
    // 90,000,000 microseconds.
    EXPECT_EQ(kv_clock_now_us() - start, 90'000'000u);
    kv_clock_use_manual(FALSE);
}

// What a thread saw, plus two optional events: one that holds it back and one it sets at its end.
// A null event skips that step.
struct ThreadProbe {
    DWORD seen_id = 0;
    DWORD seen_error = 0;
    HANDLE release = nullptr;
    HANDLE finished = nullptr;
};
DWORD WINAPI report_and_return(LPVOID parameter)
{
    auto* p = static_cast<ThreadProbe*>(parameter);
    p->seen_id = GetCurrentThreadId();
    SetLastError(1234);
    p->seen_error = GetLastError();
    if (p->release)
        WaitForSingleObject(p->release, INFINITE);
    // The last use of the probe, so whoever waits for this event may let the probe go afterwards.
    if (p->finished)
        SetEvent(p->finished);
    return 42;
}

TEST(Threads, ReportIdExitCodeAndTheirOwnLastError)
{
    ThreadProbe probe;
    probe.release = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    SetLastError(7);
    DWORD id = 0;
    HANDLE t = CreateThread(nullptr, 0, report_and_return, &probe, 0, &id);
    ASSERT_NE(t, nullptr);
    EXPECT_NE(id, 0u);
    EXPECT_EQ(GetThreadId(t), id);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(t, &code));
    // The release event still holds the thread back, so it is certain to be running here.
    EXPECT_EQ(code, STILL_ACTIVE);
    SetEvent(probe.release);
    ASSERT_EQ(WaitForSingleObject(t, 10000), WAIT_OBJECT_0);
    EXPECT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, 42u);
    EXPECT_EQ(probe.seen_id, id);
    EXPECT_NE(GetCurrentThreadId(), id);
    EXPECT_EQ(probe.seen_error, 1234u);
    // The caller had set 7 and the thread has set 1234; reading 0 shows that neither value is left
    // on this thread.
    EXPECT_EQ(GetLastError(), 0u) << "a successful CreateThread clears the caller's error";
    EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_OBJECT_0) << "an ended thread stays signalled";
    CloseHandle(t);
    CloseHandle(probe.release);
}

TEST(Threads, RunOnAfterTheirHandleIsClosed)
{
    ThreadProbe probe;
    probe.release = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    probe.finished = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE t = CreateThread(nullptr, 0, report_and_return, &probe, 0, nullptr);
    // Closed while the thread cannot have passed the release event. With the handle gone, the
    // finished event is the only way left to learn that it ran to its end.
    EXPECT_TRUE(CloseHandle(t));
    SetEvent(probe.release);
    EXPECT_EQ(WaitForSingleObject(probe.finished, 10000), WAIT_OBJECT_0);
    CloseHandle(probe.release);
    CloseHandle(probe.finished);
}

TEST(Threads, RefuseWhatTheyCannotDo)
{
    SetLastError(0);
    EXPECT_EQ(CreateThread(nullptr, 0, nullptr, nullptr, 0, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(CreateThread(nullptr, 0, report_and_return, nullptr, 4 /* suspended */, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
    HANDLE e = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    DWORD code;
    EXPECT_FALSE(GetExitCodeThread(e, &code)) << "an event is not a thread";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    CloseHandle(e);
}

// The number is a plain long, protected by the section alone.
struct Counter {
    CRITICAL_SECTION section;
    long value = 0;
};
DWORD WINAPI count_up(LPVOID parameter)
{
    auto* c = static_cast<Counter*>(parameter);
    for (int i = 0; i < 20000; ++i) {
        EnterCriticalSection(&c->section);
        EnterCriticalSection(&c->section); // recursive entry
        // Reading and writing in separate steps means that two threads inside at once would lose
        // counts, and the total would fall short of 80,000.
        long v = c->value;
        c->value = v + 1;
        LeaveCriticalSection(&c->section);
        LeaveCriticalSection(&c->section);
    }
    return 0;
}

TEST(CriticalSections, KeepThreadsApart)
{
    Counter c;
    InitializeCriticalSection(&c.section);
    HANDLE threads[4];
    for (HANDLE& t : threads)
        t = CreateThread(nullptr, 0, count_up, &c, 0, nullptr);
    // All four must have ended before the total is read and the section deleted.
    EXPECT_EQ(WaitForMultipleObjects(4, threads, TRUE, 60000), WAIT_OBJECT_0);
    EXPECT_EQ(c.value, 4 * 20000);
    for (HANDLE t : threads)
        CloseHandle(t);
    DeleteCriticalSection(&c.section);
}

// Returns 1 if the section could be entered and 0 if not. On success it leaves again on the same
// thread, so the attempt does not change the state.
DWORD WINAPI try_enter(LPVOID parameter)
{
    auto* section = static_cast<CRITICAL_SECTION*>(parameter);
    if (!TryEnterCriticalSection(section))
        return 0;
    LeaveCriticalSection(section);
    return 1;
}

// The attempt needs a thread of its own, because the owner may always enter again. The thread's
// exit code is the answer.
DWORD try_from_another_thread(CRITICAL_SECTION* section)
{
    HANDLE t = CreateThread(nullptr, 0, try_enter, section, 0, nullptr);
    WaitForSingleObject(t, INFINITE);
    DWORD entered = 0;
    GetExitCodeThread(t, &entered);
    CloseHandle(t);
    return entered;
}

TEST(CriticalSections, StayOwnedUntilLeftAsOftenAsEntered)
{
    CRITICAL_SECTION s;
    InitializeCriticalSection(&s);
    // The entry count goes 1, 2, 1, 0 through the test, and another thread gets in only at 0.
    EnterCriticalSection(&s);
    EXPECT_TRUE(TryEnterCriticalSection(&s)) << "the owner enters again";
    EXPECT_EQ(try_from_another_thread(&s), 0u);
    LeaveCriticalSection(&s);
    EXPECT_EQ(try_from_another_thread(&s), 0u) << "entered twice, left once";
    LeaveCriticalSection(&s);
    EXPECT_EQ(try_from_another_thread(&s), 1u);
    DeleteCriticalSection(&s);
}

} // namespace
