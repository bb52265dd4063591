/*
 * Puts a simulated sensor, its channel and a bare hub together for a test and takes them apart
 * again. rig_start plugs the sensor into a hub whose context pointer is the rig; on_arrived stores
 * the device there under the mutex and wakes rig_start, which passes it on to the link. The rig
 * therefore has to outlive the plugged sensor, and rig_stop ends that.
 */
#include "sensor_rig.h"

#include <algorithm>
#include <chrono>
#include <vector>

namespace tlstest {

namespace {

void on_arrived(void* hub, kv_usb_device device)
{
    auto* rig = static_cast<sensor_rig*>(hub);
    std::lock_guard lock(rig->mutex);
    rig->arrived = device;
    rig->arrived_signal.notify_all();
}
void on_departed(void*, kv_usb_device) {}
void on_wake(void*, kv_usb_device) {}

bool numbered(void*, uint32_t touch, uint32_t capture, int count, uint8_t* out, uint16_t width, uint16_t height)
{
    // Touch 1, capture 2, frame 1 gives 16 + 8 + 1 = 25; larger sums wrap at 256.
    const size_t frame = static_cast<size_t>(width) * height;
    for (int i = 0; i < count; i++)
        std::fill(out + i * frame, out + (i + 1) * frame, static_cast<uint8_t>(touch * 16 + capture * 4 + i));
    return true;
}

} // namespace

bool rig_start(sensor_rig* rig, const sensor_channel_config& channel_config)
{
    const sensor_config config = sensor_default_config();
    rig->s = sensor_create(&config);
    rig->channel = sensor_channel_attach(rig->s, &channel_config);
    rig->hub = kv_usb_hub{on_arrived, on_departed, on_wake, rig};
    sensor_plug(rig->s, &rig->hub);
    std::unique_lock lock(rig->mutex);
    // The predicate also catches an arrival that came before this wait; after a time-out the
    // device stays null and the start reports false.
    rig->arrived_signal.wait_for(lock, std::chrono::seconds(30), [&] { return rig->arrived.device != nullptr; });
    rig->link.device = rig->arrived;
    return rig->channel && rig->arrived.device;
}

void rig_stop(sensor_rig* rig)
{
    // A cleared s makes a second stop do nothing.
    if (!rig->s)
        return;
    sensor_unplug(rig->s);
    sensor_channel_detach(rig->channel);
    sensor_destroy(rig->s);
    rig->s = nullptr;
    rig->channel = nullptr;
}

sensor_frame_source numbered_frames() { return sensor_frame_source{numbered, nullptr}; }

int count_commands(sensor* s, uint8_t request)
{
    // The first call only asks for the length, the second fills the vector.
    std::vector<sensor_log_entry> log(sensor_log(s, nullptr, 0));
    log.resize(sensor_log(s, log.data(), log.size()));
    return static_cast<int>(std::count_if(log.begin(), log.end(), [&](const sensor_log_entry& e) {
        return e.step == SENSOR_STEP_CONTROL && e.setup.bRequest == request;
    }));
}

} // namespace tlstest
