// The TLS channel as the driver's clients reach it: key exchanges through
// the control code draw a fresh key each, a fetch while another user holds
// the channel is answered busy, and the return from D3 keys the channel
// again.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "driver_fixture.h"

namespace drvtest {
namespace {

constexpr DWORD kFrame = 64 * 80;

using key = std::array<uint8_t, kSensorKeyLength>;

key sensor_key(sensor_channel* channel)
{
    key k{};
    EXPECT_TRUE(sensor_channel_key(channel, k.data()));
    return k;
}

class ChannelCodeTest : public DriverTest {
protected:
    // True once the sensor has been sent this command.
    bool sent(uint8_t request)
    {
        std::vector<uint8_t> seen = commands();
        return std::find(seen.begin(), seen.end(), request) != seen.end();
    }
    bool wait_until_sent(uint8_t request)
    {
        for (int i = 0; i < 500 && !sent(request); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return sent(request);
    }
};

TEST_F(ChannelCodeTest, EveryKeyExchangeDrawsAFreshKey)
{
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_EQ(key_exchange().status, STATUS_SUCCESS);
    key first = sensor_key(channel);
    ASSERT_EQ(key_exchange().status, STATUS_SUCCESS);
    key second = sensor_key(channel);
    EXPECT_NE(first, second);
    sensor_channel_stats stats = sensor_channel_get_stats(channel);
    EXPECT_EQ(stats.key_blocks, 2u);
    EXPECT_EQ(stats.handshakes, 2u);
    EXPECT_TRUE(stats.established);
}

TEST_F(ChannelCodeTest, FetchesWhileAKeyExchangeHoldsTheChannelAreAnsweredBusy)
{
    // The sensor's first TLS record comes late: the exchange holds the
    // channel while it waits for it.
    ASSERT_NO_FATAL_FAILURE(start());
    touch();
    sensor_clear_log(s);
    const sensor_fault late{SENSOR_STEP_BULK_IN, -1, 1, SENSOR_FAULT_TIMEOUT, 1500};
    sensor_add_fault(s, &late);
    pending_call exchange;
    exchange.start(device, IOCTL_KIVRELTOUCH_CRYPT_KEY_EXCHANGE, std::vector<uint8_t>(2048), 2048);
    ASSERT_TRUE(wait_until_sent(0x22));

    completion image = call(IOCTL_KIVRELTOUCH_GET_IMAGE, le32(3), 3 * kFrame);
    completion raw = call(IOCTL_KIVRELTOUCH_GET_RAW_IMAGE, le32(1), kFrame);
    EXPECT_EQ(static_cast<uint32_t>(image.status), static_cast<uint32_t>(STATUS_DEVICE_BUSY));
    EXPECT_EQ(image.information, 0u);
    EXPECT_EQ(static_cast<uint32_t>(raw.status), static_cast<uint32_t>(STATUS_DEVICE_BUSY));
    EXPECT_EQ(raw.information, 0u);
    EXPECT_FALSE(sent(0x11)) << "a busy fetch sends nothing";
    EXPECT_FALSE(sent(0x24));

    ASSERT_TRUE(exchange.wait(kWaitMs));
    EXPECT_EQ(exchange.status(), STATUS_SUCCESS);
    completion after = call(IOCTL_KIVRELTOUCH_GET_IMAGE, le32(3), 3 * kFrame);
    EXPECT_EQ(after.status, STATUS_SUCCESS);
    EXPECT_EQ(after.out, last_channel_image(channel));
}

TEST_F(ChannelCodeTest, TheReturnFromD3KeysTheChannelAgain)
{
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_EQ(key_exchange().status, STATUS_SUCCESS);
    key before = sensor_key(channel);
    ASSERT_EQ(kv_driver_host_system_sleep(host, 0), STATUS_SUCCESS);
    ASSERT_EQ(kv_driver_host_system_wake(host, 0), STATUS_SUCCESS);
    sensor_channel_stats stats = sensor_channel_get_stats(channel);
    EXPECT_EQ(stats.handshakes, 2u);
    EXPECT_TRUE(stats.established);
    EXPECT_NE(sensor_key(channel), before);

    touch();
    completion image = call(IOCTL_KIVRELTOUCH_GET_IMAGE, le32(3), 3 * kFrame);
    EXPECT_EQ(image.status, STATUS_SUCCESS);
    EXPECT_EQ(image.out, last_channel_image(channel));
}

// Frames whose every byte is the number of the sensor's capture (from 1),
// so that a frame left over from an earlier capture shows.
struct capture_numbers {
    uint32_t last = 0; // the sensor's last capture, counted from 1
};

bool numbered_by_capture(void* context, uint32_t, uint32_t capture, int count, uint8_t* out, uint16_t width,
                         uint16_t height)
{
    auto* numbers = static_cast<capture_numbers*>(context);
    numbers->last = capture + 1;
    memset(out, static_cast<int>(numbers->last), static_cast<size_t>(count) * width * height);
    return true;
}

TEST_F(ChannelCodeTest, APlainImageLongerThanItsCommandCarriesIsRefusedUnsentAndLeavesNothingBehind)
{
    // 160 x 160: three plain frames (76,800 bytes) do not fit the image
    // command's 16-bit length; one frame does.
    sensor_config config = sensor_default_config();
    config.width = 160;
    config.height = 160;
    constexpr DWORD kBigFrame = 160 * 160;
    ASSERT_NO_FATAL_FAILURE(start(config));
    ASSERT_EQ(call(IOCTL_KIVRELTOUCH_SET_DETECT_MODE, {0}, 1).status, STATUS_SUCCESS);
    capture_numbers numbers;
    const sensor_frame_source source{numbered_by_capture, &numbers};
    sensor_touch(s, &source);
    sensor_clear_log(s);

    completion three = call(IOCTL_KIVRELTOUCH_GET_RAW_IMAGE, le32(3), 3 * kBigFrame);
    EXPECT_EQ(three.status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(three.information, 0u);
    EXPECT_FALSE(sent(0x26)) << "the sensor was asked for a length cut to its low 16 bits";

    for (int fetch = 0; fetch < 2; fetch++) {
        SCOPED_TRACE("one-frame fetch " + std::to_string(fetch));
        completion one = call(IOCTL_KIVRELTOUCH_GET_RAW_IMAGE, le32(1), kBigFrame);
        EXPECT_EQ(one.status, STATUS_SUCCESS);
        EXPECT_EQ(one.out, std::vector<uint8_t>(kBigFrame, static_cast<uint8_t>(numbers.last)))
            << "not the frame of the sensor's last capture";
    }
}

TEST_F(ChannelCodeTest, WithoutAKeyExchangeTheReturnFromD3SendsNothing)
{
    ASSERT_NO_FATAL_FAILURE(start());
    sensor_clear_log(s);
    ASSERT_EQ(kv_driver_host_system_sleep(host, 0), STATUS_SUCCESS);
    ASSERT_EQ(kv_driver_host_system_wake(host, 0), STATUS_SUCCESS);
    EXPECT_FALSE(sent(0x27));
    EXPECT_FALSE(sent(0x22));
    EXPECT_EQ(sensor_channel_get_stats(channel).sessions, 0u);
}

} // namespace
} // namespace drvtest
