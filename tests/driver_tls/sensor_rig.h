// The simulated sensor with its secure channel on a bare USB hub, and the
// driver's transport to it (sensor_link.h): what the channel's tests and the
// seed recorder run against.
#pragma once

#include <condition_variable>
#include <mutex>

#include "sensor/sensor_channel.h"
#include "sensor_link.h"

namespace tlstest {

struct sensor_rig {
    sensor* s = nullptr;
    sensor_channel* channel = nullptr;
    sensor_link link;
    kv_usb_hub hub{};
    std::mutex mutex;
    std::condition_variable arrived_signal;
    kv_usb_device arrived{};
};

// Creates and plugs the sensor, attaches the channel; false when the device
// did not arrive.
bool rig_start(sensor_rig* rig, const sensor_channel_config& channel_config);
void rig_stop(sensor_rig* rig);
// Frames whose every pixel is (touch * 16 + capture * 4 + frame).
sensor_frame_source numbered_frames();
// What the sensor was sent: how many control requests with this bRequest.
int count_commands(sensor* s, uint8_t request);

} // namespace tlstest
