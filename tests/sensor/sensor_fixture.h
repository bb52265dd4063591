// A bare USB host for the simulated sensor: a hub that records what arrives
// and leaves, and transfers submitted and waited for by hand.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "sensor/sensor.h"

namespace sensortest {

// How long a wait for something the sensor is sure to do is given: it ends as
// soon as the thing happens, and is long only so that a busy machine, which
// can hold a sanitized build's threads back for seconds, fails no test.
constexpr int kSureWaitMs = 30000;

struct recorded_hub {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<kv_usb_device> arrived;
    std::vector<kv_usb_device> departed;
    int wakes = 0;
    kv_usb_hub hub();
    // The device that arrived last; waits for the n-th arrival (kSureWaitMs at most).
    kv_usb_device wait_arrival(size_t n);
    bool wait_departures(size_t n);
    bool wait_wakes(int n);
};

// One transfer with its own completion signal.
struct pending_transfer {
    kv_usb_transfer t{};
    std::mutex mutex;
    std::condition_variable done_signal;
    bool done = false;
    std::vector<uint8_t> buffer;
    void submit(kv_usb_device device);
    // Waits up to `ms` milliseconds; false when the transfer is still pending.
    bool wait(int ms);
};

struct result {
    NTSTATUS status;
    uint32_t usbd;
    uint32_t actual;
    std::vector<uint8_t> data;
};

// A vendor control request; IN requests return their answer in `data`.
// A transfer still pending after `wait_ms` is cancelled and reported as
// STATUS_PENDING.
result control(kv_usb_device device, uint8_t request, bool in, std::vector<uint8_t> data, uint16_t length,
               int wait_ms = kSureWaitMs);
result bulk_read(kv_usb_device device, uint32_t length, int wait_ms = kSureWaitMs);
result bulk_write(kv_usb_device device, const std::vector<uint8_t>& data, int wait_ms = kSureWaitMs);

} // namespace sensortest

#include <gtest/gtest.h>

namespace sensortest {

// A sensor plugged into a recorded hub, with its device at hand.
class SensorTest : public ::testing::Test {
protected:
    void SetUp() override { start(sensor_default_config()); }
    void TearDown() override { stop(); }
    void start(const sensor_config& config);
    void stop();
    sensor* s = nullptr;
    recorded_hub hub;
    kv_usb_hub hub_record{};
    kv_usb_device dev{};
};

// Frames whose every pixel is (touch * 16 + capture * 4 + frame), so a test
// can tell which capture and frame a byte came from.
sensor_frame_source numbered_frames();

} // namespace sensortest
