// Power callbacks and the idle policy. A light sleep (D1, D2) pauses the
// capture thread, a deep one (D3 and beyond) abandons the capture, and the
// return from it keys the TLS channel again.
#include "sensor_commands.h"

namespace {

bool deep(WDF_POWER_DEVICE_STATE state) { return state >= WdfPowerDeviceD3; }

} // namespace

NTSTATUS KivrelTouchEvtDeviceD0Exit(WDFDEVICE device, WDF_POWER_DEVICE_STATE target)
{
    PDEVICE_CONTEXT ctx = DeviceGetContext(device);
    HANDLE thread = KivrelCaptureThreadHandle(ctx);
    ctx->InD0 = 0;
    KTRACE(TRACE_INFO, "-->KivrelTouchEvtDeviceD0Exit - moving to %s", PowerStateName(target));
    KTRACE(TRACE_INFO, "ImageEvent =0X%p", ctx->ImageEvent.load());
    KTRACE(TRACE_INFO, "CaptureThread =0X%p", thread);
    g_VendorDriver.KivrelSetCancelFlag(ctx, deep(target) ? 1 : 0);
    BOOLEAN cancelled = g_VendorDriver.KivrelCancelBulkRequest(ctx);
    KTRACE(TRACE_INFO, "Bulk request is cancelled ?? %s ", cancelled ? "YES" : "NO");
    if (thread == INVALID_HANDLE_VALUE)
        return STATUS_SUCCESS;
    if (deep(target)) {
        // The capture is abandoned: the thread sees the cancel flag at its
        // next poll or pass and ends.
        KivrelWaitCaptureIdle(ctx);
    } else {
        // Paused at its next pause point, where it holds no lock.
        DWORD previous = kv_pause_gate_pause(ctx->CapturePause);
        KTRACE(TRACE_INFO, "cnt_resume =%d", static_cast<int>(previous));
    }
    return STATUS_SUCCESS;
}

NTSTATUS KivrelTouchEvtDeviceD0Entry(WDFDEVICE device, WDF_POWER_DEVICE_STATE previous)
{
    PDEVICE_CONTEXT ctx = DeviceGetContext(device);
    KTRACE(TRACE_INFO, "-->KivrelTouchEvtEvtDeviceD0Entry - coming from %s", PowerStateName(previous));
    ctx->InD0 = 1;
    KTRACE(TRACE_INFO, "ImageEvent =0X%p", ctx->ImageEvent.load());
    HANDLE thread = KivrelCaptureThreadHandle(ctx);
    if (!deep(previous) && thread != INVALID_HANDLE_VALUE) {
        // A read the paused thread issued meanwhile waits at the stopped
        // pipe: it is cancelled, and the thread goes on with a new pass.
        KTRACE(TRACE_INFO, "CaptureThreadHandle =%p", thread);
        BOOLEAN cancelled = g_VendorDriver.KivrelCancelBulkRequest(ctx);
        KTRACE(TRACE_INFO, "Bulk request is cancelled ?? %s ", cancelled ? "YES" : "NO");
    }
    if (!deep(previous)) {
        // Always let go: a pause taken for a thread whose handle has since
        // been closed must not hold the next capture thread.
        DWORD paused = kv_pause_gate_resume(ctx->CapturePause);
        KTRACE(TRACE_INFO, "cnt_resume =%d", static_cast<int>(paused));
    }
    if (!deep(previous) || !ctx->TlsEnabled)
        return STATUS_SUCCESS;
    // Coming back from a deep sleep after a key exchange succeeded: the
    // sensor lost its session, so the channel is keyed again with a new key.
    KTRACE(TRACE_INFO, "DO Key exchange ..");
    // The framework starts the USB targets only after D0 entry returns; the
    // exchange needs them now.
    WdfIoTargetStart(WdfUsbTargetDeviceGetIoTarget(ctx->UsbDevice));
    StartUsbPipes(ctx);
    int errCode = -1;
    int32_t result = TLS_KeyExchangeOnResume(&ctx->TlsChannel, &errCode);
    ctx->ResumedFromD3 = 1;
    KTRACE(TRACE_INFO, "Key exchange DONE.. <==========================================================");
    return static_cast<NTSTATUS>(result);
}

void KivrelTouchEvtDeviceSelfManagedIoFlush(WDFDEVICE device)
{
    KivrelUsbIoctlGetInterruptMessage(device, STATUS_DEVICE_REMOVED);
}

NTSTATUS KivrelTouchSetPowerPolicy(WDFDEVICE device)
{
    WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS idle;
    WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS_INIT(&idle, IdleUsbSelectiveSuspend);
    idle.DxState = PowerDeviceMaximum;
    idle.IdleTimeout = 5000;
    idle.UserControlOfIdleSettings = IdleAllowUserControl;
    idle.IdleTimeoutType = SystemManagedIdleTimeoutWithHint;
    NTSTATUS status = WdfDeviceAssignS0IdleSettings(device, &idle);
    if (!NT_SUCCESS(status))
        KTRACE(TRACE_ERROR, "WdfDeviceSetPowerPolicyS0IdlePolicy failed %x", status);
    return status;
}
