// The driver host with simulated sensors plugged in.
#include "host/sensor_rig.h"

#include <cstdio>
#include <new>
#include <vector>

#include "platform/windows.h"

// Builds a running driver host with simulated sensors plugged into its hub, and takes it down
// again. Starting installs the driver, starts the host, then plugs in the sensors one by one,
// waiting for each device to start. The rig owns a record per sensor, which the accessors look up
// by index. A failed start uses the same teardown as a normal stop, so that teardown also meets
// half-built rigs.
struct rig_sensor {
    sensor* s;
    sensor_channel* channel;
    bool plugged;
    char path[256];
};

struct kv_sensor_rig {
    kv_driver_host* host;
    std::vector<rig_sensor> sensors;
};

kv_sensor_rig_options kv_sensor_rig_default_options(const char* driver_module_path)
{
    kv_sensor_rig_options o{};
    o.driver_module_path = driver_module_path;
    o.driver_name = "KivrelTouchFP";
    o.sensors = 1;
    o.config = sensor_default_config();
    // The sensor answers an image request at the next touch, as the shipped
    // one does and as the driver's capture expects (its image read waits
    // for the finger without a limit). Answering at once would deliver bare
    // glass to a capture whose user has not touched yet.
    o.channel.image_waits_for_touch = true;
    return o;
}

kv_sensor_rig* kv_sensor_rig_start(const kv_sensor_rig_options* options, NTSTATUS* status)
{
    NTSTATUS result = STATUS_SUCCESS;
    // 0 means ten seconds. The limit applies to each sensor's wait separately, so three sensors
    // may take up to 30 seconds.
    const uint32_t timeout = options->start_timeout_ms ? options->start_timeout_ms : 10000;
    kv_sensor_rig* rig = new (std::nothrow) kv_sensor_rig{};
    if (!rig) {
        result = STATUS_NO_MEMORY;
        goto exit;
    }
    if (!kv_driver_install(options->driver_module_path, options->driver_name)) {
        result = STATUS_UNSUCCESSFUL;
        goto exit;
    }
    rig->host = kv_driver_host_start(options->driver_name, &options->host, &result);
    if (!rig->host)
        goto exit;
    for (uint32_t i = 0; i < (options->sensors ? options->sensors : 1); i++) {
        rig_sensor r{};
        r.s = sensor_create(&options->config);
        r.channel = sensor_channel_attach(r.s, &options->channel);
        // Stored before the channel is checked, so that after a failed attach kv_sensor_rig_stop
        // still reaches this sensor.
        rig->sensors.push_back(r);
        if (!r.channel) {
            result = STATUS_UNSUCCESSFUL;
            goto exit;
        }
        sensor_plug(r.s, kv_driver_host_hub(rig->host));
        rig->sensors.back().plugged = true;
        kv_host_device_info info{};
        // The host's device i is taken to be sensor i; waiting here before the next plug-in keeps
        // the two in step.
        if (!kv_driver_host_wait_state(rig->host, i, KV_DEVICE_STARTED, timeout) ||
            !kv_driver_host_device_info(rig->host, i, &info)) {
            result = STATUS_DEVICE_NOT_READY;
            goto exit;
        }
        // Written to the stored record, since r was copied into the vector. A path over 255
        // characters is cut.
        snprintf(rig->sensors.back().path, sizeof r.path, "%s", info.interface_path);
    }
exit:
    if (!NT_SUCCESS(result) && rig) {
        kv_sensor_rig_stop(rig);
        rig = nullptr;
    }
    if (status)
        *status = result;
    return rig;
}

void kv_sensor_rig_stop(kv_sensor_rig* rig)
{
    if (!rig)
        return;
    // The order matters: sensors leave the hub, the host stops, and only then are channels and
    // sensors released, so none is destroyed under a running host.
    for (rig_sensor& r : rig->sensors)
        if (r.plugged)
            sensor_unplug(r.s);
    if (rig->host)
        kv_driver_host_stop(rig->host);
    for (rig_sensor& r : rig->sensors) {
        sensor_channel_detach(r.channel);
        sensor_destroy(r.s);
    }
    delete rig;
}

uint32_t kv_sensor_rig_count(kv_sensor_rig* rig) { return static_cast<uint32_t>(rig->sensors.size()); }

// The result points into the rig's own record and is valid only until kv_sensor_rig_stop.
const char* kv_sensor_rig_path(kv_sensor_rig* rig, uint32_t index)
{
    return index < rig->sensors.size() ? rig->sensors[index].path : "";
}

sensor* kv_sensor_rig_sensor(kv_sensor_rig* rig, uint32_t index)
{
    return index < rig->sensors.size() ? rig->sensors[index].s : nullptr;
}

sensor_channel* kv_sensor_rig_channel(kv_sensor_rig* rig, uint32_t index)
{
    return index < rig->sensors.size() ? rig->sensors[index].channel : nullptr;
}

kv_driver_host* kv_sensor_rig_host(kv_sensor_rig* rig) { return rig->host; }
