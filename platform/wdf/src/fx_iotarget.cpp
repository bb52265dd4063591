// I/O targets: sending requests to the USB device, completion routines on
// worker threads, cancelling sent requests, stopping and starting targets,
// and the synchronous sends built on the same path.
#include <algorithm>

#include "fx_internal.h"

namespace fx {

namespace {

// Carries requests from the driver to the USB device and brings their results back. send_locked
// checks a request, takes a reference and either parks it in the target's pended list or puts it
// in in_flight; submit_now then starts the transfer with g_lock released. When a transfer ends,
// on_transfer_done either wakes a synchronous sender through this condition variable or posts
// deliver to a worker, which makes the request idle again, reports the result and gives the
// reference back. Stopping, purging and cancelling work through the same request states, and their
// calls into the device are put off until g_lock is free.
std::condition_variable g_sync_done; // synchronous senders wait here

// Returns a copy, so callers can read it under g_lock and still call the device after unlocking.
kv_usb_device usb_of(Target* t) { return t->device->usb->usb; }

void on_transfer_done(kv_usb_transfer* transfer);

void fill_transfer(Request* r, Target* t)
{
    kv_usb_transfer& x = r->transfer;
    // The same request can be sent many times; wiping the transfer first keeps the last send's
    // status, byte count and setup packet out of this one.
    x = kv_usb_transfer{};
    BYTE* buffer = r->send_memory ? r->send_memory->buffer + r->send_offset : nullptr;
    x.buffer = buffer;
    x.length = static_cast<uint32_t>(r->send_length);
    x.complete = on_transfer_done;
    // The device calls back with nothing but the transfer, so this pointer is how on_transfer_done
    // finds the request.
    x.user = r;
    if (r->op == TargetOp::control) {
        x.endpoint = 0;
        x.setup.bmRequestType = r->setup.Packet.bm.Byte;
        x.setup.bRequest = r->setup.Packet.bRequest;
        x.setup.wValue = r->setup.Packet.wValue.Value;
        x.setup.wIndex = r->setup.Packet.wIndex.Value;
        // Taken from send_length and not from the driver's packet, so a length of 18 reaches the
        // device both here and in x.length.
        x.setup.wLength = static_cast<uint16_t>(r->send_length);
    } else {
        // The cast needs a pipe as owner: send_locked checks that for passthrough requests, while
        // other formatted requests rely on format_target matching.
        x.endpoint = static_cast<Pipe*>(t->owner)->info.EndpointAddress;
    }
}

// Starts the transfer of a request that is in `submitting` state; lock not
// held. A cancel that came in the meantime is passed on. The request is
// held meanwhile: the transfer may end, and its completion routine delete
// the request, before the device's submit returns.
void submit_now(Request* r, Target* t)
{
    kv_usb_device usb;
    {
        guard lock(g_lock);
        usb = usb_of(t);
        retain(r);
    }
    // g_lock must be free here: a device that ends the transfer at once calls on_transfer_done on
    // this same thread, and that takes g_lock.
    usb.ops->submit(usb.device, &r->transfer);
    bool cancel = false;
    {
        guard lock(g_lock);
        // If the transfer has already ended, the state has moved on to completing or idle, and
        // setting in_flight would mark a finished request as still out.
        if (r->send == SendState::submitting) {
            r->send = SendState::in_flight;
            // Before this point cancel_sent_locked just sets the flag, and afterwards it calls the
            // device itself. Changing the state and reading the flag under one lock means that no
            // cancel falls between the two.
            cancel = r->cancel_sent;
        }
    }
    if (cancel)
        usb.ops->cancel(usb.device, &r->transfer);
    drop(r);
}

// The completion routine (or, for a caller's request sent without one, the
// completion), on a worker thread.
void deliver(Request* r)
{
    PFN_WDF_REQUEST_COMPLETION_ROUTINE routine;
    WDFCONTEXT context;
    Object* target;
    NTSTATUS status;
    ULONG_PTR bytes;
    {
        guard lock(g_lock);
        const kv_usb_transfer& x = r->transfer;
        status = x.status;
        bytes = x.actual;
        WDF_REQUEST_COMPLETION_PARAMS_INIT(&r->completion);
        r->completion.Type = WdfRequestTypeUsb;
        r->completion.IoStatus.Status = status;
        r->completion.IoStatus.Information = bytes;
        // Points into the request itself, so the details last as long as the request does and are
        // overwritten by its next delivery.
        r->completion.Parameters.Usb.Completion = &r->usb_completion;
        WDF_USB_REQUEST_COMPLETION_PARAMS& u = r->usb_completion;
        u = WDF_USB_REQUEST_COMPLETION_PARAMS{};
        u.UsbdStatus = static_cast<USBD_STATUS>(x.usbd_status);
        auto memory = reinterpret_cast<WDFMEMORY>(r->send_memory);
        if (r->op == TargetOp::control) {
            u.Type = WdfUsbRequestTypeDeviceControlTransfer;
            u.Parameters.DeviceControlTransfer.SetupPacket = r->setup;
            u.Parameters.DeviceControlTransfer.Buffer = memory;
            u.Parameters.DeviceControlTransfer.Length = bytes;
        } else if (x.endpoint & USB_DIR_IN) {
            // Direction comes from the endpoint address: 0x81 has the IN bit set and is reported
            // as a read, 0x02 as a write.
            u.Type = WdfUsbRequestTypePipeRead;
            u.Parameters.PipeRead = {memory, bytes, r->send_offset};
        } else {
            u.Type = WdfUsbRequestTypePipeWrite;
            u.Parameters.PipeWrite = {memory, bytes, r->send_offset};
        }
        r->status = status;
        r->information = bytes;
        // Must be idle before the routine runs, because the routine may reuse, resend or delete
        // the request, and each of those is refused in any other state.
        r->send = SendState::idle;
        // The driver knows a target by the handle of its device or pipe object, which is also what
        // target_of accepts, so the owner is passed on and not the Target.
        target = r->sent_to->owner;
        r->sent_to = nullptr;
        routine = r->routine;
        context = r->routine_context;
    }
    // A routine takes over the duty of completing a caller's request. Without one, the caller gets
    // the device's status and byte count directly, and a request of the driver's own simply ends
    // idle.
    if (routine)
        routine(reinterpret_cast<WDFREQUEST>(r), reinterpret_cast<WDFIOTARGET>(target), &r->completion, context);
    else if (r->from_caller)
        WdfRequestCompleteWithInformation(reinterpret_cast<WDFREQUEST>(r), status, bytes);
    drop(r); // the reference the send took
}

// The transfer ended, on whatever thread the device chose. The completion
// routine never runs here: it goes to a worker thread.
void on_transfer_done(kv_usb_transfer* transfer)
{
    auto* r = static_cast<Request*>(transfer->user);
    guard lock(g_lock);
    Target* t = r->sent_to;
    r->send = SendState::completing;
    t->in_flight.erase(r);
    // Wakes stop_target and purge_target, which count transfers: deliver has not yet run for this
    // request.
    t->drained.notify_all();
    // No worker is needed here, as the sending thread is waiting in send_synchronously and does
    // the rest itself.
    if (r->synchronous) {
        r->sync_done = true;
        g_sync_done.notify_all();
        return;
    }
    post_callback_locked(t->device->node, [r] { deliver(r); });
}

// Ends a request held at a stopped target without sending it (lock held).
void end_pended_locked(Request* r, Target* t, NTSTATUS status)
{
    // Changes the list, so a caller must not be iterating over pended; purge_target takes the
    // front element again each time.
    std::erase(t->pended, r);
    // The result is written where the device would put it, so deliver and send_synchronously need
    // not know that the request never went out.
    r->transfer.status = status;
    r->transfer.usbd_status = USBD_STATUS_CANCELED;
    r->transfer.actual = 0;
    r->send = SendState::completing;
    if (r->synchronous) {
        r->sync_done = true;
        g_sync_done.notify_all();
    } else {
        post_callback_locked(t->device->node, [r] { deliver(r); });
    }
}

// The common part of every send (lock held). FALSE: refused, with the
// reason in r->status. *submit: the caller must call submit_now.
bool send_locked(Request* r, Target* t, ULONG flags, bool* submit)
{
    *submit = false;
    // Every refusal in this function returns before a reference is taken, so the caller has
    // nothing to undo.
    if (r->send != SendState::idle) {
        violation("request %p sent while it is already sent", static_cast<void*>(r));
        r->status = STATUS_INVALID_DEVICE_REQUEST;
        return false;
    }
    if (r->op == TargetOp::passthrough && t->owner->kind == Kind::usb_pipe) {
        Pipe* p = static_cast<Pipe*>(t->owner);
        bool read = r->type == WdfRequestTypeRead;
        // A read aimed at OUT endpoint 0x02 compares true with false and is refused; otherwise the
        // transfer would run in the endpoint's direction, against the request's type.
        if (read != ((p->info.EndpointAddress & USB_DIR_IN) != 0)) {
            r->status = STATUS_INVALID_DEVICE_REQUEST;
            return false;
        }
    } else if (r->op == TargetOp::none || r->op == TargetOp::passthrough || r->format_target != t) {
        // Reached when the request is not formatted, when a passthrough request is aimed at
        // something other than a pipe, or when the format was made for another target.
        violation("request %p sent to a target it was not formatted for", static_cast<void*>(r));
        r->status = STATUS_INVALID_DEVICE_REQUEST;
        return false;
    }
    if (t->state == TargetState::purged || !t->device->node->usb_present || t->device->node->state == KV_DEVICE_REMOVED) {
        r->status = STATUS_INVALID_DEVICE_STATE;
        return false;
    }
    if (r->op == TargetOp::passthrough) {
        // A reference to the request's own field, so a memory object made here is kept for later
        // use. It wraps the existing buffer without owning it and has the request as its parent.
        Memory*& m = r->type == WdfRequestTypeRead ? r->output_memory : r->input_memory;
        if (!m)
            m = new_memory_locked(r->buffer, r->type == WdfRequestTypeRead ? r->output_length : r->input_length,
                                  false, r);
        r->send_memory = m;
        retain(m);
        r->send_offset = 0;
        r->send_length = m->size;
    }
    retain(r); // held until the completion has been delivered
    // A caller's cancel that came while the driver held the request goes
    // along with it: the target ends it as cancelled, never leaves it waiting.
    r->cancel_sent = r->from_caller && r->cancelled;
    r->sent_to = t;
    // Done for pended requests too, so start_target can pass them to submit_now as they are.
    fill_transfer(r, t);
    if (t->state == TargetState::stopped && !(flags & WDF_REQUEST_SEND_OPTION_IGNORE_TARGET_STATE)) {
        r->send = SendState::pended;
        t->pended.push_back(r);
        // Still counts as a successful send: the cancelled result arrives by the usual completion
        // path.
        if (r->cancel_sent)
            end_pended_locked(r, t, STATUS_CANCELLED);
        return true;
    }
    r->send = SendState::submitting;
    // Entered before the device has seen the transfer, so a stop or purge arriving now also waits
    // for this request.
    t->in_flight.insert(r);
    *submit = true;
    return true;
}

// Gives a span in units of 100 ns, where 0 means no limit: a Timeout of -5,000,000 becomes
// 5,000,000, half a second.
LONGLONG timeout_of(PWDF_REQUEST_SEND_OPTIONS options)
{
    if (!options || !(options->Flags & WDF_REQUEST_SEND_OPTION_TIMEOUT))
        return 0;
    // Relative times are negative; an absolute time is taken as a span from now.
    return options->Timeout < 0 ? -options->Timeout : options->Timeout;
}

} // namespace

void cancel_sent_locked(Request* r, AfterUnlock& after)
{
    // The caller must run `after` once g_lock is released, because a cancel may end the transfer
    // at once and on_transfer_done needs the lock. Idle and completing requests are left alone, as
    // their result is already settled.
    Target* t = r->sent_to;
    switch (r->send) {
    case SendState::pended:
        end_pended_locked(r, t, STATUS_CANCELLED);
        break;
    case SendState::submitting:
        r->cancel_sent = true; // submit_now passes it on
        break;
    case SendState::in_flight: {
        r->cancel_sent = true;
        // The transfer may end and be delivered before the queued cancel runs; this reference
        // keeps its memory valid until then.
        retain(r);
        kv_usb_device usb = usb_of(t);
        after.work.push_back([r, usb] {
            usb.ops->cancel(usb.device, &r->transfer);
            drop(r);
        });
        break;
    }
    default:
        break;
    }
}

Target* target_of(void* handle)
{
    // Needs g_lock held. The result points inside the device or pipe object and carries no
    // reference of its own.
    Object* o = lookup_any(handle);
    if (o && o->kind == Kind::usb_device)
        return &static_cast<UsbDevice*>(o)->target;
    if (o && o->kind == Kind::usb_pipe)
        return &static_cast<Pipe*>(o)->target;
    if (o)
        violation("handle %p is not an I/O target", handle);
    return nullptr;
}

void start_target(Target* t)
{
    std::vector<Request*> go;
    {
        guard lock(g_lock);
        // WdfIoTargetStart has tested this already, but a purge can slip in between its lock and
        // this one.
        if (t->state == TargetState::purged)
            return;
        t->state = TargetState::started;
        for (Request* r : t->pended) {
            // The move from pended to in_flight happens under one lock, so a cancel or stop finds
            // the request in one place or the other; the device calls follow after unlocking.
            r->send = SendState::submitting;
            t->in_flight.insert(r);
            go.push_back(r);
        }
        t->pended.clear();
    }
    for (Request* r : go)
        submit_now(r, t);
}

void stop_target(Target* t, WDF_IO_TARGET_SENT_IO_ACTION action)
{
    AfterUnlock after;
    guard lock(g_lock);
    if (t->state != TargetState::purged)
        t->state = TargetState::stopped;
    if (action == WdfIoTargetCancelSentIo)
        for (Request* r : std::vector<Request*>(t->in_flight.begin(), t->in_flight.end()))
            cancel_sent_locked(r, after);
    lock.unlock();
    after.run();
    lock.lock();
    // Other actions return with transfers still running. A transfer that ended while the lock was
    // free is not missed, since the set is tested before sleeping.
    if (action == WdfIoTargetCancelSentIo || action == WdfIoTargetWaitForSentIoToComplete)
        t->drained.wait(lock, [t] { return t->in_flight.empty(); });
}

void purge_target(Target* t)
{
    AfterUnlock after;
    guard lock(g_lock);
    // Set first, because send_locked and start_target both turn away a purged target and so add
    // nothing to in_flight during the wait below.
    t->state = TargetState::purged;
    while (!t->pended.empty())
        end_pended_locked(t->pended.front(), t, STATUS_CANCELLED);
    for (Request* r : std::vector<Request*>(t->in_flight.begin(), t->in_flight.end()))
        cancel_sent_locked(r, after);
    lock.unlock();
    after.run();
    lock.lock();
    t->drained.wait(lock, [t] { return t->in_flight.empty(); });
}

NTSTATUS send_synchronously(Request* r, Target* t, PWDF_REQUEST_SEND_OPTIONS options)
{
    LONGLONG timeout = timeout_of(options);
    bool submit;
    guard lock(g_lock);
    // Set before sending: the transfer may end inside submit_now, and on_transfer_done then has to
    // know whom to tell.
    r->synchronous = true;
    r->sync_done = false;
    if (!send_locked(r, t, options ? options->Flags : 0, &submit)) {
        r->synchronous = false;
        return r->status;
    }
    lock.unlock();
    if (submit)
        submit_now(r, t);
    lock.lock();
    bool timed_out = false;
    if (timeout) {
        // Dividing by 10 turns units of 100 ns into microseconds: 20,000,000 becomes 2,000,000,
        // two seconds, counted from after the submit.
        auto deadline = steady::now() + std::chrono::microseconds(timeout / 10);
        if (!g_sync_done.wait_until(lock, deadline, [r] { return r->sync_done; })) {
            AfterUnlock after;
            cancel_sent_locked(r, after);
            lock.unlock();
            after.run();
            lock.lock();
            timed_out = true;
        }
    }
    // Has no limit even after a timeout, because the device may use the transfer and its buffer
    // until it reports the end. The test also filters out wakeups meant for other senders.
    g_sync_done.wait(lock, [r] { return r->sync_done; });
    const kv_usb_transfer& x = r->transfer;
    // A transfer that succeeded just as the time ran out keeps its success.
    NTSTATUS status = (timed_out && x.status == STATUS_CANCELLED) ? STATUS_IO_TIMEOUT : x.status;
    r->status = status;
    r->information = x.actual;
    r->send = SendState::idle;
    r->sent_to = nullptr;
    r->synchronous = false;
    // Gives back the send's reference, as deliver does for other sends; destroy takes g_lock, so
    // it has to wait for the unlock.
    bool last = drop_locked(r);
    lock.unlock();
    if (last)
        destroy(r);
    return status;
}

} // namespace fx

using namespace fx;

NTSTATUS WdfRequestCreate(PWDF_OBJECT_ATTRIBUTES attributes, WDFIOTARGET, WDFREQUEST* request)
{
    if (!request)
        return STATUS_INVALID_PARAMETER;
    guard lock(g_lock);
    auto* r = new Request;
    r->driver_deletable = true;
    r->teardown = request_teardown;
    r->free_record = free_as<Request>;
    NTSTATUS status = add_object(r, attributes, driver_parent_locked());
    if (!NT_SUCCESS(status)) {
        delete r;
        return status;
    }
    *request = reinterpret_cast<WDFREQUEST>(r);
    return STATUS_SUCCESS;
}

// Forgets how a request was formatted (lock held); the memory it named is
// let go after the lock.
static Memory* unformat_locked(Request* r)
{
    // The reference held by send_memory passes to the caller, who must drop it after unlocking
    // because drop takes g_lock.
    Memory* m = r->send_memory;
    r->send_memory = nullptr;
    r->op = TargetOp::none;
    r->format_target = nullptr;
    return m;
}

NTSTATUS WdfRequestReuse(WDFREQUEST handle, PWDF_REQUEST_REUSE_PARAMS params)
{
    Memory* m;
    {
        guard lock(g_lock);
        Request* r = lookup_as<Request>(handle, Kind::request);
        if (!r || !params || r->from_caller)
            return STATUS_INVALID_PARAMETER;
        if (r->send != SendState::idle) {
            violation("request %p reused while it is sent", static_cast<void*>(handle));
            return STATUS_INVALID_DEVICE_STATE;
        }
        m = unformat_locked(r);
        r->status = params->Status;
        r->information = 0;
        // The routine has to be set again after each reuse, before the next send.
        r->routine = nullptr;
        r->routine_context = nullptr;
    }
    if (m)
        drop(m);
    return STATUS_SUCCESS;
}

void WdfRequestSetCompletionRoutine(WDFREQUEST handle, PFN_WDF_REQUEST_COMPLETION_ROUTINE routine, WDFCONTEXT context)
{
    guard lock(g_lock);
    if (Request* r = lookup_as<Request>(handle, Kind::request)) {
        r->routine = routine;
        r->routine_context = context;
    }
}

BOOLEAN WdfRequestSend(WDFREQUEST handle, WDFIOTARGET target_handle, PWDF_REQUEST_SEND_OPTIONS options)
{
    Request* r;
    Target* t;
    {
        guard lock(g_lock);
        r = lookup_as<Request>(handle, Kind::request);
        t = target_of(target_handle);
        if (!r || !t)
            return FALSE;
        if (r->state == RequestState::completed) {
            violation("request %p sent after it was completed", static_cast<void*>(handle));
            return FALSE;
        }
    }
    // Here FALSE can also mean that the transfer itself failed. For the asynchronous path below,
    // TRUE just means accepted, possibly parked at a stopped target.
    if (options && (options->Flags & WDF_REQUEST_SEND_OPTION_SYNCHRONOUS))
        return NT_SUCCESS(send_synchronously(r, t, options));
    bool submit;
    {
        guard lock(g_lock);
        if (!send_locked(r, t, options ? options->Flags : 0, &submit))
            return FALSE;
    }
    if (submit)
        submit_now(r, t);
    return TRUE;
}

void WdfRequestGetCompletionParams(WDFREQUEST handle, PWDF_REQUEST_COMPLETION_PARAMS params)
{
    guard lock(g_lock);
    Request* r = lookup_as<Request>(handle, Kind::request);
    if (r && params)
        *params = r->completion;
}

BOOLEAN WdfRequestCancelSentRequest(WDFREQUEST handle)
{
    AfterUnlock after;
    bool asked;
    {
        guard lock(g_lock);
        Request* r = lookup_as<Request>(handle, Kind::request);
        if (!r)
            return FALSE;
        // TRUE says that a cancel was asked for, not that it won: the transfer may still end with
        // success.
        asked = r->send == SendState::pended || r->send == SendState::submitting || r->send == SendState::in_flight;
        if (asked)
            cancel_sent_locked(r, after);
    }
    after.run();
    return asked;
}

void WdfRequestFormatRequestUsingCurrentType(WDFREQUEST handle)
{
    Memory* m;
    {
        guard lock(g_lock);
        Request* r = lookup_as<Request>(handle, Kind::request);
        if (!r || !r->from_caller)
            return;
        m = unformat_locked(r);
        // No buffer or target is fixed here; send_locked picks input or output memory by the
        // request's type and checks the pipe's direction.
        r->op = TargetOp::passthrough;
    }
    if (m)
        drop(m);
}

NTSTATUS WdfIoTargetStart(WDFIOTARGET handle)
{
    Target* t;
    {
        guard lock(g_lock);
        t = target_of(handle);
        if (!t)
            return STATUS_INVALID_PARAMETER;
        if (t->state == TargetState::purged)
            return STATUS_INVALID_DEVICE_STATE;
    }
    start_target(t);
    return STATUS_SUCCESS;
}

void WdfIoTargetStop(WDFIOTARGET handle, WDF_IO_TARGET_SENT_IO_ACTION action)
{
    Target* t;
    {
        guard lock(g_lock);
        t = target_of(handle);
        if (!t)
            return;
    }
    // Called without g_lock, as it takes the lock itself and may block until transfers end.
    stop_target(t, action);
}

WDFDEVICE WdfIoTargetGetDevice(WDFIOTARGET handle)
{
    guard lock(g_lock);
    Target* t = target_of(handle);
    return t ? reinterpret_cast<WDFDEVICE>(t->device) : nullptr;
}
