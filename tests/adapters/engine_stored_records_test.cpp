// The engine's stored records over a scripted matcher and the real storage
// adapters: a template bound to its identity and sub-factor, refusals
// reported once per record and attach, a row with damaged pages read past,
// the records of older formats rewritten once and refused afterwards, and
// an unreadable record that blocks neither the template limit nor a new
// enrollment of its finger.
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "engine_rig.h"
#include "older_templates.h"
#include "platform/winbio_storage_private.h"
#include "support/test_support.h"
#include "stored_templates.h"
#include "template_protection.h"

namespace adtest {
namespace {

using storagetest::guid_identity;

class StoredRecords : public EngineRig {
protected:
    void SetUp() override
    {
        EngineRig::SetUp();
        attach_scripted_engine();
        context()->NumberOfImages = 1; // no retries here
    }
    EngineContext* context() { return pipeline.EngineContext; }

    // A fresh attach of the scripted engine: a new context, its pass over
    // the records, nothing reported yet.
    void reattach()
    {
        ASSERT_EQ(EngineAdapterDetach(&pipeline), S_OK);
        attach_scripted_engine();
        context()->NumberOfImages = 1;
    }
    // A machine never migrated and its database never marked (as earlier
    // builds left them), and an engine that has not yet read it: a new
    // context whose pass waits for its first read.
    void unmarked_database_and_fresh_engine()
    {
        ASSERT_EQ(EngineAdapterDetach(&pipeline), S_OK);
        ASSERT_EQ(unlink(machine_mark().c_str()), 0);
        GUID id = storagetest::kDatabaseId, format = storagetest::kFormat;
        ASSERT_EQ(StorageAdapterCloseDatabase(&pipeline), S_OK);
        ASSERT_EQ(StorageAdapterEraseDatabase(&pipeline, &id, u"", u""), S_OK);
        ASSERT_EQ(StorageAdapterCreateDatabase(&pipeline, &id, WINBIO_TYPE_FINGERPRINT, &format, u"", u"", 0, 16),
                  S_OK);
        pipeline.EngineContext = scripted_engine_context(&script);
        ASSERT_NE(pipeline.EngineContext, nullptr);
        context()->NumberOfImages = 1;
    }
    std::vector<uint8_t> blob_of(uint32_t who, UCHAR sub_factor)
    {
        std::vector<storagetest::OwnedRecord> r = stored(who, sub_factor);
        EXPECT_EQ(r.size(), 1u) << who << "/" << int{sub_factor};
        return r.empty() ? std::vector<uint8_t>{} : r[0].template_blob;
    }
    void remove(uint32_t who, UCHAR sub_factor)
    {
        WINBIO_IDENTITY identity = guid_identity(who);
        ASSERT_EQ(StorageAdapterDeleteRecord(&pipeline, &identity, sub_factor), S_OK);
    }
    static std::string machine_mark() { return kvtest::native("C:\\ProgramData\\Kivrel\\SeData\\KivrelTemplateFormat"); }
    // SQL on the database file, as anyone who may write it runs it.
    static void execute(const char* sql)
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(storagetest::default_database_path().c_str(), &db), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        sqlite3_close(db);
    }
    // A fresh attach, and Mallory's finger at the sensor: her template of an
    // older format planted in the victim's row never reaches the matcher,
    // stays as it is and is reported, with the advice to enroll again.
    void expect_planted_refused(uint32_t victim, const std::vector<uint8_t>& planted);
    uint32_t format_mark()
    {
        uint32_t mark = 0;
        SIZE_T received = 0;
        ULONG status = 0;
        EXPECT_EQ(StorageAdapterControlUnitPrivileged(&pipeline, KIVREL_STORAGE_CONTROL_QUERY_TEMPLATE_FORMAT, nullptr,
                                                      0, reinterpret_cast<PUCHAR>(&mark), 4, &received, &status),
                  S_OK);
        return mark;
    }
};

// Event-log entries holding `text`.
size_t events_with(const std::string& text)
{
    size_t n = 0;
    for (const KvEventRecord& e : kv_eventlog_captured())
        for (const std::string& s : e.strings)
            n += s.find(text) != std::string::npos;
    return n;
}

// How a record is named in a report: the type and the identity's bytes.
std::string record_text(uint32_t who, UCHAR sub_factor)
{
    const WINBIO_IDENTITY identity = guid_identity(who);
    const GUID& g = identity.Value.TemplateGuid;
    char text[128];
    snprintf(text, sizeof text,
             "identity type 2 value %02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x, sub-factor %u",
             g.Data1 & 0xFF, (g.Data1 >> 8) & 0xFF, (g.Data1 >> 16) & 0xFF, g.Data1 >> 24, g.Data2 & 0xFF,
             g.Data2 >> 8, g.Data3 & 0xFF, g.Data3 >> 8, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
             g.Data4[5], g.Data4[6], g.Data4[7], static_cast<unsigned>(sub_factor));
    return text;
}

std::string hex(const uint8_t* bytes, size_t n)
{
    std::string out;
    char two[3];
    for (size_t i = 0; i < n; ++i) {
        snprintf(two, sizeof two, "%02x", bytes[i]);
        out += two;
    }
    return out;
}

constexpr const char* kFailedCheck = "A stored template failed its authentication check and was left out";
constexpr const char* kOlderRefused = "A stored template of an older format was refused";
constexpr const char* kEnrollAgain = "; enroll this finger again";
constexpr const char* kOlderUnreadable = "A stored template of an older format could not be read and was left out";

void StoredRecords::expect_planted_refused(uint32_t victim, const std::vector<uint8_t>& planted)
{
    kv_eventlog_reset();
    reattach();
    script.seen.clear();
    script.passes = {{0, 1, 0}};
    WINBIO_IDENTITY identity{};
    EXPECT_EQ(identify(&identity), WINBIO_E_UNKNOWN_ID) << "Mallory's finger is not the victim's";
    EXPECT_TRUE(script.seen.empty()) << "the planted template never reached the matcher";
    EXPECT_EQ(blob_of(victim, 1), planted) << "not rewritten";
    EXPECT_TRUE(
        event_logged(EVENTLOG_WARNING_TYPE, std::string(kOlderRefused) + ": " + record_text(victim, 1) + kEnrollAgain));
}

// ---- A template bound to its record -------------------------------------------------------

// A valid template copied into another person's row, or to another finger
// of its owner, identifies nobody: its tag names the record it was made for.
TEST_F(StoredRecords, ATemplateMovedToAnotherRecordIdentifiesNobody)
{
    store(1, 1, packed_of(0xA1));
    const std::vector<uint8_t> alice = blob_of(1, 1);
    remove(1, 1);
    store(2, 1, alice, false); // Bob's row now holds Alice's finger
    store(1, 2, alice, false); // and so does another finger of Alice
    script.passes = {{0, 1, 0}};
    WINBIO_IDENTITY identity{};
    EXPECT_EQ(identify(&identity), WINBIO_E_UNKNOWN_ID) << "Alice's finger is not Bob's";
    EXPECT_TRUE(script.seen.empty()) << "no template reached the matcher";
    EXPECT_EQ(verify_slot(&pipeline, 2), WINBIO_E_NO_MATCH);
    EXPECT_EQ(events_with(std::string(kFailedCheck) + ": " + record_text(2, 1)), 1u);
    EXPECT_EQ(events_with(std::string(kFailedCheck) + ": " + record_text(1, 2)), 1u);
}

// ---- Refusals reported ----------------------------------------------------------------------

// A template that fails its check is reported in the event log once per
// record and attach, named by identity and sub-factor, with no key
// material; the other records still identify.
TEST_F(StoredRecords, AFailedCheckIsReportedOncePerRecordAndAttach)
{
    store(1, 1, packed_of(0xA1));
    store(2, 3, packed_of(0xB2));
    std::vector<uint8_t> tampered = blob_of(2, 3);
    tampered[tampered.size() - 1] ^= 0x80; // the tag
    remove(2, 3);
    store(2, 3, tampered, false);
    script.passes = {{0, 1, 0}};
    for (int round = 0; round < 3; ++round) {
        WINBIO_IDENTITY identity{};
        ASSERT_EQ(identify(&identity), S_OK) << "round " << round;
        const WINBIO_IDENTITY one = guid_identity(1);
        EXPECT_EQ(memcmp(&identity, &one, sizeof one), 0);
        ASSERT_EQ(EngineAdapterDeactivate(&pipeline), S_OK);
    }
    EXPECT_EQ(events_with(kFailedCheck), 1u) << "once per record and attach";
    EXPECT_EQ(events_with(std::string(kFailedCheck) + ": " + record_text(2, 3)), 1u);
    bool error = false;
    for (const KvEventRecord& e : kv_eventlog_captured())
        for (const std::string& s : e.strings)
            if (s.find(kFailedCheck) != std::string::npos) {
                error = e.type == EVENTLOG_ERROR_TYPE;
                EXPECT_EQ(s.find(hex(context()->templateKey, 8)), std::string::npos) << "no key in the report";
                EXPECT_EQ(s.find(hex(context()->legacyIv, 8)), std::string::npos);
                EXPECT_EQ(s.find(hex(tampered.data() + 4, 8)), std::string::npos) << "nor the blob";
            }
    EXPECT_TRUE(error);
    // Verification of that record and a new attach report it again, once.
    EXPECT_EQ(verify_slot(&pipeline, 2), WINBIO_E_NO_MATCH);
    EXPECT_EQ(events_with(kFailedCheck), 1u);
    reattach();
    ASSERT_EQ(identify(), S_OK);
    EXPECT_EQ(events_with(kFailedCheck), 2u);
}

// ---- Damaged pages --------------------------------------------------------------------------

// One template's pages damaged on disk: that finger is skipped and
// reported, every other finger still matches.
TEST_F(StoredRecords, ATemplateWithDamagedPagesLeavesTheOtherFingersMatching)
{
    for (uint32_t who = 1; who <= 3; ++who)
        store(who, 1, packed_of(static_cast<uint8_t>(0xA0 + who), 20000));
    const std::vector<uint8_t> two = blob_of(2, 1);
    ASSERT_EQ(StorageAdapterCloseDatabase(&pipeline), S_OK);
    ASSERT_GT(storagetest::damage_pages_holding(storagetest::default_database_path(), two), 0u);
    GUID id = storagetest::kDatabaseId;
    ASSERT_EQ(StorageAdapterOpenDatabase(&pipeline, &id, u"", u""), S_OK);

    for (uint32_t who : {1u, 3u}) {
        script.seen.clear();
        script.passes = {{0, 1, who == 1 ? 0 : 1}};
        WINBIO_IDENTITY identity{};
        ASSERT_EQ(identify(&identity), S_OK) << "finger " << who;
        const WINBIO_IDENTITY expected = guid_identity(who);
        EXPECT_EQ(memcmp(&identity, &expected, sizeof expected), 0);
        ASSERT_EQ(script.seen.size(), 1u);
        ASSERT_EQ(script.seen[0].fetched.size(), 2u);
        EXPECT_EQ(script.seen[0].fetched[0], packed_of(0xA1, 20000));
        EXPECT_EQ(script.seen[0].fetched[1], packed_of(0xA3, 20000));
        ASSERT_EQ(EngineAdapterDeactivate(&pipeline), S_OK);
    }
    EXPECT_GE(events_with("damaged record"), 1u) << "the damaged row is reported";
}

// ---- Older formats --------------------------------------------------------------------------

// A database written by earlier builds: every record of an older format is
// rewritten in the current one, bound to its record, at the first read of
// the attach; the database is then marked, and from then on a record of an
// older format is refused and reported, whenever it was written.
TEST_F(StoredRecords, OlderRecordsAreRewrittenOnceThenRefused)
{
    unmarked_database_and_fresh_engine();

    std::vector<uint8_t> garbage = packed_of(0x66);
    garbage[0] ^= 0x10; // a length word that does not fit: the decoder refuses it
    scripted_matcher other{};
    EngineContext* foreign = scripted_engine_context(&other);
    ASSERT_NE(foreign, nullptr);
    foreign->templateKey[0] ^= 1;
    const std::vector<uint8_t> foreign_blob = format1_blob(foreign, packed_of(0x77));
    foreign->matcherRecord = nullptr;
    engine_context_release(foreign);
    HeapFree(GetProcessHeap(), 0, foreign);

    store(1, 1, format1_blob(context(), packed_of(0xA1)), false, {1});
    store(2, 1, untagged_blob(context(), packed_of(0xB2)), false, {2});
    store(3, 1, packed_of(0xC3));
    store(4, 1, untagged_blob(context(), garbage), false);
    store(5, 1, foreign_blob, false);
    const std::vector<uint8_t> current = blob_of(3, 1);
    const std::vector<uint8_t> unreadable_four = blob_of(4, 1);
    EXPECT_EQ(format_mark(), 0u);

    script.passes = {{0, 0, -1}};
    EXPECT_EQ(identify(), WINBIO_E_UNKNOWN_ID);
    ASSERT_EQ(script.seen.size(), 1u);
    // A rewritten record is a new row, so the order is the file's own.
    std::vector<std::vector<uint8_t>> fetched = script.seen[0].fetched;
    std::sort(fetched.begin(), fetched.end());
    EXPECT_EQ(fetched, (std::vector<std::vector<uint8_t>>{packed_of(0xA1), packed_of(0xB2), packed_of(0xC3)}))
        << "the rewritten records and the current one";
    for (uint32_t who : {1u, 2u}) {
        std::vector<storagetest::OwnedRecord> r = stored(who, 1);
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(template_format_of(r[0].template_blob.data(), static_cast<uint32_t>(r[0].template_blob.size())),
                  KIVREL_TEMPLATE_VERSION);
        EXPECT_EQ(decrypt(r[0]), packed_of(who == 1 ? 0xA1 : 0xB2)) << "bound to its own record";
        EXPECT_EQ(r[0].payload, std::vector<uint8_t>{static_cast<uint8_t>(who)}) << "the payload stays";
    }
    EXPECT_EQ(blob_of(3, 1), current) << "a current record is not rewritten";
    EXPECT_EQ(blob_of(4, 1), unreadable_four) << "an unreadable record is left in place";
    EXPECT_EQ(blob_of(5, 1), foreign_blob);
    EXPECT_EQ(events_with(std::string(kOlderUnreadable) + ": " + record_text(4, 1)), 1u);
    EXPECT_EQ(events_with(std::string(kOlderUnreadable) + ": " + record_text(5, 1)), 1u);
    EXPECT_EQ(events_with("holds stored templates of format 2: 2 rewritten, 2 could not be read"), 1u);
    EXPECT_EQ(format_mark(), KIVREL_TEMPLATE_VERSION);

    // A row of an older format written after the mark: refused, reported,
    // never rewritten, at this attach and the next.
    store(6, 1, format1_blob(context(), packed_of(0xF6)), false);
    const std::vector<uint8_t> late = blob_of(6, 1);
    script.seen.clear();
    EXPECT_EQ(identify(), WINBIO_E_UNKNOWN_ID);
    ASSERT_EQ(script.seen.size(), 1u);
    EXPECT_EQ(script.seen[0].fetched.size(), 3u);
    EXPECT_EQ(events_with(std::string(kOlderRefused) + ": " + record_text(6, 1)), 1u);
    reattach();
    script.seen.clear();
    EXPECT_EQ(identify(), WINBIO_E_UNKNOWN_ID);
    EXPECT_EQ(script.seen[0].fetched.size(), 3u);
    EXPECT_EQ(blob_of(6, 1), late) << "not rewritten by a later attach";
    EXPECT_EQ(events_with(std::string(kOlderRefused) + ": " + record_text(6, 1)), 2u);
    EXPECT_EQ(events_with("holds stored templates of format"), 1u) << "the pass ran once";
}

// The identity swap through the database's own mark. Whoever can write the
// database drops its format mark (or sets it to 1, or deletes its row) and
// plants a template of an older format of their own finger, as a copy of
// the database from before the migration holds it, in another person's row.
// The machine's own mark beside the key file says its templates were
// migrated: nothing is rewritten, the planted template identifies nobody,
// it is reported by identity and sub-factor with what to do, and the
// victim can enroll again.
TEST_F(StoredRecords, AResetDatabaseMarkRewritesNothingOnAMigratedMachine)
{
    ASSERT_EQ(format_mark(), KIVREL_TEMPLATE_VERSION) << "the fixture's first pass migrated the machine";
    const struct {
        const char* name;
        const char* reset;
        bool untagged;
    } rows[] = {
        {"mark dropped, format-1 blob", "DROP TABLE template_format", false},
        {"mark set to 1, format-1 blob", "UPDATE template_format SET format = 1", false},
        {"mark row deleted, format-1 blob", "DELETE FROM template_format", false},
        {"mark dropped, untagged blob", "DROP TABLE template_format", true},
        {"mark set to 1, untagged blob", "UPDATE template_format SET format = 1", true},
        {"mark row deleted, untagged blob", "DELETE FROM template_format", true},
    };
    uint32_t victim = 20;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        ++victim;
        store(victim, 1, packed_of(0xA1));
        // Mallory's finger, as her own record held it before the migration.
        const std::vector<uint8_t> planted =
            r.untagged ? untagged_blob(context(), packed_of(0xEE)) : format1_blob(context(), packed_of(0xEE));
        remove(victim, 1);
        store(victim, 1, planted, false);
        execute(r.reset);
        expect_planted_refused(victim, planted);
        EXPECT_EQ(events_with("holds stored templates of format"), 0u) << "the pass did not run";
        EXPECT_TRUE(event_logged(EVENTLOG_WARNING_TYPE, "it was restored from before that, or its mark was changed"));
        EXPECT_EQ(format_mark(), KIVREL_TEMPLATE_VERSION) << "the database has its mark back";

        // The victim enrolls again: the refused record is replaced.
        ASSERT_EQ(EngineAdapterCreateEnrollment(&pipeline), S_OK);
        script.committed = packed_of(0x5C, 120);
        WINBIO_IDENTITY who = guid_identity(victim);
        ASSERT_EQ(EngineAdapterCommitEnrollment(&pipeline, &who, 1, nullptr, 0), S_OK);
        std::vector<storagetest::OwnedRecord> stored_now = stored(victim, 1);
        ASSERT_EQ(stored_now.size(), 1u);
        EXPECT_EQ(decrypt(stored_now[0]), script.committed);
        remove(victim, 1);
    }
}

// The machine's mark lies beside the key file, written by the first pass,
// and nobody else may write it. A machine migrated before the mark existed
// (its database marked, the machine not) gets it at its next attach, and
// from then on a reset database mark rewrites nothing.
TEST_F(StoredRecords, TheMachineIsMarkedBesideTheKeyFile)
{
    ASSERT_TRUE(kvtest::exists(machine_mark())) << "the fixture's first pass marked the machine";
    struct stat mark{};
    ASSERT_EQ(stat(machine_mark().c_str(), &mark), 0);
    EXPECT_TRUE(S_ISREG(mark.st_mode));
    EXPECT_EQ(mark.st_mode & 077, 0u) << "its owner's alone";
    EXPECT_EQ(kvtest::read_file(machine_mark()), (std::vector<unsigned char>{'2', '\n'}));

    ASSERT_EQ(unlink(machine_mark().c_str()), 0);
    reattach();
    EXPECT_TRUE(kvtest::exists(machine_mark())) << "a machine migrated earlier gets its mark";
    store(9, 1, format1_blob(context(), packed_of(0x99)), false);
    execute("DROP TABLE template_format");
    reattach();
    script.passes = {{0, 1, 0}};
    EXPECT_EQ(identify(), WINBIO_E_UNKNOWN_ID);
    EXPECT_TRUE(script.seen.empty());
    EXPECT_EQ(template_format_of(blob_of(9, 1).data(), static_cast<uint32_t>(blob_of(9, 1).size())),
              KIVREL_TEMPLATE_VERSION_UNBOUND)
        << "not rewritten";
}

// The identity swap through the key folder. Another user who may write the
// firmware folder moves the key folder aside and puts one of their own in
// its place, holding a link to the real key file: the key would still open,
// and the machine's mark beside it is gone from view. A database restored
// from before the migration holds that user's finger, in a template of an
// older format, in another person's row. An engine past its key (keyed by
// hand here) still reads the machine as migrated: the planted template is
// refused, not rewritten as the victim's, and identifies nobody. The real
// attach refuses the key file and says where and why. (The engine past its
// key goes first: a pass run by an attach that opened the key would mark
// the database and hide what the mark decides.)
TEST_F(StoredRecords, AKeyFolderPutInPlaceByAnotherUserOpensNoKeyAndHidesNoMark)
{
    ASSERT_TRUE(kvtest::exists(machine_mark())) << "the fixture's first pass marked the machine";
    write_key_file();
    const uint32_t victim = 7;
    store(victim, 1, packed_of(0xA1));
    const std::vector<uint8_t> planted = format1_blob(context(), packed_of(0xEE)); // Mallory's finger
    remove(victim, 1);
    store(victim, 1, planted, false);
    execute("DROP TABLE template_format"); // as the database was before the migration

    const std::string kivrel = kvtest::native("C:\\ProgramData\\Kivrel");
    const std::string key_folder = kivrel + "/SeData";
    ASSERT_EQ(chmod(kivrel.c_str(), 0777), 0);
    ASSERT_EQ(rename(key_folder.c_str(), (key_folder + ".moved").c_str()), 0);
    ASSERT_EQ(mkdir(key_folder.c_str(), 0755), 0);
    if (geteuid() == 0) {
        ASSERT_EQ(chown(key_folder.c_str(), 65534, 65534), 0) << "the folder is the other user's";
    }
    ASSERT_EQ(symlink("../SeData.moved/KivrelSeData", (key_folder + "/KivrelSeData").c_str()), 0);
    ASSERT_FALSE(kvtest::exists(machine_mark())) << "the mark is gone from view";

    expect_planted_refused(victim, planted);
    EXPECT_FALSE(kvtest::exists(machine_mark())) << "no mark written into the other user's folder";

    ASSERT_EQ(EngineAdapterDetach(&pipeline), S_OK);
    install_matcher();
    kv_eventlog_reset();
    EXPECT_EQ(EngineAdapterAttach(&pipeline), E_UNEXPECTED);
    EXPECT_EQ(requests_with(IOCTL_KIVRELTOUCH_CRYPT_KEY_EXCHANGE), 0u) << "no key exchange without a trusted key";
    EXPECT_TRUE(event_logged(EVENTLOG_ERROR_TYPE, "The key file was not read: the folder " + kivrel +
                                                      " is writable by others than its owner (mode 0777)"));
}

// A storage adapter that keeps no mark: nothing is rewritten (a rewritten
// database could not be told from a new one), and older records stay out.
TEST_F(StoredRecords, WithoutTheStorageMarkOlderRecordsStayRefused)
{
    unmarked_database_and_fresh_engine();
    store(1, 1, format1_blob(context(), packed_of(0xA1)), false);
    const std::vector<uint8_t> old = blob_of(1, 1);
    g_tap.failure[SLOT_CONTROL_PRIVILEGED] = WINBIO_E_INVALID_CONTROL_CODE;
    g_tap.fail_from[SLOT_CONTROL_PRIVILEGED] = 1;
    EXPECT_EQ(identify(), WINBIO_E_UNKNOWN_ID);
    EXPECT_TRUE(script.seen.empty());
    EXPECT_EQ(blob_of(1, 1), old);
    EXPECT_EQ(events_with(kOlderRefused), 1u);
}

// ---- An unreadable record blocks nothing ----------------------------------------------------

// With 100 records of which one fails its check, an enrollment still opens
// (that record is not counted), and its finger's new enrollment replaces it.
TEST_F(StoredRecords, AnUnreadableRecordBlocksNeitherTheLimitNorItsFinger)
{
    for (uint32_t i = 0; i < 99; ++i)
        store(10 + i, 1, packed_of(static_cast<uint8_t>(i)));
    store(4, 2, packed_of(0x42));
    std::vector<uint8_t> tampered = blob_of(4, 2);
    tampered[30] ^= 1;
    remove(4, 2);
    store(4, 2, tampered, false);
    ASSERT_EQ(stored_count(), 100u);

    ASSERT_EQ(EngineAdapterCreateEnrollment(&pipeline), S_OK) << "99 readable records";
    script.committed = packed_of(0x5C, 120);
    WINBIO_IDENTITY four = guid_identity(4);
    ASSERT_EQ(EngineAdapterCommitEnrollment(&pipeline, &four, 2, nullptr, 0), S_OK);
    std::vector<storagetest::OwnedRecord> r = stored(4, 2);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(decrypt(r[0]), script.committed) << "the new template took the unreadable one's place";
    EXPECT_EQ(stored_count(), 100u);
    EXPECT_EQ(events_with(std::string(kFailedCheck) + ": " + record_text(4, 2)), 1u);

    // A readable record of the finger is still a duplicate; now the limit holds.
    EXPECT_EQ(EngineAdapterCreateEnrollment(&pipeline), E_UNEXPECTED);
    context()->isEnrolling = 1;
    EXPECT_EQ(EngineAdapterCommitEnrollment(&pipeline, &four, 2, nullptr, 0), WINBIO_E_DUPLICATE_ENROLLMENT);
}

// A row the template database cannot hand out (values out of its bounds:
// it skips the row, leaves it in the file and reports it) is a record that
// cannot be read as well: a new enrollment of its finger takes its place.
TEST_F(StoredRecords, ARowTheDatabaseSkipsBlocksNoNewEnrollmentOfItsFinger)
{
    struct row {
        const char* what;
        const char* damage; // SQL on finger 4's row of sub-factor 2
    };
    const row rows[] = {
        {"a payload over the bound", "UPDATE records SET payload = zeroblob(65537) WHERE sub_factor = 2"},
        {"a template that is not a blob", "UPDATE records SET template = 'text' WHERE sub_factor = 2"},
    };
    WINBIO_IDENTITY four = guid_identity(4);
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        store(4, 1, packed_of(0x41));
        store(4, 2, packed_of(0x42));
        execute(r.damage);
        ASSERT_TRUE(stored(4, 2).empty()) << "the database skips the row";

        ASSERT_EQ(EngineAdapterCreateEnrollment(&pipeline), S_OK);
        script.committed = packed_of(0x5C, 120);
        EXPECT_EQ(EngineAdapterCommitEnrollment(&pipeline, &four, 2, nullptr, 0), S_OK);
        std::vector<storagetest::OwnedRecord> replaced = stored(4, 2);
        EXPECT_EQ(replaced.size(), 1u);
        if (replaced.size() == 1) {
            EXPECT_EQ(decrypt(replaced[0]), script.committed) << "the new template took the damaged row's place";
        }
        ASSERT_EQ(stored(4, 1).size(), 1u);
        EXPECT_EQ(decrypt(stored(4, 1)[0]), packed_of(0x41)) << "the finger's other record is untouched";
        EXPECT_EQ(stored_count(), 2u);
        remove(4, WINBIO_SUBTYPE_ANY);
        EXPECT_EQ(EngineAdapterClearContext(&pipeline), S_OK);
    }
}

} // namespace
} // namespace adtest
