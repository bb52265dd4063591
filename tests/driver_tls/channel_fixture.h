// The driver's TLS channel on the simulated sensor, as the channel's test
// suites set it up.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "sensor_rig.h"

namespace tlstest {

class ChannelTest : public ::testing::Test {
protected:
    void SetUp() override {}
    void TearDown() override
    {
        if (started)
            tls_channel_uninit(&channel);
        rig_stop(&rig);
    }
    void start(const sensor_channel_config& config = {})
    {
        ASSERT_TRUE(rig_start(&rig, config));
        io = link_io(&rig.link);
        tls_channel_init(&channel, &io, kFrameBytes);
        ASSERT_EQ(TLS_Setup(&channel), STATUS_SUCCESS);
        started = true;
    }
    // What the key-exchange control code does: both bulk pipes reset, then
    // the exchange with the engine's 2048-byte key area.
    int32_t key_exchange(uint32_t input_length = 2048, uint32_t output_length = 2048)
    {
        rig.link.device.ops->reset_pipe(rig.link.device.device, kSensorBulkIn);
        rig.link.device.ops->reset_pipe(rig.link.device.device, kSensorBulkOut);
        std::vector<uint8_t> area(2048, 0);
        err = 0;
        return TLS_KeyExchangeST(&channel, area.data(), input_length, output_length, &err);
    }
    void touch()
    {
        const sensor_frame_source source = numbered_frames();
        sensor_touch(rig.s, &source);
    }
    std::vector<uint8_t> sensor_image()
    {
        std::vector<uint8_t> image(sensor_channel_last_image(rig.channel, nullptr, 0));
        sensor_channel_last_image(rig.channel, image.data(), image.size());
        return image;
    }
    size_t sensor_log_size() { return sensor_log(rig.s, nullptr, 0); }

    sensor_rig rig;
    tls_device_io io{};
    tls_channel channel{};
    bool started = false;
    int err = 0;
};

} // namespace tlstest
