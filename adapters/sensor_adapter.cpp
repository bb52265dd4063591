// The sensor adapter's table, its export, and the slots that attach and
// detach the unit, ask the driver for status, reset and indicators, and
// cancel its requests (the capture slots are in sensor_capture.cpp).
#include "sensor_adapter.h"

#include <mbedtls/platform_util.h>

#include "common/trace.h"
#include "kivrel_touch_engine.h"
#include "plugin.h"
#include "slot_opening.h"

// A null pipeline is accepted and gives null, so a slot may call this before its own argument
// check. Callers that must tell a null pipeline (E_POINTER) from an unusable unit
// (WINBIO_E_INVALID_DEVICE_STATE) test the pipeline themselves.
SensorContext* sensor_usable_context(PWINBIO_PIPELINE Pipeline)
{
    if (!Pipeline || !Pipeline->SensorContext || Pipeline->SensorHandle == INVALID_HANDLE_VALUE)
        return nullptr;
    return Pipeline->SensorContext;
}

// S_OK here means only that the driver completed the call. The answer may still be short or carry
// a failure of its own, so callers compare *received with the bytes they need before reading a
// result out of the buffer.
HRESULT sensor_sync_call(PWINBIO_PIPELINE Pipeline, ULONG code, void* in, DWORD in_size, void* out, DWORD out_size,
                         DWORD* received)
{
    *received = 0;
    // Cleared first so that a failure which sets no error code is not reported with a stale one
    // from an earlier call.
    SetLastError(ERROR_SUCCESS);
    if (DeviceIoControl(Pipeline->SensorHandle, code, in, in_size, out, out_size, received, nullptr))
        return S_OK;
    return hresult_from_failed_call(GetLastError());
}

void sensor_wipe_and_free(void* buffer, size_t size)
{
    if (!buffer)
        return;
    // A plain memset just before a free may be dropped as a dead store; this call is not, so
    // biometric data does not linger in freed memory.
    mbedtls_platform_zeroize(buffer, size);
    pt_free(buffer);
}

const WINBIO_SENSOR_INTERFACE SensorAdapterInterface = {
    .Version = {1, 0},
    .Type = WINBIO_ADAPTER_TYPE_SENSOR,
    .Size = sizeof(WINBIO_SENSOR_INTERFACE),
    .AdapterId = {0xA545298C, 0xEC34, 0x4306, {0x84, 0x12, 0x83, 0x12, 0x5D, 0xCA, 0xFA, 0xE1}},
    .Attach = SensorAdapterAttach,
    .Detach = SensorAdapterDetach,
    .ClearContext = SensorAdapterClearContext,
    .QueryStatus = SensorAdapterQueryStatus,
    .Reset = SensorAdapterReset,
    .SetMode = SensorAdapterSetMode,
    .SetIndicatorStatus = SensorAdapterSetIndicatorStatus,
    .GetIndicatorStatus = SensorAdapterGetIndicatorStatus,
    .StartCapture = SensorAdapterStartCapture,
    .FinishCapture = SensorAdapterFinishCapture,
    .ExportSensorData = SensorAdapterExportSensorData,
    .Cancel = SensorAdapterCancel,
    .PushDataToEngine = SensorAdapterPushDataToEngine,
    .ControlUnit = SensorAdapterControlUnit,
    .ControlUnitPrivileged = SensorAdapterControlUnitPrivileged,
    // The slots of later framework versions stay empty.
    .NotifyPowerChange = nullptr,
    .PipelineInit = nullptr,
    .PipelineCleanup = nullptr,
    .Activate = nullptr,
    .Deactivate = nullptr,
    .QueryExtendedInfo = nullptr,
    .QueryCalibrationFormats = nullptr,
    .SetCalibrationFormat = nullptr,
    .AcceptCalibrationData = nullptr,
    .AsyncImportRawBuffer = nullptr,
    .AsyncImportSecureBuffer = nullptr,
    .QueryPrivateSensorType = nullptr,
    .ConnectSecure = nullptr,
    .StartCaptureEx = nullptr,
    .StartNotifyWake = nullptr,
    .FinishNotifyWake = nullptr,
};

// Hands out the address of the constant table above, which lives as long as the module, so the
// caller has nothing to free.
HRESULT WbioQuerySensorInterface(const WINBIO_SENSOR_INTERFACE** SensorInterface)
{
    TRACE_ENTRY();
    HRESULT hr = S_OK;
    if (!SensorInterface) {
        TRACE(TRACE_ERROR, "Invalid argument SensorInterface");
        hr = E_POINTER;
    } else {
        *SensorInterface = &SensorAdapterInterface;
    }
    TRACE_EXIT(hr);
    return hr;
}

// Builds the context completely before the pipeline sees it: attach_opening supplies it, then the
// attributes buffer and the event are made, and only then is it stored. Capture, calibration and
// attribute calls all rely on these being present.
HRESULT SensorAdapterAttach(PWINBIO_PIPELINE Pipeline)
{
    TRACE_ENTRY();
    SensorContext* context = nullptr;
    HRESULT hr = attach_opening(__func__, Pipeline, "Sensor", &WINBIO_PIPELINE::SensorContext,
                                static_cast<HANDLE WINBIO_PIPELINE::*>(nullptr), &context);
    if (FAILED(hr))
        goto exit;
    context->AttributesBuffer = static_cast<PWINBIO_SENSOR_ATTRIBUTES>(pt_malloc(SENSOR_ATTRIBUTES_BUFFER_SIZE));
    // Manual reset matters: a wait on the event must not consume the signal, because
    // GetOverlappedResult may wait on the same event afterwards.
    context->Overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    // Both resources are tried before either is checked, so one path undoes either failure, or
    // both. The context has not been stored in the pipeline by this function yet and can be freed
    // directly.
    if (!context->AttributesBuffer || !context->Overlapped.hEvent) {
        if (context->Overlapped.hEvent)
            CloseHandle(context->Overlapped.hEvent);
        pt_free(context->AttributesBuffer);
        HeapFree(GetProcessHeap(), 0, context);
        hr = E_OUTOFMEMORY;
        goto exit;
    }
    context->AttributesBufferSize = SENSOR_ATTRIBUTES_BUFFER_SIZE;
    TRACE(TRACE_INFO, "newContext->Overlapped = %p", static_cast<void*>(&context->Overlapped));
    Pipeline->SensorContext = context;
exit:
    TRACE_EXIT(hr);
    return hr;
}

// Tears down in a fixed order: cancel, wait for the request to end, wipe and free the buffers,
// close the event, unhook the context, free it. The handle and context are checked first because
// the cancel and the wait need both.
HRESULT SensorAdapterDetach(PWINBIO_PIPELINE Pipeline)
{
    TRACE_ENTRY();
    SensorContext* context = nullptr;
    HRESULT hr = pipeline_given(__func__, Pipeline);
    if (SUCCEEDED(hr))
        hr = refuse_if(
            Pipeline->SensorHandle == INVALID_HANDLE_VALUE || !Pipeline->SensorHandle, __func__,
            "Invalid condition (Pipeline->SensorHandle == INVALID_HANDLE_VALUE || Pipeline->SensorHandle == NULL)",
            WINBIO_E_INVALID_DEVICE_STATE);
    if (SUCCEEDED(hr)) {
        context = Pipeline->SensorContext;
        hr = refuse_if(!context, __func__, "Invalid argument Pipeline->SensorContext", WINBIO_E_INVALID_DEVICE_STATE);
    }
    if (FAILED(hr))
        goto exit;
    // The result is ignored on purpose: CancelIoEx also fails when nothing is outstanding, which
    // is the ordinary case for an idle unit.
    SensorAdapterCancel(Pipeline);
    // A cancelled request still owns the context's OVERLAPPED and buffers
    // until it has ended: wait for that before they go.
    // (An OVERLAPPED that never carried a request is not pending: no wait.)
    {
        // The inner block keeps this initialised variable out of the function's scope; C++ does
        // not let the earlier goto exit jump past such a declaration into its scope.
        DWORD ignored = 0;
        GetOverlappedResult(Pipeline->SensorHandle, &context->Overlapped, &ignored, TRUE);
    }
    // The recorded size sets how much is wiped, so it must match the allocation. Before the first
    // capture the buffer is null and nothing happens.
    sensor_wipe_and_free(context->CaptureBuffer, context->CaptureBufferSize);
    context->CaptureBuffer = nullptr;
    context->CaptureBufferSize = 0;
    sensor_wipe_and_free(context->AttributesBuffer, context->AttributesBufferSize);
    context->AttributesBuffer = nullptr;
    context->AttributesBufferSize = 0;
    if (context->Overlapped.hEvent && context->Overlapped.hEvent != INVALID_HANDLE_VALUE)
        CloseHandle(context->Overlapped.hEvent);
    context->Overlapped.hEvent = INVALID_HANDLE_VALUE;
    // Unhooked before the free, so the pipeline does not keep a pointer to released memory.
    Pipeline->SensorContext = nullptr;
    HeapFree(GetProcessHeap(), 0, context);
exit:
    TRACE_EXIT(hr);
    return hr;
}

// Leaves the context as it is and only traces the handle. StartCapture calls this when a capture
// buffer already exists and goes on to write into that same buffer, so freeing it here would make
// that write go through a null or dangling pointer.
HRESULT SensorAdapterClearContext(PWINBIO_PIPELINE Pipeline)
{
    TRACE_ENTRY();
    HRESULT hr = S_OK;
    if (!Pipeline)
        hr = E_POINTER;
    else
        TRACE(TRACE_INFO, "SensorHandle =%p", Pipeline->SensorHandle);
    TRACE_EXIT(hr);
    return hr;
}

// Failures come from two levels: the call itself, then the result the driver put in its answer.
// StartCapture's readiness check uses this slot, and asks again after a calibration.
HRESULT SensorAdapterQueryStatus(PWINBIO_PIPELINE Pipeline, PWINBIO_SENSOR_STATUS Status)
{
    TRACE_ENTRY();
    HRESULT hr = S_OK;
    WINBIO_DIAGNOSTICS answer{};
    DWORD received = 0;
    if (!Pipeline || !Status) {
        hr = E_POINTER;
        goto exit;
    }
    if (!sensor_usable_context(Pipeline)) {
        hr = WINBIO_E_INVALID_DEVICE_STATE;
        goto exit;
    }
    hr = sensor_sync_call(Pipeline, IOCTL_BIOMETRIC_GET_SENSOR_STATUS, nullptr, 0, &answer, sizeof answer, &received);
    if (FAILED(hr))
        goto exit;
    // An answer too short to hold the status is no status.
    if (received < offsetof(WINBIO_DIAGNOSTICS, SensorStatus) + sizeof answer.SensorStatus) {
        // For example, 8 bytes cover just PayloadSize and WinBioHresult, and are refused. The
        // answer starts zeroed, so without this check a missing result would read as S_OK.
        TRACE(TRACE_ERROR, "short sensor status answer: %u bytes", static_cast<unsigned>(received));
        hr = E_FAIL;
        goto exit;
    }
    *Status = answer.SensorStatus;
    // The driver's own verdict. *Status has already been written by now, even when this is a
    // failure.
    hr = answer.WinBioHresult;
exit:
    TRACE_EXIT(hr);
    return hr;
}

HRESULT SensorAdapterReset(PWINBIO_PIPELINE Pipeline)
{
    TRACE_ENTRY();
    HRESULT hr = S_OK;
    WINBIO_BLANK_PAYLOAD answer{};
    DWORD received = 0;
    if (!Pipeline) {
        hr = E_POINTER;
        goto exit;
    }
    if (!sensor_usable_context(Pipeline)) {
        hr = WINBIO_E_INVALID_DEVICE_STATE;
        goto exit;
    }
    hr = sensor_sync_call(Pipeline, IOCTL_BIOMETRIC_RESET, nullptr, 0, &answer, sizeof answer, &received);
    if (FAILED(hr))
        goto exit;
    // The whole payload is required because an answer that stopped before WinBioHresult would
    // leave its initial zero, which is S_OK, and a reset would seem to have succeeded.
    if (received < sizeof answer) {
        TRACE(TRACE_ERROR, "short reset answer: %u bytes", static_cast<unsigned>(received));
        hr = E_FAIL;
        goto exit;
    }
    hr = answer.WinBioHresult;
exit:
    TRACE_EXIT(hr);
    return hr;
}

// Only records the mode in the context; the driver is not told, so no sensor handle is needed and
// the value is not checked.
HRESULT SensorAdapterSetMode(PWINBIO_PIPELINE Pipeline, WINBIO_SENSOR_MODE Mode)
{
    TRACE_ENTRY();
    HRESULT hr = S_OK;
    TRACE(TRACE_INFO, "Mode = %d", static_cast<int>(Mode));
    if (!Pipeline)
        hr = E_POINTER;
    else if (!Pipeline->SensorContext)
        hr = WINBIO_E_INVALID_DEVICE_STATE;
    else
        Pipeline->SensorContext->SensorMode = Mode;
    TRACE_EXIT(hr);
    return hr;
}

// With valid arguments the result is E_NOTIMPL whether or not the driver took the value. The
// lasting effect on this side is the context's IndicatorStatus, updated only when the call
// succeeded.
HRESULT SensorAdapterSetIndicatorStatus(PWINBIO_PIPELINE Pipeline, WINBIO_INDICATOR_STATUS IndicatorStatus)
{
    TRACE_ENTRY();
    HRESULT hr = E_NOTIMPL;
    SensorContext* context = sensor_usable_context(Pipeline);
    DWORD received = 0;
    if (!Pipeline) {
        hr = E_POINTER;
        goto exit;
    }
    if (!context) {
        hr = WINBIO_E_INVALID_DEVICE_STATE;
        goto exit;
    }
    if (SUCCEEDED(sensor_sync_call(Pipeline, IOCTL_BIOMETRIC_SET_INDICATOR, &IndicatorStatus, sizeof IndicatorStatus,
                            nullptr, 0, &received)))
        context->IndicatorStatus = IndicatorStatus;
exit:
    TRACE_EXIT(hr);
    return hr;
}

// A failed driver call returns its own error, while a successful one becomes E_NOTIMPL.
// *IndicatorStatus is not written on either path, so callers must not read it.
HRESULT SensorAdapterGetIndicatorStatus(PWINBIO_PIPELINE Pipeline, PWINBIO_INDICATOR_STATUS IndicatorStatus)
{
    TRACE_ENTRY();
    HRESULT hr = E_NOTIMPL;
    WINBIO_INDICATOR_STATUS answer = 0;
    DWORD received = 0;
    if (!Pipeline || !IndicatorStatus) {
        hr = E_POINTER;
        goto exit;
    }
    if (!sensor_usable_context(Pipeline)) {
        hr = WINBIO_E_INVALID_DEVICE_STATE;
        goto exit;
    }
    hr = sensor_sync_call(Pipeline, IOCTL_BIOMETRIC_GET_INDICATOR, nullptr, 0, &answer, sizeof answer, &received);
    if (SUCCEEDED(hr))
        hr = E_NOTIMPL; // the answer is not passed on
exit:
    TRACE_EXIT(hr);
    return hr;
}

// Requests cancellation without waiting for it to finish. FinishCapture then sees the wait fail
// and returns WINBIO_E_CANCELED; Detach does its own wait before freeing memory.
HRESULT SensorAdapterCancel(PWINBIO_PIPELINE Pipeline)
{
    TRACE_ENTRY();
    HRESULT hr = S_OK;
    if (!Pipeline) {
        TRACE(TRACE_ERROR, "Invalid argument Pipeline");
        hr = E_POINTER;
        goto exit;
    }
    if (!Pipeline->SensorContext) {
        TRACE(TRACE_ERROR, "Invalid argument sensorContext");
        hr = E_POINTER;
        goto exit;
    }
    if (Pipeline->SensorHandle == INVALID_HANDLE_VALUE) {
        TRACE(TRACE_ERROR, "Invalid condition (Pipeline->SensorHandle == INVALID_HANDLE_VALUE)");
        hr = WINBIO_E_INVALID_DEVICE_STATE;
        goto exit;
    }
    SetLastError(ERROR_SUCCESS);
    // The null OVERLAPPED selects every request this process has outstanding on the handle,
    // whichever thread issued it. With none outstanding the call returns FALSE, and the slot
    // reports that as a failure.
    if (!CancelIoEx(Pipeline->SensorHandle, nullptr)) {
        TRACE(TRACE_INFO, "CancelIoEx return FALSE");
        hr = hresult_from_failed_call(GetLastError());
    }
exit:
    TRACE_EXIT(hr);
    return hr;
}
