// Controlling services from outside: start, query, controls, power-setting
// broadcasts and the record of status reports.
#include <dirent.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/machine.h"
#include "services.h"

// Lets another process start a service program, ask its status, send it controls and read its
// report history. Query and control requests go through call, which checks the name and talks to
// that service's socket; a power setting goes to the sockets found in the run folder, and reports
// come from a text file that outlives the run. Starting builds the child's environment, spawns it
// and polls for a sign of life.
extern char** environ;

namespace {

bool call(const char* name, kv::ChannelKind kind, DWORD control, kv::ChannelReply* reply)
{
    if (!kv::valid_service_name(name)) {
        SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
        return false;
    }
    kv::ChannelRequest request{kv::kChannelMagic, kind, control, 0, {}, {}};
    return kv::channel_call(kv::run_file(name, ".sock"), request, reply);
}

// The caller's environment with the machine root and the service's name
// set, as the unit's Environment= line sets them under systemd.
std::vector<std::string> service_environment(const std::string& name)
{
    std::vector<std::string> env;
    // Inherited copies are left out, since with two entries of one name getenv could return the
    // old one. The lengths 12 and 15 include the equals sign.
    for (char** e = environ; *e; ++e)
        if (strncmp(*e, "KIVREL_ROOT=", 12) != 0 && strncmp(*e, "KIVREL_SERVICE=", 15) != 0)
            env.emplace_back(*e);
    env.push_back(std::string("KIVREL_ROOT=") + kv_root());
    env.push_back("KIVREL_SERVICE=" + name);
    return env;
}

pid_t spawn_service(const kv::ServiceRegistration& r)
{
    std::vector<std::string> env = service_environment(r.name);
    std::vector<char*> envp;
    // These pointers lead into the strings of env, so env must stay unchanged until posix_spawn
    // returns.
    for (std::string& s : env)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string program = r.program;
    char* argv[] = {program.data(), nullptr};
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // A service belongs to no terminal session.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0], nullptr, &attr, argv, envp.data());
    posix_spawnattr_destroy(&attr);
    return rc == 0 ? pid : -1;
}

} // namespace

BOOL kv_service_start(LPCSTR name, DWORD* pid)
{
    kv::ServiceRegistration r;
    if (!kv::find_registration(name, &r))
        return FALSE;
    if (r.start_type == SERVICE_DISABLED)
        return kv::fail(ERROR_SERVICE_DISABLED);
    kv::ChannelReply reply;
    if (call(r.name.c_str(), kv::channel_query, 0, &reply))
        return kv::fail(ERROR_SERVICE_ALREADY_RUNNING);
    // The dispatcher starts a new record of status reports; a program that
    // has made it connected to the control manager, however soon it stops.
    std::string reports = kv::run_file(r.name, ".status");
    // Must come before the spawn: an old record would pass for a sign of life in the loop below,
    // and a later unlink could delete the new one.
    unlink(reports.c_str());
    pid_t child = spawn_service(r);
    if (child < 0)
        return kv::fail(ERROR_FILE_NOT_FOUND);
    // A program that ends first, or stays silent for 30 s, did not start as
    // a service.
    for (int i = 0; i < 3000; ++i) {
        // The socket answers while the service runs; the record remains after a short run has
        // removed its socket. 3000 sleeps of 10 ms make the 30 s, with the time of the probes on
        // top.
        if (call(r.name.c_str(), kv::channel_query, 0, &reply) || access(reports.c_str(), F_OK) == 0) {
            if (pid)
                *pid = static_cast<DWORD>(child);
            // Failed probes before this one left their error code behind.
            SetLastError(ERROR_SUCCESS);
            return TRUE;
        }
        // WNOHANG keeps the poll from blocking; a child that has ended is also reaped here.
        if (waitpid(child, nullptr, WNOHANG) == child)
            break;
        usleep(10'000);
    }
    return kv::fail(ERROR_SERVICE_REQUEST_TIMEOUT);
}

BOOL kv_service_query(LPCSTR name, LPSERVICE_STATUS status)
{
    kv::ChannelReply reply;
    if (!status)
        return kv::fail(ERROR_INVALID_PARAMETER);
    if (!call(name, kv::channel_query, 0, &reply))
        return FALSE;
    *status = reply.status;
    return TRUE;
}

BOOL kv_service_control(LPCSTR name, DWORD control, LPSERVICE_STATUS status)
{
    kv::ChannelReply reply;
    if (!call(name, kv::channel_control, control, &reply))
        return FALSE;
    // Filled in even when the service refused the control, whose code then becomes the last error.
    if (status)
        *status = reply.status;
    return reply.result == NO_ERROR ? TRUE : kv::fail(reply.result);
}

BOOL kv_power_broadcast_setting(LPCGUID setting, const void* data, DWORD size, DWORD* delivered)
{
    // Null data is accepted with size 0, which sends an empty value.
    if (!setting || (size && !data) || size > kv::kChannelDataCapacity)
        return kv::fail(ERROR_INVALID_PARAMETER);
    kv::ChannelRequest request{kv::kChannelMagic, kv::channel_power, 0, size, *setting, {}};
    if (size)
        memcpy(request.data, data, size);
    DWORD total = 0;
    if (DIR* dir = opendir(kv::run_folder().c_str())) {
        while (dirent* e = readdir(dir)) {
            std::string file = e->d_name;
            if (file.size() <= 5 || file.compare(file.size() - 5, 5, ".sock") != 0)
                continue;
            kv::ChannelReply reply;
            // A dead socket or a refused request adds nothing and does not stop the round. The
            // total counts handler calls, so a service registered twice for the setting adds 2.
            if (kv::channel_call(kv::run_folder() + "/" + file, request, &reply) && reply.result == NO_ERROR)
                total += reply.delivered;
        }
        closedir(dir);
    }
    if (delivered)
        *delivered = total;
    return TRUE;
}

BOOL kv_service_reports(LPCSTR name, LPSERVICE_STATUS reports, DWORD capacity, DWORD* count)
{
    if (!count || (capacity && !reports))
        return kv::fail(ERROR_INVALID_PARAMETER);
    if (!kv::valid_service_name(name))
        return kv::fail(ERROR_SERVICE_DOES_NOT_EXIST);
    FILE* f = fopen(kv::run_file(name, ".status").c_str(), "r");
    if (!f)
        return kv::fail(ERROR_SERVICE_NOT_ACTIVE);
    DWORD n = 0;
    SERVICE_STATUS s;
    while (fscanf(f, "%u %u %u %u %u %u %u", &s.dwServiceType, &s.dwCurrentState, &s.dwControlsAccepted,
                  &s.dwWin32ExitCode, &s.dwServiceSpecificExitCode, &s.dwCheckPoint, &s.dwWaitHint) == 7) {
        // Reports past the capacity are counted but not stored: with five reports and a capacity
        // of 2, two are filled in and *count is 5. A call with capacity 0 thus tells how much room
        // is needed.
        if (n < capacity)
            reports[n] = s;
        ++n;
    }
    fclose(f);
    *count = n;
    return TRUE;
}
