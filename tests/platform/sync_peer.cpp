// The other process of the cross-process event tests. The machine root
// comes from KIVREL_ROOT. Exit code 0 on success, the Win32 error of a failed
// open (2 not found, 5 access denied), or 100 and up for other failures.
//
//   sync_peer relay <wait-name> <set-name> <timeout-ms>
//       opens <wait-name>, retrying every 10 ms until it exists, waits for
//       it, then opens <set-name> and signals it
//   sync_peer open <name>
//       opens <name> for all access, signals it and takes the signal back
//   sync_peer hold <name>
//       opens <name>, signals it and waits until killed
#include <cstdlib>
#include <cstring>

#include "platform/windows.h"

namespace {

HANDLE open_with_retry(const char* name, DWORD timeout_ms)
{
    for (DWORD waited = 0;; waited += 10) {
        HANDLE h = OpenEventA(EVENT_ALL_ACCESS, FALSE, name);
        if (h || GetLastError() != ERROR_FILE_NOT_FOUND || waited >= timeout_ms)
            return h;
        Sleep(10);
    }
}

int relay(const char* wait_name, const char* set_name, DWORD timeout_ms)
{
    HANDLE in = open_with_retry(wait_name, timeout_ms);
    if (!in)
        return static_cast<int>(GetLastError());
    if (WaitForSingleObject(in, timeout_ms) != WAIT_OBJECT_0)
        return 101;
    HANDLE out = OpenEventA(EVENT_MODIFY_STATE, FALSE, set_name);
    if (!out)
        return static_cast<int>(GetLastError());
    int rc = SetEvent(out) ? 0 : 102;
    CloseHandle(out);
    CloseHandle(in);
    return rc;
}

int open_and_use(const char* name)
{
    HANDLE h = OpenEventA(EVENT_ALL_ACCESS, FALSE, name);
    if (!h)
        return static_cast<int>(GetLastError());
    int rc = SetEvent(h) && WaitForSingleObject(h, 0) == WAIT_OBJECT_0 ? 0 : 103;
    CloseHandle(h);
    return rc;
}

int hold(const char* name)
{
    HANDLE h = OpenEventA(EVENT_ALL_ACCESS, FALSE, name);
    if (!h)
        return static_cast<int>(GetLastError());
    SetEvent(h);
    for (;;)
        Sleep(1000);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 5 && strcmp(argv[1], "relay") == 0)
        return relay(argv[2], argv[3], static_cast<DWORD>(atoi(argv[4])));
    if (argc == 3 && strcmp(argv[1], "open") == 0)
        return open_and_use(argv[2]);
    if (argc == 3 && strcmp(argv[1], "hold") == 0)
        return hold(argv[2]);
    return 100;
}
