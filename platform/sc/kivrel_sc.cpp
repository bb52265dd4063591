// kivrel_sc: starts, stops and queries the services of the stand-in machine
// and plays the power manager's display-state changes.
//
//   kivrel_sc start <service>      start a registered service, wait until it runs
//   kivrel_sc stop <service>       send the stop control, wait until it stopped
//   kivrel_sc query <service>      the status it reported last
//   kivrel_sc reports <service>    every status report of its latest run
//   kivrel_sc display off|on|dimmed|<number>
//                                  a new console display state for every
//                                  service registered for it
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/result_names.h"
#include "platform/windows.h"

namespace {

const char* state_name(DWORD state)
{
    static const char* const kNames[] = {"?",       "STOPPED",          "START_PENDING", "STOP_PENDING",
                                         "RUNNING", "CONTINUE_PENDING", "PAUSE_PENDING", "PAUSED"};
    return state < 8 ? kNames[state] : "?";
}

void print_status(const char* name, const SERVICE_STATUS& s)
{
    printf("%s: %s (controls accepted 0x%x, exit code %s, check point %u, wait hint %u ms)\n", name,
           state_name(s.dwCurrentState), s.dwControlsAccepted,
           s.dwWin32ExitCode ? kv_win32_error_text(s.dwWin32ExitCode).text : "0", s.dwCheckPoint, s.dwWaitHint);
}

int fail(const char* what)
{
    fprintf(stderr, "kivrel_sc: %s failed: %s\n", what, kv_win32_error_text(GetLastError()).text);
    return 1;
}

// Polls the service until it reports `state` or ends; 30 s at most.
bool wait_for(const char* name, DWORD state, SERVICE_STATUS* s)
{
    for (int i = 0; i < 3000; ++i) {
        if (!kv_service_query(name, s))
            return state == SERVICE_STOPPED && GetLastError() == ERROR_SERVICE_NOT_ACTIVE;
        if (s->dwCurrentState == state || s->dwCurrentState == SERVICE_STOPPED)
            return s->dwCurrentState == state;
        Sleep(10);
    }
    return false;
}

int start(const char* name)
{
    DWORD pid = 0;
    SERVICE_STATUS s{};
    if (!kv_service_start(name, &pid))
        return fail("start");
    if (!wait_for(name, SERVICE_RUNNING, &s)) {
        fprintf(stderr, "kivrel_sc: %s did not reach RUNNING\n", name);
        return 1;
    }
    printf("process %u\n", pid);
    print_status(name, s);
    return 0;
}

int stop(const char* name)
{
    SERVICE_STATUS s{};
    if (!kv_service_control(name, SERVICE_CONTROL_STOP, &s))
        return fail("stop");
    print_status(name, s);
    if (!wait_for(name, SERVICE_STOPPED, &s))
        return fail("waiting for the stop");
    printf("%s: STOPPED\n", name);
    return 0;
}

int reports(const char* name)
{
    SERVICE_STATUS list[256];
    DWORD count = 0;
    if (!kv_service_reports(name, list, 256, &count))
        return fail("reports");
    for (DWORD i = 0; i < count && i < 256; ++i)
        print_status(name, list[i]);
    return 0;
}

int display(const char* value)
{
    DWORD state;
    if (strcmp(value, "off") == 0)
        state = 0;
    else if (strcmp(value, "on") == 0)
        state = 1;
    else if (strcmp(value, "dimmed") == 0)
        state = 2;
    else {
        char* end = nullptr;
        unsigned long n = strtoul(value, &end, 10);
        if (!*value || *end || n > 0xFFFFFFFFul) {
            fprintf(stderr, "kivrel_sc: display state must be off, on, dimmed or a number\n");
            return 2;
        }
        state = static_cast<DWORD>(n);
    }
    DWORD delivered = 0;
    if (!kv_power_broadcast_setting(&GUID_CONSOLE_DISPLAY_STATE, &state, sizeof state, &delivered))
        return fail("display");
    printf("display state %u delivered to %u service(s)\n", state, delivered);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && strcmp(argv[1], "start") == 0)
        return start(argv[2]);
    if (argc == 3 && strcmp(argv[1], "stop") == 0)
        return stop(argv[2]);
    if (argc == 3 && strcmp(argv[1], "query") == 0) {
        SERVICE_STATUS s{};
        if (!kv_service_query(argv[2], &s))
            return fail("query");
        print_status(argv[2], s);
        return 0;
    }
    if (argc == 3 && strcmp(argv[1], "reports") == 0)
        return reports(argv[2]);
    if (argc == 3 && strcmp(argv[1], "display") == 0)
        return display(argv[2]);
    fprintf(stderr, "usage: kivrel_sc start|stop|query|reports <service>\n"
                    "       kivrel_sc display off|on|dimmed|<number>\n");
    return 2;
}
