// The sensor command set: each operation is one or two vendor commands
// framed by SendCmdToFirmware. Multi-byte payloads are little-endian.
#include <cstring>

#include "le_bytes.h"
#include "sensor_commands.h"

namespace {

// A one-byte state command with the caller's buffer; the state is traced
// after a success under the given name.
NTSTATUS state_command(WDFUSBDEVICE usb, UCHAR code, PUCHAR buffer, ULONG length, const char* name)
{
    // The state comes back in the caller's buffer. A null or empty buffer does not stop the
    // command: it only skips the trace below, which reads buffer[0].
    NTSTATUS status = SendCmdToFirmware(usb, code, buffer, length, KIVREL_DIR_IN);
    if (NT_SUCCESS(status) && buffer && length)
        KTRACE(TRACE_INFO, "state %s =0x%x", name, buffer[0]);
    return status;
}

} // namespace

// Sends one 8-byte payload, address first and value second: address 0x1234 with value 1 goes out
// as 34 12 00 00 01 00 00 00.
NTSTATUS KivrelWriteReg(WDFUSBDEVICE usb, ULONG address, ULONG value)
{
    KTRACE(TRACE_INFO, "addr = 0x%x val= 0x%x", address, value);
    UCHAR payload[8];
    put_le32(payload, address);
    put_le32(payload + 4, value);
    return SendCmdToFirmware(usb, FPD_CMD_WRITE_REG, payload, sizeof payload, KIVREL_DIR_OUT);
}

// Reads in two transfers under the same command code: the first tells the sensor the address, the
// second fetches the value. *value is written only when both succeed, so run_read_register presets
// its own to 0.
NTSTATUS KivrelReadReg(WDFUSBDEVICE usb, ULONG address, PULONG value)
{
    PDEVICE_CONTEXT ctx = ContextOfUsbDevice(usb);
    UCHAR payload[4];
    put_le32(payload, address);
    // The lock spans both transfers; otherwise a second caller could send its address in between,
    // and this one would fetch the wrong register's value.
    EnterCriticalSection(&ctx->RegisterLock);
    NTSTATUS status = SendCmdToFirmware(usb, FPD_CMD_READ_REG, payload, sizeof payload, KIVREL_DIR_OUT);
    if (NT_SUCCESS(status)) {
        // The array still holds the address. Clearing it keeps those bytes from being taken for
        // part of the value.
        memset(payload, 0, sizeof payload);
        status = SendCmdToFirmware(usb, FPD_CMD_READ_REG, payload, sizeof payload, KIVREL_DIR_IN);
    }
    LeaveCriticalSection(&ctx->RegisterLock);
    if (NT_SUCCESS(status)) {
        *value = get_le32(payload);
        KTRACE(TRACE_INFO, "val= 0x%x", *value);
    }
    return status;
}

// Asks for four bytes and, if that fails, for two. The buffer must hold four bytes either way,
// because the trace reads all of them, and it should arrive zeroed, as in run_fw_version: after
// the short form, 34 12 then reads as 0x1234.
NTSTATUS KivrelGetFwVersion(WDFUSBDEVICE usb, PUCHAR version4)
{
    NTSTATUS status = SendCmdToFirmware(usb, FPD_CMD_GET_FW_VERSION, version4, 4, KIVREL_DIR_IN);
    if (!NT_SUCCESS(status))
        status = SendCmdToFirmware(usb, FPD_CMD_GET_FW_VERSION, version4, 2, KIVREL_DIR_IN);
    if (NT_SUCCESS(status))
        KTRACE(TRACE_INFO, "val= 0x%x", get_le32(version4));
    return status;
}

NTSTATUS KivrelResetSensor(WDFUSBDEVICE usb, PUCHAR buffer, ULONG length)
{
    return SendCmdToFirmware(usb, FPD_CMD_RESET, buffer, length, KIVREL_DIR_IN);
}

// The length decides how much of the answer is requested; run_sensor_type picks byte 12, so it
// needs at least 13 and asks for 16.
NTSTATUS KivrelGetSensorInfo(WDFUSBDEVICE usb, PUCHAR buffer, ULONG length)
{
    return SendCmdToFirmware(usb, FPD_CMD_GET_SENSOR_INFO, buffer, length, KIVREL_DIR_IN);
}

// The status tells whether the command went through, not whether the sensor is ready: an answer
// other than 0xAA gives success with *ready 0. After a failure *ready is untouched, so callers
// preset it.
NTSTATUS KivrelCheckDeviceReady(WDFUSBDEVICE usb, PULONG ready)
{
    UCHAR state = 0;
    NTSTATUS status = SendCmdToFirmware(usb, FPD_CMD_CHECK_READY, &state, 1, KIVREL_DIR_IN);
    if (NT_SUCCESS(status)) {
        KTRACE(TRACE_INFO, "state Val =0x%x", state);
        *ready = state == kSensorAnswerAvailable ? 1 : 0;
    }
    return status;
}

NTSTATUS KivrelCheckDeviceAvailable(WDFUSBDEVICE usb, PULONG available)
{
    UCHAR state = 0;
    NTSTATUS status = SendCmdToFirmware(usb, FPD_CMD_CHECK_AVAILABLE, &state, 1, KIVREL_DIR_IN);
    if (!NT_SUCCESS(status))
        return status;
    KTRACE(TRACE_INFO, "state Val =0x%x", state);
    if (state == kSensorAnswerAvailable) {
        *available = 1;
        return status;
    }
    *available = 0;
    // An unavailable sensor is also sent the readiness command. Its answer reaches only the trace,
    // and its status is dropped, so the caller still gets the status of the availability command.
    ULONG ignored = 0;
    KivrelCheckDeviceReady(usb, &ignored);
    return status;
}

NTSTATUS KivrelSetSensorCalibration(WDFUSBDEVICE usb, PUCHAR byte)
{
    return SendCmdToFirmware(usb, FPD_CMD_SET_CALIBRATION, byte, 1, KIVREL_DIR_OUT);
}

// The four answer bytes are only traced; the caller learns nothing but the status.
NTSTATUS KivrelPreSetDetectArg(WDFUSBDEVICE usb)
{
    UCHAR answer[4] = {};
    NTSTATUS status = SendCmdToFirmware(usb, FPD_CMD_PRESET_DETECT_ARG, answer, sizeof answer, KIVREL_DIR_IN);
    if (NT_SUCCESS(status))
        KTRACE(TRACE_INFO, "state sensor_res =0x%x", get_le32(answer));
    return status;
}

NTSTATUS KivrelDetectFinger(WDFUSBDEVICE usb, PUCHAR buffer, ULONG length)
{
    return state_command(usb, FPD_CMD_DETECT_FINGER, buffer, length, "pFingerState");
}

NTSTATUS KivrelCancelCapture(WDFUSBDEVICE usb, PUCHAR buffer, ULONG length)
{
    return state_command(usb, FPD_CMD_CANCEL_CAPTURE, buffer, length, "pCancelCaptureState");
}

NTSTATUS KivrelCompleteCapture(WDFUSBDEVICE usb, PUCHAR buffer, ULONG length)
{
    return state_command(usb, FPD_CMD_COMPLETE_CAPTURE, buffer, length, "pCompleteCaptureState");
}

// Fills the caller's four bytes and also caches the value in the context, where run_capture_time
// reads it without asking the sensor. A failed command leaves the earlier cached time in place.
NTSTATUS KivrelGetLastCaptureTime(PDEVICE_CONTEXT ctx, PUCHAR buffer4)
{
    NTSTATUS status = SendCmdToFirmware(ctx->UsbDevice, FPD_CMD_GET_CAPTURE_TIME, buffer4, 4, KIVREL_DIR_IN);
    if (!NT_SUCCESS(status))
        return status;
    ULONG value = get_le32(buffer4);
    KTRACE(TRACE_INFO, "capture time from device, Val= 0x%x", value);
    KTRACE(TRACE_INFO, "capture time from device, Val= %d", static_cast<int>(value));
    ctx->LastCaptureTime = value;
    KTRACE(TRACE_INFO, "store record of capture time from device = 0x%x", value);
    KTRACE(TRACE_INFO, "store record of capture time from device = %d", static_cast<int>(value));
    return status;
}

NTSTATUS KivrelTestPrepareBulkRead(PDEVICE_CONTEXT ctx, ULONG length)
{
    // Only the low 16 bits travel, low byte first, so length must not exceed 0xFFFF: 70000
    // (0x11170) would ask for 0x1170, or 4464 bytes.
    UCHAR payload[2] = {static_cast<UCHAR>(length), static_cast<UCHAR>(length >> 8)};
    // One read of the mode serves both the choice of command and the trace, so the two agree even
    // if the mode changes meanwhile. Only the value 1 selects the detecting command.
    ULONG mode = ctx->DetectMode;
    if (mode == 1) {
        KTRACE(TRACE_INFO, "Send FPD_CMD_GET_WHOLE_IMAGE flag = %d", static_cast<int>(mode));
        return SendCmdToFirmware(ctx->UsbDevice, FPD_CMD_GET_WHOLE_IMAGE, payload, sizeof payload, KIVREL_DIR_OUT);
    }
    KTRACE(TRACE_INFO, "Send FPD_CMD_GET_WHOLE_IMAGE_NO_DETECT flag = %d", static_cast<int>(mode));
    return SendCmdToFirmware(ctx->UsbDevice, FPD_CMD_GET_WHOLE_IMAGE_NO_DETECT, payload, sizeof payload,
                             KIVREL_DIR_OUT);
}

NTSTATUS KivrelJumpToIap(PDEVICE_CONTEXT ctx)
{
    UCHAR answer[4] = {};
    return SendCmdToFirmware(ctx->UsbDevice, FPD_CMD_JUMP_TO_IAP, answer, sizeof answer, KIVREL_DIR_IN);
}

NTSTATUS KivrelGetModuleInfo(PDEVICE_CONTEXT ctx, PUCHAR buffer, ULONG length)
{
    if (!buffer)
        return STATUS_UNSUCCESSFUL;
    // The command carries the length in 16 bits: a longer one would reach
    // the sensor cut to its low bits (1 MiB as 0), and the bulk read would
    // then wait for bytes the sensor was never asked for.
    if (length == 0 || length > KIVREL_MODULE_INFO_MAX) {
        KTRACE(TRACE_ERROR, "module information length %u does not fit the command (1 to %u)", length,
               KIVREL_MODULE_INFO_MAX);
        // This status is distinct from the other failures because run_module_info turns it into
        // E_INVALIDARG, and those into E_FAIL.
        return STATUS_INVALID_BUFFER_SIZE;
    }
    UCHAR payload[2] = {static_cast<UCHAR>(length), static_cast<UCHAR>(length >> 8)};
    NTSTATUS status = SendCmdToFirmware(ctx->UsbDevice, FPD_CMD_GET_MODULE_INFO, payload, sizeof payload,
                                        KIVREL_DIR_OUT);
    if (!NT_SUCCESS(status)) {
        KTRACE(TRACE_ERROR, "failed to call SendCmdToFirmware");
        return status;
    }
    size_t received = 0;
    // The text arrives on the bulk pipe, not in the command's answer, so this read must follow an
    // accepted command and use the same length.
    status = SendBulkTransferSync(ctx, KIVREL_BULK_READ, buffer, length, &received);
    if (!NT_SUCCESS(status))
        KTRACE(TRACE_ERROR, "failed to call SendBulkTransferSync");
    return status;
}

// A zero allow takes one reference that keeps the device from idling; a nonzero one gives one
// back. StopIdleCount tracks the references held, and *count receives its current value on failure
// too.
NTSTATUS KivrelSetUsbSuspend(WDFDEVICE device, UCHAR allow, PUCHAR count)
{
    PDEVICE_CONTEXT ctx = DeviceGetContext(device);
    NTSTATUS status = STATUS_SUCCESS;
    if (allow == 0) {
        // Reserve a place in the 8-bit count first, so that the count never
        // wraps and never names a reference that was not taken.
        UCHAR seen = ctx->StopIdleCount.load();
        // A failed exchange reloads seen, so the limit is tested again against the fresh count
        // before each new attempt.
        do {
            if (seen == 0xFF) {
                status = STATUS_INVALID_DEVICE_REQUEST;
                break;
            }
        } while (!ctx->StopIdleCount.compare_exchange_weak(seen, static_cast<UCHAR>(seen + 1)));
        if (NT_SUCCESS(status)) {
            // TRUE makes the call wait until the device is back in its working state. If it fails,
            // no reference is held and the reserved place is returned.
            status = WdfDeviceStopIdle(device, TRUE);
            if (!NT_SUCCESS(status))
                ctx->StopIdleCount.fetch_sub(1);
        }
    } else {
        UCHAR seen = ctx->StopIdleCount.load();
        // Counting down before resuming lets only one of two callers win the last reference: with
        // a count of 1, the other sees 0 and is refused, so no unmatched WdfDeviceResumeIdle is
        // made.
        do {
            if (seen == 0) {
                status = STATUS_INVALID_DEVICE_REQUEST;
                break;
            }
        } while (!ctx->StopIdleCount.compare_exchange_weak(seen, static_cast<UCHAR>(seen - 1)));
        if (NT_SUCCESS(status))
            WdfDeviceResumeIdle(device);
    }
    *count = ctx->StopIdleCount.load();
    return status;
}

BOOLEAN KivrelCancelBulkRequest(PDEVICE_CONTEXT ctx)
{
    KTRACE(TRACE_VERBOSE, " -->");
    BOOLEAN cancelled = FALSE;
    // Held from the test to the cancel, so the request cannot be cleared by another holder of this
    // lock in between.
    EnterCriticalSection(&ctx->BulkRequestLock);
    if (ctx->BulkRequest) {
        KTRACE(TRACE_INFO, "Cancel BulkRequest");
        // TRUE means that the cancellation was delivered, not that the request has finished; it
        // still completes through its usual path.
        cancelled = WdfRequestCancelSentRequest(ctx->BulkRequest);
    } else {
        KTRACE(TRACE_INFO, "There is no pending BulkRequest to cancel");
    }
    LeaveCriticalSection(&ctx->BulkRequestLock);
    return cancelled;
}
