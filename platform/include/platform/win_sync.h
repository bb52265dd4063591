// Threads, events, waits and critical sections.
//
// Threads and events are waitable handles; CloseHandle (win_base.h) closes
// them. A wait's timeout runs on the platform clock (platform/machine.h):
// with the manual clock a timed wait ends only when the clock is stepped (or a
// thread sleeps) past its deadline.
//
// Named events are shared by every process of the machine. A name is
// "Global\<name>", "Local\<name>" or a plain "<name>" (taken as Local); the
// object is the file "<root>/Objects/Global|Local/<name>", which holds the
// event's state. The object lives while any process holds a handle to it: a
// name whose last handle was closed, or whose last holder died, no longer
// exists. The access that the security descriptor grants is recorded in the
// object and enforced through the file's owner, group and mode bits (see
// platform/win_security.h); an account that the descriptor does not name can
// neither open, signal nor wait on the event.
#pragma once

#include "platform/win_base.h"
#include "platform/win_status.h"
#include "platform/win_types.h"

typedef DWORD ACCESS_MASK;

// ---- Access rights --------------------------------------------------------
#define DELETE 0x00010000u
#define READ_CONTROL 0x00020000u
#define WRITE_DAC 0x00040000u
#define WRITE_OWNER 0x00080000u
#define SYNCHRONIZE 0x00100000u
#define STANDARD_RIGHTS_REQUIRED 0x000F0000u
#define MAXIMUM_ALLOWED 0x02000000u
#define GENERIC_EXECUTE 0x20000000u
#define GENERIC_ALL 0x10000000u
#define EVENT_QUERY_STATE 0x0001u
#define EVENT_MODIFY_STATE 0x0002u
#define EVENT_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x3u)

// ---- Waits ------------------------------------------------------------------
#define WAIT_OBJECT_0 0x00000000u
#define WAIT_ABANDONED_0 0x00000080u
#define WAIT_TIMEOUT 0x00000102u
#define WAIT_FAILED 0xFFFFFFFFu
#define MAXIMUM_WAIT_OBJECTS 64

// WAIT_OBJECT_0 when the object is signalled (an auto-reset event is reset
// by the wait), WAIT_TIMEOUT, or WAIT_FAILED with the last error set
// (ERROR_INVALID_HANDLE, ERROR_ACCESS_DENIED without SYNCHRONIZE).
PLATFORM_API DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
// Wait-any returns WAIT_OBJECT_0 + the lowest signalled index and takes only
// that object. Wait-all returns WAIT_OBJECT_0 once every object is signalled
// at the same moment and only then takes them all. 1 to MAXIMUM_WAIT_OBJECTS
// handles; one object twice in a wait-all is ERROR_INVALID_PARAMETER.
PLATFORM_API DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all, DWORD milliseconds);

// ---- Events -------------------------------------------------------------------
// A null or empty name makes a private event. With a name: a new event sets
// the last error to 0; an existing live one is opened instead (its reset mode
// and state are kept, the descriptor is not applied) and the last error is
// ERROR_ALREADY_EXISTS; ERROR_ACCESS_DENIED when the caller may not use it;
// ERROR_INVALID_NAME for a name that is not one path component;
// ERROR_INVALID_SECURITY_DESCR for a descriptor the platform does not know.
PLATFORM_API HANDLE CreateEventA(LPSECURITY_ATTRIBUTES sa, BOOL manual_reset, BOOL initial_state, LPCSTR name);
PLATFORM_API HANDLE CreateEventW(LPSECURITY_ATTRIBUTES sa, BOOL manual_reset, BOOL initial_state, LPCWSTR name);
// Opens a live named event with the access asked for. Null with
// ERROR_FILE_NOT_FOUND until an event of that name has been created (and
// again once every handle to it is closed), ERROR_ACCESS_DENIED when the
// recorded access does not grant what is asked.
PLATFORM_API HANDLE OpenEventA(DWORD desired_access, BOOL inherit, LPCSTR name);
PLATFORM_API HANDLE OpenEventW(DWORD desired_access, BOOL inherit, LPCWSTR name);
// Both need EVENT_MODIFY_STATE on the handle.
PLATFORM_API BOOL SetEvent(HANDLE event);
PLATFORM_API BOOL ResetEvent(HANDLE event);

// ---- Threads --------------------------------------------------------------------
typedef DWORD(WINAPI* LPTHREAD_START_ROUTINE)(LPVOID parameter);
#define STILL_ACTIVE 259u

// Starts `start(parameter)` on a new thread and returns a waitable handle,
// signalled when the routine returns; its result is the exit code. Flags
// must be 0 (ERROR_NOT_SUPPORTED otherwise). The thread runs on after its
// handle is closed.
PLATFORM_API HANDLE CreateThread(LPSECURITY_ATTRIBUTES sa, SIZE_T stack_size, LPTHREAD_START_ROUTINE start,
                                 LPVOID parameter, DWORD flags, LPDWORD thread_id);
// STILL_ACTIVE while the thread runs.
PLATFORM_API BOOL GetExitCodeThread(HANDLE thread, LPDWORD exit_code);
PLATFORM_API DWORD GetThreadId(HANDLE thread);
PLATFORM_API DWORD GetCurrentThreadId(void);

// ---- Critical sections ------------------------------------------------------------
// A recursive lock: the owning thread may enter again and leaves as often as
// it entered. The storage is private to the platform.
typedef struct _RTL_CRITICAL_SECTION {
    alignas(8) unsigned char opaque[40];
} CRITICAL_SECTION, *LPCRITICAL_SECTION;
static_assert(sizeof(CRITICAL_SECTION) == 40);

PLATFORM_API void InitializeCriticalSection(LPCRITICAL_SECTION section);
PLATFORM_API void EnterCriticalSection(LPCRITICAL_SECTION section);
// TRUE when the section was entered (free, or already owned by the caller).
PLATFORM_API BOOL TryEnterCriticalSection(LPCRITICAL_SECTION section);
PLATFORM_API void LeaveCriticalSection(LPCRITICAL_SECTION section);
PLATFORM_API void DeleteCriticalSection(LPCRITICAL_SECTION section);
