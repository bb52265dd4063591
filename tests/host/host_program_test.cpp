// kivrel_biohost run as a person runs it, each case on a machine of its own:
// a bad step refused before the stack comes up, a missing key file said at
// once, the exit status that tells a failure of the stack from a wrong match
// decision, and records named in a later process, however many the
// database holds.
#include <sqlite3.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

constexpr const char* kNoKeyFile = "no key file: run KivrelSrv first\n";

int host(std::vector<std::string> args, std::string* output)
{
    args.insert(args.begin(), KIVREL_BIOHOST_PATH);
    return kvtest::run_process_output(std::move(args), kvtest::root(), output);
}

void write_key_file()
{
    std::string output;
    ASSERT_EQ(kvtest::run_process_output({KIVRELSRV_PATH}, kvtest::root(), &output), 0) << output;
}

bool has(const std::string& output, const std::string& text) { return output.find(text) != std::string::npos; }

TEST(HostProgram, ABadStepIsRefusedWithAMessageBeforeTheStackComesUp)
{
    const struct {
        std::vector<std::string> args;
        const char* message;
    } rows[] = {
        {{"identify", "bob"}, "bad step \"identify bob\": identify takes NAME:N"},
        {{"enroll", "bob:11"}, "bad step \"enroll bob:11\""},
        {{"enroll", "bob:+1"}, "bad step \"enroll bob:+1\""},
        {{"enroll", ":1"}, "bad step \"enroll :1\""},
        {{"verify", "two words:1"}, "bad step \"verify two words:1\""},
        {{"display", "sideways"}, "bad step \"display sideways\": display takes off, on or dimmed\n"},
        {{"list", "dance"}, "bad step \"dance\": no such step\n"},
        {{"wait", "soon"}, "bad step \"wait soon\": wait takes seconds, a decimal number from 0 to 2592000"},
        {{"wait", "-5"}, "bad step \"wait -5\": wait takes seconds"},
        {{"wait", "1e3"}, "bad step \"wait 1e3\": wait takes seconds"},
        {{"wait", "2592000.5"}, "bad step \"wait 2592000.5\": wait takes seconds"},
        {{"list", "wait"}, "bad step \"wait\": wait takes seconds"},
    };
    for (const auto& r : rows) {
        std::string output;
        EXPECT_EQ(host(r.args, &output), 2) << output;
        EXPECT_TRUE(has(output, std::string("kivrel_biohost: ") + r.message)) << output;
        EXPECT_TRUE(has(output, "Run with --help")) << output;
        EXPECT_FALSE(has(output, "plug-in")) << "the stack stays down:\n" << output;
    }
}

TEST(HostProgram, AMissingKeyFileIsSaidAtOnceAndTheAttachGoesOnWhenItIsWritten)
{
    // The key file is written aside first and moved into place in one step:
    // KivrelSrv creates the file before it writes it, and a reader that came
    // in between would see it empty.
    write_key_file();
    const std::string key_file = kvtest::native("C:\\ProgramData\\Kivrel\\SeData\\KivrelSeData");
    const std::string aside = key_file + ".aside";
    ASSERT_EQ(rename(key_file.c_str(), aside.c_str()), 0);
    int fd = -1;
    const int pid = kvtest::spawn_process_piped({KIVREL_BIOHOST_PATH, "status"}, kvtest::root(), &fd);
    ASSERT_GT(pid, 0);
    // Well inside the engine's 30 s wait for the file.
    std::string output = kvtest::read_until(fd, kNoKeyFile, 20);
    EXPECT_EQ(output.find(kNoKeyFile), 0u) << "said first, before the stack comes up:\n" << output;
    ASSERT_EQ(rename(aside.c_str(), key_file.c_str()), 0);
    output += kvtest::read_until(fd, "", 60);
    close(fd);
    EXPECT_EQ(kvtest::child_exit_code(pid), 0) << output;
    EXPECT_TRUE(has(output, "unit 0: sensor status 3 (ready)\n")) << output;
    EXPECT_TRUE(has(output, "unit 0: detached: S_OK (0x00000000)\n")) << output;
}

TEST(HostProgram, OnlyAFailureOfTheStackFailsTheRun)
{
    write_key_file();
    std::string output;
    // Nobody is enrolled: an unknown finger found nobody (right); deleting a
    // record that is not there is an error result of the storage.
    EXPECT_EQ(host({"identify", "mallory:1", "delete", "bob:2"}, &output), 1) << output;
    EXPECT_TRUE(has(output, "verdict: the stack FAILED: 1 failure; all 2 steps ran; 1 of 1 decision came out right\n"))
        << output;
    EXPECT_TRUE(has(output, "    delete bob finger 2: DeleteRecord answered WINBIO_E_DATABASE_NO_SUCH_RECORD "
                            "(0x8009801B)\n"))
        << output;

    EXPECT_EQ(host({"--strict", "identify", "mallory:1", "list"}, &output), 0) << output;
    EXPECT_TRUE(has(output, "verdict: the stack worked: all 2 steps ran without a failure; 1 of 1 decision came out "
                            "right\n  exit status 0\n"))
        << output;
}

TEST(HostProgram, AWrongDecisionFailsOnlyUnderStrictAndRecordsKeepTheirNamesAcrossRuns)
{
    write_key_file();
    std::string output;
    ASSERT_EQ(host({"--seed", "1", "enroll", "alice:1"}, &output), 0) << output;
    ASSERT_TRUE(has(output, "  enrolled after ")) << output;

    // Under another seed alice's finger 1 is another synthetic finger: the
    // stored record expects a match that cannot come, a wrong decision.
    EXPECT_EQ(host({"list", "identify", "alice:1", "--seed", "2"}, &output), 0) << output;
    EXPECT_TRUE(has(output, "list: 1 record(s)\n  alice      finger  1  S-1-5-21-")) << "named in a new process:\n"
                                                                                    << output;
    EXPECT_TRUE(has(output, "; 0 of 1 decision came out right\n")) << output;
    EXPECT_TRUE(has(output, "    identify alice finger 1: ")) << "the wrong decision is named:\n" << output;
    EXPECT_TRUE(has(output, "  exit status 0: a wrong decision is the matcher's accuracy")) << output;

    EXPECT_EQ(host({"--strict", "--seed", "2", "identify", "alice:1"}, &output), 3) << output;
    EXPECT_TRUE(has(output, "  exit status 3: 1 wrong decision, and --strict fails on every one\n")) << output;
}

// Rows of other accounts written straight into the host's template database
// (S-1-5-21-1000-2000-3000-<i>, finger 1), with templates that are nobody's:
// the engine refuses each, the host still knows them as records.
void add_foreign_rows(int rows)
{
    const std::string path =
        kvtest::native("C:\\Windows\\System32\\WinBioDatabase\\{6B1D3A52-0C2E-4F6A-9D41-7E5520C38A19}.DAT");
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK) << path;
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT INTO records (identity, sub_factor, template) VALUES (?1, 1, ?2)", -1,
                                 &st, nullptr),
              SQLITE_OK);
    for (int i = 0; i < rows; ++i) {
        // Type 3 (a SID), then the SID: revision 1, five sub-authorities,
        // authority 5, then 21, 1000, 2000, 3000 and i (little-endian).
        std::vector<uint8_t> key = {3, 0, 0, 0, 1, 5, 0, 0, 0, 0, 0, 5};
        for (uint32_t sub : {21u, 1000u, 2000u, 3000u, static_cast<uint32_t>(i)})
            for (int b = 0; b < 4; ++b)
                key.push_back(static_cast<uint8_t>(sub >> (8 * b)));
        const std::vector<uint8_t> blob(64, static_cast<uint8_t>(i));
        sqlite3_bind_blob(st, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
        sqlite3_bind_blob(st, 2, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT);
        EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
        sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
}

// A run knows every record stored before it, not only the first 128: a
// finger stored as record 151 and found by identification is a right
// decision, and --strict passes.
TEST(HostProgram, ARecordPastTheFirst128IsKnownToBeEnrolled)
{
    write_key_file();
    std::string output;
    ASSERT_EQ(host({"list"}, &output), 0) << output; // the database, empty
    add_foreign_rows(150);
    ASSERT_EQ(host({"--seed", "1", "enroll", "alice:1"}, &output), 0) << output;
    ASSERT_TRUE(has(output, "  enrolled after ")) << output;

    EXPECT_EQ(host({"--strict", "--seed", "1", "identify", "alice:1", "list"}, &output), 0) << output;
    ASSERT_TRUE(has(output, "  identified: alice finger 1")) << "the finger must be found for this case:\n" << output;
    EXPECT_FALSE(has(output, "(wrong)")) << output;
    EXPECT_TRUE(has(output, "; 1 of 1 decision came out right\n")) << output;
    EXPECT_TRUE(has(output, "list: 151 record(s)\n")) << output;
    EXPECT_TRUE(has(output, "  (23 more not shown)\n")) << output;
}

// The clock options and the wait step move the machine's clock, on which
// the matcher keeps its identify policy: a wait moves it at once, the
// hours after enrollment come once, before the first touch to be matched
// after the enrollments, and the press gap before every such touch. A bad
// value is refused before the stack comes up.
TEST(HostProgram, TheClockMovesAsTheStepsAndOptionsSay)
{
    const struct {
        std::vector<std::string> args;
        const char* message;
    } refused[] = {
        {{"--press-gap-seconds", "-1", "list"}, "--press-gap-seconds"},
        {{"--press-gap-seconds", "86401", "list"}, "86400"},
        {{"--hours-after-enrollment", "9000", "list"}, "8760"},
        {{"--hours-after-enrollment", "nan", "list"}, "--hours-after-enrollment"},
    };
    for (const auto& r : refused) {
        std::string output;
        EXPECT_EQ(host(r.args, &output), 2) << output;
        EXPECT_TRUE(has(output, r.message)) << output;
        EXPECT_FALSE(has(output, "plug-in")) << "the stack stays down:\n" << output;
    }

    write_key_file();
    std::string output;
    ASSERT_EQ(host({"wait", "7200", "list", "wait", "0.25"}, &output), 0) << output;
    EXPECT_TRUE(has(output, "wait 7200 s: the clock moved 7200.0")) << output;
    EXPECT_TRUE(has(output, "wait 0.25 s: the clock moved 0.2")) << output;
    EXPECT_TRUE(has(output, "all 3 steps ran without a failure")) << output;

    ASSERT_EQ(host({"--hours-after-enrollment", "30", "--press-gap-seconds", "60", "enroll", "ann:1", "identify",
                    "ann:1", "verify", "ann:1"},
                   &output),
              0)
        << output;
    const size_t enrolled = output.find("enroll ann finger 1\n"), identify = output.find("identify a touch of ann");
    const size_t hours = output.find("  hours after enrollment: the clock moved 108000.0");
    ASSERT_NE(hours, std::string::npos) << output;
    EXPECT_LT(enrolled, identify);
    EXPECT_LT(identify, hours) << "after the enrollment, before the touch:\n" << output;
    EXPECT_EQ(output.find("  hours after enrollment", hours + 1), std::string::npos) << "once:\n" << output;
    size_t gaps = 0;
    for (size_t at = output.find("  press gap: the clock moved 60.0"); at != std::string::npos;
         at = output.find("  press gap: the clock moved 60.0", at + 1))
        ++gaps;
    EXPECT_EQ(gaps, 2u) << "before the identification and the verification:\n" << output;
}

} // namespace
