// The engine adapter's table, its export, and the small slots: formats,
// extended information, power notices and the stubs.
#include "engine_adapter.h"

#include <cstring>

#include "common/trace.h"
#include "kivrel_touch_engine.h"
#include "plugin.h"

namespace {

// WbioQueryEngineInterface hands its caller the address of one constant table, and the slots are
// then reached through the function pointers in it. The larger slots share a shape: hr starts as
// the result of a good call, STUB_ARGUMENT or a later check can replace it and jump to exit, and
// exit logs and returns hr. The smallest slots leave their logging to fixed_stub and
// pipeline_stub. Of the slots defined here, QueryExtendedInfo reads the engine context and its
// matcher record, and Deactivate waits for the context's template update thread.
constexpr GUID kVendorFormat = {0x7A23C065, 0x7884, 0x45A4, {0x9F, 0x01, 0xCB, 0xA7, 0xFB, 0xCB, 0x01, 0x79}};

// Checks a stub's arguments (null gives E_POINTER, logged by name) and logs
// its exit with the stub's result.
#define STUB_ARGUMENT(name)                                   \
    do {                                                      \
        if (!(name)) {                                        \
            TRACE(TRACE_ERROR, "Invalid argument " #name);    \
            hr = E_POINTER;                                   \
            goto exit;                                        \
        }                                                     \
    } while (0)

// A slot that only logs its entry and exit and returns `result`.
HRESULT fixed_stub(const char* slot, HRESULT result)
{
    // The slot's name is a parameter because __func__ in here would name this helper; callers pass
    // their own __func__. The line number logged is still the helper's.
    trace_log(TRACE_VERBOSE, __LINE__, slot, " -->");
    trace_log(TRACE_VERBOSE, __LINE__, slot, " <-- 0X%08X", static_cast<unsigned>(result));
    return result;
}

// A slot that checks its pipeline and returns `result`.
HRESULT pipeline_stub(const char* slot, PWINBIO_PIPELINE Pipeline, HRESULT result)
{
    // The pointer check wins over the stub's own result: Reserved_1 asks for E_NOTIMPL, but with a
    // null pipeline it returns E_POINTER. The error is logged ahead of the entry line because
    // fixed_stub writes entry and exit together.
    if (!Pipeline) {
        trace_log(TRACE_ERROR, __LINE__, slot, "Invalid argument Pipeline");
        result = E_POINTER;
    }
    return fixed_stub(slot, result);
}

} // namespace

// C++ requires designated initialisers to follow the member order of WINBIO_ENGINE_INTERFACE, so a
// new slot goes where the structure declares it. The last three entries are null: the table offers
// no function for them.
const WINBIO_ENGINE_INTERFACE EngineAdapterInterface = {
    .Version = {4, 0},
    .Type = WINBIO_ADAPTER_TYPE_ENGINE,
    .Size = sizeof(WINBIO_ENGINE_INTERFACE),
    .AdapterId = {0xBE076D74, 0x0D8E, 0x4C39, {0xAB, 0x47, 0x8C, 0x97, 0x74, 0x3B, 0xE9, 0x0C}},
    .Attach = EngineAdapterAttach,
    .Detach = EngineAdapterDetach,
    .ClearContext = EngineAdapterClearContext,
    .QueryPreferredFormat = EngineAdapterQueryPreferredFormat,
    .QueryIndexVectorSize = EngineAdapterQueryIndexVectorSize,
    .QueryHashAlgorithms = EngineAdapterQueryHashAlgorithms,
    .SetHashAlgorithm = EngineAdapterSetHashAlgorithm,
    .QuerySampleHint = EngineAdapterQuerySampleHint,
    .AcceptSampleData = EngineAdapterAcceptSampleData,
    .ExportEngineData = EngineAdapterExportEngineData,
    .VerifyFeatureSet = EngineAdapterVerifyFeatureSet,
    .IdentifyFeatureSet = EngineAdapterIdentifyFeatureSet,
    .CreateEnrollment = EngineAdapterCreateEnrollment,
    .UpdateEnrollment = EngineAdapterUpdateEnrollment,
    .GetEnrollmentStatus = EngineAdapterGetEnrollmentStatus,
    .GetEnrollmentHash = EngineAdapterGetEnrollmentHash,
    .CheckForDuplicate = EngineAdapterCheckForDuplicate,
    .CommitEnrollment = EngineAdapterCommitEnrollment,
    .DiscardEnrollment = EngineAdapterDiscardEnrollment,
    .ControlUnit = EngineAdapterControlUnit,
    .ControlUnitPrivileged = EngineAdapterControlUnitPrivileged,
    .NotifyPowerChange = EngineAdapterNotifyPowerChange,
    .Reserved_1 = EngineAdapterReserved_1,
    .PipelineInit = EngineAdapterPipelineInit,
    .PipelineCleanup = EngineAdapterPipelineCleanup,
    .Activate = EngineAdapterActivate,
    .Deactivate = EngineAdapterDeactivate,
    .QueryExtendedInfo = EngineAdapterQueryExtendedInfo,
    .IdentifyAll = EngineAdapterIdentifyAll,
    .SetEnrollmentSelector = EngineAdapterSetEnrollmentSelector,
    .SetEnrollmentParameters = EngineAdapterSetEnrollmentParameters,
    .QueryExtendedEnrollmentStatus = EngineAdapterQueryExtendedEnrollmentStatus,
    .RefreshCache = EngineAdapterRefreshCache,
    .SelectCalibrationFormat = EngineAdapterSelectCalibrationFormat,
    .QueryCalibrationData = EngineAdapterQueryCalibrationData,
    .SetAccountPolicy = EngineAdapterSetAccountPolicy,
    .CreateKey = EngineAdapterCreateKey,
    .IdentifyFeatureSetSecure = EngineAdapterIdentifyFeatureSetSecure,
    .AcceptPrivateSensorTypeInfo = nullptr,
    .CreateEnrollmentAuthenticated = nullptr,
    .IdentifyFeatureSetAuthenticated = nullptr,
};

// The caller receives a pointer to static constant data: it must not free it, and it stays valid
// while this module is loaded.
HRESULT WbioQueryEngineInterface(const WINBIO_ENGINE_INTERFACE** EngineInterface)
{
    // Runs ahead of the first TRACE, so that the null-argument error below is covered too.
    ensure_tracing();
    if (!EngineInterface) {
        TRACE(TRACE_ERROR, "Invalid argument EngineInterface");
        return E_POINTER;
    }
    // The numbers are written out again here; a change to .Version in the table has to be repeated
    // in this line.
    TRACE(TRACE_INFO, "Implementing interface version %d.%d", 4, 0);
    *EngineInterface = &EngineAdapterInterface;
    return S_OK;
}

// The out arguments are written only after all three pointers have passed, so a failing call
// leaves both untouched.
HRESULT EngineAdapterQueryPreferredFormat(PWINBIO_PIPELINE Pipeline, WINBIO_REGISTERED_FORMAT* StandardFormat,
                                          GUID* VendorFormat)
{
    TRACE_ENTRY();
    HRESULT hr = S_OK;
    STUB_ARGUMENT(Pipeline);
    STUB_ARGUMENT(StandardFormat);
    STUB_ARGUMENT(VendorFormat);
    // Owner and type are read as a pair; together they name the ANSI INCITS 381 finger image
    // format.
    StandardFormat->Owner = WINBIO_ANSI_381_FORMAT_OWNER;
    StandardFormat->Type = WINBIO_ANSI_381_FORMAT_TYPE;
    *VendorFormat = kVendorFormat;
exit:
    TRACE_EXIT(hr);
    return hr;
}

// A count of zero tells the framework that this engine supplies no index vector. IndexElementCount
// is checked first, so it is the one logged when both pointers are null.
HRESULT EngineAdapterQueryIndexVectorSize(PWINBIO_PIPELINE Pipeline, SIZE_T* IndexElementCount)
{
    TRACE_ENTRY();
    HRESULT hr = S_OK;
    STUB_ARGUMENT(IndexElementCount);
    STUB_ARGUMENT(Pipeline);
    *IndexElementCount = 0;
exit:
    TRACE_EXIT(hr);
    return hr;
}

HRESULT EngineAdapterQueryExtendedInfo(PWINBIO_PIPELINE Pipeline, PWINBIO_EXTENDED_ENGINE_INFO EngineInfo,
                                       SIZE_T EngineInfoSize)
{
    TRACE_ENTRY();
    HRESULT hr = S_OK;
    // Declared before the first STUB_ARGUMENT because the macro contains a goto, and C++ does not
    // allow a jump to exit past an initialised variable. New locals with initialisers belong up
    // here as well.
    EngineContext* context = nullptr;
    STUB_ARGUMENT(Pipeline);
    STUB_ARGUMENT(EngineInfo);
    // A larger buffer is accepted, but only the structure's own size is cleared and filled.
    if (EngineInfoSize < sizeof(WINBIO_EXTENDED_ENGINE_INFO)) {
        TRACE(TRACE_ERROR, "Invalid condition (EngineInfoSize < sizeof(WINBIO_EXTENDED_ENGINE_INFO))");
        hr = E_INVALIDARG;
        goto exit;
    }
    // Fails for a pipeline with no engine context or with one of another kind; its result is
    // passed on unchanged.
    hr = engine_context_of(Pipeline, &context);
    if (FAILED(hr))
        goto exit;
    if (!context->matcherRecord) { // attach did not get as far as the matcher
        hr = WINBIO_E_INVALID_DEVICE_STATE;
        goto exit;
    }
    // Cleared only after the last check, so a refused call leaves the caller's buffer as it was
    // and a successful one leaves no stale bytes in the fields not set below.
    memset(EngineInfo, 0, sizeof *EngineInfo);
    EngineInfo->Factor = WINBIO_TYPE_FINGERPRINT;
    EngineInfo->FingerprintSpecific[0] = 1;
    // The sample count comes from the matcher, not from a constant, and is reported twice: if the
    // matcher answers 12, both FingerprintSpecific[1] and GeneralSamples become 12.
    EngineInfo->FingerprintSpecific[1] = context->matcherRecord->get_enroll_sample_count();
    EngineInfo->GeneralSamples = EngineInfo->FingerprintSpecific[1];
    TRACE(TRACE_INFO, ">>>>>>>>>>>>>>>>>>>>>>>>>>>>> GeneralSamples %d", static_cast<int>(EngineInfo->GeneralSamples));
exit:
    TRACE_EXIT(hr);
    return hr;
}

// The pipeline is unnamed and unchecked, so a null one makes no difference. The three known events
// are logged and accepted with no further action; another one, such as PBT_APMRESUMESUSPEND, gives
// E_INVALIDARG.
HRESULT EngineAdapterNotifyPowerChange(PWINBIO_PIPELINE, ULONG PowerEventType)
{
    TRACE_ENTRY();
    HRESULT hr = S_OK;
    switch (PowerEventType) {
    case PBT_APMSUSPEND:
        TRACE(TRACE_ERROR, "PBT_APMSUSPEND");
        break;
    case PBT_APMPOWERSTATUSCHANGE:
        TRACE(TRACE_ERROR, "PBT_APMPOWERSTATUSCHANGE");
        break;
    case PBT_APMRESUMEAUTOMATIC:
        TRACE(TRACE_ERROR, "PBT_APMRESUMEAUTOMATIC");
        break;
    default:
        hr = E_INVALIDARG;
        break;
    }
    TRACE_EXIT(hr);
    return hr;
}

HRESULT EngineAdapterDeactivate(PWINBIO_PIPELINE Pipeline)
{
    TRACE_ENTRY();
    HRESULT hr = S_OK;
    STUB_ARGUMENT(Pipeline);
    // Blocks without limit until the update thread ends, so no update started earlier is still
    // running when the slot returns. With no context, or one whose id is not CONTEXT_ID, there is
    // no wait and the result is still S_OK.
    wait_for_pipeline_update(Pipeline);
exit:
    TRACE_EXIT(hr);
    return hr;
}

// ---- Stubs: argument checks and a fixed result ---------------------------------------------

HRESULT EngineAdapterActivate(PWINBIO_PIPELINE Pipeline) { return pipeline_stub(__func__, Pipeline, S_OK); }

// Looks at the pipeline pointer alone, not at the engine context, so it succeeds whether or not
// Attach has run.
HRESULT EngineAdapterPipelineInit(PWINBIO_PIPELINE Pipeline) { return pipeline_stub(__func__, Pipeline, S_OK); }

HRESULT EngineAdapterPipelineCleanup(PWINBIO_PIPELINE Pipeline) { return pipeline_stub(__func__, Pipeline, S_OK); }

HRESULT EngineAdapterRefreshCache(PWINBIO_PIPELINE Pipeline) { return pipeline_stub(__func__, Pipeline, S_OK); }

// An accepted selector is neither stored nor used: 1 and 500 both give S_OK with no other effect,
// and 0 gives E_INVALIDARG.
HRESULT EngineAdapterSetEnrollmentSelector(PWINBIO_PIPELINE Pipeline, ULONGLONG SelectorValue)
{
    TRACE_ENTRY();
    HRESULT hr = S_OK;
    STUB_ARGUMENT(Pipeline);
    if (SelectorValue == 0) {
        TRACE(TRACE_ERROR, "Invalid argument SelectorValue");
        hr = E_INVALIDARG;
    }
exit:
    TRACE_EXIT(hr);
    return hr;
}

// Success with nothing found: the count is zero and the array null, so the caller has no memory to
// release.
HRESULT EngineAdapterIdentifyAll(PWINBIO_PIPELINE Pipeline, SIZE_T* PresenceCount,
                                 struct _WINBIO_PRESENCE** PresenceArray)
{
    TRACE_ENTRY();
    HRESULT hr = S_OK;
    STUB_ARGUMENT(Pipeline);
    STUB_ARGUMENT(PresenceCount);
    STUB_ARGUMENT(PresenceArray);
    *PresenceCount = 0;
    *PresenceArray = nullptr;
exit:
    TRACE_EXIT(hr);
    return hr;
}

// Valid arguments give E_NOTIMPL and a size of zero. The SampleBuffer pointer is not written, so
// its content means nothing after the call.
HRESULT EngineAdapterExportEngineData(PWINBIO_PIPELINE Pipeline, WINBIO_BIR_DATA_FLAGS, PWINBIO_BIR* SampleBuffer,
                                      SIZE_T* SampleSize)
{
    TRACE_ENTRY();
    HRESULT hr = E_NOTIMPL;
    STUB_ARGUMENT(Pipeline);
    STUB_ARGUMENT(SampleBuffer);
    STUB_ARGUMENT(SampleSize);
    *SampleSize = 0;
exit:
    TRACE_EXIT(hr);
    return hr;
}

// hr starts as E_NOTIMPL and only a null pointer changes it; neither out argument is written.
HRESULT EngineAdapterGetEnrollmentHash(PWINBIO_PIPELINE Pipeline, PUCHAR* HashValue, SIZE_T* HashSize)
{
    HRESULT hr = E_NOTIMPL;
    STUB_ARGUMENT(Pipeline);
    STUB_ARGUMENT(HashValue);
    STUB_ARGUMENT(HashSize);
exit:
    TRACE_EXIT(hr);
    return hr;
}

// None of the three out arguments is written, even when the call gets as far as E_NOTIMPL.
HRESULT EngineAdapterQueryHashAlgorithms(PWINBIO_PIPELINE Pipeline, SIZE_T* AlgorithmCount,
                                         SIZE_T* AlgorithmBufferSize, PUCHAR* AlgorithmBuffer)
{
    TRACE_ENTRY();
    HRESULT hr = E_NOTIMPL;
    STUB_ARGUMENT(Pipeline);
    STUB_ARGUMENT(AlgorithmCount);
    STUB_ARGUMENT(AlgorithmBufferSize);
    STUB_ARGUMENT(AlgorithmBuffer);
exit:
    TRACE_EXIT(hr);
    return hr;
}

HRESULT EngineAdapterSetHashAlgorithm(PWINBIO_PIPELINE Pipeline, SIZE_T AlgorithmBufferSize, PUCHAR AlgorithmBuffer)
{
    TRACE_ENTRY();
    HRESULT hr = E_NOTIMPL;
    STUB_ARGUMENT(Pipeline);
    STUB_ARGUMENT(AlgorithmBuffer);
    // An empty buffer is reported as E_INVALIDARG in preference to E_NOTIMPL. The size is
    // unsigned, so comparing with zero covers the whole condition named in the log.
    if (AlgorithmBufferSize == 0) {
        TRACE(TRACE_ERROR, "Invalid condition (AlgorithmBufferSize <= 0)");
        hr = E_INVALIDARG;
    }
exit:
    TRACE_EXIT(hr);
    return hr;
}

HRESULT EngineAdapterReserved_1(PWINBIO_PIPELINE Pipeline, PWINBIO_IDENTITY)
{
    return pipeline_stub(__func__, Pipeline, E_NOTIMPL);
}

// This stub and the two after it check no arguments: they return E_NOTIMPL even for a null
// pipeline, where pipeline_stub would give E_POINTER.
HRESULT EngineAdapterSelectCalibrationFormat(PWINBIO_PIPELINE, GUID*, SIZE_T, GUID*, SIZE_T*) { return fixed_stub(__func__, E_NOTIMPL); }

HRESULT EngineAdapterQueryCalibrationData(PWINBIO_PIPELINE, BOOLEAN*, PUCHAR, SIZE_T*, SIZE_T) { return fixed_stub(__func__, E_NOTIMPL); }

HRESULT EngineAdapterSetAccountPolicy(PWINBIO_PIPELINE, struct _WINBIO_ACCOUNT_POLICY*, SIZE_T) { return fixed_stub(__func__, E_NOTIMPL); }
