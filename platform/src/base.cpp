// Last error and heaps.
#include <sys/random.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "internal.h"

namespace {
// Each thread keeps its own copy, so a failure on one thread cannot overwrite the code another is
// about to read. The allocators set it only on failure, so a success leaves an older code in
// place.
thread_local DWORD t_last_error = 0;
// Only the address counts: it is the handle GetProcessHeap returns, and HeapAlloc and HeapFree
// compare against it.
int g_process_heap_tag;
} // namespace

DWORD GetLastError(void) { return t_last_error; }
void SetLastError(DWORD error) { t_last_error = error; }

HANDLE GetProcessHeap(void) { return &g_process_heap_tag; }

LPVOID HeapAlloc(HANDLE heap, DWORD flags, SIZE_T bytes)
{
    if (heap != &g_process_heap_tag) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // A zero-byte request still gives a distinct block, as on Windows.
    void* p = (flags & HEAP_ZERO_MEMORY) ? calloc(1, bytes ? bytes : 1) : malloc(bytes ? bytes : 1);
    if (!p)
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return p;
}

BOOL HeapFree(HANDLE heap, DWORD, LPVOID mem)
{
    if (heap != &g_process_heap_tag)
        return kv::fail(ERROR_INVALID_HANDLE);
    // A null block is accepted by free, so it also ends in TRUE.
    free(mem);
    return TRUE;
}

HLOCAL LocalAlloc(UINT flags, SIZE_T bytes)
{
    // The size is raised to at least one byte because malloc(0) may return null, which would be
    // reported here as out of memory.
    void* p = (flags & LMEM_ZEROINIT) ? calloc(1, bytes ? bytes : 1) : malloc(bytes ? bytes : 1);
    if (!p)
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return p;
}

HLOCAL LocalFree(HLOCAL mem)
{
    free(mem);
    return nullptr;
}

namespace kv {

DWORD win32_error_from_errno(int err)
{
    switch (err) {
    case 0: return ERROR_SUCCESS;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS: return ERROR_ACCESS_DENIED;
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EBADF: return ERROR_INVALID_HANDLE;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case ELOOP: return ERROR_INVALID_NAME;
    default: return ERROR_INVALID_DATA;
    }
}

// Call it straight after the failing call, before anything else can change errno. The FALSE lets a
// caller fail with a single return statement.
BOOL fail_errno()
{
    SetLastError(win32_error_from_errno(errno));
    return FALSE;
}

BOOL fail(DWORD win32_error)
{
    SetLastError(win32_error);
    return FALSE;
}

// getrandom may deliver less than asked: if 256 of 1000 bytes arrive, the pointer moves on by 256
// and the loop asks for the other 744. A size of zero succeeds without touching the buffer.
bool random_bytes(void* buffer, size_t size)
{
    auto* p = static_cast<unsigned char*>(buffer);
    while (size > 0) {
        ssize_t n = getrandom(p, size, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

} // namespace kv
