// WinBioStorageAdapter: the system's own storage adapter, which the
// framework plug-in's storage adapter loads and forwards to. It keeps the
// templates of one database in an SQLite file (template_database.h).
//
// Its context hangs on the pipeline it is given (Pipeline->StorageContext),
// and while a database is open Pipeline->StorageHandle points at it. Every
// slot holds the context's lock, so the engine's update thread may use the
// same pipeline as the service's thread.
//
// Result sets: a query reads the matching records into memory, checked, and
// puts the cursor on the first one; the set stays as read until the next
// query or the database is closed, whatever is added or deleted meanwhile.
// GetCurrentRecord hands out a fresh copy of the current record each time;
// the caller may write into it (the engine decrypts templates in place)
// without changing the set or the file. The adapter owns the copies. The
// engine holds the pointers of every record of an identification until it is
// over, and the framework still reads the matched record's payload while
// the engine's update thread runs its own query; so a set's copies are kept
// through the next query and freed by the one after it (or when the
// database is closed).
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "system_storage_adapter.h"

#include "platform/win_biometric_storage.h"
#include "platform/win_sync.h"
#include "platform/winbio_storage_private.h"
#include "template_database.h"

namespace {

using namespace wbs;

constexpr uint32_t kContextId = 0x53424957; // "WIBS"

struct ResultSet {
    bool present = false;
    std::vector<StoredRecord> rows;
    size_t cursor = 0;
    std::vector<void*> copies; // handed out by GetCurrentRecord
};

struct Context {
    uint32_t id = kContextId;
    CRITICAL_SECTION lock;
    bool open = false;
    Database db{};
    std::string path;
    ResultSet results;
    std::vector<void*> earlier_copies; // of the set before this one
};

// Holds the context's lock for one slot.
struct Locked {
    explicit Locked(Context* c) : context(c) { EnterCriticalSection(&context->lock); }
    ~Locked() { LeaveCriticalSection(&context->lock); }
    Context* context;
};

Context* context_of(PWINBIO_PIPELINE pipeline)
{
    auto* c = reinterpret_cast<Context*>(pipeline->StorageContext);
    return c && c->id == kContextId ? c : nullptr;
}

void free_copies(std::vector<void*>& copies)
{
    for (void* copy : copies)
        free(copy);
    copies.clear();
}

// The set goes; its copies stay for one more query.
void retire_results(Context* c)
{
    free_copies(c->earlier_copies);
    c->earlier_copies = std::move(c->results.copies);
    c->results = ResultSet{};
}

void close_database(PWINBIO_PIPELINE pipeline, Context* c)
{
    retire_results(c);
    free_copies(c->earlier_copies);
    if (c->open)
        database_close(c->db);
    c->open = false;
    c->path.clear();
    pipeline->StorageHandle = INVALID_HANDLE_VALUE;
}

// The open database of the pipeline; call with the lock held.
HRESULT require_open(PWINBIO_PIPELINE pipeline, Context* c)
{
    return c->open && pipeline->StorageHandle == static_cast<HANDLE>(&c->db) ? S_OK : WINBIO_E_INVALID_DEVICE_STATE;
}

// Records of the selection become the result set, cursor on the first.
HRESULT run_query(Context* c, const Selection& selection)
{
    retire_results(c);
    size_t skipped = 0;
    HRESULT hr = database_select(c->db, selection, c->results.rows, skipped);
    if (FAILED(hr))
        return hr;
    c->results.present = true;
    return c->results.rows.empty() ? WINBIO_E_DATABASE_NO_RESULTS : S_OK;
}

HRESULT require_results(Context* c)
{
    return c->results.present && !c->results.rows.empty() ? S_OK : WINBIO_E_DATABASE_NO_RESULTS;
}

bool is_wildcard(const WINBIO_IDENTITY& identity)
{
    return identity.Type == WINBIO_ID_TYPE_WILDCARD && identity.Value.Wildcard == WINBIO_IDENTITY_WILDCARD;
}

// The caller's record, checked against the database's bounds and copied.
HRESULT record_to_store(const WINBIO_STORAGE_RECORD& in, const Database& db, StoredRecord& out)
{
    if (!in.Identity || !in.TemplateBlob || (in.PayloadBlobSize && !in.PayloadBlob) ||
        (in.IndexElementCount && !in.IndexVector))
        return E_POINTER;
    std::vector<UCHAR> key;
    if (!identity_key(*in.Identity, key) || in.SubFactor == WINBIO_SUBTYPE_ANY || in.TemplateBlobSize == 0 ||
        in.TemplateBlobSize > kMaxTemplateBytes || in.PayloadBlobSize > kMaxPayloadBytes)
        return E_INVALIDARG;
    if (in.IndexElementCount != db.info.index_element_count)
        return WINBIO_E_DATABASE_BAD_INDEX_VECTOR;
    out.identity = *in.Identity;
    out.sub_factor = in.SubFactor;
    out.index_vector.assign(in.IndexVector, in.IndexVector + in.IndexElementCount);
    out.template_blob.assign(in.TemplateBlob, in.TemplateBlob + in.TemplateBlobSize);
    if (in.PayloadBlobSize)
        out.payload.assign(in.PayloadBlob, in.PayloadBlob + in.PayloadBlobSize);
    return S_OK;
}

// The slots' common path to their context: E_POINTER for no pipeline,
// WINBIO_E_INVALID_DEVICE_STATE for no context of this adapter; `work` runs
// with the context's lock held.
template <typename Work>
HRESULT on_context(PWINBIO_PIPELINE pipeline, Work work)
{
    if (!pipeline)
        return E_POINTER;
    Context* c = context_of(pipeline);
    if (!c)
        return WINBIO_E_INVALID_DEVICE_STATE;
    Locked held(c);
    return work(c);
}

// The same, on the pipeline's open database.
template <typename Work>
HRESULT on_open_database(PWINBIO_PIPELINE pipeline, Work work)
{
    return on_context(pipeline, [&](Context* c) {
        HRESULT hr = require_open(pipeline, c);
        return SUCCEEDED(hr) ? work(c) : hr;
    });
}

// The same, on a result set that holds records.
template <typename Work>
HRESULT on_results(PWINBIO_PIPELINE pipeline, Work work)
{
    return on_open_database(pipeline, [&](Context* c) {
        HRESULT hr = require_results(c);
        return SUCCEEDED(hr) ? work(c) : hr;
    });
}

// Create and open: the database at the caller's path becomes the open one.
template <typename Open>
HRESULT open_database(PWINBIO_PIPELINE pipeline, Context* c, const GUID& id, LPCWSTR file_path, Open open)
{
    if (c->open)
        return WINBIO_E_INVALID_DEVICE_STATE;
    std::string path;
    if (!database_path(id, file_path, path))
        return E_INVALIDARG;
    HRESULT hr = open(path, c->db);
    if (SUCCEEDED(hr)) {
        c->open = true;
        c->path = path;
        pipeline->StorageHandle = static_cast<HANDLE>(&c->db);
    }
    return hr;
}

// ---- Slots -------------------------------------------------------------------------

HRESULT WINAPI Attach(PWINBIO_PIPELINE Pipeline)
{
    if (!Pipeline)
        return E_POINTER;
    if (Pipeline->StorageContext)
        return WINBIO_E_INVALID_DEVICE_STATE;
    auto* c = new (std::nothrow) Context;
    if (!c)
        return E_OUTOFMEMORY;
    InitializeCriticalSection(&c->lock);
    Pipeline->StorageContext = reinterpret_cast<struct _WINIBIO_STORAGE_CONTEXT*>(c);
    Pipeline->StorageHandle = INVALID_HANDLE_VALUE;
    return S_OK;
}

HRESULT WINAPI Detach(PWINBIO_PIPELINE Pipeline)
{
    Context* detached = nullptr;
    HRESULT hr = on_context(Pipeline, [&](Context* c) {
        close_database(Pipeline, c);
        c->id = 0;
        detached = c;
        return S_OK;
    });
    if (detached) {
        DeleteCriticalSection(&detached->lock);
        delete detached;
        Pipeline->StorageContext = nullptr;
    }
    return hr;
}

// Nothing to clear: the result set and its copies may still be in use by
// the engine's update thread, and the next query replaces them anyway.
HRESULT WINAPI ClearContext(PWINBIO_PIPELINE Pipeline)
{
    return on_context(Pipeline, [](Context*) { return S_OK; });
}

HRESULT WINAPI CreateDatabase(PWINBIO_PIPELINE Pipeline, PWINBIO_UUID DatabaseId, WINBIO_BIOMETRIC_TYPE Factor,
                              PWINBIO_UUID Format, LPCWSTR FilePath, LPCWSTR, SIZE_T IndexElementCount, SIZE_T)
{
    if (!DatabaseId || !Format)
        return E_POINTER;
    if (IndexElementCount > kMaxIndexElements)
        return E_INVALIDARG;
    const DatabaseInfo info{*DatabaseId, Factor, *Format, {kFormatMajor, kFormatMinor}, IndexElementCount};
    return on_context(Pipeline, [&](Context* c) {
        return open_database(Pipeline, c, *DatabaseId, FilePath,
                             [&](const std::string& path, Database& db) { return database_create(path, info, db); });
    });
}

HRESULT WINAPI OpenDatabase(PWINBIO_PIPELINE Pipeline, PWINBIO_UUID DatabaseId, LPCWSTR FilePath, LPCWSTR)
{
    if (!DatabaseId)
        return E_POINTER;
    return on_context(Pipeline, [&](Context* c) {
        return open_database(Pipeline, c, *DatabaseId, FilePath, [&](const std::string& path, Database& db) {
            return database_open(path, *DatabaseId, db);
        });
    });
}

HRESULT WINAPI EraseDatabase(PWINBIO_PIPELINE Pipeline, PWINBIO_UUID DatabaseId, LPCWSTR FilePath, LPCWSTR)
{
    if (!DatabaseId)
        return E_POINTER;
    return on_context(Pipeline, [&](Context* c) {
        std::string path;
        if (!database_path(*DatabaseId, FilePath, path))
            return E_INVALIDARG;
        if (c->open && c->path == path)
            close_database(Pipeline, c);
        return database_erase(path, *DatabaseId);
    });
}

HRESULT WINAPI CloseDatabase(PWINBIO_PIPELINE Pipeline)
{
    return on_context(Pipeline, [&](Context* c) {
        close_database(Pipeline, c);
        return S_OK;
    });
}

HRESULT WINAPI GetDataFormat(PWINBIO_PIPELINE Pipeline, PWINBIO_UUID FormatId, PWINBIO_VERSION Version)
{
    if (!FormatId || !Version)
        return E_POINTER;
    return on_open_database(Pipeline, [&](Context* c) {
        *FormatId = c->db.info.format_id;
        *Version = c->db.info.format_version;
        return S_OK;
    });
}

HRESULT WINAPI GetDatabaseSize(PWINBIO_PIPELINE Pipeline, SIZE_T* AvailableRecordCount, SIZE_T* TotalRecordCount)
{
    if (!AvailableRecordCount || !TotalRecordCount)
        return E_POINTER;
    *AvailableRecordCount = 0;
    *TotalRecordCount = 0;
    return on_open_database(Pipeline, [&](Context* c) {
        size_t total = 0;
        HRESULT hr = database_count(c->db, total);
        if (SUCCEEDED(hr)) {
            *TotalRecordCount = total;
            *AvailableRecordCount = total < kMaxRecords ? kMaxRecords - total : 0;
        }
        return hr;
    });
}

HRESULT WINAPI AddRecord(PWINBIO_PIPELINE Pipeline, PWINBIO_STORAGE_RECORD RecordContents)
{
    if (!RecordContents)
        return E_POINTER;
    return on_open_database(Pipeline, [&](Context* c) {
        StoredRecord record;
        HRESULT hr = record_to_store(*RecordContents, c->db, record);
        return SUCCEEDED(hr) ? database_add(c->db, record) : hr;
    });
}

HRESULT WINAPI DeleteRecord(PWINBIO_PIPELINE Pipeline, PWINBIO_IDENTITY Identity, WINBIO_BIOMETRIC_SUBTYPE SubFactor)
{
    if (!Identity)
        return E_POINTER;
    return on_open_database(Pipeline, [&](Context* c) {
        // A wildcard would delete every finger of every user: refused,
        // erasing the database is the way to do that.
        std::vector<UCHAR> key;
        return identity_key(*Identity, key) ? database_delete(c->db, key, SubFactor) : E_INVALIDARG;
    });
}

HRESULT WINAPI QueryBySubject(PWINBIO_PIPELINE Pipeline, PWINBIO_IDENTITY Identity, WINBIO_BIOMETRIC_SUBTYPE SubFactor)
{
    if (!Identity)
        return E_POINTER;
    return on_open_database(Pipeline, [&](Context* c) {
        std::vector<UCHAR> key;
        const bool any_identity = is_wildcard(*Identity);
        if (!any_identity && !identity_key(*Identity, key))
            return E_INVALIDARG;
        return run_query(c, Selection{any_identity ? nullptr : &key, SubFactor, nullptr});
    });
}

// An empty index vector selects on the sub-factor alone.
HRESULT WINAPI QueryByContent(PWINBIO_PIPELINE Pipeline, WINBIO_BIOMETRIC_SUBTYPE SubFactor, ULONG IndexVector[],
                              SIZE_T IndexElementCount)
{
    if (IndexElementCount && !IndexVector)
        return E_POINTER;
    return on_open_database(Pipeline, [&](Context* c) {
        if (IndexElementCount && IndexElementCount != c->db.info.index_element_count)
            return WINBIO_E_DATABASE_BAD_INDEX_VECTOR;
        return run_query(c, Selection{nullptr, SubFactor, IndexElementCount ? IndexVector : nullptr});
    });
}

HRESULT WINAPI GetRecordCount(PWINBIO_PIPELINE Pipeline, SIZE_T* RecordCount)
{
    if (!RecordCount)
        return E_POINTER;
    *RecordCount = 0; // a failed count is no count
    return on_results(Pipeline, [&](Context* c) {
        *RecordCount = c->results.rows.size();
        return S_OK;
    });
}

HRESULT WINAPI FirstRecord(PWINBIO_PIPELINE Pipeline)
{
    return on_results(Pipeline, [](Context* c) {
        c->results.cursor = 0;
        return S_OK;
    });
}

// At the last record the cursor stays where it is.
HRESULT WINAPI NextRecord(PWINBIO_PIPELINE Pipeline)
{
    return on_results(Pipeline, [](Context* c) {
        if (c->results.cursor + 1 >= c->results.rows.size())
            return WINBIO_E_DATABASE_NO_MORE_RECORDS;
        c->results.cursor++;
        return S_OK;
    });
}

// One block: the identity, the index vector, the template, the payload.
HRESULT copy_current(ResultSet& results, WINBIO_STORAGE_RECORD& out)
{
    const StoredRecord& r = results.rows[results.cursor];
    const size_t index_bytes = r.index_vector.size() * sizeof(ULONG);
    auto* block = static_cast<UCHAR*>(
        malloc(sizeof(WINBIO_IDENTITY) + index_bytes + r.template_blob.size() + r.payload.size()));
    if (!block)
        return E_OUTOFMEMORY;
    results.copies.push_back(block);
    auto* identity = reinterpret_cast<WINBIO_IDENTITY*>(block);
    *identity = r.identity;
    UCHAR* at = block + sizeof(WINBIO_IDENTITY);
    if (index_bytes)
        memcpy(at, r.index_vector.data(), index_bytes);
    UCHAR* template_blob = at + index_bytes;
    memcpy(template_blob, r.template_blob.data(), r.template_blob.size());
    UCHAR* payload = template_blob + r.template_blob.size();
    if (!r.payload.empty())
        memcpy(payload, r.payload.data(), r.payload.size());

    out.Identity = identity;
    out.SubFactor = r.sub_factor;
    out.IndexVector = index_bytes ? reinterpret_cast<PULONG>(at) : nullptr;
    out.IndexElementCount = r.index_vector.size();
    out.TemplateBlob = template_blob;
    out.TemplateBlobSize = r.template_blob.size();
    out.PayloadBlob = r.payload.empty() ? nullptr : payload;
    out.PayloadBlobSize = r.payload.size();
    return S_OK;
}

HRESULT WINAPI GetCurrentRecord(PWINBIO_PIPELINE Pipeline, PWINBIO_STORAGE_RECORD RecordContents)
{
    if (!RecordContents)
        return E_POINTER;
    return on_results(Pipeline, [&](Context* c) { return copy_current(c->results, *RecordContents); });
}

// The adapter answers no control code.
HRESULT WINAPI ControlUnit(PWINBIO_PIPELINE Pipeline, ULONG, PUCHAR, SIZE_T, PUCHAR, SIZE_T, SIZE_T* ReceiveDataSize,
                           PULONG OperationStatus)
{
    if (!ReceiveDataSize || !OperationStatus)
        return E_POINTER;
    *ReceiveDataSize = 0;
    *OperationStatus = 0;
    return on_context(Pipeline, [](Context*) { return WINBIO_E_INVALID_CONTROL_CODE; });
}

// The replacement of a record in one transaction.
HRESULT replace_record(PWINBIO_PIPELINE Pipeline, PUCHAR SendBuffer, SIZE_T SendBufferSize)
{
    if (!SendBuffer)
        return E_POINTER;
    if (SendBufferSize != sizeof(WINBIO_STORAGE_RECORD))
        return E_INVALIDARG;
    WINBIO_STORAGE_RECORD in;
    memcpy(&in, SendBuffer, sizeof in);
    return on_open_database(Pipeline, [&](Context* c) {
        StoredRecord record;
        HRESULT hr = record_to_store(in, c->db, record);
        return SUCCEEDED(hr) ? database_replace(c->db, record) : hr;
    });
}

// The template format mark: read into a 4-byte receive buffer.
HRESULT query_template_format(PWINBIO_PIPELINE Pipeline, SIZE_T SendBufferSize, PUCHAR ReceiveBuffer,
                              SIZE_T ReceiveBufferSize, SIZE_T* ReceiveDataSize)
{
    if (!ReceiveBuffer)
        return E_POINTER;
    if (SendBufferSize != 0 || ReceiveBufferSize < 4)
        return E_INVALIDARG;
    return on_open_database(Pipeline, [&](Context* c) {
        uint32_t mark = 0;
        HRESULT hr = database_template_format(c->db, mark);
        if (SUCCEEDED(hr)) {
            for (int i = 0; i < 4; ++i)
                ReceiveBuffer[i] = static_cast<UCHAR>(mark >> (8 * i));
            *ReceiveDataSize = 4;
        }
        return hr;
    });
}

// The template format mark: set from a 4-byte send buffer.
HRESULT mark_template_format(PWINBIO_PIPELINE Pipeline, PUCHAR SendBuffer, SIZE_T SendBufferSize)
{
    if (!SendBuffer)
        return E_POINTER;
    if (SendBufferSize != 4)
        return E_INVALIDARG;
    const uint32_t mark = uint32_t{SendBuffer[0]} | uint32_t{SendBuffer[1]} << 8 | uint32_t{SendBuffer[2]} << 16 |
                          uint32_t{SendBuffer[3]} << 24;
    return on_open_database(Pipeline, [&](Context* c) { return database_mark_template_format(c->db, mark); });
}

// The privileged slot knows the private codes of
// platform/winbio_storage_private.h.
HRESULT WINAPI ControlUnitPrivileged(PWINBIO_PIPELINE Pipeline, ULONG ControlCode, PUCHAR SendBuffer,
                                     SIZE_T SendBufferSize, PUCHAR ReceiveBuffer, SIZE_T ReceiveBufferSize,
                                     SIZE_T* ReceiveDataSize, PULONG OperationStatus)
{
    if (!ReceiveDataSize || !OperationStatus)
        return E_POINTER;
    *ReceiveDataSize = 0;
    *OperationStatus = 0;
    switch (ControlCode) {
    case KIVREL_STORAGE_CONTROL_REPLACE_RECORD:
        return replace_record(Pipeline, SendBuffer, SendBufferSize);
    case KIVREL_STORAGE_CONTROL_QUERY_TEMPLATE_FORMAT:
        return query_template_format(Pipeline, SendBufferSize, ReceiveBuffer, ReceiveBufferSize, ReceiveDataSize);
    case KIVREL_STORAGE_CONTROL_MARK_TEMPLATE_FORMAT:
        return mark_template_format(Pipeline, SendBuffer, SendBufferSize);
    default:
        return on_context(Pipeline, [](Context*) { return WINBIO_E_INVALID_CONTROL_CODE; });
    }
}

// Version 1.0: the later slots stay empty.
WINBIO_STORAGE_INTERFACE interface_table()
{
    WINBIO_STORAGE_INTERFACE t{};
    t.Version = {1, 0};
    t.Type = WINBIO_ADAPTER_TYPE_STORAGE;
    t.Size = sizeof(WINBIO_STORAGE_INTERFACE);
    // {4F1D1E7C-9A3B-4C25-8E61-2B7D5A90C3E4}: this stand-in's own identifier.
    t.AdapterId = {0x4F1D1E7C, 0x9A3B, 0x4C25, {0x8E, 0x61, 0x2B, 0x7D, 0x5A, 0x90, 0xC3, 0xE4}};
    t.Attach = Attach;
    t.Detach = Detach;
    t.ClearContext = ClearContext;
    t.CreateDatabase = CreateDatabase;
    t.EraseDatabase = EraseDatabase;
    t.OpenDatabase = OpenDatabase;
    t.CloseDatabase = CloseDatabase;
    t.GetDataFormat = GetDataFormat;
    t.GetDatabaseSize = GetDatabaseSize;
    t.AddRecord = AddRecord;
    t.DeleteRecord = DeleteRecord;
    t.QueryBySubject = QueryBySubject;
    t.QueryByContent = QueryByContent;
    t.GetRecordCount = GetRecordCount;
    t.FirstRecord = FirstRecord;
    t.NextRecord = NextRecord;
    t.GetCurrentRecord = GetCurrentRecord;
    t.ControlUnit = ControlUnit;
    t.ControlUnitPrivileged = ControlUnitPrivileged;
    return t;
}

const WINBIO_STORAGE_INTERFACE g_interface = interface_table();

} // namespace

extern "C" __attribute__((visibility("default"))) HRESULT WINAPI
WbioQueryStorageInterface(PWINBIO_STORAGE_INTERFACE* StorageInterface)
{
    if (!StorageInterface)
        return E_POINTER;
    *StorageInterface = const_cast<PWINBIO_STORAGE_INTERFACE>(&g_interface);
    return S_OK;
}
