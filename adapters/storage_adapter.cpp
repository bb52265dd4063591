// The plug-in's storage adapter: loads the system storage adapter at Attach
// and forwards every slot to it with the private pipeline copy.
#include "storage_adapter.h"

#include <cstdio>

#include "common/trace.h"
#include "dyn_update_thread.h"
#include "slot_opening.h"

namespace {

// Puts a thin layer between the framework and the system storage adapter. Attach builds the state
// the other slots rely on: the loaded module, its slot table and a pipeline copy whose storage
// fields belong to the system adapter. Each forwarding slot then hands forward() a small lambda,
// which runs only once the pipeline and its context have been checked, and gets the table and the
// copy as arguments. Detach takes the same state down in reverse, so no slot may run beside it or
// after it on that pipeline. Callers reach the slots through the constant table that
// WbioQueryStorageInterface returns.
const char* const kNoContext = "Invalid condition (Pipeline->StorageContext == NULL)";

// The context of a forwarding slot, or the failure it returns: E_POINTER
// for a missing pipeline, WINBIO_E_INVALID_DEVICE_STATE for a missing
// context. The trace lines carry the slot's name.
HRESULT context_of(PWINBIO_PIPELINE Pipeline, const char* slot, const char* no_context, StorageContext** context)
{
    *context = nullptr;
    // The order matters: the next check reads through Pipeline, so a null one has to be turned
    // away first.
    HRESULT hr = pipeline_given(slot, Pipeline);
    if (SUCCEEDED(hr))
        hr = refuse_if(!Pipeline->StorageContext, slot, no_context, WINBIO_E_INVALID_DEVICE_STATE);
    if (SUCCEEDED(hr))
        *context = Pipeline->StorageContext;
    return hr;
}

// A forwarding slot: the entry and exit lines under the slot's name, the
// checks of context_of, then `call` with the system adapter's table and the
// private pipeline copy; its result goes back unchanged.
template <typename Call>
HRESULT forward(PWINBIO_PIPELINE Pipeline, const char* slot, const char* no_context, Call call)
{
    // The lines go through trace_log with the slot's name passed in, so that the log shows the
    // slot and not this shared helper.
    trace_log(TRACE_VERBOSE, __LINE__, slot, " -->");
    StorageContext* context;
    // On a refusal context stays null and call is never run, so a lambda can rely on both of its
    // arguments having come from an attached context.
    HRESULT hr = context_of(Pipeline, slot, no_context, &context);
    if (SUCCEEDED(hr))
        hr = call(context->SysStorageInterface, context->PipelineForLowerAdapter);
    trace_log(TRACE_VERBOSE, __LINE__, slot, " <-- 0X%08X", static_cast<unsigned>(hr));
    return hr;
}

// Must be called straight after the failing call, before anything else can change the last error.
// Error 126, for example, becomes 0x8007007E; an error of 0 would come out as S_OK.
HRESULT last_error_result() { return HRESULT_FROM_WIN32(GetLastError()); }

// True when the system adapter's table holds every slot forwarded to it.
bool has_forwarded_slots(const WINBIO_STORAGE_INTERFACE* s)
{
    // Size is compared first, since a shorter table may end before the members read after it.
    // NotifyPowerChange is the first member that is not needed, so its offset is the smallest size
    // that holds all the slots tested here. A slot newly forwarded by this adapter has to be added
    // to this list too.
    return s->Size >= offsetof(WINBIO_STORAGE_INTERFACE, NotifyPowerChange) && s->Attach && s->Detach &&
           s->ClearContext && s->CreateDatabase && s->EraseDatabase && s->OpenDatabase && s->CloseDatabase &&
           s->GetDataFormat && s->GetDatabaseSize && s->AddRecord && s->DeleteRecord && s->QueryBySubject &&
           s->QueryByContent && s->GetRecordCount && s->FirstRecord && s->NextRecord && s->GetCurrentRecord &&
           s->ControlUnit && s->ControlUnitPrivileged;
}

// Also serves a context whose load failed half way: a null module is skipped. The table was
// obtained from the module, so both pointers are cleared together and neither outlives the
// library. The pipeline copy is left alone; Detach still needs to free it afterwards.
void UnloadSysStorageAdapter(StorageContext* context)
{
    TRACE_ENTRY();
    if (context->SysStorageModule)
        FreeLibrary(context->SysStorageModule);
    context->SysStorageModule = nullptr;
    context->SysStorageInterface = nullptr;
    TRACE(TRACE_VERBOSE, "<--");
}

// Loads the system adapter and asks it for its table. A failure leaves
// nothing loaded.
HRESULT LoadSysStorageAdapter(StorageContext* context)
{
    // Both locals are set before the first goto, because C++ does not let a jump to exit pass over
    // an initialisation.
    HRESULT hr = S_OK;
    PIBIO_QUERY_STORAGE_INTERFACE_FN query = nullptr;
    context->SysStorageModule = LoadLibraryA(SYS_STORAGE_ADAPTER_PATH);
    if (!context->SysStorageModule) {
        // The error is saved before the trace call, which could replace it.
        hr = last_error_result();
        TRACE(TRACE_ERROR, "Load library WinBioStorageAdapter.dll failed");
        goto exit;
    }
    query = reinterpret_cast<PIBIO_QUERY_STORAGE_INTERFACE_FN>(
        GetProcAddress(context->SysStorageModule, "WbioQueryStorageInterface"));
    if (!query) {
        hr = last_error_result();
        TRACE(TRACE_ERROR, "WbioQueryStorageInterface DOSN'T exist");
        goto exit;
    }
    TRACE(TRACE_INFO, "WbioQueryStorageInterface does exist");
    // The query's own failure code is kept as it is; only a success with an unusable table is
    // turned into E_UNEXPECTED below.
    hr = query(&context->SysStorageInterface);
    TRACE(TRACE_INFO, "context->SysStorageInterface = %p", static_cast<void*>(context->SysStorageInterface));
    // A table without the slots this adapter calls would crash the first call.
    if (SUCCEEDED(hr) && (!context->SysStorageInterface || !has_forwarded_slots(context->SysStorageInterface)))
        hr = E_UNEXPECTED;
exit:
    // Reached from every failure, including one where no module was loaded, which the unload
    // accepts.
    if (FAILED(hr))
        UnloadSysStorageAdapter(context);
    return hr;
}

// A wide string as text for the trace: ASCII as it is, anything else '?'.
void wide_to_text(LPCWSTR wide, char* text, size_t size)
{
    // Needs a size of at least 1, since the terminator is written even for an empty string.
    size_t n = 0;
    if (!wide) {
        snprintf(text, size, "(null)");
        return;
    }
    for (; wide[n] && n + 1 < size; ++n)
        text[n] = wide[n] >= 0x20 && wide[n] < 0x7F ? static_cast<char>(wide[n]) : '?';
    text[n] = 0;
}

// The eight bytes of Data4 are printed one by one, two before the last hyphen and six after it,
// which gives the usual text form: this adapter's own id ends in AE1C-8FD584598D13. A null pointer
// is logged as such, because the arguments are traced before the system adapter has had a chance
// to refuse them.
void DumpGuid(const char* label, const GUID* guid)
{
    if (!guid) {
        TRACE(TRACE_INFO, "[%s] Guid = (null)", label);
        return;
    }
    TRACE(TRACE_INFO, "[%s] Guid = {%08lX-%04hX-%04hX-%02hhX%02hhX-%02hhX%02hhX%02hhX%02hhX%02hhX%02hhX}", label,
          static_cast<unsigned long>(guid->Data1), guid->Data2, guid->Data3, guid->Data4[0], guid->Data4[1],
          guid->Data4[2], guid->Data4[3], guid->Data4[4], guid->Data4[5], guid->Data4[6], guid->Data4[7]);
}

} // namespace

void DumpDatabase(PWINBIO_UUID DatabaseId, WINBIO_BIOMETRIC_TYPE Factor, PWINBIO_UUID Format, LPCWSTR FilePath,
                  LPCWSTR ConnectString, SIZE_T IndexElementCount, SIZE_T InitialSize)
{
    // One buffer serves both strings, so each must be traced before the next is converted. Only
    // the trace is shortened; the system adapter receives the caller's own strings.
    char text[512];
    DumpGuid("DatabaseId", DatabaseId);
    TRACE(TRACE_INFO, "Factor = 0X%08X", Factor);
    DumpGuid("Format", Format);
    wide_to_text(FilePath, text, sizeof text);
    TRACE(TRACE_INFO, "FilePath = %s", text);
    wide_to_text(ConnectString, text, sizeof text);
    TRACE(TRACE_INFO, "ConnectString = %s", text);
    TRACE(TRACE_INFO, "IndexElementCount = %zu", IndexElementCount);
    TRACE(TRACE_INFO, "InitialSize = %zu", InitialSize);
}

HRESULT WINAPI StorageAdapterAttach(PWINBIO_PIPELINE Pipeline)
{
    TRACE_ENTRY();
    // Stays null until attach_opening has allocated a context. The cleanup at exit depends on
    // that: a null pipeline is not touched, and a pipeline that is already attached keeps its
    // existing context.
    StorageContext* context = nullptr;
    PWINBIO_PIPELINE lower = nullptr;
    HRESULT hr = attach_opening(__func__, Pipeline, "Storage", &WINBIO_PIPELINE::StorageContext,
                                &WINBIO_PIPELINE::StorageHandle, &context);
    if (FAILED(hr))
        goto exit;
    Pipeline->StorageContext = context;
    hr = LoadSysStorageAdapter(context);
    if (FAILED(hr)) {
        TRACE(TRACE_ERROR, "failed to call LoadSysStorageAdapter");
        goto exit;
    }
    // Not zeroed, because the whole structure is overwritten by the copy that follows.
    lower = static_cast<PWINBIO_PIPELINE>(HeapAlloc(GetProcessHeap(), 0, sizeof(WINBIO_PIPELINE)));
    if (!lower) {
        // LoadSysStorageAdapter cleans up only after its own failures. Here it has succeeded, so
        // the library must be released before the context that holds its handle is freed.
        UnloadSysStorageAdapter(context);
        hr = E_OUTOFMEMORY;
        goto exit;
    }
    *lower = *Pipeline;
    // The copy is a snapshot, so later changes to the framework's pipeline do not reach it. Its
    // storage fields are reset to those of an unattached pipeline: the copied StorageContext is
    // this adapter's own, which the system adapter must not take for its own. StorageInterface is
    // pointed at the system adapter's table, so that a call made through the copy lands there and
    // not back in this adapter.
    lower->StorageHandle = INVALID_HANDLE_VALUE;
    lower->StorageContext = nullptr;
    lower->StorageInterface = context->SysStorageInterface;
    // Stored before the system adapter is called, so Detach finds the copy to hand back and free.
    context->PipelineForLowerAdapter = lower;
    // A failed attach below shows in every later call, which the system
    // adapter then refuses.
    context->SysStorageInterface->Attach(lower);
    TRACE(TRACE_INFO, "PipelineForLowerAdapter->StorageContext = %p", static_cast<void*>(lower->StorageContext));
    TRACE(TRACE_INFO, "PipelineForLowerAdapter->StorageHandle = %p", lower->StorageHandle);
    TRACE(TRACE_INFO, "PipelineForLowerAdapter->StorageInterface = %p",
          static_cast<const void*>(lower->StorageInterface));
exit:
    // A failed attach leaves the pipeline as it found it.
    if (FAILED(hr) && context) {
        // The pipeline copy needs no release here: once it has been allocated, no later step sets
        // a failure.
        HeapFree(GetProcessHeap(), 0, context);
        Pipeline->StorageContext = nullptr;
    }
    TRACE_EXIT(hr);
    return hr;
}

HRESULT WINAPI StorageAdapterDetach(PWINBIO_PIPELINE Pipeline)
{
    TRACE_ENTRY();
    StorageContext* context = nullptr;
    // No template replacement may be in flight when the system adapter goes.
    HRESULT hr = detach_opening(__func__, Pipeline, &WINBIO_PIPELINE::StorageContext, WINBIO_E_INVALID_DEVICE_STATE,
                                kNoContext, &context);
    // A refused detach has changed nothing in the pipeline and has nothing to free.
    if (FAILED(hr))
        goto exit;
    TRACE(TRACE_VERBOSE, "Detach wbio storage adapter starts --");
    // Has to run while the library is still loaded and the copy still exists: the slot's code
    // lives in the one, and the system adapter's context and handle are kept in the other.
    context->SysStorageInterface->Detach(context->PipelineForLowerAdapter);
    TRACE(TRACE_VERBOSE, "Detach wbio storage adapter ends   --");
    UnloadSysStorageAdapter(context);
    Pipeline->StorageContext = nullptr;
    // attach_opening refuses a pipeline whose context or handle is still set, so both are reset
    // for a later Attach to succeed.
    Pipeline->StorageHandle = INVALID_HANDLE_VALUE;
    // The context goes last because it holds the pointer to the copy, which the unload above left
    // in place.
    HeapFree(GetProcessHeap(), 0, context->PipelineForLowerAdapter);
    HeapFree(GetProcessHeap(), 0, context);
exit:
    TRACE_EXIT(hr);
    return hr;
}

HRESULT WINAPI StorageAdapterClearContext(PWINBIO_PIPELINE Pipeline)
{
    // Taken outside the lambda, where __func__ would name the lambda's own call operator and not
    // the slot.
    const char* const slot = __func__;
    return forward(Pipeline, slot, "Invalid argument storageContext",
                   [&](PWINBIO_STORAGE_INTERFACE s, PWINBIO_PIPELINE lower) {
                       HRESULT hr = s->ClearContext(lower);
                       // This is the handle in the framework's pipeline, not the one the system
                       // adapter keeps in its copy.
                       trace_log(TRACE_INFO, __LINE__, slot, "StorageHandle =%p", Pipeline->StorageHandle);
                       return hr;
                   });
}

HRESULT WINAPI StorageAdapterCreateDatabase(PWINBIO_PIPELINE Pipeline, PWINBIO_UUID DatabaseId,
                                            WINBIO_BIOMETRIC_TYPE Factor, PWINBIO_UUID Format, LPCWSTR FilePath,
                                            LPCWSTR ConnectString, SIZE_T IndexElementCount, SIZE_T InitialSize)
{
    return forward(Pipeline, __func__, "Invalid condition (Pipeline->StorageContext == NULL )",
                   [&](PWINBIO_STORAGE_INTERFACE s, PWINBIO_PIPELINE lower) {
                       // Traced before the call, so the arguments are in the log whatever the
                       // system adapter makes of them.
                       DumpDatabase(DatabaseId, Factor, Format, FilePath, ConnectString, IndexElementCount,
                                    InitialSize);
                       return s->CreateDatabase(lower, DatabaseId, Factor, Format, FilePath, ConnectString,
                                                IndexElementCount, InitialSize);
                   });
}

HRESULT WINAPI StorageAdapterEraseDatabase(PWINBIO_PIPELINE Pipeline, PWINBIO_UUID DatabaseId, LPCWSTR FilePath,
                                           LPCWSTR ConnectString)
{
    return forward(Pipeline, __func__, kNoContext, [&](PWINBIO_STORAGE_INTERFACE s, PWINBIO_PIPELINE lower) {
        return s->EraseDatabase(lower, DatabaseId, FilePath, ConnectString);
    });
}

HRESULT WINAPI StorageAdapterOpenDatabase(PWINBIO_PIPELINE Pipeline, PWINBIO_UUID DatabaseId, LPCWSTR FilePath,
                                          LPCWSTR ConnectString)
{
    return forward(Pipeline, __func__, kNoContext, [&](PWINBIO_STORAGE_INTERFACE s, PWINBIO_PIPELINE lower) {
        return s->OpenDatabase(lower, DatabaseId, FilePath, ConnectString);
    });
}

HRESULT WINAPI StorageAdapterCloseDatabase(PWINBIO_PIPELINE Pipeline)
{
    return forward(Pipeline, __func__, kNoContext, [&](PWINBIO_STORAGE_INTERFACE s, PWINBIO_PIPELINE lower) {
        return s->CloseDatabase(lower);
    });
}

HRESULT WINAPI StorageAdapterGetDataFormat(PWINBIO_PIPELINE Pipeline, PWINBIO_UUID FormatId, PWINBIO_VERSION Version)
{
    return forward(Pipeline, __func__, kNoContext, [&](PWINBIO_STORAGE_INTERFACE s, PWINBIO_PIPELINE lower) {
        return s->GetDataFormat(lower, FormatId, Version);
    });
}

HRESULT WINAPI StorageAdapterGetDatabaseSize(PWINBIO_PIPELINE Pipeline, SIZE_T* AvailableRecordCount,
                                             SIZE_T* TotalRecordCount)
{
    return forward(Pipeline, __func__, kNoContext, [&](PWINBIO_STORAGE_INTERFACE s, PWINBIO_PIPELINE lower) {
        return s->GetDatabaseSize(lower, AvailableRecordCount, TotalRecordCount);
    });
}

HRESULT WINAPI StorageAdapterAddRecord(PWINBIO_PIPELINE Pipeline, PWINBIO_STORAGE_RECORD RecordContents)
{
    return forward(Pipeline, __func__, kNoContext, [&](PWINBIO_STORAGE_INTERFACE s, PWINBIO_PIPELINE lower) {
        return s->AddRecord(lower, RecordContents);
    });
}

HRESULT WINAPI StorageAdapterDeleteRecord(PWINBIO_PIPELINE Pipeline, PWINBIO_IDENTITY Identity,
                                          WINBIO_BIOMETRIC_SUBTYPE SubFactor)
{
    return forward(Pipeline, __func__, kNoContext, [&](PWINBIO_STORAGE_INTERFACE s, PWINBIO_PIPELINE lower) {
        return s->DeleteRecord(lower, Identity, SubFactor);
    });
}

HRESULT WINAPI StorageAdapterQueryBySubject(PWINBIO_PIPELINE Pipeline, PWINBIO_IDENTITY Identity,
                                            WINBIO_BIOMETRIC_SUBTYPE SubFactor)
{
    return forward(Pipeline, __func__, kNoContext, [&](PWINBIO_STORAGE_INTERFACE s, PWINBIO_PIPELINE lower) {
        return s->QueryBySubject(lower, Identity, SubFactor);
    });
}

HRESULT WINAPI StorageAdapterQueryByContent(PWINBIO_PIPELINE Pipeline, WINBIO_BIOMETRIC_SUBTYPE SubFactor,
                                            ULONG IndexVector[], SIZE_T IndexElementCount)
{
    // An empty index vector is passed on as it is: walk_every_record asks for all records with a
    // null vector and a count of 0. It also reads WINBIO_E_DATABASE_NO_RESULTS as an empty
    // database, so that code has to come back unchanged.
    return forward(Pipeline, __func__, kNoContext, [&](PWINBIO_STORAGE_INTERFACE s, PWINBIO_PIPELINE lower) {
        return s->QueryByContent(lower, SubFactor, IndexVector, IndexElementCount);
    });
}

HRESULT WINAPI StorageAdapterGetRecordCount(PWINBIO_PIPELINE Pipeline, SIZE_T* RecordCount)
{
    // A failed count is no count: the engine sizes its candidate array by it.
    if (RecordCount)
        *RecordCount = 0;
    // The zero set above covers the refusals made by forward, where the lambda never runs.
    return forward(Pipeline, __func__, kNoContext, [&](PWINBIO_STORAGE_INTERFACE s, PWINBIO_PIPELINE lower) {
        HRESULT hr = s->GetRecordCount(lower, RecordCount);
        // Cleared a second time because the system adapter may have written a number before it
        // failed. A null RecordCount is left for the system adapter to judge.
        if (FAILED(hr) && RecordCount)
            *RecordCount = 0;
        return hr;
    });
}

HRESULT WINAPI StorageAdapterFirstRecord(PWINBIO_PIPELINE Pipeline)
{
    // The position in the result set is the system adapter's, reached through the copy. This slot,
    // NextRecord and GetCurrentRecord must therefore all be called with the same copy, after a
    // query has filled the set.
    return forward(Pipeline, __func__, kNoContext,
                   [&](PWINBIO_STORAGE_INTERFACE s, PWINBIO_PIPELINE lower) { return s->FirstRecord(lower); });
}

HRESULT WINAPI StorageAdapterNextRecord(PWINBIO_PIPELINE Pipeline)
{
    return forward(Pipeline, __func__, kNoContext, [&](PWINBIO_STORAGE_INTERFACE s, PWINBIO_PIPELINE lower) {
        // The end of the set arrives as WINBIO_E_DATABASE_NO_MORE_RECORDS, which
        // walk_stored_records takes for a normal finish and not a failure.
        return s->NextRecord(lower);
    });
}

HRESULT WINAPI StorageAdapterGetCurrentRecord(PWINBIO_PIPELINE Pipeline, PWINBIO_STORAGE_RECORD RecordContents)
{
    return forward(Pipeline, __func__, kNoContext, [&](PWINBIO_STORAGE_INTERFACE s, PWINBIO_PIPELINE lower) {
        return s->GetCurrentRecord(lower, RecordContents);
    });
}

HRESULT WINAPI StorageAdapterControlUnit(PWINBIO_PIPELINE Pipeline, ULONG ControlCode, PUCHAR SendBuffer,
                                         SIZE_T SendBufferSize, PUCHAR ReceiveBuffer, SIZE_T ReceiveBufferSize,
                                         SIZE_T* ReceiveDataSize, PULONG OperationStatus)
{
    return forward(Pipeline, __func__, kNoContext, [&](PWINBIO_STORAGE_INTERFACE s, PWINBIO_PIPELINE lower) {
        // Unlike the sensor adapter's slots, this one does not filter control codes; which of them
        // are valid is up to the system adapter.
        return s->ControlUnit(lower, ControlCode, SendBuffer, SendBufferSize, ReceiveBuffer, ReceiveBufferSize, ReceiveDataSize, OperationStatus);
    });
}

HRESULT WINAPI StorageAdapterControlUnitPrivileged(PWINBIO_PIPELINE Pipeline, ULONG ControlCode, PUCHAR SendBuffer,
                                                   SIZE_T SendBufferSize, PUCHAR ReceiveBuffer,
                                                   SIZE_T ReceiveBufferSize, SIZE_T* ReceiveDataSize,
                                                   PULONG OperationStatus)
{
    return forward(Pipeline, __func__, kNoContext, [&](PWINBIO_STORAGE_INTERFACE s, PWINBIO_PIPELINE lower) {
        // The engine's calls to query or set the template format mark and to replace a record use
        // this kind of slot. The result must stay as it is, since prepare_stored_templates takes
        // WINBIO_E_INVALID_CONTROL_CODE to mean that the storage keeps no format mark. For a
        // replacement SendBuffer holds a WINBIO_STORAGE_RECORD, whose pointers must stay valid
        // during the call.
        return s->ControlUnitPrivileged(lower, ControlCode, SendBuffer, SendBufferSize, ReceiveBuffer, ReceiveBufferSize, ReceiveDataSize, OperationStatus);
    });
}

// {7F6C2610-FDBA-41A3-AE1C-8FD584598D13}
const WINBIO_STORAGE_INTERFACE StorageAdapterInterface = {
    .Version = {1, 0},
    .Type = WINBIO_ADAPTER_TYPE_STORAGE,
    .Size = sizeof(WINBIO_STORAGE_INTERFACE),
    .AdapterId = {0x7F6C2610, 0xFDBA, 0x41A3, {0xAE, 0x1C, 0x8F, 0xD5, 0x84, 0x59, 0x8D, 0x13}},
    .Attach = StorageAdapterAttach,
    .Detach = StorageAdapterDetach,
    .ClearContext = StorageAdapterClearContext,
    .CreateDatabase = StorageAdapterCreateDatabase,
    .EraseDatabase = StorageAdapterEraseDatabase,
    .OpenDatabase = StorageAdapterOpenDatabase,
    .CloseDatabase = StorageAdapterCloseDatabase,
    .GetDataFormat = StorageAdapterGetDataFormat,
    .GetDatabaseSize = StorageAdapterGetDatabaseSize,
    .AddRecord = StorageAdapterAddRecord,
    .DeleteRecord = StorageAdapterDeleteRecord,
    .QueryBySubject = StorageAdapterQueryBySubject,
    .QueryByContent = StorageAdapterQueryByContent,
    .GetRecordCount = StorageAdapterGetRecordCount,
    .FirstRecord = StorageAdapterFirstRecord,
    .NextRecord = StorageAdapterNextRecord,
    .GetCurrentRecord = StorageAdapterGetCurrentRecord,
    .ControlUnit = StorageAdapterControlUnit,
    .ControlUnitPrivileged = StorageAdapterControlUnitPrivileged,
    .NotifyPowerChange = nullptr,
    .PipelineInit = nullptr,
    .PipelineCleanup = nullptr,
    .Activate = nullptr,
    .Deactivate = nullptr,
    .QueryExtendedInfo = nullptr,
    .NotifyDatabaseChange = nullptr,
    .Reserved1 = nullptr,
    .Reserved2 = nullptr,
    .UpdateRecordBegin = nullptr,
    .UpdateRecordCommit = nullptr,
};

// Hands out the address of the one static table, so the caller has nothing to free and every
// caller shares it. The const is cast away only because the out parameter's type lacks it; the
// table is a constant object and must not be written through the pointer.
extern "C" HRESULT WINAPI WbioQueryStorageInterface(PWINBIO_STORAGE_INTERFACE* StorageInterface)
{
    if (!StorageInterface) {
        TRACE(TRACE_ERROR, "Invalid argument StorageInterface");
        return E_POINTER;
    }
    *StorageInterface = const_cast<PWINBIO_STORAGE_INTERFACE>(&StorageAdapterInterface);
    return S_OK;
}
