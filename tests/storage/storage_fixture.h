// Helpers of the storage suites: the system storage adapter installed in the
// machine's plug-in folder, identities and records that own their buffers.
#pragma once

#include <string>
#include <vector>

#include "platform/win_biometric_storage.h"
#include "platform/windows.h"

namespace storagetest {

extern const GUID kDatabaseId;
extern const GUID kFormat;

// Links the built system adapter into the current machine's
// "C:\Windows\System32\WinBioPlugIns" as "WinBioStorageAdapter.dll".
bool install_system_adapter();
// Native path of the database kDatabaseId in its default place.
std::string default_database_path();
// True while the file is mapped into this process (the system adapter's
// when no path is given).
bool module_loaded(const char* path);
bool system_adapter_loaded();

WINBIO_IDENTITY guid_identity(uint32_t who);
WINBIO_IDENTITY sid_identity(uint32_t who);
WINBIO_IDENTITY wildcard_identity();

// A record and the buffers it points to. Its template is `size` bytes of
// (who * 31 + sub_factor + version + i), so each one is recognisable.
struct OwnedRecord {
    WINBIO_IDENTITY identity;
    UCHAR sub_factor;
    std::vector<ULONG> index;
    std::vector<UCHAR> template_blob;
    std::vector<UCHAR> payload;
    WINBIO_STORAGE_RECORD view();
};
OwnedRecord make_record(uint32_t who, UCHAR sub_factor, size_t size = 64, size_t payload = 8, UCHAR version = 0);

// The record's bytes as they were stored: identity, sub-factor, index
// vector, template and payload equal.
bool same_record(const WINBIO_STORAGE_RECORD& got, OwnedRecord& want);

// Damages the database file at `path` (closed) where it holds `value`, a
// value larger than a page stored once (a template): every page that holds
// nothing but bytes of it (its overflow pages) is overwritten with zeros, so
// the row that holds it can no longer be read. The pages overwritten.
size_t damage_pages_holding(const std::string& path, const std::vector<UCHAR>& value);

} // namespace storagetest
