// Event tracing stand-in: providers, loggers that enable them, and the
// messages the loggers receive.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "internal.h"
#include "platform/machine.h"
#include "platform/win_trace.h"

namespace {

// Ties registered providers to enabled loggers by control GUID. Enabling finds the provider,
// creates or updates its logger and runs the provider's callback with a buffer holding the logger
// handle; with that handle the provider can read its level and flags and send messages through
// TraceMessage. An accepted message goes to the logger's file and to an in-memory capture.
// Disabling runs the callback again and then drops the logger. One mutex guards the maps, the
// capture and the handle counter, and it is released before a callback runs.
struct Provider {
    WMIDPREQUEST callback;
    PVOID context;
    GUID control_guid;
};

struct Logger {
    GUID control_guid;
    UCHAR level;
    ULONG flags;
    std::string file; // mapped path of the per-provider trace file
};

// What the enable callback receives as its buffer.
struct EnableBuffer {
    TRACEHANDLE logger;
};

std::mutex g_mutex;
std::map<TRACEHANDLE, Provider> g_providers; // by registration handle
std::map<TRACEHANDLE, Logger> g_loggers;     // by logger handle
std::vector<KvTraceRecord> g_capture;
// Shared by registrations and loggers, so no number stands for both: a first registration gets 1
// and its logger 2. It starts at 1 because logger_for returns 0 for no logger. kv_trace_reset
// leaves it alone, so a stale handle does not match a later entry.
TRACEHANDLE g_next_handle = 1;

std::string guid_text(const GUID& g)
{
    // The text takes 38 characters, 39 bytes with its NUL.
    char s[40];
    snprintf(s, sizeof s, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
             g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return s;
}

// Finds the provider registered under a control GUID; the lock is held.
const Provider* provider_for(const GUID& control)
{
    // Handles only grow, so among several registrations under one GUID the earliest still present
    // wins.
    for (auto& [handle, p] : g_providers)
        if (IsEqualGUID(p.control_guid, control))
            return &p;
    return nullptr;
}

TRACEHANDLE logger_for(const GUID& control)
{
    for (auto& [handle, l] : g_loggers)
        if (IsEqualGUID(l.control_guid, control))
            return handle;
    return 0;
}

} // namespace

ULONG RegisterTraceGuidsA(WMIDPREQUEST callback, PVOID context, LPCGUID control_guid, ULONG, PTRACE_GUID_REGISTRATION,
                          LPCSTR, LPCSTR, PTRACEHANDLE registration_handle)
{
    if (!callback || !control_guid || !registration_handle)
        return ERROR_INVALID_PARAMETER;
    std::lock_guard lock(g_mutex);
    TRACEHANDLE h = g_next_handle++;
    g_providers[h] = Provider{callback, context, *control_guid};
    *registration_handle = h;
    return ERROR_SUCCESS;
}

ULONG UnregisterTraceGuids(TRACEHANDLE registration_handle)
{
    std::lock_guard lock(g_mutex);
    auto it = g_providers.find(registration_handle);
    if (it == g_providers.end())
        return ERROR_INVALID_HANDLE;
    g_providers.erase(it);
    return ERROR_SUCCESS;
}

TRACEHANDLE GetTraceLoggerHandle(PVOID buffer)
{
    if (!buffer) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    return static_cast<EnableBuffer*>(buffer)->logger;
}

UCHAR GetTraceEnableLevel(TRACEHANDLE logger)
{
    std::lock_guard lock(g_mutex);
    auto it = g_loggers.find(logger);
    return it == g_loggers.end() ? 0 : it->second.level;
}

ULONG GetTraceEnableFlags(TRACEHANDLE logger)
{
    std::lock_guard lock(g_mutex);
    auto it = g_loggers.find(logger);
    return it == g_loggers.end() ? 0 : it->second.flags;
}

// The variable arguments are pairs of a text pointer and a size_t length, ended by a null pointer,
// so a null text ends the list early. Texts are joined with nothing between them, and only the
// first length is kept. Level and flags are not checked here.
ULONG TraceMessage(TRACEHANDLE logger, ULONG message_flags, LPCGUID message_guid, USHORT message_number, ...)
{
    KvTraceRecord record{};
    record.message_guid = message_guid ? *message_guid : GUID{};
    record.message_number = message_number;
    record.message_flags = message_flags;
    va_list ap;
    va_start(ap, message_number);
    bool first = true;
    while (const void* arg = va_arg(ap, const void*)) {
        size_t length = va_arg(ap, size_t);
        if (first)
            record.argument_length = length;
        first = false;
        // Text arguments carry their NUL in the length; record the characters.
        const char* text = static_cast<const char*>(arg);
        // For "abc" with length 4 this appends 3 characters; a text without a NUL stops at its
        // length.
        record.text.append(text, strnlen(text, length));
    }
    va_end(ap);

    std::lock_guard lock(g_mutex);
    auto it = g_loggers.find(logger);
    if (it == g_loggers.end())
        return ERROR_INVALID_HANDLE;
    // A file that cannot be opened loses only the log line: the message is still captured and the
    // call succeeds.
    if (FILE* f = fopen(it->second.file.c_str(), "a")) {
        fprintf(f, "%llu %s\n", static_cast<unsigned long long>(kv_clock_now_us()), record.text.c_str());
        fclose(f);
    }
    g_capture.push_back(std::move(record));
    return ERROR_SUCCESS;
}

ULONG kv_trace_enable(LPCGUID control_guid, UCHAR level, ULONG flags)
{
    if (!control_guid)
        return ERROR_INVALID_PARAMETER;
    Provider provider;
    EnableBuffer buffer{};
    {
        std::lock_guard lock(g_mutex);
        const Provider* p = provider_for(*control_guid);
        if (!p)
            return ERROR_NOT_FOUND;
        // Copied, because another thread may erase the map entry once the lock is released.
        provider = *p;
        std::string dir = std::string(kv_root()) + "/Trace";
        kv::make_dirs(dir, 0755);
        buffer.logger = logger_for(*control_guid);
        // Enabling again keeps the handle, so a provider that already holds it sees the new level
        // and flags.
        if (!buffer.logger)
            buffer.logger = g_next_handle++;
        g_loggers[buffer.logger] = Logger{*control_guid, level, flags, dir + "/" + guid_text(*control_guid) + ".log"};
    }
    // The callback reads level and flags back through the logger handle, so
    // it runs outside the lock.
    ULONG size = sizeof buffer;
    provider.callback(WMI_ENABLE_EVENTS, provider.context, &size, &buffer);
    return ERROR_SUCCESS;
}

ULONG kv_trace_disable(LPCGUID control_guid)
{
    if (!control_guid)
        return ERROR_INVALID_PARAMETER;
    Provider provider;
    EnableBuffer buffer{};
    {
        std::lock_guard lock(g_mutex);
        const Provider* p = provider_for(*control_guid);
        if (!p)
            return ERROR_NOT_FOUND;
        provider = *p;
        buffer.logger = logger_for(*control_guid);
    }
    ULONG size = sizeof buffer;
    provider.callback(WMI_DISABLE_EVENTS, provider.context, &size, &buffer);
    // The logger goes only after the callback, so messages sent from inside it are still accepted.
    // If there was no logger, the handle is 0 and nothing is erased.
    std::lock_guard lock(g_mutex);
    g_loggers.erase(buffer.logger);
    return ERROR_SUCCESS;
}

std::vector<KvTraceRecord> kv_trace_captured()
{
    std::lock_guard lock(g_mutex);
    return g_capture;
}

void kv_trace_clear_capture()
{
    std::lock_guard lock(g_mutex);
    g_capture.clear();
}

void kv_trace_reset()
{
    std::lock_guard lock(g_mutex);
    g_providers.clear();
    g_loggers.clear();
    g_capture.clear();
}
