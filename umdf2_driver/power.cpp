// Power callbacks and the idle policy. A light sleep (D1, D2) pauses the
// capture, a deep one (D3 and beyond) abandons it; the capture thread and
// the key exchange after D3 are hooked in with the capture and the secure
// channel.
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
    return STATUS_SUCCESS;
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
