// Stored records: a template opened for the matcher, the refusals reported
// once per record and attach, and the pass that rewrites the records of
// older formats.
#include "stored_templates.h"

#include <mbedtls/platform_util.h>

#include <cstdio>
#include <cstring>

#include "common/eventlog.h"
#include "common/file_ops.h"
#include "common/keyfile.h"
#include "common/trace.h"
#include "platform/winbio_storage_private.h"
#include "template_protection.h"

// Records reported during one attach, by the bytes that bind a template to
// its record (identity and sub-factor). As many as the system storage
// adapter holds; past that, reports are no longer held back.
constexpr uint32_t kMaxReportedRecords = 1000;

struct reported_record {
    uint32_t length;
    uint8_t key[KIVREL_TEMPLATE_BINDING_MAX];
};

struct reported_records {
    uint32_t count;
    reported_record entries[kMaxReportedRecords];
};

namespace {

// "identity type T value <hex>, sub-factor S": what names the record in a
// report. The value is the identity's own bytes (a GUID, a SID, a secure
// id); no key material is ever part of it.
void describe_record(const WINBIO_STORAGE_RECORD& record, const uint8_t* key, uint32_t key_length, char* out,
                     size_t size)
{
    if (key_length < 9) {
        snprintf(out, size, "identity type %u, sub-factor %u",
                 record.Identity ? static_cast<unsigned>(record.Identity->Type) : 0u,
                 static_cast<unsigned>(record.SubFactor));
        return;
    }
    uint32_t type = 0, length = 0;
    memcpy(&type, key, 4);
    memcpy(&length, key + 4, 4);
    int at = snprintf(out, size, "identity type %u value ", static_cast<unsigned>(type));
    for (uint32_t i = 0; i < length && at > 0 && static_cast<size_t>(at) + 3 < size; ++i)
        at += snprintf(out + at, size - static_cast<size_t>(at), "%02x", key[8 + i]);
    if (at > 0 && static_cast<size_t>(at) < size)
        snprintf(out + at, size - static_cast<size_t>(at), ", sub-factor %u", static_cast<unsigned>(record.SubFactor));
}

// True when the record was reported before during this attach; otherwise
// remembers it (when there is room) and returns false.
bool reported_before(EngineContext* context, const uint8_t* key, uint32_t key_length)
{
    if (!context->reportedRecords) {
        context->reportedRecords = static_cast<reported_records*>(
            HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(reported_records)));
        if (!context->reportedRecords)
            return false;
    }
    reported_records* seen = context->reportedRecords;
    for (uint32_t i = 0; i < seen->count; ++i)
        if (seen->entries[i].length == key_length && memcmp(seen->entries[i].key, key, key_length) == 0)
            return true;
    if (seen->count < kMaxReportedRecords) {
        seen->entries[seen->count].length = key_length;
        memcpy(seen->entries[seen->count].key, key, key_length);
        seen->count++;
    }
    return false;
}

// Writes the event-log entry `what` for the record, once per attach, with
// what to do about it when `advice` is given.
void report_record(EngineContext* context, const WINBIO_STORAGE_RECORD& record, int type, const char* what,
                   const char* advice = nullptr)
{
    uint8_t key[KIVREL_TEMPLATE_BINDING_MAX] = {};
    const uint32_t key_length = template_binding_bytes(template_binding{record.Identity, record.SubFactor}, key);
    if (reported_before(context, key, key_length))
        return;
    char text[256];
    describe_record(record, key, key_length, text, sizeof text);
    TRACE(TRACE_ERROR, "%s: %s", what, text);
    if (advice)
        EventLogMsg(type, "%s: %s; %s", what, text, advice);
    else
        EventLogMsg(type, "%s: %s", what, text);
}

constexpr const char* kOlderRefused = "A stored template of an older format was refused";
constexpr const char* kEnrollAgain = "enroll this finger again to be recognised by it";

// Reports a record of an older format met once the templates were migrated.
void report_older_refused(EngineContext* context, const WINBIO_STORAGE_RECORD& record)
{
    report_record(context, record, EVENTLOG_WARNING_TYPE, kOlderRefused, kEnrollAgain);
}

// ---- The machine's migration mark ------------------------------------------------
// The database's own mark can be reset by whoever can write the database;
// then the pass would take a template of an older format planted in
// another person's row for that person's own, and bind it to them. So the
// fact that this machine's templates were migrated is also kept beside the
// key file, in the key folder, which is private to the account that writes
// the key file (create_key_dir): whoever could remove the mark could replace
// the key itself. Its presence is the mark (its text, the format, is for
// people); it is written once and never removed.
constexpr const char* kMachineMarkName = "KivrelTemplateFormat";

bool machine_mark_path(char path[MAX_PATH])
{
    char folder[MAX_PATH] = {};
    return create_key_dir(folder) == 0 && join_path(path, folder, "\\", kMachineMarkName);
}

// True unless the mark is surely absent: a key folder that cannot be read,
// a folder on the way to it that others may write or that is a link (whoever
// may write one can put a key folder of their own, without the mark, in its
// place), or anything under the mark's name, counts as a machine migrated,
// the reading that keeps older records out.
bool machine_migrated()
{
    char path[MAX_PATH];
    if (!machine_mark_path(path))
        return true;
    char why[1024];
    if (!kv_path_is_private(path, why, sizeof why)) {
        TRACE(TRACE_ERROR, "the machine's template format mark is taken as there: %s", why);
        return true;
    }
    if (GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES)
        return true;
    const DWORD error = GetLastError();
    return error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND;
}

// Writes the mark unless it is there. A mark that cannot be written is
// reported: until it is, the database's own mark alone keeps older records
// out.
void keep_machine_mark()
{
    char path[MAX_PATH];
    if (!machine_mark_path(path)) {
        EventLogMsg(EVENTLOG_WARNING_TYPE, "The key folder cannot be found: the mark that this machine's stored "
                                           "templates are in format %u was not written",
                    static_cast<unsigned>(KIVREL_TEMPLATE_VERSION));
        return;
    }
    // Never into a folder that someone else could have put in the key
    // folder's place: they could remove it again.
    char why[1024];
    if (!kv_path_is_private(path, why, sizeof why)) {
        EventLogMsg(EVENTLOG_WARNING_TYPE,
                    "The mark that this machine's stored templates are in format %u was not written: %s",
                    static_cast<unsigned>(KIVREL_TEMPLATE_VERSION), why);
        return;
    }
    // Its owner's alone, as the key file is: nobody else may write it.
    SECURITY_ATTRIBUTES owner_only{sizeof(SECURITY_ATTRIBUTES), kv_owner_only_security_descriptor(), FALSE};
    HANDLE file = CreateFileA(path, GENERIC_WRITE, 0, &owner_only, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        if (GetLastError() != ERROR_FILE_EXISTS)
            EventLogMsg(EVENTLOG_WARNING_TYPE,
                        "The mark that this machine's stored templates are in format %u could not be written to %s "
                        "(error %u)",
                        static_cast<unsigned>(KIVREL_TEMPLATE_VERSION), path, static_cast<unsigned>(GetLastError()));
        return;
    }
    char text[16];
    const int length = snprintf(text, sizeof text, "%u\n", static_cast<unsigned>(KIVREL_TEMPLATE_VERSION));
    DWORD written = 0;
    // Once created the mark counts, whatever it holds: a process that dies
    // here has marked the machine all the same.
    if (!WriteFile(file, text, static_cast<DWORD>(length), &written, nullptr) || !FlushFileBuffers(file))
        TRACE(TRACE_ERROR, "the machine's template format mark was created but not written whole");
    CloseHandle(file);
    TRACE(TRACE_INFO, "this machine's stored templates are marked as format %u",
          static_cast<unsigned>(KIVREL_TEMPLATE_VERSION));
}

bool blob_of(const WINBIO_STORAGE_RECORD& record, uint32_t* size)
{
    if (!record.Identity || !record.TemplateBlob || record.TemplateBlobSize == 0 ||
        record.TemplateBlobSize > UINT32_MAX)
        return false;
    *size = static_cast<uint32_t>(record.TemplateBlobSize);
    return true;
}

// ---- The pass over the records of older formats -----------------------------------------

enum rewrite_result { REWRITTEN, UNREADABLE, NOT_NOW };

struct pass_counts {
    uint32_t rewritten;
    uint32_t unreadable;
    bool incomplete; // a record that could not be rewritten now: no mark yet
};

// The database's mark: query (value out) or set (value in).
HRESULT template_format_mark(PWINBIO_PIPELINE Pipeline, ULONG code, uint32_t* value)
{
    const WINBIO_STORAGE_INTERFACE* storage = Pipeline->StorageInterface;
    if (!storage || !storage->ControlUnitPrivileged)
        return WINBIO_E_INVALID_CONTROL_CODE;
    uint32_t out = 0;
    SIZE_T received = 0;
    ULONG status = 0;
    const bool set = code == KIVREL_STORAGE_CONTROL_MARK_TEMPLATE_FORMAT;
    HRESULT hr = storage->ControlUnitPrivileged(Pipeline, code, reinterpret_cast<PUCHAR>(value), set ? sizeof *value : 0,
                                                reinterpret_cast<PUCHAR>(&out), set ? 0 : sizeof out, &received,
                                                &status);
    if (SUCCEEDED(hr) && !set) {
        if (received != sizeof out)
            return WINBIO_E_DATABASE_CORRUPTED;
        *value = out;
    }
    return hr;
}

// The packed template an untagged blob decrypts to, read by the matcher's
// template decoder: the only check such a blob can have.
rewrite_result check_untagged(EngineContext* context, const uint8_t* plain, uint32_t size)
{
    if (!context->checkTemplateEntry) {
        TRACE(TRACE_ERROR, "no template check in the matcher: an untagged template cannot be read");
        return UNREADABLE;
    }
    const int32_t st = context->checkTemplateEntry(reinterpret_cast<const packed_template*>(plain), size);
    // 1 and 3: the matcher's pool could not hold the template now, which
    // says nothing against it.
    if (st == 1 || st == 3)
        return NOT_NOW;
    return st == 0 ? REWRITTEN : UNREADABLE;
}

// Rewrites one record of an older format in the current format, in one
// storage transaction.
rewrite_result rewrite_record(PWINBIO_PIPELINE Pipeline, const WINBIO_STORAGE_RECORD& entry)
{
    EngineContext* context = Pipeline->EngineContext;
    uint32_t size = 0;
    if (!blob_of(entry, &size))
        return UNREADABLE;
    const uint32_t format = template_format_of(entry.TemplateBlob, size);
    auto* plain = static_cast<uint8_t*>(HeapAlloc(GetProcessHeap(), 0, size));
    uint8_t* blob = nullptr;
    uint32_t plain_size = 0, blob_size = 0, capacity = 0;
    rewrite_result result = NOT_NOW;
    int ret = 0;
    if (!plain)
        goto exit;
    ret = decrypt_older_template(context, entry.TemplateBlob, size, plain, size, &plain_size);
    if (ret == KIVREL_TEMPLATE_NO_MEMORY)
        goto exit;
    if (ret != 0) {
        result = UNREADABLE;
        goto exit;
    }
    if (format == KIVREL_TEMPLATE_UNTAGGED) {
        result = check_untagged(context, plain, plain_size);
        if (result != REWRITTEN)
            goto exit;
    }
    capacity = template_blob_size(plain_size);
    blob = capacity ? static_cast<uint8_t*>(HeapAlloc(GetProcessHeap(), 0, capacity)) : nullptr;
    if (!blob) {
        result = NOT_NOW;
        goto exit;
    }
    {
        const template_binding binding{entry.Identity, entry.SubFactor};
        ret = EncryptDecryptTemplate(context, &binding, plain, plain_size, blob, capacity, &blob_size, KIVREL_ENCRYPT);
    }
    if (ret == KIVREL_TEMPLATE_UNBOUND) {
        result = UNREADABLE;
        goto exit;
    }
    if (ret != 0) {
        result = NOT_NOW;
        goto exit;
    }
    {
        WINBIO_STORAGE_RECORD record = entry;
        record.TemplateBlob = blob;
        record.TemplateBlobSize = blob_size;
        const HRESULT hr = replace_stored_record(Pipeline, &record);
        if (FAILED(hr)) {
            TRACE(TRACE_ERROR, "failed to rewrite a stored template::0x%08x", static_cast<unsigned>(hr));
            result = NOT_NOW;
            goto exit;
        }
    }
    result = REWRITTEN;
exit:
    if (plain) {
        mbedtls_platform_zeroize(plain, size);
        HeapFree(GetProcessHeap(), 0, plain);
    }
    if (blob)
        HeapFree(GetProcessHeap(), 0, blob);
    return result;
}

// One record of the pass: one of an older format is rewritten.
struct pass_walk {
    PWINBIO_PIPELINE Pipeline;
    pass_counts* counts;
};

void rewrite_if_older(void* walk_context, const WINBIO_STORAGE_RECORD& entry)
{
    auto* walk = static_cast<pass_walk*>(walk_context);
    EngineContext* context = walk->Pipeline->EngineContext;
    uint32_t size = 0;
    const uint32_t format = blob_of(entry, &size) ? template_format_of(entry.TemplateBlob, size)
                                                  : KIVREL_TEMPLATE_UNKNOWN;
    if (format == KIVREL_TEMPLATE_UNKNOWN) {
        report_record(context, entry, EVENTLOG_WARNING_TYPE, "A stored template of an unknown format was left out");
        walk->counts->unreadable++;
        return;
    }
    if (format == KIVREL_TEMPLATE_VERSION)
        return;
    switch (rewrite_record(walk->Pipeline, entry)) {
    case REWRITTEN:
        walk->counts->rewritten++;
        break;
    case UNREADABLE:
        report_record(context, entry, EVENTLOG_WARNING_TYPE,
                      "A stored template of an older format could not be read and was left out");
        walk->counts->unreadable++;
        break;
    case NOT_NOW:
        walk->counts->incomplete = true;
        break;
    }
}

// One record of a database met on a machine already migrated: one of an
// older format is refused and reported.
void refuse_if_older(void* walk_context, const WINBIO_STORAGE_RECORD& entry)
{
    auto* walk = static_cast<pass_walk*>(walk_context);
    uint32_t size = 0;
    const uint32_t format = blob_of(entry, &size) ? template_format_of(entry.TemplateBlob, size)
                                                  : KIVREL_TEMPLATE_UNKNOWN;
    if (format == KIVREL_TEMPLATE_VERSION_UNBOUND || format == KIVREL_TEMPLATE_UNTAGGED) {
        report_older_refused(walk->Pipeline->EngineContext, entry);
        walk->counts->unreadable++;
    }
}

// Walks every record with `visit`. S_OK or the storage failure that ended
// the walk.
HRESULT walk_every_record(PWINBIO_PIPELINE Pipeline, pass_counts* counts, stored_record_visit visit)
{
    HRESULT hr = Pipeline->StorageInterface->QueryByContent(Pipeline, WINBIO_SUBTYPE_ANY, nullptr, 0);
    if (hr == WINBIO_E_DATABASE_NO_RESULTS)
        return S_OK;
    pass_walk walk{Pipeline, counts};
    return SUCCEEDED(hr) ? walk_stored_records(Pipeline, visit, &walk) : hr;
}

// Walks every record; each of an older format is rewritten. S_OK or the
// storage failure that ended the walk.
HRESULT rewrite_older_records(PWINBIO_PIPELINE Pipeline, pass_counts* counts)
{
    return walk_every_record(Pipeline, counts, rewrite_if_older);
}

// A database whose own mark is missing or lower on a machine whose
// templates were migrated: restored from before the migration, or its mark
// reset. Nothing is rewritten: each record of an older format is refused
// and reported, and the database gets its mark back.
HRESULT refuse_older_records(PWINBIO_PIPELINE Pipeline, uint32_t mark)
{
    pass_counts counts{};
    HRESULT hr = walk_every_record(Pipeline, &counts, refuse_if_older);
    if (FAILED(hr))
        return hr;
    if (counts.unreadable)
        EventLogMsg(EVENTLOG_WARNING_TYPE,
                    "The template database is marked as format %u, but this machine's stored templates were brought "
                    "to format %u: it was restored from before that, or its mark was changed. %u stored templates of "
                    "older formats were refused and not rewritten; enroll their fingers again",
                    static_cast<unsigned>(mark), static_cast<unsigned>(KIVREL_TEMPLATE_VERSION),
                    static_cast<unsigned>(counts.unreadable));
    uint32_t current = KIVREL_TEMPLATE_VERSION;
    if (FAILED(template_format_mark(Pipeline, KIVREL_STORAGE_CONTROL_MARK_TEMPLATE_FORMAT, &current)))
        TRACE(TRACE_ERROR, "the template database's own format mark could not be set again");
    return S_OK;
}

} // namespace

stored_template_state open_stored_template(EngineContext* context, const WINBIO_STORAGE_RECORD& record,
                                           uint8_t** plain, uint32_t* plain_size)
{
    if (plain) {
        *plain = nullptr;
        *plain_size = 0;
    }
    uint32_t size = 0;
    const uint32_t format = blob_of(record, &size) ? template_format_of(record.TemplateBlob, size)
                                                   : KIVREL_TEMPLATE_UNKNOWN;
    if (format == KIVREL_TEMPLATE_UNKNOWN) {
        report_record(context, record, EVENTLOG_WARNING_TYPE, "A stored template of an unknown format was left out");
        return STORED_TEMPLATE_REFUSED;
    }
    if (format != KIVREL_TEMPLATE_VERSION) {
        report_older_refused(context, record);
        return STORED_TEMPLATE_REFUSED;
    }
    auto* buffer = static_cast<uint8_t*>(HeapAlloc(GetProcessHeap(), 0, size));
    if (!buffer)
        return STORED_TEMPLATE_NO_MEMORY;
    uint32_t opened = 0;
    const template_binding binding{record.Identity, record.SubFactor};
    const int ret =
        EncryptDecryptTemplate(context, &binding, record.TemplateBlob, size, buffer, size, &opened, KIVREL_DECRYPT);
    if (ret != 0 || opened == 0 || !plain) {
        mbedtls_platform_zeroize(buffer, size);
        HeapFree(GetProcessHeap(), 0, buffer);
    }
    if (ret == KIVREL_TEMPLATE_NO_MEMORY)
        return STORED_TEMPLATE_NO_MEMORY;
    if (ret != 0 || opened == 0) {
        report_record(context, record, EVENTLOG_ERROR_TYPE,
                      "A stored template failed its authentication check and was left out");
        return STORED_TEMPLATE_REFUSED;
    }
    if (plain) {
        *plain = buffer;
        *plain_size = opened;
    }
    return STORED_TEMPLATE_OPENED;
}

HRESULT prepare_stored_templates(PWINBIO_PIPELINE Pipeline)
{
    EngineContext* context = Pipeline->EngineContext;
    if (context->storedTemplatesReady)
        return S_OK;
    uint32_t mark = 0;
    HRESULT hr = template_format_mark(Pipeline, KIVREL_STORAGE_CONTROL_QUERY_TEMPLATE_FORMAT, &mark);
    if (hr == WINBIO_E_INVALID_CONTROL_CODE) {
        // Without a mark a rewritten database could not be told from one
        // that was never rewritten: records of older formats stay refused.
        TRACE(TRACE_ERROR, "the storage adapter keeps no template format: records of older formats are refused");
        context->storedTemplatesReady = 1;
        return S_OK;
    }
    if (FAILED(hr)) {
        TRACE(TRACE_INFO, "the stored template format cannot be read yet::0x%08x", static_cast<unsigned>(hr));
        return hr;
    }
    if (mark >= KIVREL_TEMPLATE_VERSION) {
        keep_machine_mark(); // a database migrated before the machine kept its own mark
        context->storedTemplatesReady = 1;
        return S_OK;
    }
    if (machine_migrated()) {
        hr = refuse_older_records(Pipeline, mark);
        if (SUCCEEDED(hr))
            context->storedTemplatesReady = 1;
        return hr;
    }
    pass_counts counts{};
    hr = rewrite_older_records(Pipeline, &counts);
    if (SUCCEEDED(hr) && counts.incomplete)
        hr = E_FAIL; // tried again at the next slot that reads the records
    if (SUCCEEDED(hr)) {
        mark = KIVREL_TEMPLATE_VERSION;
        hr = template_format_mark(Pipeline, KIVREL_STORAGE_CONTROL_MARK_TEMPLATE_FORMAT, &mark);
    }
    if (FAILED(hr)) {
        TRACE(TRACE_ERROR, "the stored templates were not all rewritten::0x%08x (%u so far)",
              static_cast<unsigned>(hr), static_cast<unsigned>(counts.rewritten));
        return hr;
    }
    keep_machine_mark();
    if (counts.rewritten || counts.unreadable)
        EventLogMsg(EVENTLOG_INFORMATION_TYPE,
                    "The template database holds stored templates of format %u: %u rewritten, %u could not be read",
                    static_cast<unsigned>(KIVREL_TEMPLATE_VERSION), static_cast<unsigned>(counts.rewritten),
                    static_cast<unsigned>(counts.unreadable));
    context->storedTemplatesReady = 1;
    return S_OK;
}

HRESULT walk_stored_records(PWINBIO_PIPELINE Pipeline, stored_record_visit visit, void* context)
{
    const WINBIO_STORAGE_INTERFACE* storage = Pipeline->StorageInterface;
    SIZE_T records = 0;
    HRESULT hr = storage->GetRecordCount(Pipeline, &records);
    if (SUCCEEDED(hr))
        hr = storage->FirstRecord(Pipeline);
    for (SIZE_T i = 0; SUCCEEDED(hr) && i < records; ++i) {
        WINBIO_STORAGE_RECORD entry{};
        hr = storage->GetCurrentRecord(Pipeline, &entry);
        if (FAILED(hr))
            break;
        visit(context, entry);
        if (i + 1 < records) {
            hr = storage->NextRecord(Pipeline);
            if (hr == WINBIO_E_DATABASE_NO_MORE_RECORDS)
                return S_OK;
        }
    }
    return hr;
}

HRESULT replace_stored_record(PWINBIO_PIPELINE Pipeline, WINBIO_STORAGE_RECORD* record)
{
    const WINBIO_STORAGE_INTERFACE* storage = Pipeline->StorageInterface;
    if (!storage->ControlUnitPrivileged)
        return WINBIO_E_INVALID_CONTROL_CODE;
    UCHAR none = 0;
    SIZE_T received = 0;
    ULONG status = 0;
    return storage->ControlUnitPrivileged(Pipeline, KIVREL_STORAGE_CONTROL_REPLACE_RECORD,
                                          reinterpret_cast<PUCHAR>(record), sizeof *record, &none, 0, &received,
                                          &status);
}

void forget_reported_records(EngineContext* context)
{
    if (context->reportedRecords)
        HeapFree(GetProcessHeap(), 0, context->reportedRecords);
    context->reportedRecords = nullptr;
}
