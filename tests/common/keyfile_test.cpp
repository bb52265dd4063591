#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/eventlog.h"
#include "common/keyfile.h"
#include "common/test_trace_provider.h"
#include "common/trace.h"
#include "support/test_support.h"

namespace {

using Bytes = std::vector<unsigned char>;

const std::string kFolder = "/ProgramData/Kivrel/SeData";
const std::string kFile = kFolder + "/KivrelSeData";

Bytes protect(const Bytes& secret)
{
    NCRYPT_DESCRIPTOR_HANDLE d = nullptr;
    NCryptCreateProtectionDescriptor(u"LOCAL=machine", 0, &d);
    BYTE* blob = nullptr;
    ULONG size = 0;
    NCryptProtectSecret(d, 0, secret.data(), static_cast<ULONG>(secret.size()), nullptr, nullptr, &blob, &size);
    NCryptCloseProtectionDescriptor(d);
    Bytes out(blob, blob + size);
    LocalFree(blob);
    return out;
}

Bytes table()
{
    Bytes t(KEY_TABLE_SIZE);
    for (size_t i = 0; i < t.size(); ++i)
        t[i] = static_cast<unsigned char>(255 - i);
    return t;
}

class KeyFileReader : public ::testing::Test {
protected:
    void SetUp() override
    {
        kv_clock_use_manual(TRUE); // the bounded wait passes at once
        keyfile_set_wait(100, 30000);
        char folder[MAX_PATH];
        ASSERT_EQ(create_key_dir(folder), 0);
        area.assign(KEY_AREA_SIZE, 0);
    }
    void put(const Bytes& content)
    {
        kvtest::write_file(kvtest::root() + kFile, content);
        chmod((kvtest::root() + kFile).c_str(), 0600);
    }
    Bytes area;
};

TEST_F(KeyFileReader, ReadsTheTableIntoTheStartOfTheArea)
{
    put(protect(table()));
    ASSERT_EQ(Decryptfile(area.data()), 0);
    EXPECT_EQ(Bytes(area.begin(), area.begin() + KEY_TABLE_SIZE), table());
    EXPECT_EQ(Bytes(area.begin() + KEY_TABLE_SIZE, area.end()), Bytes(KEY_AREA_SIZE - KEY_TABLE_SIZE, 0));
}

struct RefusedCase {
    const char* name;
    Bytes (*content)();
    int expected;
};

class KeyFileRefused : public KeyFileReader, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(KeyFileRefused, LeavesTheAreaUntouched)
{
    put(GetParam().content());
    EXPECT_EQ(Decryptfile(area.data()), GetParam().expected);
    EXPECT_EQ(area, Bytes(KEY_AREA_SIZE, 0));
}

INSTANTIATE_TEST_SUITE_P(
    Table, KeyFileRefused,
    ::testing::Values(
        RefusedCase{"empty", [] { return Bytes(); }, -1},
        RefusedCase{"random_bytes", [] { return Bytes(300, 0x42); }, -1},
        RefusedCase{"truncated", [] { Bytes b = protect(table()); b.resize(b.size() - 20); return b; }, -1},
        RefusedCase{"tampered", [] { Bytes b = protect(table()); b[b.size() - 40] ^= 4; return b; }, -1},
        RefusedCase{"short_secret", [] { return protect(Bytes(255, 1)); }, -1},
        RefusedCase{"secret_larger_than_the_table", [] { return protect(Bytes(KEY_AREA_SIZE + 1, 1)); }, -1},
        RefusedCase{"secret_of_the_whole_area", [] { return protect(Bytes(KEY_AREA_SIZE, 1)); }, -1},
        RefusedCase{"oversized_file", [] { return Bytes(1 << 20, 7); }, -1}),
    [](const auto& info) { return std::string(info.param.name); });

// Key paths that are not a key file of sane size; the reader must answer at
// once, without reading them, and leave the key area as it was. A link is
// refused as a link, whatever it points to.
struct KeyPathCase {
    const char* name;
    void (*make)(const std::string& native_path);
    int expected;
};

void make_fifo(const std::string& path) { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); }

void link_to_fifo(const std::string& path)
{
    make_fifo(path + ".fifo");
    ASSERT_EQ(symlink((path + ".fifo").c_str(), path.c_str()), 0);
}

// A valid key file grown (sparse) by 4 GiB: the low 32 bits of its size are
// the valid blob's.
void four_gib_beyond_a_valid_blob(const std::string& path)
{
    const Bytes blob = protect(table());
    kvtest::write_file(path, blob);
    chmod(path.c_str(), 0600);
    ASSERT_EQ(truncate(path.c_str(), (off_t{1} << 32) + static_cast<off_t>(blob.size())), 0);
}

class KeyPathRefused : public KeyFileReader, public ::testing::WithParamInterface<KeyPathCase> {};

TEST_P(KeyPathRefused, AnswersAtOnceAndLeavesTheAreaUntouched)
{
    const std::string path = kvtest::root() + kFile;
    GetParam().make(path);
    int result = 0;
    EXPECT_TRUE(kvtest::returns_without_blocking_on_fifo(path, [&] { result = Decryptfile(area.data()); }))
        << "the reader blocked on the key path";
    EXPECT_EQ(result, GetParam().expected);
    EXPECT_EQ(area, Bytes(KEY_AREA_SIZE, 0));
}

INSTANTIATE_TEST_SUITE_P(
    Table, KeyPathRefused,
    ::testing::Values(KeyPathCase{"fifo", make_fifo, -3}, KeyPathCase{"link_to_a_fifo", link_to_fifo, -1},
                      KeyPathCase{"four_gib_beyond_a_valid_blob", four_gib_beyond_a_valid_blob, -1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(KeyFileReader, AFileFromAnotherMachineIsRefused)
{
    Bytes blob = protect(table());
    remove((kvtest::root() + "/Machine/machine.key").c_str());
    protect(Bytes(1, 0)); // this machine now has another key
    put(blob);
    EXPECT_EQ(Decryptfile(area.data()), -1);
}

TEST_F(KeyFileReader, AFileOthersMayWriteIsRefused)
{
    put(protect(table()));
    chmod((kvtest::root() + kFile).c_str(), 0622);
    EXPECT_EQ(Decryptfile(area.data()), -1);
    EXPECT_EQ(area, Bytes(KEY_AREA_SIZE, 0));
}

TEST_F(KeyFileReader, MissingFileGivesUpAfterTheBoundedWait)
{
    keyfile_set_wait(250, 2000);
    uint64_t start = pt_get_tick();
    EXPECT_EQ(Decryptfile(area.data()), -3);
    double waited = pt_elapsed_ms(start, pt_get_tick());
    EXPECT_GE(waited, 2000.0);
    EXPECT_LT(waited, 2000.0 + 250.0 + 1.0);
}

// A writer that creates the key file and then fills it slowly, piece by
// piece: the reader must take the file for missing until it is whole.
TEST_F(KeyFileReader, AFileWrittenSlowlyInPiecesIsReadOnceWhole)
{
    kv_clock_use_manual(FALSE);
    keyfile_set_wait(2, 30000);
    const Bytes blob = protect(table());
    const std::string path = kvtest::root() + kFile;
    std::thread writer([&] {
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(fd, 0);
        constexpr size_t kPieces = 8;
        for (size_t piece = 0; piece < kPieces; ++piece) {
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
            const size_t from = blob.size() * piece / kPieces;
            const size_t to = blob.size() * (piece + 1) / kPieces;
            ASSERT_EQ(write(fd, blob.data() + from, to - from), static_cast<ssize_t>(to - from));
        }
        close(fd);
    });
    const int result = Decryptfile(area.data());
    writer.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(Bytes(area.begin(), area.begin() + KEY_TABLE_SIZE), table());
}

TEST_F(KeyFileReader, AFolderOfTheFilesNameKeepsItWaitingUntilTheBound)
{
    ASSERT_EQ(mkdir((kvtest::root() + kFile).c_str(), 0700), 0);
    EXPECT_EQ(Decryptfile(area.data()), -3);
}

TEST_F(KeyFileReader, NullAreaIsRefused) { EXPECT_EQ(Decryptfile(nullptr), -1); }

TEST_F(KeyFileReader, ReaderNeverTracesTheSecret)
{
    trace_register(&g_test_trace_provider);
    kv_trace_enable(&g_test_trace_provider.control_guid, 5, 1);
    Bytes t(KEY_TABLE_SIZE, 'Q');
    put(protect(t));
    ASSERT_EQ(Decryptfile(area.data()), 0);
    std::string all;
    for (auto& r : kv_trace_captured())
        all += r.text + "\n";
    EXPECT_NE(all.find("UnprotectedSecretLength =256"), std::string::npos);
    EXPECT_NE(all.find("Decrypt Success!"), std::string::npos);
    EXPECT_EQ(all.find("QQQQ"), std::string::npos);
    EXPECT_NE(all.find(" <-- 0X00000000"), std::string::npos);
    trace_unregister();
}

// ---- The folders above the key file ------------------------------------------------------

// Whoever may write a folder on the way to the key file can move the key
// folder aside and put one of their own in its place, holding a link to the
// real key file: the key still opens, and whatever else lay beside it (the
// machine's template format mark) is gone from view. Such a key file is
// refused at once (its wait does not start), with an error in the event log
// that names the folder and what is wrong, and the key area stays as it was.
// Rows that give a folder to another account, or need one of root's, need
// root.
struct ChainCase {
    const char* name;
    bool needs_root;
    void (*arrange)(const std::string& root); // a valid key file is in place
    int expected;
    const char* what;  // "folder" or "file"; null: no event
    const char* where; // after the root
    const char* reason;
};

// The steps of another user who may write the firmware folder: the key
// folder moved aside, and one of theirs in its place with a link to the
// real key file.
void replace_the_key_folder(const std::string& root, bool key_file_there)
{
    ASSERT_EQ(chmod((root + "/ProgramData/Kivrel").c_str(), 0777), 0);
    ASSERT_EQ(rename((root + kFolder).c_str(), (root + kFolder + ".moved").c_str()), 0);
    ASSERT_EQ(mkdir((root + kFolder).c_str(), 0755), 0);
    if (geteuid() == 0) {
        ASSERT_EQ(chown((root + kFolder).c_str(), 65534, 65534), 0);
    }
    if (key_file_there) {
        ASSERT_EQ(symlink("../SeData.moved/KivrelSeData", (root + kFile).c_str()), 0);
    }
}

const ChainCase kChainCases[] = {
    {"key_folder_replaced_below_a_firmware_folder_others_may_write", false,
     [](const std::string& root) { replace_the_key_folder(root, true); }, -1, "folder", "/ProgramData/Kivrel",
     "writable by others than its owner (mode 0777)"},
    {"key_folder_replaced_before_the_key_file_is_there", false,
     [](const std::string& root) {
         ASSERT_EQ(unlink((root + kFile).c_str()), 0);
         replace_the_key_folder(root, false);
     },
     -1, "folder", "/ProgramData/Kivrel", "writable by others than its owner (mode 0777)"},
    {"program_data_others_may_write", false,
     [](const std::string& root) { ASSERT_EQ(chmod((root + "/ProgramData").c_str(), 0777), 0); }, -1,
     "folder", "/ProgramData", "writable by others than its owner (mode 0777)"},
    {"key_folder_others_may_write", false,
     [](const std::string& root) { ASSERT_EQ(chmod((root + kFolder).c_str(), 0733), 0); }, -1, "folder",
     "/ProgramData/Kivrel/SeData", "writable by others than its owner (mode 0733)"},
    {"key_folder_a_link", false,
     [](const std::string& root) {
         ASSERT_EQ(rename((root + kFolder).c_str(), (root + kFolder + ".real").c_str()), 0);
         ASSERT_EQ(symlink("SeData.real", (root + kFolder).c_str()), 0);
     },
     -1, "folder", "/ProgramData/Kivrel/SeData", "a symbolic link"},
    {"key_file_a_link_in_the_key_folder", false,
     [](const std::string& root) {
         ASSERT_EQ(rename((root + kFile).c_str(), (root + kFolder + "/real").c_str()), 0);
         ASSERT_EQ(symlink("real", (root + kFile).c_str()), 0);
     },
     -1, "file", "/ProgramData/Kivrel/SeData/KivrelSeData", "a symbolic link"},
    {"key_folder_of_another_account", true,
     [](const std::string& root) { ASSERT_EQ(chown((root + kFolder).c_str(), 65534, 65534), 0); }, -1, "folder",
     "/ProgramData/Kivrel/SeData", "owned by another account (uid 65534)"},
    {"sticky_program_data_of_another_account", true,
     [](const std::string& root) {
         ASSERT_EQ(chown((root + "/ProgramData").c_str(), 65534, 65534), 0);
         ASSERT_EQ(chmod((root + "/ProgramData").c_str(), 01777), 0);
     },
     -1, "folder", "/ProgramData", "owned by another account (uid 65534)"},
    // Nobody but root moves an entry of root's out of root's sticky folder.
    {"sticky_program_data_of_roots_is_passed", true,
     [](const std::string& root) { ASSERT_EQ(chmod((root + "/ProgramData").c_str(), 01777), 0); }, 0, nullptr,
     nullptr, nullptr},
};

class KeyFolderChain : public KeyFileReader, public ::testing::WithParamInterface<ChainCase> {};

TEST_P(KeyFolderChain, RefusesTheKeyFileAtOnceAndSaysWhereAndWhy)
{
    const ChainCase& c = GetParam();
    if (c.needs_root && geteuid() != 0)
        GTEST_SKIP() << "giving a folder to another account, or having one of root's, needs root";
    put(protect(table()));
    ASSERT_NO_FATAL_FAILURE(c.arrange(kvtest::root()));
    EventLogStart();
    kv_eventlog_reset();
    const uint64_t start = pt_get_tick();
    const int result = Decryptfile(area.data());
    const double waited = pt_elapsed_ms(start, pt_get_tick());
    const std::vector<KvEventRecord> events = kv_eventlog_captured();
    EventLogStop();
    EXPECT_EQ(result, c.expected);
    if (!c.what) {
        EXPECT_EQ(Bytes(area.begin(), area.begin() + KEY_TABLE_SIZE), table());
        EXPECT_TRUE(events.empty());
        return;
    }
    EXPECT_EQ(waited, 0.0) << "refused without waiting for the key file";
    EXPECT_EQ(area, Bytes(KEY_AREA_SIZE, 0));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, EVENTLOG_ERROR_TYPE);
    const std::string root = kvtest::root();
    EXPECT_EQ(events[0].strings[0],
              std::string("The key file was not read: the ") + c.what + " " + root + c.where + " is " + c.reason);
}

INSTANTIATE_TEST_SUITE_P(Table, KeyFolderChain, ::testing::ValuesIn(kChainCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(KeyFolder, CreatesBothLevelsOnceAndKeepsSeDataPrivate)
{
    char folder[MAX_PATH];
    ASSERT_EQ(create_key_dir(folder), 0);
    EXPECT_STREQ(folder, "C:\\ProgramData\\Kivrel\\\\SeData");
    EXPECT_EQ(kvtest::mode_of(kvtest::root() + kFolder), 0700u);
    ASSERT_EQ(create_key_dir(folder), 0) << "existing levels count as made";
    EXPECT_EQ(create_key_dir(nullptr), -1);
}

// The Kivrel folder also holds the firmware the driver may write to the
// sensor: only its owner (the system account that made it) may add files,
// whatever the creating process's umask.
TEST(KeyFolder, FirmwareFolderIsWritableByItsOwnerOnly)
{
    mode_t saved = umask(0);
    char folder[MAX_PATH];
    int made = create_key_dir(folder);
    umask(saved);
    ASSERT_EQ(made, 0);
    EXPECT_EQ(kvtest::mode_of(kvtest::root() + "/ProgramData/Kivrel"), 0755u);
}

} // namespace
