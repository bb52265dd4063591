/*
 * Prepares a pipeline for the adapter tests and takes it down again. SetUp starts with invalid
 * handles and the adapter interfaces in place; a test then opens a simulated sensor or a scripted
 * device as the sensor handle and attaches adapters to it. TearDown releases what the pipeline
 * still holds, judging by its contexts and handles, so a test may stop at any stage.
 */
#include "adapter_fixture.h"

#include "common/keyfile.h"
#include "host/bio_host.h"
#include "service/key_file_writer.h"
#include "wdf/wdf_host.h"

namespace adtest {

void write_key_file() { ASSERT_EQ(Encryptfile(), 0); }

void install_matcher(const char* module_path) { ASSERT_TRUE(kv_bio_install_module(module_path, "DllVxMatcher.dll")); }

std::vector<uint8_t> sensor_commands(sensor* s)
{
    // The first call, without a buffer, only gives the number of entries; the second fills them,
    // and its result sets the final size.
    std::vector<sensor_log_entry> entries(sensor_log(s, nullptr, 0));
    entries.resize(sensor_log(s, entries.data(), entries.size()));
    std::vector<uint8_t> out;
    for (const sensor_log_entry& e : entries)
        if (e.step == SENSOR_STEP_CONTROL)
            out.push_back(e.setup.bRequest);
    return out;
}

std::vector<uint8_t> diagnostics(HRESULT result, WINBIO_SENSOR_STATUS status)
{
    // Zeroed first, so that fields not set below compare as zero bytes.
    WINBIO_DIAGNOSTICS d{};
    d.PayloadSize = sizeof d;
    d.WinBioHresult = result;
    d.SensorStatus = status;
    const auto* bytes = reinterpret_cast<const uint8_t*>(&d);
    return std::vector<uint8_t>(bytes, bytes + sizeof d);
}

void AdapterTest::SetUp()
{
    kv_wdf_verifier_reset();
    keyfile_set_wait(10, 5000);
    pipeline.SensorHandle = INVALID_HANDLE_VALUE;
    pipeline.EngineHandle = INVALID_HANDLE_VALUE;
    pipeline.StorageHandle = INVALID_HANDLE_VALUE;
    pipeline.EngineInterface = &EngineAdapterInterface;
    pipeline.SensorInterface = &SensorAdapterInterface;
}

void AdapterTest::start_sensor()
{
    NTSTATUS status = 0;
    rig = kv_sensor_rig_start(&options, &status);
    ASSERT_NE(rig, nullptr) << std::hex << status;
    pipeline.SensorHandle = CreateFileA(kv_sensor_rig_path(rig, 0), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                        OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_NE(pipeline.SensorHandle, INVALID_HANDLE_VALUE);
    // Drops what the start and the open logged, so that sensor_commands gives only later requests.
    sensor_clear_log(simulated());
}

void AdapterTest::start_scripted()
{
    scripted = new scripted_device();
    pipeline.SensorHandle = scripted->open();
    ASSERT_NE(pipeline.SensorHandle, INVALID_HANDLE_VALUE);
}

void AdapterTest::attach_engine_on_scripted()
{
    write_key_file();
    install_matcher();
    start_scripted();
    // Must be in place before the attach asks for it.
    scripted->answer(IOCTL_KIVRELTOUCH_GET_SENSOR_TYPE, {STATUS_SUCCESS, {4}});
    ASSERT_EQ(EngineAdapterAttach(&pipeline), S_OK);
}

void AdapterTest::TearDown()
{
    // Engine before sensor, and both before the handle they work on is closed.
    if (pipeline.EngineContext) {
        EXPECT_EQ(EngineAdapterDetach(&pipeline), S_OK);
    }
    if (pipeline.SensorContext) {
        EXPECT_EQ(SensorAdapterDetach(&pipeline), S_OK);
    }
    if (pipeline.SensorHandle != INVALID_HANDLE_VALUE && pipeline.SensorHandle)
        CloseHandle(pipeline.SensorHandle);
    kv_sensor_rig_stop(rig);
    delete scripted;
    keyfile_set_wait(100, 30000);
    // Checked after the rig has stopped, so violations during its shutdown count too.
    EXPECT_EQ(kv_wdf_verifier_violations(), 0u);
}

} // namespace adtest
