// The name table of the status values (platform/result_names.h). Every row
// is made from the macro that defines the value, so a name cannot drift
// from its number.
#include <cstdio>

#include "platform/result_names.h"
#include "platform/win_biometric.h"
#include "platform/win_biometric_engine.h"
#include "platform/win_service.h"
#include "platform/win_status.h"

namespace {

// Turns numeric status codes into text: a bare macro name, or a name with its number. Four
// constant tables pair values with names, and one linear search serves them; it yields null for an
// unlisted value, and the text functions then fall back to the number. An HRESULT gets a second
// chance, since it may wrap an NTSTATUS or a Win32 error whose name sits in another table. Results
// come back by value or as pointers to string literals, so callers free nothing and no mutable
// state is shared.
struct code_name {
    // Held unsigned so that signed HRESULT and NTSTATUS codes compare bit for bit with DWORD ones.
    uint32_t value;
    const char* name;
};

// #x takes the argument as spelled, before expansion, so KV_CODE(E_FAIL) gives the value
// 0x80004005 and the text "E_FAIL". Calling it through another macro would put the expanded number
// in the text. The cast is needed because a negative constant may not narrow to uint32_t inside
// braces.
#define KV_CODE(x) {static_cast<uint32_t>(x), #x}

// Searched before an HRESULT is unpacked, so E_INVALIDARG (0x80070057) prints under its own name
// although it has the shape of a wrapped Win32 error 87.
const code_name kHresults[] = {
    KV_CODE(S_OK),
    KV_CODE(S_FALSE),
    KV_CODE(E_NOTIMPL),
    KV_CODE(E_POINTER),
    KV_CODE(E_ABORT),
    KV_CODE(E_FAIL),
    KV_CODE(E_UNEXPECTED),
    KV_CODE(E_OUTOFMEMORY),
    KV_CODE(E_INVALIDARG),
    KV_CODE(WINBIO_I_MORE_DATA),
    KV_CODE(WINBIO_E_UNSUPPORTED_FACTOR),
    KV_CODE(WINBIO_E_INVALID_UNIT),
    KV_CODE(WINBIO_E_UNKNOWN_ID),
    KV_CODE(WINBIO_E_CANCELED),
    KV_CODE(WINBIO_E_NO_MATCH),
    KV_CODE(WINBIO_E_CAPTURE_ABORTED),
    KV_CODE(WINBIO_E_ENROLLMENT_IN_PROGRESS),
    KV_CODE(WINBIO_E_BAD_CAPTURE),
    KV_CODE(WINBIO_E_INVALID_CONTROL_CODE),
    KV_CODE(WINBIO_E_DATA_COLLECTION_IN_PROGRESS),
    KV_CODE(WINBIO_E_UNSUPPORTED_DATA_FORMAT),
    KV_CODE(WINBIO_E_UNSUPPORTED_DATA_TYPE),
    KV_CODE(WINBIO_E_UNSUPPORTED_PURPOSE),
    KV_CODE(WINBIO_E_INVALID_DEVICE_STATE),
    KV_CODE(WINBIO_E_DEVICE_BUSY),
    KV_CODE(WINBIO_E_DATABASE_CANT_CREATE),
    KV_CODE(WINBIO_E_DATABASE_CANT_OPEN),
    KV_CODE(WINBIO_E_DATABASE_CANT_CLOSE),
    KV_CODE(WINBIO_E_DATABASE_CANT_ERASE),
    KV_CODE(WINBIO_E_DATABASE_CANT_FIND),
    KV_CODE(WINBIO_E_DATABASE_ALREADY_EXISTS),
    KV_CODE(WINBIO_E_DATABASE_FULL),
    KV_CODE(WINBIO_E_DATABASE_LOCKED),
    KV_CODE(WINBIO_E_DATABASE_CORRUPTED),
    KV_CODE(WINBIO_E_DATABASE_NO_SUCH_RECORD),
    KV_CODE(WINBIO_E_DUPLICATE_ENROLLMENT),
    KV_CODE(WINBIO_E_DATABASE_READ_ERROR),
    KV_CODE(WINBIO_E_DATABASE_WRITE_ERROR),
    KV_CODE(WINBIO_E_DATABASE_NO_RESULTS),
    KV_CODE(WINBIO_E_DATABASE_NO_MORE_RECORDS),
    KV_CODE(WINBIO_E_DATABASE_EOF),
    KV_CODE(WINBIO_E_DATABASE_BAD_INDEX_VECTOR),
    KV_CODE(WINBIO_E_NO_CAPTURE_DATA),
    KV_CODE(WINBIO_E_INVALID_KEY_IDENTIFIER),
    KV_CODE(WINBIO_E_KEY_CREATION_FAILED),
    KV_CODE(WINBIO_E_KEY_IDENTIFIER_BUFFER_TOO_SMALL),
    KV_CODE(NTE_BAD_KEY),
    KV_CODE(NTE_BAD_DATA),
    KV_CODE(NTE_NO_MEMORY),
    KV_CODE(NTE_BAD_FLAGS),
    KV_CODE(NTE_BAD_KEYSET),
    KV_CODE(NTE_INVALID_HANDLE),
    KV_CODE(NTE_INVALID_PARAMETER),
    KV_CODE(NTE_NOT_SUPPORTED),
    KV_CODE(NTE_INTERNAL_ERROR),
};

// Serves plain NTSTATUS values and those wrapped in an HRESULT, so a row added here names both
// forms.
const code_name kNtstatuses[] = {
    KV_CODE(STATUS_SUCCESS),
    KV_CODE(STATUS_TIMEOUT),
    KV_CODE(STATUS_PENDING),
    KV_CODE(STATUS_BUFFER_OVERFLOW),
    KV_CODE(STATUS_DEVICE_BUSY),
    KV_CODE(STATUS_NO_MORE_ENTRIES),
    KV_CODE(STATUS_UNSUCCESSFUL),
    KV_CODE(STATUS_NOT_IMPLEMENTED),
    KV_CODE(STATUS_INVALID_HANDLE),
    KV_CODE(STATUS_INVALID_PARAMETER),
    KV_CODE(STATUS_NO_SUCH_DEVICE),
    KV_CODE(STATUS_INVALID_DEVICE_REQUEST),
    KV_CODE(STATUS_NO_MEMORY),
    KV_CODE(STATUS_ACCESS_DENIED),
    KV_CODE(STATUS_BUFFER_TOO_SMALL),
    KV_CODE(STATUS_DATA_OVERRUN),
    KV_CODE(STATUS_DELETE_PENDING),
    KV_CODE(STATUS_INSUFFICIENT_RESOURCES),
    KV_CODE(STATUS_DEVICE_NOT_CONNECTED),
    KV_CODE(STATUS_MEMORY_NOT_ALLOCATED),
    KV_CODE(STATUS_DEVICE_NOT_READY),
    KV_CODE(STATUS_IO_TIMEOUT),
    KV_CODE(STATUS_NOT_SUPPORTED),
    KV_CODE(STATUS_CANCELLED),
    KV_CODE(STATUS_INVALID_ADDRESS),
    KV_CODE(STATUS_INVALID_DEVICE_STATE),
    KV_CODE(STATUS_INVALID_BUFFER_SIZE),
    KV_CODE(STATUS_NOT_FOUND),
    KV_CODE(STATUS_DEVICE_REMOVED),
};

// Also searched with the low 16 bits of an HRESULT; a row above 0xFFFF could not be reached that
// way.
const code_name kWin32Errors[] = {
    KV_CODE(ERROR_SUCCESS),
    KV_CODE(ERROR_INVALID_FUNCTION),
    KV_CODE(ERROR_FILE_NOT_FOUND),
    KV_CODE(ERROR_PATH_NOT_FOUND),
    KV_CODE(ERROR_ACCESS_DENIED),
    KV_CODE(ERROR_INVALID_HANDLE),
    KV_CODE(ERROR_NOT_ENOUGH_MEMORY),
    KV_CODE(ERROR_INVALID_DATA),
    KV_CODE(ERROR_OUTOFMEMORY),
    KV_CODE(ERROR_NO_MORE_FILES),
    KV_CODE(ERROR_NOT_READY),
    KV_CODE(ERROR_BAD_COMMAND),
    KV_CODE(ERROR_WRITE_FAULT),
    KV_CODE(ERROR_READ_FAULT),
    KV_CODE(ERROR_GEN_FAILURE),
    KV_CODE(ERROR_SHARING_VIOLATION),
    KV_CODE(ERROR_HANDLE_EOF),
    KV_CODE(ERROR_NOT_SUPPORTED),
    KV_CODE(ERROR_FILE_EXISTS),
    KV_CODE(ERROR_INVALID_PARAMETER),
    KV_CODE(ERROR_SEM_TIMEOUT),
    KV_CODE(ERROR_INSUFFICIENT_BUFFER),
    KV_CODE(ERROR_INVALID_NAME),
    KV_CODE(ERROR_MOD_NOT_FOUND),
    KV_CODE(ERROR_PROC_NOT_FOUND),
    KV_CODE(ERROR_DIR_NOT_EMPTY),
    KV_CODE(ERROR_ALREADY_EXISTS),
    KV_CODE(ERROR_FILENAME_EXCED_RANGE),
    KV_CODE(ERROR_MORE_DATA),
    KV_CODE(ERROR_MR_MID_NOT_FOUND),
    KV_CODE(ERROR_INVALID_ADDRESS),
    KV_CODE(ERROR_OPERATION_ABORTED),
    KV_CODE(ERROR_IO_INCOMPLETE),
    KV_CODE(ERROR_IO_PENDING),
    KV_CODE(ERROR_BADKEY),
    KV_CODE(ERROR_SERVICE_REQUEST_TIMEOUT),
    KV_CODE(ERROR_SERVICE_ALREADY_RUNNING),
    KV_CODE(ERROR_SERVICE_DISABLED),
    KV_CODE(ERROR_SERVICE_DOES_NOT_EXIST),
    KV_CODE(ERROR_SERVICE_CANNOT_ACCEPT_CTRL),
    KV_CODE(ERROR_SERVICE_NOT_ACTIVE),
    KV_CODE(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT),
    KV_CODE(ERROR_SERVICE_EXISTS),
    KV_CODE(ERROR_IO_DEVICE),
    KV_CODE(ERROR_DEVICE_NOT_CONNECTED),
    KV_CODE(ERROR_NOT_FOUND),
    KV_CODE(ERROR_UNKNOWN_REVISION),
    KV_CODE(ERROR_NONE_MAPPED),
    KV_CODE(ERROR_INVALID_SECURITY_DESCR),
    KV_CODE(ERROR_NO_SYSTEM_RESOURCES),
    KV_CODE(ERROR_DEVICE_REMOVED),
    KV_CODE(ERROR_INVALID_USER_BUFFER),
    KV_CODE(ERROR_RESOURCE_DATA_NOT_FOUND),
    KV_CODE(ERROR_RESOURCE_TYPE_NOT_FOUND),
    KV_CODE(ERROR_RESOURCE_NAME_NOT_FOUND),
};

// kv_reject_detail_text tries this table before its other readings, so a row with a value between
// 0xA00000 and 0xA10000 would hide a liveness score.
const code_name kRejectDetails[] = {
    KV_CODE(WINBIO_FP_TOO_HIGH),
    KV_CODE(WINBIO_FP_TOO_LOW),
    KV_CODE(WINBIO_FP_TOO_LEFT),
    KV_CODE(WINBIO_FP_TOO_RIGHT),
    KV_CODE(WINBIO_FP_TOO_FAST),
    KV_CODE(WINBIO_FP_TOO_SLOW),
    KV_CODE(WINBIO_FP_POOR_QUALITY),
    KV_CODE(WINBIO_FP_TOO_SKEWED),
    KV_CODE(WINBIO_FP_TOO_SHORT),
    KV_CODE(WINBIO_FP_MERGE_FAILURE),
};

#undef KV_CODE

// A liveness refusal carries the model's score (0 to 65536) with 0xA00000 set.
constexpr uint32_t kSpoofMark = 0xA00000;
// Inclusive, so marked values run from 0xA00000 to 0xA10000. The top score needs bit 16, which the
// mark leaves clear, and subtracting the mark gives the score back.
constexpr uint32_t kSpoofScoreMax = 65536;

// N is deduced from the array itself, so adding a row needs no count kept in step. The scan stops
// at the first match: where two macros share a number, the earlier row gives the name.
template <size_t N>
const char* lookup(const code_name (&table)[N], uint32_t value)
{
    for (const code_name& row : table)
        if (row.value == value)
            return row.name;
    // Null means the value is unlisted, not that it is invalid; callers must test for it before
    // printing.
    return nullptr;
}

// "NAME (number)", or the number alone for a value without a name.
kv_code_text named(const char* name, const char* number)
{
    // snprintf ends the text with a null within the buffer, so a name that is too long is cut
    // short.
    kv_code_text out{};
    if (name)
        snprintf(out.text, sizeof out.text, "%s (%s)", name, number);
    else
        snprintf(out.text, sizeof out.text, "%s", number);
    return out;
}

} // namespace

const char* kv_hresult_name(HRESULT value) { return lookup(kHresults, static_cast<uint32_t>(value)); }

const char* kv_ntstatus_name(NTSTATUS value) { return lookup(kNtstatuses, static_cast<uint32_t>(value)); }

const char* kv_win32_error_name(DWORD value) { return lookup(kWin32Errors, value); }

const char* kv_reject_detail_name(ULONG detail) { return lookup(kRejectDetails, detail); }

// Tries three readings in turn: the code's own name, the NTSTATUS or Win32 error packed inside it,
// then the bare number.
kv_code_text kv_hresult_text(HRESULT value)
{
    kv_code_text out{};
    const uint32_t bits = static_cast<uint32_t>(value);
    const char* name = kv_hresult_name(value);
    const char* inner = nullptr;
    const char* wrapper = nullptr;
    // A failure with the NT bit carries an NTSTATUS; one of facility 7 a
    // Win32 error in its low word.
    if (!name && (bits & FACILITY_NT_BIT)) {
        // Clearing the bit undoes the wrapping: 0xD00000B5 becomes 0xC00000B5, which prints as
        // HRESULT_FROM_NT(STATUS_IO_TIMEOUT) (0xD00000B5). The number shown stays that of the
        // HRESULT.
        inner = kv_ntstatus_name(static_cast<NTSTATUS>(bits & ~FACILITY_NT_BIT));
        wrapper = "HRESULT_FROM_NT";
    } else if (!name && (bits & 0x80000000u) && ((bits >> 16) & 0x7FFu) == FACILITY_WIN32) {
        // For 0x80070005 the top bit is set, the facility (0x8007 & 0x7FF) is 7 and the low word
        // is 5, giving HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED) (0x80070005).
        inner = kv_win32_error_name(bits & 0xFFFFu);
        wrapper = "HRESULT_FROM_WIN32";
    }
    // wrapper can be set while inner is still null, when the packed code is unlisted; testing
    // inner then leaves the wrapper out and prints the number alone.
    if (name)
        snprintf(out.text, sizeof out.text, "%s (0x%08X)", name, bits);
    else if (inner)
        snprintf(out.text, sizeof out.text, "%s(%s) (0x%08X)", wrapper, inner, bits);
    else
        snprintf(out.text, sizeof out.text, "0x%08X", bits);
    return out;
}

kv_code_text kv_ntstatus_text(NTSTATUS value)
{
    // Eight hex digits with 0x and the ending null take 11 bytes.
    char number[16];
    snprintf(number, sizeof number, "0x%08X", static_cast<uint32_t>(value));
    return named(kv_ntstatus_name(value), number);
}

kv_code_text kv_win32_error_text(DWORD value)
{
    char number[16];
    // Decimal, unlike the NTSTATUS form: 5 gives ERROR_ACCESS_DENIED (5). The largest DWORD has
    // ten digits, which fits with its null.
    snprintf(number, sizeof number, "%u", value);
    return named(kv_win32_error_name(value), number);
}

kv_code_text kv_reject_detail_text(ULONG detail)
{
    // A detail of 0xA08000 has no name, is not zero and lies in the marked range, so it prints as
    // spoof, liveness score 32768 (0xA08000). 0xA10001 is one past the range and prints as plain
    // 10551297. The lower bound is tested first so that the unsigned subtraction cannot wrap.
    kv_code_text out{};
    if (const char* name = kv_reject_detail_name(detail))
        snprintf(out.text, sizeof out.text, "%s (%u)", name, detail);
    else if (detail == 0)
        snprintf(out.text, sizeof out.text, "none (0)");
    else if (detail >= kSpoofMark && detail - kSpoofMark <= kSpoofScoreMax)
        snprintf(out.text, sizeof out.text, "spoof, liveness score %u (0x%X)", detail - kSpoofMark, detail);
    else
        snprintf(out.text, sizeof out.text, "%u", detail);
    return out;
}
