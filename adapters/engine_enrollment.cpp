// The enrollment slots: an enrollment opened in the matcher, fed with the
// accepted samples, checked against the database for a duplicate finger,
// and committed as an encrypted template through the storage adapter.
//
// Every slot that calls the matcher, the cipher or the storage adapter waits
// for the context's template update thread first: the matcher is not
// re-entrant, and the thread uses all three.
#include <cstring>

#include "common/eventlog.h"
#include "common/trace.h"
#include "engine_adapter.h"
#include "engine_identify.h"
#include "slot_opening.h"
#include "stored_templates.h"
#include "template_protection.h"

namespace {

// The most templates the database may hold for this engine.
constexpr SIZE_T kMaxStoredTemplates = 100;

// Template status of an extended enrollment status with no enrollment open.
constexpr HRESULT kNoEnrollmentOpen = static_cast<HRESULT>(0x8009802C);

// Byte offsets in WINBIO_EXTENDED_ENROLLMENT_STATUS and
// WINBIO_EXTENDED_ENROLLMENT_PARAMETERS (published layouts).
constexpr SIZE_T kStatusSize = 368;
constexpr size_t kStatusTemplateStatus = 0;
constexpr size_t kStatusRejectDetail = 4;
constexpr size_t kStatusSubFactorWord = 8; // the sub-factor again, as a 32-bit word
constexpr size_t kStatusFactor = 12;
constexpr size_t kStatusSubFactor = 16;
constexpr size_t kStatusRemainingSamples = 24;
constexpr uint64_t kParametersMinSize = 16;
constexpr size_t kParametersSubFactor = 8;

// The index vector of every record this engine stores: none.
ULONG g_no_index_vector = 0;

void put32(void* record, size_t at, uint32_t value) { memcpy(static_cast<uint8_t*>(record) + at, &value, 4); }

// The commit record: what StorageAddRecord needs besides the template.
struct CommitRecord {
    PWINBIO_PIPELINE Pipeline;
    PWINBIO_IDENTITY Identity;
    PUCHAR PayloadBlob;
    SIZE_T PayloadBlobSize;
    WINBIO_BIOMETRIC_SUBTYPE SubFactor;
    // A record of this identity and sub-factor is stored but cannot be read:
    // the new template takes its place.
    bool ReplacesUnreadable;
};

// Stores the record in place of the unreadable one of its identity and
// sub-factor: in one transaction when the storage adapter offers it,
// otherwise by delete and add.
HRESULT replace_unreadable_record(PWINBIO_PIPELINE Pipeline, WINBIO_STORAGE_RECORD* record)
{
    const WINBIO_STORAGE_INTERFACE* storage = Pipeline->StorageInterface;
    HRESULT hr = replace_stored_record(Pipeline, record);
    if (hr == WINBIO_E_INVALID_CONTROL_CODE) {
        hr = storage->DeleteRecord(Pipeline, record->Identity, record->SubFactor);
        if (SUCCEEDED(hr))
            hr = storage->AddRecord(Pipeline, record);
    }
    return hr;
}

// One record of a count: counted when its template opens. A record that
// cannot be read is reported and not counted (a new enrollment of its
// finger replaces it); one that cannot be checked for want of memory still
// counts.
struct opened_count {
    EngineContext* engine;
    SIZE_T* count;
};

void count_if_opened(void* context, const WINBIO_STORAGE_RECORD& record)
{
    auto* count = static_cast<opened_count*>(context);
    if (open_stored_template(count->engine, record, nullptr, nullptr) != STORED_TEMPLATE_REFUSED)
        ++*count->count;
}

// Counts the records of the storage adapter's last result set whose
// templates open.
HRESULT count_opened_records(PWINBIO_PIPELINE Pipeline, SIZE_T* opened)
{
    *opened = 0;
    opened_count count{Pipeline->EngineContext, opened};
    HRESULT hr = walk_stored_records(Pipeline, count_if_opened, &count);
    if (FAILED(hr))
        *opened = 0;
    return hr;
}

// The store callback of commit_enrollment: the packed template is
// encrypted into a blob of its own (the matcher's buffer is only read) and
// added under the commit record's identity and sub-factor.
int StorageAddRecord(void* context, packed_template* buf, uint32_t buf_size)
{
    auto* commit = static_cast<CommitRecord*>(context);
    EngineContext* engine = commit->Pipeline->EngineContext;
    WINBIO_STORAGE_RECORD record{};
    uint32_t blob_size = 0;
    const uint32_t capacity = template_blob_size(buf_size);
    uint8_t* blob = capacity ? static_cast<uint8_t*>(HeapAlloc(GetProcessHeap(), 0, capacity)) : nullptr;
    HRESULT res = S_OK;
    int ret = 0;
    TRACE(TRACE_INFO, "buf = %p, buf_size = %d", static_cast<void*>(buf), static_cast<int>(buf_size));
    if (!blob) {
        TRACE(TRACE_ERROR, "failed to call EncryptDecryptTemplate(Context, buf, buf_size, KIVREL_ENCRYPT)");
        ret = KIVREL_TEMPLATE_NO_MEMORY;
        goto exit;
    }
    {
        const template_binding binding{commit->Identity, commit->SubFactor};
        ret = EncryptDecryptTemplate(engine, &binding, reinterpret_cast<const uint8_t*>(buf), buf_size, blob, capacity,
                                     &blob_size, KIVREL_ENCRYPT);
    }
    if (ret != 0) {
        TRACE(TRACE_ERROR, "failed to call EncryptDecryptTemplate(Context, buf, buf_size, KIVREL_ENCRYPT)");
        goto exit;
    }
    record.Identity = commit->Identity;
    record.SubFactor = commit->SubFactor;
    record.IndexVector = &g_no_index_vector;
    record.IndexElementCount = 0;
    record.TemplateBlob = blob;
    record.TemplateBlobSize = blob_size;
    if (commit->PayloadBlob) {
        record.PayloadBlob = commit->PayloadBlob;
        record.PayloadBlobSize = commit->PayloadBlobSize;
    }
    TRACE(TRACE_INFO, "StorageInterface is %p", static_cast<const void*>(commit->Pipeline->StorageInterface));
    res = commit->ReplacesUnreadable ? replace_unreadable_record(commit->Pipeline, &record)
                                     : commit->Pipeline->StorageInterface->AddRecord(commit->Pipeline, &record);
    // The query found no record of this identity and sub-factor, yet the
    // storage holds one: a row it cannot hand out (damaged, out of its
    // bounds), so one that cannot be read. The new template takes its place.
    if (res == WINBIO_E_DUPLICATE_ENROLLMENT && !commit->ReplacesUnreadable) {
        TRACE(TRACE_ERROR, "a stored record that cannot be read is replaced");
        res = replace_unreadable_record(commit->Pipeline, &record);
    }
    TRACE(TRACE_INFO, "res = 0x%08x", static_cast<unsigned>(res));
    if (res == S_OK) {
        EventLogMsg(EVENTLOG_INFORMATION_TYPE, "Template has been added successfully");
    } else {
        EventLogMsg(EVENTLOG_ERROR_TYPE, "failed to call addRecord return 0x%08x", static_cast<unsigned>(res));
        ret = -1;
    }
exit:
    if (blob)
        HeapFree(GetProcessHeap(), 0, blob);
    return ret;
}

// The context of an enrollment slot whose matcher record is there.
HRESULT enrollment_context(PWINBIO_PIPELINE Pipeline, EngineContext** context)
{
    HRESULT hr = engine_context_of(Pipeline, context);
    if (SUCCEEDED(hr) && !(*context)->matcherRecord) {
        TRACE(TRACE_ERROR, "no matcher record");
        hr = WINBIO_E_INVALID_DEVICE_STATE;
    }
    return hr;
}

// The context of a slot that works on the open enrollment: as
// enrollment_context, and WINBIO_E_INVALID_DEVICE_STATE without one.
HRESULT enrolling_context(PWINBIO_PIPELINE Pipeline, EngineContext** context)
{
    HRESULT hr = enrollment_context(Pipeline, context);
    if (SUCCEEDED(hr) && !(*context)->isEnrolling) {
        *context = nullptr;
        hr = WINBIO_E_INVALID_DEVICE_STATE;
    }
    return hr;
}

} // namespace

HRESULT count_stored_templates(PWINBIO_PIPELINE Pipeline, SIZE_T* count)
{
    *count = 0;
    const WINBIO_STORAGE_INTERFACE* storage = Pipeline->StorageInterface;
    if (!storage) {
        TRACE(TRACE_ERROR, "Invalid condition (Pipeline->StorageInterface == NULL)");
        return WINBIO_E_INVALID_DEVICE_STATE;
    }
    HRESULT hr = storage->QueryByContent(Pipeline, WINBIO_SUBTYPE_ANY, nullptr, 0);
    if (hr == WINBIO_E_DATABASE_NO_RESULTS)
        return S_OK;
    if (SUCCEEDED(hr))
        hr = count_opened_records(Pipeline, count);
    if (FAILED(hr)) {
        // No count is known then; nothing may be decided or sized by it.
        *count = 0;
        TRACE(TRACE_ERROR, "failed to count the stored templates: 0x%08x", static_cast<unsigned>(hr));
    }
    return hr;
}

HRESULT EngineAdapterCreateEnrollment(PWINBIO_PIPELINE Pipeline)
{
    TRACE_ENTRY();
    EngineContext* context = nullptr;
    SIZE_T stored = 0;
    HRESULT hr = open_engine_slot(__func__, Pipeline, {}, enrollment_context, &context);
    if (FAILED(hr))
        goto exit;
    wait_for_dynamic_update(context);
    prepare_stored_templates(Pipeline);
    hr = count_stored_templates(Pipeline, &stored);
    if (FAILED(hr))
        goto exit;
    if (stored >= kMaxStoredTemplates) {
        TRACE(TRACE_ERROR, "over %d fingers", static_cast<int>(stored));
        hr = E_UNEXPECTED;
        goto exit;
    }
    if (context->isEnrolling) {
        Pipeline->EngineInterface->DiscardEnrollment(Pipeline);
        hr = Pipeline->EngineInterface->CreateEnrollment(Pipeline);
        goto exit;
    }
    context->enrollCoverage = 0;
    context->enrollSubFactor = 0;
    if (context->matcherRecord->start_enrollment(context->matcherRecord) != 0) {
        EventLogMsg(EVENTLOG_ERROR_TYPE, "Fingerprint matcher could not be started");
        hr = E_UNEXPECTED;
        goto exit;
    }
    context->isEnrolling = 1;
exit:
    TRACE_EXIT(hr);
    return hr;
}

HRESULT EngineAdapterUpdateEnrollment(PWINBIO_PIPELINE Pipeline, WINBIO_REJECT_DETAIL* RejectDetail)
{
    TRACE_ENTRY();
    EngineContext* context = nullptr;
    int32_t detail = 0;
    int32_t status = 0;
    HRESULT hr = open_engine_slot(
        __func__, Pipeline, {SLOT_ARGUMENT(RejectDetail)},
        [&] {
            *RejectDetail = 0;
            return S_OK;
        },
        enrolling_context, &context);
    if (FAILED(hr))
        goto exit;
    wait_for_dynamic_update(context);
    status = context->matcherRecord->enroll_run(context->matcherRecord, &detail, &context->enrollCoverage);
    *RejectDetail = static_cast<WINBIO_REJECT_DETAIL>(detail);
    if (status == 0)
        hr = S_OK;
    else if (status == -1 || status == kRecordSameArea || status == ST_BAD_CAPTURE)
        hr = WINBIO_E_BAD_CAPTURE;
    else
        hr = WINBIO_I_MORE_DATA;
exit:
    TRACE_EXIT(hr);
    return hr;
}

HRESULT EngineAdapterGetEnrollmentStatus(PWINBIO_PIPELINE Pipeline, WINBIO_REJECT_DETAIL* RejectDetail)
{
    TRACE_ENTRY();
    EngineContext* context = nullptr;
    HRESULT hr = open_engine_slot(
        __func__, Pipeline, {SLOT_ARGUMENT(RejectDetail)},
        [&] {
            // No engine context is a missing argument here, not a state.
            const HRESULT given = check_pointers(__func__, {SLOT_ARGUMENT(Pipeline->EngineContext)});
            if (SUCCEEDED(given))
                *RejectDetail = 0;
            return given;
        },
        engine_context_of, &context);
    if (FAILED(hr))
        goto exit;
    hr = context->isEnrolling ? WINBIO_I_MORE_DATA : WINBIO_E_INVALID_DEVICE_STATE;
exit:
    TRACE_EXIT(hr);
    return hr;
}

HRESULT EngineAdapterQueryExtendedEnrollmentStatus(PWINBIO_PIPELINE Pipeline,
                                                   struct _WINBIO_EXTENDED_ENROLLMENT_STATUS* EnrollmentStatus,
                                                   SIZE_T EnrollmentStatusSize)
{
    TRACE_ENTRY();
    EngineContext* context = nullptr;
    uint8_t done = 0, samples = 0;
    int32_t remaining = 0, progress = 0;
    HRESULT hr = open_engine_slot(
        __func__, Pipeline, {SLOT_ARGUMENT(EnrollmentStatus)},
        [&] {
            return refuse_if(EnrollmentStatusSize < kStatusSize, __func__,
                             "Invalid condition (EnrollmentStatusSize < sizeof(WINBIO_EXTENDED_ENROLLMENT_STATUS))",
                             E_INVALIDARG);
        },
        enrollment_context, &context);
    if (FAILED(hr))
        goto exit;
    memset(EnrollmentStatus, 0, kStatusSize);
    put32(EnrollmentStatus, kStatusFactor, WINBIO_TYPE_FINGERPRINT);
    if (!context->isEnrolling) {
        put32(EnrollmentStatus, kStatusTemplateStatus, static_cast<uint32_t>(kNoEnrollmentOpen));
        goto exit;
    }
    wait_for_dynamic_update(context);
    context->matcherRecord->query_enrollment_status(context->matcherRecord, &done, &remaining, &progress, &samples);
    put32(EnrollmentStatus, kStatusRejectDetail, 0);
    put32(EnrollmentStatus, kStatusSubFactorWord, context->enrollSubFactor);
    reinterpret_cast<uint8_t*>(EnrollmentStatus)[kStatusSubFactor] = context->enrollSubFactor;
    put32(EnrollmentStatus, kStatusRemainingSamples, static_cast<uint32_t>(remaining));
    put32(EnrollmentStatus, kStatusTemplateStatus, done ? 0u : static_cast<uint32_t>(WINBIO_I_MORE_DATA));
    TRACE(TRACE_INFO, "=========== remaining_samples %d ===========", remaining);
exit:
    TRACE_EXIT(hr);
    return hr;
}

HRESULT EngineAdapterQuerySampleHint(PWINBIO_PIPELINE Pipeline, SIZE_T* SampleHint)
{
    TRACE_ENTRY();
    EngineContext* context = nullptr;
    HRESULT hr = open_engine_slot(__func__, Pipeline, {SLOT_ARGUMENT(SampleHint)}, enrollment_context, &context);
    if (SUCCEEDED(hr))
        *SampleHint = context->matcherRecord->get_enroll_sample_count();
    TRACE_EXIT(hr);
    return hr;
}

HRESULT EngineAdapterSetEnrollmentParameters(PWINBIO_PIPELINE Pipeline,
                                             struct _WINBIO_EXTENDED_ENROLLMENT_PARAMETERS* Parameters)
{
    TRACE_ENTRY();
    EngineContext* context = nullptr;
    HRESULT hr = open_engine_slot(
        __func__, Pipeline, {SLOT_ARGUMENT(Parameters)},
        [&] {
            uint64_t size = 0;
            memcpy(&size, Parameters, sizeof size);
            return refuse_if(size < kParametersMinSize, __func__,
                             "Invalid condition (Parameters->Size < sizeof(WINBIO_EXTENDED_ENROLLMENT_PARAMETERS))",
                             E_INVALIDARG);
        },
        engine_context_of, &context);
    if (SUCCEEDED(hr))
        context->enrollSubFactor = reinterpret_cast<const uint8_t*>(Parameters)[kParametersSubFactor];
    TRACE_EXIT(hr);
    return hr;
}

HRESULT EngineAdapterCheckForDuplicate(PWINBIO_PIPELINE Pipeline, PWINBIO_IDENTITY Identity,
                                       WINBIO_BIOMETRIC_SUBTYPE* SubFactor, BOOLEAN* Duplicate)
{
    TRACE_ENTRY();
    EngineContext* context = nullptr;
    PUCHAR payload = nullptr, hash = nullptr;
    SIZE_T payload_size = 0, hash_size = 0;
    WINBIO_REJECT_DETAIL detail = 0;
    HRESULT hr = open_engine_slot(
        __func__, Pipeline, {SLOT_ARGUMENT(Identity), SLOT_ARGUMENT(SubFactor), SLOT_ARGUMENT(Duplicate)},
        [&] {
            *Duplicate = FALSE;
            *SubFactor = 0;
            return S_OK;
        },
        engine_context_of, &context);
    if (FAILED(hr))
        goto exit;
    context->identifyOverride = 1;
    hr = Pipeline->EngineInterface->IdentifyFeatureSet(Pipeline, Identity, SubFactor, &payload, &payload_size, &hash,
                                                       &hash_size, &detail);
    context->identifyOverride = 0;
    if (hr == S_OK) {
        TRACE(TRACE_ERROR, "Found duplicate!");
        *Duplicate = TRUE;
    } else if (hr == WINBIO_E_UNKNOWN_ID) {
        TRACE(TRACE_ERROR, "No duplicate");
        hr = S_OK;
    }
exit:
    TRACE_EXIT(hr);
    return hr;
}

HRESULT EngineAdapterCommitEnrollment(PWINBIO_PIPELINE Pipeline, PWINBIO_IDENTITY Identity,
                                      WINBIO_BIOMETRIC_SUBTYPE SubFactor, PUCHAR PayloadBlob, SIZE_T PayloadBlobSize)
{
    TRACE_ENTRY();
    EngineContext* context = nullptr;
    CommitRecord commit{};
    int32_t ret = 0;
    SIZE_T readable = 0;
    bool replaces = false;
    HRESULT hr = open_engine_slot(__func__, Pipeline, {SLOT_ARGUMENT(Identity)}, enrolling_context, &context);
    if (SUCCEEDED(hr))
        hr = refuse_if(SubFactor == 0, __func__, "Invalid argument SubFactor", E_INVALIDARG);
    if (FAILED(hr))
        goto exit;
    wait_for_dynamic_update(context);
    prepare_stored_templates(Pipeline);
    hr = Pipeline->StorageInterface->QueryBySubject(Pipeline, Identity, SubFactor);
    if (hr == S_OK) {
        // Only a record that can be read makes a duplicate; one that cannot
        // is replaced by this enrollment.
        hr = count_opened_records(Pipeline, &readable);
        if (FAILED(hr))
            goto exit;
        if (readable) {
            hr = WINBIO_E_DUPLICATE_ENROLLMENT;
            goto exit;
        }
        replaces = true;
    } else if (hr != WINBIO_E_DATABASE_NO_RESULTS) {
        goto exit;
    }
    commit = CommitRecord{Pipeline, Identity, PayloadBlob, PayloadBlob ? PayloadBlobSize : 0, SubFactor, replaces};
    ret = context->matcherRecord->commit_enrollment(context->matcherRecord, &commit, StorageAddRecord);
    context->matcherRecord->finish_enrollment(context->matcherRecord);
    TRACE(TRACE_VERBOSE, "commit_enrollment ret %d", ret);
    if (ret != 0) {
        hr = WINBIO_E_INVALID_DEVICE_STATE;
        goto exit;
    }
    context->isEnrolling = 0;
    hr = S_OK;
exit:
    TRACE_EXIT(hr);
    return hr;
}

HRESULT EngineAdapterDiscardEnrollment(PWINBIO_PIPELINE Pipeline)
{
    TRACE_ENTRY();
    HRESULT hr = pipeline_given(__func__, Pipeline);
    if (SUCCEEDED(hr))
        hr = EngineAdapterClearContext(Pipeline);
    TRACE_EXIT(hr);
    return hr;
}

HRESULT EngineAdapterClearContext(PWINBIO_PIPELINE Pipeline)
{
    TRACE_ENTRY();
    EngineContext* context = nullptr;
    HRESULT hr = open_engine_slot(__func__, Pipeline, {}, engine_context_of, &context);
    if (FAILED(hr))
        goto exit;
    TRACE(TRACE_INFO, "EngineHandle =%p", Pipeline->EngineHandle);
    wait_for_dynamic_update(context);
    if (context->matcherRecord)
        context->matcherRecord->abort_enrollment(context->matcherRecord);
    context->identifyOverride = 0;
    context->isEnrolling = 0;
    context->enrollCoverage = 0;
    context->enrollSubFactor = 0;
exit:
    TRACE_EXIT(hr);
    return hr;
}
