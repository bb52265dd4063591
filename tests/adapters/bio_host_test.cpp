// The host that plays the biometric service: the built plug-in loaded by
// name from the plug-in folder, one pipeline per sensor attached and
// detached in order, on the driver host with simulated sensors.
#include <gtest/gtest.h>

#include <filesystem>

#include "host/bio_capture.h"
#include "host/bio_host.h"
#include "common/trace.h"
#include "sensor/finger_sources.h"
#include "storage_adapter.h"
#include "host/sensor_rig.h"
#include "service/key_file_writer.h"
#include "wdf/wdf_host.h"

namespace {

constexpr const char* kPlugin = "KivrelTouchEngine.dll";

class BioHost : public ::testing::Test {
protected:
    void SetUp() override
    {
        kv_wdf_verifier_reset();
        ASSERT_EQ(Encryptfile(), 0);
        ASSERT_TRUE(kv_bio_install_module(PLUGIN_PATH, kPlugin));
        ASSERT_TRUE(kv_bio_install_module(SYSTEM_STORAGE_ADAPTER_PATH, KV_BIO_SYSTEM_STORAGE_FILE));
    }
    void TearDown() override
    {
        kv_bio_service_unload(service);
        kv_sensor_rig_stop(rig);
        EXPECT_EQ(kv_wdf_verifier_violations(), 0u);
    }
    void start(uint32_t sensors)
    {
        kv_sensor_rig_options options = kv_sensor_rig_default_options(DRIVER_MODULE_PATH);
        options.sensors = sensors;
        NTSTATUS status = 0;
        rig = kv_sensor_rig_start(&options, &status);
        ASSERT_NE(rig, nullptr) << std::hex << status;
        HRESULT hr = S_OK;
        service = kv_bio_service_load(kPlugin, &hr);
        ASSERT_NE(service, nullptr) << std::hex << hr;
    }
    kv_sensor_rig* rig = nullptr;
    kv_bio_service* service = nullptr;
};

TEST_F(BioHost, AttachesReportsAndDetachesAUnitPerSensor)
{
    ASSERT_TRUE(kv_bio_install_module(DLLVXMATCHER_PATH, "DllVxMatcher.dll"));
    start(2);
    ASSERT_NE(kv_bio_service_storage(service), nullptr) << "the plug-in exports its storage adapter";
    kv_bio_unit* units[2] = {};
    for (uint32_t i = 0; i < 2; i++) {
        ASSERT_EQ(kv_bio_unit_attach(service, kv_sensor_rig_path(rig, i), &units[i]), S_OK)
            << kv_bio_last_attach_step();
        PWINBIO_PIPELINE p = kv_bio_unit_pipeline(units[i]);
        EXPECT_NE(p->SensorContext, nullptr);
        EXPECT_NE(p->EngineContext, nullptr);
        ASSERT_NE(p->StorageContext, nullptr);
        EXPECT_EQ(p->StorageHandle, INVALID_HANDLE_VALUE) << "the system adapter's handle stays in its own copy";
        EXPECT_EQ(p->EngineInterface, kv_bio_service_engine(service));
        // The storage adapter copied the pipeline at its attach: the sensor
        // was attached by then, the engine not yet.
        PWINBIO_PIPELINE lower = p->StorageContext->PipelineForLowerAdapter;
        ASSERT_NE(lower, nullptr);
        EXPECT_EQ(lower->SensorContext, p->SensorContext);
        EXPECT_EQ(lower->EngineContext, nullptr);
        EXPECT_NE(lower->StorageContext, nullptr) << "the system adapter attached below";
        WINBIO_SENSOR_STATUS status = 0;
        EXPECT_EQ(p->SensorInterface->QueryStatus(p, &status), S_OK);
        EXPECT_EQ(status, WINBIO_SENSOR_READY);
        EXPECT_TRUE(sensor_channel_get_stats(kv_sensor_rig_channel(rig, i)).established)
            << "each unit's engine keyed its own sensor's channel";
    }
    for (kv_bio_unit* unit : units)
        EXPECT_EQ(kv_bio_unit_detach(unit), S_OK);
}

// Without the system storage adapter the storage attach fails: the engine is
// never attached, the sensor adapter is detached again and the sensor freed.
TEST_F(BioHost, MissingSystemStorageAdapterStopsTheAttachAtStorage)
{
    ASSERT_TRUE(kv_bio_install_module(DLLVXMATCHER_PATH, "DllVxMatcher.dll"));
    start(1);
    char folder[MAX_PATH];
    ASSERT_TRUE(kv_map_path(KV_BIO_PLUGIN_FOLDER, folder, sizeof folder));
    ASSERT_TRUE(std::filesystem::remove(std::filesystem::path(folder) / KV_BIO_SYSTEM_STORAGE_FILE));
    kv_bio_unit* unit = reinterpret_cast<kv_bio_unit*>(1);
    EXPECT_TRUE(FAILED(kv_bio_unit_attach(service, kv_sensor_rig_path(rig, 0), &unit)));
    EXPECT_EQ(unit, nullptr);
    EXPECT_STREQ(kv_bio_last_attach_step(), "storage");
    EXPECT_FALSE(sensor_channel_get_stats(kv_sensor_rig_channel(rig, 0)).established)
        << "the engine never attached, so the channel was never keyed";

    ASSERT_TRUE(kv_bio_install_module(SYSTEM_STORAGE_ADAPTER_PATH, KV_BIO_SYSTEM_STORAGE_FILE));
    ASSERT_EQ(kv_bio_unit_attach(service, kv_sensor_rig_path(rig, 0), &unit), S_OK) << kv_bio_last_attach_step();
    EXPECT_EQ(kv_bio_unit_detach(unit), S_OK);
}

// An engine that cannot attach (no matcher) leaves nothing attached: the
// storage and sensor adapters are detached again and the handle closed.
TEST_F(BioHost, FailedEngineAttachDetachesTheUnit)
{
    start(1);
    kv_bio_unit* unit = reinterpret_cast<kv_bio_unit*>(1);
    EXPECT_EQ(kv_bio_unit_attach(service, kv_sensor_rig_path(rig, 0), &unit), E_UNEXPECTED);
    EXPECT_EQ(unit, nullptr);
    EXPECT_STREQ(kv_bio_last_attach_step(), "engine");

    ASSERT_TRUE(kv_bio_install_module(DLLVXMATCHER_PATH, "DllVxMatcher.dll"));
    ASSERT_EQ(kv_bio_unit_attach(service, kv_sensor_rig_path(rig, 0), &unit), S_OK) << "the sensor is free again";
    EXPECT_EQ(kv_bio_unit_detach(unit), S_OK);
}

TEST_F(BioHost, RefusesAMissingPluginOrSensor)
{
    HRESULT hr = S_OK;
    EXPECT_EQ(kv_bio_service_load("NoSuchPlugin.dll", &hr), nullptr);
    EXPECT_TRUE(FAILED(hr));
    start(1);
    kv_bio_unit* unit = nullptr;
    EXPECT_TRUE(FAILED(kv_bio_unit_attach(service, "\\\\?\\USB#no#such#device", &unit)));
    EXPECT_STREQ(kv_bio_last_attach_step(), "open");
    EXPECT_EQ(unit, nullptr);
}

// A capture through the loaded plug-in's sensor adapter on the driver and a
// simulated sensor: the user touches after the prompt, and the sample holds
// the frames of that touch of the synthetic finger, in order.
TEST_F(BioHost, CaptureDeliversTheFingersFrames)
{
    ASSERT_TRUE(kv_bio_install_module(DLLVXMATCHER_PATH, "DllVxMatcher.dll"));
    start(1);
    kv_bio_unit* unit = nullptr;
    ASSERT_EQ(kv_bio_unit_attach(service, kv_sensor_rig_path(rig, 0), &unit), S_OK) << kv_bio_last_attach_step();
    sensor_synthetic_finger* finger = sensor_synthetic_finger_create(4711, 3, false);
    ASSERT_NE(finger, nullptr);
    const kv_bio_hand hand{kv_sensor_rig_sensor(rig, 0), kv_sensor_rig_channel(rig, 0),
                           sensor_synthetic_finger_source(finger)};
    struct row {
        WINBIO_BIR_PURPOSE purpose;
        uint32_t frames;
    };
    const row rows[] = {{WINBIO_PURPOSE_IDENTIFY, 3}, {WINBIO_PURPOSE_ENROLL, 3}, {WINBIO_PURPOSE_VERIFY, 1}};
    const sensor_config config = sensor_default_config();
    const size_t frame = static_cast<size_t>(config.width) * config.height;
    uint32_t touch = 0;
    for (const row& r : rows) {
        SCOPED_TRACE(static_cast<int>(r.purpose));
        WINBIO_REJECT_DETAIL reject = 99;
        ASSERT_EQ(kv_bio_capture(unit, &hand, r.purpose, 10000, &reject), S_OK);
        EXPECT_EQ(reject, 0u);
        touch++;
        PWINBIO_PIPELINE p = kv_bio_unit_pipeline(unit);
        PWINBIO_BIR bir = nullptr;
        SIZE_T size = 0;
        ASSERT_EQ(p->SensorInterface->ExportSensorData(p, &bir, &size), S_OK);
        ASSERT_EQ(size, r.frames * frame + 136);
        std::vector<uint8_t> expected(r.frames * frame);
        ASSERT_TRUE(hand.finger.frames(hand.finger.ctx, touch, 0, static_cast<int>(r.frames), expected.data(),
                                       config.width, config.height));
        const uint8_t* frames = reinterpret_cast<const uint8_t*>(bir) + 136;
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), frames)) << "the frames are that touch's";
        pt_free(bir);
    }
    kv_bio_lift(&hand);
    EXPECT_EQ(kv_bio_unit_detach(unit), S_OK);
    sensor_synthetic_finger_destroy(finger);
}

} // namespace
