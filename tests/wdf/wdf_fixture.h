// A driver host with the test driver and a simulated sensor on its port.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/win_deviceio.h"
#include "platform/win_module.h"
#include "platform/win_sync.h"
#include "sensor/sensor.h"
#include "test_driver/test_driver.h"
#include "wdf/wdf_host.h"

namespace wdftest {

constexpr uint32_t kWaitMs = 30000;

class HostTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // Starts the host (with these options) and plugs the sensor in; waits
    // until device `index` has started.
    void start(const kv_driver_host_options& options = {}, const sensor_config* config = nullptr);
    void plug(uint32_t index = 0);
    HANDLE open(bool overlapped);
    std::vector<std::string> events() { return journal->snapshot(); }
    // The journal's events from the first one equal to `from` on.
    std::vector<std::string> events_since(const std::string& from);
    // Waits until the journal holds this event.
    bool wait_for_event(const std::string& event, DWORD ms = kWaitMs);
    // Waits until the sensor holds this many bulk IN reads: a read the
    // driver noted is on its way, one the sensor holds is at the pipe.
    bool wait_reads_at_pipe(uint32_t count = 1);
    // Waits until the driver has forwarded this many requests to its manual queue.
    bool wait_parked(uint64_t count);
    // Waits until the driver has kept this many requests as cancelable: a
    // request started pending reaches the driver on its queue's thread.
    bool wait_kept(uint64_t count);
    WDF_POWER_DEVICE_STATE power(uint32_t index = 0);
    // Violations the test expects to have caused.
    uint32_t expected_violations = 0;
    kv_driver_host* host = nullptr;
    td_journal* journal = nullptr;
    sensor* s = nullptr;
    std::vector<HANDLE> handles;
};

// A control code on a synchronous handle: its result, the bytes returned
// and the last error.
struct io_result {
    BOOL ok;
    DWORD bytes;
    DWORD error;
    std::vector<uint8_t> out;
};
io_result ioctl(HANDLE h, DWORD code, const std::vector<uint8_t>& in, DWORD out_size);

// An overlapped request with its own event.
struct pending_io {
    OVERLAPPED o{};
    std::vector<uint8_t> out;
    pending_io();
    ~pending_io();
    BOOL start_ioctl(HANDLE h, DWORD code, const std::vector<uint8_t>& in, DWORD out_size);
    BOOL start_read(HANDLE h, DWORD size);
    // Waits for the end; FALSE when still pending after `ms`.
    BOOL wait(DWORD ms);
    NTSTATUS status() const { return static_cast<NTSTATUS>(o.Internal); }
};

template <class T> std::vector<uint8_t> bytes_of(const T& value)
{
    const auto* p = reinterpret_cast<const uint8_t*>(&value);
    return std::vector<uint8_t>(p, p + sizeof value);
}

} // namespace wdftest
