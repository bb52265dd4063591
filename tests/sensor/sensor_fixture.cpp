/*
 * Plays the host's side of the bus: hub callbacks record arrivals, departures and wakes, and a
 * completion callback marks a transfer done. Each callback changes its record under a mutex and
 * signals a condition variable, on which the wait functions block with a time limit. The control
 * and bulk helpers build on this to submit a transfer, wait for it and return a plain result,
 * cancelling it if it takes too long. The test class creates and plugs in the sensor, and takes it
 * down in the reverse order.
 */
#include "sensor_fixture.h"

#include <chrono>
#include <algorithm>
#include <memory>

namespace sensortest {

namespace {
void on_arrived(void* hub, kv_usb_device d)
{
    auto* h = static_cast<recorded_hub*>(hub);
    std::lock_guard lock(h->mutex);
    h->arrived.push_back(d);
    h->changed.notify_all();
}
void on_departed(void* hub, kv_usb_device d)
{
    auto* h = static_cast<recorded_hub*>(hub);
    std::lock_guard lock(h->mutex);
    h->departed.push_back(d);
    h->changed.notify_all();
}
void on_wake(void* hub, kv_usb_device)
{
    auto* h = static_cast<recorded_hub*>(hub);
    std::lock_guard lock(h->mutex);
    h->wakes++;
    h->changed.notify_all();
}
void on_complete(kv_usb_transfer* t)
{
    auto* p = static_cast<pending_transfer*>(t->user);
    std::lock_guard lock(p->mutex);
    p->done = true;
    // Signalled with the lock held: once wait returns, the owner may destroy the transfer, so
    // nothing in it may be touched after the unlock.
    p->done_signal.notify_all();
}
constexpr auto kLong = std::chrono::milliseconds(kSureWaitMs);
} // namespace

kv_usb_hub recorded_hub::hub() { return kv_usb_hub{on_arrived, on_departed, on_wake, this}; }

// Counts from 1 over the hub's whole life, so n must be at least 1 and an arrival already recorded
// returns at once. On a timeout the device is null.
kv_usb_device recorded_hub::wait_arrival(size_t n)
{
    std::unique_lock lock(mutex);
    changed.wait_for(lock, kLong, [&] { return arrived.size() >= n; });
    return arrived.size() >= n ? arrived[n - 1] : kv_usb_device{nullptr, nullptr};
}

bool recorded_hub::wait_departures(size_t n)
{
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, kLong, [&] { return departed.size() >= n; });
}

bool recorded_hub::wait_wakes(int n)
{
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, kLong, [&] { return wakes >= n; });
}

// The transfer keeps a raw pointer into buffer, so size the buffer before this call and leave it
// alone until completion.
void pending_transfer::submit(kv_usb_device device)
{
    t.buffer = buffer.data();
    t.length = static_cast<uint32_t>(buffer.size());
    t.complete = on_complete;
    t.user = this;
    device.ops->submit(device.device, &t);
}

bool pending_transfer::wait(int ms)
{
    std::unique_lock lock(mutex);
    return done_signal.wait_for(lock, std::chrono::milliseconds(ms), [&] { return done; });
}

static result finish(kv_usb_device device, pending_transfer& p, int wait_ms)
{
    if (!p.wait(wait_ms)) {
        device.ops->cancel(device.device, &p.t);
        // The cancelled transfer must complete before the caller frees it and its buffer.
        p.wait(kSureWaitMs);
        return result{STATUS_PENDING, 0, 0, {}};
    }
    p.buffer.resize(p.t.actual);
    return result{p.t.status, p.t.usbd_status, p.t.actual, p.buffer};
}

result control(kv_usb_device device, uint8_t request, bool in, std::vector<uint8_t> data, uint16_t length, int wait_ms)
{
    auto p = std::make_unique<pending_transfer>();
    p->t.endpoint = 0;
    p->t.setup = kv_usb_setup{static_cast<uint8_t>(USB_TYPE_VENDOR | (in ? USB_DIR_IN : 0)), request, 0, 0, length};
    p->buffer = in ? std::vector<uint8_t>(length) : data;
    // OUT data is cut or padded with zeros to match the length announced in the setup packet.
    p->buffer.resize(length);
    p->submit(device);
    return finish(device, *p, wait_ms);
}

result bulk_read(kv_usb_device device, uint32_t length, int wait_ms)
{
    auto p = std::make_unique<pending_transfer>();
    p->t.endpoint = kSensorBulkIn;
    p->buffer.resize(length);
    p->submit(device);
    return finish(device, *p, wait_ms);
}

result bulk_write(kv_usb_device device, const std::vector<uint8_t>& data, int wait_ms)
{
    auto p = std::make_unique<pending_transfer>();
    p->t.endpoint = kSensorBulkOut;
    p->buffer = data;
    p->submit(device);
    return finish(device, *p, wait_ms);
}

} // namespace sensortest

namespace sensortest {

void SensorTest::start(const sensor_config& config)
{
    // Counted before plugging in, so the wait below is for a new arrival, not an earlier one.
    size_t arrivals;
    {
        std::lock_guard lock(hub.mutex);
        arrivals = hub.arrived.size();
    }
    s = sensor_create(&config);
    hub_record = hub.hub();
    sensor_plug(s, &hub_record);
    dev = hub.wait_arrival(arrivals + 1);
    ASSERT_NE(dev.device, nullptr);
}

void SensorTest::stop()
{
    if (!s)
        return;
    sensor_unplug(s);
    sensor_destroy(s);
    s = nullptr;
}

// Fills count frames lying back to back in out. Touch 2, capture 1, frame 3 gives 32 + 4 + 3 = 39;
// the sum is cut to 8 bits, so touch 16 looks like touch 0.
static bool numbered(void*, uint32_t touch, uint32_t capture, int count, uint8_t* out, uint16_t width, uint16_t height)
{
    size_t frame = static_cast<size_t>(width) * height;
    for (int i = 0; i < count; i++)
        std::fill(out + i * frame, out + (i + 1) * frame, static_cast<uint8_t>(touch * 16 + capture * 4 + i));
    return true;
}

sensor_frame_source numbered_frames() { return sensor_frame_source{numbered, nullptr}; }

} // namespace sensortest
