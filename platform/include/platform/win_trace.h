// Event tracing: providers register with their control GUID; a controller
// (kv_trace_enable) enables level and flags through the provider's callback;
// TraceMessage writes to the logger's per-provider file under the machine
// root ("<root>/Trace/{CONTROL-GUID}.log") and to an in-memory capture.
#pragma once

#include <string>
#include <vector>

#include "platform/win_types.h"

#define WMI_ENABLE_EVENTS 4
#define WMI_DISABLE_EVENTS 5

#define TRACE_MESSAGE_SEQUENCE 0x0001u
#define TRACE_MESSAGE_GUID 0x0002u
#define TRACE_MESSAGE_COMPONENTID 0x0004u
#define TRACE_MESSAGE_TIMESTAMP 0x0008u
#define TRACE_MESSAGE_SYSTEMINFO 0x0020u

#define TRACE_LEVEL_ERROR 2
#define TRACE_LEVEL_WARNING 3
#define TRACE_LEVEL_INFORMATION 4
#define TRACE_LEVEL_VERBOSE 5

typedef ULONG (*WMIDPREQUEST)(int request_code, PVOID context, ULONG* buffer_size, PVOID buffer);

typedef struct _TRACE_GUID_REGISTRATION {
    LPCGUID Guid;
    HANDLE RegHandle;
} TRACE_GUID_REGISTRATION, *PTRACE_GUID_REGISTRATION;

PLATFORM_API ULONG RegisterTraceGuidsA(WMIDPREQUEST callback, PVOID context, LPCGUID control_guid, ULONG guid_count,
                                       PTRACE_GUID_REGISTRATION guids, LPCSTR mof_image_path,
                                       LPCSTR mof_resource_name, PTRACEHANDLE registration_handle);
PLATFORM_API ULONG UnregisterTraceGuids(TRACEHANDLE registration_handle);
// Inside the enable callback: the buffer names the enabling logger.
PLATFORM_API TRACEHANDLE GetTraceLoggerHandle(PVOID buffer);
PLATFORM_API UCHAR GetTraceEnableLevel(TRACEHANDLE logger);
PLATFORM_API ULONG GetTraceEnableFlags(TRACEHANDLE logger);
// Arguments after the message number: pairs of (pointer, size_t length),
// closed by a null pointer. Each argument is recorded as text.
PLATFORM_API ULONG TraceMessage(TRACEHANDLE logger, ULONG message_flags, LPCGUID message_guid,
                                USHORT message_number, ...);

// ---- Controller and capture (tests, tools) -----------------------------------
// Starts (or changes) a logger for the provider registered under
// `control_guid` and calls its enable callback. Returns ERROR_NOT_FOUND when
// no such provider is registered.
PLATFORM_API ULONG kv_trace_enable(LPCGUID control_guid, UCHAR level, ULONG flags);
PLATFORM_API ULONG kv_trace_disable(LPCGUID control_guid);

struct KvTraceRecord {
    GUID message_guid;
    USHORT message_number;
    ULONG message_flags;
    std::string text;       // the arguments joined, without their NULs
    size_t argument_length; // the length the caller passed for the first argument
};
__attribute__((visibility("default"))) std::vector<KvTraceRecord> kv_trace_captured();
__attribute__((visibility("default"))) void kv_trace_clear_capture();
// Drops every provider and logger (between test cases).
__attribute__((visibility("default"))) void kv_trace_reset();
