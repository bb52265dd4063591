// The private control code of our system storage adapter
// (WinBioStorageAdapter, platform/storage/), reached through the storage
// interface's ControlUnitPrivileged slot.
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

// The largest template blob the adapter stores (bytes); AddRecord and the
// replacement refuse a larger one.
#define KIVREL_STORAGE_MAX_TEMPLATE_BYTES (1u << 20)
