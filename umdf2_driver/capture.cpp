// The capture request and its thread: OnCaptureData keeps at most one
// capture request pending and starts one CaptureThread for it; the thread
// waits until a finger still on the sensor is lifted, reads 1, 3 or 5
// frames through the TLS channel, holds an image taken while the display is
// off until the display comes on, and completes the request with the
// capture record. The cancel routine and KivrelCompletePendingRequest are
// the other places that complete the request.
//
// The pending request may be completed by its cancel routine at any moment.
// Every write into its output therefore happens under PendingRequestLock
// and only while the request is still pending: a completed request is never
// written again.
#include <cstring>

#include "le_bytes.h"
#include "platform/win_wts.h"
#include "sensor_commands.h"

namespace {

// Capture record head offsets (WINBIO_CAPTURE_DATA).
constexpr size_t kPayloadSize = 0;
constexpr size_t kWinBioHresult = 4;
constexpr size_t kSensorStatus = 8;
constexpr size_t kRejectDetail = 12;
constexpr size_t kCaptureDataSize = 16;
constexpr size_t kBirOffset = 20;
constexpr size_t kFramesOffset = kBirOffset + KIVREL_CAPTURE_HEADER_SIZE; // 156
// In the BIR head: the purpose and the data format written per request.
constexpr size_t kTemplatePurpose = 45;
constexpr size_t kTemplateFormat = 72;
constexpr ULONG kRefusedRecordSize = 24;

// WINBIO_CAPTURE_PARAMETERS.
constexpr size_t kParametersSize = 32;
constexpr size_t kParamPurpose = 4;
constexpr size_t kParamOwner = 6;
constexpr size_t kParamType = 8;
constexpr size_t kParamFlags = 28;

constexpr UCHAR kPurposeIdentify = 2;
constexpr UCHAR kPurposeEnroll = 4;
constexpr uint16_t kFormatOwner = 27;
constexpr uint16_t kFormatType = 1025;
constexpr UCHAR kDataFlagRaw = 0x20;
constexpr ULONG kSensorStatusReady = 3;
constexpr ULONG kSensorStatusReject = 2;
constexpr ULONG kSensorStatusAccept = 1;

constexpr int kCancelPolls = 10;
constexpr int kCancelPollGapMs = 10;

ULONG record_size(const DEVICE_CONTEXT* ctx) { return ctx->ImageSize * 5 + KIVREL_CAPTURE_RECORD_OVERHEAD; }

// ---- Writes into the pending request's output --------------------------------------

// Runs the write while `request` is still the pending request; false when it
// was completed meanwhile (nothing is written then).
bool write_pending(PDEVICE_CONTEXT ctx, WDFREQUEST request, UCHAR* at, const void* bytes, size_t length)
{
    EnterCriticalSection(&ctx->PendingRequestLock);
    bool pending = ctx->PendingRequest == request;
    if (pending)
        memcpy(at, bytes, length);
    LeaveCriticalSection(&ctx->PendingRequestLock);
    return pending;
}

bool put_pending32(PDEVICE_CONTEXT ctx, WDFREQUEST request, UCHAR* record, size_t offset, ULONG value)
{
    UCHAR bytes[4];
    put_le32(bytes, value);
    return write_pending(ctx, request, record + offset, bytes, sizeof bytes);
}

// Reads a field of the pending request's output; false when it is gone.
bool get_pending32(PDEVICE_CONTEXT ctx, WDFREQUEST request, const UCHAR* record, size_t offset, ULONG* value)
{
    EnterCriticalSection(&ctx->PendingRequestLock);
    bool pending = ctx->PendingRequest == request;
    if (pending)
        *value = get_le32(record + offset);
    LeaveCriticalSection(&ctx->PendingRequestLock);
    return pending;
}

// ---- The capture thread's handle ------------------------------------------------------

// Takes the handle out of the context: the caller waits on it and closes it.
HANDLE take_capture_thread(PDEVICE_CONTEXT ctx)
{
    EnterCriticalSection(&ctx->PendingRequestLock);
    HANDLE thread = ctx->CaptureThreadHandle;
    ctx->CaptureThreadHandle = INVALID_HANDLE_VALUE;
    LeaveCriticalSection(&ctx->PendingRequestLock);
    return thread;
}

void join_thread(HANDLE thread)
{
    if (!thread || thread == INVALID_HANDLE_VALUE)
        return;
    KTRACE(TRACE_INFO, "WaitForSingleObject starts");
    WaitForSingleObject(thread, INFINITE);
    KTRACE(TRACE_INFO, "WaitForSingleObject ends");
    CloseHandle(thread);
}

// ---- OnCaptureData -------------------------------------------------------------------

enum acceptance { ACCEPTED, BUSY, NOT_READY };

// Takes the request as the one pending capture unless another one is. A request
// is accepted only once the previous capture thread has ended, so that one
// thread at a time drives the channel and completes only its own request.
// Handlers come here one at a time (CaptureAcceptLock): the one that finds
// the thread's handle takes it out and joins it, while the next waits for
// the lock and then finds the request it accepted. Neither wait holds
// PendingRequestLock; after each the state is looked at anew.
acceptance accept_request(PDEVICE_CONTEXT ctx, WDFREQUEST request)
{
    EnterCriticalSection(&ctx->CaptureAcceptLock);
    EnterCriticalSection(&ctx->PendingRequestLock);
    KTRACE(TRACE_INFO, "PendingRequest =%p", static_cast<void*>(ctx->PendingRequest));
    acceptance accepted = BUSY;
    for (;;) {
        if (ctx->PendingRequest) {
            accepted = BUSY;
            break;
        }
        // Without a readied sensor (before prepare-hardware finished, after
        // release-hardware began) no capture starts.
        if (!ctx->HardwareReady) {
            accepted = NOT_READY;
            break;
        }
        HANDLE thread = ctx->CaptureThreadHandle;
        if (thread != INVALID_HANDLE_VALUE) {
            KTRACE(TRACE_INFO, "CaptureThreadHandle =%p", thread);
            ctx->CaptureThreadHandle = INVALID_HANDLE_VALUE;
            LeaveCriticalSection(&ctx->PendingRequestLock);
            join_thread(thread);
            EnterCriticalSection(&ctx->PendingRequestLock);
            continue;
        }
        // Its handle taken by someone else, a thread may still be ending.
        if (WaitForSingleObject(ctx->CaptureIdle, 0) != WAIT_OBJECT_0) {
            LeaveCriticalSection(&ctx->PendingRequestLock);
            KivrelWaitCaptureIdle(ctx);
            EnterCriticalSection(&ctx->PendingRequestLock);
            continue;
        }
        ctx->PendingRequest = request;
        accepted = ACCEPTED;
        WdfRequestMarkCancelable(request, KivrelRequestCancel);
        KTRACE(TRACE_INFO, "Configure pending request callback");
        break;
    }
    LeaveCriticalSection(&ctx->PendingRequestLock);
    LeaveCriticalSection(&ctx->CaptureAcceptLock);
    return accepted;
}

// The capture parameters (copied out: the input shares the system buffer
// with the output) and the output buffer, taken while the request is still
// pending. It is cancelable from the moment it was made pending, and its
// cancel routine may complete it at any moment; a completed request's
// buffers are gone.
enum buffers { BUFFERS_TAKEN, BUFFERS_GONE, BUFFERS_NO_INPUT, BUFFERS_NO_OUTPUT };

buffers retrieve_buffers(PDEVICE_CONTEXT ctx, WDFREQUEST request, UCHAR params[kParametersSize], void** out,
                         size_t* out_len)
{
    buffers result = BUFFERS_GONE;
    void* in = nullptr;
    size_t in_len = 0;
    EnterCriticalSection(&ctx->PendingRequestLock);
    if (ctx->PendingRequest != request) {
        result = BUFFERS_GONE;
    } else if (!NT_SUCCESS(WdfRequestRetrieveInputBuffer(request, kParametersSize, &in, &in_len)) || !in) {
        result = BUFFERS_NO_INPUT;
    } else {
        memcpy(params, in, kParametersSize);
        result = NT_SUCCESS(WdfRequestRetrieveOutputBuffer(request, 4, out, out_len)) && *out ? BUFFERS_TAKEN
                                                                                               : BUFFERS_NO_OUTPUT;
    }
    LeaveCriticalSection(&ctx->PendingRequestLock);
    return result;
}

// The check of the capture parameters (purpose, format owner and type,
// flags): the first matching row sets the record's result and sensor status.
void check_parameters(const UCHAR* in, ULONG* hresult, ULONG* status)
{
    UCHAR purpose = in[kParamPurpose];
    uint16_t owner = static_cast<uint16_t>(in[kParamOwner] | in[kParamOwner + 1] << 8);
    uint16_t type = static_cast<uint16_t>(in[kParamType] | in[kParamType + 1] << 8);
    UCHAR flags = in[kParamFlags];
    *hresult = 0;
    *status = kSensorStatusReject;
    if (purpose == 0) {
        KTRACE(TRACE_ERROR, "Buffer Purpose is WINBIO_NO_PURPOSE_AVAILABLE");
        *hresult = static_cast<ULONG>(WINBIO_E_UNSUPPORTED_PURPOSE);
        *status = kSensorStatusReady;
    } else if (purpose != 1 && purpose != 2 && purpose != 4 && purpose != 8 && purpose != 16 && purpose != 0x80) {
        KTRACE(TRACE_ERROR, "Purpose is BAD");
        *hresult = static_cast<ULONG>(WINBIO_E_UNSUPPORTED_PURPOSE);
    } else if (owner != kFormatOwner || type != kFormatType) {
        KTRACE(TRACE_ERROR, "FORMAT type is WINBIO_E_UNSUPPORTED_DATA_FORMAT");
        *hresult = static_cast<ULONG>(WINBIO_E_UNSUPPORTED_DATA_FORMAT);
    } else if (flags != kDataFlagRaw) {
        KTRACE(TRACE_ERROR, "FLAG is  NOT WINBIO_DATA_FLAG_RAW");
        *hresult = static_cast<ULONG>(WINBIO_E_UNSUPPORTED_DATA_TYPE);
    } else {
        KTRACE(TRACE_INFO, "ALL parameters is OK");
        *status = kSensorStatusAccept;
    }
}

// An accepted request with a full-size output: the record head, the
// purpose and format in the capture header template, the parameter check,
// and the capture thread started.
void start_capture(PDEVICE_CONTEXT ctx, WDFREQUEST request, const UCHAR* in, UCHAR* out)
{
    UCHAR purpose = in[kParamPurpose];
    ULONG hresult = 0, status = 0;
    check_parameters(in, &hresult, &status);
    UCHAR head[20] = {};
    put_le32(head + kPayloadSize, KIVREL_CAPTURE_RECORD_OVERHEAD);
    put_le32(head + kWinBioHresult, hresult);
    put_le32(head + kSensorStatus, status);
    KTRACE(TRACE_INFO, "Buffer Purpose is 0x%x, format type is 0x%x, flag is 0x%x", purpose,
           in[kParamType] | in[kParamType + 1] << 8, in[kParamFlags]);
    memcpy(ctx->CaptureHeaderTemplate + kTemplatePurpose, &purpose, 1);
    memcpy(ctx->CaptureHeaderTemplate + kTemplateFormat, in + kParamOwner, 4);
    if (!write_pending(ctx, request, out, head, sizeof head))
        return; // cancelled already
    ctx->CancelFlag = 0;
    ctx->Purpose = purpose;
    EnterCriticalSection(&ctx->PendingRequestLock);
    HANDLE thread = nullptr;
    if (ctx->PendingRequest == request) {
        ResetEvent(ctx->CaptureIdle);
        thread = CreateThread(nullptr, 0, CaptureThread, ctx, 0, nullptr);
        if (thread) {
            ctx->CaptureThreadHandle = thread;
        } else {
            SetEvent(ctx->CaptureIdle);
            KTRACE(TRACE_ERROR, "failed to start the capture thread");
        }
    }
    LeaveCriticalSection(&ctx->PendingRequestLock);
    if (!thread)
        KivrelCompletePendingRequest(ctx, STATUS_INSUFFICIENT_RESOURCES, 0);
}

// ---- The capture thread ---------------------------------------------------------------

struct capture {
    PDEVICE_CONTEXT ctx;
    const VENDOR_DRIVER* vendor;
    WDFREQUEST request;
    UCHAR* out;
    size_t out_len;
    UCHAR finger;       // the last touch answer
    UCHAR cancel_state; // the last cancel answer
    bool cancelled;     // the capture ended through the cancel flag
};

UCHAR frames_for(PDEVICE_CONTEXT ctx)
{
    UCHAR purpose = ctx->Purpose;
    if (purpose == kPurposeIdentify)
        return ctx->ResumedFromD3 ? 5 : 3;
    return purpose == kPurposeEnroll ? 3 : 1;
}

// The frame count of this capture and the record's CaptureData.Size.
void set_frame_count(capture* c)
{
    c->ctx->NumberOfImages = frames_for(c->ctx);
    put_pending32(c->ctx, c->request, c->out, kCaptureDataSize,
                  c->ctx->NumberOfImages * c->ctx->ImageSize + KIVREL_CAPTURE_HEADER_SIZE);
}

bool take_stop_idle(capture* c)
{
    NTSTATUS status = WdfDeviceStopIdle(c->ctx->WdfDevice, TRUE);
    if (!NT_SUCCESS(status))
        KTRACE(TRACE_ERROR, "failed to call WdfDeviceStopIdle(device, TRUE) err =%d", status);
    return NT_SUCCESS(status);
}

// A touch poll: a failed command leaves the previous answer in force.
UCHAR poll_finger(capture* c)
{
    UCHAR state = c->finger;
    if (NT_SUCCESS(c->vendor->KivrelDetectFinger(c->ctx->UsbDevice, &state, 1)))
        c->finger = state;
    return c->finger;
}

// Before any image is read: waits, holding the device in D0, until a finger
// still on the sensor is lifted. False when the capture is cancelled or no stop-idle
// reference could be had.
bool wait_finger_lift(capture* c)
{
    if (!take_stop_idle(c))
        return false;
    for (;;) {
        kv_pause_gate_point(c->ctx->CapturePause);
        if (c->ctx->CancelFlag) {
            c->cancelled = true;
            break;
        }
        if (!c->ctx->DetectMode)
            break;
        if (poll_finger(c) == 0) {
            KTRACE(TRACE_INFO, "Screen On: Touch left");
            break;
        }
    }
    WdfDeviceResumeIdle(c->ctx->WdfDevice);
    return !c->cancelled;
}

// An image held with the display off: waits until the finger is lifted,
// the display comes on or the capture is cancelled.
bool wait_screen_off(capture* c)
{
    KTRACE(TRACE_INFO, "Screen Off: check finger is left to start next capture");
    if (!take_stop_idle(c))
        return false;
    for (;;) {
        kv_pause_gate_point(c->ctx->CapturePause);
        if (poll_finger(c) == 0) {
            KTRACE(TRACE_INFO, "Screen Off: Touch left");
            break;
        }
        if (c->ctx->DisplayStatus == KIVREL_DISPLAY_ON) {
            KTRACE(TRACE_INFO, "Screen Off: screen status is changed");
            break;
        }
        if (c->ctx->CancelFlag)
            break;
    }
    WdfDeviceResumeIdle(c->ctx->WdfDevice);
    return true;
}

// The capture record goes out: the capture time taken, the record size in
// the head, and the request completed with the whole record; then the
// sensor is set up for the next touch.
void deliver(capture* c)
{
    PDEVICE_CONTEXT ctx = c->ctx;
    UCHAR time[4] = {};
    ctx->VendorDriver->KivrelGetLastCaptureTime(ctx, time);
    KTRACE(TRACE_INFO, "Capture time is %d", static_cast<int>(ctx->LastCaptureTime));
    put_pending32(ctx, c->request, c->out, kPayloadSize, record_size(ctx));
    KivrelCompletePendingRequest(ctx, STATUS_SUCCESS, record_size(ctx));
    ctx->VendorDriver->KivrelPreSetDetectArg(ctx->UsbDevice);
    UCHAR state = 0;
    ctx->VendorDriver->KivrelCompleteCapture(ctx->UsbDevice, &state, 1);
    ctx->VendorDriver->KivrelSetImageHeld(ctx, 0);
    ctx->DeliverHeldImage = 0;
    ctx->ResumedFromD3 = 0;
}

// Tells the sensor to stop capturing: up to 10 polls, 10 ms apart, until it
// answers 0. Returns the last answer.
UCHAR cancel_sensor_capture(PDEVICE_CONTEXT ctx)
{
    UCHAR state = 1;
    for (int i = 0; i < kCancelPolls; i++) {
        state = 1;
        NTSTATUS status = ctx->VendorDriver->KivrelCancelCapture(ctx->UsbDevice, &state, 1);
        KTRACE(TRACE_INFO, "CancelState = 0x%x", state);
        if (NT_SUCCESS(status) && state == 0)
            break;
        pt_sleep(kCancelPollGapMs);
    }
    return state;
}

// The capture is abandoned: the sensor told to stop capturing (when the
// device is in D0) and the request completed as aborted.
void abort_capture(capture* c)
{
    if (c->ctx->InD0)
        c->cancel_state = cancel_sensor_capture(c->ctx);
    else
        KTRACE(TRACE_INFO, "the device sleeps: the sensor is not told to cancel");
    KivrelCompletePendingRequest(c->ctx, WINBIO_E_CAPTURE_ABORTED, 0);
}

enum pass_result { PASS_AGAIN, PASS_DELIVER, PASS_ABORT, PASS_END };

// One image pass: the frames read, or held while the display is off.
pass_result image_pass(capture* c)
{
    PDEVICE_CONTEXT ctx = c->ctx;
    if (!take_stop_idle(c))
        return PASS_END;
    WdfDeviceResumeIdle(ctx->WdfDevice);
    KTRACE(TRACE_INFO, "call GetFingerprintImage");
    if (ctx->DeliverHeldImage)
        return PASS_DELIVER;
    KTRACE(TRACE_INFO, "==================================>ImageSize = %d, NumberOfImages = %d",
           static_cast<int>(ctx->ImageSize), ctx->NumberOfImages.load());
    KTRACE(TRACE_INFO, "==================================> Is Locked Screen = %s",
           IsLockedScreen() ? "TRUE" : "FALSE");
    NTSTATUS status;
    if (ctx->NumberOfImages == 5 && !IsLockedScreen()) {
        // Five frames only while the console stays locked.
        ctx->ResumedFromD3 = 0;
        UCHAR state = 0;
        ctx->VendorDriver->KivrelCancelCapture(ctx->UsbDevice, &state, 1);
        set_frame_count(c);
        status = STATUS_CANCELLED;
    } else {
        status = ctx->VendorDriver->KivrelGetFingerprintImage(ctx, c->out + kFramesOffset,
                                                              ctx->NumberOfImages * ctx->ImageSize);
        if (status >= 0)
            return PASS_DELIVER;
    }
    ctx->ResumedFromD3 = 0;
    if (status == STATUS_UNSUCCESSFUL) {
        KTRACE(TRACE_ERROR, "Unexpected condition occurs, status = STATUS_UNSUCCESSFUL break the loop");
        return PASS_ABORT;
    }
    if (status == WINBIO_E_DATA_COLLECTION_IN_PROGRESS)
        return wait_screen_off(c) ? PASS_AGAIN : PASS_END;
    if (status == STATUS_NO_SUCH_DEVICE) {
        KTRACE(TRACE_ERROR, "Device is not present STATUS_NO_SUCH_DEVICE");
        return PASS_END;
    }
    return PASS_AGAIN;
}

// The capture thread's last trace line: finger, cancel flag and the sensor's cancel state.
void trace_end(const capture* c)
{
    KTRACE(TRACE_INFO, "Finger touche state = %s, Cancel Flage state = %d, CancelCapture state = %d",
           c->finger ? "Touch" : "NOT touch", c->cancelled ? 1 : 0, c->cancel_state);
}

// The capture header behind the record head, then image passes until one
// delivers the record or the capture is abandoned.
void capture_frames(capture* c)
{
    UCHAR head[KIVREL_CAPTURE_HEADER_SIZE];
    KTRACE(TRACE_INFO, "copy captureData starts");
    memcpy(head, c->vendor->KivrelGetCaptureHeader(c->ctx), sizeof head);
    write_pending(c->ctx, c->request, c->out + kBirOffset, head, sizeof head);
    KTRACE(TRACE_INFO, "copy captureData ends");
    pass_result result = PASS_AGAIN;
    while (result == PASS_AGAIN) {
        kv_pause_gate_point(c->ctx->CapturePause);
        if (c->ctx->CancelFlag) {
            c->cancelled = true;
            result = PASS_ABORT;
        } else {
            result = image_pass(c);
        }
    }
    if (result == PASS_DELIVER)
        deliver(c);
    else if (result == PASS_ABORT)
        abort_capture(c);
}

// The capture thread's preparation: the pending request and its output,
// the sensor available, the parameter check's result, the frame count and
// the detection set up. True when the frames are to be read.
bool prepare_capture(capture* c)
{
    PDEVICE_CONTEXT ctx = c->ctx;
    void* buffer = nullptr;
    NTSTATUS status = STATUS_SUCCESS;
    EnterCriticalSection(&ctx->PendingRequestLock);
    c->request = ctx->PendingRequest;
    if (c->request)
        status = WdfRequestRetrieveOutputBuffer(c->request, 4, &buffer, &c->out_len);
    LeaveCriticalSection(&ctx->PendingRequestLock);
    if (!c->request) {
        KTRACE(TRACE_ERROR, "Invalid argument Request");
        return false;
    }
    if (!NT_SUCCESS(status) || !buffer || c->out_len < record_size(ctx)) {
        KTRACE(TRACE_ERROR, "failed to call WdfRequestRetrieveOutputBuffer(Request, requiredSize, (PUCHAR*)&captureData, "
                            "&outputBufferSize) err =%d",
               status);
        return false;
    }
    c->out = static_cast<UCHAR*>(buffer);
    KTRACE(TRACE_INFO, "CheckDeviceAvailable");
    ULONG available = 0;
    status = c->vendor->KivrelCheckDeviceAvailable(ctx->UsbDevice, &available);
    if (!NT_SUCCESS(status)) {
        KTRACE(TRACE_ERROR, "failed to call pDevContext->VendorDriver->CheckDeviceAvailable(pDevContext->UsbDevice, "
                            "&bDeviceReady) err =%d",
               status);
        return false;
    }
    if (!available) {
        KTRACE(TRACE_ERROR, "Device is not available");
        put_pending32(ctx, c->request, c->out, kPayloadSize, kRefusedRecordSize);
        put_pending32(ctx, c->request, c->out, kCaptureDataSize, 0);
        KivrelCompletePendingRequest(ctx, STATUS_CANCELLED, 0);
        ResetDevice(ctx->WdfDevice);
        return false;
    }
    put_pending32(ctx, c->request, c->out, kRejectDetail, 0);
    ULONG hresult = 0;
    if (!get_pending32(ctx, c->request, c->out, kWinBioHresult, &hresult))
        return false;
    if (static_cast<LONG>(hresult) < 0) {
        KTRACE(TRACE_INFO, "Not getting image");
        put_pending32(ctx, c->request, c->out, kCaptureDataSize, 0);
        put_pending32(ctx, c->request, c->out, kPayloadSize, kRefusedRecordSize);
        KivrelCompletePendingRequest(ctx, STATUS_SUCCESS, kRefusedRecordSize);
        return false;
    }
    set_frame_count(c);
    KTRACE(TRACE_INFO, "call PreSetDetectArg");
    status = c->vendor->KivrelPreSetDetectArg(ctx->UsbDevice);
    if (!NT_SUCCESS(status)) {
        KTRACE(TRACE_ERROR, "failed to call pDevContext->VendorDriver->PreSetDetectArg(pDevContext->UsbDevice) err =%d",
               status);
        return false;
    }
    return true;
}

// The channel is keyed again when an earlier read was cut off (a cancelled
// or failed read leaves it out of step with the sensor): both bulk pipes are
// reset, which ends the sensor's session, and a new key is exchanged.
NTSTATUS ensure_channel_keyed(PDEVICE_CONTEXT ctx)
{
    if (!ctx->DetectMode || !ctx->TlsEnabled || TLS_IsKeyed(&ctx->TlsChannel))
        return STATUS_SUCCESS;
    KTRACE(TRACE_INFO, "the channel is out of step: key exchange again");
    // Held in D0 for the exchange, as the key-exchange code is.
    NTSTATUS status = WdfDeviceStopIdle(ctx->WdfDevice, TRUE);
    if (!NT_SUCCESS(status))
        return status;
    status = WdfUsbTargetPipeResetSynchronously(ctx->BulkReadPipe, WDF_NO_HANDLE, nullptr);
    if (NT_SUCCESS(status))
        status = WdfUsbTargetPipeResetSynchronously(ctx->BulkWritePipe, WDF_NO_HANDLE, nullptr);
    int errCode = -1;
    int32_t keyed = NT_SUCCESS(status) ? TLS_KeyExchangeOnResume(&ctx->TlsChannel, &errCode) : -1;
    WdfDeviceResumeIdle(ctx->WdfDevice);
    if (NT_SUCCESS(status) && keyed == 0)
        return STATUS_SUCCESS;
    if (status == STATUS_NO_SUCH_DEVICE)
        return status;
    KTRACE(TRACE_ERROR, "failed to key the channel again");
    return STATUS_UNSUCCESSFUL;
}

} // namespace

// ---- Entry points -------------------------------------------------------------------------

void OnCaptureData(WDFQUEUE queue, WDFREQUEST request)
{
    PDEVICE_CONTEXT ctx = ContextOfQueue(queue);
    acceptance accepted = accept_request(ctx, request);
    if (accepted == NOT_READY) {
        KTRACE(TRACE_ERROR, "the sensor is not ready for a capture");
        WdfRequestCompleteWithInformation(request, STATUS_INVALID_DEVICE_STATE, 0);
        return;
    }
    if (accepted == BUSY) {
        KTRACE(TRACE_ERROR, "WINBIO_E_DATA_COLLECTION_IN_PROGRESS");
        WdfRequestCompleteWithInformation(request, WINBIO_E_DATA_COLLECTION_IN_PROGRESS, 0);
        return;
    }
    UCHAR params[kParametersSize];
    void* out = nullptr;
    size_t out_len = 0;
    buffers taken = retrieve_buffers(ctx, request, params, &out, &out_len);
    if (taken == BUFFERS_GONE)
        return; // cancelled and completed by its cancel routine already
    if (taken == BUFFERS_NO_INPUT) {
        KTRACE(TRACE_ERROR, "Invalid argument(s).");
        KivrelCompletePendingRequest(ctx, E_INVALIDARG, 0);
        return;
    }
    if (taken == BUFFERS_NO_OUTPUT) {
        KTRACE(TRACE_ERROR, "Output buffer NULL or too small to return size information.");
        KivrelCompletePendingRequest(ctx, E_INVALIDARG, 0);
        return;
    }
    if (out_len < record_size(ctx)) {
        KTRACE(TRACE_INFO, "CaptureSize = %d", static_cast<int>(ctx->ImageSize * 5));
        KTRACE(TRACE_INFO, "Buffer too small - must be at least %d.", static_cast<int>(record_size(ctx)));
        if (put_pending32(ctx, request, static_cast<UCHAR*>(out), kPayloadSize, record_size(ctx)))
            KivrelCompletePendingRequest(ctx, STATUS_SUCCESS, 4);
        return;
    }
    start_capture(ctx, request, params, static_cast<UCHAR*>(out));
}

DWORD WINAPI CaptureThread(LPVOID parameter)
{
    auto* ctx = static_cast<PDEVICE_CONTEXT>(parameter);
    capture c{ctx, &g_VendorDriver, nullptr, nullptr, 0, 0, 0, false};
    if (prepare_capture(&c)) {
        if (wait_finger_lift(&c))
            capture_frames(&c);
        else if (c.cancelled)
            abort_capture(&c);
        trace_end(&c);
    }
    ctx->CancelFlag = 0;
    SetEvent(ctx->CaptureIdle);
    return 0;
}

NTSTATUS KivrelGetFingerprintImage(PDEVICE_CONTEXT ctx, PUCHAR destination, ULONG length)
{
    if (length == 0 || !destination)
        return 1;
    if (!ctx->ImageBuffer || length > ctx->ImageSize * 5)
        return STATUS_UNSUCCESSFUL;
    NTSTATUS status = ensure_channel_keyed(ctx);
    if (!NT_SUCCESS(status))
        return status;
    KTRACE(TRACE_INFO, "<-- TLS_CryptGetImage start\n");
    int errCode = -1;
    ctx->ImageReadWaitsForFinger = 1;
    status = TLS_CryptGetImage(&ctx->TlsChannel, ctx->ImageBuffer, length, &errCode);
    ctx->ImageReadWaitsForFinger = 0;
    // Only frames that arrived whole are ever copied out: a read that failed
    // (or was cut off to deliver the held image) leaves the held image alone.
    const bool fresh = NT_SUCCESS(status);
    ULONG held = ctx->VendorDriver->KivrelGetImageHeld(ctx);
    if (ctx->DeliverHeldImage == 1) {
        KTRACE(TRACE_INFO, "force set status as STATUS_SUCCESS");
        status = STATUS_SUCCESS;
    } else if (status < 0) {
        KTRACE(TRACE_ERROR, "failed to call GET_IMAGE, status = 0x%x", status);
        if (!held)
            return status;
    }
    KTRACE(TRACE_INFO, "<-- GET_IMAGE end\n");
    if (ctx->CancelFlag) {
        KTRACE(TRACE_INFO, "GetCancelFlag is TRUE, set status as WINBIO_E_CAPTURE_ABORTED");
        return WINBIO_E_CAPTURE_ABORTED;
    }
    const bool screen_off = ctx->DisplayStatus == KIVREL_DISPLAY_OFF;
    // Display off: each new touch replaces the held image and starts its
    // window again. Display on or dimmed: a held image stays.
    const bool take = fresh && (screen_off || !held);
    EnterCriticalSection(&ctx->PendingRequestLock);
    if (take && ctx->PendingRequest)
        memcpy(destination, ctx->ImageBuffer, length);
    LeaveCriticalSection(&ctx->PendingRequestLock);
    if (take)
        ctx->VendorDriver->KivrelSetImageHeld(ctx, 1);
    if (screen_off) {
        if (take)
            ctx->VendorDriver->KivrelActivateScreenOffStartTick(ctx);
        KTRACE(TRACE_INFO, "Screen Off: D0 CopyMemory done");
        return WINBIO_E_DATA_COLLECTION_IN_PROGRESS;
    }
    KTRACE(TRACE_INFO, "Screen On: D0 CopyMemory done");
    return STATUS_SUCCESS;
}

void KivrelRequestCancel(WDFREQUEST request)
{
    PDEVICE_CONTEXT ctx = ContextOfQueue(WdfRequestGetIoQueue(request));
    KTRACE(TRACE_VERBOSE, "--->");
    NTSTATUS idle = WdfDeviceStopIdle(ctx->WdfDevice, TRUE);
    ctx->CancelFlag = 1;
    if (KivrelCaptureThreadHandle(ctx) != INVALID_HANDLE_VALUE) {
        KTRACE(TRACE_INFO, "ResumeThread...");
        kv_pause_gate_resume(ctx->CapturePause);
    }
    cancel_sensor_capture(ctx);
    if (!ctx->VendorDriver->KivrelCancelBulkRequest(ctx))
        KTRACE(TRACE_WARNING, "Failed to cancel BulkRequest");
    EnterCriticalSection(&ctx->PendingRequestLock);
    if (ctx->PendingRequest != request)
        KTRACE(TRACE_WARNING, "Cancelled request does not match pending request.");
    KTRACE(TRACE_INFO, "WdfRequestComplete PendingRequest = %p", static_cast<void*>(ctx->PendingRequest));
    WdfRequestCompleteWithInformation(request, STATUS_CANCELLED, 0);
    if (ctx->PendingRequest == request)
        ctx->PendingRequest = nullptr;
    LeaveCriticalSection(&ctx->PendingRequestLock);
    if (NT_SUCCESS(idle))
        WdfDeviceResumeIdle(ctx->WdfDevice);
    KTRACE(TRACE_VERBOSE, "<---");
}

void KivrelCompletePendingRequest(PDEVICE_CONTEXT ctx, NTSTATUS status, ULONG_PTR information)
{
    KTRACE(TRACE_VERBOSE, "starts");
    EnterCriticalSection(&ctx->PendingRequestLock);
    WDFREQUEST request = ctx->PendingRequest;
    if (request) {
        // When the cancel routine owns the request it completes it itself.
        NTSTATUS unmark = WdfRequestUnmarkCancelable(request);
        if (unmark != STATUS_CANCELLED)
            WdfRequestCompleteWithInformation(request, status, information);
        ctx->PendingRequest = nullptr;
        KTRACE(TRACE_INFO, "hrUnmark %d", unmark);
    }
    LeaveCriticalSection(&ctx->PendingRequestLock);
    KTRACE(TRACE_VERBOSE, "ends");
}

BOOL IsLockedScreen(void)
{
    HMODULE library = LoadLibraryA("wtsapi32.dll");
    if (!library)
        return FALSE;
    auto query = reinterpret_cast<PFN_WTSQuerySessionInformationW>(GetProcAddress(library, "WTSQuerySessionInformationW"));
    auto release = reinterpret_cast<PFN_WTSFreeMemory>(GetProcAddress(library, "WTSFreeMemory"));
    BOOL locked = FALSE;
    LPWSTR answer = nullptr;
    DWORD bytes = 0;
    if (query && release &&
        query(WTS_CURRENT_SERVER_HANDLE, WTSGetActiveConsoleSessionId(), WTSSessionInfoEx, &answer, &bytes)) {
        if (answer && bytes >= sizeof(WTSINFOEXW)) {
            const auto* info = reinterpret_cast<const WTSINFOEXW*>(answer);
            locked = info->Level != 1 || info->Data.WTSInfoExLevel1.SessionFlags == WTS_SESSIONSTATE_LOCK;
        }
        release(answer);
    }
    FreeLibrary(library);
    return locked;
}

HANDLE KivrelCaptureThreadHandle(PDEVICE_CONTEXT ctx)
{
    EnterCriticalSection(&ctx->PendingRequestLock);
    HANDLE thread = ctx->CaptureThreadHandle;
    LeaveCriticalSection(&ctx->PendingRequestLock);
    return thread;
}

void KivrelWaitCaptureIdle(PDEVICE_CONTEXT ctx)
{
    KTRACE(TRACE_INFO, "WaitForSingleObject starts");
    WaitForSingleObject(ctx->CaptureIdle, INFINITE);
    KTRACE(TRACE_INFO, "WaitForSingleObject ends");
}

void KivrelEndCaptureThread(PDEVICE_CONTEXT ctx)
{
    EnterCriticalSection(&ctx->PendingRequestLock);
    ctx->HardwareReady = FALSE;
    LeaveCriticalSection(&ctx->PendingRequestLock);
    KivrelCompletePendingRequest(ctx, KIVREL_CAPTURE_RELEASED, 0);
    HANDLE thread = take_capture_thread(ctx);
    KTRACE(TRACE_INFO, "CaptureThread =0X%p", thread);
    if (thread == INVALID_HANDLE_VALUE) {
        KivrelWaitCaptureIdle(ctx); // a request handler may be joining it
        return;
    }
    ctx->CancelFlag = 1;
    // A thread paused by a light sleep runs on to see the flag.
    DWORD paused = kv_pause_gate_resume(ctx->CapturePause);
    for (; paused > 1; paused--)
        kv_pause_gate_resume(ctx->CapturePause);
    g_VendorDriver.KivrelCancelBulkRequest(ctx);
    join_thread(thread);
}
