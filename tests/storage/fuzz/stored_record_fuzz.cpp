// Fuzz target of what the system storage adapter reads back from a template
// database: the database's description (its index vector length), stored
// rows whose every column may hold any value of any type, and the engine's
// template format mark of any type, written into a file whose tables lack
// every constraint, as a damaged or hostile file would. The adapter must open
// the file or refuse it as corrupted, every record it hands out must be
// exactly what the row held (sizes that match their buffers, an identity
// that encodes back to the stored bytes, copies the caller may overwrite
// whole), and the mark must be the stored 32-bit number or refused.
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_machine.h"
#include "platform/winbio_storage_private.h"
#include "platform/windows.h"
#include "stored_record_input.h"
#include "support/fuzz_target.h"
#include "system_storage_adapter.h"
#include "template_database.h"

namespace {

using namespace storedrecord;

// Aborting is what makes the fuzzing engine count the input as a failure and keep it.
void require(bool condition, const char* what)
{
    if (!condition) {
        fprintf(stderr, "stored record fuzz: %s\n", what);
        abort();
    }
}

// Binds one column with exactly the type the input chose; `at` counts from 1, as SQLite does. A
// zeroblob needs only its length, so a short input can still make a very large column.
// SQLITE_TRANSIENT makes SQLite copy the bytes.
void bind_column(sqlite3_stmt* st, int at, const Column& c)
{
    switch (c.type) {
    case ColumnType::blob:
        if (c.zeroblob_size)
            sqlite3_bind_zeroblob(st, at, static_cast<int>(c.zeroblob_size));
        else
            sqlite3_bind_blob(st, at, c.bytes.data(), static_cast<int>(c.bytes.size()), SQLITE_TRANSIENT);
        break;
    case ColumnType::null:
        sqlite3_bind_null(st, at);
        break;
    case ColumnType::integer:
        sqlite3_bind_int64(st, at, c.integer);
        break;
    case ColumnType::text:
        sqlite3_bind_text(st, at, reinterpret_cast<const char*>(c.bytes.data()), static_cast<int>(c.bytes.size()),
                          SQLITE_TRANSIENT);
        break;
    }
}

// The hostile file: the adapter's table names, no constraints, the row as given.
bool write_database(const std::string& path, const Input& in)
{
    // The file of the previous input has to go, and so does a journal left beside it, which SQLite
    // might otherwise try to roll back into the new file.
    for (const char* suffix : {"", "-journal"})
        unlink((path + suffix).c_str());
    sqlite3* db = nullptr;
    // The columns are declared without a type, so SQLite applies no conversion and keeps each
    // value in the type it was bound with. Declared types could turn a text such as "5" into a
    // number before the adapter saw it.
    bool ok = sqlite3_open(path.c_str(), &db) == SQLITE_OK &&
              sqlite3_exec(db,
                           "PRAGMA user_version = 1;"
                           "CREATE TABLE database_info (singleton, database_id, factor, format_id, format_major,"
                           " format_minor, index_element_count);"
                           "CREATE TABLE records (record_id INTEGER PRIMARY KEY, identity, sub_factor, index_vector,"
                           " template, payload);",
                           nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_stmt* st = nullptr;
    if (ok && sqlite3_prepare_v2(db, "INSERT INTO database_info VALUES (1, ?1, 8, ?2, 1, 0, ?3)", -1, &st, nullptr) ==
                  SQLITE_OK) {
        // The same 16 bytes serve as database id and format id. They are the valid part of the
        // description; only the index length comes from the input.
        UCHAR id[16];
        database_id_bytes(id);
        sqlite3_bind_blob(st, 1, id, 16, SQLITE_TRANSIENT);
        sqlite3_bind_blob(st, 2, id, 16, SQLITE_TRANSIENT);
        sqlite3_bind_int64(st, 3, in.index_element_count);
        ok = sqlite3_step(st) == SQLITE_DONE;
    }
    sqlite3_finalize(st);
    st = nullptr;
    if (ok && sqlite3_prepare_v2(db, "INSERT INTO records (identity, sub_factor, index_vector, template, payload)"
                                     " VALUES (?1, ?2, ?3, ?4, ?5)",
                                 -1, &st, nullptr) == SQLITE_OK) {
        // The same row is stored `copies` times and SQLite numbers the records itself. With 0
        // copies the table stays empty.
        for (unsigned copy = 0; ok && copy < in.copies; ++copy) {
            for (int c = 0; c < kColumns; ++c)
                bind_column(st, c + 1, in.columns[c]);
            ok = sqlite3_step(st) == SQLITE_DONE && sqlite3_reset(st) == SQLITE_OK;
        }
    }
    sqlite3_finalize(st);
    st = nullptr;
    // Without a mark the table itself is missing, which the adapter has to read as 0 and not as
    // damage.
    if (ok && in.marked) {
        ok = sqlite3_exec(db, "CREATE TABLE template_format (singleton, format)", nullptr, nullptr, nullptr) ==
                 SQLITE_OK &&
             sqlite3_prepare_v2(db, "INSERT INTO template_format VALUES (1, ?1)", -1, &st, nullptr) == SQLITE_OK;
        if (ok) {
            bind_column(st, 1, in.mark);
            ok = sqlite3_step(st) == SQLITE_DONE;
        }
        sqlite3_finalize(st);
    }
    // The close stands first so that it runs even when an earlier step failed.
    return sqlite3_close(db) == SQLITE_OK && ok;
}

// The mark as the adapter reads it: none is 0, a 32-bit number is itself,
// anything else a damaged file.
void check_mark(const WINBIO_STORAGE_INTERFACE* s, WINBIO_PIPELINE* p, const Input& in)
{
    uint8_t out[4] = {};
    SIZE_T received = 0;
    ULONG status = 0;
    const HRESULT hr = s->ControlUnitPrivileged(p, KIVREL_STORAGE_CONTROL_QUERY_TEMPLATE_FORMAT, nullptr, 0, out,
                                                sizeof out, &received, &status);
    // Only an integer from 0 to UINT32_MAX counts as a mark. -1, 4294967296, and a text or blob of
    // digits all have to be refused as corruption.
    const bool number = in.mark.type == ColumnType::integer && in.mark.integer >= 0 &&
                        in.mark.integer <= static_cast<int64_t>(UINT32_MAX);
    if (in.marked && !number) {
        require(hr == WINBIO_E_DATABASE_CORRUPTED && received == 0, "a mark that is no number was taken");
        return;
    }
    require(hr == S_OK && received == 4, "the mark was not read");
    // The adapter returns the mark with its lowest byte first: 01 02 00 00 is 513.
    const uint32_t mark = uint32_t{out[0]} | uint32_t{out[1]} << 8 | uint32_t{out[2]} << 16 | uint32_t{out[3]} << 24;
    require(mark == (in.marked ? static_cast<uint32_t>(in.mark.integer) : 0u), "the mark differs from the stored one");
}

// A handed-out record against the row it came from.
void check_record(const WINBIO_STORAGE_RECORD& r, const Input& in)
{
    require(r.Identity != nullptr, "no identity");
    // The identity is encoded again and compared with the stored blob, which catches a decoder
    // that drops, alters or invents part of it.
    std::vector<UCHAR> key;
    require(wbs::identity_key(*r.Identity, key), "an identity that cannot be stored again");
    const Column& identity = in.columns[0];
    require(identity.type == ColumnType::blob && key == identity.bytes, "identity differs from the stored one");
    // The stored number is compared at its full width. A row holding 257 must not be handed out as
    // sub-factor 1, as cutting it down to a byte would do.
    require(in.columns[1].type == ColumnType::integer && r.SubFactor == in.columns[1].integer,
            "sub-factor differs from the stored one");
    require(r.IndexElementCount == static_cast<size_t>(in.index_element_count), "index length differs");
    require(r.IndexElementCount == 0 || r.IndexVector, "index vector missing");
    // Elements are four bytes each, so element 2 is compared with the stored bytes 8 to 11.
    for (size_t i = 0; i < r.IndexElementCount; ++i)
        require(memcmp(&r.IndexVector[i], in.columns[2].bytes.data() + 4 * i, 4) == 0, "index element differs");

    const Column& stored = in.columns[3];
    // A zeroblob size other than 0 takes precedence over the bytes, as it does in bind_column. The
    // template must not be empty, whereas a payload may be.
    const size_t template_size = stored.zeroblob_size ? stored.zeroblob_size : stored.bytes.size();
    require(r.TemplateBlob && r.TemplateBlobSize == template_size && template_size > 0 &&
                template_size <= wbs::kMaxTemplateBytes,
            "template size differs or is out of bounds");
    if (!stored.zeroblob_size)
        require(memcmp(r.TemplateBlob, stored.bytes.data(), template_size) == 0, "template bytes differ");
    const Column& payload = in.columns[4];
    // A null column and an empty one both count as a payload of size 0, and the record then has to
    // carry a null pointer.
    const size_t payload_size =
        payload.type == ColumnType::null ? 0 : payload.zeroblob_size ? payload.zeroblob_size : payload.bytes.size();
    require(r.PayloadBlobSize == payload_size && payload_size <= wbs::kMaxPayloadBytes, "payload size differs");
    require((payload_size == 0) == (r.PayloadBlob == nullptr), "payload pointer and size disagree");
    if (payload_size && !payload.zeroblob_size)
        require(memcmp(r.PayloadBlob, payload.bytes.data(), payload_size) == 0, "payload bytes differ");
    // The copy is the caller's to overwrite, whole.
    memset(r.TemplateBlob, 0xA5, r.TemplateBlobSize);
    if (r.PayloadBlob)
        memset(r.PayloadBlob, 0xA5, r.PayloadBlobSize);
    // All rows are equal, so if a handed-out copy shared memory with the adapter or with another
    // record, this overwriting would show in a later check_record.
    memset(r.Identity, 0xA5, sizeof *r.Identity);
}

// Takes the result of a query just made and steps through its result set. A query that found
// nothing must leave no count and no records behind.
void walk(const WINBIO_STORAGE_INTERFACE* s, WINBIO_PIPELINE* p, const Input& in, HRESULT query)
{
    require(query == S_OK || query == WINBIO_E_DATABASE_NO_RESULTS, "query gave an unexpected result");
    // Starts at a value other than 0, so that a failing GetRecordCount has to clear it itself.
    SIZE_T count = 99;
    const HRESULT counted = s->GetRecordCount(p, &count);
    require(query == S_OK ? counted == S_OK && count >= 1 && count <= in.copies : counted != S_OK && count == 0,
            "count disagrees with the query");
    for (SIZE_T i = 0; query == S_OK && i < count; ++i) {
        WINBIO_STORAGE_RECORD r{};
        require(s->GetCurrentRecord(p, &r) == S_OK, "current record refused");
        check_record(r, in);
        // For three records the calls must give S_OK, S_OK and then
        // WINBIO_E_DATABASE_NO_MORE_RECORDS; the cursor may not run past the last one.
        require(s->NextRecord(p) == (i + 1 < count ? S_OK : WINBIO_E_DATABASE_NO_MORE_RECORDS), "cursor went wrong");
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Done once per process and before the first input, because each input writes its database
    // below this root.
    fuzzmachine::use_temporary_root();
    return 0;
}

// Writes the decoded input as a database, opens it through the adapter's interface table and holds
// the answers against the input. Input that does not decode is passed over and is no failure.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Input in;
    if (!decode(data, size, in))
        return 0;
    kv_eventlog_reset(); // every skipped row is reported; keep the capture small
    PWINBIO_STORAGE_INTERFACE s = nullptr;
    require(WbioQueryStorageInterface(&s) == S_OK, "no interface");
    const std::string path = fuzzmachine::path_in_root("records.db");
    require(write_database(path, in), "cannot write the database");

    WINBIO_PIPELINE pipeline{};
    pipeline.StorageHandle = INVALID_HANDLE_VALUE;
    require(s->Attach(&pipeline) == S_OK, "attach failed");
    GUID id = database_id();
    // Widens the path character by character, which is right for a path in ASCII.
    const std::u16string file(path.begin(), path.end());
    const HRESULT opened = s->OpenDatabase(&pipeline, &id, file.c_str(), nullptr);
    // Both limits belong to the valid range: 0 and kMaxIndexElements must open, while -1 and
    // kMaxIndexElements + 1 must be refused as corrupted.
    const bool count_in_bounds = in.index_element_count >= 0 &&
                                 in.index_element_count <= static_cast<int64_t>(wbs::kMaxIndexElements);
    require(opened == (count_in_bounds ? S_OK : WINBIO_E_DATABASE_CORRUPTED), "open gave an unexpected result");
    if (opened == S_OK) {
        WINBIO_IDENTITY any{};
        any.Type = WINBIO_ID_TYPE_WILDCARD;
        any.Value.Wildcard = WINBIO_IDENTITY_WILDCARD;
        // The query is evaluated before walk is entered, so the result set is in place when it
        // starts. The wildcard here and the missing index vector below ask for the same rows along
        // two paths, and each walk checks them afresh.
        walk(s, &pipeline, in, s->QueryBySubject(&pipeline, &any, WINBIO_SUBTYPE_ANY));
        walk(s, &pipeline, in, s->QueryByContent(&pipeline, WINBIO_SUBTYPE_ANY, nullptr, 0));
        SIZE_T available = 0, total = 0;
        // The size counts the stored rows, including those the queries skip as damaged. With 3
        // copies the total is 3 and kMaxRecords - 3 remain.
        require(s->GetDatabaseSize(&pipeline, &available, &total) == S_OK && total == in.copies &&
                    available == wbs::kMaxRecords - in.copies,
                "database size disagrees");
        check_mark(s, &pipeline, in);
    }
    // Detach has to succeed after a refused open as well as after a full walk.
    require(s->Detach(&pipeline) == S_OK, "detach failed");
    return 0;
}
