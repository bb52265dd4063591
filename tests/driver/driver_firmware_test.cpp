// The firmware update end to end: the driver in the driver host switches
// the simulated sensor into its update mode, writes the image there, and the
// sensor comes back in its normal mode with the written version. The clock
// is manual, so the protocol's pauses (8.5 s after the finish) take no time.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "driver_fixture.h"
#include "iap_protocol.h"
#include "platform/machine.h"
#include "platform/win_eventlog.h"
#include "platform/win_registry.h"
#include "sensor/sensor_update.h"
#include "support/test_support.h"

namespace drvtest {
namespace {

const char kServiceKey[] = "SYSTEM\\CurrentControlSet\\Services\\Kivrel";
const uint8_t kOld[4] = {0, 0, 0, 1}; // "1.0.0.0"
const uint8_t kEmbedded[4] = {0, 4, 0, 2};
const char kStartText[] = "EventData:{\r\n   EventID: 4308\r\n   Message: Start to update firmware\r\n}\r\n";
const char kDoneText[] = "EventData:{\r\n   EventID: 4310\r\n\tMessage: Update firmware successfully\r\n}\r\n";

void set_flow(DWORD flow)
{
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kServiceKey, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegSetValueExA(key, "FirmwareUpdate", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&flow), sizeof flow);
    RegCloseKey(key);
}

DWORD flow_value()
{
    HKEY key = nullptr;
    DWORD flow = 0xDEAD, type = 0, size = sizeof flow;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kServiceKey, 0, KEY_READ, &key) == ERROR_SUCCESS) {
        RegQueryValueExA(key, "FirmwareUpdate", nullptr, &type, reinterpret_cast<LPBYTE>(&flow), &size);
        RegCloseKey(key);
    }
    return flow;
}

size_t times_logged(const std::string& text)
{
    size_t times = 0;
    for (const KvEventRecord& e : kv_eventlog_captured())
        if (!e.strings.empty() && e.strings[0] == text)
            times++;
    return times;
}

bool logged(const std::string& text) { return times_logged(text) > 0; }

// The firmware folder with an image and its version file.
void put_folder_image(const std::vector<uint8_t>& image, const std::string& version)
{
    mkdir(kvtest::native("C:\\ProgramData").c_str(), 0755);
    std::string folder = kvtest::native("C:\\ProgramData\\Kivrel");
    mkdir(folder.c_str(), 0755);
    kvtest::write_file(folder + "/KRM-4720.bin", std::vector<unsigned char>(image.begin(), image.end()));
    kvtest::write_file(folder + "/fw_version.txt", std::vector<unsigned char>(version.begin(), version.end()));
}

// The host's USB port with a hook that runs when the sensor arrives in its
// update mode, before the host learns of it: after the update decision of
// the normal interface and before the load of the update interface. The
// sensor's worker thread calls it.
struct hooked_port {
    const kv_usb_hub* host = nullptr;
    sensor* s = nullptr;
    std::function<void()> before_update_mode; // runs once
};

void port_arrived(void* hub, kv_usb_device device)
{
    auto* port = static_cast<hooked_port*>(hub);
    if (port->before_update_mode && sensor_current_mode(port->s) == SENSOR_MODE_UPDATE) {
        port->before_update_mode();
        port->before_update_mode = nullptr;
    }
    port->host->arrived(port->host->hub, device);
}

void port_departed(void* hub, kv_usb_device device)
{
    auto* port = static_cast<hooked_port*>(hub);
    port->host->departed(port->host->hub, device);
}

void port_remote_wake(void* hub, kv_usb_device device)
{
    auto* port = static_cast<hooked_port*>(hub);
    port->host->remote_wake(port->host->hub, device);
}

class FirmwareUpdateTest : public DriverTest {
protected:
    // Starts the host and plugs in a sensor with this version and the update
    // protocol; returns once device `until` is in `state`.
    void plug(const uint8_t version[4], uint32_t until, kv_host_device_state state,
              const std::vector<sensor_fault>& faults = {})
    {
        kv_clock_use_manual(TRUE);
        ASSERT_TRUE(kv_driver_install(DRIVER_MODULE_PATH, "KivrelTouchFP"));
        NTSTATUS status = STATUS_SUCCESS;
        host = kv_driver_host_start("KivrelTouchFP", &options, &status);
        ASSERT_NE(host, nullptr);
        sensor_config config = sensor_default_config();
        memcpy(config.fw_version, version, 4);
        s = sensor_create(&config);
        channel = sensor_channel_attach(s, &channel_config);
        update = sensor_update_attach(s, &update_config);
        for (const sensor_fault& fault : faults)
            sensor_add_fault(s, &fault);
        port.host = kv_driver_host_hub(host);
        port.s = s;
        const kv_usb_hub hub = {port_arrived, port_departed, port_remote_wake, &port};
        sensor_plug(s, &hub);
        ASSERT_TRUE(kv_driver_host_wait_state(host, until, state, kWaitMs));
    }
    void TearDown() override
    {
        if (s)
            sensor_unplug(s);
        sensor_update_detach(update);
        DriverTest::TearDown();
    }
    std::vector<uint8_t> written()
    {
        std::vector<uint8_t> image(sensor_update_image(update, nullptr, 0));
        sensor_update_image(update, image.data(), image.size());
        return image;
    }
    sensor_update* update = nullptr;
    sensor_update_config update_config{};
    hooked_port port;
};

kv_host_device_info info_of(kv_driver_host* host, uint32_t index)
{
    kv_host_device_info info{};
    kv_driver_host_device_info(host, index, &info);
    return info;
}

TEST_F(FirmwareUpdateTest, OlderSensorGetsTheEmbeddedImageAndComesBackWithItsVersion)
{
    set_flow(0x10); // counts as 0
    ASSERT_NO_FATAL_FAILURE(plug(kOld, 2, KV_DEVICE_STARTED));
    sensor_settle(s);
    EXPECT_EQ(sensor_current_mode(s), SENSOR_MODE_NORMAL);
    std::vector<uint8_t> image = written();
    std::vector<unsigned char> embedded = kvtest::read_file(FIRMWARE_IMAGE);
    EXPECT_EQ(image.size(), 131440u);
    EXPECT_TRUE(image == std::vector<uint8_t>(embedded.begin(), embedded.end()));
    sensor_update_stats st = sensor_update_get_stats(update);
    EXPECT_EQ(st.queries, 10u);
    EXPECT_EQ(st.chunks, 131u);
    EXPECT_EQ(st.restarts, 1u);
    EXPECT_TRUE(logged(kStartText));
    EXPECT_TRUE(logged(kDoneText));
    EXPECT_EQ(flow_value(), 0u);
    // The device came back reporting the written version and is ready.
    EXPECT_TRUE(logged("EventData:{\r\n   EventID: 4311\r\n\tMessage: The current firmware version is 2.0.4.0,\r\n}\r\n"));
    EXPECT_EQ(kv_driver_host_device_count(host), 3u);
}

TEST_F(FirmwareUpdateTest, FolderImageIsWrittenAndTheFlowCleared)
{
    const uint8_t v3[4] = {0, 0, 1, 3}; // "3.1.0.0"
    std::vector<uint8_t> image = sensor_make_firmware_image(v3, 20000, 9);
    put_folder_image(image, "3.1.0.0");
    set_flow(0xB0);
    ASSERT_NO_FATAL_FAILURE(plug(kEmbedded, 2, KV_DEVICE_STARTED));
    sensor_settle(s);
    EXPECT_TRUE(written() == image);
    EXPECT_EQ(flow_value(), 0u);
    EXPECT_TRUE(logged("EventData:{\r\n   EventID: 4311\r\n\tMessage: The current firmware version is 3.1.0.0,\r\n}\r\n"));
    // Flow 0 with the folder image present: no further update.
    EXPECT_EQ(kv_driver_host_device_count(host), 3u);
}

TEST_F(FirmwareUpdateTest, RefusedFinishKeepsTheFlowAndTheSensorInItsUpdateMode)
{
    const uint8_t v3[4] = {0, 0, 1, 3};
    put_folder_image(sensor_make_firmware_image(v3, 5000, 9), "3.1.0.0");
    set_flow(0xB0);
    update_config.refuse_finish = 3;
    ASSERT_NO_FATAL_FAILURE(plug(kEmbedded, 1, KV_DEVICE_START_FAILED));
    EXPECT_EQ(static_cast<uint32_t>(info_of(host, 1).start_status), static_cast<uint32_t>(STATUS_UNSUCCESSFUL));
    EXPECT_EQ(sensor_current_mode(s), SENSOR_MODE_UPDATE);
    EXPECT_EQ(sensor_update_get_stats(update).finishes, 3u);
    EXPECT_EQ(flow_value(), 0xB0u);
    EXPECT_TRUE(logged(kStartText));
    EXPECT_FALSE(logged(kDoneText));
}

TEST_F(FirmwareUpdateTest, FailedLinkCheckWritesNothing)
{
    update_config.bad_query_answer = true;
    set_flow(0);
    ASSERT_NO_FATAL_FAILURE(plug(kOld, 1, KV_DEVICE_START_FAILED));
    EXPECT_EQ(static_cast<uint32_t>(info_of(host, 1).start_status), static_cast<uint32_t>(STATUS_UNSUCCESSFUL));
    sensor_update_stats st = sensor_update_get_stats(update);
    EXPECT_EQ(st.queries, 1u);
    EXPECT_EQ(st.chunks, 0u);
    EXPECT_FALSE(logged(kStartText));
    EXPECT_EQ(flow_value(), 0u);
}

TEST_F(FirmwareUpdateTest, SensorRemovedMidWriteKeepsTheFlow)
{
    const uint8_t v3[4] = {0, 0, 1, 3};
    put_folder_image(sensor_make_firmware_image(v3, 50000, 9), "3.1.0.0");
    set_flow(0xB0);
    // In update mode the ten checksum queries come first; the sensor leaves
    // the bus at the 100th packet of the image.
    const sensor_fault removal = {SENSOR_STEP_BULK_OUT, -1, 110, SENSOR_FAULT_REMOVAL, 0};
    ASSERT_NO_FATAL_FAILURE(plug(kEmbedded, 0, KV_DEVICE_REMOVED, {removal}));
    for (int i = 0; i < 1000 && (kv_driver_host_device_count(host) < 2 || info_of(host, 1).state == KV_DEVICE_STARTING);
         i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_NE(info_of(host, 1).state, KV_DEVICE_STARTED);
    EXPECT_FALSE(sensor_present(s));
    EXPECT_EQ(flow_value(), 0xB0u);
    EXPECT_TRUE(logged(kStartText));
    EXPECT_FALSE(logged(kDoneText));
}

// A sensor that takes the image but comes back with its old version is not
// switched into its update mode again: the driver does not go round at
// every start.
TEST_F(FirmwareUpdateTest, SensorBackWithItsOldVersionIsNotUpdatedAgain)
{
    update_config.keep_old_version = true;
    ASSERT_NO_FATAL_FAILURE(plug(kOld, 2, KV_DEVICE_STARTED));
    sensor_settle(s);
    EXPECT_EQ(sensor_update_get_stats(update).restarts, 1u);
    EXPECT_EQ(sensor_current_mode(s), SENSOR_MODE_NORMAL);
    EXPECT_EQ(kv_driver_host_device_count(host), 3u);
    // Another start of the same sensor: still no jump.
    sensor_clear_log(s);
    sensor_reenumerate(s, SENSOR_MODE_NORMAL);
    ASSERT_TRUE(kv_driver_host_wait_state(host, 3, KV_DEVICE_STARTED, kWaitMs));
    sensor_settle(s);
    EXPECT_EQ(sensor_current_mode(s), SENSOR_MODE_NORMAL);
    for (uint8_t command : commands())
        EXPECT_NE(command, 0x18) << "jump to the update mode";
    EXPECT_EQ(kv_driver_host_device_count(host), 4u);
}

// A folder image the loader would refuse is refused by the update decision
// already: the sensor is never switched into its update mode for it, the
// unit comes up with the firmware it has, the event log says why, and the
// flow stays for an image that will do.
struct refused_image {
    const char* name;
    enum { BYTES, FIFO } kind;
    size_t size;
    unsigned mode;
    const char* reason;
};

const refused_image kRefusedImages[] = {
    {"others may write it", refused_image::BYTES, 20000, 0666, "others than the administrator may write it"},
    {"empty", refused_image::BYTES, 0, 0644, "it is too small to hold a firmware"},
    {"one byte", refused_image::BYTES, 1, 0644, "it is too small to hold a firmware"},
    {"no more than its CRC tail", refused_image::BYTES, 384, 0644, "it is too small to hold a firmware"},
    {"a FIFO", refused_image::FIFO, 0, 0644, "it is not a file on disk"},
    {"larger than an update can carry", refused_image::BYTES, IAP_MAX_IMAGE_SIZE + 1, 0644,
     "it is larger than an update can carry"},
};

class RefusedFolderImage : public FirmwareUpdateTest, public ::testing::WithParamInterface<refused_image> {};

TEST_P(RefusedFolderImage, LeavesTheSensorInItsNormalModeWithItsFirmware)
{
    const refused_image& r = GetParam();
    const uint8_t v3[4] = {0, 0, 1, 3};
    put_folder_image(sensor_make_firmware_image(v3, 20000, 9), "3.1.0.0");
    const std::string image = kvtest::native("C:\\ProgramData\\Kivrel\\KRM-4720.bin");
    ASSERT_EQ(unlink(image.c_str()), 0);
    if (r.kind == refused_image::FIFO) {
        ASSERT_EQ(mkfifo(image.c_str(), r.mode), 0);
    } else {
        kvtest::write_file(image, std::vector<unsigned char>(r.size, 0x5A));
        ASSERT_EQ(chmod(image.c_str(), r.mode), 0);
    }
    set_flow(0xB0);
    ASSERT_NO_FATAL_FAILURE(plug(kEmbedded, 0, KV_DEVICE_STARTED));
    sensor_settle(s);
    EXPECT_EQ(sensor_current_mode(s), SENSOR_MODE_NORMAL);
    for (uint8_t command : commands())
        EXPECT_NE(command, 0x18) << "jump to the update mode";
    EXPECT_EQ(sensor_update_get_stats(update).restarts, 0u);
    EXPECT_EQ(kv_driver_host_device_count(host), 1u) << "the unit came up once, in its normal interface";
    EXPECT_TRUE(logged("EventData:{\r\n   EventID: 4311\r\n\tMessage: The current firmware version is 2.0.4.0,\r\n}\r\n"));
    EXPECT_TRUE(logged(("The firmware image C:\\ProgramData\\Kivrel\\KRM-4720.bin was not used: " +
                        std::string(r.reason) + ". The sensor keeps its firmware 2.0.4.0.")
                           .c_str()));
    EXPECT_FALSE(logged(kStartText));
    EXPECT_EQ(flow_value(), 0xB0u);
}

INSTANTIATE_TEST_SUITE_P(Kinds, RefusedFolderImage, ::testing::ValuesIn(kRefusedImages),
                         [](const ::testing::TestParamInfo<refused_image>& info) {
                             std::string name;
                             for (const char* c = info.param.name; *c; ++c)
                                 if (isalnum(static_cast<unsigned char>(*c)))
                                     name += *c;
                             return name;
                         });

// The folder image changed after the update decision checked it in the
// normal interface and before the loader reads it in the update interface
// (while the sensor restarts into its update mode). The loader writes the
// checked image or nothing: it refuses the changed one, names it with the
// reason in a warning in the event log and sends the sensor back to its
// firmware, so the unit comes up again with the version it had; the flow
// stays, and the update is not tried again from the same version.
struct folder_swap {
    const char* name;
    void (*swap)(const std::string& image, const std::vector<uint8_t>& checked);
    const char* reason;
};

void replace_file(const std::string& path, const std::vector<uint8_t>& bytes)
{
    // Written beside and renamed over, as an installer replaces a file.
    kvtest::write_file(path + ".new", std::vector<unsigned char>(bytes.begin(), bytes.end()));
    ASSERT_EQ(chmod((path + ".new").c_str(), 0644), 0);
    ASSERT_EQ(rename((path + ".new").c_str(), path.c_str()), 0);
}

const folder_swap kSwaps[] = {
    {"AnotherValidImage",
     [](const std::string& image, const std::vector<uint8_t>& checked) {
         const uint8_t v3[4] = {0, 0, 1, 3};
         replace_file(image, sensor_make_firmware_image(v3, static_cast<uint32_t>(checked.size()), 10));
     },
     "it is not the image checked before the update"},
    {"OneByte", [](const std::string& image, const std::vector<uint8_t>&) { replace_file(image, {0x5A}); },
     "it is too small to hold a firmware"},
    {"SameImageWritableByOthers",
     [](const std::string& image, const std::vector<uint8_t>&) { ASSERT_EQ(chmod(image.c_str(), 0666), 0); },
     "others than the administrator may write it"},
    {"Removed", [](const std::string& image, const std::vector<uint8_t>&) { ASSERT_EQ(unlink(image.c_str()), 0); },
     "it is missing"},
};

class FolderImageSwappedBeforeTheLoad : public FirmwareUpdateTest,
                                        public ::testing::WithParamInterface<folder_swap> {};

TEST_P(FolderImageSwappedBeforeTheLoad, OnlyTheCheckedImageIsWrittenAndTheSensorGoesBack)
{
    const folder_swap& r = GetParam();
    const uint8_t v3[4] = {0, 0, 1, 3};
    const std::vector<uint8_t> checked = sensor_make_firmware_image(v3, 20000, 9);
    put_folder_image(checked, "3.1.0.0");
    set_flow(0xB0);
    std::atomic<bool> swapped{false};
    port.before_update_mode = [&] {
        r.swap(kvtest::native("C:\\ProgramData\\Kivrel\\KRM-4720.bin"), checked);
        swapped = true;
    };
    // Device 0: the decision and the jump; 1: the update interface, whose
    // load is refused; 2: the normal interface again.
    ASSERT_NO_FATAL_FAILURE(plug(kEmbedded, 2, KV_DEVICE_STARTED));
    sensor_settle(s);
    ASSERT_TRUE(swapped);
    EXPECT_EQ(info_of(host, 1).state, KV_DEVICE_START_FAILED);
    EXPECT_EQ(static_cast<uint32_t>(info_of(host, 1).start_status), static_cast<uint32_t>(STATUS_UNSUCCESSFUL));
    const std::vector<uint8_t> image = written();
    EXPECT_TRUE(image.empty() || image == checked) << "bytes other than the checked image reached the sensor";
    sensor_update_stats st = sensor_update_get_stats(update);
    EXPECT_EQ(st.chunks, 0u);
    EXPECT_EQ(st.restarts, 0u);
    EXPECT_EQ(st.returns, 1u) << "back to the firmware it had";
    EXPECT_EQ(sensor_current_mode(s), SENSOR_MODE_NORMAL);
    EXPECT_EQ(times_logged("EventData:{\r\n   EventID: 4311\r\n\tMessage: The current firmware version is 2.0.4.0,\r\n}\r\n"),
              2u)
        << "both starts in the normal interface found the version it had";
    EXPECT_TRUE(logged("The firmware image C:\\ProgramData\\Kivrel\\KRM-4720.bin was not written: " +
                       std::string(r.reason) + ". The sensor is sent back to its firmware."));
    EXPECT_FALSE(logged(kStartText));
    EXPECT_EQ(flow_value(), 0xB0u);
    // Not sent round again: one jump to the update mode, three arrivals.
    const std::vector<uint8_t> sent = commands();
    EXPECT_EQ(std::count(sent.begin(), sent.end(), 0x18), 1);
    EXPECT_EQ(kv_driver_host_device_count(host), 3u);
}

INSTANTIATE_TEST_SUITE_P(Swaps, FolderImageSwappedBeforeTheLoad, ::testing::ValuesIn(kSwaps),
                         [](const ::testing::TestParamInfo<folder_swap>& info) { return std::string(info.param.name); });

} // namespace
} // namespace drvtest
