/*
 * Calls the Windows file, path, search, clock and status functions on a POSIX file system and
 * checks both what they return and which last error they leave. Drive paths such as "C:\Data" land
 * under kvtest::root(), so a test can arrange a file natively with mkdir, chmod or symlink and
 * then ask about it by its Windows name, or the other way round. The tests use fixed names
 * directly under that root and mostly leave them behind, so they rely on finding none of them
 * there at the start. The larger tables run as parameterised tests, one case for each row.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <string>

#include "platform/windows.h"
#include "support/test_support.h"

namespace {

// A row sets one of the two expectations: the suffix for a path that moves under the root, the
// plain text for one that only has its separators changed or passes as it is.
struct MappingCase {
    const char* name;
    const char* windows_path;
    const char* expected_suffix; // after the root; null: the path as it stands
    const char* expected_plain;
};

class PathMapping : public ::testing::TestWithParam<MappingCase> {};

TEST_P(PathMapping, MapsOntoTheRoot)
{
    const MappingCase& c = GetParam();
    char out[KV_PATH_CAPACITY];
    ASSERT_TRUE(kv_map_path(c.windows_path, out, sizeof out));
    // The drive letter is dropped and not turned into a folder: "d:\x" becomes the root plus "/x",
    // just where "C:\x" would go. "/tmp/x" and the relative "dir\file.txt" get no root in front.
    std::string expected = c.expected_suffix ? kvtest::root() + c.expected_suffix : c.expected_plain;
    EXPECT_EQ(out, expected);
}

// The row's name becomes part of the test's name, where GoogleTest takes only letters, digits and
// underscores; a new row must keep to those and be unique.
INSTANTIATE_TEST_SUITE_P(
    Table, PathMapping,
    ::testing::Values(MappingCase{"drive", "C:\\ProgramData\\Kivrel", "/ProgramData/Kivrel", nullptr},
                      MappingCase{"other_drive", "d:\\x", "/x", nullptr},
                      MappingCase{"doubled_separator", "C:\\ProgramData\\Kivrel\\\\SeData", "/ProgramData/Kivrel/SeData",
                                  nullptr},
                      MappingCase{"mixed_separators", "C:/a\\/b", "/a/b", nullptr},
                      MappingCase{"native_absolute", "/tmp/x", nullptr, "/tmp/x"},
                      MappingCase{"relative", "dir\\file.txt", nullptr, "dir/file.txt"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PathMappingLimits, APathThatDoesNotFitIsRefusedNotCut)
{
    // "/ProgramData/Kivrel" alone has 19 characters, so 16 bytes are too few whatever the root is.
    char small[16];
    // Cleared so that the error checked below must come from this call.
    SetLastError(0);
    EXPECT_FALSE(kv_map_path("C:\\ProgramData\\Kivrel", small, sizeof small));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILENAME_EXCED_RANGE));
    // Longer than any mapped path may be. It goes through GetFileAttributesA to show that the
    // refusal reaches the caller of an ordinary file function with the same error.
    std::string huge = "C:\\" + std::string(KV_PATH_CAPACITY, 'a');
    EXPECT_EQ(GetFileAttributesA(huge.c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILENAME_EXCED_RANGE));
}

TEST(LastError, IsPerThread)
{
    SetLastError(42);
    // Starts as 1 so that the 0 expected later has to be read in the new thread, whose last error
    // begins at zero and not at this thread's 42.
    DWORD seen_in_other = 1;
    std::thread t([&] { seen_in_other = GetLastError(); });
    t.join();
    EXPECT_EQ(seen_in_other, 0u);
    EXPECT_EQ(GetLastError(), 42u);
}

// With the manual clock two readings in a row are equal, and both Sleep and the explicit step move
// it: 250 ms and 750 ms make 1000 ms, which must be exactly one frequency's worth of ticks.
TEST(Clock, ManualClockMovesOnlyWhenSteppedOrSlept)
{
    kv_clock_use_manual(TRUE);
    LARGE_INTEGER f, a, b, c;
    ASSERT_TRUE(QueryPerformanceFrequency(&f));
    QueryPerformanceCounter(&a);
    QueryPerformanceCounter(&b);
    EXPECT_EQ(a.QuadPart, b.QuadPart);
    Sleep(250);
    kv_clock_advance_ms(750);
    QueryPerformanceCounter(&c);
    EXPECT_EQ(c.QuadPart - a.QuadPart, f.QuadPart); // one second
}

TEST(Files, CreateWriteReadAndSize)
{
    ASSERT_TRUE(CreateDirectoryA("C:\\Data", nullptr));
    // The two failures are told apart: a folder that is already there gives "already exists", a
    // missing parent gives "path not found".
    EXPECT_FALSE(CreateDirectoryA("C:\\Data", nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    EXPECT_FALSE(CreateDirectoryA("C:\\Missing\\Data", nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));

    HANDLE h = CreateFileA("C:\\Data\\f.bin", GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(h, "hello", 5, &n, nullptr));
    EXPECT_EQ(n, 5u);
    // Closed before the file is opened again, since this handle was opened with no sharing.
    CloseHandle(h);

    // CREATE_NEW must refuse a file that exists and leave its content alone; the read below still
    // finds "hello".
    EXPECT_EQ(CreateFileA("C:\\Data\\f.bin", GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_EXISTS));

    h = CreateFileA("C:\\Data\\f.bin", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // A non-zero start value shows that the high half of the size is really written as 0.
    DWORD high = 7;
    EXPECT_EQ(GetFileSize(h, &high), 5u);
    EXPECT_EQ(high, 0u);
    char buffer[16] = {};
    // Asks for 16 bytes of a 5-byte file: a short read at the end is a success that reports 5. The
    // zeroed buffer supplies the terminator for the string comparison.
    ASSERT_TRUE(ReadFile(h, buffer, sizeof buffer, &n, nullptr));
    EXPECT_EQ(n, 5u);
    EXPECT_STREQ(buffer, "hello");
    CloseHandle(h);

    // A folder cannot be opened as if it were a file.
    EXPECT_EQ(CreateFileA("C:\\Data", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_FALSE(CloseHandle(INVALID_HANDLE_VALUE));
}

// The maker is a plain function pointer, so the lambdas in the table cannot capture anything and
// get the path as their argument.
struct FileTypeCase {
    const char* name;
    void (*make)(const std::string& native_path);
    DWORD expected;
};

class FileTypes : public ::testing::TestWithParam<FileTypeCase> {};

// Opening must not wait for a FIFO's writer (it would wait forever); the
// handle's type tells a file on disk from anything else.
TEST_P(FileTypes, OpenWithoutWaitingAndTellTheType)
{
    GetParam().make(kvtest::root() + "/node");
    // Stays invalid if the open never assigns it, so the ASSERT below stops the test before the
    // handle is used.
    HANDLE h = INVALID_HANDLE_VALUE;
    EXPECT_TRUE(kvtest::returns_without_blocking_on_fifo(kvtest::root() + "/node", [&] {
        h = CreateFileA("C:\\node", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    }));
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetFileType(h), GetParam().expected);
    CloseHandle(h);
}

// The character device is reached through a link to /dev/null, so the type reported is that of the
// link's target. An ASSERT inside one of these lambdas leaves only the lambda, not the test.
INSTANTIATE_TEST_SUITE_P(
    Table, FileTypes,
    ::testing::Values(
        FileTypeCase{"file", [](const std::string& p) { kvtest::write_file(p, {1}); }, FILE_TYPE_DISK},
        FileTypeCase{"fifo", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }, FILE_TYPE_PIPE},
        FileTypeCase{"character_device", [](const std::string& p) { ASSERT_EQ(symlink("/dev/null", p.c_str()), 0); },
                     FILE_TYPE_CHAR}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Files, TypeOfAnInvalidHandleIsUnknown)
{
    EXPECT_EQ(GetFileType(INVALID_HANDLE_VALUE), FILE_TYPE_UNKNOWN);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

// POSIX lets a file be deleted by the rights on its folder, whatever the file's own mode, so the
// refusal has to come from the platform layer. Setting the normal attribute lifts it again.
TEST(Files, ReadOnlyFileCannotBeDeletedUntilMadeNormal)
{
    kvtest::write_file(kvtest::root() + "/ro.txt", {1, 2, 3});
    ASSERT_TRUE(SetFileAttributesA("C:\\ro.txt", FILE_ATTRIBUTE_READONLY));
    EXPECT_EQ(GetFileAttributesA("C:\\ro.txt"), FILE_ATTRIBUTE_READONLY);
    EXPECT_FALSE(DeleteFileA("C:\\ro.txt"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    ASSERT_TRUE(SetFileAttributesA("C:\\ro.txt", FILE_ATTRIBUTE_NORMAL));
    EXPECT_TRUE(DeleteFileA("C:\\ro.txt"));
    EXPECT_EQ(GetFileAttributesA("C:\\ro.txt"), INVALID_FILE_ATTRIBUTES);
}

TEST(Files, SymbolicLinksAreReparsePoints)
{
    ASSERT_TRUE(CreateDirectoryA("C:\\target", nullptr));
    ASSERT_EQ(symlink((kvtest::root() + "/target").c_str(), (kvtest::root() + "/link").c_str()), 0);
    // Both facts are reported together: the directory bit comes from what the link points to, the
    // reparse bit from the link itself. Code that must not follow links has to test the second
    // one.
    EXPECT_EQ(GetFileAttributesA("C:\\link"), FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT);
}

TEST(Files, OwnerOnlySecurityMakesPrivateObjects)
{
    // The same attributes serve the folder and the file: the folder must come out as 0700 and the
    // file as 0600, with no rights for the group or others.
    SECURITY_ATTRIBUTES sa{sizeof sa, kv_owner_only_security_descriptor(), FALSE};
    ASSERT_TRUE(CreateDirectoryA("C:\\Private", &sa));
    EXPECT_EQ(kvtest::mode_of(kvtest::root() + "/Private"), 0700u);
    HANDLE h = CreateFileA("C:\\Private\\secret", GENERIC_WRITE, 0, &sa, CREATE_NEW, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(kv_file_is_private(h));
    CloseHandle(h);
    EXPECT_EQ(kvtest::mode_of(kvtest::root() + "/Private/secret"), 0600u);

    // Loosened natively, behind the platform's back. The check must therefore look at the file as
    // it is now and not remember how it was created.
    chmod((kvtest::root() + "/Private/secret").c_str(), 0666);
    h = CreateFileA("C:\\Private\\secret", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(kv_file_is_private(h));
    CloseHandle(h);
}

// ---- The folders above a private file -----------------------------------------------------

// Every folder from the machine root down to a file must be a real folder
// that only root or this account may write; a folder above the file's own
// one may be root's and sticky. Each row arranges "C:\a\b\file" (a 0755, b
// 0700, the file 0600) and says what is wrong, "%s" standing for the root
// ("" when the path passes). Rows that give a folder to another account,
// or need one of root's, need root.
struct PrivatePathCase {
    const char* name;
    bool needs_root;
    // Runs after make_private_path(), so it starts from a tree that passes and changes just the
    // one thing its row is about.
    void (*arrange)(const std::string& root);
    const char* why;
};

// Builds the tree that passes. The file gets its mode by an explicit chmod, so the result does not
// depend on how write_file creates it.
void make_private_path(const std::string& root)
{
    ASSERT_EQ(mkdir((root + "/a").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root + "/a/b").c_str(), 0700), 0);
    kvtest::write_file(root + "/a/b/file", {1});
    ASSERT_EQ(chmod((root + "/a/b/file").c_str(), 0600), 0);
}

// The ASSERT returns from this helper only; the test stops because it wraps the arranging step in
// ASSERT_NO_FATAL_FAILURE.
void set_mode(const std::string& path, mode_t mode) { ASSERT_EQ(chmod(path.c_str(), mode), 0); }

// The folder or file moved aside and a symbolic link to it put in its place.
void link_in_place(const std::string& path)
{
    // The renamed original keeps its mode and content, so the link leads to something that would
    // pass by itself and the link is the only possible reason for a refusal.
    ASSERT_EQ(rename(path.c_str(), (path + ".real").c_str()), 0);
    ASSERT_EQ(symlink((path + ".real").c_str(), path.c_str()), 0);
}

// A missing file passes, since its folders are still judged. Write permission for the group counts
// like that for others. The sticky bit excuses an open folder only when root owns it and it lies
// above the file's own folder. The two rows about root's folders do no chown: they need root
// because the folders made by the test then belong to it.
const PrivatePathCase kPrivatePathCases[] = {
    {"private", false, [](const std::string&) {}, ""},
    {"file_not_there", false, [](const std::string& r) { ASSERT_EQ(unlink((r + "/a/b/file").c_str()), 0); }, ""},
    {"own_folder_writable_by_others", false, [](const std::string& r) { set_mode(r + "/a/b", 0707); },
     "the folder %s/a/b is writable by others than its owner (mode 0707)"},
    {"folder_above_writable_by_its_group", false, [](const std::string& r) { set_mode(r + "/a", 0775); },
     "the folder %s/a is writable by others than its owner (mode 0775)"},
    {"machine_root_writable_by_others", false, [](const std::string& r) { set_mode(r, 0777); },
     "the folder %s is writable by others than its owner (mode 0777)"},
    {"folder_above_a_link", false, [](const std::string& r) { link_in_place(r + "/a"); },
     "the folder %s/a is a symbolic link"},
    {"own_folder_a_link", false, [](const std::string& r) { link_in_place(r + "/a/b"); },
     "the folder %s/a/b is a symbolic link"},
    {"file_a_link", false, [](const std::string& r) { link_in_place(r + "/a/b/file"); },
     "the file %s/a/b/file is a symbolic link"},
    {"file_a_dangling_link", false,
     [](const std::string& r) {
         // The target does not exist, yet the answer must be "a symbolic link" and not the pass
         // that a missing file gets.
         ASSERT_EQ(unlink((r + "/a/b/file").c_str()), 0);
         ASSERT_EQ(symlink("gone", (r + "/a/b/file").c_str()), 0);
     },
     "the file %s/a/b/file is a symbolic link"},
    {"a_file_in_a_folders_place", false,
     [](const std::string& r) {
         ASSERT_EQ(rename((r + "/a").c_str(), (r + "/a.real").c_str()), 0);
         kvtest::write_file(r + "/a", {1});
     },
     "the path %s/a is not a folder"},
    {"folder_above_of_another_account", true,
     [](const std::string& r) { ASSERT_EQ(chown((r + "/a").c_str(), 65534, 65534), 0); },
     "the folder %s/a is owned by another account (uid 65534)"},
    {"sticky_folder_above_of_another_account", true,
     [](const std::string& r) {
         // Owner and sticky bit are both set to show that the sticky bit does not make up for a
         // foreign owner: the reason given is still the ownership.
         ASSERT_EQ(chown((r + "/a").c_str(), 65534, 65534), 0);
         set_mode(r + "/a", 01777);
     },
     "the folder %s/a is owned by another account (uid 65534)"},
    {"sticky_folder_above_of_roots", true, [](const std::string& r) { set_mode(r + "/a", 01777); }, ""},
    {"sticky_own_folder_of_roots", true, [](const std::string& r) { set_mode(r + "/a/b", 01777); },
     "the folder %s/a/b is writable by others than its owner (mode 1777)"},
};

class PrivatePath : public ::testing::TestWithParam<PrivatePathCase> {};

TEST_P(PrivatePath, EveryFolderFromTheRootDown)
{
    const PrivatePathCase& c = GetParam();
    // Skipped and not failed, so an ordinary account can still run the other rows.
    if (c.needs_root && geteuid() != 0)
        GTEST_SKIP() << "giving a folder to another account, or having one of root's, needs root";
    const std::string root = kvtest::root();
    ASSERT_NO_FATAL_FAILURE(make_private_path(root));
    ASSERT_NO_FATAL_FAILURE(c.arrange(root));
    // Room for the longest path and for the words around it. It starts empty, which is also the
    // expected text when the path passes.
    char why[KV_PATH_CAPACITY + 128] = "";
    const BOOL passed = kv_path_is_private("C:\\a\\b\\file", why, sizeof why);
    std::string expected = c.why;
    // Puts the real root into the expected text: with a root of "/r", "the folder %s/a is a
    // symbolic link" becomes "the folder /r/a is a symbolic link". A row that passes has no "%s"
    // and stays empty.
    if (const size_t at = expected.find("%s"); at != std::string::npos)
        expected.replace(at, 2, root);
    // The result and the reason must agree: TRUE goes with an empty reason, FALSE with a text.
    EXPECT_EQ(passed, expected.empty() ? TRUE : FALSE);
    EXPECT_EQ(std::string(why), expected);
}

INSTANTIATE_TEST_SUITE_P(Table, PrivatePath, ::testing::ValuesIn(kPrivatePathCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A path outside the machine root is walked from "/" (here through /tmp,
// root's and sticky); the machine root's own name may be a link, which is
// configuration (a link below it is refused: the table above).
TEST(PrivatePathRoot, OutsideTheRootFromTheTopAndTheRootsNameFollowed)
{
    const std::string top = kvtest::root();
    ASSERT_NO_FATAL_FAILURE(make_private_path(top));
    ASSERT_EQ(mkdir((top + "/machine").c_str(), 0700), 0);
    // The machine root is now a sibling of "a", so the tree under "a" lies outside it and is named
    // by its native path.
    ASSERT_TRUE(kv_set_root((top + "/machine").c_str()));
    char why[KV_PATH_CAPACITY + 128] = "";
    EXPECT_TRUE(kv_path_is_private((top + "/a/b/file").c_str(), why, sizeof why)) << why;
    ASSERT_EQ(chmod((top + "/a").c_str(), 0777), 0);
    EXPECT_FALSE(kv_path_is_private((top + "/a/b/file").c_str(), why, sizeof why));
    EXPECT_EQ(std::string(why), "the folder " + top + "/a is writable by others than its owner (mode 0777)");
    // Put back, because the second half of the test goes through the same folder by way of the
    // link.
    ASSERT_EQ(chmod((top + "/a").c_str(), 0755), 0);

    // The link is relative and leads to "a" beside it, so with it as the root "C:\b\file" is the
    // same file as before.
    ASSERT_EQ(symlink("a", (top + "/root-link").c_str()), 0);
    ASSERT_TRUE(kv_set_root((top + "/root-link").c_str()));
    // Still holds the reason from the refusal above, which would be misleading if the next check
    // failed.
    why[0] = '\0';
    EXPECT_TRUE(kv_path_is_private("C:\\b\\file", why, sizeof why)) << why;
    // Restores the root that kvtest::root() names, so that whatever runs next finds both in
    // agreement.
    ASSERT_TRUE(kv_set_root(top.c_str()));
}

TEST(Find, ListsEveryEntrySortedThenNoMoreFiles)
{
    ASSERT_TRUE(CreateDirectoryA("C:\\d", nullptr));
    ASSERT_TRUE(CreateDirectoryA("C:\\d\\sub", nullptr));
    // Created in the reverse of alphabetical order, so the sorted result cannot come from the
    // order of creation.
    kvtest::write_file(kvtest::root() + "/d/b.txt", {1, 2});
    kvtest::write_file(kvtest::root() + "/d/a.txt", {1});
    WIN32_FIND_DATAA data;
    // "*.*" must match every entry, including "sub", which has no dot.
    HANDLE find = FindFirstFileA("C:\\d\\*.*", &data);
    ASSERT_NE(find, INVALID_HANDLE_VALUE);
    // The first name is added before the loop and so gets no slash even though it is a folder;
    // that is why the expected text has "." but "../".
    std::string names = data.cFileName;
    while (FindNextFileA(find, &data))
        names += std::string(" ") + data.cFileName + (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY ? "/" : "");
    // FALSE from FindNextFileA means either the end or a failure, and only the last error tells
    // which.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
    EXPECT_EQ(names, ". ../ a.txt b.txt sub/");
    EXPECT_TRUE(FindClose(find));

    EXPECT_EQ(FindFirstFileA("C:\\nowhere\\*", &data), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
}

// The caller gets the Windows form of the path, while the folder itself must exist under the root
// although the test never creates it.
TEST(ShellFolders, CommonApplicationDataExistsUnderTheRoot)
{
    char path[MAX_PATH];
    ASSERT_EQ(SHGetFolderPathA(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT, path), S_OK);
    EXPECT_STREQ(path, "C:\\ProgramData");
    EXPECT_EQ(GetFileAttributesA(path), FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_TRUE(kvtest::exists(kvtest::root() + "/ProgramData"));
}

TEST(Status, MacrosFollowThePlatform)
{
    // A Win32 error goes into the low bits under facility 7, so 5 becomes 0x80070005. Zero stays
    // S_OK, and a value that is already a failure HRESULT passes through unchanged and is not
    // wrapped twice.
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED), static_cast<HRESULT>(0x80070005));
    EXPECT_EQ(HRESULT_FROM_WIN32(0), S_OK);
    EXPECT_EQ(HRESULT_FROM_WIN32(static_cast<DWORD>(E_FAIL)), E_FAIL);
    EXPECT_TRUE(NT_SUCCESS(STATUS_SUCCESS));
    // NT_SUCCESS only asks whether the value is not negative, so a pending status counts as
    // success; it cannot be used to tell that a request has finished.
    EXPECT_TRUE(NT_SUCCESS(STATUS_PENDING));
    EXPECT_FALSE(NT_SUCCESS(STATUS_UNSUCCESSFUL));
    EXPECT_TRUE(FAILED(E_POINTER));
}

} // namespace
