// Power callbacks and the idle policy. A light sleep (D1, D2) pauses the
// capture, a deep one (D3 and beyond) abandons it, and the return from it
// keys the TLS channel again. The capture thread is hooked in with the
// capture.
#include "sensor_commands.h"

namespace {

bool deep(WDF_POWER_DEVICE_STATE state) { return state >= WdfPowerDeviceD3; }

} // namespace

NTSTATUS KivrelTouchEvtDeviceD0Exit(WDFDEVICE device, WDF_POWER_DEVICE_STATE target)
{
    PDEVICE_CONTEXT ctx = DeviceGetContext(device);
    KTRACE(TRACE_INFO, "-->KivrelTouchEvtDeviceD0Exit - moving to %s", PowerStateName(target));
    KTRACE(TRACE_INFO, "ImageEvent =0X%p", ctx->ImageEvent);
    KTRACE(TRACE_INFO, "CaptureThread =0X%p", ctx->CaptureThreadHandle);
    g_VendorDriver.KivrelSetCancelFlag(ctx, deep(target) ? 1 : 0);
    BOOLEAN cancelled = g_VendorDriver.KivrelCancelBulkRequest(ctx);
    KTRACE(TRACE_INFO, "Bulk request is cancelled ?? %s ", cancelled ? "YES" : "NO");
    return STATUS_SUCCESS;
}

NTSTATUS KivrelTouchEvtDeviceD0Entry(WDFDEVICE device, WDF_POWER_DEVICE_STATE previous)
{
    PDEVICE_CONTEXT ctx = DeviceGetContext(device);
    KTRACE(TRACE_INFO, "-->KivrelTouchEvtEvtDeviceD0Entry - coming from %s", PowerStateName(previous));
    KTRACE(TRACE_INFO, "ImageEvent =0X%p", ctx->ImageEvent);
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
