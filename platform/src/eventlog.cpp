// Event log stand-in: registered sources and the entries they report.
#include <atomic>
#include <cstdio>
#include <mutex>
#include <new>
#include <set>

#include "internal.h"
#include "platform/machine.h"
#include "platform/win_eventlog.h"

namespace {

// Each report becomes one JSON line at the end of EventLog/Application.jsonl under the machine
// root, plus a copy in memory. A source must be registered before it can report, because
// ReportEventA accepts only handles it finds in the set of live sources, and deregistering takes
// the handle out again. One mutex guards the set, the file append and the captured list, while the
// switch that makes reports fail is atomic and is set without it. A reset clears the list and the
// switch but keeps the registered sources and the file.
struct EventSource : kv::Object {
    std::string name;
    EventSource() : kv::Object(kv::ObjectKind::event_source) {}
};

std::mutex g_mutex;
std::set<EventSource*> g_sources;
std::vector<KvEventRecord> g_capture;
std::atomic<bool> g_fail_reports{false};

void append_json_string(std::string& out, const std::string& s)
{
    out += '"';
    for (unsigned char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                char esc[8];
                snprintf(esc, sizeof esc, "\\u%04x", c);
                out += esc;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    out += '"';
}

std::string json_line(const KvEventRecord& r)
{
    std::string line = "{\"source\":";
    append_json_string(line, r.source);
    line += ",\"type\":" + std::to_string(r.type) + ",\"category\":" + std::to_string(r.category) +
            ",\"id\":" + std::to_string(r.event_id) + ",\"strings\":[";
    for (size_t i = 0; i < r.strings.size(); ++i) {
        if (i)
            line += ',';
        append_json_string(line, r.strings[i]);
    }
    line += "]}\n";
    return line;
}

} // namespace

HANDLE RegisterEventSourceA(LPCSTR server, LPCSTR source)
{
    // An empty server name counts as this machine, like null. When the server is named and the
    // source is null too, the server error wins.
    if (!source || (server && *server)) {
        kv::fail(server && *server ? ERROR_NOT_SUPPORTED : ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto* s = new (std::nothrow) EventSource;
    if (!s) {
        kv::fail(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    s->name = source;
    std::lock_guard lock(g_mutex);
    g_sources.insert(s);
    return s;
}

BOOL DeregisterEventSource(HANDLE event_log)
{
    std::lock_guard lock(g_mutex);
    // The set is searched by address alone, so a null or foreign handle is refused without being
    // read.
    auto it = g_sources.find(static_cast<EventSource*>(event_log));
    if (it == g_sources.end())
        return kv::fail(ERROR_INVALID_HANDLE);
    delete *it;
    g_sources.erase(it);
    return TRUE;
}

BOOL ReportEventA(HANDLE event_log, WORD type, WORD category, DWORD event_id, PVOID, WORD num_strings, DWORD,
                  LPCSTR* strings, LPVOID)
{
    std::lock_guard lock(g_mutex);
    auto it = g_sources.find(static_cast<EventSource*>(event_log));
    if (it == g_sources.end())
        return kv::fail(ERROR_INVALID_HANDLE);
    if (num_strings && !strings)
        return kv::fail(ERROR_INVALID_PARAMETER);
    if (g_fail_reports.load())
        return kv::fail(ERROR_WRITE_FAULT);
    KvEventRecord record{(*it)->name, type, category, event_id, {}};
    // A null entry becomes an empty string, which keeps the later strings at their positions.
    for (WORD i = 0; i < num_strings; ++i)
        record.strings.emplace_back(strings[i] ? strings[i] : "");

    std::string dir = std::string(kv_root()) + "/EventLog";
    kv::make_dirs(dir, 0755);
    FILE* f = fopen((dir + "/Application.jsonl").c_str(), "a");
    if (!f)
        return kv::fail_errno();
    std::string line = json_line(record);
    bool ok = fwrite(line.data(), 1, line.size(), f) == line.size();
    // fclose stands first so that the file is closed even after a short write. Buffered data may
    // reach the disk only here, so its result counts as well.
    ok = fclose(f) == 0 && ok;
    if (!ok)
        return kv::fail(ERROR_WRITE_FAULT);
    // Only a report whose line was written is captured.
    g_capture.push_back(std::move(record));
    return TRUE;
}

std::vector<KvEventRecord> kv_eventlog_captured()
{
    std::lock_guard lock(g_mutex);
    return g_capture;
}

void kv_eventlog_reset()
{
    std::lock_guard lock(g_mutex);
    g_capture.clear();
    g_fail_reports.store(false);
}

void kv_eventlog_fail_reports(bool fail) { g_fail_reports.store(fail); }
