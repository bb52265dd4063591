// The engine adapter's device control calls: the private codes it sends to
// the sensor driver itself, and the framework's control-unit slots.
#include <array>

#include "common/trace.h"
#include "engine_adapter.h"
#include "plugin.h"

namespace {

// Control-unit codes that the framework may send to the driver through the
// engine adapter. The driver's private codes (registers, raw frames, key
// exchange, firmware) are the adapters' own business: no client of the
// framework reaches them, and no framework code is needed, so none passes.
constexpr std::array<ULONG, 0> kControlUnitAllowList{};

// Linear search of kControlUnitAllowList. The array has zero elements, so the loop body does not
// run and every code gets false. Letting a code through takes both a new entry and a larger array
// size.
bool control_code_allowed(ULONG code)
{
    for (ULONG allowed : kControlUnitAllowList)
        if (allowed == code)
            return true;
    return false;
}

// The framework's control-unit call: the arguments, the context, then the
// allow-list; only an allowed code reaches the device.
HRESULT control_unit(PWINBIO_PIPELINE Pipeline, ULONG ControlCode, PUCHAR SendBuffer, SIZE_T SendBufferSize,
                     PUCHAR ReceiveBuffer, SIZE_T ReceiveBufferSize, SIZE_T* ReceiveDataSize, ULONG* OperationStatus)
{
    HRESULT hr = S_OK;
    EngineContext* context = nullptr;
    // Both buffers must be non-null even when their sizes are 0. The two outputs are cleared right
    // after this check, so a refusal by the context or the allow-list leaves them at 0.
    if (!Pipeline || !SendBuffer || !ReceiveBuffer || !ReceiveDataSize || !OperationStatus) {
        hr = E_POINTER;
        goto exit;
    }
    *ReceiveDataSize = 0;
    *OperationStatus = 0;
    hr = engine_context_of(Pipeline, &context);
    if (FAILED(hr))
        goto exit;
    // Tested after the context, so a pipeline with no usable context reports that error whatever
    // the code is.
    if (!control_code_allowed(ControlCode)) {
        TRACE(TRACE_ERROR, "control code 0x%08X is not passed to the driver", static_cast<unsigned>(ControlCode));
        hr = WINBIO_E_INVALID_CONTROL_CODE;
        goto exit;
    }
    hr = engine_device_control(Pipeline, ControlCode, SendBuffer, SendBufferSize, ReceiveBuffer, ReceiveBufferSize,
                               ReceiveDataSize, OperationStatus);

exit:
    TRACE_EXIT(hr);
    return hr;
}

} // namespace

// Stops at the first null in list order and traces its name under the caller's slot. The whole
// list is evaluated before the call, so a member of a pointer needs a second call once the pointer
// itself has passed, as fingerprint_dynamic_update does for record->Identity.
HRESULT check_pointers(const char* slot, std::initializer_list<named_pointer> pointers)
{
    for (const named_pointer& p : pointers) {
        if (!p.value) {
            trace_log(TRACE_ERROR, __LINE__, slot, "Invalid argument %s", p.name);
            return E_POINTER;
        }
    }
    return S_OK;
}

// On every failure *context is null. The context argument itself is not checked and must be valid.
HRESULT engine_context_of(PWINBIO_PIPELINE Pipeline, EngineContext** context)
{
    *context = nullptr;
    if (!Pipeline)
        return E_POINTER;
    EngineContext* c = Pipeline->EngineContext;
    if (!c)
        return WINBIO_E_INVALID_DEVICE_STATE;
    // The id is compared before the context is handed out, so callers read the other fields only
    // of a structure that carries the expected mark.
    if (c->id != CONTEXT_ID) {
        TRACE(TRACE_ERROR, "Invalid condition (context->id != CONTEXT_ID)");
        return E_INVALIDARG;
    }
    *context = c;
    return S_OK;
}

// Does not consult the allow-list: control_unit does that before calling, while GetCaptureTime
// calls here directly. The two outputs are written only once the device call has been made; an
// earlier refusal leaves the caller's values in place.
HRESULT engine_device_control(PWINBIO_PIPELINE Pipeline, ULONG ControlCode, PUCHAR SendBuffer, SIZE_T SendBufferSize,
                              PUCHAR ReceiveBuffer, SIZE_T ReceiveBufferSize, SIZE_T* ReceiveDataSize,
                              ULONG* OperationStatus)
{
    // These stand above the first goto because C++ forbids jumping past an initialized variable
    // into its scope. ok and last_error have a block of their own for the same reason.
    HRESULT hr = S_OK;
    DWORD received = 0;
    EngineContext* context = nullptr;
    if (!Pipeline || !SendBuffer || !ReceiveBuffer || !ReceiveDataSize || !OperationStatus) {
        hr = E_POINTER;
        goto exit;
    }
    context = Pipeline->EngineContext;
    TRACE(TRACE_INFO, "context = %p, Pipeline->SensorHandle=%p, ControlCode = %d", static_cast<void*>(context),
          Pipeline->SensorHandle, static_cast<int>(ControlCode));
    if (!context || Pipeline->SensorHandle == INVALID_HANDLE_VALUE) {
        TRACE(TRACE_ERROR, "Invalid condition (context == NULL || Pipeline->SensorHandle == INVALID_HANDLE_VALUE)");
        hr = WINBIO_E_INVALID_DEVICE_STATE;
        goto exit;
    }
    if (context->id != CONTEXT_ID) {
        TRACE(TRACE_ERROR, "Invalid condition (context->id != CONTEXT_ID)");
        hr = E_INVALIDARG;
        goto exit;
    }
    // Device calls take 32-bit sizes: a larger buffer is refused, not cut.
    if (SendBufferSize > UINT32_MAX || ReceiveBufferSize > UINT32_MAX) {
        TRACE(TRACE_ERROR, "Invalid condition (buffer size > 32 bits)");
        hr = E_INVALIDARG;
        goto exit;
    }
    // A successful call need not set the last error, so an old value could otherwise end up in
    // *OperationStatus.
    SetLastError(ERROR_SUCCESS);
    {
        BOOL ok = DeviceIoControl(Pipeline->SensorHandle, ControlCode, SendBuffer, static_cast<DWORD>(SendBufferSize),
                                  ReceiveBuffer, static_cast<DWORD>(ReceiveBufferSize), &received, nullptr);
        // Read before the trace below, which could change the thread's last error.
        const DWORD last_error = GetLastError();
        *ReceiveDataSize = received;
        *OperationStatus = last_error;
        TRACE(TRACE_INFO, "Last Error is %d", static_cast<int>(last_error));
        // The BOOL alone decides success; the last error only selects the failure code.
        hr = ok ? S_OK : hresult_from_failed_call(last_error);
    }

exit:
    TRACE_EXIT(hr);
    return hr;
}

HRESULT GetCaptureTime(PWINBIO_PIPELINE Pipeline, uint32_t* pCaptime)
{
    if (!Pipeline) {
        TRACE(TRACE_ERROR, "Invalid argument Pipeline");
        return E_POINTER;
    }
    if (!pCaptime) {
        TRACE(TRACE_ERROR, "Invalid argument pCaptime");
        return E_POINTER;
    }
    *pCaptime = 0;
    UCHAR in[4] = {};
    UCHAR out[4] = {};
    SIZE_T received = 0;
    ULONG status = 0;
    // The request is four zero bytes, since a null send buffer would be refused.
    HRESULT hr = engine_device_control(Pipeline, IOCTL_KIVRELTOUCH_GET_CAPTURE_TIME, in, sizeof in, out, sizeof out,
                                       &received, &status);
    if (FAILED(hr)) {
        TRACE(TRACE_INFO, "EngineAdapterControlUnit failed. hr = 0x%08X", static_cast<unsigned>(hr));
        return hr;
    }
    // The reply is little-endian: bytes 10 27 00 00 (hex) give 0x2710, or 10000. The top byte is
    // cast first because shifting a promoted int by 24 could reach the sign bit. With fewer than
    // four bytes the time stays 0 and the success code is still returned.
    if (received >= sizeof out)
        *pCaptime = static_cast<uint32_t>(out[0] | (out[1] << 8) | (out[2] << 16) | (static_cast<uint32_t>(out[3]) << 24));
    return hr;
}

HRESULT EngineAdapterControlUnit(PWINBIO_PIPELINE Pipeline, ULONG ControlCode, PUCHAR SendBuffer,
                                 SIZE_T SendBufferSize, PUCHAR ReceiveBuffer, SIZE_T ReceiveBufferSize,
                                 SIZE_T* ReceiveDataSize, ULONG* OperationStatus)
{
    TRACE_ENTRY();
    return control_unit(Pipeline, ControlCode, SendBuffer, SendBufferSize, ReceiveBuffer, ReceiveBufferSize,
                        ReceiveDataSize, OperationStatus);
}

// Shares control_unit with the unprivileged slot, so it accepts no additional codes.
HRESULT EngineAdapterControlUnitPrivileged(PWINBIO_PIPELINE Pipeline, ULONG ControlCode, PUCHAR SendBuffer,
                                           SIZE_T SendBufferSize, PUCHAR ReceiveBuffer, SIZE_T ReceiveBufferSize,
                                           SIZE_T* ReceiveDataSize, ULONG* OperationStatus)
{
    TRACE_ENTRY();
    return control_unit(Pipeline, ControlCode, SendBuffer, SendBufferSize, ReceiveBuffer, ReceiveBufferSize,
                        ReceiveDataSize, OperationStatus);
}
