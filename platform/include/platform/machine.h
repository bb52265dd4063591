// Controls of the stand-in machine itself: its root folder, the mapping of
// Windows paths onto it, and its clock. Tests and the host programs use these;
// the deliverables only see the Windows calls.
#pragma once

#include "platform/win_types.h"

// ---- Machine root -----------------------------------------------------------
// One folder stands for the machine. It is KIVREL_ROOT when set, otherwise
// "$HOME/.kivrel-machine" (or "/tmp/kivrel-machine" without HOME). Drive
// paths ("C:\ProgramData\Kivrel") map to "<root>/ProgramData/Kivrel" whatever
// the drive letter; "\" becomes "/" and doubled separators collapse. Native
// absolute paths ("/tmp/x") and relative paths are used as they are, with
// "\" turned into "/".
PLATFORM_API const char* kv_root(void);
// Switches the root (tests give each case a fresh one); null goes back to the
// default. Returns FALSE when the path is longer than the platform allows.
PLATFORM_API BOOL kv_set_root(const char* root);
// Maps a Windows path into `out` (capacity `size`). Returns FALSE and sets
// ERROR_FILENAME_EXCED_RANGE when the mapped path does not fit: a path is
// refused, never cut.
PLATFORM_API BOOL kv_map_path(const char* windows_path, char* out, size_t size);
#define KV_PATH_CAPACITY 4096

// ---- Files that decide over secrets ---------------------------------------------------
// The check a file (or the folder holding one) must pass before what it
// holds is trusted with the machine's secrets or decides over them (the key
// file, the firmware folder's files, the template database): owned by the
// administrator (root) or by the account that runs this process (the
// service's), and nobody else may write it. TRUE when a file of this owner
// (uid) and mode passes; otherwise FALSE, and `why` (when given) says what
// is wrong, as "owned by another account (uid 1000)" or "writable by others
// than its owner (mode 0666)".
PLATFORM_API BOOL kv_owner_and_mode_private(unsigned owner, unsigned mode, char* why, size_t size);

// ---- Clock --------------------------------------------------------------------
// By default the clock is the monotonic system clock and Sleep really sleeps.
// A test can switch to a manual clock: time stands still until the test steps
// it, and Sleep advances it by the requested time at once.
// Timed waits (platform/win_sync.h) measure their timeout on the same clock.
PLATFORM_API void kv_clock_use_manual(BOOL manual);
PLATFORM_API void kv_clock_advance_ms(ULONGLONG milliseconds);
PLATFORM_API ULONGLONG kv_clock_now_us(void);
// Moves the clock forward at once by `milliseconds`, as if that much time
// had passed while the machine was idle (a host playing a user's day moves
// it between two touches): the running clock jumps and runs on from there,
// and a timed wait under way ends at once when the jump passes its deadline.
// On the manual clock it is a step (kv_clock_advance_ms).
PLATFORM_API void kv_clock_skip_ms(ULONGLONG milliseconds);
