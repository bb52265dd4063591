// What a program can ask the loader about itself: its own file, and whether
// the machine provides an API set.
#include <strings.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "internal.h"
#include "platform/machine.h"
#include "platform/win_service.h"

namespace {

// The API sets the stand-in machine knows.
const char* const kApiSets[] = {"ext-ms-win-ntuser-powermanagement-l1-1-0"};

bool listed_absent(const char* contract)
{
    const char* absent = getenv("KIVREL_ABSENT_API_SETS");
    if (!absent)
        return false;
    std::string list = absent;
    size_t start = 0;
    while (start <= list.size()) {
        size_t end = list.find(';', start);
        if (end == std::string::npos)
            end = list.size();
        if (strcasecmp(list.substr(start, end - start).c_str(), contract) == 0)
            return true;
        start = end + 1;
    }
    return false;
}

} // namespace

DWORD GetModuleFileNameA(HMODULE module, LPSTR path, DWORD size)
{
    if (module) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    if (!path || size == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    char own[KV_PATH_CAPACITY];
    ssize_t n = readlink("/proc/self/exe", own, sizeof own - 1);
    if (n < 0) {
        kv::fail_errno();
        return 0;
    }
    own[n] = '\0';
    size_t length = static_cast<size_t>(n);
    if (length + 1 > size) {
        // Cut to fit and terminated, as Windows does; the caller learns
        // from the error that the path is not whole.
        memcpy(path, own, size - 1);
        path[size - 1] = '\0';
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return size;
    }
    memcpy(path, own, length + 1);
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(length);
}

BOOL IsApiSetImplemented(LPCSTR contract)
{
    if (!contract || listed_absent(contract))
        return FALSE;
    for (const char* known : kApiSets)
        if (strcasecmp(known, contract) == 0)
            return TRUE;
    return FALSE;
}
