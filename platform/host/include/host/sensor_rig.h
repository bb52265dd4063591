// A machine with sensors: the driver host with the sensor driver loaded and
// simulated sensors plugged into its port, each with its secure channel, up
// to the point where every device has started and exposes its interface.
// The host program and the end-to-end tests stand on it.
#pragma once

#include <cstdint>

#include "sensor/sensor.h"
#include "sensor/sensor_channel.h"
#include "wdf/wdf_host.h"

struct kv_sensor_rig;

struct kv_sensor_rig_options {
    const char* driver_module_path;  // the built driver module, installed into the driver folder
    const char* driver_name;         // "KivrelTouchFP"
    uint32_t sensors;                // how many sensors to plug in (at least 1)
    sensor_config config;            // of every sensor
    sensor_channel_config channel;   // of every sensor's secure channel
    kv_driver_host_options host;     // the driver host's options
    uint32_t start_timeout_ms;       // how long to wait for each device to start; 0: 10 s
};

// The shipped sensor: its default configuration, and a secure channel whose
// image requests wait for the next touch.
kv_sensor_rig_options kv_sensor_rig_default_options(const char* driver_module_path);

// Null with *status when the driver cannot be installed or loaded, a
// channel cannot be set up, or a device does not start in time.
kv_sensor_rig* kv_sensor_rig_start(const kv_sensor_rig_options* options, NTSTATUS* status);
// Unplugs the sensors, stops the driver host and frees everything.
void kv_sensor_rig_stop(kv_sensor_rig* rig);
uint32_t kv_sensor_rig_count(kv_sensor_rig* rig);
// The device interface path of sensor `index` ("" when there is none).
const char* kv_sensor_rig_path(kv_sensor_rig* rig, uint32_t index);
sensor* kv_sensor_rig_sensor(kv_sensor_rig* rig, uint32_t index);
sensor_channel* kv_sensor_rig_channel(kv_sensor_rig* rig, uint32_t index);
kv_driver_host* kv_sensor_rig_host(kv_sensor_rig* rig);
