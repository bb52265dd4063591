// The system storage adapter on its own: database files, records, queries
// and the cursor, each row a short script of slot calls with the result
// every call must give.
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "platform/winbio_storage_private.h"
#include "system_adapter_fixture.h"
#include "support/test_support.h"

namespace {

using namespace storagetest;

// In a query or a delete this covers all sub-factors of the identity; in a record to be stored or
// replaced it is refused, as the tables below check.
constexpr UCHAR ANY = WINBIO_SUBTYPE_ANY;

// One value for each slot a script can call. Scripts::run maps them to calls, so a new value needs
// a case there; without one the step gives E_FAIL.
enum class Op { create, open, close, erase, add, remove, by_subject, by_content, count, first, next, current };

// `who` counts for add, remove, by_subject and current, and `sub_factor` for those and by_content;
// the other operations ignore both, and the tables write 0 there. `count` defaults to 0, which is
// also what a failed count must deliver.
struct Step {
    Op op;
    uint32_t who;      // identity (0: wildcard in a query)
    UCHAR sub_factor;
    HRESULT result;
    size_t count = 0;  // for Op::count
};

// The name becomes part of the test's name, so it must be unique in its table and made of letters,
// digits and underscores.
struct Script {
    const char* name;
    std::vector<Step> steps;
};

class Scripts : public SystemAdapter, public ::testing::WithParamInterface<Script> {
protected:
    // Makes the one call a step stands for and returns its result for the test to compare. What
    // the result code cannot show, the count and the content of a record, is checked in here.
    HRESULT run(const Step& step)
    {
        GUID id = kDatabaseId;
        // Used by remove alone. A 0 here is the identity numbered 0, not the wildcard that query()
        // makes of it.
        WINBIO_IDENTITY identity = guid_identity(step.who);
        // The count starts at a value no step expects, so a slot that leaves it untouched is
        // noticed, on failure as well as on success.
        SIZE_T count = 99;
        HRESULT hr = E_FAIL;
        switch (step.op) {
        case Op::create: return create();
        case Op::open: return open();
        case Op::close: return s->CloseDatabase(&pipeline);
        case Op::erase: return s->EraseDatabase(&pipeline, &id, nullptr, nullptr);
        case Op::add: return add(step.who, step.sub_factor);
        case Op::remove: return s->DeleteRecord(&pipeline, &identity, step.sub_factor);
        case Op::by_subject: return query(step.who, step.sub_factor);
        case Op::by_content: return s->QueryByContent(&pipeline, step.sub_factor, nullptr, 0);
        case Op::count:
            hr = s->GetRecordCount(&pipeline, &count);
            EXPECT_EQ(count, step.count) << "a failed count is 0";
            return hr;
        case Op::first: return s->FirstRecord(&pipeline);
        case Op::next: return s->NextRecord(&pipeline);
        case Op::current:
            // When success is expected, expect_current makes the call and compares the record with
            // the one add() stored. It records any mismatch itself, so S_OK is returned even then
            // and the step is not reported a second time.
            if (step.result == S_OK) {
                expect_current(step.who, step.sub_factor);
                return S_OK;
            }
            // When a refusal is expected there is no record to compare. The declaration stands in
            // the last case because a later case label could not jump over its initialisation.
            WINBIO_STORAGE_RECORD r{};
            return s->GetCurrentRecord(&pipeline, &r);
        }
        return hr;
    }
};

TEST_P(Scripts, EveryCallGivesItsResult)
{
    const Script& script = GetParam();
    // A step that fails does not stop the script, so later steps may fail as a consequence; the
    // trace gives the number of the step, counted from 0, and the first one reported is the one to
    // look at.
    for (size_t i = 0; i < script.steps.size(); ++i) {
        SCOPED_TRACE("step " + std::to_string(i));
        EXPECT_EQ(run(script.steps[i]), script.steps[i].result);
    }
}

const HRESULT OK = S_OK;
const HRESULT NO_RESULTS = WINBIO_E_DATABASE_NO_RESULTS;
const HRESULT NO_STATE = WINBIO_E_INVALID_DEVICE_STATE;

// The steps of a script depend on each other. In result_set_stays_until_the_next_query the set
// holds records 1 and 2; deleting 1 and adding 4 leaves it at two records with 1 current, and the
// next query finds 2 and 4, again two, with 2 current. In query_any_identity_by_sub_factor the
// stored records are 1/1, 1/2 and 2/1, so sub-factor 1 finds two, sub-factor 2 finds one and ANY
// finds three. A step past the last record fails and leaves the cursor on that record.
INSTANTIATE_TEST_SUITE_P(
    Table, Scripts,
    ::testing::Values(
        Script{"added_record_is_found",
               {{Op::create, 0, 0, OK}, {Op::add, 1, 1, OK}, {Op::by_subject, 1, 1, OK}, {Op::count, 0, 0, OK, 1},
                {Op::current, 1, 1, OK}}},
        Script{"create_over_an_existing_database_refused",
               {{Op::create, 0, 0, OK}, {Op::add, 1, 1, OK}, {Op::close, 0, 0, OK},
                {Op::create, 0, 0, WINBIO_E_DATABASE_ALREADY_EXISTS}, {Op::open, 0, 0, OK},
                {Op::by_subject, 1, 1, OK}}},
        Script{"open_of_a_missing_database", {{Op::open, 0, 0, WINBIO_E_DATABASE_CANT_FIND}}},
        Script{"records_outlive_close_and_open",
               {{Op::create, 0, 0, OK}, {Op::add, 1, 1, OK}, {Op::add, 1, 2, OK}, {Op::close, 0, 0, OK},
                {Op::open, 0, 0, OK}, {Op::by_subject, 1, ANY, OK}, {Op::count, 0, 0, OK, 2}}},
        Script{"second_open_refused_while_open", {{Op::create, 0, 0, OK}, {Op::open, 0, 0, NO_STATE}}},
        Script{"duplicate_identity_and_sub_factor_refused",
               {{Op::create, 0, 0, OK}, {Op::add, 1, 1, OK}, {Op::add, 1, 1, WINBIO_E_DUPLICATE_ENROLLMENT},
                {Op::add, 1, 2, OK}, {Op::add, 2, 1, OK}, {Op::by_subject, 1, 1, OK}, {Op::count, 0, 0, OK, 1}}},
        Script{"delete_one_sub_factor",
               {{Op::create, 0, 0, OK}, {Op::add, 1, 1, OK}, {Op::add, 1, 2, OK}, {Op::remove, 1, 1, OK},
                {Op::by_subject, 1, ANY, OK}, {Op::count, 0, 0, OK, 1}, {Op::current, 1, 2, OK},
                {Op::remove, 1, 1, WINBIO_E_DATABASE_NO_SUCH_RECORD}}},
        Script{"delete_every_sub_factor_of_one_identity",
               {{Op::create, 0, 0, OK}, {Op::add, 1, 1, OK}, {Op::add, 1, 2, OK}, {Op::add, 2, 1, OK},
                {Op::remove, 1, ANY, OK}, {Op::by_subject, 0, ANY, OK}, {Op::count, 0, 0, OK, 1},
                {Op::current, 2, 1, OK}}},
        Script{"query_by_identity_any_or_one_sub_factor",
               {{Op::create, 0, 0, OK}, {Op::add, 1, 1, OK}, {Op::add, 1, 2, OK}, {Op::add, 2, 1, OK},
                {Op::by_subject, 1, ANY, OK}, {Op::count, 0, 0, OK, 2}, {Op::by_subject, 1, 2, OK},
                {Op::count, 0, 0, OK, 1}, {Op::current, 1, 2, OK}}},
        Script{"query_any_identity_by_sub_factor",
               {{Op::create, 0, 0, OK}, {Op::add, 1, 1, OK}, {Op::add, 1, 2, OK}, {Op::add, 2, 1, OK},
                {Op::by_subject, 0, 1, OK}, {Op::count, 0, 0, OK, 2}, {Op::by_content, 0, 2, OK},
                {Op::count, 0, 0, OK, 1}, {Op::by_content, 0, ANY, OK}, {Op::count, 0, 0, OK, 3}}},
        Script{"empty_result_set",
               {{Op::create, 0, 0, OK}, {Op::add, 1, 1, OK}, {Op::by_subject, 3, ANY, NO_RESULTS},
                {Op::count, 0, 0, NO_RESULTS, 0}, {Op::first, 0, 0, NO_RESULTS}, {Op::next, 0, 0, NO_RESULTS},
                {Op::current, 0, 0, NO_RESULTS}}},
        Script{"empty_database_by_content",
               {{Op::create, 0, 0, OK}, {Op::by_content, 0, ANY, NO_RESULTS}, {Op::count, 0, 0, NO_RESULTS, 0}}},
        Script{"no_query_yet",
               {{Op::create, 0, 0, OK}, {Op::add, 1, 1, OK}, {Op::count, 0, 0, NO_RESULTS, 0},
                {Op::first, 0, 0, NO_RESULTS}}},
        Script{"cursor_walks_in_order_and_stops_at_the_end",
               {{Op::create, 0, 0, OK}, {Op::add, 1, 1, OK}, {Op::add, 2, 1, OK}, {Op::add, 3, 1, OK},
                {Op::by_content, 0, ANY, OK}, {Op::current, 1, 1, OK}, {Op::next, 0, 0, OK}, {Op::current, 2, 1, OK},
                {Op::next, 0, 0, OK}, {Op::current, 3, 1, OK}, {Op::next, 0, 0, WINBIO_E_DATABASE_NO_MORE_RECORDS},
                {Op::current, 3, 1, OK}, {Op::first, 0, 0, OK}, {Op::current, 1, 1, OK}}},
        Script{"result_set_stays_until_the_next_query",
               {{Op::create, 0, 0, OK}, {Op::add, 1, 1, OK}, {Op::add, 2, 1, OK}, {Op::by_content, 0, ANY, OK},
                {Op::remove, 1, 1, OK}, {Op::add, 4, 1, OK}, {Op::count, 0, 0, OK, 2}, {Op::current, 1, 1, OK},
                {Op::by_content, 0, ANY, OK}, {Op::count, 0, 0, OK, 2}, {Op::current, 2, 1, OK}}},
        Script{"record_calls_need_an_open_database",
               {{Op::add, 1, 1, NO_STATE}, {Op::by_subject, 1, 1, NO_STATE}, {Op::by_content, 0, ANY, NO_STATE},
                {Op::count, 0, 0, NO_STATE, 0}, {Op::first, 0, 0, NO_STATE}, {Op::next, 0, 0, NO_STATE},
                {Op::current, 0, 0, NO_STATE}, {Op::remove, 1, 1, NO_STATE}}},
        Script{"close_ends_the_result_set",
               {{Op::create, 0, 0, OK}, {Op::add, 1, 1, OK}, {Op::by_subject, 1, 1, OK}, {Op::close, 0, 0, OK},
                {Op::count, 0, 0, NO_STATE, 0}, {Op::open, 0, 0, OK}, {Op::count, 0, 0, NO_RESULTS, 0}}},
        Script{"erase_removes_the_database",
               {{Op::create, 0, 0, OK}, {Op::add, 1, 1, OK}, {Op::erase, 0, 0, OK},
                {Op::by_subject, 1, 1, NO_STATE}, {Op::open, 0, 0, WINBIO_E_DATABASE_CANT_FIND},
                {Op::erase, 0, 0, WINBIO_E_DATABASE_CANT_FIND}, {Op::create, 0, 0, OK},
                {Op::by_content, 0, ANY, NO_RESULTS}}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Records refused by AddRecord -----------------------------------------------------

struct BadRecord {
    const char* name;
    // Gets the view and the identity it points to, so a row can change either and the adapter sees
    // it. It is a plain function pointer, so the lambdas in the table cannot capture anything.
    void (*spoil)(WINBIO_STORAGE_RECORD&, WINBIO_IDENTITY&);
    HRESULT result;
};

class AddRefusals : public SystemAdapter, public ::testing::WithParamInterface<BadRecord> {};

// Each row takes a record that could be stored and spoils one thing in it, so the result can be
// put down to that one thing. The size of the database then shows that the refused record left no
// row.
TEST_P(AddRefusals, NothingIsStored)
{
    ASSERT_EQ(create(), S_OK);
    OwnedRecord r = make_record(1, 1);
    WINBIO_STORAGE_RECORD v = r.view();
    // The view is spoiled, not rebuilt afterwards: another call of view() would put the right
    // pointers and sizes back.
    GetParam().spoil(v, r.identity);
    EXPECT_EQ(s->AddRecord(&pipeline, &v), GetParam().result);
    // A total of 9 at the start makes sure that the 0 below was written by the call.
    SIZE_T available = 0, total = 9;
    EXPECT_EQ(s->GetDatabaseSize(&pipeline, &available, &total), S_OK);
    EXPECT_EQ(total, 0u);
}

// The rows for a missing buffer expect E_POINTER, those for a value out of range E_INVALIDARG.
// payload_size_without_payload keeps the size of 8 while the pointer is null. The two oversize
// rows change only the number, to 1048577 and 65537, while the buffers stay at 64 and 8 bytes: the
// sizes have to be refused before any byte is read, or the read would run past the buffers.
INSTANTIATE_TEST_SUITE_P(
    Table, AddRefusals,
    ::testing::Values(
        BadRecord{"no_identity", [](WINBIO_STORAGE_RECORD& v, WINBIO_IDENTITY&) { v.Identity = nullptr; }, E_POINTER},
        BadRecord{"no_template", [](WINBIO_STORAGE_RECORD& v, WINBIO_IDENTITY&) { v.TemplateBlob = nullptr; },
                  E_POINTER},
        BadRecord{"payload_size_without_payload",
                  [](WINBIO_STORAGE_RECORD& v, WINBIO_IDENTITY&) { v.PayloadBlob = nullptr; }, E_POINTER},
        BadRecord{"empty_template", [](WINBIO_STORAGE_RECORD& v, WINBIO_IDENTITY&) { v.TemplateBlobSize = 0; },
                  E_INVALIDARG},
        BadRecord{"template_over_a_megabyte",
                  [](WINBIO_STORAGE_RECORD& v, WINBIO_IDENTITY&) { v.TemplateBlobSize = (1u << 20) + 1; },
                  E_INVALIDARG},
        BadRecord{"payload_over_64_kilobytes",
                  [](WINBIO_STORAGE_RECORD& v, WINBIO_IDENTITY&) { v.PayloadBlobSize = 64 * 1024 + 1; }, E_INVALIDARG},
        BadRecord{"sub_factor_any", [](WINBIO_STORAGE_RECORD& v, WINBIO_IDENTITY&) { v.SubFactor = ANY; },
                  E_INVALIDARG},
        BadRecord{"wildcard_identity",
                  [](WINBIO_STORAGE_RECORD&, WINBIO_IDENTITY& id) { id = wildcard_identity(); }, E_INVALIDARG},
        BadRecord{"null_identity_type",
                  [](WINBIO_STORAGE_RECORD&, WINBIO_IDENTITY& id) { id.Type = WINBIO_ID_TYPE_NULL; }, E_INVALIDARG},
        BadRecord{"sid_longer_than_a_sid",
                  [](WINBIO_STORAGE_RECORD&, WINBIO_IDENTITY& id) {
                      // The identity is a SID that could be stored except for its length, which is
                      // one byte more than the structure's data array holds. The bytes must not be
                      // read by that length.
                      id = sid_identity(1);
                      id.Value.AccountSid.Size = SECURITY_MAX_SID_SIZE + 1;
                  },
                  E_INVALIDARG},
        BadRecord{"index_vector_the_database_lacks",
                  [](WINBIO_STORAGE_RECORD& v, WINBIO_IDENTITY&) {
                      // Static, because the adapter reads the array after this function has
                      // returned; a local array would be gone by then. Its two elements do not fit
                      // a database created for none.
                      static ULONG index[2] = {1, 2};
                      v.IndexVector = index;
                      v.IndexElementCount = 2;
                  },
                  WINBIO_E_DATABASE_BAD_INDEX_VECTOR}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Copies handed out by GetCurrentRecord --------------------------------------------

TEST_F(SystemAdapter, EveryCurrentRecordIsAFreshWritableCopy)
{
    ASSERT_EQ(create(), S_OK);
    ASSERT_EQ(add(1, 1), S_OK);
    ASSERT_EQ(add(2, 1), S_OK);
    ASSERT_EQ(query(1, 1), S_OK);
    // The cursor is not moved between the two calls, so both deliver the same record and a shared
    // buffer would show as equal pointers.
    WINBIO_STORAGE_RECORD first{}, second{};
    ASSERT_EQ(s->GetCurrentRecord(&pipeline, &first), S_OK);
    ASSERT_EQ(s->GetCurrentRecord(&pipeline, &second), S_OK);
    EXPECT_NE(first.TemplateBlob, second.TemplateBlob);
    EXPECT_NE(first.Identity, second.Identity);
    // The engine decrypts in place: writing into one copy changes neither
    // the other copy, the result set nor the file.
    memset(first.TemplateBlob, 0xEE, first.TemplateBlobSize);
    memset(first.PayloadBlob, 0xEE, first.PayloadBlobSize);
    first.Identity->Value.TemplateGuid.Data1 = 77;
    OwnedRecord want = make_record(1, 1);
    EXPECT_TRUE(same_record(second, want));
    // Reads the record a third time, from the result set, after the first copy was overwritten.
    expect_current(1, 1);
    // Closing drops the result set, so what the query after the reopening finds has to come from
    // the file.
    ASSERT_EQ(s->CloseDatabase(&pipeline), S_OK);
    ASSERT_EQ(open(), S_OK);
    ASSERT_EQ(query(1, 1), S_OK);
    expect_current(1, 1);
}

// The engine keeps the pointers of every candidate of an identification
// until it is over, and the framework reads the matched record's payload
// while the update thread queries again: a copy stays readable after the
// cursor has moved on and through one more query.
TEST_F(SystemAdapter, CopiesStayValidThroughTheNextQuery)
{
    ASSERT_EQ(create(), S_OK);
    ASSERT_EQ(add(1, 1), S_OK);
    ASSERT_EQ(add(2, 1), S_OK);
    // The set holds records 1 and 2 in the order they were added. Copies of both are taken before
    // anything is changed.
    ASSERT_EQ(s->QueryByContent(&pipeline, ANY, nullptr, 0), S_OK);
    WINBIO_STORAGE_RECORD first{}, second{}, later{};
    ASSERT_EQ(s->GetCurrentRecord(&pipeline, &first), S_OK);
    ASSERT_EQ(s->NextRecord(&pipeline), S_OK);
    ASSERT_EQ(s->GetCurrentRecord(&pipeline, &second), S_OK);
    // The first copy supplies the arguments of the delete. From here on record 1 is gone from the
    // file, so its bytes can come from the copy alone.
    ASSERT_EQ(s->DeleteRecord(&pipeline, first.Identity, first.SubFactor), S_OK);
    // Replaces the result set the first two copies were taken from. They are compared only after a
    // further copy was made from the new set, which would show a buffer being used again.
    ASSERT_EQ(query(2, 1), S_OK);
    ASSERT_EQ(s->GetCurrentRecord(&pipeline, &later), S_OK);
    OwnedRecord one = make_record(1, 1), two = make_record(2, 1);
    EXPECT_TRUE(same_record(first, one));
    EXPECT_TRUE(same_record(second, two));
    EXPECT_TRUE(same_record(later, two));
}

// The pipeline's handle is the outward sign of an open database: it must be set by a create, go
// back to the invalid value on close, and stay there when close is called again with nothing open.
TEST_F(SystemAdapter, HandleNamesTheOpenDatabaseOnly)
{
    EXPECT_EQ(pipeline.StorageHandle, INVALID_HANDLE_VALUE);
    ASSERT_EQ(create(), S_OK);
    EXPECT_NE(pipeline.StorageHandle, INVALID_HANDLE_VALUE);
    EXPECT_EQ(s->CloseDatabase(&pipeline), S_OK);
    EXPECT_EQ(pipeline.StorageHandle, INVALID_HANDLE_VALUE);
    EXPECT_EQ(s->CloseDatabase(&pipeline), S_OK) << "closing twice is harmless";
}

TEST_F(SystemAdapter, DataFormatAndSizeOfTheDatabase)
{
    ASSERT_EQ(create(), S_OK);
    ASSERT_EQ(add(1, 1), S_OK);
    ASSERT_EQ(add(1, 2), S_OK);
    GUID format{};
    // Set to 9.9 so that the 1.0 checked below must have been written by the call.
    WINBIO_VERSION version{9, 9};
    ASSERT_EQ(s->GetDataFormat(&pipeline, &format, &version), S_OK);
    EXPECT_TRUE(IsEqualGUID(format, kFormat));
    EXPECT_EQ(version.MajorVersion, 1u);
    EXPECT_EQ(version.MinorVersion, 0u);
    SIZE_T available = 0, total = 0;
    ASSERT_EQ(s->GetDatabaseSize(&pipeline, &available, &total), S_OK);
    EXPECT_EQ(total, 2u);
    // The sizes are numbers of records, not bytes. The bound is 1000 records, so two stored ones
    // leave 998.
    EXPECT_EQ(available, 998u);
}

TEST_F(SystemAdapter, IndexVectorsSelectRecords)
{
    // The number of index elements is fixed when the database is created. Each vector stored or
    // searched for below has to have exactly two, except where the refusal of another length is
    // the point.
    ASSERT_EQ(create(2), S_OK);
    for (ULONG who : {1u, 2u}) {
        OwnedRecord r = make_record(who, 1);
        // Gives record 1 the vector {1, 101} and record 2 {2, 102}. It is set before view() is
        // called, since the view takes over the vector's pointer and count at that moment.
        r.index = {who, 100 + who};
        WINBIO_STORAGE_RECORD v = r.view();
        ASSERT_EQ(s->AddRecord(&pipeline, &v), S_OK);
    }
    // `second` equals the vector of record 2; `none` equals neither record's and must find
    // nothing.
    ULONG second[2] = {2, 102}, none[2] = {3, 103};
    ASSERT_EQ(s->QueryByContent(&pipeline, ANY, second, 2), S_OK);
    WINBIO_STORAGE_RECORD got{};
    ASSERT_EQ(s->GetCurrentRecord(&pipeline, &got), S_OK);
    ASSERT_EQ(got.IndexElementCount, 2u);
    EXPECT_EQ(got.IndexVector[1], 102u);
    EXPECT_EQ(s->QueryByContent(&pipeline, ANY, none, 2), WINBIO_E_DATABASE_NO_RESULTS);
    // The first element alone would match record 2, but a vector of the wrong length is refused
    // instead of being compared as a prefix.
    EXPECT_EQ(s->QueryByContent(&pipeline, ANY, second, 1), WINBIO_E_DATABASE_BAD_INDEX_VECTOR);
    EXPECT_EQ(s->QueryByContent(&pipeline, ANY, nullptr, 0), S_OK) << "no index vector: every record";
}

TEST_F(SystemAdapter, SidAndSecureIdentitiesRoundTrip)
{
    ASSERT_EQ(create(), S_OK);
    // Both records have a payload size of 0, so same_record also checks that an absent payload
    // comes back as a null pointer.
    OwnedRecord sid = make_record(5, 3, 16, 0);
    sid.identity = sid_identity(5);
    OwnedRecord secure = make_record(6, 3, 16, 0);
    // Cleared first, because make_record left a GUID in the union. The comparison covers the whole
    // identity, including bytes this type does not use, so leftovers would count as a difference.
    secure.identity = WINBIO_IDENTITY{};
    secure.identity.Type = WINBIO_ID_TYPE_SECURE_ID;
    memset(secure.identity.Value.SecureId, 0x5A, WINBIO_SECURE_ID_SIZE);
    for (OwnedRecord* r : {&sid, &secure}) {
        WINBIO_STORAGE_RECORD v = r->view();
        ASSERT_EQ(s->AddRecord(&pipeline, &v), S_OK);
        // The second record has the same sub-factor as the first, which is still stored, so the
        // identity alone has to pick the right one.
        ASSERT_EQ(s->QueryBySubject(&pipeline, &r->identity, 3), S_OK);
        WINBIO_STORAGE_RECORD got{};
        ASSERT_EQ(s->GetCurrentRecord(&pipeline, &got), S_OK);
        EXPECT_TRUE(same_record(got, *r));
    }
}

// The wildcard stands for any identity in a query, but a delete has to name one. Were it accepted
// together with ANY, a single call would empty the database; the query at the end shows that the
// record is still there.
TEST_F(SystemAdapter, WildcardDeleteIsRefused)
{
    ASSERT_EQ(create(), S_OK);
    ASSERT_EQ(add(1, 1), S_OK);
    WINBIO_IDENTITY any = wildcard_identity();
    EXPECT_EQ(s->DeleteRecord(&pipeline, &any, ANY), E_INVALIDARG);
    EXPECT_EQ(query(1, 1), S_OK);
}

TEST_F(SystemAdapter, FullDatabaseRefusesTheNextRecord)
{
    ASSERT_EQ(create(), S_OK);
    // Filled in one transaction straight in the file: a thousand separate
    // adds would each wait for the disk.
    sqlite3* db = nullptr;
    // A second connection to the file the adapter has open. It is closed again before the
    // adapter's next call.
    ASSERT_EQ(sqlite3_open(default_database_path().c_str(), &db), SQLITE_OK);
    // The recursion yields the numbers 1 to 1000 and inserts a row for each. The random part makes
    // the identities differ, so that rows sharing sub-factor 1 do not collide as duplicates.
    ASSERT_EQ(sqlite3_exec(db,
                           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000)"
                           " INSERT INTO records (identity, sub_factor, template)"
                           " SELECT x'02000000' || randomblob(16), 1, x'01' FROM n",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    // This would be row 1001. Its identity is not in the file, so the refusal comes from the
    // number of rows and not from a duplicate.
    EXPECT_EQ(add(1, 1), WINBIO_E_DATABASE_FULL);
    SIZE_T available = 9, total = 0;
    ASSERT_EQ(s->GetDatabaseSize(&pipeline, &available, &total), S_OK);
    EXPECT_EQ(total, 1000u);
    EXPECT_EQ(available, 0u);
}

// ---- The private replacement of a record --------------------------------------------

struct ReplaceRow {
    const char* name;
    // Picks the record to be replaced as well as the new content, since the control finds the
    // stored record by the identity and sub-factor of the one it is given.
    uint32_t who; // the record handed in: make_record(who, sub_factor, ..., version 5)
    UCHAR sub_factor;
    size_t template_size;
    HRESULT result;
};

// Shares its test body between success and refusal: the expected result in the row decides which
// content record 1/1 must have at the end.
class Replacement : public SystemAdapter, public ::testing::WithParamInterface<ReplaceRow> {};

// Replaces in one transaction: on success the identity and sub-factor hold
// the new record alone; on any failure the stored records are unchanged.
TEST_P(Replacement, ReplacesOneRecordOrNothing)
{
    const ReplaceRow& row = GetParam();
    ASSERT_EQ(create(), S_OK);
    // Record 1/1 is the one to be replaced. Of its neighbours, 1/2 shares the identity and 2/1 the
    // sub-factor, so a replacement that matched on one of the two alone would hit them.
    ASSERT_EQ(add(1, 1), S_OK);
    ASSERT_EQ(add(1, 2), S_OK);
    ASSERT_EQ(add(2, 1), S_OK);
    // Differs from the stored record in size, payload length and bytes. With version 5 the
    // template of 1/1 starts at 1 * 31 + 1 + 5 = 37, the stored one at 32.
    OwnedRecord replacement = make_record(row.who, row.sub_factor, row.template_size, 3, 5);
    WINBIO_STORAGE_RECORD v = replacement.view();
    // Starts at 7 so that the 0 checked below must have been written, on the refused rows too.
    SIZE_T received = 7;
    ULONG status = 7;
    // The data sent is the record structure itself, pointers included, not a flat copy of its
    // buffers. The replacement and its buffers therefore have to live until the call returns.
    EXPECT_EQ(s->ControlUnitPrivileged(&pipeline, KIVREL_STORAGE_CONTROL_REPLACE_RECORD, reinterpret_cast<PUCHAR>(&v),
                                       sizeof v, nullptr, 0, &received, &status),
              row.result);
    EXPECT_EQ(received, 0u);
    ASSERT_EQ(query(0, ANY), S_OK);
    SIZE_T count = 0;
    ASSERT_EQ(s->GetRecordCount(&pipeline, &count), S_OK);
    // Three records both ways: a success takes one out and puts one in, and a refusal, even for an
    // identity not stored, adds nothing.
    EXPECT_EQ(count, 3u);
    ASSERT_EQ(query(1, 2), S_OK);
    expect_current(1, 2);
    ASSERT_EQ(query(2, 1), S_OK);
    expect_current(2, 1);
    ASSERT_EQ(query(1, 1), S_OK);
    if (row.result == S_OK) {
        WINBIO_STORAGE_RECORD got{};
        ASSERT_EQ(s->GetCurrentRecord(&pipeline, &got), S_OK);
        EXPECT_TRUE(same_record(got, replacement));
        // With a single record in the set the cursor is already at its end. A replacement that
        // only added the new record would leave the old one to be found here.
        EXPECT_EQ(s->NextRecord(&pipeline), WINBIO_E_DATABASE_NO_MORE_RECORDS) << "one record";
    } else {
        // After a refusal the old content has to be there, not merely some record with the same
        // identity and sub-factor.
        expect_current(1, 1);
    }
}

// The oversize row really allocates its 1048577 bytes, because make_record fills the template. The
// row for ANY names no single record and so must be refused, even though record 1/1 exists and ANY
// would cover it in a delete.
INSTANTIATE_TEST_SUITE_P(Rows, Replacement,
                         ::testing::Values(ReplaceRow{"stored_record", 1, 1, 96, S_OK},
                                           ReplaceRow{"no_such_record", 3, 1, 96, WINBIO_E_DATABASE_NO_SUCH_RECORD},
                                           ReplaceRow{"template_too_large", 1, 1, (1u << 20) + 1, E_INVALIDARG},
                                           ReplaceRow{"any_sub_factor", 1, ANY, 96, E_INVALIDARG}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SystemAdapter, ReplacementArgumentsAndOtherCodes)
{
    ASSERT_EQ(create(), S_OK);
    ASSERT_EQ(add(1, 1), S_OK);
    // Version 9 makes the template start at 41 instead of 32, so a replacement carried out by one
    // of the calls below would show in the check of the stored record.
    OwnedRecord r = make_record(1, 1, 64, 0, 9);
    WINBIO_STORAGE_RECORD v = r.view();
    SIZE_T received = 0;
    ULONG status = 0;
    auto privileged = [&](ULONG code, PUCHAR send, SIZE_T size) {
        return s->ControlUnitPrivileged(&pipeline, code, send, size, nullptr, 0, &received, &status);
    };
    // Each call spoils one argument: first the pointer with the right size, then the size, one
    // byte short, with a good pointer, then the control code with both good.
    EXPECT_EQ(privileged(KIVREL_STORAGE_CONTROL_REPLACE_RECORD, nullptr, sizeof v), E_POINTER);
    EXPECT_EQ(privileged(KIVREL_STORAGE_CONTROL_REPLACE_RECORD, reinterpret_cast<PUCHAR>(&v), sizeof v - 1),
              E_INVALIDARG);
    EXPECT_EQ(privileged(0x4B56FFFFu, reinterpret_cast<PUCHAR>(&v), sizeof v),
              WINBIO_E_INVALID_CONTROL_CODE);
    EXPECT_EQ(s->ControlUnit(&pipeline, KIVREL_STORAGE_CONTROL_REPLACE_RECORD, reinterpret_cast<PUCHAR>(&v), sizeof v,
                             nullptr, 0, &received, &status),
              WINBIO_E_INVALID_CONTROL_CODE)
        << "the unprivileged slot knows no code";
    // None of the refused calls may have reached the stored record, which must still be the one
    // with version 0.
    ASSERT_EQ(query(1, 1), S_OK);
    expect_current(1, 1);
    ASSERT_EQ(s->CloseDatabase(&pipeline), S_OK);
    // The arguments are now all well formed, so what is refused is the state: no database is open.
    EXPECT_EQ(privileged(KIVREL_STORAGE_CONTROL_REPLACE_RECORD, reinterpret_cast<PUCHAR>(&v), sizeof v),
              WINBIO_E_INVALID_DEVICE_STATE)
        << "no database open";
}

// ---- Damaged and foreign files --------------------------------------------------------

void execute(const std::string& path, const char* sql)
{
    // Changes the file through a connection of its own, past the adapter, to bring about states
    // its slots would refuse to write. sqlite3_exec runs each statement of the text in turn. A
    // failure of the statements does not end the function, so the connection is closed in that
    // case too.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
}

TEST_F(SystemAdapter, DamagedRowIsSkippedReportedAndKept)
{
    ASSERT_EQ(create(), S_OK);
    ASSERT_EQ(add(1, 1), S_OK);
    ASSERT_EQ(add(2, 1), S_OK);
    // Empties the template of the first record added. AddRecord refuses an empty template, so a
    // row like this cannot have come from it and is treated as damaged.
    execute(default_database_path(), "UPDATE records SET template = x'' WHERE sub_factor = 1 AND record_id = 1");
    ASSERT_EQ(s->QueryByContent(&pipeline, ANY, nullptr, 0), S_OK);
    SIZE_T count = 0;
    EXPECT_EQ(s->GetRecordCount(&pipeline, &count), S_OK);
    // Two rows matched and one could be read: the damaged one is left out without making the query
    // fail.
    EXPECT_EQ(count, 1u);
    expect_current(2, 1);
    auto events = kv_eventlog_captured();
    // One query over one damaged row gives one event, and its text names the row so that it can be
    // found in the file.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, EVENTLOG_WARNING_TYPE);
    EXPECT_NE(events[0].strings[0].find("damaged record (row 1)"), std::string::npos);
    SIZE_T available = 0, total = 0;
    ASSERT_EQ(s->GetDatabaseSize(&pipeline, &available, &total), S_OK);
    EXPECT_EQ(total, 2u) << "the damaged row stays in the file";
    EXPECT_EQ(add(1, 1), WINBIO_E_DUPLICATE_ENROLLMENT) << "and keeps its place";
}

// A row whose template pages are damaged on disk is read past: the query
// holds every other row, and the damaged one is reported and kept.
TEST_F(SystemAdapter, RowWithDamagedPagesIsSkippedAndTheOthersAreRead)
{
    // The template bytes come from a generator, the file is damaged while closed, and the query
    // after reopening must deliver records 1 and 3 in order.
    ASSERT_EQ(create(), S_OK);
    std::vector<OwnedRecord> records;
    for (uint32_t who = 1; who <= 3; ++who) {
        // 20000 bytes do not fit into a page of the usual 4096, so the template spills into
        // overflow pages, the kind damage_pages_holding looks for.
        records.push_back(make_record(who, 1, 20000));
        // Bytes no other record holds, so that the damage hits one row.
        uint32_t x = who * 2654435761u;
        // Replaces the bytes make_record wrote. Those count up and wrap at 256, so a page of one
        // template would also be found in the other two, and the damage would hit several rows.
        // The shifts keep a nonzero state nonzero, which is why the start value must not be 0; it
        // is not for 1 to 3.
        for (UCHAR& b : records.back().template_blob) {
            x ^= x << 13, x ^= x >> 17, x ^= x << 5;
            b = static_cast<UCHAR>(x);
        }
        WINBIO_STORAGE_RECORD v = records.back().view();
        ASSERT_EQ(s->AddRecord(&pipeline, &v), S_OK);
    }
    // Closed before the file is changed underneath, and opened again afterwards, so that the pages
    // are read from disk and not from a cache filled earlier.
    ASSERT_EQ(s->CloseDatabase(&pipeline), S_OK);
    // Index 1 is record 2. A result of 0 would mean that no page was hit, and the rest of the test
    // would then prove nothing.
    ASSERT_GT(damage_pages_holding(default_database_path(), records[1].template_blob), 0u);
    ASSERT_EQ(open(), S_OK);
    // Drops whatever was logged so far, so that the events counted below belong to the query
    // alone.
    kv_eventlog_reset();

    ASSERT_EQ(s->QueryByContent(&pipeline, ANY, nullptr, 0), S_OK);
    SIZE_T count = 0;
    ASSERT_EQ(s->GetRecordCount(&pipeline, &count), S_OK);
    ASSERT_EQ(count, 2u);
    for (size_t i : {0u, 2u}) {
        WINBIO_STORAGE_RECORD got{};
        ASSERT_EQ(s->GetCurrentRecord(&pipeline, &got), S_OK);
        EXPECT_TRUE(same_record(got, records[i])) << "record " << i + 1;
        // The result is not checked, because the second call, made on the last record, has nowhere
        // to go.
        s->NextRecord(&pipeline);
    }
    // Fetched before the queries further down, which may meet the damaged row again.
    auto events = kv_eventlog_captured();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, EVENTLOG_WARNING_TYPE);
    EXPECT_NE(events[0].strings[0].find("damaged record (row 2)"), std::string::npos);
    // The damaged row's own subject reads as none; the others as before.
    EXPECT_EQ(query(2, 1), WINBIO_E_DATABASE_NO_RESULTS);
    EXPECT_EQ(query(3, 1), S_OK);
    SIZE_T available = 0, total = 0;
    ASSERT_EQ(s->GetDatabaseSize(&pipeline, &available, &total), S_OK);
    EXPECT_EQ(total, 3u) << "the damaged row stays in the file";
}

TEST_F(SystemAdapter, MoreRowsThanTheBoundIsACorruptedDatabase)
{
    ASSERT_EQ(create(), S_OK);
    // AddRecord stops at 1000 rows, so the extra one is written straight into the file. The file
    // now holds 1001, one more than the adapter accepts.
    execute(default_database_path(),
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1001)"
            " INSERT INTO records (identity, sub_factor, template) SELECT x'02000000' || randomblob(16), 1, x'01' FROM n");
    // The whole query fails, unlike one that meets a damaged row, where the others are still
    // delivered.
    EXPECT_EQ(s->QueryByContent(&pipeline, ANY, nullptr, 0), WINBIO_E_DATABASE_CORRUPTED);
    SIZE_T count = 7;
    // The failed query leaves no result set behind, and the count is set to 0 although the call
    // fails.
    EXPECT_EQ(s->GetRecordCount(&pipeline, &count), WINBIO_E_DATABASE_NO_RESULTS);
    EXPECT_EQ(count, 0u);
    SIZE_T available = 9, total = 0;
    ASSERT_EQ(s->GetDatabaseSize(&pipeline, &available, &total), S_OK);
    EXPECT_EQ(total, 1001u);
    // Free room is the bound less the rows. Here that is 1000 - 1001, which in an unsigned type
    // would come out as a huge number instead of -1.
    EXPECT_EQ(available, 0u) << "never a wrapped-around count";
}

// ---- The template format mark ------------------------------------------------------------

class FormatMark : public SystemAdapter {
protected:
    // Asks for the mark and checks the received size on the way: 4 on success and 0 on failure,
    // whatever it held before. `mark` is written on success alone, so after a refusal the caller
    // still has its old value. The buffer has 8 bytes, so `room` may differ from 4 without
    // exceeding it.
    HRESULT query_mark(uint32_t* mark, SIZE_T room = 4)
    {
        uint8_t out[8] = {0xEE, 0xEE, 0xEE, 0xEE};
        SIZE_T received = 9;
        ULONG status = 0;
        HRESULT hr = s->ControlUnitPrivileged(&pipeline, KIVREL_STORAGE_CONTROL_QUERY_TEMPLATE_FORMAT, nullptr, 0, out,
                                              room, &received, &status);
        if (SUCCEEDED(hr)) {
            EXPECT_EQ(received, 4u);
            memcpy(mark, out, 4);
        } else {
            EXPECT_EQ(received, 0u);
        }
        return hr;
    }
    // Sends the mark as its four bytes in memory. `size` can be given a wrong value to check that
    // it is refused; it must not exceed 4, as no more bytes stand behind the pointer.
    HRESULT set_mark(uint32_t mark, SIZE_T size = 4)
    {
        SIZE_T received = 9;
        ULONG status = 0;
        return s->ControlUnitPrivileged(&pipeline, KIVREL_STORAGE_CONTROL_MARK_TEMPLATE_FORMAT,
                                        reinterpret_cast<PUCHAR>(&mark), size, nullptr, 0, &received, &status);
    }
};

TEST_F(FormatMark, IsZeroUntilSetAndNeverGoesBack)
{
    ASSERT_EQ(create(), S_OK);
    // Not 0, so the 0 checked below has to come from the adapter.
    uint32_t mark = 7;
    ASSERT_EQ(query_mark(&mark), S_OK);
    EXPECT_EQ(mark, 0u) << "a database never marked";
    ASSERT_EQ(set_mark(2), S_OK);
    ASSERT_EQ(query_mark(&mark), S_OK);
    EXPECT_EQ(mark, 2u);
    // The stored mark is 2, so 1 is refused and 2 again is accepted: the new value may be equal or
    // higher.
    EXPECT_EQ(set_mark(1), E_INVALIDARG) << "the mark never goes back";
    EXPECT_EQ(set_mark(2), S_OK) << "the same mark again is no change";
    ASSERT_EQ(s->CloseDatabase(&pipeline), S_OK);
    EXPECT_EQ(query_mark(&mark), WINBIO_E_INVALID_DEVICE_STATE) << "no database open";
    // A higher mark would be accepted with the database open, so here it is the state that is
    // refused.
    EXPECT_EQ(set_mark(3), WINBIO_E_INVALID_DEVICE_STATE);
    ASSERT_EQ(open(), S_OK);
    ASSERT_EQ(query_mark(&mark), S_OK);
    EXPECT_EQ(mark, 2u) << "kept in the file";
    // The largest value 32 bits can hold. Compared as a signed number it would be -1, lower than
    // the stored 2, and be refused; it also has to come back from the file unchanged.
    ASSERT_EQ(set_mark(0xFFFFFFFFu), S_OK);
    ASSERT_EQ(query_mark(&mark), S_OK);
    EXPECT_EQ(mark, 0xFFFFFFFFu);

    // Buffers and sizes of another shape are refused.
    SIZE_T received = 0;
    ULONG status = 0;
    uint8_t buffer[4] = {};
    // The buffer is large enough, but its stated size is 3. The mark is delivered whole or not at
    // all.
    EXPECT_EQ(query_mark(&mark, 3), E_INVALIDARG);
    EXPECT_EQ(s->ControlUnitPrivileged(&pipeline, KIVREL_STORAGE_CONTROL_QUERY_TEMPLATE_FORMAT, buffer, 4, buffer, 4,
                                       &received, &status),
              E_INVALIDARG)
        << "the query takes no send data";
    // The size is right and the pointer null, which gives E_POINTER, not the result for a wrong
    // size.
    EXPECT_EQ(s->ControlUnitPrivileged(&pipeline, KIVREL_STORAGE_CONTROL_QUERY_TEMPLATE_FORMAT, nullptr, 0, nullptr,
                                       4, &received, &status),
              E_POINTER);
    EXPECT_EQ(set_mark(3, 3), E_INVALIDARG);
    EXPECT_EQ(s->ControlUnitPrivileged(&pipeline, KIVREL_STORAGE_CONTROL_MARK_TEMPLATE_FORMAT, nullptr, 4, nullptr, 0,
                                       &received, &status),
              E_POINTER);
}

struct DamagedMark {
    const char* name;
    // Run on the closed file after a mark of 2 was set; it may hold several statements separated
    // by semicolons.
    const char* sql;
};

// Derives from FormatMark for its two helpers, so the refused query below is also checked to
// report 0 bytes received.
class DamagedMarks : public FormatMark, public ::testing::WithParamInterface<DamagedMark> {};

// A mark the file holds in any other form than one 32-bit number is a
// damaged file, never a number taken from it.
TEST_P(DamagedMarks, AreACorruptedDatabase)
{
    ASSERT_EQ(create(), S_OK);
    // Gives the UPDATE statements a row to change.
    ASSERT_EQ(set_mark(2), S_OK);
    ASSERT_EQ(s->CloseDatabase(&pipeline), S_OK);
    execute(default_database_path(), GetParam().sql);
    // The damage does not keep the database from opening. It comes to light when the mark is asked
    // for or set.
    ASSERT_EQ(open(), S_OK);
    uint32_t mark = 0;
    EXPECT_EQ(query_mark(&mark), WINBIO_E_DATABASE_CORRUPTED);
    // 5 is higher than the mark set before, so it would be accepted in a good file. Setting a mark
    // must not paper over the damage either.
    EXPECT_EQ(set_mark(5), WINBIO_E_DATABASE_CORRUPTED);
}

// The numbers are ones that a cast to 32 bits would turn into believable marks: -1 into
// 4294967295, and 4294967296, which is 2 to the power of 32, into 0, the value of a database that
// was never marked. For two_marks the table is rebuilt from a query, because a table made that way
// carries over no constraints that could refuse a second row.
INSTANTIATE_TEST_SUITE_P(
    Table, DamagedMarks,
    ::testing::Values(DamagedMark{"text", "UPDATE template_format SET format = 'two'"},
                      DamagedMark{"negative", "UPDATE template_format SET format = -1"},
                      DamagedMark{"beyond_32_bits", "UPDATE template_format SET format = 4294967296"},
                      DamagedMark{"two_marks",
                                  "CREATE TABLE t AS SELECT * FROM template_format; DROP TABLE template_format;"
                                  " CREATE TABLE template_format AS SELECT * FROM t UNION ALL SELECT 2, 3"},
                      DamagedMark{"no_format_column",
                                  "DROP TABLE template_format; CREATE TABLE template_format (singleton, version)"}),
    [](const auto& info) { return std::string(info.param.name); });

struct DamagedFile {
    const char* name;
    const char* sql; // run on a good database file; null: the file is text
    // CORRUPTED stands for a file that is not a well-formed database of this kind, CANT_OPEN for
    // one that is well formed but describes another database.
    HRESULT open_result;
};

class DamagedFiles : public SystemAdapter, public ::testing::WithParamInterface<DamagedFile> {};

// Damages a closed file, then checks that the refused open left neither a handle on the pipeline
// nor a change in the file's size.
TEST_P(DamagedFiles, OpenRefusesAndTheFileStays)
{
    ASSERT_EQ(create(), S_OK);
    ASSERT_EQ(s->CloseDatabase(&pipeline), S_OK);
    const std::string path = default_database_path();
    if (GetParam().sql) {
        execute(path, GetParam().sql);
    } else {
        // The stream is a temporary, destroyed at the end of this statement, so the text is in the
        // file before its size is taken.
        std::ofstream(path, std::ios::trunc) << "not a database at all, but somebody's file";
    }
    // Taken after the damage was done, so the comparison at the end shows what the open alone did.
    // A file that was repaired, or emptied and set up anew, would be likely to differ.
    const auto size = std::filesystem::file_size(path);
    EXPECT_EQ(open(), GetParam().open_result);
    EXPECT_EQ(pipeline.StorageHandle, INVALID_HANDLE_VALUE);
    EXPECT_EQ(std::filesystem::file_size(path), size);
}

// The rows that change a number or an identifier leave a database SQLite itself reads without
// complaint, so the adapter has to check the values it finds. two_descriptions rebuilds its table
// from a query to get rid of constraints against a second row. another_database holds an
// identifier of the right length, which is why its result differs from the one for
// short_database_id.
INSTANTIATE_TEST_SUITE_P(
    Table, DamagedFiles,
    ::testing::Values(DamagedFile{"not_a_database", nullptr, WINBIO_E_DATABASE_CORRUPTED},
                      DamagedFile{"no_description", "DELETE FROM database_info", WINBIO_E_DATABASE_CORRUPTED},
                      DamagedFile{"two_descriptions",
                                  "CREATE TABLE t AS SELECT * FROM database_info; DROP TABLE database_info;"
                                  " CREATE TABLE database_info AS SELECT * FROM t UNION ALL SELECT * FROM t",
                                  WINBIO_E_DATABASE_CORRUPTED},
                      DamagedFile{"index_count_out_of_bounds", "UPDATE database_info SET index_element_count = 33",
                                  WINBIO_E_DATABASE_CORRUPTED},
                      DamagedFile{"negative_index_count", "UPDATE database_info SET index_element_count = -1",
                                  WINBIO_E_DATABASE_CORRUPTED},
                      DamagedFile{"short_database_id", "UPDATE database_info SET database_id = x'0102'",
                                  WINBIO_E_DATABASE_CORRUPTED},
                      DamagedFile{"other_schema_version", "PRAGMA user_version = 7", WINBIO_E_DATABASE_CORRUPTED},
                      DamagedFile{"another_database",
                                  "UPDATE database_info SET database_id = x'00112233445566778899AABBCCDDEEFF'",
                                  WINBIO_E_DATABASE_CANT_OPEN}),
    [](const auto& info) { return std::string(info.param.name); });

// The default path is made from the identifier asked for, so the file is found under the right
// name while its content says otherwise. The erase has to go by the content and leave the file.
TEST_F(SystemAdapter, EraseLeavesAnotherDatabaseAlone)
{
    ASSERT_EQ(create(), S_OK);
    ASSERT_EQ(s->CloseDatabase(&pipeline), S_OK);
    execute(default_database_path(), "UPDATE database_info SET database_id = x'00112233445566778899AABBCCDDEEFF'");
    GUID id = kDatabaseId;
    EXPECT_EQ(s->EraseDatabase(&pipeline, &id, nullptr, nullptr), WINBIO_E_DATABASE_CANT_ERASE);
    EXPECT_TRUE(kvtest::exists(default_database_path()));
}

// Whoever may write the database file, its folder or any folder above it
// (down from the machine root: whoever may write one can put folders of
// their own, and a database of their own, in place of those below) can put
// any template in any person's row: such a database is refused at open (or
// create), with an error in the event log that names the file and what is
// wrong, and nothing on disk changes. The owner may be root or the account
// that runs the service (here the test's own). A folder above the
// database's own one may be writable by anyone when it is root's and sticky
// (nobody else can move an entry of root's out of it); the database's own
// folder never, since whoever may add a file there can plant SQLite's
// journal. Rows that give a file or folder to another account, or to root,
// need root.
TEST_F(SystemAdapter, ADatabaseOthersMayWriteIsRefusedAndLeftAsItIs)
{
    const std::string path = default_database_path();
    const std::string folder = std::filesystem::path(path).parent_path().string();
    const std::string root = kvtest::root();
    const std::string windows = root + "/Windows";
    const std::string system32 = windows + "/System32";
    const struct {
        const char* name;
        // The file or folder that the row changes. The database path that is opened stays the same
        // in all rows.
        std::string target;
        int mode;  // -1: unchanged
        int owner; // -1: unchanged
        bool link; // the target moved aside and a symbolic link to it put in its place
        bool needs_root;
        // The part of the event's text between "was not opened: " and ". Nothing was changed.",
        // compared word for word. The database's own folder is called "its folder" when its mode
        // or owner is at fault, and those above it "the folder".
        std::string reason; // empty: the database opens
    } rows[] = {
        {"the file writable by others", path, 0666, -1, false, false,
         "the file is writable by others than its owner (mode 0666)"},
        {"the file writable by its group", path, 0620, -1, false, false,
         "the file is writable by others than its owner (mode 0620)"},
        {"the file owned by another account", path, -1, 65534, false, true,
         "the file is owned by another account (uid 65534)"},
        {"the folder writable by others", folder, 0777, -1, false, false,
         "its folder " + folder + " is writable by others than its owner (mode 0777)"},
        {"the folder owned by another account", folder, -1, 65534, false, true,
         "its folder " + folder + " is owned by another account (uid 65534)"},
        {"the folder sticky", folder, 01777, -1, false, false,
         "its folder " + folder + " is writable by others than its owner (mode 1777)"},
        {"the folder a symbolic link", folder, -1, -1, true, false, "the folder " + folder + " is a symbolic link"},
        {"System32 writable by others", system32, 0777, -1, false, false,
         "the folder " + system32 + " is writable by others than its owner (mode 0777)"},
        {"the machine root writable by its group", root, 0770, -1, false, false,
         "the folder " + root + " is writable by others than its owner (mode 0770)"},
        {"System32 a symbolic link", system32, -1, -1, true, false, "the folder " + system32 + " is a symbolic link"},
        {"Windows owned by another account", windows, -1, 65534, false, true,
         "the folder " + windows + " is owned by another account (uid 65534)"},
        {"System32 sticky, of another account", system32, 01777, 65534, false, true,
         "the folder " + system32 + " is owned by another account (uid 65534)"},
        {"System32 sticky and root's", system32, 01777, -1, false, true, ""},
    };
    ASSERT_EQ(create(), S_OK);
    ASSERT_EQ(add(1, 1), S_OK);
    ASSERT_EQ(s->CloseDatabase(&pipeline), S_OK);
    // The closed file's bytes, against which each refused open is compared. It is read once, since
    // no row may change them.
    const std::vector<unsigned char> before = kvtest::read_file(path);
    for (const auto& r : rows) {
        if (r.needs_root && geteuid() != 0)
            continue; // giving a file away, or having one of root's, needs root
        SCOPED_TRACE(r.name);
        // Taken before the change, both to put mode and owner back afterwards and to work out the
        // mode expected after the refusal.
        struct stat was;
        ASSERT_EQ(stat(r.target.c_str(), &was), 0);
        if (r.mode >= 0) {
            ASSERT_EQ(chmod(r.target.c_str(), static_cast<mode_t>(r.mode)), 0);
        }
        if (r.owner >= 0) {
            // A group of -1 leaves the group as it is.
            ASSERT_EQ(chown(r.target.c_str(), static_cast<uid_t>(r.owner), static_cast<gid_t>(-1)), 0);
        }
        if (r.link) {
            // The database can still be reached through the link, so opening the path would
            // succeed. The refusal depends on looking at each part of the path itself and not at
            // what it leads to.
            ASSERT_EQ(rename(r.target.c_str(), (r.target + ".real").c_str()), 0);
            ASSERT_EQ(symlink((r.target + ".real").c_str(), r.target.c_str()), 0);
        }
        kv_eventlog_reset();
        if (r.reason.empty()) {
            EXPECT_EQ(open(), S_OK);
            // A database that is accepted must not leave a warning behind either.
            EXPECT_TRUE(kv_eventlog_captured().empty());
            ASSERT_EQ(s->CloseDatabase(&pipeline), S_OK);
        } else {
            EXPECT_EQ(open(), WINBIO_E_DATABASE_CANT_OPEN);
            EXPECT_EQ(pipeline.StorageHandle, INVALID_HANDLE_VALUE);
            const auto events = kv_eventlog_captured();
            ASSERT_EQ(events.size(), 1u);
            EXPECT_EQ(events[0].type, EVENTLOG_ERROR_TYPE);
            EXPECT_EQ(events[0].strings[0],
                      "The template database " + path + " was not opened: " + r.reason + ". Nothing was changed.");
            struct stat now;
            ASSERT_EQ(stat(r.target.c_str(), &now), 0);
            // stat gives the type of the file together with its permissions, so the type bits are
            // kept from before and the permission bits replaced: a folder of 040755 given mode
            // 0777 must read 040777. For a link, stat looks at the target, whose mode was not
            // changed.
            EXPECT_EQ(now.st_mode,
                      r.mode >= 0 ? (was.st_mode & ~07777u) | static_cast<unsigned>(r.mode) : was.st_mode)
                << "the mode is left as it is";
            EXPECT_EQ(kvtest::read_file(path), before);
            EXPECT_FALSE(kvtest::exists(path + "-journal"));
        }

        if (r.link) {
            // Removes the link and not what it points to, then gives the real file or folder its
            // name back.
            ASSERT_EQ(unlink(r.target.c_str()), 0);
            ASSERT_EQ(rename((r.target + ".real").c_str(), r.target.c_str()), 0);
        }
        // Masked to the permission bits, since st_mode also holds the file type. The steps from
        // here on matter to the next row, which must start with one thing wrong and not two.
        ASSERT_EQ(chmod(r.target.c_str(), was.st_mode & 07777), 0);
        ASSERT_EQ(chown(r.target.c_str(), was.st_uid, static_cast<gid_t>(-1)), 0);
        // Shows that the refusal was due to this row's change and that undoing it is enough; no
        // refusal may stick.
        EXPECT_EQ(open(), S_OK) << "once put right";
        ASSERT_EQ(s->CloseDatabase(&pipeline), S_OK);
    }

    // Nor is a database created in, or below, a folder others may write.
    GUID id = kDatabaseId;
    // The database has to go first, or the create would be refused because it already exists and
    // the folders would not come into play.
    ASSERT_EQ(s->EraseDatabase(&pipeline, &id, nullptr, nullptr), S_OK);
    for (const auto& [where, named] : {std::pair{folder, "its folder "}, std::pair{system32, "the folder "}}) {
        SCOPED_TRACE(where);
        ASSERT_EQ(chmod(where.c_str(), 0777), 0);
        kv_eventlog_reset();
        // The folder is at fault before there is a file, so the create must be refused without
        // leaving one.
        EXPECT_EQ(create(), WINBIO_E_DATABASE_CANT_CREATE);
        EXPECT_FALSE(kvtest::exists(path));
        const auto events = kv_eventlog_captured();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].strings[0], "The template database " + path + " was not created: " + named + where +
                                            " is writable by others than its owner (mode 0777). Nothing was changed.");
        // Takes the write permission away from others before the next pass, in which the other
        // folder must be the only one at fault.
        ASSERT_EQ(chmod(where.c_str(), 0755), 0);
    }
}

// A database that is a symbolic link to a file in a folder others may
// write. SQLite keeps the rollback journal beside the real file, so another
// user plants one there, and the next open plays it back into the database
// (here a journal taken while record 1 was being deleted: played back, it
// brings the deleted record back). The link is refused at open, with an
// error that names it; the file it points to and the planted journal stay
// as they are. The same journal beside the database in its own folder,
// which only its owner may write, is the owner's and is played back.
TEST_F(SystemAdapter, ADatabaseThatIsALinkIsRefusedAndNoPlantedJournalIsPlayedBack)
{
    const std::string path = default_database_path();
    ASSERT_EQ(create(), S_OK);
    ASSERT_EQ(add(1, 1), S_OK);
    ASSERT_EQ(s->CloseDatabase(&pipeline), S_OK);

    std::vector<unsigned char> journal;
    {
        sqlite3* db = nullptr;
        // A plain SQLite connection, used to get a genuine journal instead of a made-up one.
        ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, "BEGIN IMMEDIATE; DELETE FROM records", nullptr, nullptr, nullptr), SQLITE_OK);
        // The change written into the file: the journal, synced first, now
        // holds the pages as they were, ready to be played back.
        ASSERT_EQ(sqlite3_db_cacheflush(db), SQLITE_OK);
        // Copied while the transaction is still open, because the rollback below removes the
        // journal.
        journal = kvtest::read_file(path + "-journal");
        // The rollback brings the record back, and the second delete, outside a transaction, takes
        // effect at once. The database is now without record 1, while the saved journal still
        // holds the pages with it.
        ASSERT_EQ(sqlite3_exec(db, "ROLLBACK; DELETE FROM records", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    }
    ASSERT_FALSE(journal.empty());

    const std::string shared = kvtest::root() + "/Shared"; // any account may write it
    ASSERT_EQ(mkdir(shared.c_str(), 0777), 0);
    // mkdir's mode is cut down by the process's umask, so the folder gets its full permissions in
    // a second step.
    ASSERT_EQ(chmod(shared.c_str(), 0777), 0);
    const std::string real = shared + "/templates.db";
    ASSERT_EQ(rename(path.c_str(), real.c_str()), 0);
    ASSERT_EQ(symlink(real.c_str(), path.c_str()), 0);
    // Placed beside the real file under its name plus "-journal", which is where SQLite looks for
    // a journal once it has followed the link.
    kvtest::write_file(real + "-journal", journal);
    // Taken after the move and before the open. A journal played back would change these bytes.
    const std::vector<unsigned char> before = kvtest::read_file(real);

    kv_eventlog_reset();
    EXPECT_EQ(open(), WINBIO_E_DATABASE_CANT_OPEN);
    EXPECT_EQ(pipeline.StorageHandle, INVALID_HANDLE_VALUE);
    const auto events = kv_eventlog_captured();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, EVENTLOG_ERROR_TYPE);
    EXPECT_EQ(events[0].strings[0], "The template database " + path + " was not opened: the file " + path +
                                        " is a symbolic link. Nothing was changed.");
    EXPECT_EQ(kvtest::read_file(real), before) << "the journal was not played back";
    EXPECT_EQ(kvtest::read_file(real + "-journal"), journal) << "the planted journal is left where it is";
    GUID id = kDatabaseId;
    EXPECT_EQ(s->EraseDatabase(&pipeline, &id, nullptr, nullptr), S_OK) << "erasing the link removes the link";
    // The erase took the link away and left the target's content as it was; the file is needed
    // again below.
    EXPECT_EQ(kvtest::read_file(real), before);

    // The file and its journal in the database's own folder: played back.
    ASSERT_EQ(rename(real.c_str(), path.c_str()), 0);
    // The journal is found by the name of its database, so it has to be renamed along with it.
    ASSERT_EQ(rename((real + "-journal").c_str(), (path + "-journal").c_str()), 0);
    // The counterpart to the refusal: it proves that the journal is one SQLite accepts. With a
    // useless journal the first half would pass without showing anything.
    ASSERT_EQ(open(), S_OK);
    EXPECT_EQ(query(1, 1), S_OK) << "record 1 is back";
    // SQLite removes a journal once it has been played back, so its absence shows that the
    // recovery was completed.
    EXPECT_FALSE(kvtest::exists(path + "-journal"));
}

TEST_F(SystemAdapter, FilePathMapsOntoTheMachineFolder)
{
    // Gives a path of its own in place of the default one, as UTF-16 text, and expects the file at
    // the matching place below the test machine's root.
    GUID id = kDatabaseId, format = kFormat;
    const std::u16string file = u"C:\\ProgramData\\Kivrel\\Templates\\units.db";
    ASSERT_EQ(s->CreateDatabase(&pipeline, &id, WINBIO_TYPE_FINGERPRINT, &format, file.c_str(), u"", 0, 0), S_OK);
    EXPECT_TRUE(kvtest::exists(kvtest::native("C:\\ProgramData\\Kivrel\\Templates\\units.db")));
    // Only the permissions of others are looked at; those of the owner and the group are not
    // checked here.
    EXPECT_EQ(std::filesystem::status(kvtest::native("C:\\ProgramData\\Kivrel\\Templates\\units.db")).permissions() &
                  std::filesystem::perms::others_all,
              std::filesystem::perms::none)
        << "templates are nobody else's to read";
    // The name begins with the control character 1. The escape ends at the "n" because that is no
    // hexadecimal digit; a name beginning with a digit or a letter from a to f would be read as
    // part of the number.
    const std::u16string control = u"C:\\Data\\\x01name.db";
    // Closed first, as an open while a database is open is refused for that reason, and the path
    // would not be what is tested.
    ASSERT_EQ(s->CloseDatabase(&pipeline), S_OK);
    EXPECT_EQ(s->OpenDatabase(&pipeline, &id, control.c_str(), nullptr), E_INVALIDARG);
}

} // namespace
