// The PnP and power sequences of a device, all run by its one power thread:
// start, idle-out and wake, system sleep and wake, removal.
#include <algorithm>

#include "fx_internal.h"

namespace fx {

namespace {

constexpr uint32_t kDefaultIdleMs = 5000;

std::vector<Target*> targets_of(Device* d)
{
    guard lock(g_lock);
    return d->targets;
}

// Sent I/O stays pending at the device; new requests wait at the targets.
void stop_targets(Device* d)
{
    for (Target* t : targets_of(d))
        stop_target(t, WdfIoTargetLeaveSentIoPending);
}

uint32_t removal_wait_ms(Devnode* n) { return n->host->options.removal_wait_ms ? n->host->options.removal_wait_ms : 30000; }

void set_power(Devnode* n, WDF_POWER_DEVICE_STATE power)
{
    guard lock(g_lock);
    if (n->power != power)
        n->power_log.push_back({n->power, power});
    n->power = power;
    n->transitioning = false;
    if (power == WdfPowerDeviceD0)
        n->idle_since = steady::now();
    n->host->changed.notify_all();
}

void set_transitioning(Devnode* n)
{
    guard lock(g_lock);
    n->transitioning = true;
}

// The state the device idles to: the driver's choice, or the lowest state
// it can still wake from (D2 for a USB device that can signal wake).
WDF_POWER_DEVICE_STATE idle_state(const Device* d)
{
    DEVICE_POWER_STATE dx = d->idle.DxState;
    if (dx == PowerDeviceMaximum || dx == PowerDeviceUnspecified)
        dx = d->idle.IdleCaps == IdleCannotWakeFromS0 ? PowerDeviceD3 : PowerDeviceD2;
    return static_cast<WDF_POWER_DEVICE_STATE>(dx); // D1..D3 have the same values
}

// When the device may idle out, or false when it may not (lock held).
bool idle_deadline_locked(Devnode* n, steady::time_point* deadline)
{
    Device* d = n->device;
    if (n->state != KV_DEVICE_STARTED || n->removing || n->system_asleep || n->transitioning || !d ||
        n->power != WdfPowerDeviceD0 || !d->idle_assigned || d->idle.Enabled == WdfFalse || d->stop_idle_refs > 0 ||
        power_managed_load_locked(d) > 0)
        return false;
    uint32_t ms = n->host->options.idle_timeout_ms ? n->host->options.idle_timeout_ms
                  : d->idle.IdleTimeout ? d->idle.IdleTimeout
                                        : kDefaultIdleMs;
    *deadline = n->idle_since + std::chrono::milliseconds(ms);
    return true;
}

// D0 to a lower state: power-managed queues stop (EvtIoStop), self-managed
// I/O suspends, the USB targets stop (sent I/O stays pending), D0 exit, the
// port suspends (armed for wake when idling).
void power_down(Devnode* n, WDF_POWER_DEVICE_STATE target, bool arm_wake)
{
    Device* d = n->device;
    set_transitioning(n);
    power_stop_queues(d, false);
    if (n->self_managed_io && d->pnp.EvtDeviceSelfManagedIoSuspend)
        d->pnp.EvtDeviceSelfManagedIoSuspend(reinterpret_cast<WDFDEVICE>(d));
    stop_targets(d);
    if (d->pnp.EvtDeviceD0Exit)
        d->pnp.EvtDeviceD0Exit(reinterpret_cast<WDFDEVICE>(d), target);
    if (n->usb_present)
        n->usb.ops->suspend(n->usb.device, TRUE, arm_wake);
    set_power(n, target);
}

NTSTATUS remove_device(Devnode* n, bool surprise, kv_host_device_state final_state);

void wait_for_callbacks(Devnode* n)
{
    guard lock(g_lock);
    uint32_t ms = removal_wait_ms(n);
    if (!n->host->changed.wait_for(lock, std::chrono::milliseconds(ms), [n] { return n->callbacks_running == 0; }))
        violation("driver callbacks still running %u ms into the removal of their device", ms);
}

// Back to D0. A failing D0 entry fails the device: it is removed.
NTSTATUS power_up(Devnode* n)
{
    Device* d = n->device;
    WDF_POWER_DEVICE_STATE from;
    {
        guard lock(g_lock);
        from = n->power;
        n->transitioning = true;
    }
    if (n->usb_present)
        n->usb.ops->suspend(n->usb.device, FALSE, FALSE);
    NTSTATUS status = d->pnp.EvtDeviceD0Entry ? d->pnp.EvtDeviceD0Entry(reinterpret_cast<WDFDEVICE>(d), from)
                                              : STATUS_SUCCESS;
    if (!NT_SUCCESS(status)) {
        {
            guard lock(g_lock);
            n->transitioning = false;
            n->start_status = status;
        }
        remove_device(n, false, KV_DEVICE_REMOVED);
        return status;
    }
    for (Target* t : targets_of(d))
        start_target(t);
    if (n->self_managed_io && d->pnp.EvtDeviceSelfManagedIoRestart)
        d->pnp.EvtDeviceSelfManagedIoRestart(reinterpret_cast<WDFDEVICE>(d));
    power_start_queues(d);
    set_power(n, WdfPowerDeviceD0);
    return STATUS_SUCCESS;
}

// Removal, also of a device whose start failed. The order follows the
// framework's: surprise-removal callback; power-managed queues stopped and
// self-managed I/O suspended, USB targets stopped and D0 exit to D3Final
// when in D0; release-hardware; self-managed I/O flush; every queue purged;
// self-managed I/O cleanup; targets purged; the driver's callbacks still
// running return; the device object deleted.
NTSTATUS remove_device(Devnode* n, bool surprise, kv_host_device_state final_state)
{
    Device* d;
    bool in_d0, started;
    {
        guard lock(g_lock);
        if (n->state == KV_DEVICE_REMOVED || n->state == KV_DEVICE_START_FAILED)
            return STATUS_SUCCESS;
        n->removing = true;
        n->host->changed.notify_all(); // stop-idle waiters give up
        d = n->device;
        in_d0 = n->power == WdfPowerDeviceD0;
        started = n->state == KV_DEVICE_STARTED;
    }
    unregister_endpoints(n);
    if (d) {
        auto device = reinterpret_cast<WDFDEVICE>(d);
        if (surprise && started && d->pnp.EvtDeviceSurpriseRemoval)
            d->pnp.EvtDeviceSurpriseRemoval(device);
        power_stop_queues(d, true);
        if (in_d0) {
            if (n->self_managed_io && d->pnp.EvtDeviceSelfManagedIoSuspend)
                d->pnp.EvtDeviceSelfManagedIoSuspend(device);
            stop_targets(d);
            if (d->pnp.EvtDeviceD0Exit)
                d->pnp.EvtDeviceD0Exit(device, WdfPowerDeviceD3Final);
        }
        set_power(n, WdfPowerDeviceD3Final);
        if (n->hardware_prepared && d->pnp.EvtDeviceReleaseHardware)
            d->pnp.EvtDeviceReleaseHardware(device, nullptr);
        n->hardware_prepared = false;
        if (n->self_managed_io && d->pnp.EvtDeviceSelfManagedIoFlush)
            d->pnp.EvtDeviceSelfManagedIoFlush(device);
        purge_all_queues(d, removal_wait_ms(n));
        if (n->self_managed_io && d->pnp.EvtDeviceSelfManagedIoCleanup)
            d->pnp.EvtDeviceSelfManagedIoCleanup(device);
        n->self_managed_io = false;
        for (Target* t : targets_of(d))
            purge_target(t);
        // Completion and cancel routines still on their way finish while the
        // device and its context are still there.
        wait_for_callbacks(n);
        delete_object(d);
    }
    guard lock(g_lock);
    n->device = nullptr;
    n->state = final_state;
    n->host->changed.notify_all();
    return STATUS_SUCCESS;
}

void fail_start(Devnode* n, NTSTATUS status)
{
    {
        guard lock(g_lock);
        n->start_status = status;
    }
    remove_device(n, false, KV_DEVICE_START_FAILED);
}

// Device add, prepare-hardware, D0 entry from D3Final, self-managed I/O init.
NTSTATUS start_device(Devnode* n)
{
    WDFDEVICE_INIT init{};
    init.node = n;
    WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&init.pnp);
    init.io_type = WdfDeviceIoBuffered;
    Driver* driver = n->host->driver_object.driver;
    NTSTATUS status = driver->config.EvtDriverDeviceAdd
                          ? driver->config.EvtDriverDeviceAdd(reinterpret_cast<WDFDRIVER>(driver), &init)
                          : STATUS_INVALID_DEVICE_REQUEST;
    Device* d;
    {
        guard lock(g_lock);
        d = n->device;
    }
    if (NT_SUCCESS(status) && !d) {
        violation("device add returned success without creating a device");
        status = STATUS_INVALID_DEVICE_STATE;
    }
    if (!NT_SUCCESS(status)) {
        fail_start(n, status);
        return status;
    }
    auto device = reinterpret_cast<WDFDEVICE>(d);
    {
        guard lock(g_lock);
        n->transitioning = true;
    }
    n->hardware_prepared = true; // release-hardware follows even a failed prepare
    status = d->pnp.EvtDevicePrepareHardware ? d->pnp.EvtDevicePrepareHardware(device, nullptr, nullptr)
                                             : STATUS_SUCCESS;
    if (NT_SUCCESS(status) && d->pnp.EvtDeviceD0Entry)
        status = d->pnp.EvtDeviceD0Entry(device, WdfPowerDeviceD3Final);
    bool entered = NT_SUCCESS(status);
    if (entered && d->pnp.EvtDeviceSelfManagedIoInit) {
        n->self_managed_io = true;
        status = d->pnp.EvtDeviceSelfManagedIoInit(device);
    }
    if (!NT_SUCCESS(status)) {
        if (entered) {
            guard lock(g_lock);
            n->power = WdfPowerDeviceD0; // so that removal leaves D0 properly
        }
        {
            guard lock(g_lock);
            n->transitioning = false;
        }
        fail_start(n, status);
        return status;
    }
    power_start_queues(d);
    set_power(n, WdfPowerDeviceD0);
    // Callers find the device once it is ready for them.
    register_endpoints(n);
    {
        guard lock(g_lock);
        n->state = KV_DEVICE_STARTED;
        n->host->changed.notify_all();
    }
    return STATUS_SUCCESS;
}

NTSTATUS handle(Devnode* n, PowerEventKind kind)
{
    bool started, asleep, in_d0;
    WDF_POWER_DEVICE_STATE power;
    {
        guard lock(g_lock);
        started = n->state == KV_DEVICE_STARTED && !n->removing;
        asleep = n->system_asleep;
        power = n->power;
        in_d0 = power == WdfPowerDeviceD0;
    }
    switch (kind) {
    case PowerEventKind::start:
        return start_device(n);
    case PowerEventKind::wake: {
        {
            guard lock(g_lock);
            n->wake_requested = false;
        }
        if (started && !asleep && !in_d0)
            return power_up(n);
        return STATUS_SUCCESS;
    }
    case PowerEventKind::sleep:
        if (!started || asleep)
            return started ? STATUS_SUCCESS : STATUS_INVALID_DEVICE_STATE;
        {
            guard lock(g_lock);
            n->system_asleep = true;
            n->slept_from_d0 = in_d0;
            n->transitioning = in_d0; // no stop-idle reference may slip in now
        }
        // A device already idling in a low state stays there.
        if (in_d0)
            power_down(n, WdfPowerDeviceD3, false);
        return STATUS_SUCCESS;
    case PowerEventKind::system_wake: {
        bool back, wanted;
        {
            guard lock(g_lock);
            if (!n->system_asleep)
                return STATUS_SUCCESS;
            n->system_asleep = false;
            back = n->slept_from_d0;
            wanted = n->wake_requested;
            n->wake_requested = false;
        }
        if (started && (back || wanted) && power != WdfPowerDeviceD0)
            return power_up(n);
        return STATUS_SUCCESS;
    }
    case PowerEventKind::remove:
        return remove_device(n, false, KV_DEVICE_REMOVED);
    case PowerEventKind::surprise_remove:
        return remove_device(n, true, KV_DEVICE_REMOVED);
    case PowerEventKind::quit:
        break;
    }
    return STATUS_SUCCESS;
}

void go_idle(Devnode* n)
{
    Device* d = n->device;
    WDF_POWER_DEVICE_STATE target = idle_state(d);
    bool arm = d->idle.IdleCaps != IdleCannotWakeFromS0;
    power_down(n, target, arm);
}

} // namespace

Host* host_of(Device* d) { return d->node->host; }

void post_callback_locked(Devnode* n, std::function<void()> callback)
{
    n->callbacks_running++;
    n->host->pool.post([n, callback = std::move(callback)] {
        callback();
        guard lock(g_lock);
        n->callbacks_running--;
        n->host->changed.notify_all();
    });
}

bool device_in_d0_locked(Devnode* n) { return n->power == WdfPowerDeviceD0 && !n->transitioning; }

void post_power_event(Devnode* n, PowerEvent e)
{
    n->events.push_back(e);
    n->wake.notify_all();
}

void request_power_up_locked(Devnode* n)
{
    if (n->wake_requested || n->removing)
        return;
    n->wake_requested = true;
    post_power_event(n, PowerEvent{PowerEventKind::wake});
}

void note_idle_locked(Devnode* n)
{
    n->idle_since = steady::now();
    n->wake.notify_all();
}

void power_thread(Devnode* n)
{
    guard lock(g_lock);
    while (true) {
        if (!n->events.empty()) {
            PowerEvent e = n->events.front();
            n->events.pop_front();
            if (e.kind == PowerEventKind::quit)
                return;
            lock.unlock();
            NTSTATUS status = handle(n, e.kind);
            lock.lock();
            if (e.done) {
                *e.status = status;
                *e.done = true;
            }
            n->host->changed.notify_all();
            continue;
        }
        steady::time_point deadline;
        if (idle_deadline_locked(n, &deadline)) {
            if (steady::now() >= deadline) {
                // From here a stop-idle reference waits for the way back up.
                n->transitioning = true;
                lock.unlock();
                go_idle(n);
                lock.lock();
                continue;
            }
            n->wake.wait_until(lock, deadline);
            continue;
        }
        n->wake.wait(lock);
    }
}

} // namespace fx
