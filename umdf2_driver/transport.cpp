// The two ways bytes travel between the driver and the sensor: sensor
// commands as vendor control transfers on the default pipe, and synchronous
// bulk transfers whose request is published in the device context so that
// another thread can cancel it.
#include <algorithm>
#include <cstring>

#include "device_context.h"

namespace {

// The completion context of one bulk transfer; it lives on the stack of the
// waiting thread until the completion routine has signalled the event.
struct bulk_ctx {
    HANDLE Event;
    PVOID Buffer;       // the caller's buffer
    size_t Length;      // bytes the caller asked for
    size_t Transferred; // written by the completion routine
    NTSTATUS Status;    // written by the completion routine
};

// Sensor command time-out: 5 seconds, relative, in 100 ns units.
constexpr LONGLONG kCommandTimeout = -50000000LL;

NTSTATUS send_control(WDFUSBDEVICE usb, UCHAR code, PVOID buffer, ULONG length, ULONG direction)
{
    WDF_USB_CONTROL_SETUP_PACKET setup;
    WDF_USB_CONTROL_SETUP_PACKET_INIT_VENDOR(&setup, direction ? BmRequestDeviceToHost : BmRequestHostToDevice,
                                            BmRequestToDevice, code, 0, 0);
    WDF_MEMORY_DESCRIPTOR memory;
    WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(&memory, buffer, length);
    WDF_REQUEST_SEND_OPTIONS options;
    WDF_REQUEST_SEND_OPTIONS_INIT(&options, WDF_REQUEST_SEND_OPTION_TIMEOUT);
    options.Timeout = kCommandTimeout;
    return WdfUsbTargetDeviceSendControlTransferSynchronously(usb, WDF_NO_HANDLE, &options, &setup,
                                                             length ? &memory : nullptr, nullptr);
}

PDEVICE_CONTEXT context_of_target(WDFIOTARGET target) { return DeviceGetContext(WdfIoTargetGetDevice(target)); }

// Records the end of the transfer and wakes its waiter; the bulk request is
// no longer in flight once the lock is left.
void finish_transfer(PDEVICE_CONTEXT ctx, bulk_ctx* bulk, size_t transferred, NTSTATUS status)
{
    bulk->Transferred = transferred;
    bulk->Status = status;
    ctx->BulkRequest = nullptr;
    KTRACE(TRACE_VERBOSE, "SetEvent %p", bulk->Event);
    SetEvent(bulk->Event);
}

// Copies what a read brought into the caller's buffer: never more than was
// asked for, nor more than arrived.
size_t copy_read(bulk_ctx* bulk, PWDF_USB_REQUEST_COMPLETION_PARAMS usb, size_t bytes)
{
    size_t room = 0;
    PVOID received = usb && usb->Parameters.PipeRead.Buffer ? WdfMemoryGetBuffer(usb->Parameters.PipeRead.Buffer, &room)
                                                            : nullptr;
    bytes = std::min({bytes, bulk->Length, room});
    if (bytes && received && bulk->Buffer)
        memcpy(bulk->Buffer, received, bytes);
    return bytes;
}

// The end of a bulk read or write, on a framework thread.
void complete_bulk(WDFREQUEST request, WDFIOTARGET target, PWDF_REQUEST_COMPLETION_PARAMS params, bulk_ctx* bulk,
                   bool read)
{
    PDEVICE_CONTEXT ctx = context_of_target(target);
    EnterCriticalSection(&ctx->BulkRequestLock);
    KTRACE(TRACE_VERBOSE, "Request = %p, BulkRequest = %p", static_cast<void*>(request),
           static_cast<void*>(ctx->BulkRequest));
    NTSTATUS status = params->IoStatus.Status;
    PWDF_USB_REQUEST_COMPLETION_PARAMS usb = params->Parameters.Usb.Completion;
    size_t bytes = usb ? (read ? usb->Parameters.PipeRead.Length : usb->Parameters.PipeWrite.Length) : 0;
    unsigned usbd = usb ? static_cast<unsigned>(usb->UsbdStatus) : 0u;
    if (read)
        KTRACE(TRACE_VERBOSE, "Receive data from usb pipe, bytesRead = %d", static_cast<int>(bytes));
    if (!NT_SUCCESS(status)) {
        if (read)
            KTRACE(TRACE_ERROR, "Read failed - request status 0x%x UsbdStatus 0x%x", status, usbd);
        else
            KTRACE(TRACE_ERROR, "Write failed: request Status 0x%x UsbdStatus 0x%x", status, usbd);
    } else if (read) {
        KTRACE(TRACE_VERBOSE, "Number of bytes read: %lld", static_cast<long long>(bytes));
        bytes = copy_read(bulk, usb, bytes);
    } else {
        KTRACE(TRACE_VERBOSE, "Number of bytes written: %lld", static_cast<long long>(bytes));
    }
    finish_transfer(ctx, bulk, std::min(bytes, bulk->Length), status);
    LeaveCriticalSection(&ctx->BulkRequestLock);
}

void BulkReadCompletionRoutine(WDFREQUEST request, WDFIOTARGET target, PWDF_REQUEST_COMPLETION_PARAMS params,
                               WDFCONTEXT context)
{
    complete_bulk(request, target, params, static_cast<bulk_ctx*>(context), true);
}

void BulkWriteCompletionRoutine(WDFREQUEST request, WDFIOTARGET target, PWDF_REQUEST_COMPLETION_PARAMS params,
                                WDFCONTEXT context)
{
    complete_bulk(request, target, params, static_cast<bulk_ctx*>(context), false);
}

NTSTATUS FormatBulkRead(WDFUSBPIPE pipe, WDFREQUEST request, WDFMEMORY memory)
{
    return WdfUsbTargetPipeFormatRequestForRead(pipe, request, memory, nullptr);
}

NTSTATUS FormatBulkWrite(WDFUSBPIPE pipe, WDFREQUEST request, WDFMEMORY memory)
{
    return WdfUsbTargetPipeFormatRequestForWrite(pipe, request, memory, nullptr);
}

// Cancels this transfer when it is still the one in flight.
void cancel_if_in_flight(PDEVICE_CONTEXT ctx, WDFREQUEST request)
{
    EnterCriticalSection(&ctx->BulkRequestLock);
    if (ctx->BulkRequest == request)
        WdfRequestCancelSentRequest(request);
    LeaveCriticalSection(&ctx->BulkRequestLock);
}

// A read without time limit that went out after its capture began to end:
// the cancel that ended the capture may have come between the read's
// publication and its send, when there was nothing sent to cancel. Whoever
// ends a capture sets the flag before it cancels, so either that cancel
// finds the read sent or this check sees the flag.
void cancel_if_capture_ending(PDEVICE_CONTEXT ctx, WDFREQUEST request)
{
    EnterCriticalSection(&ctx->BulkRequestLock);
    if (ctx->BulkRequest == request && (ctx->CancelFlag || ctx->DeliverHeldImage)) {
        KTRACE(TRACE_INFO, "the capture is ending: the read just sent is cancelled");
        WdfRequestCancelSentRequest(request);
    }
    LeaveCriticalSection(&ctx->BulkRequestLock);
}

// Sends the formatted request and waits for its completion routine; a wait
// that runs out cancels the request and still waits for the routine, which
// then always comes.
NTSTATUS send_and_wait(PDEVICE_CONTEXT ctx, WDFREQUEST request, WDFUSBPIPE pipe, bulk_ctx* bulk, DWORD wait_ms)
{
    if (!WdfRequestSend(request, WdfUsbTargetPipeGetIoTarget(pipe), WDF_NO_SEND_OPTIONS)) {
        KTRACE(TRACE_ERROR, "WdfRequestSend failed\n");
        return WdfRequestGetStatus(request);
    }
    if (wait_ms == INFINITE)
        cancel_if_capture_ending(ctx, request);
    KTRACE(TRACE_VERBOSE, "Wait completion Event %p", bulk->Event);
    bool timed_out = WaitForSingleObject(bulk->Event, wait_ms) == WAIT_TIMEOUT;
    if (timed_out) {
        KTRACE(TRACE_ERROR, "bulk transfer took longer than %u ms", static_cast<unsigned>(wait_ms));
        cancel_if_in_flight(ctx, request);
        WaitForSingleObject(bulk->Event, INFINITE);
    }
    KTRACE(TRACE_VERBOSE, "Close Event");
    if (timed_out && bulk->Status == STATUS_CANCELLED)
        return STATUS_IO_TIMEOUT;
    return bulk->Status;
}

} // namespace

NTSTATUS SendCmdToFirmware(WDFUSBDEVICE usb, UCHAR code, PVOID buffer, ULONG length, ULONG direction)
{
    KTRACE(TRACE_VERBOSE, "FPDCode = %x", code);
    NTSTATUS status = send_control(usb, code, buffer, length, direction);
    if (!NT_SUCCESS(status))
        KTRACE(TRACE_ERROR, "failed 0x%x \n", status);
    return status;
}

NTSTATUS SendTLSCtrlCmd(PDEVICE_CONTEXT ctx, UCHAR code, PVOID TransBuf, ULONG length, ULONG direction)
{
    if (!TransBuf) {
        KTRACE(TRACE_ERROR, "Invalid argument TransBuf");
        return STATUS_INVALID_ADDRESS;
    }
    KTRACE(TRACE_VERBOSE, "FPDCode = 0x%x", code);
    NTSTATUS status = send_control(ctx->UsbDevice, code, TransBuf, length, direction);
    if (!NT_SUCCESS(status))
        KTRACE(TRACE_ERROR, " Failed to Get switches - 0x%x \n", status);
    return status;
}

NTSTATUS SendBulkTransferSync(PDEVICE_CONTEXT ctx, ULONG direction, PVOID Data, size_t length, size_t* transferred)
{
    return SendBulkTransferSyncWait(ctx, direction, Data, length, transferred, KIVREL_BULK_TIMEOUT_MS);
}

NTSTATUS SendBulkTransferSyncWait(PDEVICE_CONTEXT ctx, ULONG direction, PVOID Data, size_t length,
                                  size_t* transferred, DWORD wait_ms)
{
    if (transferred)
        *transferred = 0;
    bool out = direction == KIVREL_BULK_WRITE;
    if (!Data) {
        KTRACE(TRACE_ERROR, "Invalid argument Data");
        return STATUS_UNSUCCESSFUL;
    }
    if (!ctx) {
        KTRACE(TRACE_ERROR, "Invalid argument pDeviceContext");
        return STATUS_UNSUCCESSFUL;
    }
    WDFUSBPIPE pipe = out ? ctx->BulkWritePipe : ctx->BulkReadPipe;
    if (!pipe) {
        KTRACE(TRACE_ERROR, "Invalid argument pipe");
        return STATUS_UNSUCCESSFUL;
    }
    if (length == 0 || length > KIVREL_MAX_BULK_LENGTH) {
        KTRACE(TRACE_ERROR, "Transfer exceeds %d", static_cast<int>(KIVREL_MAX_BULK_LENGTH));
        return STATUS_INVALID_PARAMETER;
    }
    auto completion = out ? BulkWriteCompletionRoutine : BulkReadCompletionRoutine;
    auto fnFormatReqForRW = out ? FormatBulkWrite : FormatBulkRead;

    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    WDFREQUEST request;
    NTSTATUS status = WdfRequestCreate(&attributes, WdfUsbTargetPipeGetIoTarget(pipe), &request);
    if (!NT_SUCCESS(status)) {
        KTRACE(TRACE_ERROR, "failed to call WdfRequestCreate status = 0x%x", status);
        return status;
    }
    KTRACE(TRACE_VERBOSE, "BulkRequest [0x%p] is created, Transfer Len is %d", static_cast<void*>(request),
           static_cast<int>(length));
    bulk_ctx bulk{nullptr, Data, length, 0, STATUS_UNSUCCESSFUL};
    WDFMEMORY memory = nullptr;
    EnterCriticalSection(&ctx->BulkRequestLock);
    ctx->BulkRequest = request;
    // A read without time limit starts only while its capture goes on: a
    // cancel that came just before it was published would otherwise miss it.
    // (Whoever ends the capture sets the flag and then cancels under this lock.)
    bool abandoned = wait_ms == INFINITE && (ctx->CancelFlag || ctx->DeliverHeldImage);
    LeaveCriticalSection(&ctx->BulkRequestLock);
    if (abandoned) {
        KTRACE(TRACE_INFO, "the capture is ending: the read is not sent");
        status = STATUS_CANCELLED;
        goto exit;
    }

    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = request;
    status = WdfMemoryCreate(&attributes, NonPagedPool, 0, length, &memory, nullptr);
    if (!NT_SUCCESS(status)) {
        KTRACE(TRACE_ERROR, " WdfMemoryCreate failed");
        goto exit;
    }
    if (out) {
        status = WdfMemoryCopyFromBuffer(memory, 0, Data, length);
        if (!NT_SUCCESS(status)) {
            KTRACE(TRACE_ERROR, "WdfMemoryCopyFromBuffer failed");
            goto exit;
        }
    }
    status = fnFormatReqForRW(pipe, request, memory);
    if (!NT_SUCCESS(status)) {
        KTRACE(TRACE_ERROR, "fnFormatReqForRW failed 0x%x", status);
        goto exit;
    }
    bulk.Event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!bulk.Event) {
        KTRACE(TRACE_ERROR, "failed to create Event!");
        status = STATUS_UNSUCCESSFUL;
        goto exit;
    }
    WdfRequestSetCompletionRoutine(request, completion, &bulk);
    status = send_and_wait(ctx, request, pipe, &bulk, wait_ms);
    CloseHandle(bulk.Event);
    if (transferred)
        *transferred = bulk.Transferred;
exit:
    EnterCriticalSection(&ctx->BulkRequestLock);
    if (ctx->BulkRequest == request)
        ctx->BulkRequest = nullptr;
    LeaveCriticalSection(&ctx->BulkRequestLock);
    WdfObjectDelete(request);
    return status;
}
