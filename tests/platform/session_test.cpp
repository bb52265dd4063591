// The console session's lock state through the run-time loaded session query.
#include <gtest/gtest.h>

#include "platform/win_module.h"
#include "platform/win_wts.h"

namespace {

// What a caller does: load the module, resolve both functions, ask for the
// console session's extended information. -1: the query failed.
int console_lock_flags()
{
    HMODULE m = LoadLibraryA("wtsapi32.dll");
    if (!m)
        return -1;
    auto query = reinterpret_cast<PFN_WTSQuerySessionInformationW>(GetProcAddress(m, "WTSQuerySessionInformationW"));
    auto release = reinterpret_cast<PFN_WTSFreeMemory>(GetProcAddress(m, "WTSFreeMemory"));
    LPWSTR buffer = nullptr;
    DWORD bytes = 0;
    int flags = -1;
    // Both functions must be there before the query is made, since a buffer obtained without the
    // release function could not be given back.
    if (query && release &&
        query(WTS_CURRENT_SERVER_HANDLE, WTSGetActiveConsoleSessionId(), WTSSessionInfoEx, &buffer, &bytes)) {
        // The query hands every class back as a wide string pointer; for this class it points to a
        // WTSINFOEXW. Size and level are checked before the level 1 member of its union is read.
        auto* info = reinterpret_cast<WTSINFOEXW*>(buffer);
        if (bytes >= sizeof(WTSINFOEXW) && info->Level == 1)
            flags = info->Data.WTSInfoExLevel1.SessionFlags;
        release(buffer);
    }
    FreeLibrary(m);
    return flags;
}

TEST(Session, ConsoleIsUnlockedUntilLocked)
{
    EXPECT_EQ(console_lock_flags(), WTS_SESSIONSTATE_UNLOCK);
    ASSERT_TRUE(kv_session_set_locked(TRUE));
    EXPECT_EQ(console_lock_flags(), WTS_SESSIONSTATE_LOCK);
    // Unlocking again also leaves the session as the test found it, for whatever runs next in this
    // process.
    ASSERT_TRUE(kv_session_set_locked(FALSE));
    EXPECT_EQ(console_lock_flags(), WTS_SESSIONSTATE_UNLOCK);
}

TEST(Session, QueryRefusesOtherSessionsAndClasses)
{
    HMODULE m = LoadLibraryA("wtsapi32.dll");
    auto query = reinterpret_cast<PFN_WTSQuerySessionInformationW>(GetProcAddress(m, "WTSQuerySessionInformationW"));
    LPWSTR buffer = nullptr;
    DWORD bytes = 0;
    EXPECT_FALSE(query(WTS_CURRENT_SERVER_HANDLE, 77, WTSSessionInfoEx, &buffer, &bytes));
    EXPECT_FALSE(query(WTS_CURRENT_SERVER_HANDLE, WTSGetActiveConsoleSessionId(), WTSSessionInfo, &buffer, &bytes));
    // Covers both refusals above: neither stored a buffer, so there is nothing to release.
    EXPECT_EQ(buffer, nullptr);
    FreeLibrary(m);
}

} // namespace
