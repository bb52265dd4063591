// The firmware update end to end: the driver in the driver host switches
// the simulated sensor into its update mode, writes the image there, and the
// sensor comes back in its normal mode with the written version. The clock
// is manual, so the protocol's pauses (8.5 s after the finish) take no time.
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstring>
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

bool logged(const char* text)
{
    for (const KvEventRecord& e : kv_eventlog_captured())
        if (!e.strings.empty() && e.strings[0] == text)
            return true;
    return false;
}

// The firmware folder with an image and its version file.
void put_folder_image(const std::vector<uint8_t>& image, const std::string& version)
{
    mkdir(kvtest::native("C:\\ProgramData").c_str(), 0755);
    std::string folder = kvtest::native("C:\\ProgramData\\Kivrel");
    mkdir(folder.c_str(), 0755);
    kvtest::write_file(folder + "/KRM-4720.bin", std::vector<unsigned char>(image.begin(), image.end()));
    kvtest::write_file(folder + "/fw_version.txt", std::vector<unsigned char>(version.begin(), version.end()));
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
        sensor_plug(s, kv_driver_host_hub(host));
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

} // namespace
} // namespace drvtest
