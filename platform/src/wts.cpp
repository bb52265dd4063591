// The console session and its lock state, and the built-in "wtsapi32.dll".
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "internal.h"
#include "platform/win_wts.h"

namespace {

// Answers queries about a single console session whose lock state is kept in a small file.
// kv_session_set_locked writes the file and query_session reads it afresh through console_locked,
// so a change shows in the next query and outlasts the process that made it. Callers reach the
// query and its matching free function through the module's export table.
constexpr DWORD kConsoleSession = 1;
constexpr const char* kStateFile = "C:\\Machine\\session-locked";

// A missing or empty file, or any first word other than "1", counts as unlocked. The extraction
// stops at whitespace, so the newline after the digit does not matter.
bool console_locked()
{
    std::string path;
    if (!kv::map_path(kStateFile, path))
        return false;
    std::ifstream f(path);
    std::string text;
    f >> text;
    return text == "1";
}

BOOL query_session(HANDLE server, DWORD session, WTS_INFO_CLASS info_class, LPWSTR* buffer, DWORD* bytes)
{
    if (server != WTS_CURRENT_SERVER_HANDLE || !buffer || !bytes)
        return kv::fail(ERROR_INVALID_PARAMETER);
    if (info_class != WTSSessionInfoEx)
        return kv::fail(ERROR_NOT_SUPPORTED);
    if (session != kConsoleSession)
        return kv::fail(ERROR_FILE_NOT_FOUND);
    // Zeroed, so fields not set below read as 0. The caller owns the block and gives it back
    // through free_memory, which pairs with calloc.
    auto* info = static_cast<WTSINFOEXW*>(calloc(1, sizeof(WTSINFOEXW)));
    if (!info)
        return kv::fail(ERROR_NOT_ENOUGH_MEMORY);
    info->Level = 1;
    WTSINFOEX_LEVEL1_W& l = info->Data.WTSInfoExLevel1;
    l.SessionId = kConsoleSession;
    l.SessionState = WTSActive;
    l.SessionFlags = console_locked() ? WTS_SESSIONSTATE_LOCK : WTS_SESSIONSTATE_UNLOCK;
    const char16_t station[] = u"Console";
    // The size includes the terminator: 8 units of 2 bytes, 16 bytes.
    memcpy(l.WinStationName, station, sizeof station);
    *buffer = reinterpret_cast<LPWSTR>(info);
    *bytes = sizeof(WTSINFOEXW);
    return TRUE;
}

void free_memory(PVOID memory) { free(memory); }

const kv::builtin_export g_exports[] = {
    {"WTSQuerySessionInformationW", reinterpret_cast<void*>(&query_session)},
    {"WTSFreeMemory", reinterpret_cast<void*>(&free_memory)},
    {nullptr, nullptr},
};

} // namespace

const kv::builtin_module kv::g_wtsapi32_module = {"wtsapi32.dll", g_exports};

DWORD WTSGetActiveConsoleSessionId(void) { return kConsoleSession; }

BOOL kv_session_set_locked(BOOL locked)
{
    std::string path;
    if (!kv::map_path(kStateFile, path))
        return FALSE;
    // The stream creates the file but not its folders, so they have to exist first.
    std::string folder = path.substr(0, path.rfind('/'));
    if (!kv::make_dirs(folder, 0755))
        return kv::fail_errno();
    std::ofstream f(path, std::ios::trunc);
    f << (locked ? "1" : "0") << "\n";
    return f.good() ? TRUE : kv::fail(ERROR_WRITE_FAULT);
}
