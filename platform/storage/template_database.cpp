// The template database on SQLite. Every statement takes its values as
// bound parameters; no value ever becomes part of the SQL text.
#include "template_database.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "platform/guid_bytes.h"
#include "platform/win_base.h"
#include "platform/win_eventlog.h"
#include "platform/machine.h"

namespace wbs {
namespace {

constexpr int kBusyTimeoutMs = 5000;
constexpr const char* kDefaultFolder = "C:\\Windows\\System32\\WinBioDatabase\\";

const char* const kSchema =
    "CREATE TABLE database_info ("
    " singleton INTEGER PRIMARY KEY CHECK (singleton = 1),"
    " database_id BLOB NOT NULL, factor INTEGER NOT NULL, format_id BLOB NOT NULL,"
    " format_major INTEGER NOT NULL, format_minor INTEGER NOT NULL,"
    " index_element_count INTEGER NOT NULL);"
    "CREATE TABLE records ("
    " record_id INTEGER PRIMARY KEY,"
    " identity BLOB NOT NULL, sub_factor INTEGER NOT NULL,"
    " index_vector BLOB, template BLOB NOT NULL, payload BLOB,"
    " UNIQUE (identity, sub_factor));";

// ---- Little-endian encodings of the stored values ---------------------------------------
void put32(UCHAR* at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        at[i] = static_cast<UCHAR>(v >> (8 * i));
}

uint32_t get32(const UCHAR* at)
{
    return uint32_t{at[0]} | uint32_t{at[1]} << 8 | uint32_t{at[2]} << 16 | uint32_t{at[3]} << 24;
}

GUID guid_from_bytes(const UCHAR in[16])
{
    GUID g;
    g.Data1 = get32(in);
    g.Data2 = static_cast<uint16_t>(in[4] | in[5] << 8);
    g.Data3 = static_cast<uint16_t>(in[6] | in[7] << 8);
    memcpy(g.Data4, in + 8, 8);
    return g;
}

std::vector<UCHAR> index_bytes(const std::vector<ULONG>& index)
{
    std::vector<UCHAR> out(index.size() * 4);
    for (size_t i = 0; i < index.size(); ++i)
        put32(out.data() + 4 * i, index[i]);
    return out;
}

// ---- SQLite results as framework results --------------------------------------------------
// `otherwise` is the read or the write error, for whatever is neither a
// lock nor a damaged file.
HRESULT failure(int code, HRESULT otherwise)
{
    switch (code & 0xFF) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        return WINBIO_E_DATABASE_LOCKED;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_ERROR: // a table or column the file lacks
        return WINBIO_E_DATABASE_CORRUPTED;
    default:
        return otherwise;
    }
}

HRESULT read_failure(int code) { return failure(code, WINBIO_E_DATABASE_READ_ERROR); }
HRESULT write_failure(int code) { return failure(code, WINBIO_E_DATABASE_WRITE_ERROR); }

// A prepared statement released on every path.
struct Statement {
    sqlite3_stmt* s = nullptr;
    ~Statement() { sqlite3_finalize(s); }
};

int prepare(sqlite3* sql, const char* text, Statement& st) { return sqlite3_prepare_v2(sql, text, -1, &st.s, nullptr); }

int bind_blob(Statement& st, int at, const std::vector<UCHAR>& bytes)
{
    // A zero-length value is stored as an empty blob, never as NULL.
    static const UCHAR empty = 0;
    return sqlite3_bind_blob(st.s, at, bytes.empty() ? &empty : bytes.data(), static_cast<int>(bytes.size()),
                             SQLITE_TRANSIENT);
}

bool read_guid(sqlite3_stmt* s, int column, GUID& out)
{
    if (sqlite3_column_type(s, column) != SQLITE_BLOB || sqlite3_column_bytes(s, column) != 16)
        return false;
    out = guid_from_bytes(static_cast<const UCHAR*>(sqlite3_column_blob(s, column)));
    return true;
}

bool read_integer(sqlite3_stmt* s, int column, sqlite3_int64 low, sqlite3_int64 high, sqlite3_int64& out)
{
    if (sqlite3_column_type(s, column) != SQLITE_INTEGER)
        return false;
    out = sqlite3_column_int64(s, column);
    return out >= low && out <= high;
}

// The file's description of itself, checked; false when anything is off.
bool read_info(sqlite3* sql, DatabaseInfo& info, int& code)
{
    Statement version;
    code = prepare(sql, "PRAGMA user_version", version);
    if (code != SQLITE_OK || (code = sqlite3_step(version.s)) != SQLITE_ROW ||
        sqlite3_column_int64(version.s, 0) != kSchemaVersion)
        return false;
    Statement st;
    code = prepare(sql,
                   "SELECT database_id, factor, format_id, format_major, format_minor, index_element_count"
                   " FROM database_info",
                   st);
    if (code != SQLITE_OK || (code = sqlite3_step(st.s)) != SQLITE_ROW)
        return false;
    sqlite3_int64 factor, major, minor, count;
    if (!read_guid(st.s, 0, info.database_id) || !read_integer(st.s, 1, 0, UINT32_MAX, factor) ||
        !read_guid(st.s, 2, info.format_id) || !read_integer(st.s, 3, 0, UINT32_MAX, major) ||
        !read_integer(st.s, 4, 0, UINT32_MAX, minor) || !read_integer(st.s, 5, 0, kMaxIndexElements, count))
        return false;
    info.factor = static_cast<ULONG>(factor);
    info.format_version = {static_cast<DWORD>(major), static_cast<DWORD>(minor)};
    info.index_element_count = static_cast<size_t>(count);
    code = sqlite3_step(st.s);
    return code == SQLITE_DONE; // exactly one row
}

// A link is never opened: SQLite keeps the journal beside the file it
// points to, in a folder that nobody checked.
int open_connection(const std::string& path, sqlite3*& sql)
{
    int code = sqlite3_open_v2(path.c_str(), &sql, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr);
    if (code == SQLITE_OK)
        sqlite3_busy_timeout(sql, kBusyTimeoutMs);
    return code;
}

void close_connection(sqlite3*& sql)
{
    sqlite3_close(sql);
    sql = nullptr;
}

int write_schema(sqlite3* sql, const DatabaseInfo& info)
{
    int code = sqlite3_exec(sql, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    if (code != SQLITE_OK)
        return code;
    code = sqlite3_exec(sql, kSchema, nullptr, nullptr, nullptr);
    if (code == SQLITE_OK) {
        Statement st;
        UCHAR id[16], format[16];
        guid_le_bytes(info.database_id, id);
        guid_le_bytes(info.format_id, format);
        code = prepare(sql,
                       "INSERT INTO database_info (singleton, database_id, factor, format_id, format_major,"
                       " format_minor, index_element_count) VALUES (1, ?1, ?2, ?3, ?4, ?5, ?6)",
                       st);
        if (code == SQLITE_OK) {
            sqlite3_bind_blob(st.s, 1, id, 16, SQLITE_TRANSIENT);
            sqlite3_bind_int64(st.s, 2, info.factor);
            sqlite3_bind_blob(st.s, 3, format, 16, SQLITE_TRANSIENT);
            sqlite3_bind_int64(st.s, 4, info.format_version.MajorVersion);
            sqlite3_bind_int64(st.s, 5, info.format_version.MinorVersion);
            sqlite3_bind_int64(st.s, 6, static_cast<sqlite3_int64>(info.index_element_count));
            code = sqlite3_step(st.s) == SQLITE_DONE ? SQLITE_OK : sqlite3_errcode(sql);
        }
    }
    if (code == SQLITE_OK) {
        char pragma[40];
        snprintf(pragma, sizeof pragma, "PRAGMA user_version = %d", kSchemaVersion); // a constant, not input
        code = sqlite3_exec(sql, pragma, nullptr, nullptr, nullptr);
    }
    if (code == SQLITE_OK)
        code = sqlite3_exec(sql, "COMMIT", nullptr, nullptr, nullptr);
    if (code != SQLITE_OK)
        sqlite3_exec(sql, "ROLLBACK", nullptr, nullptr, nullptr);
    return code;
}

void remove_files(const std::string& path)
{
    for (const char* suffix : {"", "-journal", "-wal", "-shm"})
        unlink((path + suffix).c_str());
}

// The row as a record, when every stored size, count and value is in bounds.
bool check_row(sqlite3_stmt* s, size_t index_count, StoredRecord& out)
{
    if (sqlite3_column_type(s, 0) != SQLITE_BLOB ||
        !identity_from_key(static_cast<const UCHAR*>(sqlite3_column_blob(s, 0)),
                           static_cast<size_t>(sqlite3_column_bytes(s, 0)), out.identity))
        return false;
    sqlite3_int64 sub_factor;
    if (!read_integer(s, 1, 0, WINBIO_SUBTYPE_ANY - 1, sub_factor))
        return false;
    out.sub_factor = static_cast<UCHAR>(sub_factor);

    const int index_type = sqlite3_column_type(s, 2);
    const size_t index_bytes_stored = static_cast<size_t>(sqlite3_column_bytes(s, 2));
    if (index_count == 0 ? index_type != SQLITE_NULL && (index_type != SQLITE_BLOB || index_bytes_stored != 0)
                         : index_type != SQLITE_BLOB || index_bytes_stored != 4 * index_count)
        return false;
    out.index_vector.assign(index_count, 0);
    const auto* index = static_cast<const UCHAR*>(sqlite3_column_blob(s, 2));
    for (size_t i = 0; i < index_count; ++i)
        out.index_vector[i] = get32(index + 4 * i);

    const size_t template_size = static_cast<size_t>(sqlite3_column_bytes(s, 3));
    if (sqlite3_column_type(s, 3) != SQLITE_BLOB || template_size == 0 || template_size > kMaxTemplateBytes)
        return false;
    const auto* blob = static_cast<const UCHAR*>(sqlite3_column_blob(s, 3));
    out.template_blob.assign(blob, blob + template_size);

    const int payload_type = sqlite3_column_type(s, 4);
    const size_t payload_size = static_cast<size_t>(sqlite3_column_bytes(s, 4));
    out.payload.clear();
    if (payload_type == SQLITE_NULL)
        return true;
    if (payload_type != SQLITE_BLOB || payload_size > kMaxPayloadBytes)
        return false;
    const auto* payload = static_cast<const UCHAR*>(sqlite3_column_blob(s, 4));
    if (payload_size)
        out.payload.assign(payload, payload + payload_size);
    return true;
}

void report(WORD type, const char* text)
{
    HANDLE source = RegisterEventSourceA(nullptr, "WinBioStorageAdapter");
    const char* strings[] = {text};
    if (source) {
        ReportEventA(source, type, 0, 1, nullptr, 1, 0, strings, nullptr);
        DeregisterEventSource(source);
    }
}

void report_skipped_row(sqlite3_int64 row)
{
    char text[160];
    snprintf(text, sizeof text,
             "The template database holds a damaged record (row %lld); it was left in place and skipped.",
             static_cast<long long>(row));
    report(EVENTLOG_WARNING_TYPE, text);
}

// ---- Who may write the file ------------------------------------------------------------
// Whoever can write the database, or the folder that holds it, can put any
// template into any person's row, or plant the journal that the next open
// plays back into it: the file and its folder get the key file's check
// (kv_owner_and_mode_private). So do the folders above, down from the
// machine root, since whoever may write one of them can put folders of
// their own in place of those below; and the database may not be a link,
// whose journal would lie beside the file it points to (kv_path_is_private).
// False, with what is wrong in `why`, when any fails.
bool folder_trusted(const std::string& folder, std::string& why)
{
    struct stat st;
    char reason[96];
    if (stat(folder.c_str(), &st) != 0) {
        why = "its folder " + folder + " cannot be read (" + strerror(errno) + ")";
        return false;
    }
    if (!kv_owner_and_mode_private(st.st_uid, st.st_mode, reason, sizeof reason)) {
        why = "its folder " + folder + " is " + reason;
        return false;
    }
    return true;
}

// The folder a database path names ("." for a bare file name).
std::filesystem::path folder_of(const std::string& path)
{
    std::filesystem::path folder = std::filesystem::path(path).parent_path();
    return folder.empty() ? std::filesystem::path(".") : folder;
}

// The folders above the database's own one, and the database not a link.
bool path_trusted(const std::string& path, std::string& why)
{
    char reason[KV_PATH_CAPACITY + 128];
    if (kv_path_is_private(path.c_str(), reason, sizeof reason))
        return true;
    why = reason;
    return false;
}

bool file_trusted(const std::string& path, std::string& why)
{
    if (!folder_trusted(folder_of(path).string(), why) || !path_trusted(path, why))
        return false;
    // Opened without waiting, so a FIFO under the name cannot hold us.
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    char reason[96];
    bool trusted = false;
    if (fd < 0 || fstat(fd, &st) != 0)
        why = std::string("the file cannot be read (") + strerror(errno) + ")";
    else if (!S_ISREG(st.st_mode))
        why = "the file is not a regular file";
    else if (!kv_owner_and_mode_private(st.st_uid, st.st_mode, reason, sizeof reason))
        why = std::string("the file is ") + reason;
    else
        trusted = true;
    if (fd >= 0)
        close(fd);
    return trusted;
}

void report_untrusted(const std::string& path, const char* action, const std::string& why)
{
    const std::string text =
        "The template database " + path + " was not " + action + ": " + why + ". Nothing was changed.";
    report(EVENTLOG_ERROR_TYPE, text.c_str());
}

// Creates the folders of `folder` that are missing, each one writable by
// its owner alone whatever the process's umask.
bool make_folders(const std::filesystem::path& folder)
{
    std::filesystem::path made;
    for (const std::filesystem::path& part : folder) {
        made /= part;
        if (mkdir(made.c_str(), 0755) != 0 && errno != EEXIST)
            return false;
    }
    return true;
}

} // namespace

bool identity_key(const WINBIO_IDENTITY& identity, std::vector<UCHAR>& key)
{
    size_t value_size = 0;
    const UCHAR* value = nullptr;
    UCHAR guid[16];
    switch (identity.Type) {
    case WINBIO_ID_TYPE_GUID:
        guid_le_bytes(identity.Value.TemplateGuid, guid);
        value = guid;
        value_size = sizeof guid;
        break;
    case WINBIO_ID_TYPE_SID:
        if (identity.Value.AccountSid.Size == 0 || identity.Value.AccountSid.Size > SECURITY_MAX_SID_SIZE)
            return false;
        value = identity.Value.AccountSid.Data;
        value_size = identity.Value.AccountSid.Size;
        break;
    case WINBIO_ID_TYPE_SECURE_ID:
        value = identity.Value.SecureId;
        value_size = WINBIO_SECURE_ID_SIZE;
        break;
    default:
        return false;
    }
    key.assign(4 + value_size, 0);
    put32(key.data(), identity.Type);
    memcpy(key.data() + 4, value, value_size);
    return true;
}

bool identity_from_key(const UCHAR* key, size_t size, WINBIO_IDENTITY& identity)
{
    memset(&identity, 0, sizeof identity);
    if (!key || size < 4)
        return false;
    identity.Type = get32(key);
    const UCHAR* value = key + 4;
    const size_t value_size = size - 4;
    switch (identity.Type) {
    case WINBIO_ID_TYPE_GUID:
        if (value_size != 16)
            return false;
        identity.Value.TemplateGuid = guid_from_bytes(value);
        return true;
    case WINBIO_ID_TYPE_SID:
        if (value_size == 0 || value_size > SECURITY_MAX_SID_SIZE)
            return false;
        identity.Value.AccountSid.Size = static_cast<ULONG>(value_size);
        memcpy(identity.Value.AccountSid.Data, value, value_size);
        return true;
    case WINBIO_ID_TYPE_SECURE_ID:
        if (value_size != WINBIO_SECURE_ID_SIZE)
            return false;
        memcpy(identity.Value.SecureId, value, value_size);
        return true;
    default:
        return false;
    }
}

bool database_path(const GUID& id, LPCWSTR file_path, std::string& native)
{
    std::string windows;
    if (file_path && *file_path) {
        for (const WCHAR* c = file_path; *c; ++c) {
            if (*c < 0x20 || *c > 0x7E || windows.size() >= KV_PATH_CAPACITY)
                return false;
            windows.push_back(static_cast<char>(*c));
        }
    } else {
        char name[48];
        snprintf(name, sizeof name, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}.DAT", id.Data1, id.Data2,
                 id.Data3, id.Data4[0], id.Data4[1], id.Data4[2], id.Data4[3], id.Data4[4], id.Data4[5], id.Data4[6],
                 id.Data4[7]);
        windows = std::string(kDefaultFolder) + name;
    }
    char mapped[KV_PATH_CAPACITY];
    if (!kv_map_path(windows.c_str(), mapped, sizeof mapped))
        return false;
    native = mapped;
    return true;
}

HRESULT database_create(const std::string& path, const DatabaseInfo& info, Database& db)
{
    const std::filesystem::path folder = folder_of(path);
    std::string why;
    if (!make_folders(folder) || !folder_trusted(folder.string(), why) || !path_trusted(path, why)) {
        report_untrusted(path, "created", why.empty() ? "its folder cannot be made" : why);
        return WINBIO_E_DATABASE_CANT_CREATE;
    }
    // Claiming the file first means an existing database is never touched.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return errno == EEXIST ? WINBIO_E_DATABASE_ALREADY_EXISTS : WINBIO_E_DATABASE_CANT_CREATE;
    close(fd);
    db.sql = nullptr;
    if (open_connection(path, db.sql) != SQLITE_OK || write_schema(db.sql, info) != SQLITE_OK) {
        close_connection(db.sql);
        remove_files(path);
        return WINBIO_E_DATABASE_CANT_CREATE;
    }
    db.info = info;
    return S_OK;
}

HRESULT database_open(const std::string& path, const GUID& id, Database& db)
{
    if (access(path.c_str(), F_OK) != 0)
        return WINBIO_E_DATABASE_CANT_FIND;
    std::string why;
    if (!file_trusted(path, why)) {
        report_untrusted(path, "opened", why);
        return WINBIO_E_DATABASE_CANT_OPEN;
    }
    db.sql = nullptr;
    int code = open_connection(path, db.sql);
    HRESULT hr = S_OK;
    if (code != SQLITE_OK)
        hr = WINBIO_E_DATABASE_CANT_OPEN;
    else if (!read_info(db.sql, db.info, code))
        hr = (code & 0xFF) == SQLITE_BUSY ? WINBIO_E_DATABASE_LOCKED : WINBIO_E_DATABASE_CORRUPTED;
    else if (!IsEqualGUID(db.info.database_id, id))
        hr = WINBIO_E_DATABASE_CANT_OPEN;
    if (FAILED(hr))
        close_connection(db.sql);
    return hr;
}

void database_close(Database& db) { close_connection(db.sql); }

HRESULT database_erase(const std::string& path, const GUID& id)
{
    if (access(path.c_str(), F_OK) != 0)
        return WINBIO_E_DATABASE_CANT_FIND;
    // A file that reads as another database is not the one to erase; a
    // damaged one is (erasing is how it gets replaced).
    sqlite3* sql = nullptr;
    DatabaseInfo info{};
    int code = SQLITE_OK;
    const bool other = open_connection(path, sql) == SQLITE_OK && read_info(sql, info, code) &&
                       !IsEqualGUID(info.database_id, id);
    close_connection(sql);
    if (other || unlink(path.c_str()) != 0)
        return WINBIO_E_DATABASE_CANT_ERASE;
    remove_files(path);
    return S_OK;
}

HRESULT database_count(Database& db, size_t& count)
{
    count = 0;
    Statement st;
    int code = prepare(db.sql, "SELECT count(*) FROM records", st);
    if (code != SQLITE_OK || (code = sqlite3_step(st.s)) != SQLITE_ROW)
        return read_failure(code);
    const sqlite3_int64 n = sqlite3_column_int64(st.s, 0);
    count = n > 0 ? static_cast<size_t>(n) : 0;
    return S_OK;
}

namespace {

// The checks and the row of an add, inside the caller's transaction.
HRESULT insert_record(Database& db, const std::vector<UCHAR>& identity, const StoredRecord& record)
{
    size_t count = 0;
    HRESULT hr = database_count(db, count);
    if (SUCCEEDED(hr) && count >= kMaxRecords)
        hr = WINBIO_E_DATABASE_FULL;
    int code = SQLITE_OK;
    if (SUCCEEDED(hr)) {
        // Asked first, not left to the file's constraint: a file written by
        // someone else may lack it.
        Statement exists;
        code = prepare(db.sql, "SELECT 1 FROM records WHERE identity = ?1 AND sub_factor = ?2", exists);
        if (code == SQLITE_OK) {
            bind_blob(exists, 1, identity);
            sqlite3_bind_int(exists.s, 2, record.sub_factor);
            code = sqlite3_step(exists.s);
        }
        if (code == SQLITE_ROW)
            hr = WINBIO_E_DUPLICATE_ENROLLMENT;
        else if (code != SQLITE_DONE)
            hr = read_failure(code);
    }
    if (SUCCEEDED(hr)) {
        Statement st;
        code = prepare(db.sql,
                       "INSERT INTO records (identity, sub_factor, index_vector, template, payload)"
                       " VALUES (?1, ?2, ?3, ?4, ?5)",
                       st);
        if (code == SQLITE_OK) {
            bind_blob(st, 1, identity);
            sqlite3_bind_int(st.s, 2, record.sub_factor);
            if (record.index_vector.empty())
                sqlite3_bind_null(st.s, 3);
            else
                bind_blob(st, 3, index_bytes(record.index_vector));
            bind_blob(st, 4, record.template_blob);
            if (record.payload.empty())
                sqlite3_bind_null(st.s, 5);
            else
                bind_blob(st, 5, record.payload);
            code = sqlite3_step(st.s);
        }
        if (code != SQLITE_DONE)
            hr = (sqlite3_extended_errcode(db.sql) == SQLITE_CONSTRAINT_UNIQUE) ? WINBIO_E_DUPLICATE_ENROLLMENT
                                                                                : write_failure(code);
    }
    return hr;
}

// Runs `work` in one immediate transaction: committed when it succeeds,
// rolled back otherwise.
template <typename Work>
HRESULT in_transaction(Database& db, Work work)
{
    int code = sqlite3_exec(db.sql, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    if (code != SQLITE_OK)
        return write_failure(code);
    HRESULT hr = work();
    if (SUCCEEDED(hr) && (code = sqlite3_exec(db.sql, "COMMIT", nullptr, nullptr, nullptr)) != SQLITE_OK)
        hr = write_failure(code);
    if (FAILED(hr))
        sqlite3_exec(db.sql, "ROLLBACK", nullptr, nullptr, nullptr);
    return hr;
}

} // namespace

HRESULT database_add(Database& db, const StoredRecord& record)
{
    std::vector<UCHAR> identity;
    if (!identity_key(record.identity, identity))
        return E_INVALIDARG;
    return in_transaction(db, [&] { return insert_record(db, identity, record); });
}

HRESULT database_replace(Database& db, const StoredRecord& record)
{
    std::vector<UCHAR> identity;
    if (!identity_key(record.identity, identity) || record.sub_factor == WINBIO_SUBTYPE_ANY)
        return E_INVALIDARG;
    return in_transaction(db, [&] {
        // Not the wildcard (refused above): exactly the one record.
        HRESULT hr = database_delete(db, identity, record.sub_factor);
        return SUCCEEDED(hr) ? insert_record(db, identity, record) : hr;
    });
}

HRESULT database_delete(Database& db, const std::vector<UCHAR>& identity, UCHAR sub_factor)
{
    Statement st;
    int code = prepare(db.sql, "DELETE FROM records WHERE identity = ?1 AND (?2 = 255 OR sub_factor = ?2)", st);
    if (code == SQLITE_OK) {
        bind_blob(st, 1, identity);
        sqlite3_bind_int(st.s, 2, sub_factor);
        code = sqlite3_step(st.s);
    }
    if (code != SQLITE_DONE)
        return write_failure(code);
    return sqlite3_changes(db.sql) > 0 ? S_OK : WINBIO_E_DATABASE_NO_SUCH_RECORD;
}

namespace {

// The identifiers of the rows that match, in order: S_OK, or the read
// failure (the table itself cannot be walked). More than kMaxRecords is
// WINBIO_E_DATABASE_CORRUPTED.
HRESULT select_row_ids(Database& db, const Selection& selection, std::vector<sqlite3_int64>& ids)
{
    Statement st;
    int code = prepare(db.sql,
                       "SELECT record_id FROM records"
                       " WHERE (?1 IS NULL OR identity = ?1) AND (?2 = 255 OR sub_factor = ?2)"
                       " ORDER BY record_id LIMIT ?3",
                       st);
    if (code != SQLITE_OK)
        return read_failure(code);
    if (selection.identity)
        bind_blob(st, 1, *selection.identity);
    sqlite3_bind_int(st.s, 2, selection.sub_factor);
    sqlite3_bind_int64(st.s, 3, static_cast<sqlite3_int64>(kMaxRecords + 1));
    while ((code = sqlite3_step(st.s)) == SQLITE_ROW) {
        if (ids.size() == kMaxRecords)
            return WINBIO_E_DATABASE_CORRUPTED;
        ids.push_back(sqlite3_column_int64(st.s, 0));
    }
    return code == SQLITE_DONE ? S_OK : read_failure(code);
}

enum class RowRead { read, damaged, failed };

// One row by its identifier. A row whose pages cannot be read, or whose
// values fail the checks, is damaged; a lock or an I/O error is a failure
// (`hr`), which leaves nothing to say about the row.
RowRead read_row(Database& db, sqlite3_int64 id, StoredRecord& record, HRESULT& hr)
{
    Statement st;
    int code = prepare(db.sql,
                       "SELECT identity, sub_factor, index_vector, template, payload FROM records"
                       " WHERE record_id = ?1",
                       st);
    if (code == SQLITE_OK) {
        sqlite3_bind_int64(st.s, 1, id);
        code = sqlite3_step(st.s);
    }
    if (code == SQLITE_ROW)
        return check_row(st.s, db.info.index_element_count, record) ? RowRead::read : RowRead::damaged;
    if ((code & 0xFF) == SQLITE_CORRUPT)
        return RowRead::damaged;
    hr = code == SQLITE_DONE ? WINBIO_E_DATABASE_CORRUPTED : read_failure(code);
    return RowRead::failed;
}

// The rows of the selection, read one by one inside the caller's read
// transaction.
HRESULT read_selection(Database& db, const Selection& selection, std::vector<StoredRecord>& rows, size_t& skipped)
{
    std::vector<sqlite3_int64> ids;
    HRESULT hr = select_row_ids(db, selection, ids);
    if (FAILED(hr))
        return hr;
    const size_t count = db.info.index_element_count;
    for (sqlite3_int64 id : ids) {
        StoredRecord record;
        switch (read_row(db, id, record, hr)) {
        case RowRead::failed:
            return hr;
        case RowRead::damaged:
            report_skipped_row(id);
            ++skipped;
            continue;
        case RowRead::read:
            break;
        }
        if (selection.index_vector &&
            (count == 0 ? false : memcmp(record.index_vector.data(), selection.index_vector, 4 * count) != 0))
            continue;
        rows.push_back(std::move(record));
    }
    return S_OK;
}

// The mark, or 0 when the file holds none; a mark in any other form than a
// 32-bit number is a damaged file.
HRESULT read_template_format(Database& db, uint32_t& mark)
{
    mark = 0;
    Statement exists;
    int code = prepare(db.sql, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'template_format'", exists);
    if (code == SQLITE_OK)
        code = sqlite3_step(exists.s);
    if (code == SQLITE_DONE)
        return S_OK;
    if (code != SQLITE_ROW)
        return read_failure(code);
    Statement st;
    code = prepare(db.sql, "SELECT format FROM template_format", st);
    if (code != SQLITE_OK)
        return read_failure(code);
    code = sqlite3_step(st.s);
    if (code == SQLITE_DONE)
        return S_OK;
    if (code != SQLITE_ROW)
        return read_failure(code);
    sqlite3_int64 value = 0;
    if (!read_integer(st.s, 0, 0, UINT32_MAX, value))
        return WINBIO_E_DATABASE_CORRUPTED;
    code = sqlite3_step(st.s);
    if (code == SQLITE_ROW)
        return WINBIO_E_DATABASE_CORRUPTED; // one mark, never two
    if (code != SQLITE_DONE)
        return read_failure(code);
    mark = static_cast<uint32_t>(value);
    return S_OK;
}

} // namespace

HRESULT database_template_format(Database& db, uint32_t& mark) { return read_template_format(db, mark); }

HRESULT database_mark_template_format(Database& db, uint32_t mark)
{
    return in_transaction(db, [&] {
        // A file written before the mark existed gets its table now.
        int code = sqlite3_exec(db.sql,
                                "CREATE TABLE IF NOT EXISTS template_format ("
                                " singleton INTEGER PRIMARY KEY CHECK (singleton = 1), format INTEGER NOT NULL)",
                                nullptr, nullptr, nullptr);
        if (code != SQLITE_OK)
            return write_failure(code);
        uint32_t current = 0;
        HRESULT hr = read_template_format(db, current);
        if (FAILED(hr))
            return hr;
        if (mark < current)
            return E_INVALIDARG;
        Statement st;
        code = sqlite3_exec(db.sql, "DELETE FROM template_format", nullptr, nullptr, nullptr);
        if (code == SQLITE_OK)
            code = prepare(db.sql, "INSERT INTO template_format (singleton, format) VALUES (1, ?1)", st);
        if (code == SQLITE_OK) {
            sqlite3_bind_int64(st.s, 1, mark);
            code = sqlite3_step(st.s) == SQLITE_DONE ? SQLITE_OK : sqlite3_errcode(db.sql);
        }
        return code == SQLITE_OK ? S_OK : write_failure(code);
    });
}

// Record by record: a row whose pages are damaged is skipped like one whose
// values are out of bounds, and the others are read all the same.
HRESULT database_select(Database& db, const Selection& selection, std::vector<StoredRecord>& rows, size_t& skipped)
{
    rows.clear();
    skipped = 0;
    // One read transaction: the rows listed are the rows read.
    int code = sqlite3_exec(db.sql, "BEGIN", nullptr, nullptr, nullptr);
    if (code != SQLITE_OK)
        return read_failure(code);
    HRESULT hr = read_selection(db, selection, rows, skipped);
    sqlite3_exec(db.sql, "COMMIT", nullptr, nullptr, nullptr);
    if (FAILED(hr)) {
        rows.clear();
        skipped = 0;
    }
    return hr;
}

} // namespace wbs
