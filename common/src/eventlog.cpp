// Event-log messages.
#include <cstdarg>
#include <cstdio>

#include "common/eventlog.h"
#include "common/trace.h"

// Reports formatted messages to the Windows event log through one source handle that the functions
// below share. EventLogStart has to succeed before EventLogMsg can report; until then, and after
// EventLogStop, a message is refused with -1 and leaves only a trace line.
HANDLE ghEventLog = nullptr;

namespace {
bool initialised() { return ghEventLog != nullptr && ghEventLog != INVALID_HANDLE_VALUE; }

DWORD event_id_for(int type)
{
    switch (type) {
    case EVENTLOG_WARNING_TYPE: return KIVREL_EVENT_ID_WARNING;
    case EVENTLOG_ERROR_TYPE: return KIVREL_EVENT_ID_ERROR;
    // Success and audit types, like unknown ones, fall back to the information id.
    default: return KIVREL_EVENT_ID_INFORMATION;
    }
}
} // namespace

int EventLogStart(void)
{
    // A repeated start keeps the open handle; after a stop the handle is INVALID_HANDLE_VALUE, so
    // a new source is registered.
    if (initialised())
        return 0;
    ghEventLog = RegisterEventSourceA(nullptr, KIVREL_EVENT_SOURCE);
    if (ghEventLog)
        return 0;
    TRACE(TRACE_ERROR, "RegisterEventSource failed with 0x%x.", GetLastError());
    return -1;
}

int EventLogStop(void)
{
    if (!ghEventLog)
        return -1;
    if (DeregisterEventSource(ghEventLog)) {
        ghEventLog = INVALID_HANDLE_VALUE;
        return 0;
    }
    TRACE(TRACE_ERROR, "failed to DeregisterEventSource error is 0x%x", GetLastError());
    return -1;
}

int EventLogMsg(int type, const char* format, ...)
{
    if (!initialised()) {
        TRACE(TRACE_ERROR, "ghEventLog is not initialized");
        return -1;
    }
    char text[1024];
    va_list ap;
    va_start(ap, format);
    // A null format is reported as an empty message.
    vsnprintf(text, sizeof text, format ? format : "", ap);
    va_end(ap);
    LPCSTR strings[1] = {text};
    if (ReportEventA(ghEventLog, static_cast<WORD>(type), KIVREL_EVENT_CATEGORY, event_id_for(type), nullptr, 1, 0,
                     strings, nullptr))
        return 0;
    TRACE(TRACE_ERROR, "ReportEvent failed with 0x%x for event.", GetLastError());
    return -1;
}
