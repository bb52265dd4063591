// The adapters' tests on a machine: a key file as the service writes it, the
// matcher in the plug-in folder, and a pipeline on a sensor, either the
// driver host with a simulated sensor or a scripted device.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "engine_adapter.h"
#include "host/sensor_rig.h"
#include "scripted_device.h"
#include "sensor_adapter.h"

namespace adtest {

// Writes the protected key file, as the service does at its start.
void write_key_file();
// Places the built matcher (or another module in its place) into the plug-in
// folder under the matcher's name.
void install_matcher(const char* module_path = DLLVXMATCHER_PATH);
// The driver's answer to the sensor status code.
std::vector<uint8_t> diagnostics(HRESULT result, WINBIO_SENSOR_STATUS status);
// The vendor requests the sensor saw, in order.
std::vector<uint8_t> sensor_commands(sensor* s);

class AdapterTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // Plugs in the simulated sensor of `options` and opens it as the unit's handle.
    void start_sensor();
    // Opens the scripted device as the unit's handle instead.
    void start_scripted();
    // Writes the key file, installs the matcher and attaches the engine on
    // the scripted device, which reports sensor type 4.
    void attach_engine_on_scripted();
    sensor* simulated() { return kv_sensor_rig_sensor(rig, 0); }
    kv_sensor_rig_options options = kv_sensor_rig_default_options(DRIVER_MODULE_PATH);
    kv_sensor_rig* rig = nullptr;
    scripted_device* scripted = nullptr;
    WINBIO_PIPELINE pipeline{};
    EngineContext* engine() { return pipeline.EngineContext; }
};

} // namespace adtest
