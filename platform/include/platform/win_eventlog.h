// Windows event log: entries go to "<root>/EventLog/Application.jsonl", one
// JSON object per line, and to an in-memory capture.
#pragma once

#include <string>
#include <vector>

#include "platform/win_types.h"

#define EVENTLOG_SUCCESS 0x0000
#define EVENTLOG_ERROR_TYPE 0x0001
#define EVENTLOG_WARNING_TYPE 0x0002
#define EVENTLOG_INFORMATION_TYPE 0x0004
#define EVENTLOG_AUDIT_SUCCESS 0x0008
#define EVENTLOG_AUDIT_FAILURE 0x0010

PLATFORM_API HANDLE RegisterEventSourceA(LPCSTR server, LPCSTR source);
PLATFORM_API BOOL DeregisterEventSource(HANDLE event_log);
PLATFORM_API BOOL ReportEventA(HANDLE event_log, WORD type, WORD category, DWORD event_id, PVOID user_sid,
                               WORD num_strings, DWORD data_size, LPCSTR* strings, LPVOID raw_data);

struct KvEventRecord {
    std::string source;
    WORD type;
    WORD category;
    DWORD event_id;
    std::vector<std::string> strings;
};
__attribute__((visibility("default"))) std::vector<KvEventRecord> kv_eventlog_captured();
__attribute__((visibility("default"))) void kv_eventlog_reset();
// Makes ReportEventA fail with ERROR_WRITE_FAULT (a full or broken log).
__attribute__((visibility("default"))) void kv_eventlog_fail_reports(bool fail);
