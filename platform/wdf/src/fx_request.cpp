// Requests: parameters and buffers, completion, cancellation and the
// framework's ownership rules, forwarding, requeueing, stop acknowledgement.
#include <algorithm>

#include "fx_internal.h"

namespace fx {

// A taken routine stays stored in the request, so the pointer alone doesn't tell. Once
// cancel_taken is set, a later cancel doesn't start the routine a second time, and the routine
// itself can complete the request without tripping the check in complete_locked.
bool cancelable(const Request* r) { return r->cancel_routine && !r->cancel_taken; }

// Call with g_lock held. State changes happen at once, but the host's completion and the deletion
// of the request object are only queued in `after`, which the caller runs once it has released the
// lock.
void complete_locked(Request* r, NTSTATUS status, ULONG_PTR information, AfterUnlock& after)
{
    if (!r->from_caller) {
        // A request of the driver's own: only its status changes.
        r->status = status;
        r->information = information;
        return;
    }
    // The record can outlive its completion through a reference, so a second call can still get
    // here. Returning early keeps the same host I/O from being completed twice.
    if (r->state == RequestState::completed) {
        violation("request %p completed twice", static_cast<void*>(r));
        return;
    }
    if (cancelable(r)) {
        violation("request %p completed while still cancelable (unmark it first)", static_cast<void*>(r));
        // The completion still goes ahead; clearing the routine only makes sure the finished
        // request no longer counts as cancelable.
        r->cancel_routine = nullptr;
    }
    if (r->send != SendState::idle)
        violation("request %p completed while it is sent to a target", static_cast<void*>(r));
    // A write reports bytes taken from the input buffer, other types report bytes placed in the
    // output buffer. A read with a 64-byte buffer that succeeds with 100 bytes is reported as a
    // violation and cut to 64; with a failing status the 100 goes through as it is.
    size_t room = r->type == WdfRequestTypeWrite ? r->input_length : r->output_length;
    if (NT_SUCCESS(status) && information > room) {
        violation("request %p completed with %zu bytes of information for a %zu-byte buffer",
                  static_cast<void*>(r), static_cast<size_t>(information), room);
        information = room;
    }
    // A request that is still waiting must leave the list now, because the queue would otherwise
    // keep a pointer to a record that is about to be deleted.
    if (r->state == RequestState::queued && r->queue)
        std::erase(r->queue->waiting, r);
    release_owned_locked(r, after);
    r->state = RequestState::completed;
    r->status = status;
    r->information = information;
    r->node->ios.erase(r->io);
    // A file counts its unfinished requests, and the last of them frees it if it has been closed
    // meanwhile. Closed with two requests open, it survives the first completion (2 to 1) and goes
    // with the second (1 to 0). A file that is still open stays at zero.
    if (HostFile* f = r->file; f && --f->requests == 0 && f->closed) {
        std::erase(r->node->files, f);
        delete f;
    }
    r->file = nullptr;
    kv_device_io* io = r->io;
    after.work.push_back([io, status, information] { kv_device_io_complete(io, status, information); });
    // The request object goes with the completion; a driver that still
    // holds a reference keeps the record, not the request.
    after.work.push_back([r] { delete_object(r); });
    r->node->host->changed.notify_all();
}

// Call with g_lock held. Where the cancel goes depends on who has the request: a queue, a driver
// that registered a routine, or a target it was sent to. WdfRequestForwardToIoQueue also calls
// this to replay a cancel that came earlier.
void cancel_request_locked(Request* r, AfterUnlock& after)
{
    if (r->state == RequestState::completed)
        return;
    // Set before any routing, so the cancel is remembered even if nothing can act on it yet;
    // mark_cancelable and WdfRequestIsCanceled read the flag later.
    r->cancelled = true;
    if (r->state == RequestState::queued) {
        Queue* q = r->queue;
        std::erase(q->waiting, r);
        // The request counts as owned by the driver from here on, so the callback may complete it,
        // and complete_locked no longer looks for it among the waiting ones.
        r->state = RequestState::owned;
        q->owned.push_back(r);
        if (!q->config.EvtIoCanceledOnQueue) {
            complete_locked(r, STATUS_CANCELLED, 0, after);
            return;
        }
        // The callback runs later, without this lock scope. The extra reference keeps the record
        // valid until the drop, even if the callback completes the request and so has it deleted.
        retain(r);
        auto callback = q->config.EvtIoCanceledOnQueue;
        post_callback_locked(r->node, [q, r, callback] {
            callback(reinterpret_cast<WDFQUEUE>(q), reinterpret_cast<WDFREQUEST>(r));
            drop(r);
        });
        return;
    }
    if (cancelable(r)) {
        // From here on the cancel routine owns the request.
        r->cancel_taken = true;
        PFN_WDF_REQUEST_CANCEL routine = r->cancel_routine;
        retain(r);
        post_callback_locked(r->node, [r, routine] {
            routine(reinterpret_cast<WDFREQUEST>(r));
            drop(r);
        });
        // A request that is both cancelable and sent gets only its routine called; the cancel is
        // not passed on to the target from here.
        return;
    }
    if (r->send != SendState::idle)
        cancel_sent_locked(r, after); // passed on to the target it went to
    // Otherwise the driver sees it with WdfRequestIsCanceled, or when it
    // marks the request cancelable.
}

} // namespace fx

using namespace fx;

namespace {

// The request behind a handle while the driver may use it.
Request* usable(WDFREQUEST handle, const char* what)
{
    Request* r = lookup_as<Request>(handle, Kind::request);
    // A handle can still resolve after completion, since deletion waits until the lock is
    // released. Such use is reported and then treated like an invalid handle.
    if (r && r->state == RequestState::completed) {
        violation("%s on request %p after it was completed", what, static_cast<void*>(handle));
        return nullptr;
    }
    return r;
}

NTSTATUS retrieve_buffer(WDFREQUEST handle, bool input, size_t minimum, PVOID* buffer, size_t* length)
{
    // Both results are cleared before any check, so a failing call leaves a null buffer and a
    // length of zero.
    if (buffer)
        *buffer = nullptr;
    if (length)
        *length = 0;
    guard lock(g_lock);
    Request* r = usable(handle, "retrieve buffer");
    if (!r || !buffer)
        return STATUS_INVALID_PARAMETER;
    // Device controls carry data both ways, a write only has input and a read only has output.
    // Asking a read for its input buffer therefore fails with STATUS_INVALID_DEVICE_REQUEST.
    bool has = input ? (r->type == WdfRequestTypeWrite || r->type == WdfRequestTypeDeviceControl ||
                        r->type == WdfRequestTypeDeviceControlInternal)
                     : (r->type == WdfRequestTypeRead || r->type == WdfRequestTypeDeviceControl ||
                        r->type == WdfRequestTypeDeviceControlInternal);
    if (!r->from_caller || !has)
        return STATUS_INVALID_DEVICE_REQUEST;
    // Only the length depends on the direction: input and output share r->buffer, so for a device
    // control, output written early overwrites input not yet read. An empty buffer is refused even
    // when the minimum is 0.
    size_t size = input ? r->input_length : r->output_length;
    if (size == 0 || size < minimum)
        return STATUS_BUFFER_TOO_SMALL;
    *buffer = r->buffer;
    if (length)
        *length = size;
    return STATUS_SUCCESS;
}

NTSTATUS retrieve_memory(WDFREQUEST handle, bool input, WDFMEMORY* memory)
{
    PVOID buffer;
    size_t length;
    NTSTATUS status = retrieve_buffer(handle, input, 1, &buffer, &length);
    if (!memory || !NT_SUCCESS(status))
        return memory ? status : STATUS_INVALID_PARAMETER;
    guard lock(g_lock);
    // retrieve_buffer has released the lock again, so the request is looked up afresh; it may have
    // been completed in between.
    Request* r = usable(handle, "retrieve memory");
    if (!r)
        return STATUS_INVALID_PARAMETER;
    // A reference to the request's own slot: the first call creates the memory object and later
    // calls return the same handle.
    Memory*& m = input ? r->input_memory : r->output_memory;
    if (!m) {
        m = new_memory_locked(static_cast<BYTE*>(buffer), length, false, r);
        m->driver_deletable = false; // it belongs to the request
    }
    *memory = reinterpret_cast<WDFMEMORY>(m);
    return STATUS_SUCCESS;
}

// Looks the handle up without usable(), which leaves it to complete_locked to report a second
// completion. The queued work runs after the guard's scope ends, so the host is called without
// g_lock held.
void complete(WDFREQUEST handle, NTSTATUS status, ULONG_PTR information)
{
    AfterUnlock after;
    {
        guard lock(g_lock);
        Request* r = lookup_as<Request>(handle, Kind::request);
        if (r)
            complete_locked(r, status, information, after);
    }
    after.run();
}

} // namespace

void WdfRequestGetParameters(WDFREQUEST handle, PWDF_REQUEST_PARAMETERS p)
{
    guard lock(g_lock);
    Request* r = usable(handle, "get parameters");
    if (!r || !p)
        return;
    // For types not handled below, only Type is filled in and the rest keeps its initial values.
    WDF_REQUEST_PARAMETERS_INIT(p);
    p->Type = r->type;
    if (r->type == WdfRequestTypeRead)
        p->Parameters.Read.Length = r->output_length;
    else if (r->type == WdfRequestTypeWrite)
        p->Parameters.Write.Length = r->input_length;
    else if (r->type == WdfRequestTypeDeviceControl || r->type == WdfRequestTypeDeviceControlInternal) {
        p->Parameters.DeviceIoControl.OutputBufferLength = r->output_length;
        p->Parameters.DeviceIoControl.InputBufferLength = r->input_length;
        p->Parameters.DeviceIoControl.IoControlCode = r->code;
    }
}

NTSTATUS WdfRequestRetrieveInputBuffer(WDFREQUEST request, size_t minimum, PVOID* buffer, size_t* length)
{
    return retrieve_buffer(request, true, minimum, buffer, length);
}

NTSTATUS WdfRequestRetrieveOutputBuffer(WDFREQUEST request, size_t minimum, PVOID* buffer, size_t* length)
{
    return retrieve_buffer(request, false, minimum, buffer, length);
}

NTSTATUS WdfRequestRetrieveInputMemory(WDFREQUEST request, WDFMEMORY* memory)
{
    return retrieve_memory(request, true, memory);
}

NTSTATUS WdfRequestRetrieveOutputMemory(WDFREQUEST request, WDFMEMORY* memory)
{
    return retrieve_memory(request, false, memory);
}

WDFQUEUE WdfRequestGetIoQueue(WDFREQUEST handle)
{
    guard lock(g_lock);
    Request* r = usable(handle, "get queue");
    return r ? reinterpret_cast<WDFQUEUE>(r->queue) : nullptr;
}

void WdfRequestComplete(WDFREQUEST request, NTSTATUS status) { complete(request, status, 0); }

void WdfRequestCompleteWithInformation(WDFREQUEST request, NTSTATUS status, ULONG_PTR information)
{
    complete(request, status, information);
}

void WdfRequestSetInformation(WDFREQUEST handle, ULONG_PTR information)
{
    guard lock(g_lock);
    if (Request* r = usable(handle, "set information"))
        r->information = information;
}

// Unlike most calls here, this one and WdfRequestGetStatus accept a completed request, so its
// outcome can be read without a violation while the handle still resolves.
ULONG_PTR WdfRequestGetInformation(WDFREQUEST handle)
{
    guard lock(g_lock);
    Request* r = lookup_as<Request>(handle, Kind::request);
    return r ? r->information : 0;
}

NTSTATUS WdfRequestGetStatus(WDFREQUEST handle)
{
    guard lock(g_lock);
    Request* r = lookup_as<Request>(handle, Kind::request);
    return r ? r->status : STATUS_INVALID_PARAMETER;
}

// The flag separates the two public forms when a cancel has already arrived:
// WdfRequestMarkCancelable has the routine called at once, while WdfRequestMarkCancelableEx
// returns STATUS_CANCELLED without calling it.
static NTSTATUS mark_cancelable(WDFREQUEST handle, PFN_WDF_REQUEST_CANCEL routine, bool call_if_cancelled)
{
    guard lock(g_lock);
    Request* r = usable(handle, "mark cancelable");
    if (!r || !routine)
        return STATUS_INVALID_PARAMETER;
    if (!r->from_caller || r->state != RequestState::owned) {
        violation("request %p marked cancelable while the driver does not own it", static_cast<void*>(handle));
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    if (r->cancel_routine) {
        violation("request %p marked cancelable twice", static_cast<void*>(handle));
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    // The cancelled flag is tested and the routine stored under one lock. A cancel therefore
    // either came before and is seen here, or comes after and finds the routine; it can't slip
    // between the two.
    if (!r->cancelled) {
        r->cancel_routine = routine;
        return STATUS_SUCCESS;
    }
    if (!call_if_cancelled)
        return STATUS_CANCELLED; // left unmarked; the driver completes it
    // Cancelled before it was marked: the cancel routine runs now, here.
    r->cancel_routine = routine;
    // Marked as taken before the call, so the routine may complete the request without a
    // violation. The lock is released first because completing takes g_lock again.
    r->cancel_taken = true;
    lock.unlock();
    routine(handle);
    return STATUS_CANCELLED;
}

void WdfRequestMarkCancelable(WDFREQUEST request, PFN_WDF_REQUEST_CANCEL routine)
{
    mark_cancelable(request, routine, true);
}

NTSTATUS WdfRequestMarkCancelableEx(WDFREQUEST request, PFN_WDF_REQUEST_CANCEL routine)
{
    return mark_cancelable(request, routine, false);
}

// Settles the race between normal completion and a cancel. After STATUS_SUCCESS the routine won't
// be called and the driver goes on with the request; after STATUS_CANCELLED the routine has it,
// and the calling path must leave completion to it.
NTSTATUS WdfRequestUnmarkCancelable(WDFREQUEST handle)
{
    guard lock(g_lock);
    Request* r = usable(handle, "unmark cancelable");
    if (!r)
        return STATUS_INVALID_PARAMETER;
    if (!r->cancel_routine) {
        violation("request %p unmarked without being marked cancelable", static_cast<void*>(handle));
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    if (r->cancel_taken)
        return STATUS_CANCELLED; // the cancel routine has it
    r->cancel_routine = nullptr;
    return STATUS_SUCCESS;
}

BOOLEAN WdfRequestIsCanceled(WDFREQUEST handle)
{
    guard lock(g_lock);
    Request* r = usable(handle, "is canceled");
    return r && r->cancelled;
}

NTSTATUS WdfRequestForwardToIoQueue(WDFREQUEST handle, WDFQUEUE destination)
{
    AfterUnlock after;
    NTSTATUS status = STATUS_SUCCESS;
    {
        guard lock(g_lock);
        Request* r = usable(handle, "forward");
        Queue* q = lookup_as<Queue>(destination, Kind::queue);
        if (!r || !q)
            return STATUS_INVALID_PARAMETER;
        // The destination must be another queue of the same device; putting a request back into
        // its own queue is the job of WdfRequestRequeue.
        if (r->state != RequestState::owned || !r->from_caller || q->device != r->device || q == r->queue)
            return STATUS_INVALID_DEVICE_REQUEST;
        if (cancelable(r)) {
            violation("request %p forwarded while cancelable", static_cast<void*>(handle));
            return STATUS_INVALID_DEVICE_REQUEST;
        }
        if (!q->accepting)
            return STATUS_INVALID_DEVICE_STATE; // the driver keeps the request
        // All refusals come before this line, so a failed call leaves the request with the driver
        // as it was.
        release_owned_locked(r, after);
        enqueue_locked(q, r, false, after);
        if (r->cancelled)
            cancel_request_locked(r, after); // a cancel that came while the driver held it
    }
    after.run();
    return status;
}

NTSTATUS WdfRequestRequeue(WDFREQUEST handle)
{
    AfterUnlock after;
    {
        guard lock(g_lock);
        Request* r = usable(handle, "requeue");
        if (!r)
            return STATUS_INVALID_PARAMETER;
        Queue* q = r->queue;
        // Only a request that came from a manual queue can go back this way, and it must be
        // unmarked first.
        if (r->state != RequestState::owned || !q || q->config.DispatchType != WdfIoQueueDispatchManual ||
            cancelable(r))
            return STATUS_INVALID_DEVICE_REQUEST;
        release_owned_locked(r, after);
        enqueue_locked(q, r, true, after);
    }
    after.run();
    return STATUS_SUCCESS;
}

void WdfRequestStopAcknowledge(WDFREQUEST handle, BOOLEAN requeue)
{
    AfterUnlock after;
    {
        guard lock(g_lock);
        Request* r = usable(handle, "stop acknowledge");
        if (!r)
            return;
        if (!r->stop_notified) {
            violation("request %p acknowledged without a stop", static_cast<void*>(handle));
            return;
        }
        // Each stop notification can be acknowledged once; a second call finds the flag cleared
        // and is reported.
        r->stop_notified = false;
        if (requeue) {
            if (cancelable(r)) {
                violation("request %p requeued while cancelable", static_cast<void*>(handle));
                return;
            }
            // Unlike WdfRequestRequeue, this puts the request back whatever the dispatch type of
            // its queue.
            Queue* q = r->queue;
            release_owned_locked(r, after);
            enqueue_locked(q, r, true, after);
        } else {
            // The driver keeps the request, and the flag records that it has answered the stop.
            r->stop_acknowledged = true;
        }
        // Wakes threads waiting on the host, so they can look at the changed request state again.
        r->node->host->changed.notify_all();
    }
    after.run();
}
