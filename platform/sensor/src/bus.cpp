// The sensor on the bus: its connections, the USB operations the host calls,
// and the worker thread that delivers hub notifications and late answers.
#include <algorithm>
#include <cstring>

#include "sensor_internal.h"

// Connects a software sensor to the USB host. Host calls enter through the ops table with a
// connection handle; a transfer is answered at once or parked in `in_reads`, `held` or
// `interrupt_reads`, and its result ends in `finished`. Entry points that change shared state open
// a sensor_entry, which takes the recursive lock and counts nesting in `depth`. Completion
// callbacks run from the outermost exit or from the worker, both after unlocking. The worker also
// sleeps until the next deadline, makes new connections and hands queued hub events to the hub.
sensor_entry::sensor_entry(sensor* sensor_) : s(sensor_)
{
    s->lock.lock();
    s->depth++;
}

// An inner exit, say from depth 2 to 1, leaves `finished` alone, so a transfer is not completed
// while an outer call is still changing the sensor.
sensor_entry::~sensor_entry()
{
    std::vector<kv_usb_transfer*> done;
    if (--s->depth == 0)
        done.swap(s->finished);
    s->lock.unlock();
    // The list was swapped out under the lock and this level has released it, so a callback can
    // submit or cancel again without disturbing the loop.
    for (kv_usb_transfer* t : done)
        t->complete(t);
}

// Stores the result and queues the transfer; the callback runs later. The caller holds the lock
// and must also take `t` off the list it waits in, or it would be finished twice.
void sensor_finish(sensor* s, kv_usb_transfer* t, NTSTATUS status, uint32_t usbd, uint32_t actual)
{
    t->status = status;
    t->usbd_status = usbd;
    t->actual = actual;
    s->finished.push_back(t);
}

// The posted count pairs with `hub_events_delivered`: a caller that notes it after posting can
// wait until that very event has been handed over.
void sensor_post_hub_event(sensor* s, hub_event::kind what, sensor_connection* c)
{
    s->hub_events.push_back({what, kv_usb_device{&g_sensor_usb_ops, c}});
    s->hub_events_posted++;
    s->wake.notify_all();
}

namespace {

sensor_connection* connection_of(void* device) { return static_cast<sensor_connection*>(device); }

// The connection is the sensor's current enumeration.
bool live(sensor_connection* c) { return c->present && c->owner->current == c; }

void fail_gone(sensor* s, kv_usb_transfer* t) { sensor_finish(s, t, STATUS_NO_SUCH_DEVICE, USBD_STATUS_DEVICE_GONE, 0); }

// Ends each parked transfer with one status. Bulk reads keep the byte count they had already
// gathered, the others report zero. sensor_finish only appends to `finished`, so the lists can be
// walked first and cleared afterwards.
void fail_all_held(sensor* s, NTSTATUS status, uint32_t usbd)
{
    for (held_transfer& h : s->in_reads)
        sensor_finish(s, h.transfer, status, usbd, h.transfer->actual);
    s->in_reads.clear();
    for (held_transfer& h : s->held)
        sensor_finish(s, h.transfer, status, usbd, 0);
    s->held.clear();
    for (kv_usb_transfer* t : s->interrupt_reads)
        sensor_finish(s, t, status, usbd, 0);
    s->interrupt_reads.clear();
}

// Both plug-ins are reset whatever the mode; a plug-in without a reset hook is skipped. The hooks
// run with the sensor's lock held.
void protocols_reset(sensor* s)
{
    if (s->channel.reset)
        s->channel.reset(s->channel.ctx, s);
    if (s->update.reset)
        s->update.reset(s->update.ctx, s);
}

// A restart of the firmware: everything but the finger and the scripts.
void restart_firmware(sensor* s)
{
    s->registers.clear();
    s->read_address = 0;
    s->capture_armed = false;
    s->cancel_busy_left = 0;
    s->image_waiting_length = 0;
    s->suspended = false;
    s->wake_armed = false;
}

// Uses the mode stored in the connection, not the sensor's present one, so a handle from before a
// mode change still describes the device it stood for.
void op_device_descriptor(void* device, USB_DEVICE_DESCRIPTOR* out)
{
    sensor_connection* c = connection_of(device);
    sensor_device_descriptor(c->owner, c->mode, out);
}

// Returns the full size even when `capacity` cuts the copy, so a call with a null `out` tells the
// caller how much room to provide.
uint32_t op_config_descriptor(void* device, uint8_t* out, uint32_t capacity)
{
    sensor_connection* c = connection_of(device);
    std::vector<uint8_t> bytes = sensor_config_descriptor(c->owner, c->mode);
    if (out)
        memcpy(out, bytes.data(), std::min<size_t>(capacity, bytes.size()));
    return static_cast<uint32_t>(bytes.size());
}

// Indexes 1 to 3 match the string indexes in the device descriptor; others give 0. The result is
// the full length in characters, which can exceed what was copied, and no terminator is written.
uint32_t op_string_descriptor(void* device, uint8_t index, WCHAR* out, uint32_t capacity)
{
    sensor* s = connection_of(device)->owner;
    const std::string* text = index == 1 ? &s->manufacturer : index == 2 ? &s->product : index == 3 ? &s->serial : nullptr;
    if (!text)
        return 0;
    // The texts are ASCII; UTF-16 is the same code units widened.
    for (uint32_t i = 0; out && i < capacity && i < text->size(); i++)
        out[i] = static_cast<WCHAR>(static_cast<unsigned char>((*text)[i]));
    return static_cast<uint32_t>(text->size());
}

void op_submit(void* device, kv_usb_transfer* t)
{
    sensor_connection* c = connection_of(device);
    sensor* s = c->owner;
    sensor_entry entry(s);
    // Cancel and reset report `actual` for a waiting bulk read, so a count left from an earlier
    // use of the transfer must not survive.
    t->actual = 0;
    // A handle from an earlier enumeration fails here even when the sensor is connected again.
    if (!live(c)) {
        fail_gone(s, t);
        return;
    }
    // Control requests branch off before the size check, so KV_USB_MAX_TRANSFER limits only the
    // other endpoints.
    if (t->endpoint == 0) {
        sensor_control_submit(s, t);
        return;
    }
    if (t->length > KV_USB_MAX_TRANSFER) {
        sensor_finish(s, t, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER, 0);
        return;
    }
    if (t->endpoint == kSensorBulkIn)
        sensor_bulk_in_submit(s, t);
    else if (t->endpoint == kSensorBulkOut)
        sensor_bulk_out_submit(s, t);
    else if (t->endpoint == kSensorInterruptIn)
        s->interrupt_reads.push_back(t);
    else
        sensor_finish(s, t, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER, 0);
}

// Looks through the three waiting lists. A transfer found in none of them is left alone, since its
// result may already be queued or delivered. There is no check for a live connection, because a
// detach has emptied the lists by then.
void op_cancel(void* device, kv_usb_transfer* t)
{
    sensor* s = connection_of(device)->owner;
    sensor_entry entry(s);
    auto same = [t](const held_transfer& h) { return h.transfer == t; };
    auto r = std::find_if(s->in_reads.begin(), s->in_reads.end(), same);
    if (r != s->in_reads.end()) {
        sensor_finish(s, t, STATUS_CANCELLED, USBD_STATUS_CANCELED, t->actual);
        s->in_reads.erase(r);
        sensor_pump_in(s); // the next read may take the data now
        return;
    }
    auto h = std::find_if(s->held.begin(), s->held.end(), same);
    if (h != s->held.end()) {
        sensor_finish(s, t, STATUS_CANCELLED, USBD_STATUS_CANCELED, 0);
        s->held.erase(h);
        return;
    }
    auto i = std::find(s->interrupt_reads.begin(), s->interrupt_reads.end(), t);
    if (i != s->interrupt_reads.end()) {
        sensor_finish(s, t, STATUS_CANCELLED, USBD_STATUS_CANCELED, 0);
        s->interrupt_reads.erase(i);
    }
}

// The interrupt pipe passes false for both flags: halts, packets and reads stay as they are, but
// the plugged-in protocols are still reset.
NTSTATUS op_reset_pipe(void* device, uint8_t endpoint)
{
    sensor_connection* c = connection_of(device);
    sensor* s = c->owner;
    sensor_entry entry(s);
    if (!live(c))
        return STATUS_NO_SUCH_DEVICE;
    if (endpoint != kSensorBulkIn && endpoint != kSensorBulkOut && endpoint != kSensorInterruptIn)
        return STATUS_INVALID_PARAMETER;
    sensor_reset_endpoints_locked(s, endpoint == kSensorBulkIn, endpoint == kSensorBulkOut);
    return STATUS_SUCCESS;
}

NTSTATUS op_reset_port(void* device)
{
    sensor_connection* c = connection_of(device);
    sensor* s = c->owner;
    sensor_entry entry(s);
    if (!live(c))
        return STATUS_NO_SUCH_DEVICE;
    // Empties the waiting lists first, so the endpoint reset below finds no bulk read left to
    // finish a second time. The connection, mode and registers survive a port reset, and no hub
    // event is posted.
    fail_all_held(s, STATUS_CANCELLED, USBD_STATUS_CANCELED);
    sensor_reset_endpoints_locked(s, true, true);
    s->capture_armed = false;
    s->image_waiting_length = 0;
    return STATUS_SUCCESS;
}

void op_suspend(void* device, BOOL suspended, BOOL wake_armed)
{
    sensor_connection* c = connection_of(device);
    sensor* s = c->owner;
    sensor_entry entry(s);
    if (!live(c))
        return;
    s->suspended = suspended != FALSE;
    // Wake needs all three: a suspended device, a host that armed it and a configuration that
    // allows it. Resuming therefore disarms it too.
    s->wake_armed = s->suspended && wake_armed && s->config.remote_wake;
}

// The worker: hub notifications, late answers, delayed arrivals.
void worker_main(sensor* s)
{
    std::unique_lock<std::recursive_mutex> lock(s->lock);
    while (!s->stopping) {
        // One time is used for the whole pass, and `next` collects the earliest future deadline.
        // max() stands for no deadline.
        sensor_clock::time_point now = sensor_clock::now();
        sensor_clock::time_point next = sensor_clock::time_point::max();
        // Counts as an entry, so a sensor_entry opened further down does not drain `finished`; the
        // worker does that itself below.
        s->depth++;
        // Late control and bulk OUT answers.
        for (size_t i = 0; i < s->held.size();) {
            held_transfer& h = s->held[i];
            if (!h.silent && h.due <= now) {
                // The result was stored in the transfer when it was held, so it is passed on
                // unchanged.
                sensor_finish(s, h.transfer, h.transfer->status, h.transfer->usbd_status, h.transfer->actual);
                s->held.erase(s->held.begin() + static_cast<long>(i));
                // The erase moved the next element into place `i`, so the index must not advance.
                continue;
            }
            // A silent transfer has no deadline. It waits until it is cancelled or swept up by a
            // port reset, detach or destroy.
            if (!h.silent)
                next = std::min(next, h.due);
            i++;
        }
        // Late bulk reads hold the endpoint until they are due.
        sensor_pump_in(s);
        // A read already due is waiting for data, not time. Taking its past deadline would make
        // the wait return at once and the loop spin.
        if (!s->in_reads.empty() && !s->in_reads.front().silent && s->in_reads.front().due > now)
            next = std::min(next, s->in_reads.front().due);
        // Arrivals after a re-enumeration.
        for (size_t i = 0; i < s->attaches.size();) {
            if (s->attaches[i].due <= now) {
                sensor_mode mode = s->attaches[i].mode;
                s->attaches.erase(s->attaches.begin() + static_cast<long>(i));
                // An arrival that comes due while a connection exists is dropped, so two quick
                // plugs give one connection.
                if (!s->current) {
                    s->mode = mode;
                    // Each connection is allocated on its own, so growing the vector does not move
                    // it and handles the host holds keep pointing at it. Numbers start at 1.
                    s->connections.push_back(std::make_unique<sensor_connection>(
                        sensor_connection{s, static_cast<uint32_t>(s->connections.size() + 1), mode, true}));
                    s->current = s->connections.back().get();
                    restart_firmware(s);
                    sensor_post_hub_event(s, hub_event::arrived, s->current);
                }
                continue;
            }
            next = std::min(next, s->attaches[i].due);
            i++;
        }
        std::vector<kv_usb_transfer*> done;
        s->depth--;
        done.swap(s->finished);
        if (!done.empty() || !s->hub_events.empty()) {
            std::deque<hub_event> events;
            events.swap(s->hub_events);
            // Copied under the lock, because sensor_plug can replace the hub while the callbacks
            // run unlocked.
            kv_usb_hub hub = s->hub;
            bool has_hub = s->hub_set;
            lock.unlock();
            for (kv_usb_transfer* t : done)
                t->complete(t);
            for (const hub_event& e : events) {
                if (has_hub && e.what == hub_event::arrived)
                    hub.arrived(hub.hub, e.device);
                else if (has_hub && e.what == hub_event::departed)
                    hub.departed(hub.hub, e.device);
                else if (has_hub && e.what == hub_event::remote_wake)
                    hub.remote_wake(hub.hub, e.device);
            }
            lock.lock();
            // Counted after the callbacks return, and also when no hub is set, so waiters see
            // finished deliveries and do not hang without a hub.
            s->hub_events_delivered += events.size();
            s->wake.notify_all();
            // The state may have changed while the lock was free, so deadlines are worked out
            // afresh before sleeping.
            continue;
        }
        if (next == sensor_clock::time_point::max())
            s->wake.wait(lock);
        else
            s->wake.wait_until(lock, next);
    }
}

} // namespace

const kv_usb_device_ops g_sensor_usb_ops = {
    .device_descriptor = op_device_descriptor,
    .config_descriptor = op_config_descriptor,
    .string_descriptor = op_string_descriptor,
    .submit = op_submit,
    .cancel = op_cancel,
    .reset_pipe = op_reset_pipe,
    .reset_port = op_reset_port,
    .suspend = op_suspend,
};

// For IN, drops queued packets and cancels waiting reads as well as the halt; for OUT, only the
// halt goes and held transfers stay. The caller holds the lock.
void sensor_reset_endpoints_locked(sensor* s, bool in, bool out)
{
    if (in) {
        s->in_halted = false;
        s->in_packets.clear();
        for (held_transfer& h : s->in_reads)
            sensor_finish(s, h.transfer, STATUS_CANCELLED, USBD_STATUS_CANCELED, h.transfer->actual);
        s->in_reads.clear();
    }
    if (out)
        s->out_halted = false;
    protocols_reset(s);
}

void sensor_detach_locked(sensor* s)
{
    // Without a connection nothing happens, so a second detach posts no second departure.
    if (!s->current)
        return;
    // Kept in a local because the departure event must still name this connection after `current`
    // is cleared.
    sensor_connection* c = s->current;
    c->present = false;
    s->current = nullptr;
    fail_all_held(s, STATUS_NO_SUCH_DEVICE, USBD_STATUS_DEVICE_GONE);
    s->in_packets.clear();
    s->in_halted = s->out_halted = false;
    protocols_reset(s);
    sensor_post_hub_event(s, hub_event::departed, c);
}

// Only queues the arrival; `mode` takes effect when the worker connects the sensor. The wake-up
// lets the worker shorten a sleep chosen before this deadline existed.
void sensor_schedule_attach(sensor* s, sensor_mode mode, uint32_t delay_ms)
{
    s->attaches.push_back({sensor_clock::now() + std::chrono::milliseconds(delay_ms), mode});
    s->wake.notify_all();
}

// ---- Public life and bus ----------------------------------------------------------

sensor_config sensor_default_config(void)
{
    sensor_config c{};
    c.width = 64;
    c.height = 80;
    c.dpi = 508;
    c.sensor_type = 2;
    c.fw_version[0] = 0; // "2.0.4.0" read byte 3 first
    c.fw_version[1] = 4;
    c.fw_version[2] = 0;
    c.fw_version[3] = 2;
    c.vendor_id = 0x2F0A;
    c.product_id = 0x4720;
    c.update_product_id = 0x4721;
    c.high_speed = false;
    c.remote_wake = true;
    c.self_powered = false;
    c.available = true;
    c.ready = true;
    c.cancel_busy_polls = 0;
    c.frame_time_ms = 12;
    c.reenumerate_delay_ms = 20;
    c.module_info = "KRM-4720 touch module, 64x80, 508 dpi";
    c.manufacturer = "Kivrel Co., Ltd.";
    c.product = "Kivrel Touch Fingerprint Sensor";
    c.serial = "000-000-000";
    return c;
}

sensor* sensor_create(const sensor_config* config)
{
    sensor* s = new sensor;
    s->config = config ? *config : sensor_default_config();
    s->module_info = s->config.module_info ? s->config.module_info : "";
    s->manufacturer = s->config.manufacturer ? s->config.manufacturer : "";
    s->product = s->config.product ? s->config.product : "";
    s->serial = s->config.serial ? s->config.serial : "";
    if (s->config.config_override && s->config.config_override_length)
        s->config_override.assign(s->config.config_override,
                                  s->config.config_override + s->config.config_override_length);
    // The texts and the override now live in the sensor's own members. Dropping the caller's
    // pointers keeps later code from reading memory the caller may have freed.
    s->config.module_info = s->config.manufacturer = s->config.product = s->config.serial = nullptr;
    s->config.config_override = nullptr;
    // Started last, since the worker reads the sensor's state at once.
    s->worker = std::thread(worker_main, s);
    return s;
}

// Must not be called on the worker thread, which cannot join itself. The inner block has to close
// before the join: it releases the lock the worker needs to see `stopping`, and it runs the last
// completions while the sensor still exists. No departure is posted.
void sensor_destroy(sensor* s)
{
    if (!s)
        return;
    {
        sensor_entry entry(s);
        if (s->current)
            s->current->present = false;
        s->current = nullptr;
        fail_all_held(s, STATUS_NO_SUCH_DEVICE, USBD_STATUS_DEVICE_GONE);
        s->stopping = true;
        s->wake.notify_all();
    }
    s->worker.join();
    delete s;
}

// A null hub keeps the earlier one. If already connected, only the hub changes. Even with no delay
// the arrival goes through the worker, so the hub is not called from inside this function.
void sensor_plug(sensor* s, const kv_usb_hub* hub)
{
    sensor_entry entry(s);
    if (hub) {
        s->hub = *hub;
        s->hub_set = true;
    }
    if (!s->current)
        sensor_schedule_attach(s, s->mode, 0);
}

void sensor_unplug(sensor* s)
{
    uint64_t target;
    {
        sensor_entry entry(s);
        // Drops pending arrivals, so none can reconnect the sensor after the unplug.
        s->attaches.clear();
        sensor_detach_locked(s);
        // Read after the detach, so it covers the departure. If the count is now 3, the wait below
        // ends once three events are delivered.
        target = s->hub_events_posted;
    }
    // A callback on the worker must not wait here: it would block the thread that delivers the
    // event.
    if (std::this_thread::get_id() == s->worker.get_id())
        return;
    std::unique_lock<std::recursive_mutex> lock(s->lock);
    s->wake.wait(lock, [&] { return s->hub_events_delivered >= target || s->stopping; });
}

// Replaces pending arrivals with a single one and returns without waiting for it. With nothing
// connected the arrival is still scheduled.
void sensor_reenumerate(sensor* s, sensor_mode mode)
{
    sensor_entry entry(s);
    sensor_detach_locked(s);
    s->attaches.clear();
    sensor_schedule_attach(s, mode, s->config.reenumerate_delay_ms);
}

void sensor_set_fw_version(sensor* s, const uint8_t version[4])
{
    sensor_entry entry(s);
    memcpy(s->config.fw_version, version, sizeof s->config.fw_version);
}

// Gives the mode of the latest arrival; between a detach and the next arrival it is still the old
// one.
sensor_mode sensor_current_mode(sensor* s)
{
    sensor_entry entry(s);
    return s->mode;
}

bool sensor_present(sensor* s)
{
    sensor_entry entry(s);
    return s->current != nullptr;
}

uint32_t sensor_waiting_reads(sensor* s)
{
    sensor_entry entry(s);
    return static_cast<uint32_t>(s->in_reads.size());
}

bool sensor_suspended(sensor* s)
{
    sensor_entry entry(s);
    return s->suspended;
}

// Waits until no arrival is pending and the posted hub events are delivered. Call it outside hub
// callbacks and without holding the lock: the delivered count rises only after the callbacks
// return, and the wait releases just one level of the recursive lock.
void sensor_settle(sensor* s)
{
    std::unique_lock<std::recursive_mutex> lock(s->lock);
    s->wake.wait(lock, [&] {
        return s->stopping || (s->attaches.empty() && s->hub_events.empty() &&
                               s->hub_events_delivered >= s->hub_events_posted);
    });
}
