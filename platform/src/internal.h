// Private helpers of the stand-in platform.
#pragma once

#include <cstdint>
#include <string>

#include "platform/win_base.h"

namespace kv {

// Every handle the platform gives out starts with this header, so that
// CloseHandle can tell what it closes and refuse what it never gave out.
enum class ObjectKind : uint32_t { file = 1, find = 2, event_source = 3, event = 4, thread = 5 };
constexpr uint32_t kObjectMagic = 0x4B564F42; // "KVOB"

struct Object {
    uint32_t magic = kObjectMagic;
    ObjectKind kind;
    explicit Object(ObjectKind k) : kind(k) {}
};

// Returns the object behind `handle` when it is a live object of that kind.
Object* object_of(HANDLE handle, ObjectKind kind);

// errno of a failed system call as a Win32 error code.
DWORD win32_error_from_errno(int err);
// Sets the last error from errno and returns FALSE, for one-line failure paths.
BOOL fail_errno();
BOOL fail(DWORD win32_error);

// Maps a Windows path; sets the last error and returns false when it cannot.
bool map_path(const char* windows_path, std::string& out);

// Creates a folder and its missing parents with the given mode.
bool make_dirs(const std::string& path, unsigned mode);

// Fills the buffer from the system's random source; false when it fails.
bool random_bytes(void* buffer, size_t size);

} // namespace kv
