// Event-log messages under the shared event source "KivrelEventProvider".
#pragma once

#include "platform/windows.h"

#define KIVREL_EVENT_SOURCE "KivrelEventProvider"
// Message-table ids by severity; each message is "%1": the formatted text.
#define KIVREL_EVENT_ID_INFORMATION 0x400000CBu
#define KIVREL_EVENT_ID_WARNING 0x800000CAu
#define KIVREL_EVENT_ID_ERROR 0xC00000C9u
#define KIVREL_EVENT_CATEGORY 1

// The source handle: null before the first start, INVALID_HANDLE_VALUE after a stop.
extern HANDLE ghEventLog;

int EventLogStart(void);
int EventLogStop(void);
// Formats one message (cut to 1023 characters) and reports it with the id of
// its type. This is the event-log callback type the matcher takes.
int EventLogMsg(int type, const char* format, ...) __attribute__((format(printf, 2, 3)));
typedef int (*event_log_cb)(int type, const char* format, ...);
