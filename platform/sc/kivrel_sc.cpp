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

#include <map>
#include <string>

#include "platform/result_names.h"
#include "platform/windows.h"
#include "tool_cli.h"

namespace {

// Text for the SERVICE_* state values 1 to 7, which index the table directly, so the order of the
// names must follow those constants. Slot 0 is no state and gives "?", as does 8 or above; DWORD
// is unsigned, so one bound is enough.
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

// Reads the last error, so call it straight after the platform call that failed. Its 1 becomes the
// exit code of the tool.
int fail(const char* what)
{
    fprintf(stderr, "kivrel_sc: %s failed: %s\n", what, kv_win32_error_text(GetLastError()).text);
    return 1;
}

// Polls the service until it reports `state` or ends; 30 s at most.
bool wait_for(const char* name, DWORD state, SERVICE_STATUS* s)
{
    // 3000 rounds with 10 ms of sleep each make the 30 s.
    for (int i = 0; i < 3000; ++i) {
        // A service that no longer runs cannot be queried, so when STOPPED is awaited
        // ERROR_SERVICE_NOT_ACTIVE counts as success. Any other failed query ends the wait as a
        // failure.
        if (!kv_service_query(name, s))
            return state == SERVICE_STOPPED && GetLastError() == ERROR_SERVICE_NOT_ACTIVE;
        // STOPPED ends every wait: a service that stops while RUNNING is awaited gives false at
        // once rather than after the full 30 s.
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
    // The start call returns once the dispatcher has taken up the service, which can be before it
    // reports RUNNING. The message is separate from fail() because the wait can also end after a
    // successful query, with no error to name.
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
    // Printed before the wait, which overwrites s with later reports.
    print_status(name, s);
    if (!wait_for(name, SERVICE_STOPPED, &s))
        return fail("waiting for the stop");
    // Fixed text instead of s, since the wait can also succeed through a failed query.
    printf("%s: STOPPED\n", name);
    return 0;
}

int reports(const char* name)
{
    SERVICE_STATUS list[256];
    DWORD count = 0;
    if (!kv_service_reports(name, list, 256, &count))
        return fail("reports");
    // The count is the number recorded and may exceed the array: with 300 reports only the first
    // 256 are printed.
    for (DWORD i = 0; i < count && i < 256; ++i)
        print_status(name, list[i]);
    return 0;
}

int query(const char* name)
{
    SERVICE_STATUS s{};
    if (!kv_service_query(name, &s))
        return fail("query");
    print_status(name, s);
    return 0;
}

int display(DWORD state)
{
    DWORD delivered = 0;
    if (!kv_power_broadcast_setting(&GUID_CONSOLE_DISPLAY_STATE, &state, sizeof state, &delivered))
        return fail("display");
    printf("display state %u delivered to %u service(s)\n", state, delivered);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    CLI::App app{"Starts, stops and queries the services of the stand-in machine; plays display-state changes.",
                 "kivrel_sc"};
    // Exactly one subcommand must be given, which the front() call after parsing relies on.
    app.require_subcommand(1);
    std::string name;
    DWORD state = 0;
    const struct {
        const char* verb;
        const char* help;
        int (*run)(const char*);
    } kServiceVerbs[] = {
        {"start", "start a registered service and wait until it runs", start},
        {"stop", "send the stop control and wait until it stopped", stop},
        {"query", "the status it reported last", query},
        {"reports", "every status report of its latest run", reports},
    };
    // The four verbs can share one name variable because only one of them is parsed per run.
    for (const auto& verb : kServiceVerbs)
        app.add_subcommand(verb.verb, verb.help)->add_option("SERVICE", name, "the service's name")->required();
    const std::map<std::string, DWORD> kStates = {{"off", 0}, {"on", 1}, {"dimmed", 2}};
    app.add_subcommand("display", "a new console display state for every service registered for it")
        ->add_option("STATE", state, "off, on, dimmed or a number")
        ->required()
        ->transform(CLI::Transformer(kStates))
        ->check(CLI::Validator(
            [](std::string& text) {
                // Runs after the transformer, so "dimmed" arrives here as "2" and passes, while an
                // unknown word arrives unchanged and is refused.
                return tool_decimal()(text).empty() ? std::string()
                                                    : "Value \"" + text + "\" is not off, on, dimmed or a number";
            },
            ""));
    int exit_code = 0;
    if (!tool_parse(app, argc, argv, &exit_code))
        return exit_code;
    const std::string verb = app.get_subcommands().front()->get_name();
    for (const auto& v : kServiceVerbs)
        if (verb == v.verb)
            return v.run(name.c_str());
    // Reached only by display, the one subcommand outside the table; a new verb missing from the
    // table would end up here too.
    return display(state);
}
