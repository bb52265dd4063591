#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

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
// once, without reading them, and leave the key area as it was.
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
    ::testing::Values(KeyPathCase{"fifo", make_fifo, -3}, KeyPathCase{"link_to_a_fifo", link_to_fifo, -3},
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
