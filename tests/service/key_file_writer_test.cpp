/*
 * Runs the key file writer in this process and checks what it leaves on the disk under the test's
 * machine root. Encryptfile makes the folder and the file, Decryptfile reads the table back, and
 * an inotify watch records the steps by which the file came to be. The tests need a root without a
 * ProgramData folder at the start: some make it themselves and assert that mkdir succeeds.
 */
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "common/keyfile.h"
#include "service/key_file_writer.h"
#include "support/test_support.h"

namespace {

const std::string kFile = "/ProgramData/Kivrel/SeData/KivrelSeData";

TEST(KeyFileWriter, WritesOnceAndTheReaderGetsTheTableBack)
{
    ASSERT_EQ(Encryptfile(), 0);
    std::string path = kvtest::root() + kFile;
    EXPECT_EQ(kvtest::mode_of(path), 0600u);
    EXPECT_EQ(kvtest::mode_of(kvtest::root() + "/ProgramData/Kivrel/SeData"), 0700u);
    auto first = kvtest::read_file(path);

    std::vector<uint8_t> area(KEY_AREA_SIZE, 0);
    ASSERT_EQ(Decryptfile(area.data()), 0);
    KeyTable table;
    memcpy(&table, area.data(), sizeof table);
    // A name fills its field: 31 letters or digits and a terminator in byte 31, so it can be read
    // as a C string.
    for (const auto& r : table.records) {
        ASSERT_EQ(r.name[31], '\0');
        for (int i = 0; i < 31; ++i)
            EXPECT_TRUE(isalnum(static_cast<unsigned char>(r.name[i])));
    }
    EXPECT_NE(memcmp(table.records[0].key, table.records[1].key, 32), 0);

    // The second call must report success although it writes nothing. Comparing bytes is enough to
    // see a rewrite, because a newly made table would differ.
    ASSERT_EQ(Encryptfile(), 0);
    EXPECT_EQ(kvtest::read_file(path), first) << "an existing file is never rewritten";
}

// Every change the writer makes in the key folder, as (name, event mask).
std::vector<std::pair<std::string, uint32_t>> folder_events_while(const std::string& folder, int (*write)())
{
    std::vector<std::pair<std::string, uint32_t>> events;
    // IN_NONBLOCK ends the read loop below: once the queue is drained, read returns -1 instead of
    // waiting for another event.
    int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    EXPECT_GE(watch, 0);
    EXPECT_GE(inotify_add_watch(watch, folder.c_str(), IN_ALL_EVENTS), 0);
    EXPECT_EQ(write(), 0);
    alignas(inotify_event) char buffer[64 * 1024];
    for (ssize_t n; (n = read(watch, buffer, sizeof buffer)) > 0;) {
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            events.emplace_back(event->len ? event->name : "", event->mask);
            // The records vary in length: a fixed header, then len bytes of zero-padded name.
            // Leaving out len would land the next cast inside a name.
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    close(watch);
    return events;
}

// A reader waiting for the key file must never find it half written: the
// key file's name appears only when the whole blob is behind it, and no
// temporary file is left beside it.
TEST(KeyFileWriter, TheKeyFileAppearsWholeUnderItsName)
{
    // The folder has to exist before the watch is added, so it is made here and not left to
    // Encryptfile.
    char folder[MAX_PATH];
    ASSERT_EQ(create_key_dir(folder), 0);
    const std::string native_folder = kvtest::root() + "/ProgramData/Kivrel/SeData";
    const auto events = folder_events_while(native_folder, Encryptfile);

    bool appeared = false;
    for (const auto& [name, mask] : events) {
        if (name != KEY_FILE_NAME)
            continue;
        // A rename into place raises IN_MOVED_TO for the final name, while writing directly to it
        // would raise the open, modify and close events refused here.
        EXPECT_EQ(mask & (IN_OPEN | IN_MODIFY | IN_CLOSE_WRITE), 0u)
            << "the key file was opened or written under its own name (event 0x" << std::hex << mask << ")";
        appeared = appeared || (mask & (IN_MOVED_TO | IN_CREATE));
    }
    EXPECT_TRUE(appeared);
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(native_folder))
        left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{KEY_FILE_NAME});
    EXPECT_EQ(kvtest::mode_of(kvtest::root() + kFile), 0600u);
}

TEST(KeyFileWriter, EachInstallationGetsItsOwnTable)
{
    KeyTable a, b;
    ASSERT_TRUE(make_key_table(&a));
    ASSERT_TRUE(make_key_table(&b));
    EXPECT_NE(memcmp(&a, &b, sizeof a), 0);
    EXPECT_FALSE(make_key_table(nullptr));
}

TEST(KeyFileWriter, ExistingFoldersCountAsMade)
{
    ASSERT_EQ(mkdir((kvtest::root() + "/ProgramData").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((kvtest::root() + "/ProgramData/Kivrel").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((kvtest::root() + "/ProgramData/Kivrel/SeData").c_str(), 0700), 0);
    EXPECT_EQ(Encryptfile(), 0);
    EXPECT_TRUE(kvtest::exists(kvtest::root() + kFile));
}

TEST(KeyFileWriter, AnUncreatableFolderWritesNothingAndFails)
{
    // A plain file where the Kivrel folder should be.
    ASSERT_EQ(mkdir((kvtest::root() + "/ProgramData").c_str(), 0755), 0);
    // No folder can be made below a plain file, so creating SeData fails and the writer has to
    // pass that on as -1.
    kvtest::write_file(kvtest::root() + "/ProgramData/Kivrel", {1});
    EXPECT_EQ(Encryptfile(), -1);
}

} // namespace
