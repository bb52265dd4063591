// The device coming up on the simulated sensor, the fallbacks of its start,
// plain reads and writes, the pipe reset, the stop-idle count and the
// utility codes that make the device leave.
#include <grp.h>
#include <unistd.h>

#include <cstring>

#include "driver_fixture.h"
#include "platform/win_registry.h"
#include "platform/win_sync.h"
#include "support/test_support.h"

namespace drvtest {
namespace {

// The commands prepare-hardware sends on the ready road, in order.
const std::vector<uint8_t> kReadyRoad = {0x1B, 0x14, 0x19, 0x01, 0x02, 0x02};

// start() has already waited for the started state, so the command list is complete when it is
// compared.
TEST_F(DriverTest, DeviceComesUpOnTheSimulatedSensor)
{
    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_EQ(commands(), kReadyRoad);
    EXPECT_EQ(sensor_register(s, 0xFF00002C), 0x303u);

    DEVPROPTYPE type = 0;
    WCHAR value[64] = {};
    ULONG size = 0;
    ASSERT_EQ(kv_driver_host_interface_property(host, 0, &GUID_DEVINTERFACE_BIOMETRIC_READER,
                                                &DEVPKEY_DeviceInterface_UnrestrictedAppCapabilities, &type, value,
                                                sizeof value, &size),
              STATUS_SUCCESS);
    EXPECT_EQ(type, DEVPROP_TYPE_STRING_LIST);
    // 64 bytes are 32 UTF-16 units. The string comparison below stops at the first NUL, so the
    // second NUL that ends a string list is checked separately at the last unit.
    ASSERT_EQ(size, 64u);
    EXPECT_EQ(std::u16string(value), std::u16string(KIVREL_CUSTOM_CAPABILITY));
    EXPECT_EQ(value[31], u'\0'); // the list's closing NUL
}

TEST_F(DriverTest, FirmwareVersionFallsBackToTwoBytesOnlyWhenFourFail)
{
    // The fault applies to one request, so the four-byte read stalls and the two-byte read with
    // the same request code gets its answer.
    sensor_fault refuse_four{SENSOR_STEP_CONTROL, 0x1B, 1, SENSOR_FAULT_STALL, 0};
    // Two bytes read "0.0.4.0", which would be updated: updates are off here.
    HKEY key = nullptr;
    // The update decision takes this value as no update. It has to be in the registry before
    // start(), because the device reads the version while it comes up.
    const DWORD no_update = 0xA0;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\Kivrel", 0, nullptr, 0,
                              KEY_WRITE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegSetValueExA(key, "FirmwareUpdate", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&no_update), 4);
    RegCloseKey(key);
    ASSERT_NO_FATAL_FAILURE(start(sensor_default_config(), {refuse_four}));
    std::vector<sensor_log_entry> entries = log();
    // Fatal, since the lines below index the first three entries.
    ASSERT_GE(entries.size(), 3u);
    EXPECT_EQ(entries[0].setup.bRequest, 0x1B);
    EXPECT_EQ(entries[0].setup.wLength, 4);
    EXPECT_EQ(entries[1].setup.bRequest, 0x1B);
    EXPECT_EQ(entries[1].setup.wLength, 2);
    EXPECT_EQ(entries[2].setup.bRequest, 0x14);
}

TEST_F(DriverTest, FirmwareVersionIsReadOnceWhenFourBytesCome)
{
    ASSERT_NO_FATAL_FAILURE(start());
    std::vector<sensor_log_entry> entries = log();
    ASSERT_GE(entries.size(), 2u);
    EXPECT_EQ(entries[0].setup.wLength, 4);
    // The next command directly after the first version read shows that no two-byte read followed.
    EXPECT_EQ(entries[1].setup.bRequest, 0x14);
}

TEST_F(DriverTest, UnavailableSensorIsAskedForReadinessAndStillComesUp)
{
    sensor_config config = sensor_default_config();
    config.available = false;
    ASSERT_NO_FATAL_FAILURE(start(config));
    // The ready road with one more command, 0x1A, between 0x19 and 0x01.
    EXPECT_EQ(commands(), std::vector<uint8_t>({0x1B, 0x14, 0x19, 0x1A, 0x01, 0x02, 0x02}));
}

TEST_F(DriverTest, SensorCommandsAreVendorRequestsToTheDevice)
{
    ASSERT_NO_FATAL_FAILURE(start());
    // 0xC0 is a vendor request to the device that reads, 0x40 one that writes. Request 0x02 occurs
    // in both directions, first as a write and then as a read.
    const uint8_t request_types[] = {0xC0, 0xC0, 0xC0, 0x40, 0x40, 0xC0}; // along kReadyRoad
    std::vector<sensor_log_entry> entries = log();
    // log() is not filtered by step, so the count of six also rules out any other logged transfer
    // during the start.
    ASSERT_EQ(entries.size(), sizeof request_types);
    for (size_t i = 0; i < entries.size(); i++) {
        EXPECT_EQ(entries[i].setup.bmRequestType, request_types[i]) << i;
        EXPECT_EQ(entries[i].setup.wValue, 0);
        EXPECT_EQ(entries[i].setup.wIndex, 0);
    }
}

TEST_F(DriverTest, ReadsAndWritesUpToSixtyFourKilobytesReachTheBulkPipes)
{
    ASSERT_NO_FATAL_FAILURE(start());
    // One byte above the limit of 65536 is refused in both directions. The statuses are compared
    // as unsigned values so that a mismatch prints as the familiar code.
    EXPECT_EQ(static_cast<uint32_t>(read(65537).status), static_cast<uint32_t>(STATUS_INVALID_PARAMETER));
    EXPECT_EQ(static_cast<uint32_t>(write(std::vector<uint8_t>(65537)).status),
              static_cast<uint32_t>(STATUS_INVALID_PARAMETER));

    std::vector<uint8_t> answer(100);
    for (size_t i = 0; i < answer.size(); i++)
        answer[i] = static_cast<uint8_t>(i);
    sensor_send(s, answer.data(), static_cast<uint32_t>(answer.size()));
    // A short transfer ends the read: 100 bytes arrive for a 65536-byte buffer. finish() cuts the
    // output to the reported count, so comparing the vectors checks the length as well.
    completion r = read(65536);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.out, answer);

    completion w = write(std::vector<uint8_t>(65536, 0x5A));
    EXPECT_EQ(w.status, STATUS_SUCCESS);
    EXPECT_EQ(w.information, 65536u);
}

TEST_F(DriverTest, ResetDeviceClearsAHaltedBulkPipe)
{
    ASSERT_NO_FATAL_FAILURE(start());
    // One stall is enough, because a halted endpoint stays halted until the host clears it. The
    // second read therefore depends on the reset in between.
    sensor_fault halt{SENSOR_STEP_BULK_IN, -1, 1, SENSOR_FAULT_STALL, 0};
    sensor_add_fault(s, &halt);
    EXPECT_FALSE(NT_SUCCESS(read(64).status));
    EXPECT_EQ(call(IOCTL_KIVRELUSB_RESET_DEVICE, {}, 0).status, STATUS_SUCCESS);
    const uint8_t answer[3] = {1, 2, 3};
    sensor_send(s, answer, sizeof answer);
    completion r = read(64);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.out, std::vector<uint8_t>(answer, answer + 3));
}

TEST_F(DriverTest, UsbSuspendCountsItsStopIdleReferences)
{
    ASSERT_NO_FATAL_FAILURE(start());
    // An input byte of 0 takes a reference and 1 gives one back, and the output byte is the count
    // afterwards: 1, 2, 1, 0. The fifth call finds nothing to give back and fails.
    struct step {
        uint8_t allow;
        NTSTATUS status;
        int count; // -1: no output
    } steps[] = {{0, STATUS_SUCCESS, 1}, {0, STATUS_SUCCESS, 2}, {1, STATUS_SUCCESS, 1},
                 {1, STATUS_SUCCESS, 0}, {1, E_FAIL, -1}};
    for (const step& st : steps) {
        completion c = call(IOCTL_KIVRELTOUCH_SET_USB_SUSPEND, {st.allow}, 1);
        EXPECT_EQ(static_cast<uint32_t>(c.status), static_cast<uint32_t>(st.status));
        if (st.count >= 0) {
            // Fatal, because the next line reads the first byte.
            ASSERT_EQ(c.out.size(), 1u);
            EXPECT_EQ(c.out[0], st.count);
        } else {
            // E_FAIL is 0x80004005, which NT_ERROR does not count as an error, so finish() would
            // copy output for it. The zero count is what shows that none came back.
            EXPECT_EQ(c.information, 0u);
        }
    }
}

TEST_F(DriverTest, KeptStopIdleReferencesDoNotHoldUpRemoval)
{
    ASSERT_NO_FATAL_FAILURE(start());
    // Two references are taken and not given back, so the count is 2 when the device is removed.
    EXPECT_EQ(call(IOCTL_KIVRELTOUCH_SET_USB_SUSPEND, {0}, 1).status, STATUS_SUCCESS);
    EXPECT_EQ(call(IOCTL_KIVRELTOUCH_SET_USB_SUSPEND, {0}, 1).status, STATUS_SUCCESS);
    EXPECT_EQ(kv_driver_host_remove(host, 0), STATUS_SUCCESS);
}

TEST_F(DriverTest, ModuleInformationSendsTheLengthAndReadsAtMostIt)
{
    sensor_config config = sensor_default_config();
    // Longer than the 128 bytes asked for, so the answer must be cut. The configuration holds only
    // a pointer to the text, which is why the string has to stay in scope.
    std::string long_text(300, 'M');
    config.module_info = long_text.c_str();
    ASSERT_NO_FATAL_FAILURE(start(config));
    // Drops the start commands, so that entry 0 is the module information request.
    sensor_clear_log(s);
    completion c = call(IOCTL_KIVRELTOUCH_GET_MODULE_INFO, std::vector<uint8_t>(128), 128);
    EXPECT_EQ(c.status, STATUS_SUCCESS);
    EXPECT_EQ(c.out, std::vector<uint8_t>(128, 'M'));
    std::vector<sensor_log_entry> entries = log();
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries[0].setup.bRequest, 0x20);
    // The length 128 is 0x0080, sent low byte first as 80 00.
    EXPECT_EQ(entries[0].data[0], 0x80);
    EXPECT_EQ(entries[0].data[1], 0x00);
}

TEST_F(DriverTest, ModuleInformationBulkReadHasABoundedWait)
{
    ASSERT_NO_FATAL_FAILURE(start());
    // The bulk read gets no answer at all, so the driver has to end it. If it took longer than
    // kWaitMs, finish() would report the request as still pending.
    sensor_fault silent{SENSOR_STEP_BULK_IN, -1, 1, SENSOR_FAULT_NO_ANSWER, 0};
    sensor_add_fault(s, &silent);
    completion c = call(IOCTL_KIVRELTOUCH_GET_MODULE_INFO, std::vector<uint8_t>(128), 128);
    EXPECT_EQ(static_cast<uint32_t>(c.status), static_cast<uint32_t>(E_FAIL));
    // The pipe works again afterwards.
    sensor_clear_faults(s);
    // The reset comes before the retry because the unanswered read may have left the pipe
    // unusable.
    EXPECT_EQ(call(IOCTL_KIVRELUSB_RESET_DEVICE, {}, 0).status, STATUS_SUCCESS);
    EXPECT_EQ(call(IOCTL_KIVRELTOUCH_GET_MODULE_INFO, std::vector<uint8_t>(128), 128).status, STATUS_SUCCESS);
}

TEST_F(DriverTest, InterruptMessageRequestsWaitUntilTheDeviceGoes)
{
    ASSERT_NO_FATAL_FAILURE(start());
    pending_call parked;
    parked.start(device, IOCTL_KIVRELUSB_GET_INTERRUPT_MESSAGE, {}, 1);
    // Shows that the request is really parked: it must still be pending after 200 ms, or the
    // status checked after the removal would prove nothing.
    EXPECT_FALSE(parked.wait(200));
    ASSERT_EQ(kv_driver_host_remove(host, 0), STATUS_SUCCESS);
    // Fatal if the request does not end, since its status is only meaningful once it has.
    ASSERT_TRUE(parked.wait(kWaitMs));
    // Release-hardware purges the queue before the self-managed I/O flush
    // would complete it with STATUS_DEVICE_REMOVED.
    EXPECT_EQ(static_cast<uint32_t>(parked.status()), static_cast<uint32_t>(STATUS_CANCELLED));
    EXPECT_EQ(parked.o.InternalHigh, 0u);
}

TEST_F(DriverTest, ReenumerateBringsTheDeviceBack)
{
    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_EQ(call(IOCTL_KIVRELUSB_REENUMERATE_DEVICE, {}, 0).status, STATUS_SUCCESS);
    // The host counts the returning device as a new one, so it is looked up at index 1 while the
    // one that left was index 0.
    EXPECT_TRUE(kv_driver_host_wait_state(host, 1, KV_DEVICE_STARTED, kWaitMs));
}

TEST_F(DriverTest, UpdateFirmwareSwitchesTheSensorToItsUpdateMode)
{
    ASSERT_NO_FATAL_FAILURE(start());
    // This sensor's update mode does not answer the link check (its bulk IN
    // halts): the update-mode device does not start, nothing is written.
    const sensor_fault halt = {SENSOR_STEP_BULK_IN, -1, 0, SENSOR_FAULT_STALL, 0};
    // Added after start(), so the device in normal mode comes up undisturbed and only later bulk
    // reads halt.
    sensor_add_fault(s, &halt);
    completion c = call(IOCTL_BIOMETRIC_UPDATE_FIRMWARE, {1}, 16);
    EXPECT_EQ(c.status, STATUS_SUCCESS);
    // The buffer has room for 16 bytes, but the answer is 4 bytes long.
    EXPECT_EQ(c.information, 4u);
    ASSERT_TRUE(kv_driver_host_wait_state(host, 1, KV_DEVICE_START_FAILED, kWaitMs));
    // The mode is read from the sensor itself, which shows that the switch took place although the
    // device at index 1 did not start.
    EXPECT_EQ(sensor_current_mode(s), SENSOR_MODE_UPDATE);
    kv_host_device_info info{};
    ASSERT_TRUE(kv_driver_host_device_info(host, 1, &info));
    EXPECT_EQ(static_cast<uint32_t>(info.start_status), static_cast<uint32_t>(STATUS_UNSUCCESSFUL));
}

// The device interface is the host's account's and root's: another local
// user cannot open it, so no stranger sends a control code (such as the
// one-byte switch into the sensor's update mode). The host's own account
// still can.
TEST_F(DriverTest, AnotherLocalUserCannotOpenTheDevice)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to try as another user";
    constexpr uid_t kNobody = 65534;
    ASSERT_NO_FATAL_FAILURE(start());
    kv_host_device_info info{};
    ASSERT_TRUE(kv_driver_host_device_info(host, 0, &info));
    // Empties the log, so that any command found afterwards came from the attempt of the other
    // user.
    sensor_clear_log(s);
    pid_t child = fork();
    if (child == 0) {
        // The order matters: groups and group id go first, because a process that has given up
        // root with setuid() may no longer change them. Exit code 100 keeps a failed switch apart
        // from a refused open.
        if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0)
            _exit(100);
        HANDLE h = CreateFileA(info.interface_path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OVERLAPPED, nullptr);
        // Only 8 bits of an exit code reach the parent, hence the mask; 0 means that the open
        // succeeded. _exit() ends the child without running the test program's exit handlers a
        // second time.
        _exit(h == INVALID_HANDLE_VALUE ? static_cast<int>(GetLastError() & 0xFF) : 0);
    }
    EXPECT_EQ(kvtest::child_exit_code(child), static_cast<int>(ERROR_ACCESS_DENIED));
    EXPECT_TRUE(commands().empty());
    // The fixture's own handle is still open here, so this is a second handle held at the same
    // time.
    HANDLE again = CreateFileA(info.interface_path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OVERLAPPED, nullptr);
    EXPECT_NE(again, INVALID_HANDLE_VALUE) << "the host's own account";
    if (again != INVALID_HANDLE_VALUE)
        CloseHandle(again);
    // The first handle must still work after the refused attempt.
    EXPECT_EQ(call(IOCTL_KIVRELTOUCH_GET_FW_VERSION, {}, 4).status, STATUS_SUCCESS);
    EXPECT_EQ(sensor_current_mode(s), SENSOR_MODE_NORMAL);
}

TEST_F(DriverTest, RefusedGeometryStillStartsTheDevice)
{
    sensor_config config = sensor_default_config();
    // 4096 x 4096 would be 16777216 pixels per frame. The device is expected to start all the same
    // and to send the usual commands.
    config.width = 4096;
    config.height = 4096;
    ASSERT_NO_FATAL_FAILURE(start(config));
    EXPECT_EQ(commands(), kReadyRoad);
}

} // namespace
} // namespace drvtest
