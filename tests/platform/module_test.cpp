// Modules: loading by path and by name from the system folder, exports,
// resources, and the built-in system modules.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/win_module.h"
#include "platform/win_wts.h"
#include "support/test_support.h"

namespace {

// Places the test module into the machine's system folder under `name`.
void install(const char* name)
{
    // The copy is made without an overwrite option, so it throws when `name` is already in the
    // folder. The two callers therefore use different names.
    std::string folder = kvtest::native("C:\\Windows\\System32");
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(TEST_RESOURCE_MODULE, folder + "/" + name);
}

TEST(Modules, LoadByNameFromTheSystemFolderAndCallAnExport)
{
    install("testmod.dll");
    HMODULE m = LoadLibraryA("testmod.dll");
    ASSERT_NE(m, nullptr);
    auto answer = reinterpret_cast<int (*)()>(GetProcAddress(m, "test_module_answer"));
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer(), 42);
    // The error code has to be read straight after the failed lookup, before another call can
    // replace it.
    EXPECT_EQ(GetProcAddress(m, "no_such_export"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
    EXPECT_TRUE(FreeLibrary(m));
    EXPECT_FALSE(FreeLibrary(m)) << "a freed handle is not valid any more";
}

TEST(Modules, MissingModuleFails)
{
    EXPECT_EQ(LoadLibraryA("nosuch.dll"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
    EXPECT_EQ(LoadLibraryA("C:\\Windows\\System32\\drivers\\UMDF\\nosuch.dll"), nullptr);
}

TEST(Modules, SystemDirectoryFitsOrSaysWhatItNeeds)
{
    char path[260];
    // On success the result leaves out the terminator: the path has 19 characters. With a buffer
    // of 5 the call returns 20 instead, the size needed with the terminator.
    UINT n = GetSystemDirectoryA(path, sizeof path);
    EXPECT_EQ(std::string(path), "C:\\Windows\\System32");
    EXPECT_EQ(n, 19u);
    EXPECT_EQ(GetSystemDirectoryA(path, 5), 20u);
}

TEST(Resources, FoundByTypeAndIdentifierWithTheirBytes)
{
    install("fw.dll");
    char system[260];
    GetSystemDirectoryA(system, sizeof system);
    HMODULE m = LoadLibraryA((std::string(system) + "\\fw.dll").c_str());
    ASSERT_NE(m, nullptr);
    HRSRC r = FindResourceA(m, MAKEINTRESOURCEA(101), "BIN");
    ASSERT_NE(r, nullptr);
    HGLOBAL g = LoadResource(m, r);
    ASSERT_NE(g, nullptr);
    const char* data = static_cast<const char*>(LockResource(g));
    std::vector<unsigned char> expected = kvtest::read_file(TEST_RESOURCE_BLOB);
    // The sizes must match before the next check, which reads expected.size() bytes from the
    // locked pointer and would otherwise run past a shorter resource.
    ASSERT_EQ(SizeofResource(m, r), expected.size());
    EXPECT_EQ(std::string(data, expected.size()), std::string(expected.begin(), expected.end()));
    EXPECT_NE(FindResourceA(m, MAKEINTRESOURCEA(7), "bin"), nullptr) << "types compare without case";
    // The two failures are told apart by what is missing. "BIN" exists but has no 102, so the name
    // is reported; "RCDATA" is not there at all, so the type is.
    EXPECT_EQ(FindResourceA(m, MAKEINTRESOURCEA(102), "BIN"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_NAME_NOT_FOUND));
    EXPECT_EQ(FindResourceA(m, MAKEINTRESOURCEA(101), "RCDATA"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_TYPE_NOT_FOUND));
    FreeLibrary(m);
}

TEST(Modules, BuiltInSessionModuleLoadsWithoutAFileAndCanBeHidden)
{
    HMODULE m = LoadLibraryA("wtsapi32.dll");
    ASSERT_NE(m, nullptr);
    EXPECT_NE(GetProcAddress(m, "WTSQuerySessionInformationW"), nullptr);
    EXPECT_NE(GetProcAddress(m, "WTSFreeMemory"), nullptr);
    EXPECT_EQ(FindResourceA(m, MAKEINTRESOURCEA(101), "BIN"), nullptr);
    FreeLibrary(m);
    // Hiding in upper case and showing again in lower case both act on the same module, so the
    // name is matched without case. The second call also has to run before the last load, which
    // proves that a full path reaches the built-in module too.
    kv_module_hide_builtin("WTSAPI32.DLL", TRUE);
    EXPECT_EQ(LoadLibraryA("wtsapi32.dll"), nullptr);
    kv_module_hide_builtin("wtsapi32.dll", FALSE);
    m = LoadLibraryA("C:\\Windows\\System32\\wtsapi32.dll");
    EXPECT_NE(m, nullptr);
    FreeLibrary(m);
}

} // namespace
