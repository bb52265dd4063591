// Paths of the service stand-in and the client side of the control channel.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "platform/machine.h"
#include "services.h"

namespace kv {

// Builds the paths of a service's run files and carries one fixed-size request and its reply over
// a Unix socket. Names must pass the check here before run_file puts them into a path: barring
// slashes and a leading dot keeps the file inside the run folder. channel_call then connects,
// sends, waits for the reply and closes, and reports failure as a Windows error code.
bool valid_service_name(const char* name)
{
    if (!name || !*name || name[0] == '.' || strlen(name) > 80)
        return false;
    for (const char* p = name; *p; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (!isalnum(c) && c != '_' && c != '-' && c != '.')
            return false;
    }
    return true;
}

std::string services_folder() { return std::string(kv_root()) + "/Services"; }

std::string run_folder() { return services_folder() + "/run"; }

std::string run_file(const std::string& name, const char* suffix)
{
    std::string lower;
    // Service names are matched without regard to case but Linux paths are not, so spellings that
    // differ in case must lead to one file.
    for (char c : name)
        lower += static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return run_folder() + "/" + lower + suffix;
}

bool channel_transfer(int fd, void* buffer, size_t size, bool sending)
{
    auto* p = static_cast<char*>(buffer);
    while (size > 0) {
        ssize_t n = sending ? send(fd, p, size, MSG_NOSIGNAL) : recv(fd, p, size, 0);
        if (n < 0 && errno == EINTR)
            continue;
        // Zero from recv means the peer closed before the whole block came; a partial transfer
        // counts as failure.
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool channel_call(const std::string& socket_path, const ChannelRequest& request, ChannelReply* reply)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socket_path.size() >= sizeof address.sun_path) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return false;
    }
    // The length test above leaves room for the ending null copied here.
    memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        fail_errno();
        return false;
    }
    bool ok = false;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        SetLastError(errno == EACCES || errno == EPERM ? ERROR_ACCESS_DENIED : ERROR_SERVICE_NOT_ACTIVE);
    } else {
        // A handler may take its time; a dispatcher that never answers must not
        // hang the caller for good.
        timeval limit{30, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ChannelRequest copy = request;
        // An orderly close makes recv return 0 without setting errno; a stale EAGAIN would then be
        // reported as a timeout.
        errno = 0;
        ok = channel_transfer(fd, &copy, sizeof copy, true) && channel_transfer(fd, reply, sizeof *reply, false) &&
             reply->magic == kChannelMagic;
        // Closed without an answer: the dispatcher was ending.
        if (!ok)
            SetLastError(errno == EAGAIN || errno == EWOULDBLOCK ? ERROR_SERVICE_REQUEST_TIMEOUT
                                                                 : ERROR_SERVICE_NOT_ACTIVE);
    }
    close(fd);
    return ok;
}

} // namespace kv
