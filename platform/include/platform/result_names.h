// Names of the status values the stack reports, for people who read its
// output: HRESULTs (the biometric framework's, the crypto provider's, and
// Win32 errors and NTSTATUS values carried in an HRESULT), NTSTATUS values,
// Win32 error codes (the service manager's among them) and the fingerprint
// reject details. The names are the platform's own for the same values; a
// value this table does not know prints as a number alone.
#pragma once

#include "platform/win_types.h"

// The bare name ("E_UNEXPECTED"), or null for a value without one.
PLATFORM_API const char* kv_hresult_name(HRESULT value);
PLATFORM_API const char* kv_ntstatus_name(NTSTATUS value);
PLATFORM_API const char* kv_win32_error_name(DWORD value);
PLATFORM_API const char* kv_reject_detail_name(ULONG detail);

// A value with its name, ready for a line of output:
//   HRESULT   "E_UNEXPECTED (0x8000FFFF)",
//             "HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) (0x80070002)",
//             "0x80041234" when it has no name;
//   NTSTATUS  "STATUS_IO_TIMEOUT (0xC00000B5)";
//   Win32     "ERROR_SERVICE_DOES_NOT_EXIST (1060)", "4711" without a name;
//   reject    "WINBIO_FP_TOO_RIGHT (4)", a liveness refusal
//             "spoof, liveness score 1234 (0xA004D2)", "none (0)".
struct kv_code_text {
    char text[96];
};
PLATFORM_API kv_code_text kv_hresult_text(HRESULT value);
PLATFORM_API kv_code_text kv_ntstatus_text(NTSTATUS value);
PLATFORM_API kv_code_text kv_win32_error_text(DWORD value);
PLATFORM_API kv_code_text kv_reject_detail_text(ULONG detail);
