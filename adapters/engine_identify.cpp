// Identification and verification: the candidate records of the storage
// adapter fetched and decrypted, the matcher's identify over them (with two
// retries on further frames after a three-frame miss), the matched record's
// identity, sub-factor and payload, and the start of the template update.
#include <mbedtls/platform_util.h>

#include <algorithm>
#include <cstring>

#include "common/trace.h"
#include "engine_adapter.h"
#include "engine_identify.h"
#include "template_protection.h"

namespace {

constexpr int kRetryAttempts = 2;
// Records the matcher takes in one identify call when its parameters say
// nothing else, and the most its one-byte candidate index can carry.
constexpr int32_t kMatcherBatch = 100;
constexpr int32_t kMaxMatcherBatch = 255;
constexpr uint32_t kRetryFrames = 3;
constexpr int kNoMoreRecords = static_cast<int>(0xFFFFA005);
constexpr int kNoResults = static_cast<int>(0xFFFFA004);

void free_templates(IdentifyStorageContext* sc)
{
    if (!sc->Templates)
        return;
    for (SIZE_T i = 0; i < sc->Count; ++i) {
        if (sc->Templates[i].data) {
            mbedtls_platform_zeroize(sc->Templates[i].data, sc->Templates[i].size);
            HeapFree(GetProcessHeap(), 0, sc->Templates[i].data);
        }
    }
    HeapFree(GetProcessHeap(), 0, sc->Templates);
    sc->Templates = nullptr;
}

void free_candidates(IdentifyStorageContext* sc)
{
    free_templates(sc);
    if (sc->Candidates)
        HeapFree(GetProcessHeap(), 0, sc->Candidates);
    sc->Candidates = nullptr;
}

// Decrypts the template of the entry just fetched into an engine buffer.
// False when the blob is refused (or no memory): the record is left out.
bool decrypt_candidate(EngineContext* context, const WINBIO_STORAGE_RECORD& entry, IdentifyTemplate* out)
{
    *out = IdentifyTemplate{};
    if (!entry.TemplateBlob || entry.TemplateBlobSize == 0 || entry.TemplateBlobSize > UINT32_MAX)
        return false;
    const auto size = static_cast<uint32_t>(entry.TemplateBlobSize);
    auto* plain = static_cast<uint8_t*>(HeapAlloc(GetProcessHeap(), 0, size));
    if (!plain)
        return false;
    uint32_t plain_size = 0;
    const int ret = EncryptDecryptTemplate(context, entry.TemplateBlob, size, plain, size, &plain_size, KIVREL_DECRYPT);
    if (ret != 0 || plain_size == 0) {
        HeapFree(GetProcessHeap(), 0, plain);
        return false;
    }
    *out = IdentifyTemplate{plain, plain_size};
    return true;
}

// Walks the result set from its first record: every record is fetched (a
// fresh copy) and its template decrypted; refused templates are skipped.
HRESULT read_candidates(IdentifyStorageContext* sc)
{
    PWINBIO_PIPELINE Pipeline = sc->Pipeline;
    const WINBIO_STORAGE_INTERFACE* storage = Pipeline->StorageInterface;
    for (SIZE_T i = 0; i < sc->Count; ++i) {
        PWINBIO_STORAGE_RECORD entry = &sc->Candidates[sc->Accepted];
        HRESULT hr = storage->GetCurrentRecord(Pipeline, entry);
        if (FAILED(hr)) {
            TRACE(TRACE_ERROR, "GetCurrentRecord::0x%08x", static_cast<unsigned>(hr));
            return hr;
        }
        if (decrypt_candidate(Pipeline->EngineContext, *entry, &sc->Templates[sc->Accepted])) {
            sc->Accepted++;
        } else {
            TRACE(TRACE_ERROR, "stored template %zu refused: it does not decrypt", static_cast<size_t>(i));
            *entry = WINBIO_STORAGE_RECORD{};
        }
        if (i + 1 == sc->Count)
            break;
        hr = storage->NextRecord(Pipeline);
        const int next = next_record_status(hr);
        if (next == kNoMoreRecords)
            break;
        if (next != 0) {
            TRACE(TRACE_ERROR, "NextRecord::0x%08x", static_cast<unsigned>(hr));
            return FAILED(hr) ? hr : E_UNEXPECTED;
        }
    }
    return S_OK;
}

// Records the matcher takes in one identify call: its g_template_num.
SIZE_T matcher_batch(const matcher_vx* m)
{
    const int32_t n = m->param.g_template_num;
    return static_cast<SIZE_T>(n <= 0 ? kMatcherBatch : std::min(n, kMaxMatcherBatch));
}

// One pass of the matcher over every accepted record: one identify call per
// batch, in record order, until a batch reports a match. *decision and *st
// are then that call's, *matched the record's index among the accepted
// ones (-1 when the matcher named none of its batch). Without a match every
// batch is compared, and *st is the status of the first call that failed
// (0 when none did).
void identify_pass(IdentifyStorageContext* sc, stor_cb* callbacks, uint8_t retry, int32_t* st, int32_t* matched,
                   int32_t* decision)
{
    matcher_vx* m = sc->Pipeline->EngineContext->matcherRecord;
    const SIZE_T batch = matcher_batch(m);
    *st = 0;
    *matched = -1;
    *decision = 0;
    for (SIZE_T base = 0; base < sc->Accepted; base += batch) {
        sc->Base = base;
        sc->InBatch = std::min(batch, sc->Accepted - base);
        sc->Cursor = 0;
        int32_t index = -1, found = 0;
        const int32_t status =
            m->identify(m, static_cast<uint16_t>(sc->InBatch), retry, sc, callbacks, &index, &found);
        TRACE(TRACE_INFO, "records %zu to %zu: identify st = %d, decision = %d", static_cast<size_t>(base),
              static_cast<size_t>(base + sc->InBatch - 1), status, found);
        if (found) {
            *decision = found;
            *st = status;
            if (index >= 0 && static_cast<SIZE_T>(index) < sc->InBatch)
                *matched = static_cast<int32_t>(base + static_cast<SIZE_T>(index));
            return;
        }
        if (status != 0 && *st == 0)
            *st = status;
    }
}

// Three further frames from the driver into `frames` and the matcher's
// acceptance of them: true when the sample is in the matcher.
bool accept_further_frames(PWINBIO_PIPELINE Pipeline, EngineContext* context, uint8_t* frames, uint32_t size)
{
    uint32_t count = kRetryFrames;
    SIZE_T received = 0;
    ULONG status = 0;
    HRESULT hr = engine_device_control(Pipeline, IOCTL_KIVRELTOUCH_GET_IMAGE, reinterpret_cast<PUCHAR>(&count),
                                       sizeof count, frames, size, &received, &status);
    if (FAILED(hr) || received != size) {
        TRACE(TRACE_ERROR, "failed to fetch further frames: 0x%08x, %zu bytes", static_cast<unsigned>(hr),
              static_cast<size_t>(received));
        return false;
    }
    SampleImage sample{};
    sample.width = context->imageWidth;
    sample.height = context->imageHeight;
    sample.horizontal_resolution = context->horizontalResolution;
    sample.vertical_resolution = context->verticalResolution;
    sample.frames = frames;
    sample.data_size = size;
    sample.number_of_buffers = static_cast<uint8_t>(kRetryFrames);
    GetCaptureTime(Pipeline, &sample.capture_time);
    int32_t detail = 0;
    matcher_vx* m = context->matcherRecord;
    const int32_t st = m->accept_sample_data(m, 0, &sample, 0, &detail);
    context->retryRejectDetail = static_cast<uint32_t>(detail);
    if (st != 0) {
        TRACE(TRACE_INFO, "failed to call accept_sample_data");
        return false;
    }
    return true;
}

// Up to two further passes, each on three further frames; the last pass's
// status and decision are left in *st and *decision.
void retry_identification(IdentifyStorageContext* sc, stor_cb* callbacks, int32_t* st, int32_t* matched,
                          int32_t* decision)
{
    PWINBIO_PIPELINE Pipeline = sc->Pipeline;
    EngineContext* context = Pipeline->EngineContext;
    const uint32_t size = static_cast<uint32_t>(context->imageWidth) * context->imageHeight * kRetryFrames;
    auto* frames = size ? static_cast<uint8_t*>(pt_malloc(size)) : nullptr;
    if (!frames) {
        TRACE(TRACE_ERROR, "Out of memory");
        return;
    }
    uint8_t retry = 0;
    for (int attempt = 0; attempt < kRetryAttempts; ++attempt) {
        if (!accept_further_frames(Pipeline, context, frames, size))
            continue;
        ++retry;
        TRACE(TRACE_INFO, "Call identify [%d]", kRetryAttempts - 1 - attempt);
        identify_pass(sc, callbacks, retry, st, matched, decision);
        TRACE(TRACE_INFO, "identify st = %d, decision = %d", *st, *decision);
        if (*decision && *st == 0) {
            TRACE(TRACE_INFO, "identify successfully");
            break;
        }
    }
    pt_free(frames);
}

// Hands the candidate array to the update thread; on any failure the
// identification is ended here (the match stands, the update is dropped).
void start_dynamic_update(IdentifyStorageContext* sc, int32_t matched)
{
    PWINBIO_PIPELINE Pipeline = sc->Pipeline;
    EngineContext* context = Pipeline->EngineContext;
    matcher_vx* m = context->matcherRecord;
    PWINBIO_STORAGE_RECORD entry = &sc->Candidates[matched];
    auto* param =
        static_cast<DynamicUpdateParam*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(DynamicUpdateParam)));
    if (!param) {
        TRACE(TRACE_ERROR, "no memory for the update of the matched template");
        m->post_identify(m);
        free_candidates(sc);
        return;
    }
    param->Pipeline = Pipeline;
    param->Candidates = sc->Candidates;
    param->Matched = entry;
    param->MatchedIdentity = *entry->Identity;
    param->Index = static_cast<uint32_t>(matched);
    entry->Identity = &param->MatchedIdentity;
    SetLastError(0);
    TRACE(TRACE_INFO, "Spawning thread for template dynamic update");
    HANDLE thread = CreateThread(nullptr, 0, dynamic_update_thread, param, 0, nullptr);
    if (!thread) {
        TRACE(TRACE_ERROR, "Failed to spawn thread for dynamic update, GetLastError is 0x%08x",
              static_cast<unsigned>(GetLastError()));
        m->post_identify(m);
        HeapFree(GetProcessHeap(), 0, param);
        free_candidates(sc);
        return;
    }
    // The thread owns the array now.
    sc->Candidates = nullptr;
    context->dynUpdateThread = thread;
}

// The candidates of the result set, read and decrypted: S_OK with the
// storage context filled, or the failure (nothing held then).
HRESULT prepare_candidates(PWINBIO_PIPELINE Pipeline, IdentifyStorageContext* sc)
{
    const WINBIO_STORAGE_INTERFACE* storage = Pipeline->StorageInterface;
    SIZE_T count = 0;
    HRESULT hr = storage->GetRecordCount(Pipeline, &count);
    TRACE(TRACE_INFO, "GetRecordCount::0x%08x", static_cast<unsigned>(hr));
    if (hr == WINBIO_E_DATABASE_NO_RESULTS || (SUCCEEDED(hr) && count == 0))
        return WINBIO_E_UNKNOWN_ID;
    if (FAILED(hr))
        return hr; // the count is unknown: nothing is sized by it
    TRACE(TRACE_INFO, "Found %zu records in the database", static_cast<size_t>(count));
    hr = storage->FirstRecord(Pipeline);
    TRACE(TRACE_INFO, "FirstRecord::0x%08x", static_cast<unsigned>(hr));
    if (FAILED(hr))
        return hr;
    *sc = IdentifyStorageContext{Pipeline, nullptr, count, nullptr, 0, 0, 0, 0};
    sc->Candidates = static_cast<PWINBIO_STORAGE_RECORD>(
        HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, count * sizeof(WINBIO_STORAGE_RECORD)));
    sc->Templates =
        static_cast<IdentifyTemplate*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, count * sizeof(IdentifyTemplate)));
    if (!sc->Candidates || !sc->Templates) {
        TRACE(TRACE_ERROR, "no memory for %zu candidates", static_cast<size_t>(count));
        free_candidates(sc);
        return E_OUTOFMEMORY;
    }
    hr = read_candidates(sc);
    if (FAILED(hr))
        free_candidates(sc);
    return hr;
}

// The outputs from the matched entry.
void report_match(const IdentifyStorageContext& sc, int32_t matched, PWINBIO_IDENTITY Identity,
                  WINBIO_BIOMETRIC_SUBTYPE* SubFactor, PUCHAR* PayloadBlob, SIZE_T* PayloadBlobSize)
{
    const WINBIO_STORAGE_RECORD& entry = sc.Candidates[matched];
    *Identity = *entry.Identity;
    *SubFactor = entry.SubFactor;
    if (entry.PayloadBlobSize != 0) {
        *PayloadBlob = entry.PayloadBlob;
        *PayloadBlobSize = entry.PayloadBlobSize;
    }
    TRACE(TRACE_INFO, "MATCH %zu %zu %d %zu %d", static_cast<size_t>(entry.IndexElementCount),
          static_cast<size_t>(entry.PayloadBlobSize), entry.SubFactor, static_cast<size_t>(entry.TemplateBlobSize),
          matched);
}

// The out arguments both identification slots have.
struct match_outputs {
    PUCHAR* PayloadBlob;
    SIZE_T* PayloadBlobSize;
    PUCHAR* HashValue;
    SIZE_T* HashSize;
    WINBIO_REJECT_DETAIL* RejectDetail;
};

// The common first steps of the identification slots: the context, the
// enrollment test and the wait for the update thread.
HRESULT identification_context(PWINBIO_PIPELINE Pipeline, EngineContext** context)
{
    HRESULT hr = engine_context_of(Pipeline, context);
    if (FAILED(hr))
        return hr;
    if (!(*context)->matcherRecord || !Pipeline->StorageInterface) {
        TRACE(TRACE_ERROR, "Invalid condition (no matcher record or storage interface)");
        return WINBIO_E_INVALID_DEVICE_STATE;
    }
    if ((*context)->isEnrolling && !(*context)->identifyOverride) {
        TRACE(TRACE_ERROR, "Invalid condition (context->isEnrolling && context->identifyOverride == false)");
        return WINBIO_E_ENROLLMENT_IN_PROGRESS;
    }
    wait_for_dynamic_update(*context);
    return S_OK;
}

// The opening of the identification slots: Pipeline, Identity, the slot's
// own out argument `own` and then the shared ones checked in that order;
// the shared outputs set to their empty values and `clear_own` run; then
// identification_context.
template <typename ClearOwn>
HRESULT open_identification_slot(const char* slot, PWINBIO_PIPELINE Pipeline, PWINBIO_IDENTITY Identity,
                                 named_pointer own, const match_outputs& out, ClearOwn clear_own,
                                 EngineContext** context)
{
    return open_engine_slot(
        slot, Pipeline,
        {SLOT_ARGUMENT(Identity), own, {out.PayloadBlob, "PayloadBlob"}, {out.PayloadBlobSize, "PayloadBlobSize"},
         {out.HashValue, "HashValue"}, {out.HashSize, "HashSize"}, {out.RejectDetail, "RejectDetail"}},
        [&] {
            *out.PayloadBlob = nullptr;
            *out.PayloadBlobSize = 0;
            *out.HashValue = nullptr;
            *out.HashSize = 0;
            *out.RejectDetail = 0;
            clear_own();
            return S_OK;
        },
        identification_context, context);
}

} // namespace

int next_record_status(HRESULT hr)
{
    switch (hr) {
    case S_OK: return 0;
    case E_POINTER: return -2;
    case WINBIO_E_DATABASE_NO_RESULTS: return kNoResults;
    case WINBIO_E_DATABASE_NO_MORE_RECORDS: return kNoMoreRecords;
    case WINBIO_E_INVALID_DEVICE_STATE: return -5;
    default: return -1;
    }
}

int StorageGetCurrentRecord(void* context, uint8_t index, packed_template** data, uint64_t* size)
{
    auto* sc = static_cast<IdentifyStorageContext*>(context);
    if (!sc || !data || !size || index >= sc->InBatch || sc->Base + index >= sc->Accepted) {
        TRACE(TRACE_VERBOSE, " <-- 0X%08X", static_cast<unsigned>(WINBIO_E_UNKNOWN_ID));
        return static_cast<int>(WINBIO_E_UNKNOWN_ID);
    }
    sc->Cursor = index;
    const IdentifyTemplate& t = sc->Templates[sc->Base + index];
    *data = reinterpret_cast<packed_template*>(t.data);
    *size = t.size;
    return 0;
}

int StorageNextRecord(void* context)
{
    auto* sc = static_cast<IdentifyStorageContext*>(context);
    if (!sc)
        return next_record_status(E_POINTER);
    return sc->Cursor + 1 < sc->InBatch && sc->Base + sc->Cursor + 1 < sc->Accepted
               ? 0
               : next_record_status(WINBIO_E_DATABASE_NO_MORE_RECORDS);
}

HRESULT common_identify(PWINBIO_PIPELINE Pipeline, PWINBIO_IDENTITY Identity, WINBIO_BIOMETRIC_SUBTYPE* SubFactor,
                        PUCHAR* PayloadBlob, SIZE_T* PayloadBlobSize, WINBIO_REJECT_DETAIL*)
{
    TRACE_ENTRY();
    EngineContext* context = Pipeline->EngineContext;
    matcher_vx* m = context->matcherRecord;
    IdentifyStorageContext sc{};
    stor_cb callbacks{.get_cur_rec = StorageGetCurrentRecord, .next_rec = StorageNextRecord};
    int32_t matched = -1, decision = 0, st = 0;
    HRESULT hr = prepare_candidates(Pipeline, &sc);
    if (FAILED(hr))
        goto exit;
    if (sc.Accepted == 0) {
        TRACE(TRACE_INFO, "NO MATCH");
        free_candidates(&sc);
        hr = WINBIO_E_NO_MATCH;
        goto exit;
    }
    identify_pass(&sc, &callbacks, 0, &st, &matched, &decision);
    TRACE(TRACE_INFO, "identify st = %d, decision= %d", st, decision);
    if (decision == 0 && st == 0 && (context->NumberOfImages & 0xFF) == kRetryFrames)
        retry_identification(&sc, &callbacks, &st, &matched, &decision);
    // The matcher holds its own unpacked copies now.
    free_templates(&sc);
    if (decision == 0) {
        TRACE(TRACE_INFO, "NO MATCH");
        hr = WINBIO_E_NO_MATCH;
    } else if (st != 0 || matched < 0 || static_cast<SIZE_T>(matched) >= sc.Accepted) {
        hr = WINBIO_E_UNSUPPORTED_DATA_FORMAT;
    }
    if (FAILED(hr)) {
        m->post_identify(m);
        free_candidates(&sc);
        goto exit;
    }
    report_match(sc, matched, Identity, SubFactor, PayloadBlob, PayloadBlobSize);
    if (context->identifyOverride) {
        m->post_identify(m);
        free_candidates(&sc);
        goto exit;
    }
    start_dynamic_update(&sc, matched);
exit:
    TRACE_EXIT(hr);
    return hr;
}

HRESULT EngineAdapterIdentifyFeatureSet(PWINBIO_PIPELINE Pipeline, PWINBIO_IDENTITY Identity,
                                        WINBIO_BIOMETRIC_SUBTYPE* SubFactor, PUCHAR* PayloadBlob,
                                        SIZE_T* PayloadBlobSize, PUCHAR* HashValue, SIZE_T* HashSize,
                                        WINBIO_REJECT_DETAIL* RejectDetail)
{
    TRACE_ENTRY();
    EngineContext* context = nullptr;
    const match_outputs out{PayloadBlob, PayloadBlobSize, HashValue, HashSize, RejectDetail};
    HRESULT hr = open_identification_slot(
        __func__, Pipeline, Identity, SLOT_ARGUMENT(SubFactor), out,
        [&] {
            *SubFactor = 1;
            memset(Identity, 0, sizeof *Identity);
        },
        &context);
    if (FAILED(hr))
        goto exit;
    hr = Pipeline->StorageInterface->QueryByContent(Pipeline, WINBIO_SUBTYPE_ANY, nullptr, 0);
    if (hr != S_OK) {
        TRACE(TRACE_ERROR, "QueryByContent::0x%08x", static_cast<unsigned>(hr));
        if (hr == WINBIO_E_DATABASE_NO_RESULTS || SUCCEEDED(hr))
            hr = WINBIO_E_UNKNOWN_ID;
        goto exit;
    }
    hr = common_identify(Pipeline, Identity, SubFactor, PayloadBlob, PayloadBlobSize, RejectDetail);
    if (hr != S_OK)
        hr = WINBIO_E_UNKNOWN_ID;
exit:
    TRACE_EXIT(hr);
    return hr;
}

HRESULT EngineAdapterVerifyFeatureSet(PWINBIO_PIPELINE Pipeline, PWINBIO_IDENTITY Identity,
                                      WINBIO_BIOMETRIC_SUBTYPE SubFactor, BOOLEAN* Match, PUCHAR* PayloadBlob,
                                      SIZE_T* PayloadBlobSize, PUCHAR* HashValue, SIZE_T* HashSize,
                                      WINBIO_REJECT_DETAIL* RejectDetail)
{
    TRACE_ENTRY();
    EngineContext* context = nullptr;
    WINBIO_BIOMETRIC_SUBTYPE matched_sub_factor = 0;
    HRESULT hr = open_identification_slot(__func__, Pipeline, Identity, SLOT_ARGUMENT(Match),
                                          {PayloadBlob, PayloadBlobSize, HashValue, HashSize, RejectDetail},
                                          [&] { *Match = FALSE; }, &context);
    if (FAILED(hr))
        goto exit;
    hr = Pipeline->StorageInterface->QueryBySubject(Pipeline, Identity, SubFactor);
    if (hr != S_OK) {
        TRACE(TRACE_ERROR, "QueryBySubject::0x%08x", static_cast<unsigned>(hr));
        if (hr == WINBIO_E_DATABASE_NO_RESULTS || SUCCEEDED(hr))
            hr = WINBIO_E_NO_MATCH;
        goto exit;
    }
    hr = common_identify(Pipeline, Identity, &matched_sub_factor, PayloadBlob, PayloadBlobSize, RejectDetail);
    if (hr != S_OK)
        goto exit;
    if (SubFactor != WINBIO_SUBTYPE_ANY && SubFactor != matched_sub_factor) {
        TRACE(TRACE_ERROR, "matched sub-factor %d, not %d", matched_sub_factor, SubFactor);
        *PayloadBlob = nullptr;
        *PayloadBlobSize = 0;
        hr = WINBIO_E_NO_MATCH;
        goto exit;
    }
    *Match = TRUE;
exit:
    TRACE_EXIT(hr);
    return hr;
}
