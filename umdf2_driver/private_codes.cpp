// The driver's private control codes (device type 0x44, vendor functions),
// one table row per code: its buffers with their minimum lengths and the
// text traced when one is missing, and the operation that serves it.
#include <cstring>

#include "image_fetch.h"
#include "le_bytes.h"
#include "sensor_commands.h"

namespace {

enum missing_text { NO_BUFFER, M1, M2, M3 };

struct private_io {
    PDEVICE_CONTEXT ctx;
    WDFDEVICE device;
    UCHAR* in;      // the shared system buffer seen as input, or null
    size_t in_len;
    UCHAR* out;     // the same buffer seen as output
    size_t out_len;
};

// Serves the code: returns the completion status; *information is the byte
// count to complete with.
typedef NTSTATUS private_run(private_io* io, ULONG_PTR* information);

struct private_code {
    ULONG code;
    size_t in_min;     // with in_text NO_BUFFER: no input is retrieved
    missing_text in_text;
    size_t out_min;
    missing_text out_text;
    bool input_first;  // the register codes test their input before their output
    private_run* run;
};

// A buffer length as the 32-bit count the operations take.
ULONG clamp_length(size_t length) { return length > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<ULONG>(length); }

// A device operation that failed becomes E_FAIL with no data.
NTSTATUS done(NTSTATUS status, const private_io* io, ULONG_PTR* information, const char* failure_text)
{
    if (!NT_SUCCESS(status)) {
        if (failure_text)
            KTRACE(TRACE_ERROR, failure_text, status);
        *information = 0;
        return E_FAIL;
    }
    *information = io->out_len;
    return STATUS_SUCCESS;
}

NTSTATUS run_device_ready(private_io* io, ULONG_PTR* information)
{
    ULONG ready = 0;
    NTSTATUS status = io->ctx->VendorDriver->KivrelCheckDeviceReady(io->ctx->UsbDevice, &ready);
    io->out[0] = ready ? 1 : 0;
    *information = io->out_len;
    return status;
}

NTSTATUS run_read_register(private_io* io, ULONG_PTR* information)
{
    ULONG address = get_le32(io->in);
    ULONG value = 0;
    NTSTATUS status = io->ctx->VendorDriver->KivrelReadReg(io->ctx->UsbDevice, address, &value);
    if (NT_SUCCESS(status)) {
        KTRACE(TRACE_INFO, "Read addr: 0x%X, val: 0x%X", address, value);
        put_le32(io->out, value);
    }
    return done(status, io, information, "ReadReg failed. hr=0x%08X");
}

NTSTATUS run_write_register(private_io* io, ULONG_PTR* information)
{
    // The output echoes the 8 input bytes: they share the buffer already.
    ULONG address = get_le32(io->in);
    ULONG value = get_le32(io->in + 4);
    NTSTATUS status = io->ctx->VendorDriver->KivrelWriteReg(io->ctx->UsbDevice, address, value);
    if (NT_SUCCESS(status))
        KTRACE(TRACE_INFO, "Write addr: 0x%X, val: 0x%X", address, value);
    return done(status, io, information, "WriteReg failed. hr=0x%08X");
}

NTSTATUS run_sensor_type(private_io* io, ULONG_PTR* information)
{
    UCHAR info[16] = {};
    NTSTATUS status = io->ctx->VendorDriver->KivrelGetSensorInfo(io->ctx->UsbDevice, info, sizeof info);
    if (NT_SUCCESS(status)) {
        io->out[0] = info[12];
        KTRACE(TRACE_INFO, "sensor type: %d", info[12]);
    }
    return done(status, io, information, "GetSensorInfo failed. hr=0x%08X");
}

NTSTATUS run_fw_version(private_io* io, ULONG_PTR* information)
{
    UCHAR version[4] = {};
    NTSTATUS status = io->ctx->VendorDriver->KivrelGetFwVersion(io->ctx->UsbDevice, version);
    if (NT_SUCCESS(status)) {
        memcpy(io->out, version, sizeof version);
        KTRACE(TRACE_INFO, "FW Version: 0x%X", get_le32(version));
    }
    return done(status, io, information, "GetFwVersion failed. hr=0x%08X");
}

NTSTATUS run_detect_mode(private_io* io, ULONG_PTR* information)
{
    UCHAR mode = io->in[0];
    io->ctx->VendorDriver->KivrelSetDetectMode(io->ctx, mode ? 1 : 0);
    KTRACE(TRACE_INFO, "get frame %s detect mode", mode ? "with" : "without");
    *information = io->out_len;
    return STATUS_SUCCESS;
}

NTSTATUS run_calibration(private_io* io, ULONG_PTR* information)
{
    UCHAR byte = io->in[0];
    KTRACE(TRACE_INFO, "set senosr %s calibration", byte ? "with" : "without");
    NTSTATUS status = io->ctx->VendorDriver->KivrelSetSensorCalibration(io->ctx->UsbDevice, &byte);
    if (status < 0)
        return done(status, io, information, "SetSensorCalibration failed. hr=0x%08X");
    *information = io->out_len;
    return status;
}

NTSTATUS run_module_info(private_io* io, ULONG_PTR* information)
{
    ULONG length = clamp_length(io->out_len);
    NTSTATUS status = io->ctx->VendorDriver->KivrelGetModuleInfo(io->ctx, io->out, length);
    if (status == STATUS_INVALID_BUFFER_SIZE) { // an output the command cannot ask for: a refused buffer
        *information = 0;
        return E_INVALIDARG;
    }
    if (NT_SUCCESS(status)) // the text need not end in a NUL: print no more than the buffer
        KTRACE(TRACE_INFO, "Module info: %.*s", static_cast<int>(strnlen(reinterpret_cast<char*>(io->out), length)),
               reinterpret_cast<char*>(io->out));
    return done(status, io, information, nullptr);
}

NTSTATUS run_usb_suspend(private_io* io, ULONG_PTR* information)
{
    UCHAR allow = io->in[0];
    UCHAR count = 0;
    NTSTATUS status = io->ctx->VendorDriver->KivrelSetUsbSuspend(io->device, allow, &count);
    io->out[0] = count;
    KTRACE(TRACE_INFO, "%!FUNC! set USB %s suspend, TimeoutCount = %d", allow ? "with" : "without", count);
    if (status < 0)
        return done(status, io, information, "SetUsbSuspend failed. hr=0x%08X");
    *information = io->out_len;
    return status;
}

NTSTATUS run_capture_time(private_io* io, ULONG_PTR* information)
{
    ULONG time = io->ctx->LastCaptureTime;
    put_le32(io->out, time);
    KTRACE(TRACE_INFO, "Capture Time from device = %d", static_cast<int>(time));
    *information = io->out_len;
    return STATUS_SUCCESS;
}

NTSTATUS run_reset_sensor(private_io* io, ULONG_PTR* information)
{
    // The answer fills the output; a control transfer carries at most 65535 bytes.
    ULONG length = io->out_len > 0xFFFF ? 0xFFFFu : static_cast<ULONG>(io->out_len);
    io->ctx->VendorDriver->KivrelResetSensor(io->ctx->UsbDevice, io->out, length);
    *information = io->out_len;
    return STATUS_SUCCESS;
}

// Resets one bulk pipe; a failure is traced with the pipe's text.
NTSTATUS reset_pipe(WDFUSBPIPE pipe, const char* failure_text)
{
    NTSTATUS status = WdfUsbTargetPipeResetSynchronously(pipe, WDF_NO_HANDLE, nullptr);
    if (!NT_SUCCESS(status))
        KTRACE(TRACE_ERROR, "%s", failure_text);
    return status;
}

// The key area (the shared buffer) only has to be present: the channel
// draws its own key. Completes with information 0 whatever the outcome; a
// failed pipe reset completes with the reset's status.
NTSTATUS run_key_exchange(private_io* io, ULONG_PTR* information)
{
    PDEVICE_CONTEXT ctx = io->ctx;
    *information = 0;
    KTRACE(TRACE_INFO, "--> IOCTL_KIVRELTOUCH_CRYPT_KEY_EXCHANGE start\n");
    NTSTATUS status = reset_pipe(ctx->BulkReadPipe, "failed to reset BulkReadPipe");
    if (NT_SUCCESS(status))
        status = reset_pipe(ctx->BulkWritePipe, "failed to reset BulkWritePipe");
    if (!NT_SUCCESS(status)) {
        KTRACE(TRACE_ERROR, "failed to reset pipe synchronously");
        return status;
    }
    int errCode = -1;
    int32_t result = TLS_KeyExchangeST(&ctx->TlsChannel, io->in, clamp_length(io->in_len), clamp_length(io->out_len),
                                       &errCode);
    if (result == 0) {
        ctx->TlsEnabled = 1;
        KTRACE(TRACE_INFO, "<-- IOCTL_KIVRELTOUCH_CRYPT_KEY_EXCHANGE end SUCC \n");
    } else {
        KTRACE(TRACE_ERROR, "<-- IOCTL_KIVRELTOUCH_CRYPT_KEY_EXCHANGE end FAIL \n");
    }
    return static_cast<NTSTATUS>(result);
}

// The two image fetches answer with their own status: on success the whole
// output, else no data (STATUS_DEVICE_BUSY while another user holds the
// channel).
NTSTATUS image_done(NTSTATUS status, const private_io* io, ULONG_PTR* information)
{
    *information = status == STATUS_SUCCESS ? io->out_len : 0;
    return status;
}

NTSTATUS run_get_image(private_io* io, ULONG_PTR* information)
{
    NTSTATUS status = KivrelIoctlGetImage(&io->ctx->TlsChannel, io->out, clamp_length(io->out_len));
    return image_done(status, io, information);
}

NTSTATUS run_get_raw_image(private_io* io, ULONG_PTR* information)
{
    NTSTATUS status = KivrelGetRawImage(&io->ctx->TlsChannel, io->out, clamp_length(io->out_len));
    return image_done(status, io, information);
}

const private_code kPrivateCodes[] = {
    {IOCTL_KIVRELTOUCH_DEVICE_READY, 0, NO_BUFFER, 1, M2, false, run_device_ready},
    {IOCTL_KIVRELTOUCH_READ_REGISTER, 4, M3, 4, M2, true, run_read_register},
    {IOCTL_KIVRELTOUCH_WRITE_REGISTER, 8, M3, 8, M2, true, run_write_register},
    {IOCTL_KIVRELTOUCH_GET_SENSOR_TYPE, 0, NO_BUFFER, 1, M2, false, run_sensor_type},
    {IOCTL_KIVRELTOUCH_GET_FW_VERSION, 0, NO_BUFFER, 4, M1, false, run_fw_version},
    {IOCTL_KIVRELTOUCH_SET_DETECT_MODE, 1, M3, 1, M1, false, run_detect_mode},
    {IOCTL_KIVRELTOUCH_SET_CALIBRATION, 1, M3, 1, M1, false, run_calibration},
    {IOCTL_KIVRELTOUCH_GET_MODULE_INFO, 0, NO_BUFFER, 0, M2, false, run_module_info},
    {IOCTL_KIVRELTOUCH_SET_USB_SUSPEND, 1, M3, 1, M1, false, run_usb_suspend},
    {IOCTL_KIVRELTOUCH_GET_CAPTURE_TIME, 4, M3, 4, M1, false, run_capture_time},
    {IOCTL_KIVRELTOUCH_CRYPT_KEY_EXCHANGE, 0, M3, 0, M1, false, run_key_exchange},
    {IOCTL_KIVRELTOUCH_GET_IMAGE, 4, M3, 4, M1, false, run_get_image},
    {IOCTL_KIVRELTOUCH_RESET_SENSOR, 4, M3, 4, M1, false, run_reset_sensor},
    {IOCTL_KIVRELTOUCH_GET_RAW_IMAGE, 4, M3, 4, M1, false, run_get_raw_image},
};

void trace_missing(missing_text text, size_t required, size_t given)
{
    switch (text) {
    case M1:
        KTRACE(TRACE_ERROR, "outputBuffer is NULL or too small to return size information.");
        break;
    case M2:
        KTRACE(TRACE_ERROR,
               "outputBuffer is NULL or too small to return size information. requiredSize = %zu "
               "outputBufferSize = %zu",
               required, given);
        break;
    case M3:
        KTRACE(TRACE_ERROR,
               "inputBufferSize is NULL or too small to return size information. requiredSize = %zu "
               "inputBufferSize = %zu",
               required, given);
        break;
    case NO_BUFFER:
        break;
    }
}

// Takes one buffer; an absent, empty or short one is traced and is missing.
bool take_buffer(WDFREQUEST request, bool input, size_t minimum, missing_text text, size_t given, UCHAR** buffer,
                 size_t* length)
{
    void* at = nullptr;
    NTSTATUS status = input ? WdfRequestRetrieveInputBuffer(request, minimum, &at, length)
                            : WdfRequestRetrieveOutputBuffer(request, minimum, &at, length);
    if (NT_SUCCESS(status) && at && *length > 0) {
        *buffer = static_cast<UCHAR*>(at);
        return true;
    }
    trace_missing(text, minimum, given);
    return false;
}

bool take_buffers(WDFREQUEST request, const private_code& row, private_io* io)
{
    WDF_REQUEST_PARAMETERS params;
    WDF_REQUEST_PARAMETERS_INIT(&params);
    WdfRequestGetParameters(request, &params);
    size_t in_given = params.Parameters.DeviceIoControl.InputBufferLength;
    size_t out_given = params.Parameters.DeviceIoControl.OutputBufferLength;
    bool with_input = row.in_text != NO_BUFFER;
    if (row.input_first && !take_buffer(request, true, row.in_min, row.in_text, in_given, &io->in, &io->in_len))
        return false;
    if (!take_buffer(request, false, row.out_min, row.out_text, out_given, &io->out, &io->out_len))
        return false;
    if (with_input && !row.input_first &&
        !take_buffer(request, true, row.in_min, row.in_text, in_given, &io->in, &io->in_len))
        return false;
    return true;
}

} // namespace

void OnControlUnit(WDFQUEUE queue, WDFREQUEST request, ULONG code)
{
    const private_code* row = nullptr;
    for (const private_code& candidate : kPrivateCodes)
        if (candidate.code == code)
            row = &candidate;
    if (!row) {
        KTRACE(TRACE_ERROR, "Unsupported IOCTL - 0x%x.", code);
        WdfRequestCompleteWithInformation(request, STATUS_INVALID_DEVICE_REQUEST, 0);
        return;
    }
    private_io io{ContextOfQueue(queue), WdfIoQueueGetDevice(queue), nullptr, 0, nullptr, 0};
    if (!take_buffers(request, *row, &io)) {
        WdfRequestCompleteWithInformation(request, E_INVALIDARG, 0);
        return;
    }
    ULONG_PTR information = 0;
    NTSTATUS status = row->run(&io, &information);
    WdfRequestCompleteWithInformation(request, status, information);
}
