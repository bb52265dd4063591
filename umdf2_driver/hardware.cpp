// Hardware preparation and release: the USB target, the interface and its
// pipes, and the road to a ready sensor (firmware version, geometry,
// capture header, frame buffer, the display listener and the TLS channel's
// server object), the firmware-update roads (firmware_update.h), and the
// release.
#include <cstring>

#include "common/eventlog.h"
#include "firmware_update.h"
#include "sensor_commands.h"

namespace {

// prepare_sensor writes this pair as its last step, once the frame buffer exists, and then reads
// the same register back.
constexpr ULONG kStartupRegister = 0xFF00002C;
constexpr ULONG kStartupValue = 0x303;

const char* yes_no(ULONG traits, ULONG bit) { return (traits & bit) ? "TRUE" : "FALSE"; }

// A failed query leaves the traits at 0 and does not stop the start: the device then counts as
// unable to wake the system, and the power policy step is skipped.
void read_traits(PDEVICE_CONTEXT ctx)
{
    WDF_USB_DEVICE_INFORMATION info;
    WDF_USB_DEVICE_INFORMATION_INIT(&info);
    if (!NT_SUCCESS(WdfUsbTargetDeviceRetrieveInformation(ctx->UsbDevice, &info))) {
        ctx->UsbDeviceTraits = 0;
        return;
    }
    KTRACE(TRACE_INFO, "IsDeviceHighSpeed: %s", yes_no(info.Traits, WDF_USB_DEVICE_TRAIT_AT_HIGH_SPEED));
    KTRACE(TRACE_INFO, "IsDeviceSelfPowered: %s", yes_no(info.Traits, WDF_USB_DEVICE_TRAIT_SELF_POWERED));
    KTRACE(TRACE_INFO, "IsDeviceRemoteWakeable: %s", yes_no(info.Traits, WDF_USB_DEVICE_TRAIT_REMOTE_WAKE_CAPABLE));
    ctx->UsbDeviceTraits = info.Traits;
}

// Sorts the pipes by type and direction, not by index, so their order in the descriptor does not
// matter. A kind the interface lacks leaves its field in the context as it was.
void take_pipes(PDEVICE_CONTEXT ctx, WDFUSBINTERFACE usb_interface)
{
    BYTE count = WdfUsbInterfaceGetNumConfiguredPipes(usb_interface);
    KTRACE(TRACE_INFO, "numberConfiguredPipes is %d", count);
    for (BYTE index = 0; index < count; index++) {
        WDF_USB_PIPE_INFORMATION info;
        WDF_USB_PIPE_INFORMATION_INIT(&info);
        WDFUSBPIPE pipe = WdfUsbInterfaceGetConfiguredPipe(usb_interface, index, &info);
        if (!pipe)
            continue;
        // Without this the framework refuses a read whose buffer is not a multiple of the
        // endpoint's maximum packet size, and the update protocol reads short answers.
        WdfUsbTargetPipeSetNoMaximumPacketSizeCheck(pipe);
        if (info.PipeType == WdfUsbPipeTypeInterrupt) {
            ctx->InterruptPipe = pipe;
            KTRACE(TRACE_INFO, "Interrupt Pipe is 0x%p", static_cast<void*>(pipe));
        } else if (info.PipeType == WdfUsbPipeTypeBulk && WdfUsbTargetPipeIsInEndpoint(pipe)) {
            ctx->BulkReadPipe = pipe;
            KTRACE(TRACE_INFO, "BulkInput Pipe is 0x%p", static_cast<void*>(pipe));
        } else if (info.PipeType == WdfUsbPipeTypeBulk && WdfUsbTargetPipeIsOutEndpoint(pipe)) {
            ctx->BulkWritePipe = pipe;
            KTRACE(TRACE_INFO, "BulkOutput Pipe is 0x%p", static_cast<void*>(pipe));
        }
    }
}

// The ready road: geometry, capture header, frame buffer, availability and
// the start-up register.
void prepare_sensor(PDEVICE_CONTEXT ctx)
{
    const VENDOR_DRIVER* vendor = ctx->VendorDriver;
    // The result of the read below is not looked at, so bytes it does not fill count as zero when
    // the image size is derived.
    memset(ctx->SensorInfo, 0, sizeof ctx->SensorInfo);
    vendor->KivrelGetSensorInfo(ctx->UsbDevice, ctx->SensorInfo, sizeof ctx->SensorInfo);
    ctx->ImageSize = KivrelImageSizeFromSensorInfo(ctx->SensorInfo);
    KTRACE(TRACE_INFO, "ImageSize = %d", static_cast<int>(ctx->ImageSize));
    vendor->KivrelInitCaptureHeader(ctx);
    // The buffer has room for five frames: an ImageSize of 10000 takes 50000 bytes. A size of 0
    // allocates nothing and the start goes on. Release-hardware frees the buffer.
    if (ctx->ImageSize != 0)
        ctx->ImageBuffer = static_cast<PUCHAR>(pt_malloc(ctx->ImageSize * 5));
    ULONG available = 0;
    // The answer is only traced; an unavailable sensor does not end the start.
    vendor->KivrelCheckDeviceAvailable(ctx->UsbDevice, &available);
    KTRACE(TRACE_INFO, available ? "Device is  AVAILABLE" : "Device is NOT AVAILABLE");
    vendor->KivrelWriteReg(ctx->UsbDevice, kStartupRegister, kStartupValue);
    ULONG value = 0;
    vendor->KivrelReadReg(ctx->UsbDevice, kStartupRegister, &value);
}

// The update interface: the firmware is written, nothing else is prepared.
NTSTATUS write_firmware(PDEVICE_CONTEXT ctx)
{
    // Must come first: it creates the protocol record that the next two calls work through.
    NTSTATUS status = IAP_Init(ctx);
    if (!NT_SUCCESS(status)) {
        KTRACE(TRACE_ERROR, "failed to call IAP_Init st = 0x%x", status);
        return status;
    }
    // Despite its name this reads no version: it runs the checksum query as a link check, and a
    // failure stops the update before anything is written.
    status = IAP_GetFWVersion(ctx);
    if (!NT_SUCCESS(status)) {
        KTRACE(TRACE_ERROR, "failed to call IAP_GetFWVersion st = 0x%x", status);
        return status;
    }
    // Also fails when no image was due. With "FirmwareUpdate" at 0xA0 only the end frame goes out
    // and STATUS_UNSUCCESSFUL comes back, so prepare-hardware fails in this mode.
    status = IAP_WriteFW(ctx);
    if (!NT_SUCCESS(status))
        KTRACE(TRACE_ERROR, "failed to call IAP_WriteFW st = 0x%x", status);
    return status;
}

} // namespace

// Tries interface 0, then 1, and stops at the first that leaves both bulk pipes set; an interrupt
// pipe is not required. Which one it was tells the mode: index 1 is the update interface, and
// isIAPMode sends prepare-hardware down the write road.
NTSTATUS SelectInterfaces(WDFDEVICE device)
{
    PDEVICE_CONTEXT ctx = DeviceGetContext(device);
    for (UCHAR index = 0; index < 2; index++) {
        WDFUSBINTERFACE usb_interface = WdfUsbTargetDeviceGetInterface(ctx->UsbDevice, index);
        if (!usb_interface) {
            KTRACE(TRACE_ERROR, "WdfUsbTargetDeviceGetInterface 0 failed %!STATUS! ", STATUS_UNSUCCESSFUL);
            return STATUS_UNSUCCESSFUL;
        }
        ctx->UsbInterface = usb_interface;
        take_pipes(ctx, usb_interface);
        if (ctx->BulkReadPipe && ctx->BulkWritePipe) {
            KTRACE(TRACE_INFO, "Interface[%d] is configured", index);
            if (index == 1) {
                ctx->isIAPMode = 1;
                KTRACE(TRACE_INFO, "device is in IAP mode");
            }
            return STATUS_SUCCESS;
        }
        KTRACE(TRACE_WARNING, "Interface[%d] Device is not configured properly %!STATUS!", index,
               STATUS_INVALID_DEVICE_STATE);
    }
    return STATUS_INVALID_DEVICE_STATE;
}

// Ends in one of three ways: the firmware write in the update interface, the switch into update
// mode, or a ready sensor. Only the last sets HardwareReady.
NTSTATUS KivrelTouchEvtDevicePrepareHardware(WDFDEVICE device, WDFCMRESLIST, WDFCMRESLIST)
{
    PDEVICE_CONTEXT ctx = DeviceGetContext(device);
    NTSTATUS status = STATUS_SUCCESS;
    // The USB target outlives release-hardware, so a repeated prepare uses the one it has.
    if (!ctx->UsbDevice) {
        status = WdfUsbTargetDeviceCreate(device, WDF_NO_OBJECT_ATTRIBUTES, &ctx->UsbDevice);
        if (!NT_SUCCESS(status)) {
            KTRACE(TRACE_ERROR, "WdfUsbTargetDeviceCreate failed with Status code %!STATUS!", status);
            return status;
        }
    }
    read_traits(ctx);
    bool remote_wake = (ctx->UsbDeviceTraits & WDF_USB_DEVICE_TRAIT_REMOTE_WAKE_CAPABLE) != 0;
    status = SelectInterfaces(device);
    if (!NT_SUCCESS(status)) {
        KTRACE(TRACE_ERROR, "SelectInterfaces failed 0x%x", status);
        return status;
    }
    ctx->VendorDriver = &g_VendorDriver;
    if (ctx->isIAPMode)
        return write_firmware(ctx);
    KTRACE(TRACE_INFO, "isIAPMode = %d", static_cast<int>(ctx->isIAPMode));
    // Byte 3 is the leading number: {0, 4, 0, 2} is shown as 2.0.4.0.
    UCHAR version[4] = {};
    ctx->VendorDriver->KivrelGetFwVersion(ctx->UsbDevice, version);
    KTRACE(TRACE_INFO, "====> DevFwVersion = %d.%d.%d.%d", version[3], version[2], version[1], version[0]);
    EventLogMsg(EVENTLOG_INFORMATION_TYPE,
                "EventData:{\r\n   EventID: 4311\r\n\tMessage: The current firmware version is %d.%d.%d.%d,\r\n}\r\n",
                version[3], version[2], version[1], version[0]);
    // Ask once per start: a yes is recorded as a try, and asking again from the same device
    // version would get a no.
    if (KivrelUpdateWanted(version)) {
        KTRACE(TRACE_INFO, "Ready to jump to IAP");
        return ctx->VendorDriver->KivrelJumpToIap(ctx);
    }
    KTRACE(TRACE_INFO, "Firmware update function is prohibit");
    if (remote_wake) {
        status = KivrelTouchSetPowerPolicy(device);
        if (!NT_SUCCESS(status)) {
            KTRACE(TRACE_ERROR, "KivrelTouchSetPowerPolicy failed  %!STATUS!", status);
            return status;
        }
    }
    prepare_sensor(ctx);
    KTRACE(TRACE_INFO, "Call CreateListenDisplayEvent");
    CreateListenDisplayEvent(ctx);
    ctx->TlsChannel.image_size = ctx->ImageSize;
    status = TLS_Setup(&ctx->TlsChannel);
    if (!NT_SUCCESS(status)) {
        KTRACE(TRACE_ERROR, "failed to call  SetupTLS");
        return status;
    }
    // Set last and under the lock, so that whoever checks the flag with the lock held finds the
    // frame buffer step and the channel setup finished.
    EnterCriticalSection(&ctx->PendingRequestLock);
    ctx->HardwareReady = TRUE;
    LeaveCriticalSection(&ctx->PendingRequestLock);
    return status;
}

NTSTATUS KivrelTouchEvtDeviceReleaseHardware(WDFDEVICE device, WDFCMRESLIST)
{
    PDEVICE_CONTEXT ctx = DeviceGetContext(device);
    EventLogMsg(EVENTLOG_INFORMATION_TYPE, "Release Hardware");
    KTRACE(TRACE_VERBOSE, "--> EvtDeviceReleaseHardware");
    // A pending capture completes first; then the capture thread is
    // cancelled and joined before the channel and the frame buffer go.
    KivrelEndCaptureThread(ctx);
    TLS_Release(&ctx->TlsChannel);
    pt_free(ctx->ImageBuffer);
    // A later prepare that gets an image size of 0 allocates nothing, and must not find the freed
    // pointer here.
    ctx->ImageBuffer = nullptr;
    CloseListenDisplayEvent(ctx);
    // Cancels the requests still waiting and turns new ones away until the queue is started again.
    // With no callback given, it does not wait for the purge to finish.
    WdfIoQueuePurge(ctx->InterruptMessageQueue, nullptr, nullptr);
    return STATUS_SUCCESS;
}
