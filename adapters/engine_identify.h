// What identification, verification, enrollment and the template update
// share inside the engine adapter.
#pragma once

#include <cstdint>

#include "dyn_update_thread.h"
#include "engine_context.h"
#include "platform/win_biometric_storage.h"

// A stored template decrypted for the matcher: an engine-owned heap buffer.
struct IdentifyTemplate {
    uint8_t* data;
    uint32_t size;
};

// The storage context that identification hands the matcher. The records
// of the storage adapter's result set are fetched, and their templates
// decrypted, before the matcher runs: Candidates[0 .. Accepted) are the
// records whose templates decrypted (Templates[i] is the plaintext of
// Candidates[i]); a record whose blob fails its check is left out, so it is
// refused without stopping the identification of the others. The matcher
// takes at most a batch of records per identify call (its g_template_num,
// 100): each pass hands it Candidates[Base .. Base + InBatch) as its indices
// 0 .. InBatch - 1, batch after batch. Every call fetches by index from 0, so
// each starts with the first record of its batch.
// The entries' own pointers (identity, template blob, payload) point into
// fresh copies the storage adapter made for this walk; the blobs stay
// encrypted there.
struct IdentifyStorageContext {
    PWINBIO_PIPELINE Pipeline;
    PWINBIO_STORAGE_RECORD Candidates; // Count entries, zero-filled process heap
    SIZE_T Count;                      // records in the storage adapter's result set
    IdentifyTemplate* Templates;       // Count entries
    SIZE_T Accepted;                   // records handed to the matcher
    SIZE_T Cursor;                     // the matcher's last fetched index, within the batch
    SIZE_T Base;                       // the batch's first record
    SIZE_T InBatch;                    // records in the batch
};

// The storage callbacks of the matcher's identify: the accepted record of an
// index, and whether another follows the last one fetched.
int StorageGetCurrentRecord(void* context, uint8_t index, packed_template** data, uint64_t* size);
int StorageNextRecord(void* context);
// The matcher's value for a result of the storage adapter's NextRecord.
int next_record_status(HRESULT hr);

// Identifies the accepted sample against the result set of the storage
// adapter's last query (one pass, then up to two passes on three further
// frames when a three-frame sample found no match; each pass runs over every
// batch of records in order and keeps the first match), and on a match
// starts the template update unless the context's identifyOverride is set.
HRESULT common_identify(PWINBIO_PIPELINE Pipeline, PWINBIO_IDENTITY Identity, WINBIO_BIOMETRIC_SUBTYPE* SubFactor,
                        PUCHAR* PayloadBlob, SIZE_T* PayloadBlobSize, WINBIO_REJECT_DETAIL* RejectDetail);

// Counts every stored template (a query of all records, which replaces the
// storage adapter's result set). On failure the count is unknown: *count is
// 0 and the failure is returned, to be refused, never used.
HRESULT count_stored_templates(PWINBIO_PIPELINE Pipeline, SIZE_T* count);

// The update thread's parameter record (zero-filled process heap): built by
// common_identify, which hands it the candidate array; freed by the thread.
struct DynamicUpdateParam {
    PWINBIO_PIPELINE Pipeline;
    PWINBIO_STORAGE_RECORD Candidates;
    PWINBIO_STORAGE_RECORD Matched;  // the matched entry of Candidates
    WINBIO_IDENTITY MatchedIdentity; // the matched entry's Identity points here
    uint32_t Index;                  // the matched index the matcher reported
};

// The update thread's body: replaces the matched record with the template
// the matcher updated, then ends the identification in the matcher and
// frees the candidate array and the parameter record. Returns 0.
DWORD WINAPI dynamic_update_thread(LPVOID parameter);

// Replaces the stored record `record` (identity, sub-factor, index vector,
// payload and still-encrypted template blob of the matched entry) with the
// matcher's updated template. A failure leaves the stored record as it was.
HRESULT fingerprint_dynamic_update(PWINBIO_PIPELINE Pipeline, PWINBIO_STORAGE_RECORD record, uint32_t index);
