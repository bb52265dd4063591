// Device I/O: handles on device interfaces, device control codes,
// overlapped I/O, cancellation, and the endpoints a driver host registers.
//
// CreateFileA on a device interface path ("\\?\...") opens the endpoint
// registered under that path. With FILE_FLAG_OVERLAPPED the handle's I/O is
// asynchronous: DeviceIoControl, ReadFile and WriteFile then return FALSE
// with ERROR_IO_PENDING while the request is under way, and its end sets the
// OVERLAPPED's event (when it has one) and its Internal (status) and
// InternalHigh (bytes) fields. Without the flag every call waits, and so
// does a call on an overlapped handle that passes no OVERLAPPED (as the
// system's own call does: it waits for that request before it returns).
//
// Buffers are buffered I/O: the caller's input is copied into a system
// buffer before the request starts; the output is copied back at its end,
// also for warning statuses (such as HRESULT values the driver completes
// with), but not for errors.
#pragma once

#include "platform/win_status.h"
#include "platform/win_types.h"

typedef struct _OVERLAPPED {
    ULONG_PTR Internal;     // status of the request (STATUS_PENDING while under way)
    ULONG_PTR InternalHigh; // bytes transferred
    union {
        struct {
            DWORD Offset;
            DWORD OffsetHigh;
        } s;
        PVOID Pointer;
    } u;
    HANDLE hEvent;
} OVERLAPPED, *LPOVERLAPPED;

#define FILE_FLAG_OVERLAPPED 0x40000000u

// Control codes: device type, access, function, method.
#define CTL_CODE(device_type, function, method, access) \
    (((DWORD)(device_type) << 16) | ((DWORD)(access) << 14) | ((DWORD)(function) << 2) | (DWORD)(method))
#define METHOD_BUFFERED 0
#define METHOD_IN_DIRECT 1
#define METHOD_OUT_DIRECT 2
#define METHOD_NEITHER 3
#define FILE_ANY_ACCESS 0
#define FILE_READ_ACCESS 1
#define FILE_WRITE_ACCESS 2

PLATFORM_API BOOL DeviceIoControl(HANDLE device, DWORD code, LPVOID in, DWORD in_size, LPVOID out, DWORD out_size,
                                  LPDWORD returned, LPOVERLAPPED overlapped);
PLATFORM_API BOOL GetOverlappedResult(HANDLE file, LPOVERLAPPED overlapped, LPDWORD transferred, BOOL wait);
// Asks every request of this process on the handle (or the one of
// `overlapped`) to end; ERROR_NOT_FOUND when none is under way. The
// requests end later, each through its own completion.
PLATFORM_API BOOL CancelIoEx(HANDLE file, LPOVERLAPPED overlapped);

// The Win32 error for a completion status: the low 16 bits of a
// 0x8007xxxx/0xC007xxxx status, the documented error of a known status,
// ERROR_MR_MID_NOT_FOUND for others.
PLATFORM_API ULONG RtlNtStatusToDosError(NTSTATUS status);

// ---- Endpoints (the driver host's side) ------------------------------------------
enum kv_io_kind { KV_IO_READ = 3, KV_IO_WRITE = 4, KV_IO_CONTROL = 14 };

// One request from a caller. The platform owns it; the endpoint must call
// kv_device_io_complete exactly once for every io it was handed.
struct kv_device_io {
    kv_io_kind kind;
    DWORD code;          // control code
    BYTE* buffer;        // system buffer: the input on entry, the output at completion
    DWORD input_length;  // bytes of input (control and write)
    DWORD output_length; // room for output (control and read)
    void* endpoint_data; // free for the endpoint
};

struct kv_device_endpoint_ops {
    // A handle is opened; *file is the endpoint's record of it.
    NTSTATUS (*open)(void* endpoint, DWORD access, void** file);
    // The handle is closed: requests of this file still queued are
    // cancelled; the record may go once they all ended.
    void (*close)(void* endpoint, void* file);
    // Starts a request. May complete it before returning.
    void (*submit)(void* endpoint, void* file, kv_device_io* io);
    // Asks a request to end; it may already be ending.
    void (*cancel)(void* endpoint, void* file, kv_device_io* io);
};

// Registers an endpoint under an interface path of an interface class.
PLATFORM_API BOOL kv_device_endpoint_register(const char* path, const GUID* interface_class,
                                              const kv_device_endpoint_ops* ops, void* endpoint);
// After this returns no call reaches the endpoint any more; handles still
// open fail with ERROR_DEVICE_REMOVED. Requests already handed over must
// have been completed (or be completed by the endpoint later).
PLATFORM_API void kv_device_endpoint_unregister(const char* path);
PLATFORM_API void kv_device_io_complete(kv_device_io* io, NTSTATUS status, ULONG_PTR information);
// The path of the index-th registered interface of a class; FALSE when
// there is none (ERROR_NO_MORE_ITEMS-like: ERROR_NOT_FOUND).
PLATFORM_API BOOL kv_device_interface_path(const GUID* interface_class, DWORD index, char* path, DWORD size);
