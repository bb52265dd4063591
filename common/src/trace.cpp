// Trace lines through the deliverable's event-tracing provider.
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "common/trace.h"

namespace {

// The deliverable's provider. The enable callback runs on a system thread
// while any thread may be tracing, so the enable state is atomic.
struct TraceControl {
    // A null link ends the walks in trace_register and trace_unregister; only one record is ever
    // linked here.
    TraceControl* next;
    // Nonzero means there is a registration for trace_unregister to undo.
    TRACEHANDLE registration_handle;
    std::atomic<TRACEHANDLE> logger_handle;
    std::atomic<uint8_t> enable_level;
    std::atomic<uint32_t> enable_flags;
    const GUID* control_guid;
    const GUID* message_guid;
};

TraceControl g_trace_control;
// Empty while it points at itself.
std::atomic<void*> g_control_list{&g_control_list};

// The sentinel is the list head's own address, not null, so it must be ruled out before the
// pointer is cast to a TraceControl.
bool list_empty() { return g_control_list.load() == static_cast<void*>(&g_control_list); }

constexpr size_t kLineSize = 512;
constexpr ULONG kMessageFlags =
    TRACE_MESSAGE_SEQUENCE | TRACE_MESSAGE_GUID | TRACE_MESSAGE_TIMESTAMP | TRACE_MESSAGE_SYSTEMINFO;

} // namespace

ULONG trace_send(TRACEHANDLE logger, USHORT message_number, const GUID* message_guid, const char* text)
{
    if (!text)
        text = "NULL";
    // TraceMessage takes pointer and length pairs ended by a null pointer. The length counts the
    // terminator, so "abc" is sent as 4 bytes.
    return TraceMessage(logger, kMessageFlags, message_guid, message_number, text, strlen(text) + 1,
                        static_cast<const void*>(nullptr));
}

int trace_log(uint32_t level, uint32_t line, const char* function, const char* format, ...)
{
    char text[kLineSize];
    char message[kLineSize];
    snprintf(text, sizeof text, "[%2d][%4d][%20s] ", static_cast<int>(level), static_cast<int>(line),
             function ? function : "");
    va_list ap;
    va_start(ap, format);
    vsnprintf(message, sizeof message, format ? format : "", ap);
    va_end(ap);
    // The prefix may have been cut to fit, so its real length is measured. It is at most 511,
    // which leaves the append at least the byte for its terminator; a long message is truncated.
    size_t used = strlen(text);
    snprintf(text + used, sizeof text - used, "%s", message);

    if (list_empty())
        return 0;
    const TraceControl* control = static_cast<const TraceControl*>(g_control_list.load());
    // Bit 0 of the flags must be set and the session's level must reach the line's: at level 4,
    // lines of levels 0 to 4 are sent and 5 is dropped.
    if ((control->enable_flags.load() & 1u) && control->enable_level.load() >= level)
        trace_send(control->logger_handle.load(), TRACE_MESSAGE_NUMBER, control->message_guid, text);
    return 0;
}

ULONG trace_enable_callback(int request_code, PVOID context, ULONG* buffer_size, PVOID buffer)
{
    auto* control = static_cast<TraceControl*>(context);
    if (buffer_size)
        *buffer_size = 0;
    TRACEHANDLE logger = 0;
    uint8_t level = 0;
    uint32_t flags = 0;
    switch (request_code) {
    case WMI_ENABLE_EVENTS:
        logger = GetTraceLoggerHandle(buffer);
        level = GetTraceEnableLevel(logger);
        flags = GetTraceEnableFlags(logger);
        break;
    // Disabling keeps the zeros set above, and storing them below silences trace_log.
    case WMI_DISABLE_EVENTS:
        break;
    default:
        // An unknown request leaves the enable state as it was.
        return ERROR_INVALID_PARAMETER;
    }
    control->enable_level.store(level);
    control->enable_flags.store(flags);
    control->logger_handle.store(logger);
    return ERROR_SUCCESS;
}

int trace_register(const trace_provider* provider)
{
    if (!provider)
        return -1;
    TraceControl& c = g_trace_control;
    c.next = nullptr;
    c.logger_handle.store(0);
    c.enable_level.store(0);
    c.enable_flags.store(0);
    // Only pointers into the provider are kept, so it must outlive the registration.
    c.control_guid = &provider->control_guid;
    c.message_guid = &provider->message_guid;
    // The record is published after its fields are set, so a thread that finds it in the list also
    // finds its GUID pointers.
    g_control_list.store(&c);
    for (TraceControl* p = &c; p; p = p->next) {
        TRACE_GUID_REGISTRATION registration{p->control_guid, nullptr};
        // A failed registration leaves the provider silent.
        RegisterTraceGuidsA(trace_enable_callback, p, p->control_guid, 1, &registration, nullptr, nullptr,
                            &p->registration_handle);
    }
    return 0;
}

int trace_unregister(void)
{
    if (!list_empty()) {
        for (TraceControl* p = static_cast<TraceControl*>(g_control_list.load()); p; p = p->next) {
            if (p->registration_handle) {
                UnregisterTraceGuids(p->registration_handle);
                // Clearing the handle keeps a repeated call from unregistering it twice.
                p->registration_handle = 0;
            }
        }
    }
    g_control_list.store(&g_control_list);
    return 0;
}

// The memory is not zeroed, is null on failure, and must go back through pt_free because it comes
// from the process heap.
void* pt_malloc(uint32_t bytes) { return HeapAlloc(GetProcessHeap(), 0, bytes); }

void pt_free(void* memory)
{
    if (memory)
        HeapFree(GetProcessHeap(), 0, memory);
}

void pt_sleep(int milliseconds) { Sleep(static_cast<DWORD>(milliseconds)); }

namespace {
std::atomic<LONGLONG> g_frequency{0}; // 0 until known

// The frequency is fixed while the system runs, so threads racing on the first call merely store
// the same value twice.
LONGLONG counter_frequency()
{
    LONGLONG f = g_frequency.load();
    if (f == 0) {
        LARGE_INTEGER q;
        if (QueryPerformanceFrequency(&q)) {
            f = q.QuadPart;
            g_frequency.store(f);
        }
    }
    return f;
}
} // namespace

uint64_t pt_get_tick(void)
{
    counter_frequency();
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return static_cast<uint64_t>(now.QuadPart);
}

// At 10,000,000 ticks per second, 25,000 ticks give 25,000 / 10,000 = 2.5 ms. The difference is
// unsigned, so end must not be before start.
double pt_elapsed_ms(uint64_t start, uint64_t end)
{
    // The frequency is normally known from pt_get_tick; query it here too so
    // that a reading taken elsewhere never divides by zero.
    return static_cast<double>(end - start) / (static_cast<double>(counter_frequency()) / 1000.0);
}
