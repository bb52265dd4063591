// The host's accounts: the names behind the SIDs it made, kept in the machine.
#include <gtest/gtest.h>

#include <string>

#include "host/accounts.h"
#include "host/bio_operations.h"
#include "support/test_support.h"

namespace {

// Adds names through the account calls, then checks both what a lookup by SID returns and the text
// left in the accounts file. The file is the state behind add and lookup, so the first test
// depends on its order: a lookup before any add, then the adds, then the reads. Each test expects
// to start without that file.
const char* const kAccountsFile = "C:\\ProgramData\\KivrelHost\\accounts";

std::string accounts_text()
{
    const std::vector<unsigned char> bytes = kvtest::read_file(kvtest::native(kAccountsFile));
    return std::string(bytes.begin(), bytes.end());
}

TEST(HostAccounts, ANameIsKeptOnceAndFoundFromItsSid)
{
    WINBIO_IDENTITY alice{}, bob{};
    kv_bio_identity_from_name("alice", &alice);
    kv_bio_identity_from_name("bob", &bob);
    std::string name;
    EXPECT_FALSE(kv_bio_account_lookup(&alice, &name)) << "no accounts file yet";

    ASSERT_TRUE(kv_bio_account_add("alice"));
    ASSERT_TRUE(kv_bio_account_add("alice"));
    ASSERT_TRUE(kv_bio_account_add("bob"));
    char sid[160];
    kv_bio_identity_text(&alice, sid, sizeof sid);
    const std::string text = accounts_text();
    // A record is the SID, a space, the name and a newline, which is why names holding a space or
    // a newline cannot be accepted.
    EXPECT_EQ(text.find(std::string(sid) + " alice\n"), 0u) << text;
    EXPECT_EQ(text.find("alice", text.find("alice") + 1), std::string::npos) << "kept once:\n" << text;

    // Bob was added after alice, so the lookup has to read past the first record.
    ASSERT_TRUE(kv_bio_account_lookup(&bob, &name));
    EXPECT_EQ(name, "bob");
    WINBIO_IDENTITY carol{};
    kv_bio_identity_from_name("carol", &carol);
    EXPECT_FALSE(kv_bio_account_lookup(&carol, &name));
}

TEST(HostAccounts, NamesThatWouldBreakTheFileAreRefused)
{
    // Named strings, because rows keeps their c_str pointers and they must live through the loop.
    // They sit on both sides of the limit: 64 characters pass, 65 do not.
    const std::string longest(64, 'x');
    const std::string too_long(65, 'x');
    const struct {
        const char* name;
        bool valid;
    } rows[] = {
        {"alice", true},
        {"o'brien-2", true},
        {longest.c_str(), true},
        {too_long.c_str(), false},
        {"", false},
        {"two words", false},
        {"tab\there", false},
        {"new\nline", false},
    };
    for (const auto& r : rows)
        EXPECT_EQ(kv_bio_account_name_valid(r.name), r.valid) << r.name;
    EXPECT_FALSE(kv_bio_account_add("two words"));
    EXPECT_FALSE(kvtest::exists(kvtest::native(kAccountsFile))) << "nothing written for a refused name";
}

} // namespace
