// The driver against a sensor whose TLS client runs on OpenSSL (a peer that
// shares no code with the driver's mbedtls server), driven as the engine
// adapter drives it: the key-exchange control code, a capture request, the
// key exchange again and another capture.
#include <chrono>
#include <thread>

#include "driver_fixture.h"
#include "openssl_peer.h"

namespace drvtest {
namespace {

constexpr DWORD kFrame = 64 * 80;
constexpr DWORD kRecord = kFrame * 5 + 160;
constexpr uint8_t kIdentify = 2;
constexpr size_t kFramesAt = 156; // after the record head and the BIR head

class OpenSslSensorTest : public DriverTest {
protected:
    // One identify capture with a touch: its record, and the frames the
    // sensor captured for it.
    completion capture(std::vector<uint8_t>* captured)
    {
        pending_call p;
        const uint32_t before = sensor_channel_get_stats(channel).image_requests;
        p.start(device, IOCTL_BIOMETRIC_CAPTURE_DATA, capture_parameters(kIdentify), kRecord);
        for (int waited = 0; waited < static_cast<int>(kWaitMs) &&
                             sensor_channel_get_stats(channel).image_requests == before;
             waited += 5)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        touch();
        completion c = finish(p);
        *captured = last_channel_image(channel);
        sensor_lift(s);
        return c;
    }
    // Outlives the channel (the fixture detaches it in TearDown).
    peertest::openssl_peer peer;
};

TEST_F(OpenSslSensorTest, IsKeyedCapturedAndKeyedAgainWithTheOneSuite)
{
    peertest::openssl_peer_init(&peer, peertest::kOnlyTheChannelSuite);
    channel_config.client = &peer.client;
    channel_config.image_waits_for_touch = true;
    ASSERT_NO_FATAL_FAILURE(start());
    std::vector<std::vector<uint8_t>> identities;
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round == 0 ? "first key" : "key exchanged again");
        ASSERT_EQ(key_exchange().status, STATUS_SUCCESS);
        identities.push_back(peertest::openssl_peer_facts(&peer).identity);
        std::vector<uint8_t> captured;
        completion c = capture(&captured);
        ASSERT_EQ(c.status, STATUS_SUCCESS);
        ASSERT_EQ(c.information, kRecord);
        ASSERT_EQ(captured.size(), 3 * kFrame);
        EXPECT_TRUE(std::equal(captured.begin(), captured.end(), c.out.begin() + kFramesAt))
            << "the frames differ from what the sensor captured";
    }
    const peertest::openssl_facts facts = peertest::openssl_peer_facts(&peer);
    EXPECT_EQ(facts.handshakes, 2);
    EXPECT_EQ(facts.version, "TLSv1.2");
    EXPECT_EQ(facts.suite, "PSK-AES128-GCM-SHA256");
    EXPECT_EQ(facts.unsendable_identities, 0);
    ASSERT_EQ(identities.size(), 2u);
    EXPECT_EQ(identities[0].size(), 32u);
    EXPECT_NE(identities[0], identities[1]);
}

} // namespace
} // namespace drvtest
