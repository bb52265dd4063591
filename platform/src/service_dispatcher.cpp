// The control dispatcher of a service program: runs the service's main
// function on its own thread and answers the control channel on the
// dispatcher's thread, where the service's handler runs.
#include <pthread.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "services.h"

namespace {

constexpr int kMaxNotifications = 8;

struct Notification {
    bool used;
    GUID setting;
};

// The one service a program runs (own-process services only). Its address
// is the status handle; a notification's address is its HPOWERNOTIFY.
struct RunningService {
    std::mutex mutex; // guards everything below but `main_ended`
    bool active = false;
    char name[81] = {};
    LPHANDLER_FUNCTION_EX handler = nullptr;
    LPVOID context = nullptr;
    SERVICE_STATUS status = {};
    std::string status_file;
    Notification notifications[kMaxNotifications] = {};
    LPSERVICE_MAIN_FUNCTIONA main = nullptr;
    int main_ended = -1; // eventfd, written when the main function returns
};

RunningService g_service;

SERVICE_STATUS_HANDLE status_handle() { return reinterpret_cast<SERVICE_STATUS_HANDLE>(&g_service); }

void* service_thread(void*)
{
    char* argv[] = {g_service.name, nullptr};
    g_service.main(1, argv);
    uint64_t one = 1;
    (void)!write(g_service.main_ended, &one, sizeof one);
    return nullptr;
}

// The table entry of the service this process was started as, or null.
const SERVICE_TABLE_ENTRYA* started_entry(const SERVICE_TABLE_ENTRYA* table)
{
    const char* name = getenv("KIVREL_SERVICE");
    if (!name || !kv::valid_service_name(name))
        return nullptr;
    for (const SERVICE_TABLE_ENTRYA* e = table; e->lpServiceName; ++e)
        if (strcasecmp(e->lpServiceName, name) == 0 && e->lpServiceProc)
            return e;
    return nullptr;
}

// Binds the control channel; a socket left by a dead run is replaced, a
// live one means the service runs already.
int bind_channel(const std::string& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return -1;
    }
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    kv::ChannelRequest probe{kv::kChannelMagic, kv::channel_query, 0, 0, {}, {}};
    kv::ChannelReply reply;
    if (kv::channel_call(path, probe, &reply)) {
        SetLastError(ERROR_SERVICE_ALREADY_RUNNING);
        return -1;
    }
    unlink(path.c_str());
    // Non-blocking: the dispatcher takes connections until none is left.
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // Only the service's own account (and root) may control it: the run
    // folder is private, the socket too, and each caller is checked.
    bool ok = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
              chmod(path.c_str(), 0600) == 0 && listen(fd, SOMAXCONN) == 0;
    if (!ok) {
        kv::fail_errno();
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return fd;
}

bool peer_may_control(int fd)
{
    ucred peer{};
    socklen_t size = sizeof peer;
    return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && (peer.uid == 0 || peer.uid == geteuid());
}

DWORD deliver_control(const kv::ChannelRequest& request)
{
    std::unique_lock lock(g_service.mutex);
    LPHANDLER_FUNCTION_EX handler = g_service.handler;
    LPVOID context = g_service.context;
    SERVICE_STATUS status = g_service.status;
    lock.unlock();
    if (request.control == SERVICE_CONTROL_POWEREVENT)
        return ERROR_INVALID_PARAMETER; // power events come from the power manager only
    if (!handler)
        return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
    if (status.dwCurrentState == SERVICE_STOPPED)
        return ERROR_SERVICE_NOT_ACTIVE;
    if (request.control == SERVICE_CONTROL_STOP && !(status.dwControlsAccepted & SERVICE_ACCEPT_STOP))
        return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
    return handler(request.control, 0, nullptr, context);
}

// Calls the handler once per registration of the request's setting.
DWORD deliver_power_setting(const kv::ChannelRequest& request)
{
    std::unique_lock lock(g_service.mutex);
    LPHANDLER_FUNCTION_EX handler = g_service.handler;
    LPVOID context = g_service.context;
    bool stopped = g_service.status.dwCurrentState == SERVICE_STOPPED;
    int registrations = 0;
    for (const Notification& n : g_service.notifications)
        registrations += n.used && IsEqualGUID(n.setting, request.setting);
    lock.unlock();
    if (!handler || stopped)
        return 0;
    union {
        POWERBROADCAST_SETTING setting;
        uint8_t bytes[sizeof(POWERBROADCAST_SETTING) + kv::kChannelDataCapacity];
    } event{};
    event.setting.PowerSetting = request.setting;
    event.setting.DataLength = request.data_size;
    memcpy(event.setting.Data, request.data, request.data_size);
    for (int i = 0; i < registrations; ++i)
        handler(SERVICE_CONTROL_POWEREVENT, PBT_POWERSETTINGCHANGE, &event.setting, context);
    return static_cast<DWORD>(registrations);
}

// Answers one whole request on its connection.
void answer(int fd, const kv::ChannelRequest& request)
{
    kv::ChannelReply reply{kv::kChannelMagic, NO_ERROR, 0, {}};
    if (!peer_may_control(fd))
        reply.result = ERROR_ACCESS_DENIED;
    else if (request.kind == kv::channel_control)
        reply.result = deliver_control(request);
    else if (request.kind == kv::channel_power)
        reply.delivered = deliver_power_setting(request);
    else if (request.kind != kv::channel_query)
        reply.result = ERROR_INVALID_PARAMETER;
    {
        std::lock_guard lock(g_service.mutex);
        reply.status = g_service.status;
    }
    // The reply fits the socket's buffer of a fresh connection; a client
    // that does not take it is not waited for.
    (void)!send(fd, &reply, sizeof reply, MSG_NOSIGNAL | MSG_DONTWAIT);
}

// A connection whose request has not fully arrived yet.
struct PendingRequest {
    int fd = -1;
    std::chrono::steady_clock::time_point deadline;
    size_t received = 0;
    kv::ChannelRequest request{};
};

// Each client has this long, from its connection, to send its request; a
// stalled client is then dropped. A client that sends its request at once
// is answered at once, however many others hold connections open.
constexpr std::chrono::milliseconds kRequestLimit{1000};
// Connections held at once. Every waiting connection is taken as soon as it
// is there, so none waits in the listen queue behind idle ones; when this
// many are held, a newcomer takes the place of the oldest, whose request
// had the longest time to come.
constexpr size_t kMaxPending = 128;

// Reads what the client has sent. True while the request is still coming.
bool receive_more(PendingRequest& p)
{
    auto* bytes = reinterpret_cast<uint8_t*>(&p.request);
    for (;;) {
        ssize_t n = recv(p.fd, bytes + p.received, sizeof p.request - p.received, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno == EAGAIN || errno == EWOULDBLOCK;
        if (n == 0)
            return false; // the client went away
        p.received += static_cast<size_t>(n);
        if (p.received < sizeof p.request)
            continue;
        if (p.request.magic == kv::kChannelMagic && p.request.data_size <= kv::kChannelDataCapacity)
            answer(p.fd, p.request);
        return false;
    }
}

// Takes the connections waiting on the channel, at most kMaxPending a round
// so that the clients held are read between rounds. A request already
// whole is answered right away; the others join `pending`.
void accept_waiting(int channel, std::vector<PendingRequest>& pending, std::chrono::steady_clock::time_point now)
{
    for (size_t taken = 0; taken < kMaxPending; ++taken) {
        int fd = accept4(channel, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            return; // none left, or no descriptor to take it with: the next round
        }
        PendingRequest p;
        p.fd = fd;
        p.deadline = now + kRequestLimit;
        if (!receive_more(p)) {
            close(fd);
            continue;
        }
        if (pending.size() == kMaxPending) {
            auto oldest = std::min_element(pending.begin(), pending.end(),
                                           [](const PendingRequest& a, const PendingRequest& b) {
                                               return a.deadline < b.deadline;
                                           });
            close(oldest->fd);
            pending.erase(oldest);
        }
        pending.push_back(p);
    }
}

// Answers the channel until the service's main function has returned. The
// clients are served side by side on this thread, where the handler runs:
// each request is answered as soon as it is whole, so a client that sends
// slowly or not at all delays no other.
void dispatch(int channel)
{
    std::vector<PendingRequest> pending;
    pending.reserve(kMaxPending);
    std::vector<pollfd> fds;
    fds.reserve(2 + kMaxPending);
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        int timeout_ms = -1;
        for (const PendingRequest& p : pending) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(p.deadline - now).count();
            left = left < 0 ? 0 : left;
            timeout_ms = timeout_ms < 0 || left < timeout_ms ? static_cast<int>(left) : timeout_ms;
        }
        fds.clear();
        fds.push_back({g_service.main_ended, POLLIN, 0});
        fds.push_back({channel, POLLIN, 0});
        for (const PendingRequest& p : pending)
            fds.push_back({p.fd, POLLIN, 0});
        if (poll(fds.data(), fds.size(), timeout_ms) < 0 && errno != EINTR)
            break;
        if (fds[0].revents & POLLIN)
            break;
        // Requests first, then the expired, then newcomers: `pending` and
        // `fds` stay in step until the first removal.
        const auto after = std::chrono::steady_clock::now();
        size_t kept = 0;
        for (size_t i = 0; i < pending.size(); ++i) {
            PendingRequest& p = pending[i];
            bool open = !(fds[2 + i].revents & (POLLIN | POLLHUP | POLLERR)) || receive_more(p);
            if (open && after >= p.deadline)
                open = false; // stalled: given up
            if (open)
                pending[kept++] = p;
            else
                close(p.fd);
        }
        pending.resize(kept);
        if (fds[1].revents & POLLIN)
            accept_waiting(channel, pending, after);
    }
    for (const PendingRequest& p : pending)
        close(p.fd);
}

bool begin_run(const SERVICE_TABLE_ENTRYA* entry)
{
    std::lock_guard lock(g_service.mutex);
    if (g_service.active) {
        SetLastError(ERROR_SERVICE_ALREADY_RUNNING);
        return false;
    }
    snprintf(g_service.name, sizeof g_service.name, "%s", getenv("KIVREL_SERVICE"));
    g_service.main = entry->lpServiceProc;
    g_service.handler = nullptr;
    g_service.context = nullptr;
    for (Notification& n : g_service.notifications)
        n.used = false;
    // What the control manager knows before the service's first report.
    g_service.status = SERVICE_STATUS{SERVICE_WIN32_OWN_PROCESS, SERVICE_START_PENDING, 0, 0, 0, 0, 0};
    g_service.status_file = kv::run_file(g_service.name, ".status");
    if (FILE* f = fopen(g_service.status_file.c_str(), "w")) // the reports of this run only
        fclose(f);
    g_service.active = true;
    return true;
}

void end_run()
{
    std::lock_guard lock(g_service.mutex);
    g_service.active = false;
    g_service.handler = nullptr;
}

} // namespace

BOOL StartServiceCtrlDispatcherA(const SERVICE_TABLE_ENTRYA* table)
{
    if (!table)
        return kv::fail(ERROR_INVALID_PARAMETER);
    const SERVICE_TABLE_ENTRYA* entry = started_entry(table);
    if (!entry)
        return kv::fail(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    if (!kv::make_dirs(kv::run_folder(), 0700))
        return kv::fail_errno();
    std::string socket_path = kv::run_file(getenv("KIVREL_SERVICE"), ".sock");
    int channel = bind_channel(socket_path);
    if (channel < 0)
        return FALSE;
    BOOL ok = FALSE;
    g_service.main_ended = eventfd(0, EFD_CLOEXEC);
    if (g_service.main_ended >= 0 && begin_run(entry)) {
        pthread_t thread;
        if (pthread_create(&thread, nullptr, service_thread, nullptr) == 0) {
            dispatch(channel);
            pthread_join(thread, nullptr);
            ok = TRUE;
        } else {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        }
        end_run();
    }
    if (g_service.main_ended >= 0)
        close(g_service.main_ended);
    g_service.main_ended = -1;
    close(channel);
    unlink(socket_path.c_str());
    return ok;
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerExA(LPCSTR name, LPHANDLER_FUNCTION_EX handler, LPVOID context)
{
    std::lock_guard lock(g_service.mutex);
    if (!g_service.active || !name || strcasecmp(name, g_service.name) != 0) {
        SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
        return nullptr;
    }
    if (!handler) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    g_service.handler = handler;
    g_service.context = context;
    return status_handle();
}

BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, LPSERVICE_STATUS status)
{
    std::lock_guard lock(g_service.mutex);
    if (handle != status_handle() || !g_service.active)
        return kv::fail(ERROR_INVALID_HANDLE);
    if (!status || status->dwCurrentState < SERVICE_STOPPED || status->dwCurrentState > SERVICE_PAUSED)
        return kv::fail(ERROR_INVALID_DATA);
    g_service.status = *status;
    if (FILE* f = fopen(g_service.status_file.c_str(), "a")) {
        const SERVICE_STATUS& s = *status;
        fprintf(f, "%u %u %u %u %u %u %u\n", s.dwServiceType, s.dwCurrentState, s.dwControlsAccepted,
                s.dwWin32ExitCode, s.dwServiceSpecificExitCode, s.dwCheckPoint, s.dwWaitHint);
        fclose(f);
    }
    return TRUE;
}

HPOWERNOTIFY RegisterPowerSettingNotification(HANDLE recipient, LPCGUID setting, DWORD flags)
{
    std::lock_guard lock(g_service.mutex);
    if (flags != DEVICE_NOTIFY_SERVICE_HANDLE || !setting || !g_service.active ||
        recipient != static_cast<HANDLE>(status_handle())) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    for (Notification& n : g_service.notifications) {
        if (!n.used) {
            n = Notification{true, *setting};
            return &n;
        }
    }
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
}

BOOL UnregisterPowerSettingNotification(HPOWERNOTIFY notification)
{
    std::lock_guard lock(g_service.mutex);
    for (Notification& n : g_service.notifications) {
        if (&n == notification && n.used) {
            n.used = false;
            return TRUE;
        }
    }
    return kv::fail(ERROR_INVALID_HANDLE);
}
