// Plain bulk transfers for read and write requests, the manual queue of
// interrupt-message requests, and the routines that stop, reset and restart
// the USB pipes.
#include "common/eventlog.h"
#include "device_context.h"

namespace {

// Forwards framework read and write requests to the bulk pipes without copying their data:
// pass_to_pipe formats the request's own memory for the pipe and sends it without waiting. Once
// sent, a request is completed in read_done or write_done; if a step up to the send fails,
// pass_to_pipe completes it itself. These requests are not published in ctx->BulkRequest. Requests
// waiting in InterruptMessageQueue are drained separately, with one status for the whole drain.
// ResetDevice holds ResetWaitLock while it stops the pipes, resets the port and starts the pipes
// again.
void read_done(WDFREQUEST request, WDFIOTARGET, PWDF_REQUEST_COMPLETION_PARAMS params, WDFCONTEXT)
{
    NTSTATUS status = params->IoStatus.Status;
    PWDF_USB_REQUEST_COMPLETION_PARAMS usb = params->Parameters.Usb.Completion;
    // The USB completion block may be null, and the count is then 0. The count is taken before the
    // status is looked at, so a failed read still reports whatever length the pipe gave.
    size_t bytes = usb ? usb->Parameters.PipeRead.Length : 0;
    if (!NT_SUCCESS(status)) {
        unsigned usbd = usb ? static_cast<unsigned>(usb->UsbdStatus) : 0u;
        KTRACE(TRACE_ERROR, "Read failed - request status 0x%x UsbdStatus 0x%x\n", status, usbd);
        EventLogMsg(EVENTLOG_ERROR_TYPE, "Read failed - request status 0x%x UsbdStatus 0x%x\n",
                    static_cast<unsigned>(status), usbd);
    } else {
        KTRACE(TRACE_INFO, "Number of bytes read: %lld\n", static_cast<long long>(bytes));
    }
    // This hands the request back to the framework, so nothing may touch it afterwards.
    WdfRequestCompleteWithInformation(request, status, bytes);
}

// Runs once the write pipe is done with a request that pass_to_pipe sent, and completes it with
// the pipe's status and byte count. A failure goes to the trace only, whereas read_done also
// writes to the event log.
void write_done(WDFREQUEST request, WDFIOTARGET, PWDF_REQUEST_COMPLETION_PARAMS params, WDFCONTEXT)
{
    NTSTATUS status = params->IoStatus.Status;
    PWDF_USB_REQUEST_COMPLETION_PARAMS usb = params->Parameters.Usb.Completion;
    size_t bytes = usb ? usb->Parameters.PipeWrite.Length : 0;
    if (!NT_SUCCESS(status))
        KTRACE(TRACE_ERROR, "Write failed: request Status 0x%x UsbdStatus 0x%x\n", status,
               usb ? static_cast<unsigned>(usb->UsbdStatus) : 0u);
    else
        KTRACE(TRACE_INFO, "Number of bytes written: %lld\n", static_cast<long long>(bytes));
    WdfRequestCompleteWithInformation(request, status, bytes);
}

// Passes a read or write request on to its bulk pipe as it is.
void pass_to_pipe(WDFQUEUE queue, WDFREQUEST request, size_t length, bool read)
{
    PDEVICE_CONTEXT ctx = ContextOfQueue(queue);
    WDFUSBPIPE pipe = read ? ctx->BulkReadPipe : ctx->BulkWritePipe;
    WDFMEMORY memory = nullptr;
    NTSTATUS status;
    // A length of exactly KIVREL_MAX_BULK_LENGTH still passes. Zero is not refused here, unlike in
    // SendBulkTransferSyncWait; it is left to the retrieve calls below.
    if (length > KIVREL_MAX_BULK_LENGTH) {
        KTRACE(TRACE_ERROR, "Transfer exceeds %d", static_cast<int>(KIVREL_MAX_BULK_LENGTH));
        status = STATUS_INVALID_PARAMETER;
        goto exit;
    }
    // A read fills the requester's output buffer and a write drains its input buffer. The memory
    // object belongs to the request, so no path here deletes it.
    status = read ? WdfRequestRetrieveOutputMemory(request, &memory) : WdfRequestRetrieveInputMemory(request, &memory);
    if (!NT_SUCCESS(status)) {
        if (read)
            KTRACE(TRACE_ERROR, "WdfRequestRetrieveOutputMemory failed %!STATUS!", status);
        else
            KTRACE(TRACE_ERROR, "WdfRequestRetrieveInputBuffer failed");
        goto exit;
    }
    status = read ? WdfUsbTargetPipeFormatRequestForRead(pipe, request, memory, nullptr)
                  : WdfUsbTargetPipeFormatRequestForWrite(pipe, request, memory, nullptr);
    if (!NT_SUCCESS(status)) {
        if (read) {
            KTRACE(TRACE_ERROR, "WdfUsbTargetPipeFormatRequestForRead failed 0x%x", status);
        } else {
            KTRACE(TRACE_ERROR, "WdfUsbTargetPipeFormatRequestForWrite failed 0x%x", status);
            EventLogMsg(EVENTLOG_ERROR_TYPE, "WdfUsbTargetPipeFormatRequestForWrite failed 0x%x",
                        static_cast<unsigned>(status));
        }
        goto exit;
    }
    // The routine has to be set before the send, because the transfer may complete on another
    // thread before WdfRequestSend returns.
    WdfRequestSetCompletionRoutine(request, read ? read_done : write_done, pipe);
    // A false return means the request never reached the pipe and its completion routine will not
    // run, so it is still this function's to complete.
    if (!WdfRequestSend(request, WdfUsbTargetPipeGetIoTarget(pipe), WDF_NO_SEND_OPTIONS)) {
        KTRACE(TRACE_ERROR, "WdfRequestSend failed");
        status = WdfRequestGetStatus(request);
        goto exit;
    }
    // From here the completion routine owns the request; falling through to exit would complete it
    // a second time.
    return;
exit:
    WdfRequestCompleteWithInformation(request, status, 0);
}

} // namespace

void KivrelTouchEvtIoRead(WDFQUEUE queue, WDFREQUEST request, size_t length)
{
    KTRACE(TRACE_VERBOSE, " -->");
    pass_to_pipe(queue, request, length, true);
    KTRACE(TRACE_VERBOSE, "<-- KivrelTouchEvtIoRead");
}

void KivrelTouchEvtIoWrite(WDFQUEUE queue, WDFREQUEST request, size_t length)
{
    KTRACE(TRACE_VERBOSE, " -->");
    pass_to_pipe(queue, request, length, false);
    KTRACE(TRACE_VERBOSE, "<-- KivrelTouchEvtIoWrite");
}

// The action is tested bit by bit because the framework may combine it with other flags. On
// suspend the request is acknowledged without being requeued, so it stays with the driver and its
// pipe. On purge it is cancelled, and its completion routine then completes it with the resulting
// status.
void KivrelTouchEvtIoStop(WDFQUEUE, WDFREQUEST request, ULONG action)
{
    if (action & WdfRequestStopActionSuspend)
        WdfRequestStopAcknowledge(request, FALSE);
    else if (action & WdfRequestStopActionPurge)
        WdfRequestCancelSentRequest(request);
}

// Empties the manual queue, giving the caller's status to each request that has room for at least
// one output byte. A request without that room gets the retrieval error instead, and the loop goes
// on to the next one.
void KivrelUsbIoctlGetInterruptMessage(WDFDEVICE device, NTSTATUS status)
{
    PDEVICE_CONTEXT ctx = DeviceGetContext(device);
    for (;;) {
        WDFREQUEST request;
        NTSTATUS taken = WdfIoQueueRetrieveNextRequest(ctx->InterruptMessageQueue, &request);
        if (taken == STATUS_NO_MORE_ENTRIES)
            break;
        if (!NT_SUCCESS(taken)) {
            KTRACE(TRACE_ERROR, "WdfIoQueueRetrieveNextRequest status %08x", taken);
            break;
        }
        void* out = nullptr;
        NTSTATUS buffer = WdfRequestRetrieveOutputBuffer(request, 1, &out, nullptr);
        if (!NT_SUCCESS(buffer)) {
            KTRACE(TRACE_ERROR, "User's output buffer is too small for this IOCTL, expecting a SWITCH_STATE");
            WdfRequestCompleteWithInformation(request, buffer, 1);
        } else {
            WdfRequestCompleteWithInformation(request, status, 0);
        }
    }
}

// Cancels what was sent to each pipe and waits for it to complete before returning. That includes
// a synchronous bulk transfer in progress, whose waiter in send_and_wait is woken by its
// completion routine. Pipes that were not configured are skipped.
void StopUsbPipes(PDEVICE_CONTEXT ctx)
{
    WDFUSBPIPE pipes[] = {ctx->InterruptPipe, ctx->BulkReadPipe, ctx->BulkWritePipe};
    for (WDFUSBPIPE pipe : pipes)
        if (pipe)
            WdfIoTargetStop(WdfUsbTargetPipeGetIoTarget(pipe), WdfIoTargetCancelSentIo);
}

// Stops at the first failure: if BulkReadPipe does not start, InterruptPipe is already running and
// BulkWritePipe is left untouched. With no pipes at all the result is STATUS_SUCCESS.
NTSTATUS StartUsbPipes(PDEVICE_CONTEXT ctx)
{
    WDFUSBPIPE pipes[] = {ctx->InterruptPipe, ctx->BulkReadPipe, ctx->BulkWritePipe};
    NTSTATUS status = STATUS_SUCCESS;
    for (WDFUSBPIPE pipe : pipes) {
        if (!pipe)
            continue;
        status = WdfIoTargetStart(WdfUsbTargetPipeGetIoTarget(pipe));
        if (!NT_SUCCESS(status))
            break;
    }
    return status;
}

NTSTATUS ResetDevice(WDFDEVICE device)
{
    PDEVICE_CONTEXT ctx = DeviceGetContext(device);
    // The null time-out waits without limit, so concurrent resets run one after the other.
    NTSTATUS status = WdfWaitLockAcquire(ctx->ResetWaitLock, nullptr);
    if (!NT_SUCCESS(status)) {
        KTRACE(TRACE_ERROR, "ResetDevice - could not acquire lock");
        return status;
    }
    // The pipes must be quiet before the port is reset, or transfers would still be in flight
    // across it.
    StopUsbPipes(ctx);
    NTSTATUS reset = WdfUsbTargetDeviceResetPortSynchronously(ctx->UsbDevice);
    if (!NT_SUCCESS(reset))
        KTRACE(TRACE_ERROR, "ResetDevice failed - 0x%x", reset);
    // The restart also runs after a failed reset, so the pipes are not left stopped. The value
    // returned is the restart's status; the reset's own is only traced.
    status = StartUsbPipes(ctx);
    if (!NT_SUCCESS(status))
        KTRACE(TRACE_ERROR, "Failed to start all pipes - 0x%x", status);
    WdfWaitLockRelease(ctx->ResetWaitLock);
    return status;
}
