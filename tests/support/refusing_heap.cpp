/*
 * Interposes HeapAlloc: a request whose size equals the shared atomic fails, others go to the next
 * definition that dlsym finds.
 */
#include "refusing_heap.h"

#include <dlfcn.h>

std::atomic<SIZE_T> g_refused_heap_size{0};

extern "C" LPVOID HeapAlloc(HANDLE heap, DWORD flags, SIZE_T bytes)
{
    using Real = LPVOID (*)(HANDLE, DWORD, SIZE_T);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "HeapAlloc"));
    if (bytes == g_refused_heap_size.load()) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return real(heap, flags, bytes);
}
