// The terminal-services session query: whether the console session is
// locked. WTSQuerySessionInformationW and WTSFreeMemory live in
// "wtsapi32.dll" and are reached at run time (LoadLibraryA and
// GetProcAddress), as on Windows; this header gives their types.
#pragma once

#include "platform/win_types.h"

typedef enum _WTS_INFO_CLASS {
    WTSSessionInfo = 24,
    WTSSessionInfoEx = 25,
} WTS_INFO_CLASS;

typedef enum _WTS_CONNECTSTATE_CLASS {
    WTSActive,
    WTSConnected,
    WTSConnectQuery,
    WTSShadow,
    WTSDisconnected,
    WTSIdle,
    WTSListen,
    WTSReset,
    WTSDown,
    WTSInit,
} WTS_CONNECTSTATE_CLASS;

#define WTS_CURRENT_SERVER_HANDLE ((HANDLE) nullptr)
#define WTS_SESSIONSTATE_UNKNOWN 0xFFFFFFFF
#define WTS_SESSIONSTATE_LOCK 0x00000000
#define WTS_SESSIONSTATE_UNLOCK 0x00000001

typedef struct _WTSINFOEX_LEVEL1_W {
    ULONG SessionId;
    WTS_CONNECTSTATE_CLASS SessionState;
    LONG SessionFlags; // WTS_SESSIONSTATE_*
    WCHAR WinStationName[33];
    WCHAR UserName[21];
    WCHAR DomainName[18];
    LARGE_INTEGER LogonTime;
    LARGE_INTEGER ConnectTime;
    LARGE_INTEGER DisconnectTime;
    LARGE_INTEGER LastInputTime;
    LARGE_INTEGER CurrentTime;
    DWORD IncomingBytes;
    DWORD OutgoingBytes;
    DWORD IncomingFrames;
    DWORD OutgoingFrames;
    DWORD IncomingCompressedBytes;
    DWORD OutgoingCompressedBytes;
} WTSINFOEX_LEVEL1_W;

typedef union _WTSINFOEX_LEVEL_W {
    WTSINFOEX_LEVEL1_W WTSInfoExLevel1;
} WTSINFOEX_LEVEL_W;

typedef struct _WTSINFOEXW {
    DWORD Level;
    WTSINFOEX_LEVEL_W Data;
} WTSINFOEXW;

typedef BOOL (*PFN_WTSQuerySessionInformationW)(HANDLE server, DWORD session, WTS_INFO_CLASS info_class,
                                                 LPWSTR* buffer, DWORD* bytes);
typedef void (*PFN_WTSFreeMemory)(PVOID memory);

// The console session (kernel32).
PLATFORM_API DWORD WTSGetActiveConsoleSessionId(void);

// ---- Machine control ------------------------------------------------------------
// Locks or unlocks the console session of the machine (kept under the
// machine root, so every process of the machine sees it). Unlocked at first.
PLATFORM_API BOOL kv_session_set_locked(BOOL locked);
