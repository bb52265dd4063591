// The device-control dispatcher: holds the device in D0 for each request and
// routes the code to a handler of the vendor operation table, or serves the
// USB utility codes itself.
#include "sensor_commands.h"

namespace {

// The device type fills the upper 16 bits of a control code, so route compares code >> 16 with
// this value: 0x00440004 >> 16 gives 0x44.
constexpr ULONG kBiometricType = 0x44;
// Keeps bits 2 to 13, the function field of a control code, and drops the method bits below and
// the access bits above. The field is not shifted down, so function 1 is traced as 0x4.
constexpr ULONG kBiometricFunctionMask = 0x3FFC;

// A board request of the utility codes: a vendor request to the device with
// at most one data byte, 5 seconds at most.
NTSTATUS board_request(PDEVICE_CONTEXT ctx, UCHAR request, PUCHAR byte, bool device_to_host)
{
    // The length follows from the pointer: a null byte sends a request of length 0, which is how
    // ReenumerateDevice uses it.
    return SendCmdToFirmware(ctx->UsbDevice, request, byte, byte ? 1 : 0,
                             device_to_host ? KIVREL_DIR_IN : KIVREL_DIR_OUT);
}

// A board request with its trace texts: buffer too small, failure, success.
struct board_texts {
    UCHAR request;
    const char* too_small;
    const char* failed;
    // This text and `failed` are handed to KTRACE as the format itself, so each must hold exactly
    // one conversion for a 32-bit value. `too_small` is printed through "%s" and has no such
    // limit.
    const char* mask;
};

const board_texts kBarGraph = {0xD7, "User's output buffer is too small for this IOCTL, expecting an BAR_GRAPH_STATE",
                             "GetBarGraphState: Failed to GetBarGraphState - 0x%x \n",
                             "GetBarGraphState: LED mask is 0x%x"};
const board_texts kSwitches = {0xD6, "User's output buffer is too small for this IOCTL, expecting a SWITCH_STATE",
                             "GetSwitchState: Failed to Get switches - 0x%x", "GetSwitchState: Switch mask is 0x%x"};
const board_texts kSevenSegment = {0xD4, "User's output buffer is too small for this IOCTL, expecting an UCHAR",
                                 "GetSevenSegmentState: Failed to get 7 Segment state - 0x%x",
                                 "GetSevenSegmentState: 7 Segment mask is 0x%x"};

// Reads one state byte from the device straight into the request's output buffer. The transfer is
// synchronous, so the request is completed before this returns, on every path.
void get_board_state(PDEVICE_CONTEXT ctx, WDFREQUEST request, const board_texts& what)
{
    void* out = nullptr;
    NTSTATUS status = WdfRequestRetrieveOutputBuffer(request, 1, &out, nullptr);
    if (!NT_SUCCESS(status)) {
        KTRACE(TRACE_ERROR, "%s", what.too_small);
        WdfRequestCompleteWithInformation(request, status, 0);
        return;
    }
    auto* byte = static_cast<UCHAR*>(out);
    *byte = 0;
    status = board_request(ctx, what.request, byte, true);
    if (NT_SUCCESS(status))
        KTRACE(TRACE_INFO, what.mask, *byte);
    else
        KTRACE(TRACE_ERROR, what.failed, status);
    // The request code tells the table entries apart here; only the seven-segment read (0xD4) gets
    // the extra exit line.
    if (what.request == kSevenSegment.request)
        KTRACE(TRACE_VERBOSE, "GetSetSevenSegmentState: Exit");
    // Completion comes last because the output buffer may not be touched after it, and the trace
    // above still reads the byte. A failed transfer reports 0 bytes, so the caller gets no stale
    // value.
    WdfRequestCompleteWithInformation(request, status, NT_SUCCESS(status) ? 1 : 0);
}

const board_texts kSetBarGraph = {0xD8, "User's input buffer is too small for this IOCTL, expecting an BAR_GRAPH_STATE",
                                "SetBarGraphState: Failed - 0x%x ", "SetBarGraphState: LED mask is 0x%x"};
const board_texts kSetSevenSegment = {0xDB, "User's input buffer is too small for this IOCTL, expecting an UCHAR",
                                    "SetSevenSegmentState: Failed to set 7 Segment state - 0x%x",
                                    "SetSevenSegmentState: 7 Segment mask is 0x%x"};

// The counterpart of get_board_state: takes one byte from the caller and sends it to the device.
// Input beyond the first byte is ignored.
void set_board_state(PDEVICE_CONTEXT ctx, WDFREQUEST request, const board_texts& what)
{
    void* in = nullptr;
    NTSTATUS status = WdfRequestRetrieveInputBuffer(request, 1, &in, nullptr);
    if (!NT_SUCCESS(status)) {
        KTRACE(TRACE_ERROR, "%s", what.too_small);
        WdfRequestCompleteWithInformation(request, status, 0);
        return;
    }
    // The local copy gives the transfer a buffer of its own and leaves the request's input
    // untouched.
    UCHAR byte = *static_cast<UCHAR*>(in);
    status = board_request(ctx, what.request, &byte, false);
    if (NT_SUCCESS(status))
        KTRACE(TRACE_INFO, what.mask, byte);
    else
        KTRACE(TRACE_ERROR, what.failed, status);
    WdfRequestCompleteWithInformation(request, status, 0);
}

NTSTATUS ReenumerateDevice(PDEVICE_CONTEXT ctx)
{
    NTSTATUS status = board_request(ctx, 0xDA, nullptr, false);
    if (!NT_SUCCESS(status))
        KTRACE(TRACE_ERROR, "ReenumerateDevice: Failed to Reenumerate - 0x%x", status);
    return status;
}

// Works in two steps: ask for the descriptor's size, then fetch the descriptor into the caller's
// buffer. The caller gets the whole descriptor or an error, never a part.
void get_config_descriptor(PDEVICE_CONTEXT ctx, WDFREQUEST request)
{
    USHORT length = 0;
    NTSTATUS status = WdfUsbTargetDeviceRetrieveConfigDescriptor(ctx->UsbDevice, nullptr, &length);
    // With a null buffer the expected answer is STATUS_BUFFER_TOO_SMALL, which means that `length`
    // now holds the size. Any other status ends the request here.
    if (status != STATUS_BUFFER_TOO_SMALL) {
        KTRACE(TRACE_ERROR, "WdfUsbTargetDeviceRetrieveConfigDescriptor failed 0x%x", status);
        WdfRequestCompleteWithInformation(request, status, 0);
        return;
    }
    void* out = nullptr;
    // `length` is the minimum size: for a 32-byte descriptor, a 31-byte output buffer fails here
    // and nothing is copied.
    status = WdfRequestRetrieveOutputBuffer(request, length, &out, nullptr);
    if (!NT_SUCCESS(status)) {
        KTRACE(TRACE_ERROR, "WdfRequestRetrieveOutputBuffer failed 0x%x", status);
        WdfRequestCompleteWithInformation(request, status, 0);
        return;
    }
    status = WdfUsbTargetDeviceRetrieveConfigDescriptor(ctx->UsbDevice, out, &length);
    if (!NT_SUCCESS(status))
        KTRACE(TRACE_ERROR, "WdfUsbTargetDeviceRetrieveConfigDescriptor failed 0x%x", status);
    WdfRequestCompleteWithInformation(request, status, NT_SUCCESS(status) ? length : 0);
}

// Serves a USB utility code; false when the code is none of them.
bool utility_code(PDEVICE_CONTEXT ctx, WDFREQUEST request, ULONG code)
{
    NTSTATUS status;
    switch (code) {
    case IOCTL_KIVRELUSB_GET_CONFIG_DESCRIPTOR:
        get_config_descriptor(ctx, request);
        return true;
    case IOCTL_KIVRELUSB_GET_BAR_GRAPH_DISPLAY:
        get_board_state(ctx, request, kBarGraph);
        return true;
    case IOCTL_KIVRELUSB_READ_SWITCHES:
        get_board_state(ctx, request, kSwitches);
        return true;
    case IOCTL_KIVRELUSB_GET_7_SEGMENT_DISPLAY:
        get_board_state(ctx, request, kSevenSegment);
        return true;
    case IOCTL_KIVRELUSB_GET_INTERRUPT_MESSAGE:
        // A successful forward passes the request to the queue, where it waits without being
        // completed here. Only a failed forward leaves it with this function, which must then
        // complete it.
        status = WdfRequestForwardToIoQueue(request, ctx->InterruptMessageQueue);
        if (!NT_SUCCESS(status))
            WdfRequestCompleteWithInformation(request, status, 0);
        return true;
    case IOCTL_KIVRELUSB_RESET_DEVICE:
        // The reset runs while the arguments are evaluated, so the request completes only after it
        // has finished, with its status.
        WdfRequestCompleteWithInformation(request, ResetDevice(ctx->WdfDevice), 0);
        return true;
    case IOCTL_KIVRELUSB_REENUMERATE_DEVICE:
        WdfRequestCompleteWithInformation(request, ReenumerateDevice(ctx), 0);
        return true;
    case IOCTL_KIVRELUSB_SET_BAR_GRAPH_DISPLAY:
        set_board_state(ctx, request, kSetBarGraph);
        return true;
    case IOCTL_KIVRELUSB_SET_7_SEGMENT_DISPLAY:
        set_board_state(ctx, request, kSetSevenSegment);
        return true;
    // Counts as served although it is refused, so route adds no trace lines for an unsupported
    // code.
    case IOCTL_KIVRELUSB_REFUSED:
        WdfRequestCompleteWithInformation(request, STATUS_INVALID_DEVICE_REQUEST, 0);
        return true;
    default:
        return false;
    }
}

// Tries the exact standard codes first, then the private biometric codes, then the USB utility
// codes, and refuses the rest. Each request must leave through exactly one of these paths, since
// completing it twice or not at all breaks the framework's contract.
void route(WDFQUEUE queue, WDFREQUEST request, ULONG code, PDEVICE_CONTEXT ctx)
{
    const VENDOR_DRIVER* vendor = &g_VendorDriver;
    switch (code) {
    case IOCTL_BIOMETRIC_GET_ATTRIBUTES:
        vendor->OnGetAttributes(request);
        return;
    case IOCTL_BIOMETRIC_RESET:
        vendor->OnReset(queue, request);
        return;
    case IOCTL_BIOMETRIC_CALIBRATE:
        vendor->OnCalibrate(request);
        return;
    case IOCTL_BIOMETRIC_GET_SENSOR_STATUS:
        vendor->OnGetSensorStatus(request);
        return;
    case IOCTL_BIOMETRIC_CAPTURE_DATA:
        vendor->OnCaptureData(queue, request);
        return;
    case IOCTL_BIOMETRIC_UPDATE_FIRMWARE:
        vendor->OnUpdateFirmware(queue, request);
        return;
    case IOCTL_BIOMETRIC_GET_SUPPORTED_ALGORITHMS:
        vendor->OnGetSupportedAlgorithms(request);
        return;
    case IOCTL_BIOMETRIC_GET_INDICATOR:
        vendor->OnGetIndicator(request);
        return;
    case IOCTL_BIOMETRIC_SET_INDICATOR:
        vendor->OnSetIndicator(request);
        return;
    default:
        break;
    }
    bool biometric = (code >> 16) == kBiometricType;
    // All the vendor bits must be set, not just some of them; a biometric code with only part of
    // them falls through to the refusal below.
    if (biometric && (code & IOCTL_BIOMETRIC_VENDOR) == IOCTL_BIOMETRIC_VENDOR) {
        KTRACE(TRACE_INFO, "Biometric code is 0x%x", code & kBiometricFunctionMask);
        vendor->OnControlUnit(queue, request, code);
        return;
    }
    if (!biometric && utility_code(ctx, request, code))
        return;
    if (biometric)
        KTRACE(TRACE_INFO, "Biometric code is 0x%x", code & kBiometricFunctionMask);
    else
        KTRACE(TRACE_ERROR, "Legacy control units not supported by the driver.");
    KTRACE(TRACE_ERROR, "Unsupported IOCTL - 0x%x.", code);
    WdfRequestCompleteWithInformation(request, STATUS_INVALID_DEVICE_REQUEST, 0);
}

} // namespace

// The two unnamed lengths are not needed, because the handlers check sizes when they retrieve
// their buffers.
void KivrelTouchEvtIoDeviceControl(WDFQUEUE queue, WDFREQUEST request, size_t, size_t, ULONG code)
{
    KTRACE(TRACE_VERBOSE, " -->");
    WDFDEVICE device = WdfIoQueueGetDevice(queue);
    PDEVICE_CONTEXT ctx = DeviceGetContext(device);
    // TRUE makes the call wait until the device is in D0, so handlers can start USB transfers at
    // once. The result is kept because only a successful call may be balanced by
    // WdfDeviceResumeIdle.
    bool held = NT_SUCCESS(WdfDeviceStopIdle(device, TRUE));
    route(queue, request, code, ctx);
    // The reference covers only the call to route. By now the request may be completed or owned by
    // a queue or thread, so only the device is used from here on.
    if (held)
        WdfDeviceResumeIdle(device);
    KTRACE(TRACE_VERBOSE, "<-- KivrelTouchEvtIoDeviceControl ends");
}
