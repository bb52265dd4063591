// Modules and their resources: LoadLibrary and GetProcAddress on dlopen and
// dlsym, the system folder, and the resource blobs a module carries.
//
// A module name without a folder is looked up in the machine's system
// folder ("C:\Windows\System32", mapped into the machine root), then beside
// the running program. A few system modules are part of the stand-in
// platform itself ("wtsapi32.dll"); they load without a file.
//
// Resources: a module built with kivrel_module_resources (cmake) exports a
// table of blobs under the symbol "kv_module_resources"; FindResourceA finds
// an entry by type and identifier in it.
#pragma once

#include "platform/win_base.h"

typedef struct HMODULE__* HMODULE;
typedef HMODULE HINSTANCE;
typedef struct HRSRC__* HRSRC;
typedef void* HGLOBAL;
// Callers cast it to the function's real type; void (*)(void) lets them do
// that without a cast warning.
typedef void (*FARPROC)(void);

#define MAKEINTRESOURCEA(i) ((LPSTR)(ULONG_PTR)(WORD)(i))
#define IS_INTRESOURCE(r) ((((ULONG_PTR)(r)) >> 16) == 0)

PLATFORM_API HMODULE LoadLibraryA(LPCSTR name);
PLATFORM_API HMODULE LoadLibraryExA(LPCSTR name, HANDLE reserved, DWORD flags);
PLATFORM_API FARPROC GetProcAddress(HMODULE module, LPCSTR name);
PLATFORM_API BOOL FreeLibrary(HMODULE module);
// "C:\Windows\System32": the length written (without the terminator), or
// the size needed when `size` is too small, 0 on failure.
PLATFORM_API UINT GetSystemDirectoryA(LPSTR buffer, UINT size);

PLATFORM_API HRSRC FindResourceA(HMODULE module, LPCSTR name, LPCSTR type);
PLATFORM_API HGLOBAL LoadResource(HMODULE module, HRSRC resource);
PLATFORM_API LPVOID LockResource(HGLOBAL data);
PLATFORM_API DWORD SizeofResource(HMODULE module, HRSRC resource);

// One entry of a module's resource table; the table ends with a null type.
struct kv_resource {
    const char* type;   // "BIN"
    ULONG_PTR id;       // numeric identifier (MAKEINTRESOURCE)
    const void* data;
    DWORD size;
};
#define KV_RESOURCE_TABLE_SYMBOL "kv_module_resources"

// Tests: makes a built-in system module unavailable, as on a system that
// lacks it.
PLATFORM_API void kv_module_hide_builtin(const char* name, BOOL hidden);
