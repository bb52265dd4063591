// I/O queues: routing, presentation by dispatch type, power management,
// stop, purge, and the driver's moves of requests between queues.
#include <algorithm>

#include "fx_internal.h"

namespace fx {

namespace {

// Upper bound for the size of q->owned, which dispatch_locked compares before each presentation. A
// manual queue doesn't get this far, because queue_can_present turns it away first, so the
// Parallel setting is read only for a queue that uses it.
ULONG presented_limit(const Queue* q)
{
    if (q->config.DispatchType == WdfIoQueueDispatchSequential)
        return 1;
    return q->config.Settings.Parallel.NumberOfPresentedRequests;
}

// Hands one request to its queue's callback, on a worker thread.
void present(Queue* q, Request* r)
{
    WDF_IO_QUEUE_CONFIG c;
    WDF_REQUEST_TYPE type;
    size_t in, out;
    ULONG code;
    {
        guard lock(g_lock);
        // dispatch_locked posted this call earlier and let go of the lock, so a purge or a
        // completion may have come first. The driver must not see such a request. Only the
        // reference of the presentation is given back, and destroy runs after the unlock when that
        // was the last one.
        if (r->state != RequestState::owned || r->queue != q) {
            // Completed or moved in the meantime.
            bool last = drop_locked(r);
            lock.unlock();
            if (last)
                destroy(r);
            return;
        }
        // The callback runs without g_lock, since it may call back into the framework, so what it
        // needs is copied out while the lock is held.
        c = q->config;
        type = r->type;
        in = r->input_length;
        out = r->output_length;
        code = r->code;
    }
    auto queue = reinterpret_cast<WDFQUEUE>(q);
    auto request = reinterpret_cast<WDFREQUEST>(r);
    // The callback for the exact type wins, then EvtIoDefault. With neither, the request is
    // completed here, otherwise it would occupy a place in q->owned for good. A read is given the
    // output length and a write the input length.
    if (type == WdfRequestTypeRead && c.EvtIoRead)
        c.EvtIoRead(queue, request, out);
    else if (type == WdfRequestTypeWrite && c.EvtIoWrite)
        c.EvtIoWrite(queue, request, in);
    else if (type == WdfRequestTypeDeviceControl && c.EvtIoDeviceControl)
        c.EvtIoDeviceControl(queue, request, out, in, code);
    else if (type == WdfRequestTypeDeviceControlInternal && c.EvtIoInternalDeviceControl)
        c.EvtIoInternalDeviceControl(queue, request, out, in, code);
    else if (c.EvtIoDefault)
        c.EvtIoDefault(queue, request);
    else
        WdfRequestComplete(request, STATUS_INVALID_DEVICE_REQUEST);
    // The callback may already have completed the request. The reference from dispatch_locked kept
    // r valid until here.
    drop(r);
}

bool queue_can_present(const Queue* q)
{
    return q->started && q->accepting && (!q->power_managed || q->powered) &&
           q->config.DispatchType != WdfIoQueueDispatchManual;
}

// Runs the callbacks of stop and purge once the driver owns no request of the queue; requests
// still waiting don't hold them back. The list is swapped out first, so each entry fires once, and
// the calls are deferred to after.work because g_lock is held here.
void fire_state_callbacks_locked(Queue* q, AfterUnlock& after)
{
    if (!q->owned.empty() || q->state_callbacks.empty())
        return;
    std::vector<StateCallback> done;
    done.swap(q->state_callbacks);
    for (const StateCallback& s : done)
        if (s.callback)
            after.work.push_back([q, s] { s.callback(reinterpret_cast<WDFQUEUE>(q), s.context); });
}

// Returns a new vector, so callers can loop over it without depending on d->queues staying
// unchanged. g_lock must be held.
std::vector<Queue*> power_managed_queues(Device* d)
{
    std::vector<Queue*> out;
    for (Queue* q : d->queues)
        if (q->power_managed)
            out.push_back(q);
    return out;
}

// Cancels what a queue holds: queued requests end as cancelled (or go to
// the driver's canceled-on-queue callback), cancelable ones the driver owns
// get their cancel routine.
void purge_queue_locked(Queue* q, AfterUnlock& after)
{
    q->accepting = false;
    // Each waiting request passes through the owned state before it ends, because
    // release_owned_locked acts only on owned requests and ignores others.
    while (!q->waiting.empty()) {
        Request* r = q->waiting.front();
        q->waiting.pop_front();
        r->state = RequestState::owned;
        q->owned.push_back(r);
        r->cancelled = true;
        if (q->config.EvtIoCanceledOnQueue) {
            // The posted callback needs its own reference. Posting through post_callback_locked
            // also counts it in callbacks_running, so removal waits for it before the device is
            // deleted.
            retain(r);
            auto callback = q->config.EvtIoCanceledOnQueue;
            post_callback_locked(q->device->node, [q, r, callback] {
                callback(reinterpret_cast<WDFQUEUE>(q), reinterpret_cast<WDFREQUEST>(r));
                drop(r);
            });
        } else {
            complete_locked(r, STATUS_CANCELLED, 0, after);
        }
    }
    // Walks a copy, since a request that ends during the loop is erased from q->owned, which would
    // invalidate the iterators.
    for (Request* r : std::vector<Request*>(q->owned))
        cancel_request_locked(r, after);
}

} // namespace

// Requests that keep the device in D0: 2 waiting and 1 owned on a power-managed queue give 3, and
// idle_deadline_locked refuses to idle while the result is above 0. Queues that aren't
// power-managed don't count. g_lock must be held.
int power_managed_load_locked(Device* d)
{
    int load = 0;
    for (Queue* q : d->queues)
        if (q->power_managed)
            load += static_cast<int>(q->waiting.size() + q->owned.size());
    return load;
}

void dispatch_locked(Queue* q, AfterUnlock&)
{
    if (!queue_can_present(q))
        return;
    // A request counts against the limit until it leaves q->owned, not just until its callback
    // returns. With a parallel limit of 2 and 3 waiting, two are posted and the third stays until
    // release_owned_locked frees a place and calls this again.
    while (!q->waiting.empty() && q->owned.size() < presented_limit(q)) {
        Request* r = q->waiting.front();
        q->waiting.pop_front();
        r->state = RequestState::owned;
        q->owned.push_back(r);
        retain(r); // held by the presentation until the callback returns
        post_callback_locked(q->device->node, [q, r] { present(q, r); });
    }
}

void enqueue_locked(Queue* q, Request* r, bool at_head, AfterUnlock& after)
{
    r->state = RequestState::queued;
    r->queue = q;
    if (at_head)
        q->waiting.push_front(r);
    else
        q->waiting.push_back(r);
    Devnode* n = q->device->node;
    // A stopped queue doesn't wake the device, as it could not present the request anyway.
    // Repeated calls are harmless: wake_requested lets one wake event through. The dispatch below
    // does nothing while the queue is unpowered; power_start_queues dispatches the request later.
    if (q->power_managed && q->started && !device_in_d0_locked(n))
        request_power_up_locked(n); // I/O for a power-managed queue wakes the device
    dispatch_locked(q, after);
}

// Takes a request out of the driver's hands in its queue. The erase must come first: it may empty
// q->owned, which lets state callbacks fire, and it frees the place that dispatch_locked fills. A
// request without a queue, or not owned, is left alone.
void release_owned_locked(Request* r, AfterUnlock& after)
{
    Queue* q = r->queue;
    if (!q || r->state != RequestState::owned)
        return;
    std::erase(q->owned, r);
    r->stop_notified = r->stop_acknowledged = false;
    fire_state_callbacks_locked(q, after);
    dispatch_locked(q, after);
    // The idle timeout counts from the moment the last request of the device's power-managed
    // queues is gone, not from the last one of this queue.
    if (q->power_managed && power_managed_load_locked(q->device) == 0)
        note_idle_locked(q->device->node);
    // Wakes the waits in power_stop_queues, purge_all_queues and the synchronous stop, which check
    // q->owned again.
    host_of(q->device)->changed.notify_all();
}

// Works in three phases: collect the owned requests under the lock, call EvtIoStop without it,
// then wait for the driver to settle them. Clearing `powered` first keeps new requests from being
// presented or retrieved meanwhile.
void power_stop_queues(Device* d, bool purge)
{
    AfterUnlock after;
    std::vector<std::pair<Queue*, Request*>> notify;
    Host* host;
    {
        guard lock(g_lock);
        host = host_of(d);
        for (Queue* q : power_managed_queues(d)) {
            q->powered = false;
            if (purge)
                q->accepting = false;
            for (Request* r : q->owned) {
                // A request acknowledged in an earlier suspend needs no second notice for another
                // suspend. A purge does notify it again and withdraws the acknowledgement, because
                // then only its end counts.
                if (r->stop_acknowledged && !purge)
                    continue;
                r->stop_notified = true;
                r->stop_acknowledged = false;
                retain(r);
                notify.push_back({q, r});
            }
            // Runs after the owned requests were collected, so these waiting ones are cancelled
            // without an EvtIoStop call.
            if (purge)
                while (!q->waiting.empty()) {
                    Request* r = q->waiting.front();
                    q->waiting.pop_front();
                    r->state = RequestState::owned;
                    q->owned.push_back(r);
                    complete_locked(r, STATUS_CANCELLED, 0, after);
                }
        }
    }
    after.run();
    for (auto [q, r] : notify) {
        ULONG action = purge ? WdfRequestStopActionPurge : WdfRequestStopActionSuspend;
        PFN_WDF_IO_QUEUE_IO_STOP stop;
        {
            guard lock(g_lock);
            // An earlier EvtIoStop or another thread may have completed or moved this request
            // since it was collected, so its state and queue are checked again just before the
            // call.
            stop = (r->state == RequestState::owned && r->queue == q) ? q->config.EvtIoStop : nullptr;
            if (stop && cancelable(r))
                action |= WdfRequestStopRequestCancelable;
        }
        if (stop)
            stop(reinterpret_cast<WDFQUEUE>(q), reinterpret_cast<WDFREQUEST>(r), action);
        drop(r);
    }
    // Suspend: every request the driver keeps is acknowledged (or gone);
    // purge: every one is gone.
    guard lock(g_lock);
    // Without EvtIoStop nobody is asked to acknowledge, so a suspend then waits until the driver
    // completes its requests.
    auto settled = [&] {
        for (Queue* q : power_managed_queues(d))
            for (Request* r : q->owned)
                if (purge || !r->stop_acknowledged)
                    return false;
        return true;
    };
    uint32_t wait_ms = host->options.removal_wait_ms ? host->options.removal_wait_ms : 30000;
    if (!host->changed.wait_for(lock, std::chrono::milliseconds(wait_ms), settled))
        violation("power-managed requests neither completed nor acknowledged within %u ms", wait_ms);
}

void power_start_queues(Device* d)
{
    AfterUnlock after;
    std::vector<std::pair<Queue*, Request*>> resume;
    {
        guard lock(g_lock);
        for (Queue* q : power_managed_queues(d)) {
            q->powered = true;
            // The acknowledgement is cleared even without EvtIoResume, so that the next suspend
            // notifies the request again. Only requests the driver had acknowledged are resumed.
            for (Request* r : q->owned)
                if (r->stop_acknowledged) {
                    r->stop_acknowledged = false;
                    if (q->config.EvtIoResume) {
                        retain(r);
                        resume.push_back({q, r});
                    }
                }
            // New requests go to worker threads here, so they may reach the driver before the
            // EvtIoResume calls below.
            dispatch_locked(q, after);
        }
    }
    after.run();
    for (auto [q, r] : resume) {
        q->config.EvtIoResume(reinterpret_cast<WDFQUEUE>(q), reinterpret_cast<WDFREQUEST>(r));
        drop(r);
    }
}

// Covers the queues that aren't power-managed too, which power_stop_queues left running. Deferred
// work runs before the wait and without the lock.
void purge_all_queues(Device* d, uint32_t wait_ms)
{
    AfterUnlock after;
    Host* host;
    {
        guard lock(g_lock);
        host = host_of(d);
        for (Queue* q : d->queues)
            purge_queue_locked(q, after);
    }
    after.run();
    guard lock(g_lock);
    auto empty = [d] {
        for (Queue* q : d->queues)
            if (!q->owned.empty())
                return false;
        return true;
    };
    if (host->changed.wait_for(lock, std::chrono::milliseconds(wait_ms), empty))
        return;
    // A driver that keeps requests past removal: they stay completable, but
    // no longer belong to a queue that is about to go.
    for (Queue* q : d->queues) {
        for (Request* r : q->owned) {
            violation("request %p still owned by the driver when its device was removed", static_cast<void*>(r));
            // With no queue set, release_owned_locked returns at once when the driver finally
            // completes the request, so the deleted queue isn't touched.
            r->queue = nullptr;
        }
        q->owned.clear();
    }
}

} // namespace fx

using namespace fx;

static void queue_teardown(Object* o)
{
    // Deleting a queue (with its device or by the driver) purges it first.
    auto* q = static_cast<Queue*>(o);
    AfterUnlock after;
    {
        guard lock(g_lock);
        purge_queue_locked(q, after);
    }
    after.run();
    guard lock(g_lock);
    Device* d = q->device;
    // The device must keep no pointer to the queue, neither in its list nor in a routing slot,
    // since the record is freed after this.
    std::erase(d->queues, q);
    for (Queue** slot : {&d->default_queue, &d->read_queue, &d->write_queue, &d->control_queue, &d->internal_queue})
        if (*slot == q)
            *slot = nullptr;
    for (Request* r : q->owned)
        r->queue = nullptr;
    q->owned.clear();
}

NTSTATUS WdfIoQueueCreate(WDFDEVICE device, PWDF_IO_QUEUE_CONFIG config, PWDF_OBJECT_ATTRIBUTES attributes,
                          WDFQUEUE* queue)
{
    if (!config || config->Size != sizeof *config || config->DispatchType <= WdfIoQueueDispatchInvalid ||
        config->DispatchType >= WdfIoQueueDispatchMax)
        return STATUS_INVALID_PARAMETER;
    guard lock(g_lock);
    Device* d = lookup_as<Device>(device, Kind::device);
    if (!d)
        return STATUS_INVALID_PARAMETER;
    if (config->DefaultQueue && d->default_queue)
        return STATUS_OBJECT_NAME_COLLISION;
    if (config->DispatchType == WdfIoQueueDispatchManual &&
        (config->EvtIoDefault || config->EvtIoRead || config->EvtIoWrite || config->EvtIoDeviceControl))
        return STATUS_INVALID_PARAMETER; // a manual queue presents nothing
    auto* q = new Queue;
    q->device = d;
    q->config = *config;
    // Anything but an explicit WdfFalse makes the queue power-managed, including the default
    // setting.
    q->power_managed = config->PowerManaged != WdfFalse;
    // A queue created while the device is fully in D0 can present at once. One created earlier or
    // during a transition waits for power_start_queues.
    q->powered = d->node->power == WdfPowerDeviceD0 && !d->node->transitioning;
    q->driver_deletable = !config->DefaultQueue;
    q->teardown = queue_teardown;
    q->free_record = free_as<Queue>;
    NTSTATUS status = add_object_owned(q, attributes, d);
    if (!NT_SUCCESS(status)) {
        // The queue isn't in d->queues or a default slot yet, so a plain delete is enough.
        delete q;
        return status;
    }
    d->queues.push_back(q);
    if (config->DefaultQueue)
        d->default_queue = q;
    if (queue)
        *queue = reinterpret_cast<WDFQUEUE>(q);
    return STATUS_SUCCESS;
}

WDFDEVICE WdfIoQueueGetDevice(WDFQUEUE queue)
{
    guard lock(g_lock);
    Queue* q = lookup_as<Queue>(queue, Kind::queue);
    return q ? reinterpret_cast<WDFDEVICE>(q->device) : nullptr;
}

WDFQUEUE WdfDeviceGetDefaultQueue(WDFDEVICE device)
{
    guard lock(g_lock);
    Device* d = lookup_as<Device>(device, Kind::device);
    return d ? reinterpret_cast<WDFQUEUE>(d->default_queue) : nullptr;
}

NTSTATUS WdfDeviceConfigureRequestDispatching(WDFDEVICE device, WDFQUEUE queue, WDF_REQUEST_TYPE type)
{
    guard lock(g_lock);
    Device* d = lookup_as<Device>(device, Kind::device);
    Queue* q = lookup_as<Queue>(queue, Kind::queue);
    if (!d || !q || q->device != d)
        return STATUS_INVALID_PARAMETER;
    Queue** slot = type == WdfRequestTypeRead                  ? &d->read_queue
                   : type == WdfRequestTypeWrite               ? &d->write_queue
                   : type == WdfRequestTypeDeviceControl       ? &d->control_queue
                   : type == WdfRequestTypeDeviceControlInternal ? &d->internal_queue
                                                               : nullptr;
    if (!slot)
        return STATUS_INVALID_PARAMETER;
    // Assigning the same queue to a type again succeeds; a different queue for a type already
    // taken is a collision.
    if (*slot && *slot != q)
        return STATUS_OBJECT_NAME_COLLISION;
    *slot = q;
    return STATUS_SUCCESS;
}

NTSTATUS WdfIoQueueRetrieveNextRequest(WDFQUEUE queue, WDFREQUEST* request)
{
    if (!request)
        return STATUS_INVALID_PARAMETER;
    *request = nullptr;
    guard lock(g_lock);
    Queue* q = lookup_as<Queue>(queue, Kind::queue);
    if (!q)
        return STATUS_INVALID_PARAMETER;
    if (q->config.DispatchType != WdfIoQueueDispatchManual) {
        violation("WdfIoQueueRetrieveNextRequest on a queue that is not manual");
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    // Tells a paused queue from an empty one: with 2 requests waiting and the device powered down
    // the driver gets STATUS_INVALID_DEVICE_STATE, with none waiting STATUS_NO_MORE_ENTRIES.
    if (!q->started || !q->accepting || (q->power_managed && !q->powered))
        return q->waiting.empty() ? STATUS_NO_MORE_ENTRIES : STATUS_INVALID_DEVICE_STATE;
    if (q->waiting.empty())
        return STATUS_NO_MORE_ENTRIES;
    // No reference is taken, unlike in dispatch_locked, because no posted presentation has to hold
    // the request.
    Request* r = q->waiting.front();
    q->waiting.pop_front();
    r->state = RequestState::owned;
    q->owned.push_back(r);
    *request = reinterpret_cast<WDFREQUEST>(r);
    return STATUS_SUCCESS;
}

void WdfIoQueueStart(WDFQUEUE queue)
{
    AfterUnlock after;
    {
        guard lock(g_lock);
        Queue* q = lookup_as<Queue>(queue, Kind::queue);
        if (!q)
            return;
        q->started = true;
        // Undoes a purge as well as a stop, since a purge also clears `accepting`.
        q->accepting = true;
        dispatch_locked(q, after);
    }
    after.run();
}

static void stop_or_purge(WDFQUEUE queue, PFN_WDF_IO_QUEUE_STATE callback, WDFCONTEXT context, bool purge,
                          bool synchronous)
{
    AfterUnlock after;
    Queue* q;
    {
        guard lock(g_lock);
        q = lookup_as<Queue>(queue, Kind::queue);
        if (!q)
            return;
        // Must come before the purge: each request that ends calls dispatch_locked, which would
        // otherwise present the next one. A plain stop leaves waiting requests in the queue for a
        // later start.
        q->started = false;
        if (purge)
            purge_queue_locked(q, after);
        if (!synchronous)
            q->state_callbacks.push_back({callback, context, purge});
        // Comes after the callback is registered, so a queue that owns nothing reports right away
        // instead of waiting for a release that won't come.
        fire_state_callbacks_locked(q, after);
        // Keeps q valid while the lock is released, as deferred callbacks or other threads may
        // delete the queue.
        retain(q);
    }
    after.run();
    if (synchronous) {
        guard lock(g_lock);
        // Has no timeout, so the caller must not itself hold a request of this queue that it means
        // to complete only afterwards.
        host_of(q->device)->changed.wait(lock, [q] { return q->owned.empty(); });
    }
    drop(q);
}

void WdfIoQueueStop(WDFQUEUE queue, PFN_WDF_IO_QUEUE_STATE done, WDFCONTEXT context)
{
    stop_or_purge(queue, done, context, false, false);
}

void WdfIoQueueStopSynchronously(WDFQUEUE queue) { stop_or_purge(queue, nullptr, nullptr, false, true); }

void WdfIoQueuePurge(WDFQUEUE queue, PFN_WDF_IO_QUEUE_STATE done, WDFCONTEXT context)
{
    stop_or_purge(queue, done, context, true, false);
}

void WdfIoQueuePurgeSynchronously(WDFQUEUE queue) { stop_or_purge(queue, nullptr, nullptr, true, true); }
