// The sensor adapter's control-unit slots: each passes one legacy code on
// (5566, or 7788 for the privileged slot) as an overlapped request through
// the context's OVERLAPPED, and refuses every other code before the driver
// sees it.
#include "common/trace.h"
#include "plugin.h"
#include "sensor_adapter.h"

namespace {

// Turns an asynchronous device request into a blocking call: it starts the request, waits if the
// driver leaves it pending, and hands back the byte count and the Win32 status. The two public
// slots differ only in the code they allow. Pointers are checked first, then context and handle,
// then the code, then the sizes, and a refusal leaves the caller's outputs unwritten. The one
// OVERLAPPED belongs to the context, so a pipeline can carry one such request at a time.
HRESULT control_unit(PWINBIO_PIPELINE Pipeline, ULONG allowed_code, ULONG ControlCode, PUCHAR SendBuffer,
                     SIZE_T SendBufferSize, PUCHAR ReceiveBuffer, SIZE_T ReceiveBufferSize, SIZE_T* ReceiveDataSize,
                     ULONG* OperationStatus)
{
    HRESULT hr = S_OK;
    SensorContext* context = nullptr;
    DWORD received = 0;
    BOOL ok = FALSE;
    // Both buffers must be non-null even when their size is 0.
    if (!Pipeline || !SendBuffer || !ReceiveBuffer || !ReceiveDataSize || !OperationStatus) {
        hr = E_POINTER;
        goto exit;
    }
    context = Pipeline->SensorContext;
    if (!context || Pipeline->SensorHandle == INVALID_HANDLE_VALUE) {
        hr = WINBIO_E_INVALID_DEVICE_STATE;
        goto exit;
    }
    if (ControlCode != allowed_code) {
        hr = WINBIO_E_INVALID_CONTROL_CODE;
        goto exit;
    }
    // Device calls take 32-bit sizes: a larger buffer is refused, not cut.
    if (SendBufferSize > UINT32_MAX || ReceiveBufferSize > UINT32_MAX) {
        // A size of 0x100000010 would otherwise reach the driver as 0x10 after the casts below.
        hr = E_INVALIDARG;
        goto exit;
    }
    // A call that succeeds need not reset the last error, so an older failure could end up in
    // OperationStatus without this.
    SetLastError(ERROR_SUCCESS);
    ok = DeviceIoControl(Pipeline->SensorHandle, ControlCode, SendBuffer, static_cast<DWORD>(SendBufferSize),
                         ReceiveBuffer, static_cast<DWORD>(ReceiveBufferSize), &received, &context->Overlapped);
    if (!ok && GetLastError() == ERROR_IO_PENDING) {
        // The start left ERROR_IO_PENDING (997) behind; unless cleared, a request that then
        // completes well would still report 997.
        SetLastError(ERROR_SUCCESS);
        // TRUE waits without a time limit, and received gets its final count here.
        ok = GetOverlappedResult(Pipeline->SensorHandle, &context->Overlapped, &received, TRUE);
    }
    *ReceiveDataSize = received;
    *OperationStatus = GetLastError();
    hr = ok ? S_OK : hresult_from_failed_call(*OperationStatus);
exit:
    TRACE_EXIT(hr);
    return hr;
}

} // namespace

HRESULT SensorAdapterControlUnit(PWINBIO_PIPELINE Pipeline, ULONG ControlCode, PUCHAR SendBuffer,
                                 SIZE_T SendBufferSize, PUCHAR ReceiveBuffer, SIZE_T ReceiveBufferSize,
                                 SIZE_T* ReceiveDataSize, ULONG* OperationStatus)
{
    TRACE_ENTRY();
    return control_unit(Pipeline, SENSOR_CONTROL_UNIT_CODE, ControlCode, SendBuffer, SendBufferSize, ReceiveBuffer,
                        ReceiveBufferSize, ReceiveDataSize, OperationStatus);
}

HRESULT SensorAdapterControlUnitPrivileged(PWINBIO_PIPELINE Pipeline, ULONG ControlCode, PUCHAR SendBuffer,
                                           SIZE_T SendBufferSize, PUCHAR ReceiveBuffer, SIZE_T ReceiveBufferSize,
                                           SIZE_T* ReceiveDataSize, ULONG* OperationStatus)
{
    TRACE_ENTRY();
    return control_unit(Pipeline, SENSOR_CONTROL_UNIT_PRIVILEGED_CODE, ControlCode, SendBuffer, SendBufferSize,
                        ReceiveBuffer, ReceiveBufferSize, ReceiveDataSize, OperationStatus);
}
