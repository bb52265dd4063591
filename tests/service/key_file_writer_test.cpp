#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>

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
    for (const auto& r : table.records) {
        ASSERT_EQ(r.name[31], '\0');
        for (int i = 0; i < 31; ++i)
            EXPECT_TRUE(isalnum(static_cast<unsigned char>(r.name[i])));
    }
    EXPECT_NE(memcmp(table.records[0].key, table.records[1].key, 32), 0);

    ASSERT_EQ(Encryptfile(), 0);
    EXPECT_EQ(kvtest::read_file(path), first) << "an existing file is never rewritten";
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
    kvtest::write_file(kvtest::root() + "/ProgramData/Kivrel", {1});
    EXPECT_EQ(Encryptfile(), -1);
}

} // namespace
