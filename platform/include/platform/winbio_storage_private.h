// The private control codes of our system storage adapter
// (WinBioStorageAdapter, platform/storage/), reached through the storage
// interface's ControlUnitPrivileged slot. An adapter that does not know a
// code answers WINBIO_E_INVALID_CONTROL_CODE.
#pragma once

#include "platform/win_types.h"

// Replaces the stored record of an identity and sub-factor with another in
// one transaction, so that a process that dies in the middle leaves either
// the old record or the new one, never neither.
//
// SendBuffer: one WINBIO_STORAGE_RECORD (SendBufferSize = its size), read
// during the call only; its Identity and SubFactor name the record to
// replace, which must exist. No receive data. Results: S_OK;
// WINBIO_E_DATABASE_NO_SUCH_RECORD when there is no such record; the
// results AddRecord gives for a record it refuses. On any failure the
// stored record is unchanged. An adapter that does not know the code
// answers WINBIO_E_INVALID_CONTROL_CODE.
#define KIVREL_STORAGE_CONTROL_REPLACE_RECORD 0x4B560001u

// The database's template format mark: a 32-bit number the engine keeps in
// the database file (the stored-template format every record has been
// brought to), 0 until it is first set. Both codes need an open database.
//
// KIVREL_STORAGE_CONTROL_QUERY_TEMPLATE_FORMAT: no send data
// (SendBufferSize 0); the mark goes to ReceiveBuffer as 4 bytes, little-endian
// (ReceiveBufferSize at least 4; *ReceiveDataSize = 4). A mark the file
// holds in any other form than such a number gives WINBIO_E_DATABASE_CORRUPTED.
//
// KIVREL_STORAGE_CONTROL_MARK_TEMPLATE_FORMAT: SendBuffer holds the new mark
// (SendBufferSize = 4, little-endian), written in one transaction; no
// receive data. A mark below the one the file holds is refused with
// E_INVALIDARG: the mark never goes back.
#define KIVREL_STORAGE_CONTROL_QUERY_TEMPLATE_FORMAT 0x4B560002u
#define KIVREL_STORAGE_CONTROL_MARK_TEMPLATE_FORMAT 0x4B560003u

// The largest template blob the adapter stores (bytes); AddRecord and the
// replacement refuse a larger one.
#define KIVREL_STORAGE_MAX_TEMPLATE_BYTES (1u << 20)
