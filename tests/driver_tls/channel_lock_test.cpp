// The channel lock and the watchdog of the private fetch: a fetch never
// waits behind another user of the channel, a cancel reaches a user that
// holds the lock, and a stalled fetch is stopped and the channel recovers.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "channel_fixture.h"
#include "image_fetch.h"

namespace {

using namespace tlstest;

TEST_F(ChannelTest, APrivateFetchFindsTheChannelBusyAndACancelStillReachesTheUser)
{
    start();
    ASSERT_EQ(key_exchange(), 0);
    touch();
    const sensor_fault silent{SENSOR_STEP_BULK_IN, -1, 1, SENSOR_FAULT_NO_ANSWER, 0};
    sensor_add_fault(rig.s, &silent);
    NTSTATUS capture = STATUS_PENDING;
    std::thread capture_thread([&] {
        std::vector<uint8_t> image(3 * kFrameBytes);
        int code = 0;
        capture = TLS_CryptGetImage(&channel, image.data(), static_cast<uint32_t>(image.size()), &code);
    });
    while (!rig.link.in_flight_seen())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::vector<uint8_t> image(3 * kFrameBytes);
    EXPECT_EQ(KivrelIoctlGetImage(&channel, image.data(), static_cast<uint32_t>(image.size())), STATUS_DEVICE_BUSY);
    EXPECT_EQ(KivrelGetRawImage(&channel, image.data(), static_cast<uint32_t>(image.size())), STATUS_DEVICE_BUSY);
    EXPECT_TRUE(io.cancel_bulk_request(io.device)); // the channel lock is held meanwhile
    capture_thread.join();
    EXPECT_EQ(capture, STATUS_CANCELLED);
}

TEST_F(ChannelTest, TheWatchdogStopsAStalledFetchAndTheChannelRecovers)
{
    start();
    ASSERT_EQ(key_exchange(), 0);
    touch();
    const sensor_fault silent{SENSOR_STEP_BULK_IN, -1, 1, SENSOR_FAULT_NO_ANSWER, 0};
    sensor_add_fault(rig.s, &silent);
    sensor_clear_log(rig.s);
    std::vector<uint8_t> image(3 * kFrameBytes);
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(KivrelIoctlGetImage(&channel, image.data(), static_cast<uint32_t>(image.size())), STATUS_UNSUCCESSFUL);
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_GE(took, std::chrono::milliseconds(IMAGE_FETCH_WATCHDOG_MS));
    EXPECT_LT(took, std::chrono::milliseconds(rig.link.bulk_limit_ms)) << "stopped by the watchdog, not by the transport's own limit";
    EXPECT_GE(rig.link.cancels, 1);
    const int cancel_polls = count_commands(rig.s, SENSOR_CMD_CANCEL_CAPTURE);
    EXPECT_GE(cancel_polls, 1);
    EXPECT_LE(cancel_polls, IMAGE_FETCH_CANCEL_POLLS);

    // The lock is free again, and the channel waits for a new key exchange.
    sensor_clear_log(rig.s);
    EXPECT_EQ(KivrelIoctlGetImage(&channel, image.data(), static_cast<uint32_t>(image.size())), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(count_commands(rig.s, FPD_CMD_REQUEST_CRYPT_IMAGE), 0);

    ASSERT_EQ(key_exchange(), 0);
    EXPECT_EQ(KivrelIoctlGetImage(&channel, image.data(), static_cast<uint32_t>(image.size())), STATUS_SUCCESS);
    EXPECT_EQ(image, sensor_image());
}

} // namespace
