// A tiny driver that exercises the framework stand-in the way a USB driver
// does: PnP and power callbacks, a parallel default queue for control
// codes, sequential power-managed read and write queues passed on to the
// bulk pipes, a manual queue, cancelable requests, stop-idle references,
// control transfers and bulk reads of its own. Everything it sees goes to a
// journal that the tests read.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "test_driver.h"

namespace {

// Shared by the callbacks below in both directions: they add lines and counters, and they read its
// switches, such as fail_prepare, idle and hold_reads_until_cancelled, to decide how to behave.
// The tests reach this same object through td_journal_get.
td_journal g_journal;

// Threads inside a send or a cancel of the driver's bulk read, to tell
// whether a completion routine ran inside them.
std::atomic<uint64_t> g_sender{0};
std::atomic<uint64_t> g_canceller{0};
// Holds the thread that is inside WdfRequestMarkCancelable. A cancel routine that finds its own id
// here was called from within the mark, on the same stack, and not by a cancel on another thread.
std::atomic<uint64_t> g_marker{0};

// The lowest bit is forced on so that an id can't be 0, the value the three markers hold when no
// thread is inside the call: a hash of 6 becomes 7, and a hash of 0 becomes 1.
uint64_t self_id() { return std::hash<std::thread::id>{}(std::this_thread::get_id()) | 1; }

// What the control codes share across threads, guarded by lock. A request stays in kept while the
// driver still has to complete it; whoever completes it takes it out under the lock. There is room
// for one bulk read and its caller, so a second TD_BULK_READ has to wait until the first has
// completed.
struct td_state {
    std::recursive_mutex lock; // a cancel routine may run inside MarkCancelable, under it
    std::vector<WDFREQUEST> kept;
    WDFREQUEST bulk = nullptr;       // the driver's bulk read in flight
    WDFREQUEST bulk_caller = nullptr; // the control request it serves
};

// The framework allocates this as plain zeroed memory and runs no constructors on it, so the mutex
// and the vector live in a separate td_state that td_device_add allocates and td_device_cleanup
// deletes.
struct TD_CONTEXT {
    td_state* state;
    WDFUSBDEVICE usb;
    WDFUSBPIPE in_pipe;
    WDFUSBPIPE out_pipe;
    WDFQUEUE manual;
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(TD_CONTEXT, td_context)

TD_CONTEXT* context_of(WDFQUEUE queue) { return td_context(WdfIoQueueGetDevice(queue)); }

// Gives journal lines such as "Read 512". Power states appear as the number of their enumerator,
// not as the digit in the state's name.
void note(const char* what, long value) { g_journal.add(std::string(what) + " " + std::to_string(value)); }

// ---- PnP and power ------------------------------------------------------------------------

NTSTATUS td_d0_entry(WDFDEVICE, WDF_POWER_DEVICE_STATE previous)
{
    note("D0Entry", previous);
    // The injected failure applies to a return from D2, the suspended state, and not to the first
    // power-up, so a test can start the device normally and then have its resume fail.
    if (previous == WdfPowerDeviceD2 && g_journal.fail_d0_entry_from_d2)
        return g_journal.fail_d0_entry_from_d2;
    return STATUS_SUCCESS;
}

NTSTATUS td_d0_exit(WDFDEVICE, WDF_POWER_DEVICE_STATE target)
{
    note("D0Exit", target);
    return STATUS_SUCCESS;
}

// Stores the bulk pipe of each direction, going through the interfaces in order; with several in
// one direction the last one found wins. Other pipe types are skipped, and a direction without a
// bulk pipe leaves its field as it was.
void select_pipes(TD_CONTEXT* c)
{
    for (UCHAR i = 0; i < WdfUsbTargetDeviceGetNumInterfaces(c->usb); i++) {
        WDFUSBINTERFACE iface = WdfUsbTargetDeviceGetInterface(c->usb, i);
        for (BYTE p = 0; p < WdfUsbInterfaceGetNumConfiguredPipes(iface); p++) {
            WDF_USB_PIPE_INFORMATION info;
            WDF_USB_PIPE_INFORMATION_INIT(&info);
            WDFUSBPIPE pipe = WdfUsbInterfaceGetConfiguredPipe(iface, p, &info);
            // Without this the framework refuses reads whose length is not a multiple of the
            // endpoint's maximum packet size, and the lengths here come straight from the callers.
            WdfUsbTargetPipeSetNoMaximumPacketSizeCheck(pipe);
            if (info.PipeType != WdfUsbPipeTypeBulk)
                continue;
            if (WdfUsbTargetPipeIsInEndpoint(pipe))
                c->in_pipe = pipe;
            else
                c->out_pipe = pipe;
        }
    }
}

NTSTATUS td_prepare(WDFDEVICE device, WDFCMRESLIST, WDFCMRESLIST)
{
    g_journal.add("Prepare");
    if (g_journal.fail_prepare)
        return g_journal.fail_prepare;
    TD_CONTEXT* c = td_context(device);
    // Prepare can run again for the same device object after a release, so a target created
    // earlier is kept and only the pipes are looked up anew.
    NTSTATUS status = c->usb ? STATUS_SUCCESS : WdfUsbTargetDeviceCreate(device, WDF_NO_OBJECT_ATTRIBUTES, &c->usb);
    if (!NT_SUCCESS(status))
        return status;
    select_pipes(c);
    WDF_USB_DEVICE_INFORMATION info;
    WDF_USB_DEVICE_INFORMATION_INIT(&info);
    WdfUsbTargetDeviceRetrieveInformation(c->usb, &info);
    // Selective suspend while idle relies on the device being able to wake the host, so the idle
    // policy is assigned just for devices that report remote wake, and just when the test asks for
    // it.
    if (g_journal.idle && (info.Traits & WDF_USB_DEVICE_TRAIT_REMOTE_WAKE_CAPABLE)) {
        WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS idle;
        WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS_INIT(&idle, IdleUsbSelectiveSuspend);
        idle.IdleTimeout = 5000;
        // With this type the 5000 ms is a hint to the system, which may choose the moment of
        // suspend itself.
        idle.IdleTimeoutType = SystemManagedIdleTimeoutWithHint;
        status = WdfDeviceAssignS0IdleSettings(device, &idle);
    }
    return status;
}

NTSTATUS td_release(WDFDEVICE, WDFCMRESLIST)
{
    g_journal.add("Release");
    return STATUS_SUCCESS;
}

NTSTATUS td_smio_init(WDFDEVICE)
{
    g_journal.add("SelfManagedIoInit");
    return STATUS_SUCCESS;
}

NTSTATUS td_smio_suspend(WDFDEVICE)
{
    g_journal.add("SelfManagedIoSuspend");
    return STATUS_SUCCESS;
}

NTSTATUS td_smio_restart(WDFDEVICE)
{
    g_journal.add("SelfManagedIoRestart");
    return STATUS_SUCCESS;
}

void td_smio_flush(WDFDEVICE) { g_journal.add("SelfManagedIoFlush"); }
void td_smio_cleanup(WDFDEVICE) { g_journal.add("SelfManagedIoCleanup"); }
void td_surprise(WDFDEVICE) { g_journal.add("SurpriseRemoval"); }

void td_device_cleanup(WDFOBJECT device)
{
    g_journal.add("DeviceCleanup");
    // The framework frees the context but knows nothing of what it points to. This also runs when
    // td_device_add fails after the device was created, so that path needs no delete of its own.
    delete td_context(device)->state;
    g_journal.device_cleanups++;
}

// ---- Reads and writes: passed on to the bulk pipes ------------------------------------------

void td_rw_done(WDFREQUEST request, WDFIOTARGET, PWDF_REQUEST_COMPLETION_PARAMS params, WDFCONTEXT)
{
    WdfRequestCompleteWithInformation(request, params->IoStatus.Status, params->IoStatus.Information);
}

// Sends the caller's own request on to the pipe with its own buffer, so no data is copied. A read
// takes the output memory, because the device's bytes go to the caller; a write takes the input
// memory. The request is completed exactly once: here on a failure before or at the send,
// otherwise in td_rw_done.
void pass_to_pipe(WDFQUEUE queue, WDFREQUEST request, bool read)
{
    TD_CONTEXT* c = context_of(queue);
    WDFMEMORY memory;
    NTSTATUS status = read ? WdfRequestRetrieveOutputMemory(request, &memory) : WdfRequestRetrieveInputMemory(request, &memory);
    if (NT_SUCCESS(status))
        status = read ? WdfUsbTargetPipeFormatRequestForRead(c->in_pipe, request, memory, nullptr)
                      : WdfUsbTargetPipeFormatRequestForWrite(c->out_pipe, request, memory, nullptr);
    if (!NT_SUCCESS(status)) {
        WdfRequestComplete(request, status);
        return;
    }
    WdfRequestSetCompletionRoutine(request, td_rw_done, nullptr);
    WDFUSBPIPE pipe = read ? c->in_pipe : c->out_pipe;
    // A send that returns false does not run the completion routine, so the request has to be
    // completed here or its caller would wait forever.
    if (!WdfRequestSend(request, WdfUsbTargetPipeGetIoTarget(pipe), WDF_NO_SEND_OPTIONS))
        WdfRequestComplete(request, WdfRequestGetStatus(request));
}

// Polls up to 5000 times with a sleep of 1 ms, so it gives up after at least 5 seconds. The flag
// is read once more at the end, and false means that no cancel came in that time.
bool wait_cancelled(WDFREQUEST request)
{
    for (int i = 0; i < 5000 && !WdfRequestIsCanceled(request); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return WdfRequestIsCanceled(request);
}

void td_read(WDFQUEUE queue, WDFREQUEST request, size_t length)
{
    note("Read", static_cast<long>(length));
    // Blocks inside the callback. The read queue is sequential, so no further read is delivered
    // meanwhile. The request then goes to the pipe whether or not the cancel came.
    if (g_journal.hold_reads_until_cancelled)
        wait_cancelled(request);
    pass_to_pipe(queue, request, true);
}

void td_write(WDFQUEUE queue, WDFREQUEST request, size_t length)
{
    note("Write", static_cast<long>(length));
    pass_to_pipe(queue, request, false);
}

// Answers for a request still at the pipe when its queue stops. On a suspend, the acknowledgement
// lets the power-down go on while the driver keeps the request (FALSE: not put back in the queue).
// On a purge, the request is cancelled at the pipe and td_rw_done then completes it.
void td_io_stop(WDFQUEUE, WDFREQUEST request, ULONG action)
{
    // The mask drops the high flag that says the request is cancelable: 0x10000001 is noted as 1,
    // a plain suspend.
    note("IoStop", static_cast<long>(action & 0xF));
    if (action & WdfRequestStopActionSuspend)
        WdfRequestStopAcknowledge(request, FALSE); // it stays at the pipe
    else if (action & WdfRequestStopActionPurge)
        WdfRequestCancelSentRequest(request);
}

void td_io_resume(WDFQUEUE, WDFREQUEST) { g_journal.add("IoResume"); }

// ---- Kept (cancelable) requests --------------------------------------------------------------

void td_cancel_kept(WDFREQUEST request)
{
    TD_CONTEXT* c = td_context(WdfIoQueueGetDevice(WdfRequestGetIoQueue(request)));
    std::lock_guard lock(c->state->lock);
    // Taken out before it is completed, so that release_kept can't find a handle that is no longer
    // the driver's. When release_kept has already cleared the list, this removes nothing.
    std::erase(c->state->kept, request);
    if (g_marker == self_id())
        g_journal.cancel_routine_inside_mark++;
    g_journal.completed_by_cancel_routine++;
    WdfRequestComplete(request, STATUS_CANCELLED);
}

// Keeps a request pending until TD_RELEASE or a cancel, marking it with either of the two
// framework calls. The lock spans the mark and the bookkeeping, so a cancel routine on another
// thread waits until the request is in the list.
void keep(TD_CONTEXT* c, WDFREQUEST request, bool ex)
{
    std::lock_guard lock(c->state->lock);
    if (ex) {
        // STATUS_CANCELLED means the request was cancelled before the mark and the cancel routine
        // will not be called, so the driver still owns it and completes it here, without listing
        // it.
        if (WdfRequestMarkCancelableEx(request, td_cancel_kept) == STATUS_CANCELLED) {
            g_journal.completed_by_release++;
            WdfRequestComplete(request, STATUS_CANCELLED);
            return;
        }
        c->state->kept.push_back(request);
        g_journal.kept++;
        return;
    }
    // This mark can call the cancel routine on this very thread, where the recursive lock lets it
    // through. The request must already be listed then; added afterwards, it would stay in the
    // list although it is completed.
    c->state->kept.push_back(request);
    g_journal.kept++;
    g_marker = self_id();
    WdfRequestMarkCancelable(request, td_cancel_kept); // may complete it right here
    g_marker = 0;
}

// Completes the kept requests that no cancel has claimed and returns their number. With three kept
// and one of them being cancelled it returns 2, and the third is completed by td_cancel_kept once
// the lock is free.
ULONG_PTR release_kept(TD_CONTEXT* c)
{
    std::lock_guard lock(c->state->lock);
    ULONG_PTR released = 0;
    for (WDFREQUEST r : c->state->kept) {
        if (WdfRequestUnmarkCancelable(r) == STATUS_CANCELLED)
            continue; // its cancel routine completes it
        g_journal.completed_by_release++;
        WdfRequestCompleteWithInformation(r, STATUS_SUCCESS, 0);
        released++;
    }
    c->state->kept.clear();
    return released;
}

// ---- The driver's own bulk read -----------------------------------------------------------------

void td_bulk_done(WDFREQUEST bulk, WDFIOTARGET, PWDF_REQUEST_COMPLETION_PARAMS params, WDFCONTEXT context)
{
    g_journal.completions++;
    if (g_sender == self_id())
        g_journal.completions_inside_send++;
    if (g_canceller == self_id())
        g_journal.completions_inside_cancel++;
    auto* c = static_cast<TD_CONTEXT*>(context);
    WDFREQUEST caller;
    {
        // Empties the slot before the caller is completed, so a test that sees its read finished
        // can start the next one at once. The lock also makes a completion on another thread wait
        // until start_bulk_read has left its send.
        std::lock_guard lock(c->state->lock);
        caller = c->state->bulk_caller;
        c->state->bulk = nullptr;
        c->state->bulk_caller = nullptr;
    }
    NTSTATUS status = params->IoStatus.Status;
    size_t bytes = params->IoStatus.Information;
    void* out = nullptr;
    size_t room = 0;
    // Copies no more than the caller has room for: 64 bytes read into a 16-byte buffer give 16.
    // Without any output room the count becomes 0, but the status of the read is still passed on.
    if (bytes && NT_SUCCESS(WdfRequestRetrieveOutputBuffer(caller, 1, &out, &room))) {
        bytes = std::min(bytes, room);
        WdfMemoryCopyToBuffer(params->Parameters.Usb.Completion->Parameters.PipeRead.Buffer, 0, out, bytes);
    } else {
        bytes = 0;
    }
    WdfRequestCompleteWithInformation(caller, status, bytes);
    // Comes last because the memory copied from above is a child of this request and goes away
    // with it.
    WdfObjectDelete(bulk);
}

// Serves a control request with a separate read of the driver's own. Once the send succeeds,
// td_bulk_done owns both requests and completes the caller; on each failure path this function
// deletes what it created and completes the caller itself.
void start_bulk_read(TD_CONTEXT* c, WDFREQUEST caller, ULONG length)
{
    WDFREQUEST bulk;
    WDF_OBJECT_ATTRIBUTES a;
    NTSTATUS status = WdfRequestCreate(WDF_NO_OBJECT_ATTRIBUTES, WdfUsbTargetPipeGetIoTarget(c->in_pipe), &bulk);
    if (!NT_SUCCESS(status)) {
        WdfRequestComplete(caller, status);
        return;
    }
    WDF_OBJECT_ATTRIBUTES_INIT(&a);
    // As a child of the request the buffer is freed by WdfObjectDelete(bulk), so no path needs to
    // delete it separately.
    a.ParentObject = bulk;
    WDFMEMORY memory;
    status = WdfMemoryCreate(&a, NonPagedPool, 0, length, &memory, nullptr);
    if (NT_SUCCESS(status))
        status = WdfUsbTargetPipeFormatRequestForRead(c->in_pipe, bulk, memory, nullptr);
    if (!NT_SUCCESS(status)) {
        WdfObjectDelete(bulk);
        WdfRequestComplete(caller, status);
        return;
    }
    WdfRequestSetCompletionRoutine(bulk, td_bulk_done, c);
    {
        // The slot is filled before the send because the read may complete inside it. A completion
        // on this thread passes the recursive lock; one on another thread waits for the block to
        // end.
        std::lock_guard lock(c->state->lock);
        c->state->bulk = bulk;
        c->state->bulk_caller = caller;
        g_sender = self_id();
        bool sent = WdfRequestSend(bulk, WdfUsbTargetPipeGetIoTarget(c->in_pipe), WDF_NO_SEND_OPTIONS);
        g_sender = 0;
        g_journal.bulk_sends++;
        // Nothing may touch bulk or caller after a successful send, since td_bulk_done may already
        // have completed the one and deleted the other.
        if (sent)
            return;
        c->state->bulk = nullptr;
        c->state->bulk_caller = nullptr;
    }
    status = WdfRequestGetStatus(bulk);
    WdfObjectDelete(bulk);
    WdfRequestComplete(caller, status);
}

// ---- Control codes ----------------------------------------------------------------------------

// Input and output share the system buffer: read the input before writing.
template <class T> bool read_input(WDFREQUEST request, T* value)
{
    // Input shorter than T gives false and leaves the value alone. Callers that ignore the result
    // therefore go on with what they set before: TD_PEND without input keeps 0 and uses the plain
    // mark.
    void* in;
    if (!NT_SUCCESS(WdfRequestRetrieveInputBuffer(request, sizeof(T), &in, nullptr)))
        return false;
    memcpy(value, in, sizeof(T));
    return true;
}

void complete_with(WDFREQUEST request, const void* data, size_t length)
{
    void* out;
    size_t room;
    // The length is the minimum asked for, so an output buffer that is too small fails the request
    // with 0 bytes; the answer is not cut to fit.
    NTSTATUS status = WdfRequestRetrieveOutputBuffer(request, length, &out, &room);
    if (NT_SUCCESS(status))
        memcpy(out, data, length);
    WdfRequestCompleteWithInformation(request, status, NT_SUCCESS(status) ? length : 0);
}

// Orders the scenarios' cancel routine against the driver, as a driver's
// lock around its pending request does: while the driver holds it, a
// cancel routine that has been called cannot complete the request yet.
std::recursive_mutex g_scenario_lock;

void td_scenario_cancel(WDFREQUEST request)
{
    std::lock_guard lock(g_scenario_lock);
    g_journal.add("ScenarioCancel");
    if (g_marker == self_id())
        g_journal.cancel_routine_inside_mark++;
    WdfRequestComplete(request, STATUS_CANCELLED);
}

void run_scenario(WDFREQUEST request, uint8_t scenario)
{
    NTSTATUS seen = STATUS_SUCCESS;
    switch (scenario) {
    case TD_MARK_THEN_UNMARK:
        WdfRequestMarkCancelable(request, td_scenario_cancel);
        seen = WdfRequestUnmarkCancelable(request);
        complete_with(request, &seen, sizeof seen);
        return;
    case TD_WAIT_CANCEL_THEN_MARK:
        wait_cancelled(request);
        g_marker = self_id();
        WdfRequestMarkCancelable(request, td_scenario_cancel); // completes it
        g_marker = 0;
        return;
    case TD_WAIT_CANCEL_THEN_MARK_EX:
        wait_cancelled(request);
        seen = WdfRequestMarkCancelableEx(request, td_scenario_cancel);
        complete_with(request, &seen, sizeof seen);
        return;
    case TD_MARK_WAIT_CANCEL_UNMARK: {
        // Holds back a cancel routine on another thread, so the request is still valid when it is
        // unmarked below. The journal then reads "Marked", the Unmark line with its status, and
        // "ScenarioCancel" last.
        std::lock_guard lock(g_scenario_lock);
        WdfRequestMarkCancelable(request, td_scenario_cancel);
        g_journal.add("Marked"); // the test cancels now
        wait_cancelled(request); // the cancel routine waits for the lock meanwhile
        seen = WdfRequestUnmarkCancelable(request);
        note("Unmark", seen);
        return; // the cancel routine completes it once the lock is free
    }
    case TD_COMPLETE_CANCELABLE:
        WdfRequestMarkCancelable(request, td_scenario_cancel);
        WdfRequestComplete(request, STATUS_SUCCESS);
        return;
    case TD_COMPLETE_TWICE:
        WdfRequestComplete(request, STATUS_SUCCESS);
        WdfRequestComplete(request, STATUS_SUCCESS);
        return;
    case TD_UNMARK_UNMARKED:
        seen = WdfRequestUnmarkCancelable(request);
        complete_with(request, &seen, sizeof seen);
        return;
    default:
        WdfRequestComplete(request, STATUS_INVALID_PARAMETER);
    }
}

void control_transfer(TD_CONTEXT* c, WDFREQUEST request)
{
    td_control_in in;
    if (!read_input(request, &in)) {
        WdfRequestComplete(request, STATUS_BUFFER_TOO_SMALL);
        return;
    }
    WDF_USB_CONTROL_SETUP_PACKET setup;
    WDF_USB_CONTROL_SETUP_PACKET_INIT_VENDOR(&setup, in.device_to_host ? BmRequestDeviceToHost : BmRequestHostToDevice,
                                            BmRequestToDevice, in.request, 0, 0);
    WDF_MEMORY_DESCRIPTOR memory;
    WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(&memory, in.data, in.length);
    WDF_REQUEST_SEND_OPTIONS options;
    WDF_REQUEST_SEND_OPTIONS_INIT(&options, 0);
    // A timeout of 0 sets no option, so the transfer then waits without a limit of its own.
    if (in.timeout_ms)
        WDF_REQUEST_SEND_OPTIONS_SET_TIMEOUT(&options, WDF_REL_TIMEOUT_IN_MS(in.timeout_ms));
    td_control_out out{};
    ULONG bytes = 0;
    // The outcome of the transfer travels inside the answer, so the control request itself can
    // succeed while out.status holds a failure. The call is synchronous, which is why the buffer
    // may live on this stack frame.
    out.status = WdfUsbTargetDeviceSendControlTransferSynchronously(c->usb, WDF_NO_HANDLE, &options, &setup,
                                                                   in.length ? &memory : nullptr, &bytes);
    out.bytes = bytes;
    // After a read from the device these are the bytes received; after a write they are the
    // caller's own bytes again.
    memcpy(out.data, in.data, sizeof out.data);
    complete_with(request, &out, sizeof out);
}

void query_property(WDFDEVICE device, WDFREQUEST request, DEVICE_REGISTRY_PROPERTY property)
{
    WDF_OBJECT_ATTRIBUTES a;
    WDF_OBJECT_ATTRIBUTES_INIT(&a);
    a.ParentObject = device;
    WDFMEMORY memory = nullptr;
    NTSTATUS status = WdfDeviceAllocAndQueryProperty(device, property, NonPagedPool, &a, &memory);
    // The answer starts with the 4 bytes of the status, followed by the property on success. A
    // two-letter UTF-16 string with its terminator gives 4 + 6 = 10 bytes; a failed query gives 4.
    std::vector<uint8_t> out(reinterpret_cast<uint8_t*>(&status), reinterpret_cast<uint8_t*>(&status) + 4);
    if (NT_SUCCESS(status)) {
        size_t size = 0;
        auto* text = static_cast<uint8_t*>(WdfMemoryGetBuffer(memory, &size));
        out.insert(out.end(), text, text + size);
        WdfObjectDelete(memory);
    }
    complete_with(request, out.data(), out.size());
}

// Each code either completes its request or hands it on: to keep, to the manual queue, to the bulk
// read or to a scenario. The queue is parallel, so several codes can be in here at once; that lets
// one cancel or release what another left pending.
void td_ioctl(WDFQUEUE queue, WDFREQUEST request, size_t, size_t, ULONG code)
{
    TD_CONTEXT* c = context_of(queue);
    WDFDEVICE device = WdfIoQueueGetDevice(queue);
    uint8_t byte = 0;
    uint32_t word = 0;
    switch (code) {
    case TD_ECHO: {
        void* in;
        size_t length = 0;
        NTSTATUS status = WdfRequestRetrieveInputBuffer(request, 1, &in, &length);
        std::vector<uint8_t> reversed(static_cast<uint8_t*>(in), static_cast<uint8_t*>(in) + (NT_SUCCESS(status) ? length : 0));
        std::reverse(reversed.begin(), reversed.end());
        if (!NT_SUCCESS(status))
            WdfRequestComplete(request, status);
        else
            complete_with(request, reversed.data(), reversed.size());
        return;
    }
    case TD_PEND:
        read_input(request, &byte);
        keep(c, request, byte == 1);
        return;
    case TD_RELEASE: {
        ULONG_PTR released = release_kept(c);
        complete_with(request, &released, sizeof released);
        return;
    }
    case TD_PARK: {
        // After a successful forward the request belongs to the manual queue and must not be
        // touched here; TD_UNPARK or a purge finishes it.
        NTSTATUS status = WdfRequestForwardToIoQueue(request, c->manual);
        if (!NT_SUCCESS(status))
            WdfRequestComplete(request, status);
        else
            g_journal.parked++;
        return;
    }
    case TD_UNPARK: {
        // Two requests end here: the parked one with the status given as input, and this one with
        // the result of the retrieval, which is a failure when nothing was parked.
        read_input(request, &word);
        WDFREQUEST parked;
        NTSTATUS status = WdfIoQueueRetrieveNextRequest(c->manual, &parked);
        if (NT_SUCCESS(status))
            WdfRequestComplete(parked, static_cast<NTSTATUS>(word));
        complete_with(request, &status, sizeof status);
        return;
    }
    case TD_STOP_IDLE: {
        read_input(request, &byte);
        // A nonzero byte makes the call wait until the device is back in D0; with 0 it may return
        // while the power-up is still under way. A reference taken here is given back with
        // TD_RESUME_IDLE.
        NTSTATUS status = WdfDeviceStopIdle(device, byte != 0);
        complete_with(request, &status, sizeof status);
        return;
    }
    case TD_RESUME_IDLE:
        WdfDeviceResumeIdle(device);
        WdfRequestComplete(request, STATUS_SUCCESS);
        return;
    case TD_CONTROL:
        control_transfer(c, request);
        return;
    case TD_BULK_READ:
        if (!read_input(request, &word))
            WdfRequestComplete(request, STATUS_BUFFER_TOO_SMALL);
        else
            start_bulk_read(c, request, word);
        return;
    case TD_CANCEL_BULK: {
        BOOLEAN cancelled = FALSE;
        {
            // Held across the cancel so that a completion on another thread can't delete the bulk
            // request while its handle is in use here. With no read in flight the answer stays
            // FALSE.
            std::lock_guard lock(c->state->lock);
            if (c->state->bulk) {
                g_canceller = self_id();
                cancelled = WdfRequestCancelSentRequest(c->state->bulk);
                g_canceller = 0;
            }
        }
        complete_with(request, &cancelled, 1);
        return;
    }
    case TD_RESET_IN_PIPE:
        WdfRequestComplete(request, WdfUsbTargetPipeResetSynchronously(c->in_pipe, WDF_NO_HANDLE, nullptr));
        return;
    case TD_RESET_PORT:
        WdfRequestComplete(request, WdfUsbTargetDeviceResetPortSynchronously(c->usb));
        return;
    case TD_IN_TARGET:
        read_input(request, &byte);
        if (byte)
            WdfIoTargetStop(WdfUsbTargetPipeGetIoTarget(c->in_pipe), WdfIoTargetLeaveSentIoPending);
        else
            WdfIoTargetStart(WdfUsbTargetPipeGetIoTarget(c->in_pipe));
        WdfRequestComplete(request, STATUS_SUCCESS);
        return;
    case TD_BUFFERS: {
        // The two words are the minimum sizes to ask of the input and the output buffer. An input
        // below 8 bytes leaves both at 0. The answer is four words, both statuses and then both
        // lengths, so it needs 16 bytes of output itself.
        uint32_t minimum[2] = {0, 0};
        read_input(request, &minimum);
        void* buffer;
        size_t in_length = 0, out_length = 0;
        NTSTATUS in_status = WdfRequestRetrieveInputBuffer(request, minimum[0], &buffer, &in_length);
        NTSTATUS out_status = WdfRequestRetrieveOutputBuffer(request, minimum[1], &buffer, &out_length);
        uint32_t result[4] = {static_cast<uint32_t>(in_status), static_cast<uint32_t>(out_status),
                              static_cast<uint32_t>(in_length), static_cast<uint32_t>(out_length)};
        complete_with(request, result, sizeof result);
        return;
    }
    case TD_SCENARIO:
        read_input(request, &byte);
        run_scenario(request, byte);
        return;
    case TD_PROPERTY:
        read_input(request, &word);
        query_property(device, request, static_cast<DEVICE_REGISTRY_PROPERTY>(word));
        return;
    case TD_PURGE_MANUAL:
        WdfIoQueuePurgeSynchronously(c->manual);
        // A purged queue refuses new requests, so without this start a later TD_PARK would fail.
        WdfIoQueueStart(c->manual);
        WdfRequestComplete(request, STATUS_SUCCESS);
        return;
    default:
        WdfRequestComplete(request, STATUS_INVALID_DEVICE_REQUEST);
    }
}

// ---- Device add -------------------------------------------------------------------------------

NTSTATUS create_queues(WDFDEVICE device, TD_CONTEXT* c)
{
    WDF_IO_QUEUE_CONFIG q;
    WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&q, WdfIoQueueDispatchParallel);
    // Control codes have to arrive while the device is suspended too; a power-managed queue would
    // hold them and wake the device, disturbing the idle behaviour under test.
    q.PowerManaged = WdfFalse;
    q.EvtIoDeviceControl = td_ioctl;
    NTSTATUS status = WdfIoQueueCreate(device, &q, WDF_NO_OBJECT_ATTRIBUTES, nullptr);
    WDFQUEUE queue;
    WDF_IO_QUEUE_CONFIG_INIT(&q, WdfIoQueueDispatchSequential);
    q.EvtIoRead = td_read;
    q.EvtIoStop = td_io_stop;
    q.EvtIoResume = td_io_resume;
    if (NT_SUCCESS(status))
        status = WdfIoQueueCreate(device, &q, WDF_NO_OBJECT_ATTRIBUTES, &queue);
    if (NT_SUCCESS(status))
        status = WdfDeviceConfigureRequestDispatching(device, queue, WdfRequestTypeRead);
    WDF_IO_QUEUE_CONFIG_INIT(&q, WdfIoQueueDispatchSequential);
    q.EvtIoWrite = td_write;
    q.EvtIoStop = td_io_stop;
    if (NT_SUCCESS(status))
        status = WdfIoQueueCreate(device, &q, WDF_NO_OBJECT_ATTRIBUTES, &queue);
    if (NT_SUCCESS(status))
        status = WdfDeviceConfigureRequestDispatching(device, queue, WdfRequestTypeWrite);
    WDF_IO_QUEUE_CONFIG_INIT(&q, WdfIoQueueDispatchManual);
    q.PowerManaged = WdfFalse;
    if (NT_SUCCESS(status))
        status = WdfIoQueueCreate(device, &q, WDF_NO_OBJECT_ATTRIBUTES, &c->manual);
    return status;
}

NTSTATUS td_device_add(WDFDRIVER, PWDFDEVICE_INIT init)
{
    g_journal.add("DeviceAdd");
    WDF_PNPPOWER_EVENT_CALLBACKS pnp;
    WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&pnp);
    pnp.EvtDeviceD0Entry = td_d0_entry;
    pnp.EvtDeviceD0Exit = td_d0_exit;
    pnp.EvtDevicePrepareHardware = td_prepare;
    pnp.EvtDeviceReleaseHardware = td_release;
    pnp.EvtDeviceSelfManagedIoInit = td_smio_init;
    pnp.EvtDeviceSelfManagedIoSuspend = td_smio_suspend;
    pnp.EvtDeviceSelfManagedIoRestart = td_smio_restart;
    pnp.EvtDeviceSelfManagedIoFlush = td_smio_flush;
    pnp.EvtDeviceSelfManagedIoCleanup = td_smio_cleanup;
    pnp.EvtDeviceSurpriseRemoval = td_surprise;
    WdfDeviceInitSetPnpPowerEventCallbacks(init, &pnp);
    WdfDeviceInitSetIoType(init, WdfDeviceIoBuffered);
    WDF_OBJECT_ATTRIBUTES a;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&a, TD_CONTEXT);
    a.EvtCleanupCallback = td_device_cleanup;
    WDFDEVICE device;
    // The settings made on init above have to come before this call, which consumes it.
    NTSTATUS status = WdfDeviceCreate(&init, &a, &device);
    if (!NT_SUCCESS(status))
        return status;
    TD_CONTEXT* c = td_context(device);
    // Must exist before the queues do, as their callbacks lock and use it.
    c->state = new td_state;
    WDF_DEVICE_PNP_CAPABILITIES caps;
    WDF_DEVICE_PNP_CAPABILITIES_INIT(&caps);
    caps.SurpriseRemovalOK = WdfTrue;
    WdfDeviceSetPnpCapabilities(device, &caps);
    status = create_queues(device, c);
    if (NT_SUCCESS(status))
        status = WdfDeviceCreateDeviceInterface(device, &kTestInterface, nullptr);
    if (NT_SUCCESS(status)) {
        // A string list ends with an empty string, so it needs two terminators: the written \0 and
        // the literal's own. The size passed covers both: 15 characters + 2 = 17 units, or 34
        // bytes.
        static const char16_t capability[] = u"Test.Capability\0";
        WDF_DEVICE_INTERFACE_PROPERTY_DATA data;
        WDF_DEVICE_INTERFACE_PROPERTY_DATA_INIT(&data, &kTestInterface, &kTestCapabilityKey);
        status = WdfDeviceAssignInterfaceProperty(device, &data, DEVPROP_TYPE_STRING_LIST, sizeof capability,
                                                  const_cast<char16_t*>(capability));
    }
    return status;
}

void td_driver_cleanup(WDFOBJECT) { g_journal.add("DriverCleanup"); }

} // namespace

// Exported under its plain C name so that a loader can look it up. It registers td_device_add,
// from which the rest of the driver is set up for each device.
extern "C" __attribute__((visibility("default"))) NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registry)
{
    g_journal.add("DriverEntry");
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, td_device_add);
    WDF_OBJECT_ATTRIBUTES a;
    WDF_OBJECT_ATTRIBUTES_INIT(&a);
    a.EvtCleanupCallback = td_driver_cleanup;
    return WdfDriverCreate(driver, registry, &a, &config, nullptr);
}

// The journal stays the driver's own; the pointer is valid as long as this library is loaded.
extern "C" __attribute__((visibility("default"))) td_journal* td_journal_get() { return &g_journal; }
