// The host that plays the biometric service: the built plug-in loaded by
// name from the plug-in folder, one pipeline per sensor attached and
// detached in order, on the driver host with simulated sensors.
#include <gtest/gtest.h>

#include "host/bio_host.h"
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
    EXPECT_EQ(kv_bio_service_storage(service), nullptr) << "this plug-in has no storage adapter yet";
    kv_bio_unit* units[2] = {};
    for (uint32_t i = 0; i < 2; i++) {
        ASSERT_EQ(kv_bio_unit_attach(service, kv_sensor_rig_path(rig, i), &units[i]), S_OK)
            << kv_bio_last_attach_step();
        PWINBIO_PIPELINE p = kv_bio_unit_pipeline(units[i]);
        EXPECT_NE(p->SensorContext, nullptr);
        EXPECT_NE(p->EngineContext, nullptr);
        EXPECT_EQ(p->StorageContext, nullptr);
        EXPECT_EQ(p->StorageHandle, INVALID_HANDLE_VALUE);
        EXPECT_EQ(p->EngineInterface, kv_bio_service_engine(service));
        WINBIO_SENSOR_STATUS status = 0;
        EXPECT_EQ(p->SensorInterface->QueryStatus(p, &status), S_OK);
        EXPECT_EQ(status, WINBIO_SENSOR_READY);
        EXPECT_TRUE(sensor_channel_get_stats(kv_sensor_rig_channel(rig, i)).established)
            << "each unit's engine keyed its own sensor's channel";
    }
    for (kv_bio_unit* unit : units)
        EXPECT_EQ(kv_bio_unit_detach(unit), S_OK);
}

// An engine that cannot attach (no matcher) leaves nothing attached: the
// sensor adapter is detached again and the handle closed.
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

} // namespace
