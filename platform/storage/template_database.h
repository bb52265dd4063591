// The template database of the system storage adapter: one SQLite file per
// database, a one-row table describing it and one row per stored template.
// Everything read back from the file is checked against the bounds below
// before it is used: the file is outside input (another process, a damaged
// disk or a hostile user may have written it).
#pragma once

#include <sqlite3.h>

#include <string>
#include <vector>

#include "platform/win_biometric_storage.h"
#include "platform/win_status.h"
#include "platform/winbio_storage_private.h"

namespace wbs {

// Bounds of what the database holds. A template of the matcher is a few
// tens of kilobytes; the payload is the framework's small blob.
constexpr size_t kMaxRecords = 1000;
constexpr size_t kMaxTemplateBytes = KIVREL_STORAGE_MAX_TEMPLATE_BYTES;
constexpr size_t kMaxPayloadBytes = 64u * 1024;
constexpr size_t kMaxIndexElements = 32;
// The schema written into the file (PRAGMA user_version).
constexpr int kSchemaVersion = 1;
// The data format version GetDataFormat reports.
constexpr DWORD kFormatMajor = 1, kFormatMinor = 0;

// What the file says about itself.
struct DatabaseInfo {
    GUID database_id;
    ULONG factor;
    GUID format_id;
    WINBIO_VERSION format_version;
    size_t index_element_count;
};

struct Database {
    sqlite3* sql;
    DatabaseInfo info;
};

// One stored template as read back and checked.
struct StoredRecord {
    WINBIO_IDENTITY identity;
    UCHAR sub_factor;
    std::vector<ULONG> index_vector;
    std::vector<UCHAR> template_blob;
    std::vector<UCHAR> payload;
};

// ---- Identities as stored keys ------------------------------------------------
// A stored identity is its type (32-bit little-endian) followed by the
// bytes of its value that carry meaning: 16 for a GUID, the SID's own size
// (1 to SECURITY_MAX_SID_SIZE) for an account SID, 32 for a secure id.
// Null and wildcard identities are never stored.
bool identity_key(const WINBIO_IDENTITY& identity, std::vector<UCHAR>& key);
bool identity_from_key(const UCHAR* key, size_t size, WINBIO_IDENTITY& identity);

// ---- The file --------------------------------------------------------------------
// Native path of a database: FilePath mapped onto the machine root, or, when
// it is null or empty, "C:\Windows\System32\WinBioDatabase\{id}.DAT".
// False when the path cannot be mapped or is not plain text.
bool database_path(const GUID& id, LPCWSTR file_path, std::string& native);

// Each returns S_OK or a framework result code. Create and open refuse a
// database whose file or folder others than the administrator and the
// service's account may write, or that another account owns
// (WINBIO_E_DATABASE_CANT_CREATE, WINBIO_E_DATABASE_CANT_OPEN), with an
// event-log entry that names the file and what is wrong, and touch nothing;
// create makes the missing folders writable by their owner alone.
HRESULT database_create(const std::string& path, const DatabaseInfo& info, Database& db);
HRESULT database_open(const std::string& path, const GUID& id, Database& db);
void database_close(Database& db);
HRESULT database_erase(const std::string& path, const GUID& id);

HRESULT database_count(Database& db, size_t& count);
// Adds a checked record in one transaction; duplicate identity and
// sub-factor give WINBIO_E_DUPLICATE_ENROLLMENT, a full database
// WINBIO_E_DATABASE_FULL.
HRESULT database_add(Database& db, const StoredRecord& record);
// Replaces the identity's record of the record's sub-factor (which must
// exist: WINBIO_E_DATABASE_NO_SUCH_RECORD otherwise) with the record, in one
// transaction: on any failure, or when the process dies midway, the old
// record stays.
HRESULT database_replace(Database& db, const StoredRecord& record);
// Deletes the identity's record of that sub-factor, or all of its records
// for WINBIO_SUBTYPE_ANY; WINBIO_E_DATABASE_NO_SUCH_RECORD when none was there.
HRESULT database_delete(Database& db, const std::vector<UCHAR>& identity, UCHAR sub_factor);

// A selection: null identity for any identity, WINBIO_SUBTYPE_ANY for any
// sub-factor, an index vector that must match exactly when not null.
struct Selection {
    const std::vector<UCHAR>* identity;
    UCHAR sub_factor;
    const ULONG* index_vector;
};
// Reads every row that matches into `rows` (replacing them), one row at a
// time. A row that fails the checks, or whose pages cannot be read, is left
// in the file and skipped, and reported in the event log; `skipped` counts
// them. More rows than kMaxRecords is WINBIO_E_DATABASE_CORRUPTED.
HRESULT database_select(Database& db, const Selection& selection, std::vector<StoredRecord>& rows, size_t& skipped);

// The template format mark (platform/winbio_storage_private.h): 0 when the
// file holds none. Setting it is one transaction; a mark below the one held
// is refused with E_INVALIDARG.
HRESULT database_template_format(Database& db, uint32_t& mark);
HRESULT database_mark_template_format(Database& db, uint32_t mark);

} // namespace wbs
