// The file-backed registry: the driver's firmware-update value and the
// rules of the calls around it.
#include <gtest/gtest.h>

#include "platform/win_registry.h"

namespace {

constexpr const char* kServiceKey = "SYSTEM\\CurrentControlSet\\Services\\Kivrel";

// Opens the key, reads one value and closes the key again, with the status of the last step in
// `result`. On failure the return value is normally still the 0xDEADBEEF filler, so callers should
// look at `result` first.
DWORD read_dword(const char* key, const char* name, LONG* result)
{
    HKEY k = nullptr;
    DWORD value = 0xDEADBEEF, type = 0, size = sizeof value;
    *result = RegOpenKeyExA(HKEY_LOCAL_MACHINE, key, 0, KEY_READ, &k);
    if (*result != ERROR_SUCCESS)
        return value;
    *result = RegQueryValueExA(k, name, nullptr, &type, reinterpret_cast<LPBYTE>(&value), &size);
    // The type is checked only after a successful read; otherwise it may not have been filled in.
    EXPECT_TRUE(*result != ERROR_SUCCESS || type == REG_DWORD);
    RegCloseKey(k);
    return value;
}

TEST(Registry, MissingKeyAndValueAreNotFound)
{
    LONG result;
    // The same error is expected twice for different reasons: first the key itself is missing,
    // then the key exists but holds no such value.
    read_dword(kServiceKey, "FirmwareUpdate", &result);
    EXPECT_EQ(result, ERROR_FILE_NOT_FOUND);
    HKEY k;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kServiceKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(k);
    read_dword(kServiceKey, "FirmwareUpdate", &result);
    EXPECT_EQ(result, ERROR_FILE_NOT_FOUND);
}

TEST(Registry, DwordWrittenIsReadBackAnyCaseAndSurvivesInTheFile)
{
    HKEY k;
    DWORD disposition = 0;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kServiceKey, 0, nullptr, 0, KEY_WRITE, nullptr, &k, &disposition),
              ERROR_SUCCESS);
    // Tells a new key from one that was merely opened, so the test also relies on starting with no
    // such key.
    EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
    DWORD flow = 0xB0;
    ASSERT_EQ(RegSetValueExA(k, "FirmwareUpdate", 0, REG_DWORD, reinterpret_cast<BYTE*>(&flow), 4), ERROR_SUCCESS);
    RegCloseKey(k);
    LONG result;
    // The read opens the key afresh after the writing handle was closed. It also differs in case
    // for both key and value, and adds a trailing backslash to the path.
    EXPECT_EQ(read_dword("system\\currentcontrolset\\services\\KIVREL\\", "firmwareupdate", &result), 0xB0u);
    EXPECT_EQ(result, ERROR_SUCCESS);
    // Resetting the value, as the firmware flow does after an update.
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kServiceKey, 0, KEY_WRITE, &k), ERROR_SUCCESS);
    // Writing again under the same name must replace the 0xB0, not add a second value beside it.
    flow = 0;
    ASSERT_EQ(RegSetValueExA(k, "FirmwareUpdate", 0, REG_DWORD, reinterpret_cast<BYTE*>(&flow), 4), ERROR_SUCCESS);
    RegCloseKey(k);
    EXPECT_EQ(read_dword(kServiceKey, "FirmwareUpdate", &result), 0u);
}

TEST(Registry, AccessRightsOfTheHandleAreEnforced)
{
    HKEY k;
    // Creating the key works with read rights alone; the limit applies to what the returned handle
    // may do afterwards.
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kServiceKey, 0, nullptr, 0, KEY_READ, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    DWORD v = 1;
    EXPECT_EQ(RegSetValueExA(k, "X", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4), ERROR_ACCESS_DENIED);
    RegCloseKey(k);
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kServiceKey, 0, KEY_WRITE, &k), ERROR_SUCCESS);
    DWORD size = 4;
    // No value "X" was ever stored, since the write above was refused. Getting ERROR_ACCESS_DENIED
    // and not ERROR_FILE_NOT_FOUND shows that rights are checked before the lookup.
    EXPECT_EQ(RegQueryValueExA(k, "X", nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &size), ERROR_ACCESS_DENIED);
    RegCloseKey(k);
}

TEST(Registry, SmallBufferGetsTheSizeNeeded)
{
    HKEY k;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kServiceKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    // Twelve characters and the terminator make 13 bytes, the size both queries below must report.
    const char text[] = "KRM-4720.bin";
    ASSERT_EQ(RegSetValueExA(k, "Image", 0, REG_SZ, reinterpret_cast<const BYTE*>(text), sizeof text), ERROR_SUCCESS);
    BYTE small[4];
    DWORD size = sizeof small, type = 0;
    // The buffer has 4 bytes for a value of 13, so the call fails and replaces `size` with 13.
    EXPECT_EQ(RegQueryValueExA(k, "Image", nullptr, &type, small, &size), ERROR_MORE_DATA);
    EXPECT_EQ(size, sizeof text);
    // A null buffer asks for the size alone and counts as success, unlike a buffer that is too
    // small.
    size = 0;
    EXPECT_EQ(RegQueryValueExA(k, "Image", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, sizeof text);
    EXPECT_EQ(type, REG_SZ);
    // The first delete finds the value despite the different case; the second, in the original
    // spelling, shows that it is gone.
    EXPECT_EQ(RegDeleteValueA(k, "image"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteValueA(k, "Image"), ERROR_FILE_NOT_FOUND);
    RegCloseKey(k);
}

TEST(Registry, BadHandlesAndValuesAreRefused)
{
    // A made-up number that no open call returned; both querying and closing must reject it.
    HKEY bogus = reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x1234));
    DWORD v = 0, size = 4;
    EXPECT_EQ(RegQueryValueExA(bogus, "X", nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &size), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegCloseKey(bogus), ERROR_INVALID_HANDLE);
    HKEY k;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\T", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    // A REG_DWORD has to be exactly 4 bytes, so 3 are refused. In the next call the length is
    // right and the line break in the name is what gets refused.
    EXPECT_EQ(RegSetValueExA(k, "A", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 3), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegSetValueExA(k, "line\nbreak", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4), ERROR_INVALID_PARAMETER);
    RegCloseKey(k);
}

} // namespace
