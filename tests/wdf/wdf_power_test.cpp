// The power sequence on the device's power thread: start, idle-out and
// wake, system sleep with power-managed queues holding their requests,
// failures of start and wake, removal (surprise and orderly), and
// re-enumeration into a new device.
#include "wdf_fixture.h"

#include <algorithm>
#include <cstring>
#include <thread>

using namespace wdftest;

namespace {

// Takes a simulated device through start, idle-out, sleep, wake and removal, and checks which
// driver callbacks ran and in what order. A test causes a change by a host call, a touch, an
// unplug or a control code, waits for the resulting state where the change runs on its own, and
// then reads the journal. The lists are cut with events_since and only, so unrelated events don't
// matter. The number after D0Entry is the state the device comes from and after D0Exit the one it
// goes to: 3 is D2, 4 is D3 and 5 is D3Final.
constexpr uint32_t kIdleMs = 40;

// Keeps the events that start with one of the names, in journal order and not in the order of the
// names. "D0" thus matches both "D0Entry 3" and "D0Exit 3". No name in a list may be a prefix of
// another, or an event matching both would be added twice.
std::vector<std::string> only(const std::vector<std::string>& events, std::initializer_list<const char*> names)
{
    std::vector<std::string> out;
    for (const std::string& e : events)
        for (const char* n : names)
            if (e.rfind(n, 0) == 0)
                out.push_back(e);
    return out;
}

// Compares the whole string, argument included, where only() matches prefixes.
bool has(const std::vector<std::string>& events, const std::string& e)
{
    return std::find(events.begin(), events.end(), e) != events.end();
}

class Power : public HostTest {
protected:
    // A started device with a read the driver has passed on to the pipe.
    HANDLE start_with_read_at_pipe(pending_io& read)
    {
        start();
        plug();
        HANDLE h = open(true);
        EXPECT_FALSE(read.start_read(h, 64));
        EXPECT_TRUE(wait_for_event("Read 64"));
        // The journal entry only shows that the driver got the read. Waiting for the sensor as
        // well makes sure a following sleep or removal finds it at the pipe.
        EXPECT_TRUE(wait_reads_at_pipe());
        return h;
    }
    void start_idle()
    {
        kv_driver_host_options o{};
        o.idle_timeout_ms = kIdleMs;
        start(o);
        // Set before the sensor is plugged in, so the driver finds it when the device starts. The
        // timeout alone doesn't make the device idle out, as WithoutAnIdlePolicyTheDeviceStaysInD0
        // shows.
        journal->idle = true;
        plug();
    }
};

TEST_F(Power, StartRunsDeviceAddPrepareAndD0EntryFromD3Final)
{
    start();
    plug();
    EXPECT_EQ(events(), (std::vector<std::string>{"DriverEntry", "DeviceAdd", "Prepare", "D0Entry 5", "SelfManagedIoInit"}));
    EXPECT_EQ(power(), WdfPowerDeviceD0);
    kv_power_step log[4];
    // The log has room for four steps, so any step beyond the first would show in the count.
    ASSERT_EQ(kv_driver_host_power_log(host, 0, log, 4), 1u);
    EXPECT_EQ(log[0].from, WdfPowerDeviceD3Final);
    EXPECT_EQ(log[0].to, WdfPowerDeviceD0);
}

TEST_F(Power, WithoutAnIdlePolicyTheDeviceStaysInD0)
{
    kv_driver_host_options o{};
    o.idle_timeout_ms = kIdleMs;
    start(o);
    plug();
    // Five timeouts, 200 ms, pass without the device leaving D0.
    Sleep(5 * kIdleMs);
    EXPECT_EQ(power(), WdfPowerDeviceD0);
}

TEST_F(Power, IdleOutToD2AndWakeOnTouch)
{
    start_idle();
    ASSERT_TRUE(kv_driver_host_wait_power(host, 0, WdfPowerDeviceD2, kWaitMs));
    EXPECT_TRUE(has(events(), "D0Exit 3"));
    EXPECT_TRUE(sensor_suspended(s)) << "selective suspend, armed for wake";
    sensor_touch(s, nullptr);
    ASSERT_TRUE(kv_driver_host_wait_power(host, 0, WdfPowerDeviceD0, kWaitMs));
    // Starting at the D0 exit drops the start sequence and the self-managed suspend that precedes
    // the exit. What remains shows that a wake restarts self-managed I/O and doesn't initialize it
    // again.
    std::vector<std::string> e = events_since("D0Exit 3");
    EXPECT_EQ(only(e, {"D0", "SelfManaged"}),
              (std::vector<std::string>{"D0Exit 3", "D0Entry 3", "SelfManagedIoRestart"}));
    EXPECT_FALSE(sensor_suspended(s));
    // And it idles out again.
    ASSERT_TRUE(kv_driver_host_wait_power(host, 0, WdfPowerDeviceD2, kWaitMs));
}

TEST_F(Power, StopIdleReferenceWakesAndHoldsTheDeviceInD0)
{
    start_idle();
    ASSERT_TRUE(kv_driver_host_wait_power(host, 0, WdfPowerDeviceD2, kWaitMs));
    HANDLE h = open(false);
    // The input byte 1 asks the driver to wait for D0. The control code itself succeeds either
    // way; the result of the stop-idle call comes back as a status in the four output bytes.
    io_result r = ioctl(h, TD_STOP_IDLE, {1}, 4);
    ASSERT_TRUE(r.ok);
    NTSTATUS status;
    memcpy(&status, r.out.data(), 4);
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(power(), WdfPowerDeviceD0) << "returned once in D0";
    Sleep(5 * kIdleMs);
    EXPECT_EQ(power(), WdfPowerDeviceD0) << "held while the reference is held";
    // Dropping the reference lets the idle timeout run again, which the wait for D2 confirms.
    ASSERT_TRUE(ioctl(h, TD_RESUME_IDLE, {}, 0).ok);
    ASSERT_TRUE(kv_driver_host_wait_power(host, 0, WdfPowerDeviceD2, kWaitMs));
}

TEST_F(Power, StopIdleWithoutWaitingSaysPending)
{
    start_idle();
    ASSERT_TRUE(kv_driver_host_wait_power(host, 0, WdfPowerDeviceD2, kWaitMs));
    HANDLE h = open(false);
    io_result r = ioctl(h, TD_STOP_IDLE, {0}, 4);
    NTSTATUS status;
    memcpy(&status, r.out.data(), 4);
    // With input 0 the call returns while the wake is still under way, so D0 must be waited for
    // and can't be checked at once.
    EXPECT_EQ(status, STATUS_PENDING);
    ASSERT_TRUE(kv_driver_host_wait_power(host, 0, WdfPowerDeviceD0, kWaitMs));
    ioctl(h, TD_RESUME_IDLE, {}, 0);
}

TEST_F(Power, ReadForAPowerManagedQueueWakesAnIdleDevice)
{
    start_idle();
    ASSERT_TRUE(kv_driver_host_wait_power(host, 0, WdfPowerDeviceD2, kWaitMs));
    HANDLE h = open(true);
    pending_io read;
    // Nobody touches the sensor here: the read arriving at the queue is what wakes the device.
    EXPECT_FALSE(read.start_read(h, 64));
    ASSERT_TRUE(kv_driver_host_wait_power(host, 0, WdfPowerDeviceD0, kWaitMs));
    std::vector<std::string> e = events_since("D0Exit 3");
    auto entry = std::find(e.begin(), e.end(), "D0Entry 3");
    auto read_seen = std::find(e.begin(), e.end(), "Read 64");
    // The read may reach the journal after this snapshot. read_seen is then e.end() and the
    // comparison still holds; the transfer below shows that the read got through.
    EXPECT_LT(entry, read_seen) << "presented only after D0 entry";
    const uint8_t data[5] = {1, 2, 3, 4, 5};
    sensor_send(s, data, 5);
    ASSERT_TRUE(read.wait(kWaitMs));
    EXPECT_EQ(read.o.InternalHigh, 5u);
}

TEST_F(Power, PowerManagedQueueHoldsRequestsWhileTheSystemSleeps)
{
    start();
    plug();
    HANDLE h = open(true);
    // The call returns with the transition finished, so the state is checked without a wait.
    ASSERT_EQ(kv_driver_host_system_sleep(host, 0), STATUS_SUCCESS);
    EXPECT_EQ(power(), WdfPowerDeviceD3);
    pending_io read;
    EXPECT_FALSE(read.start_read(h, 64));
    // Gives a read that was wrongly let through time to appear in the journal.
    Sleep(30);
    EXPECT_FALSE(has(events(), "Read 64")) << "held outside D0";
    // The default queue is not power-managed: control codes still run.
    HANDLE sync = open(false);
    EXPECT_TRUE(ioctl(sync, TD_ECHO, {1}, 1).ok);
    ASSERT_EQ(kv_driver_host_system_wake(host, 0), STATUS_SUCCESS);
    EXPECT_EQ(power(), WdfPowerDeviceD0);
    std::vector<std::string> e = events_since("D0Exit 4");
    ASSERT_FALSE(e.empty());
    EXPECT_LT(std::find(e.begin(), e.end(), "D0Entry 4"), std::find(e.begin(), e.end(), "Read 64"));
    const uint8_t data[2] = {1, 2};
    sensor_send(s, data, 2);
    ASSERT_TRUE(read.wait(kWaitMs));
    EXPECT_EQ(read.status(), STATUS_SUCCESS);
}

TEST_F(Power, ReadInFlightIsStoppedAcknowledgedAndResumedAcrossSleep)
{
    pending_io read;
    start_with_read_at_pipe(read);
    ASSERT_EQ(kv_driver_host_system_sleep(host, 0), STATUS_SUCCESS);
    ASSERT_EQ(kv_driver_host_system_wake(host, 0), STATUS_SUCCESS);
    std::vector<std::string> e = events_since("Read 64");
    // IoStop 1 is the suspend action: the read stays with the driver across the sleep. IoResume
    // comes only after the D0 entry, when the pipe can be used again.
    EXPECT_EQ(only(e, {"IoStop", "IoResume", "D0", "SelfManagedIoSuspend"}),
              (std::vector<std::string>{"IoStop 1", "SelfManagedIoSuspend", "D0Exit 4", "D0Entry 4", "IoResume"}));
    // Resuming must not end the read; only the three bytes sent below do.
    EXPECT_FALSE(read.wait(10)) << "still at the pipe";
    const uint8_t data[3] = {7, 7, 7};
    sensor_send(s, data, 3);
    ASSERT_TRUE(read.wait(kWaitMs));
    EXPECT_EQ(read.o.InternalHigh, 3u);
}

TEST_F(Power, FailedPrepareHardwareFailsTheStartAndReleasesTheHardware)
{
    start();
    // Set once the host is up but before the device appears, so that the device's start meets the
    // failure.
    journal->fail_prepare = STATUS_DEVICE_NOT_READY;
    // Plugged in directly and not through plug(), which waits for a started device and this one
    // never gets there.
    sensor_plug(s, kv_driver_host_hub(host));
    ASSERT_TRUE(kv_driver_host_wait_state(host, 0, KV_DEVICE_START_FAILED, kWaitMs));
    kv_host_device_info info;
    kv_driver_host_device_info(host, 0, &info);
    EXPECT_EQ(info.start_status, STATUS_DEVICE_NOT_READY);
    EXPECT_EQ(info.device, nullptr);
    // Release follows even a failed prepare, and no D0 event appears because the power-up was
    // never tried.
    EXPECT_EQ(only(events(), {"Prepare", "Release", "D0", "DeviceCleanup"}),
              (std::vector<std::string>{"Prepare", "Release", "DeviceCleanup"}));
    char path[256];
    EXPECT_FALSE(kv_device_interface_path(&kTestInterface, 0, path, sizeof path)) << "never exposed";
}

TEST_F(Power, FailedWakeRemovesTheDevice)
{
    start_idle();
    // Fails only the entry from D2, so the first entry, from D3Final, still succeeds and the
    // device can start and idle out.
    journal->fail_d0_entry_from_d2 = STATUS_UNSUCCESSFUL;
    ASSERT_TRUE(kv_driver_host_wait_power(host, 0, WdfPowerDeviceD2, kWaitMs));
    HANDLE h = open(true);
    pending_io kept;
    // Control codes go to a queue that isn't power-managed, so this request reaches the driver
    // without waking the device. The removal must then cancel it.
    EXPECT_FALSE(kept.start_ioctl(h, TD_PEND, {0}, 0));
    sensor_touch(s, nullptr);
    ASSERT_TRUE(kv_driver_host_wait_state(host, 0, KV_DEVICE_REMOVED, kWaitMs));
    ASSERT_TRUE(kept.wait(kWaitMs));
    EXPECT_EQ(kept.status(), STATUS_CANCELLED);
    std::vector<std::string> e = events_since("D0Entry 3");
    EXPECT_EQ(only(e, {"D0", "Release", "SelfManagedIoFlush", "SelfManagedIoCleanup", "DeviceCleanup"}),
              (std::vector<std::string>{"D0Entry 3", "Release", "SelfManagedIoFlush", "SelfManagedIoCleanup",
                                        "DeviceCleanup"}))
        << "no D0 exit: the device never got back to D0";
}

TEST_F(Power, SurpriseRemovalCompletesEverything)
{
    start();
    plug();
    HANDLE h = open(true);
    HANDLE sync = open(false);
    pending_io kept, kept_ex, parked, read_in_flight, read_queued, bulk;
    // One request is left in each place where it can wait: kept by the driver in both cancelable
    // forms, in the manual queue, at the pipe, behind another read in the sequential queue, and in
    // a bulk read sent by the driver.
    EXPECT_FALSE(kept.start_ioctl(h, TD_PEND, {0}, 0));
    EXPECT_FALSE(kept_ex.start_ioctl(h, TD_PEND, {1}, 0));
    EXPECT_FALSE(parked.start_ioctl(h, TD_PARK, {}, 0));
    EXPECT_TRUE(wait_parked(1));
    EXPECT_FALSE(read_in_flight.start_read(h, 64));
    EXPECT_FALSE(read_queued.start_read(h, 64));
    uint32_t length = 64;
    EXPECT_FALSE(bulk.start_ioctl(h, TD_BULK_READ, bytes_of(length), 64));
    BOOL sync_ok = TRUE;
    DWORD sync_error = 0;
    // A synchronous call blocks until its request ends, so it needs its own thread. The last error
    // belongs to the thread and must be read there, and the results are looked at only after the
    // join.
    std::thread blocked([&] {
        sync_ok = DeviceIoControl(sync, TD_PEND, nullptr, 0, nullptr, 0, nullptr, nullptr);
        sync_error = GetLastError();
    });
    // Nothing reports that the blocked call has reached the driver, so it gets 30 ms to do so.
    Sleep(30);
    sensor_unplug(s);
    ASSERT_TRUE(kv_driver_host_wait_state(host, 0, KV_DEVICE_REMOVED, kWaitMs));
    blocked.join();
    for (pending_io* io : {&kept, &kept_ex, &parked, &read_in_flight, &read_queued, &bulk})
        ASSERT_TRUE(io->wait(kWaitMs));
    EXPECT_EQ(kept.status(), STATUS_CANCELLED);
    EXPECT_EQ(kept_ex.status(), STATUS_CANCELLED);
    EXPECT_EQ(parked.status(), STATUS_CANCELLED);
    // The reads fail at the pipe (the device is gone) or in the purge.
    EXPECT_FALSE(NT_SUCCESS(read_queued.status()));
    EXPECT_FALSE(NT_SUCCESS(read_in_flight.status()));
    EXPECT_FALSE(NT_SUCCESS(bulk.status()));
    EXPECT_FALSE(sync_ok);
    EXPECT_EQ(sync_error, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    EXPECT_EQ(only(events_since("SurpriseRemoval"), {"Surprise", "D0", "Release", "SelfManaged", "DeviceCleanup"}),
              (std::vector<std::string>{"SurpriseRemoval", "SelfManagedIoSuspend", "D0Exit 5", "Release",
                                        "SelfManagedIoFlush", "SelfManagedIoCleanup", "DeviceCleanup"}));
    // The handle is still open, but new requests are refused once the device is gone.
    io_result after = ioctl(sync, TD_ECHO, {1}, 1);
    EXPECT_FALSE(after.ok);
    EXPECT_EQ(after.error, static_cast<DWORD>(ERROR_DEVICE_REMOVED));
}

TEST_F(Power, OrderlyRemovalPurgesTheReadAtThePipe)
{
    pending_io read;
    start_with_read_at_pipe(read);
    ASSERT_EQ(kv_driver_host_remove(host, 0), STATUS_SUCCESS);
    ASSERT_TRUE(read.wait(kWaitMs));
    EXPECT_EQ(read.status(), STATUS_CANCELLED);
    std::vector<std::string> e = events_since("Read 64");
    EXPECT_FALSE(has(e, "SurpriseRemoval"));
    // IoStop 2 is the purge action, in contrast to the 1 of a sleep: the driver must end the read
    // and not hold it. The D0 exit comes only after that.
    EXPECT_EQ(only(e, {"IoStop", "D0", "Release", "SelfManagedIoFlush", "SelfManagedIoCleanup"}),
              (std::vector<std::string>{"IoStop 2", "D0Exit 5", "Release", "SelfManagedIoFlush",
                                        "SelfManagedIoCleanup"}));
}

TEST_F(Power, RemovalWhileIdleSkipsD0Exit)
{
    start_idle();
    ASSERT_TRUE(kv_driver_host_wait_power(host, 0, WdfPowerDeviceD2, kWaitMs));
    ASSERT_EQ(kv_driver_host_remove(host, 0), STATUS_SUCCESS);
    std::vector<std::string> e = events_since("D0Exit 3");
    // The one D0 exit is that of the idle-out. The device is already out of D0, so removal goes
    // straight on to release the hardware.
    EXPECT_EQ(only(e, {"D0", "Release"}), (std::vector<std::string>{"D0Exit 3", "Release"}));
    kv_power_step log[8];
    size_t n = kv_driver_host_power_log(host, 0, log, 8);
    ASSERT_GE(n, 2u);
    // The power log still records the last step, from D2 to D3Final, although no D0 callback ran
    // for it.
    EXPECT_EQ(log[n - 1].from, WdfPowerDeviceD2);
    EXPECT_EQ(log[n - 1].to, WdfPowerDeviceD3Final);
}

TEST_F(Power, ReenumerationIntoUpdateModeBringsANewDevice)
{
    start();
    plug();
    HANDLE h = open(false);
    td_control_in c{};
    c.request = SENSOR_CMD_JUMP_TO_IAP;
    c.device_to_host = 1;
    c.length = 4;
    c.timeout_ms = kWaitMs;
    ASSERT_TRUE(ioctl(h, TD_CONTROL, bytes_of(c), sizeof(td_control_out)).ok);
    // The sensor leaves the bus and comes back as a new device with index 1. The old one is waited
    // for first, and DeviceAdd has run once for each.
    ASSERT_TRUE(kv_driver_host_wait_state(host, 0, KV_DEVICE_REMOVED, kWaitMs));
    ASSERT_TRUE(kv_driver_host_wait_state(host, 1, KV_DEVICE_STARTED, kWaitMs));
    kv_host_device_info info;
    kv_driver_host_device_info(host, 1, &info);
    EXPECT_NE(std::string(info.interface_path).find("PID_4721"), std::string::npos) << info.interface_path;
    std::vector<std::string> e = events();
    EXPECT_EQ(std::count(e.begin(), e.end(), "DeviceAdd"), 2);
}

} // namespace
