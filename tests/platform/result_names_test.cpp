// The names of status values: every kind the stack prints, values carried
// inside an HRESULT, and values the table does not know.
#include <gtest/gtest.h>

#include <string>

#include "platform/result_names.h"
#include "platform/win_biometric.h"
#include "platform/windows.h"

namespace {

// Feeds tables of codes and expected strings to the text functions for HRESULTs, NTSTATUS values,
// Win32 errors and reject details. A value with a name prints as the name with its number in
// parentheses, and one without prints as the bare number. HRESULTs and NTSTATUS values show eight
// hex digits, while Win32 errors are decimal. The label in a row plays no part in the check and
// only tells which row of a loop failed.
struct hresult_row {
    const char* shows;
    HRESULT value;
    const char* text;
};

TEST(ResultNames, HresultsPrintWithTheirNames)
{
    // The wrapped rows show how the number is built: 4711 is 0x1267, so as a Win32 error inside an
    // HRESULT it becomes 0x80071267, and having no name it prints as that number alone.
    // E_INVALIDARG also has the wrapped Win32 shape, yet its own name must win over the
    // HRESULT_FROM_WIN32 form.
    const hresult_row rows[] = {
        {"success", S_OK, "S_OK (0x00000000)"},
        {"a generic failure", E_UNEXPECTED, "E_UNEXPECTED (0x8000FFFF)"},
        {"a refused capture", WINBIO_E_BAD_CAPTURE, "WINBIO_E_BAD_CAPTURE (0x80098008)"},
        {"nobody matched", WINBIO_E_UNKNOWN_ID, "WINBIO_E_UNKNOWN_ID (0x80098003)"},
        {"a missing record", WINBIO_E_DATABASE_NO_SUCH_RECORD, "WINBIO_E_DATABASE_NO_SUCH_RECORD (0x8009801B)"},
        {"the framework's informational code", WINBIO_I_MORE_DATA, "WINBIO_I_MORE_DATA (0x00090001)"},
        {"the crypto provider's", NTE_BAD_DATA, "NTE_BAD_DATA (0x80090005)"},
        {"a Win32 error with a name of its own", E_INVALIDARG, "E_INVALIDARG (0x80070057)"},
        {"a Win32 error inside", HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND),
         "HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) (0x80070002)"},
        {"a service error inside", HRESULT_FROM_WIN32(ERROR_SERVICE_DOES_NOT_EXIST),
         "HRESULT_FROM_WIN32(ERROR_SERVICE_DOES_NOT_EXIST) (0x80070424)"},
        {"an NTSTATUS inside", HRESULT_FROM_NT(STATUS_IO_TIMEOUT), "HRESULT_FROM_NT(STATUS_IO_TIMEOUT) (0xD00000B5)"},
        {"an unknown Win32 error inside", HRESULT_FROM_WIN32(4711), "0x80071267"},
        {"an unknown value", static_cast<HRESULT>(0x80041234), "0x80041234"},
    };
    for (const hresult_row& r : rows)
        EXPECT_STREQ(kv_hresult_text(r.value).text, r.text) << r.shows;
    EXPECT_STREQ(kv_hresult_name(E_FAIL), "E_FAIL");
    EXPECT_EQ(kv_hresult_name(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)), nullptr)
        << "the bare name is the table's own; the wrapped form is the text's";
}

// Holds the value as unsigned 32 bits so that one row type serves statuses, Win32 errors and
// reject details alike.
struct number_row {
    const char* shows;
    uint32_t value;
    const char* text;
};

TEST(ResultNames, NtstatusWin32AndRejectDetailsPrintWithTheirNames)
{
    const number_row statuses[] = {
        {"success", STATUS_SUCCESS, "STATUS_SUCCESS (0x00000000)"},
        {"a device gone", static_cast<uint32_t>(STATUS_DEVICE_REMOVED), "STATUS_DEVICE_REMOVED (0xC00002B6)"},
        {"unknown", 0xC0001234u, "0xC0001234"},
    };
    // The cast turns the unsigned bits of the row back into the type the function takes.
    for (const number_row& r : statuses)
        EXPECT_STREQ(kv_ntstatus_text(static_cast<NTSTATUS>(r.value)).text, r.text) << r.shows;

    // The service manager's errors, as a person starting services meets them.
    const number_row errors[] = {
        {"no such service", ERROR_SERVICE_DOES_NOT_EXIST, "ERROR_SERVICE_DOES_NOT_EXIST (1060)"},
        {"not running", ERROR_SERVICE_NOT_ACTIVE, "ERROR_SERVICE_NOT_ACTIVE (1062)"},
        {"running already", ERROR_SERVICE_ALREADY_RUNNING, "ERROR_SERVICE_ALREADY_RUNNING (1056)"},
        {"registered already", ERROR_SERVICE_EXISTS, "ERROR_SERVICE_EXISTS (1073)"},
        {"started by hand", ERROR_FAILED_SERVICE_CONTROLLER_CONNECT, "ERROR_FAILED_SERVICE_CONTROLLER_CONNECT (1063)"},
        {"success", ERROR_SUCCESS, "ERROR_SUCCESS (0)"},
        {"unknown", 4711, "4711"},
    };
    for (const number_row& r : errors)
        EXPECT_STREQ(kv_win32_error_text(r.value).text, r.text) << r.shows;

    // A liveness refusal is 0xA00000 plus the score, and the score may be 65536 itself: 1234 is
    // 0x4D2 and gives 0xA004D2, 65536 gives 0xA10000, and one more falls out of the range and
    // prints as plain 10551297.
    const number_row details[] = {
        {"none", 0, "none (0)"},
        {"a duplicate hint", WINBIO_FP_TOO_RIGHT, "WINBIO_FP_TOO_RIGHT (4)"},
        {"a poor image", WINBIO_FP_POOR_QUALITY, "WINBIO_FP_POOR_QUALITY (7)"},
        {"a liveness refusal", 0xA00000u | 1234u, "spoof, liveness score 1234 (0xA004D2)"},
        {"the highest liveness score", 0xA00000u + 65536u, "spoof, liveness score 65536 (0xA10000)"},
        {"past the liveness scores", 0xA00000u + 65537u, "10551297"},
        {"unknown", 99, "99"},
    };
    for (const number_row& r : details)
        EXPECT_STREQ(kv_reject_detail_text(r.value).text, r.text) << r.shows;
}

} // namespace
