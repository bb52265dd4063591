// The engine's stored records as it reads them: a record's template opened
// for the matcher (current format, bound to the record's identity and
// sub-factor), and the pass that brings the records of older formats to the
// current one (template_protection.h gives the formats).
//
// The pass runs once per attach, before the engine first reads the records:
// at Attach when the database is already open, otherwise at the first slot
// that reads them (the framework opens the database after it has attached
// the adapters). It reads every record of an older format (an untagged one
// carries no integrity, so the matcher's template decoder must read what it
// decrypts to), rewrites it in the current format in one storage transaction
// each, and then marks the database as holding the current format
// (the system storage adapter's private mark, platform/winbio_storage_private.h)
// and the machine as migrated: a file beside the key file, in the key
// folder that only the key file's owner may write. Once a database is
// marked, a record of an older format is refused and reported wherever it
// is met, so a row of an older format written later cannot carry a
// template to another identity. Once the machine is marked, the pass never
// runs again: a database whose own mark is missing or lower (restored from
// before the migration, or its mark reset by whoever can write it) has its
// records of older formats refused and reported, with the advice to enroll
// those fingers again, and gets its mark back. A record that cannot be read
// is reported and left in place; it is not counted against the template
// limit and a new enrollment of its finger replaces it.
#pragma once

#include <cstdint>

#include "engine_context.h"
#include "platform/win_biometric_storage.h"

enum stored_template_state {
    STORED_TEMPLATE_OPENED,
    STORED_TEMPLATE_REFUSED,   // older or unknown format, or its check failed: reported
    STORED_TEMPLATE_NO_MEMORY, // nothing said about the record
};

// Decrypts the record's template into a fresh process-heap buffer (*plain,
// *plain_size; the caller wipes and frees it) when `plain` is given, or
// only checks it when `plain` is null. A refused record is reported in the
// event log with its identity and sub-factor, once per record and attach.
stored_template_state open_stored_template(EngineContext* context, const WINBIO_STORAGE_RECORD& record,
                                           uint8_t** plain, uint32_t* plain_size);

// The pass described above, when this attach has not yet run it to the end.
// S_OK once the records are in the current format (or cannot be marked:
// a storage adapter without the mark keeps records of older formats out);
// otherwise the failure (the database not open yet, a storage error), and
// the next slot that reads the records tries again.
HRESULT prepare_stored_templates(PWINBIO_PIPELINE Pipeline);

// Calls `visit` with each record of the storage adapter's last result set,
// the cursor walking it from the first record (each record a fresh copy
// the storage adapter hands out). S_OK, or the first storage failure.
typedef void (*stored_record_visit)(void* context, const WINBIO_STORAGE_RECORD& record);
HRESULT walk_stored_records(PWINBIO_PIPELINE Pipeline, stored_record_visit visit, void* context);

// Replaces the stored record of the record's identity and sub-factor with
// it, in one transaction (the system storage adapter's private code): its
// result, or WINBIO_E_INVALID_CONTROL_CODE from an adapter without it.
HRESULT replace_stored_record(PWINBIO_PIPELINE Pipeline, WINBIO_STORAGE_RECORD* record);

// Frees the attach's list of reported records.
void forget_reported_records(EngineContext* context);
