// A driver host with KivrelTouchFP loaded and a simulated sensor on its port.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "kivrel_touch_fp.h"
#include "platform/win_deviceio.h"
#include "sensor/sensor.h"
#include "wdf/wdf_host.h"

namespace drvtest {

constexpr uint32_t kWaitMs = 10000;

// How a request ended: its completion status, information and the output
// the caller got back.
struct completion {
    NTSTATUS status;
    ULONG_PTR information;
    std::vector<uint8_t> out;
};

class DriverTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // Starts the host and plugs in a sensor of this configuration; waits
    // until the device has started and opens its interface.
    void start(const sensor_config& config, const std::vector<sensor_fault>& faults = {});
    void start() { start(sensor_default_config()); }
    // A control code on the open handle, waited for.
    completion call(ULONG code, const std::vector<uint8_t>& in, DWORD out_size);
    completion read(DWORD size);
    completion write(const std::vector<uint8_t>& data);
    // The control requests the sensor saw since the last clear, in order.
    std::vector<uint8_t> commands();
    std::vector<sensor_log_entry> log();
    HANDLE device = INVALID_HANDLE_VALUE;
    kv_driver_host* host = nullptr;
    sensor* s = nullptr;
    uint32_t expected_violations = 0;
};

// Starts an overlapped control code and returns at once.
struct pending_call {
    OVERLAPPED o{};
    std::vector<uint8_t> in;
    std::vector<uint8_t> out;
    pending_call();
    ~pending_call();
    BOOL start(HANDLE h, ULONG code, const std::vector<uint8_t>& input, DWORD out_size);
    BOOL wait(DWORD ms);
    NTSTATUS status() const { return static_cast<NTSTATUS>(o.Internal); }
};

std::vector<uint8_t> le32(uint32_t value);

} // namespace drvtest
