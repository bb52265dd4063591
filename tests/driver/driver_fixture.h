// A driver host with KivrelTouchFP loaded and a simulated sensor on its port.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "kivrel_touch_fp.h"
#include "platform/win_deviceio.h"
#include "sensor/sensor.h"
#include "sensor/sensor_channel.h"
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

struct pending_call;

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
    // Waits for an overlapped request's end; one still pending after
    // kWaitMs fails the test and is cancelled.
    completion finish(pending_call& p);
    completion write(const std::vector<uint8_t>& data);
    // The control requests the sensor saw since the last clear, in order.
    std::vector<uint8_t> commands();
    std::vector<sensor_log_entry> log();
    // The key-exchange control code with a 2048-byte key area, as the
    // engine adapter sends it.
    completion key_exchange();
    // Lays a finger of numbered_frames() on the sensor.
    void touch();
    HANDLE device = INVALID_HANDLE_VALUE;
    kv_driver_host* host = nullptr;
    sensor* s = nullptr;
    sensor_channel* channel = nullptr; // the sensor's side of the TLS channel
    // Set before start(): the host's options and the sensor's channel.
    kv_driver_host_options options{};
    sensor_channel_config channel_config{};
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
// The capture request's input (WINBIO_CAPTURE_PARAMETERS, 32 bytes): the
// purpose, the data format's owner and type, the data flags.
std::vector<uint8_t> capture_parameters(uint8_t purpose, uint16_t owner = 27, uint16_t type = 1025,
                                        uint8_t flags = 0x20);

// Frames whose pixels depend on the touch, the capture within it, the frame
// and the pixel's position, so that a misplaced or stale byte shows.
sensor_frame_source numbered_frames();
// The frames of the sensor's last TLS image request.
std::vector<uint8_t> last_channel_image(sensor_channel* channel);

} // namespace drvtest
