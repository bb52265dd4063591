// The template update after a match: on a thread of its own, the matcher's
// updated template is encrypted and replaces the matched record.
//
// The record is never lost on the way. The storage interface gives delete
// and add as two transactions, so the replacement first goes to the system
// storage adapter's private replace operation (one transaction: a process
// that dies midway leaves the old record or the new one). A storage adapter
// that does not know it gets delete, then add; when that add fails the old
// record (its still-encrypted blob, kept by the identification) is added
// back.
//
// An updated template that the matcher will not pack (it packs nothing of
// its max_templates_size or more) or the database will not take (blobs
// beyond KIVREL_STORAGE_MAX_TEMPLATE_BYTES) is not stored: the old record
// stays, and the event log says why.
#include <cstring>

#include "common/eventlog.h"
#include "common/trace.h"
#include "engine_identify.h"
#include "platform/winbio_storage_private.h"
#include "template_protection.h"

namespace {

// What goes back to the database in place of the matched record: the
// matched record's identity, sub-factor, index vector and payload (copies
// of their own) with the updated template as a new blob.
struct Replacement {
    WINBIO_IDENTITY identity;
    uint8_t* blob;
    uint8_t* payload;
    WINBIO_STORAGE_RECORD record;
};

// The warning for an updated template over a bound; the stored one stays.
void report_oversized(const WINBIO_STORAGE_RECORD* matched, uint64_t size, uint64_t bound, const char* whose)
{
    TRACE(TRACE_ERROR, "updated template of %llu bytes is over %s bound of %llu bytes: the stored template is kept",
          static_cast<unsigned long long>(size), whose, static_cast<unsigned long long>(bound));
    EventLogMsg(EVENTLOG_WARNING_TYPE,
                "Template update of sub-factor %u not stored: the updated template is %llu bytes, over %s bound of "
                "%llu bytes; the stored template is kept",
                static_cast<unsigned>(matched->SubFactor), static_cast<unsigned long long>(size), whose,
                static_cast<unsigned long long>(bound));
}

void release_replacement(Replacement* r)
{
    if (r->blob)
        HeapFree(GetProcessHeap(), 0, r->blob);
    if (r->payload)
        HeapFree(GetProcessHeap(), 0, r->payload);
    *r = Replacement{};
}

// The updated template, encrypted, and the payload copy. Nothing of the
// database is touched here.
HRESULT build_replacement(EngineContext* context, const WINBIO_STORAGE_RECORD* matched, const packed_template* packed,
                          uint32_t size, Replacement* r)
{
    r->identity = *matched->Identity;
    r->record.Identity = &r->identity;
    r->record.SubFactor = matched->SubFactor;
    r->record.IndexVector = matched->IndexVector;
    r->record.IndexElementCount = matched->IndexElementCount;
    if (matched->PayloadBlob && matched->PayloadBlobSize) {
        r->payload = static_cast<uint8_t*>(HeapAlloc(GetProcessHeap(), 0, matched->PayloadBlobSize));
        if (!r->payload) {
            TRACE(TRACE_ERROR, "Failed to allocate memory for payload!");
            return E_OUTOFMEMORY;
        }
        memcpy(r->payload, matched->PayloadBlob, matched->PayloadBlobSize);
        r->record.PayloadBlob = r->payload;
        r->record.PayloadBlobSize = matched->PayloadBlobSize;
    } else {
        TRACE(TRACE_ERROR, "record->PayloadBlob or record->PayloadBlobSize is NULL pointer");
    }
    const uint32_t capacity = template_blob_size(size);
    r->blob = capacity ? static_cast<uint8_t*>(HeapAlloc(GetProcessHeap(), 0, capacity)) : nullptr;
    uint32_t blob_size = 0;
    const int ret = r->blob ? EncryptDecryptTemplate(context, reinterpret_cast<const uint8_t*>(packed), size, r->blob,
                                                     capacity, &blob_size, KIVREL_ENCRYPT)
                            : KIVREL_TEMPLATE_NO_MEMORY;
    if (ret != 0) {
        TRACE(TRACE_ERROR, "failed to call EncryptDecryptTemplate");
        return E_UNEXPECTED;
    }
    r->record.TemplateBlob = r->blob;
    r->record.TemplateBlobSize = blob_size;
    return S_OK;
}

// Delete, then add; a failed add puts the old record back.
HRESULT delete_then_add(PWINBIO_PIPELINE Pipeline, const WINBIO_STORAGE_RECORD* matched, Replacement* r)
{
    const WINBIO_STORAGE_INTERFACE* storage = Pipeline->StorageInterface;
    WINBIO_STORAGE_RECORD old = *matched;
    old.Identity = &r->identity;
    old.PayloadBlob = r->record.PayloadBlob;
    old.PayloadBlobSize = r->record.PayloadBlobSize;
    // The old blob lives in the storage adapter's copy of the
    // identification's walk; the adapter is asked nothing that retires it
    // until the new record is in, but it is kept here all the same.
    uint8_t* old_blob = static_cast<uint8_t*>(HeapAlloc(GetProcessHeap(), 0, matched->TemplateBlobSize));
    if (!old_blob || !matched->TemplateBlob) {
        TRACE(TRACE_ERROR, "no copy of the stored template: the record stays as it is");
        if (old_blob)
            HeapFree(GetProcessHeap(), 0, old_blob);
        return E_OUTOFMEMORY;
    }
    memcpy(old_blob, matched->TemplateBlob, matched->TemplateBlobSize);
    old.TemplateBlob = old_blob;
    TRACE(TRACE_INFO, "delete record:%p  identity:%p  subfactor:%d", static_cast<const void*>(matched),
          static_cast<const void*>(matched->Identity), matched->SubFactor);
    HRESULT hr = storage->DeleteRecord(Pipeline, &r->identity, matched->SubFactor);
    if (FAILED(hr)) {
        TRACE(TRACE_ERROR, "failed to call DeleteRecord::0x%08x", static_cast<unsigned>(hr));
        hr = E_ABORT;
        goto exit;
    }
    hr = storage->AddRecord(Pipeline, &r->record);
    if (FAILED(hr)) {
        TRACE(TRACE_ERROR, "failed to call AddRecord::0x%08x", static_cast<unsigned>(hr));
        const HRESULT restored = storage->AddRecord(Pipeline, &old);
        if (FAILED(restored))
            TRACE(TRACE_ERROR, "failed to restore the replaced record::0x%08x", static_cast<unsigned>(restored));
        hr = E_UNEXPECTED;
    }
exit:
    HeapFree(GetProcessHeap(), 0, old_blob);
    return hr;
}

// The stored record replaced by r's: in one transaction when the storage
// adapter offers it, by delete and add otherwise.
HRESULT replace_record(PWINBIO_PIPELINE Pipeline, const WINBIO_STORAGE_RECORD* matched, Replacement* r)
{
    const WINBIO_STORAGE_INTERFACE* storage = Pipeline->StorageInterface;
    HRESULT hr = WINBIO_E_INVALID_CONTROL_CODE;
    if (storage->ControlUnitPrivileged) {
        UCHAR none = 0;
        SIZE_T received = 0;
        ULONG status = 0;
        TRACE(TRACE_INFO, "replace record:%p  identity:%p  subfactor:%d", static_cast<const void*>(matched),
              static_cast<const void*>(matched->Identity), matched->SubFactor);
        hr = storage->ControlUnitPrivileged(Pipeline, KIVREL_STORAGE_CONTROL_REPLACE_RECORD,
                                            reinterpret_cast<PUCHAR>(&r->record), sizeof r->record, &none, 0, &received,
                                            &status);
    }
    if (hr == WINBIO_E_INVALID_CONTROL_CODE)
        return delete_then_add(Pipeline, matched, r);
    if (FAILED(hr)) {
        TRACE(TRACE_ERROR, "failed to replace the stored record::0x%08x", static_cast<unsigned>(hr));
        hr = E_UNEXPECTED;
    }
    return hr;
}

// Reads the new record back into the matched entry.
HRESULT read_back(PWINBIO_PIPELINE Pipeline, PWINBIO_STORAGE_RECORD record, Replacement* r)
{
    const WINBIO_STORAGE_INTERFACE* storage = Pipeline->StorageInterface;
    HRESULT hr = storage->QueryBySubject(Pipeline, &r->identity, r->record.SubFactor);
    if (FAILED(hr)) {
        TRACE(TRACE_ERROR, "failed to call QueryBySubject::0x%08x", static_cast<unsigned>(hr));
        return E_UNEXPECTED;
    }
    hr = storage->FirstRecord(Pipeline);
    if (FAILED(hr)) {
        TRACE(TRACE_ERROR, "failed to call FirstRecord::0x%08x", static_cast<unsigned>(hr));
        return E_UNEXPECTED;
    }
    hr = storage->GetCurrentRecord(Pipeline, record);
    if (FAILED(hr)) {
        TRACE(TRACE_ERROR, "failed to call GetCurrentRecord::0x%08x", static_cast<unsigned>(hr));
        return E_UNEXPECTED;
    }
    return S_OK;
}

} // namespace

HRESULT fingerprint_dynamic_update(PWINBIO_PIPELINE Pipeline, PWINBIO_STORAGE_RECORD record, uint32_t index)
{
    TRACE_ENTRY();
    HRESULT hr = S_OK;
    EngineContext* context = nullptr;
    Replacement r{};
    packed_template* packed = nullptr;
    int32_t size = 0;
    int32_t st = 0;
    int32_t pack_bound = 0;
    hr = check_pointers(__func__, {{Pipeline, "Pipeline"}, {record, "record"}});
    if (FAILED(hr))
        goto exit;
    hr = engine_context_of(Pipeline, &context);
    if (FAILED(hr))
        goto exit;
    hr = check_pointers(__func__, {{record->Identity, "record->Identity"}});
    if (FAILED(hr))
        goto exit;
    // The matcher updates the candidate it matched last: the index is
    // only reported.
    TRACE(TRACE_INFO, "updating the template of candidate %u", static_cast<unsigned>(index));
    st = context->matcherRecord->get_updated_template(context->matcherRecord, nullptr, &packed, &size);
    if (st == kRecordNotUpdated) {
        hr = E_ABORT;
        goto exit;
    }
    if (st != 0 || !packed || size <= 0) {
        TRACE(TRACE_ERROR, "get_updated_template st = %d, size = %d", st, size);
        // The size is the packed template's: its length word and N bytes,
        // where the matcher packs no N of its bound or more.
        pack_bound = context->matcherRecord->param.max_templates_size;
        if (pack_bound > 0 && size >= 4 && size - 4 >= pack_bound)
            report_oversized(record, static_cast<uint64_t>(size), static_cast<uint64_t>(pack_bound) + 3,
                             "the matcher's");
        hr = E_FAIL;
        goto exit;
    }
    hr = build_replacement(context, record, packed, static_cast<uint32_t>(size), &r);
    if (FAILED(hr))
        goto exit;
    if (r.record.TemplateBlobSize > KIVREL_STORAGE_MAX_TEMPLATE_BYTES) {
        report_oversized(record, r.record.TemplateBlobSize, KIVREL_STORAGE_MAX_TEMPLATE_BYTES,
                         "the template database's");
        hr = E_FAIL;
        goto exit;
    }
    hr = replace_record(Pipeline, record, &r);
    if (FAILED(hr))
        goto exit;
    hr = read_back(Pipeline, record, &r);
exit:
    release_replacement(&r);
    TRACE_EXIT(hr);
    return hr;
}

DWORD WINAPI dynamic_update_thread(LPVOID parameter)
{
    auto* param = static_cast<DynamicUpdateParam*>(parameter);
    EngineContext* context = param->Pipeline->EngineContext;
    EnterCriticalSection(&context->updateLock);
    const HRESULT hr = fingerprint_dynamic_update(param->Pipeline, param->Matched, param->Index);
    TRACE(TRACE_INFO, "fingerprint_dynamic_update hr = 0x%08x", static_cast<unsigned>(hr));
    context->matcherRecord->post_identify(context->matcherRecord);
    HeapFree(GetProcessHeap(), 0, param->Candidates);
    LeaveCriticalSection(&context->updateLock);
    HeapFree(GetProcessHeap(), 0, param);
    return 0;
}
