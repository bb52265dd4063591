// Core Win32 calls of the stand-in platform: last error, heaps, clock, files
// and folders. Paths are Windows paths; they are mapped onto the machine root
// (platform/machine.h) before they reach the Linux file system.
#pragma once

#include <cstdio>

#include "platform/win_status.h"
#include "platform/win_types.h"

// ---- Per-thread last error ------------------------------------------------
PLATFORM_API DWORD GetLastError(void);
PLATFORM_API void SetLastError(DWORD error);

// ---- Heaps ------------------------------------------------------------------
// The process heap and local memory sit on malloc. HEAP_ZERO_MEMORY and
// LMEM_ZEROINIT clear the block; without them the content is undefined.
#define HEAP_ZERO_MEMORY 0x00000008u
#define LMEM_FIXED 0x0000u
#define LMEM_ZEROINIT 0x0040u
#define LPTR (LMEM_FIXED | LMEM_ZEROINIT)
PLATFORM_API HANDLE GetProcessHeap(void);
PLATFORM_API LPVOID HeapAlloc(HANDLE heap, DWORD flags, SIZE_T bytes);
PLATFORM_API BOOL HeapFree(HANDLE heap, DWORD flags, LPVOID mem);
PLATFORM_API HLOCAL LocalAlloc(UINT flags, SIZE_T bytes);
PLATFORM_API HLOCAL LocalFree(HLOCAL mem);

// ---- Clock ------------------------------------------------------------------
// Sleep and the performance counter share one clock (see kv_clock_* in
// platform/machine.h); the counter runs at 10 MHz.
PLATFORM_API void Sleep(DWORD milliseconds);
PLATFORM_API BOOL QueryPerformanceCounter(LARGE_INTEGER* count);
PLATFORM_API BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency);
PLATFORM_API ULONGLONG GetTickCount64(void);

// ---- Files and folders --------------------------------------------------------
#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define FILE_SHARE_READ 0x00000001u
#define FILE_SHARE_WRITE 0x00000002u
#define CREATE_NEW 1u
#define CREATE_ALWAYS 2u
#define OPEN_EXISTING 3u
#define OPEN_ALWAYS 4u
#define TRUNCATE_EXISTING 5u

#define FILE_ATTRIBUTE_READONLY 0x00000001u
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010u
#define FILE_ATTRIBUTE_NORMAL 0x00000080u
#define FILE_ATTRIBUTE_REPARSE_POINT 0x00000400u
#define INVALID_FILE_ATTRIBUTES 0xFFFFFFFFu
#define INVALID_FILE_SIZE 0xFFFFFFFFu

// What an open handle refers to (GetFileType).
#define FILE_TYPE_UNKNOWN 0x0000u
#define FILE_TYPE_DISK 0x0001u
#define FILE_TYPE_CHAR 0x0002u
#define FILE_TYPE_PIPE 0x0003u

// Security attributes carry a stand-in descriptor. With a null descriptor an
// object gets the default access (folders 0755, files 0644 after umask); the
// owner-only descriptor gives the creating user alone access (0700 / 0600),
// which is what the key folder and the key file need.
typedef struct _SECURITY_ATTRIBUTES {
    DWORD nLength;
    LPVOID lpSecurityDescriptor;
    BOOL bInheritHandle;
} SECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;
PLATFORM_API LPVOID kv_owner_only_security_descriptor(void);

typedef struct _FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
} FILETIME;

typedef struct _WIN32_FIND_DATAA {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD dwReserved0;
    DWORD dwReserved1;
    CHAR cFileName[MAX_PATH];
    CHAR cAlternateFileName[14];
} WIN32_FIND_DATAA, *LPWIN32_FIND_DATAA;

PLATFORM_API BOOL CreateDirectoryA(LPCSTR path, LPSECURITY_ATTRIBUTES sa);
PLATFORM_API BOOL RemoveDirectoryA(LPCSTR path);
// Symbolic links are reported with FILE_ATTRIBUTE_REPARSE_POINT added, as
// Windows reports them; the other bits describe the link's target.
PLATFORM_API DWORD GetFileAttributesA(LPCSTR path);
// FILE_ATTRIBUTE_READONLY clears the write bits; FILE_ATTRIBUTE_NORMAL gives
// the owner write access back. Like Windows, DeleteFileA refuses read-only files.
PLATFORM_API BOOL SetFileAttributesA(LPCSTR path, DWORD attributes);
PLATFORM_API BOOL DeleteFileA(LPCSTR path);
// Renames a file in one step: a reader of the new name sees the whole file or
// none. Without MOVEFILE_REPLACE_EXISTING an existing file of the new name is
// kept and the call fails with ERROR_ALREADY_EXISTS. MOVEFILE_WRITE_THROUGH
// returns only once the rename is on disk.
#define MOVEFILE_REPLACE_EXISTING 0x00000001u
#define MOVEFILE_WRITE_THROUGH 0x00000008u
PLATFORM_API BOOL MoveFileExA(LPCSTR existing, LPCSTR new_name, DWORD flags);
// Opening never waits for a peer, as on Windows: a FIFO or a device node in
// the machine root opens at once (or fails) and GetFileType tells it apart
// from a file on disk. Folders are refused.
PLATFORM_API HANDLE CreateFileA(LPCSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa,
                                DWORD disposition, DWORD flags, HANDLE template_file);
// FILE_TYPE_DISK for a regular file, FILE_TYPE_PIPE for a FIFO or socket,
// FILE_TYPE_CHAR for a character device, FILE_TYPE_UNKNOWN otherwise (an
// invalid handle also sets the last error).
PLATFORM_API DWORD GetFileType(HANDLE file);
PLATFORM_API BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD to_read, LPDWORD read, void* overlapped);
PLATFORM_API BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD to_write, LPDWORD written, void* overlapped);
// Returns once what was written through the handle is on disk.
PLATFORM_API BOOL FlushFileBuffers(HANDLE file);
PLATFORM_API DWORD GetFileSize(HANDLE file, LPDWORD size_high);
PLATFORM_API BOOL GetFileSizeEx(HANDLE file, PLARGE_INTEGER size);
// Closes files and the waitable handles of platform/win_sync.h.
PLATFORM_API BOOL CloseHandle(HANDLE handle);
// True when the open file is owned by the administrator (root) or by the
// calling user and nobody else may write it: the check that readers of secrets
// apply before they trust a file's content.
PLATFORM_API BOOL kv_file_is_private(HANDLE file);
// A private file is only as safe as the folders above it: whoever may write
// one of them can move the real folder aside and put one of their own in its
// place, holding a symbolic link to the real file (which then passes every
// check of the file itself) and nothing else that was beside it. TRUE when
// every folder from the machine root (or "/", for a path outside the root)
// down to the one holding `path` is a real folder, not a symbolic link,
// owned by root or by the account that runs this process and writable by
// nobody else (kv_owner_and_mode_private), and `path` itself, when it
// exists, is not a symbolic link. A folder above the file's own one may be writable by
// anyone when it is root's and sticky (as /tmp): nobody else can move an
// entry of root's or ours out of it; the file's own folder never, since
// whoever may add a file beside a SQLite database can plant its journal.
// The machine root's own name is configuration and is followed; its folder
// is checked. `path` is a Windows path, mapped as every file call maps it,
// or a native one. Otherwise FALSE, and `why` (when given) says where and
// what is wrong, as "the folder /m/ProgramData/Kivrel is writable by others
// than its owner (mode 0777)", "the folder /m/ProgramData/Kivrel/SeData is a
// symbolic link" or "the file /m/ProgramData/Kivrel/SeData/KivrelSeData is a
// symbolic link". The text is cut to fit `size`.
PLATFORM_API BOOL kv_path_is_private(const char* path, char* why, size_t size);

// Directory search. The pattern's last component may be "*" or "*.*" (every
// entry, "." and ".." included, as on Windows).
PLATFORM_API HANDLE FindFirstFileA(LPCSTR pattern, LPWIN32_FIND_DATAA data);
PLATFORM_API BOOL FindNextFileA(HANDLE find, LPWIN32_FIND_DATAA data);
PLATFORM_API BOOL FindClose(HANDLE find);

// Runtime-library calls on Windows paths.
PLATFORM_API char* _fullpath(char* absolute, const char* relative, size_t size);
PLATFORM_API FILE* kv_fopen(const char* path, const char* mode);

// ---- Shell folders ---------------------------------------------------------
#define CSIDL_COMMON_APPDATA 0x0023
#define CSIDL_SYSTEM 0x0025
#define SHGFP_TYPE_CURRENT 0
PLATFORM_API HRESULT SHGetFolderPathA(HWND owner, int folder, HANDLE token, DWORD flags, LPSTR path);
