#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "common/file_ops.h"
#include "support/test_support.h"

namespace {

class FileOps : public ::testing::Test {
protected:
    void SetUp() override { file = new_file(); ASSERT_NE(file, nullptr); }
    void TearDown() override { file->file_release(file); }
    // Gives the native path for a name under C:\, so n("t/a") and C:\t\a are the same file.
    std::string n(const std::string& rel) { return kvtest::root() + "/" + rel; }
    void make(const std::string& rel, const std::string& content = "x")
    {
        kvtest::write_file(n(rel), std::vector<unsigned char>(content.begin(), content.end()));
    }
    file_ext_t* file = nullptr;
};

TEST_F(FileOps, RecordHoldsTheOperationsInOrder)
{
    EXPECT_EQ(file->file_exists, &file_exists);
    EXPECT_EQ(file->is_file, &file_exists);
    EXPECT_EQ(file->mkdir, &create_dir);
    EXPECT_EQ(file->fdelete, &fdelete);
    EXPECT_EQ(file->file_release, &file_release);
    // Fixes the record at ten pointers, so adding or removing an operation stops the build until
    // this test is revisited.
    static_assert(sizeof(file_ext_t) == 10 * sizeof(void*));
}

TEST_F(FileOps, ExistenceTests)
{
    make("f");
    ASSERT_EQ(file->mkdir(file, "C:\\d"), 0);
    EXPECT_TRUE(file->file_exists(file, "C:\\f"));
    EXPECT_FALSE(file->file_exists(file, "C:\\d"));
    EXPECT_FALSE(file->file_exists(file, "C:\\missing"));
    EXPECT_TRUE(file->dir_exists(file, "C:\\d"));
    EXPECT_FALSE(file->dir_exists(file, "C:\\f"));
}

TEST_F(FileOps, CreateDirCountsAnExistingFolderAsMadeAndFailsWithoutParent)
{
    EXPECT_EQ(file->mkdir(file, "C:\\d"), 0);
    EXPECT_EQ(file->mkdir(file, "C:\\d"), 0);
    EXPECT_EQ(file->mkdir(file, "C:\\no\\parent"), -1);
}

TEST_F(FileOps, DeleteTreeRemovesFilesKeepsFoldersDotEntriesAndLinks)
{
    // Parents come before their children because mkdir makes one level at a time. The outside
    // folder is the target of both links, so following either one would show up as a lost file.
    for (auto d : {"t", "t/sub", "t/sub/deeper", "t/.hidden_dir", "outside"})
        ASSERT_EQ(mkdir(n(d).c_str(), 0755), 0);
    make("t/a");
    make("t/sub/b");
    make("t/sub/deeper/c");
    make("t/.dotfile");
    make("t/.hidden_dir/kept");
    make("t/readonly");
    // Inside a tree a read-only file is still removed, unlike one given by name, which a later
    // test covers.
    chmod(n("t/readonly").c_str(), 0444);
    make("outside/precious");
    ASSERT_EQ(symlink(n("outside").c_str(), n("t/dirlink").c_str()), 0);
    ASSERT_EQ(symlink(n("outside/precious").c_str(), n("t/filelink").c_str()), 0);

    EXPECT_EQ(file->fdelete(file, "C:\\t"), 0);

    std::map<std::string, bool> expected = {
        {"t", true},           {"t/sub", true},           {"t/sub/deeper", true}, {"t/a", false},
        {"t/sub/b", false},    {"t/sub/deeper/c", false}, {"t/readonly", false},  {"t/.dotfile", true},
        {"t/.hidden_dir/kept", true}, {"outside/precious", true}, {"t/dirlink", true}, {"t/filelink", true},
    };
    for (auto& [path, present] : expected)
        EXPECT_EQ(kvtest::exists(n(path)), present) << path;
}

TEST_F(FileOps, DeleteSingleFileAndMissingPath)
{
    make("f");
    EXPECT_EQ(file->fdelete(file, "C:\\f"), 0);
    EXPECT_FALSE(kvtest::exists(n("f")));
    // A missing path has its own result, -5, distinct from the -1 of other failures.
    EXPECT_EQ(file->fdelete(file, "C:\\f"), -5);
}

TEST_F(FileOps, DeleteOfAReadOnlyFileGivenByNameFails)
{
    make("ro");
    chmod(n("ro").c_str(), 0444);
    EXPECT_EQ(file->fdelete(file, "C:\\ro"), -1);
    EXPECT_TRUE(kvtest::exists(n("ro")));
}

TEST_F(FileOps, PathsLongerThanMaxPathAreRefused)
{
    std::string longp = "C:\\" + std::string(300, 'a');
    EXPECT_EQ(file->mkdir(file, longp.c_str()), -1);
    EXPECT_EQ(file->fdelete(file, longp.c_str()), -1);
    EXPECT_FALSE(file->file_exists(file, longp.c_str()));
    char out[MAX_PATH];
    // 200 + 1 + 60 is 261 characters, too many for the 260 bytes of MAX_PATH with the terminator.
    // The output becomes an empty string instead of a cut path.
    EXPECT_FALSE(join_path(out, std::string(200, 'b').c_str(), "\\", std::string(60, 'c').c_str()));
    EXPECT_STREQ(out, "");
    EXPECT_TRUE(join_path(out, "C:", "\\", "x"));
    EXPECT_STREQ(out, "C:\\x");
}

TEST_F(FileOps, WriteReadAndSize)
{
    const char data[] = "0123456789";
    EXPECT_EQ(file->write_data_to_file(file, data, 10, "C:\\w.bin"), 0);
    EXPECT_EQ(file->get_size(file, "C:\\w.bin"), 10u);
    EXPECT_EQ(file->get_size(file, "C:\\missing"), 0u);
    char back[10];
    EXPECT_EQ(file->read_data(file, back, 10, "C:\\w.bin"), 0);
    EXPECT_EQ(std::string(back, 10), "0123456789");

    char more[16] = {};
    EXPECT_EQ(file->read_data(file, more, sizeof more, "C:\\w.bin"), -1) << "fewer bytes than asked";
    // A short read fails as a whole, yet the ten bytes that were there are already in the buffer,
    // so callers must look at the result before using the data.
    EXPECT_EQ(std::string(more, 10), "0123456789");
    EXPECT_EQ(file->read_data(file, more, 4, "C:\\missing"), -1);
    EXPECT_EQ(file->write_data_to_file(file, data, 10, "C:\\no\\such\\dir\\w.bin"), -1);
}

TEST_F(FileOps, ScanReportsFilesNotFolders)
{
    ASSERT_EQ(mkdir(n("s").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(n("s/sub").c_str(), 0755), 0);
    struct Seen {
        std::map<std::string, uint64_t> files;
        std::string directory;
    } seen;
    // The callback is a plain function pointer, so the lambda cannot capture; the collector
    // travels through the 64-bit context as an address.
    auto record = [](uint64_t context, const char* directory, const char* name, uint64_t size) {
        auto* s = reinterpret_cast<Seen*>(context);
        s->files[name] = size;
        s->directory = directory;
    };
    // The folder already holds sub, so this also shows that subfolders are not reported.
    file->sys_file_scan_dir(file, "C:\\s", 0, reinterpret_cast<uint64_t>(&seen), record);
    EXPECT_TRUE(seen.files.empty()) << "empty folder: nothing called";

    make("s/one", "1");
    make("s/two", "22");
    file->sys_file_scan_dir(file, "C:\\s", 0, reinterpret_cast<uint64_t>(&seen), record);
    EXPECT_EQ(seen.files, (std::map<std::string, uint64_t>{{"one", 1}, {"two", 2}}));
    EXPECT_EQ(seen.directory, "C:\\s") << "the directory exactly as passed";
}

} // namespace
