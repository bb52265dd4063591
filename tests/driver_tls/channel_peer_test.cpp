// The driver's TLS channel against a sensor whose client runs on OpenSSL, a
// peer that shares no code with the driver's mbedtls server, so that a fault
// both mbedtls sides share cannot pass: the key exchange, captures and a
// re-key with TLS-PSK-WITH-AES-128-GCM-SHA256 and the PSK identity the
// sensor presents, the same frames as over the sensor's own client, and the
// offers of other suites and versions, which are refused.
#include <gtest/gtest.h>

#include <mbedtls/sha256.h>

#include <cstring>
#include <string>
#include <vector>

#include "openssl_peer.h"
#include "sensor_rig.h"

namespace {

using namespace tlstest;
using namespace peertest;

// The channel on a sensor rig, driven as the driver drives it.
struct channel_rig {
    sensor_rig rig;
    tls_device_io io{};
    tls_channel channel{};
    bool started = false;

    bool start(const sensor_channel_config& config)
    {
        if (!rig_start(&rig, config))
            return false;
        io = link_io(&rig.link);
        tls_channel_init(&channel, &io, kFrameBytes);
        started = TLS_Setup(&channel) == STATUS_SUCCESS;
        const sensor_frame_source source = numbered_frames();
        sensor_touch(rig.s, &source);
        return started;
    }
    ~channel_rig()
    {
        if (started)
            tls_channel_uninit(&channel);
        rig_stop(&rig);
    }
    // The key-exchange control code: both bulk pipes reset, then the
    // exchange with the engine's 2048-byte key area.
    int32_t key_exchange(int* err)
    {
        rig.link.device.ops->reset_pipe(rig.link.device.device, kSensorBulkIn);
        rig.link.device.ops->reset_pipe(rig.link.device.device, kSensorBulkOut);
        std::vector<uint8_t> area(2048, 0);
        return TLS_KeyExchangeST(&channel, area.data(), 2048, 2048, err);
    }
    std::vector<uint8_t> identity() const { return {channel.srv->key_id, channel.srv->key_id + 32}; }
    // One image of `frames` frames as the driver read it; empty when the read failed.
    std::vector<uint8_t> capture(int frames)
    {
        std::vector<uint8_t> image(static_cast<size_t>(frames) * kFrameBytes);
        int code = -1;
        if (TLS_CryptGetImage(&channel, image.data(), static_cast<uint32_t>(image.size()), &code) != STATUS_SUCCESS)
            image.clear();
        return image;
    }
    std::vector<uint8_t> sensor_image()
    {
        std::vector<uint8_t> image(sensor_channel_last_image(rig.channel, nullptr, 0));
        sensor_channel_last_image(rig.channel, image.data(), image.size());
        return image;
    }
};

// What one session of captures came to.
struct session_run {
    std::vector<int32_t> key_exchanges;
    std::vector<std::vector<uint8_t>> identities; // the driver's, after each exchange
    std::vector<std::vector<uint8_t>> images;     // as the driver read them
};

// A key exchange, captures of 1, 3 and 5 frames, a re-key, 3 frames again.
session_run run_session(const sensor_channel_config& config)
{
    session_run run;
    channel_rig r;
    if (!r.start(config)) {
        ADD_FAILURE() << "the rig did not start";
        return run;
    }
    auto exchange = [&] {
        int err = 0;
        run.key_exchanges.push_back(r.key_exchange(&err));
        run.identities.push_back(r.identity());
    };
    auto capture = [&](int frames) {
        run.images.push_back(r.capture(frames));
        EXPECT_EQ(run.images.back(), r.sensor_image()) << frames << " frames: not what the sensor captured";
    };
    exchange();
    for (int frames : {1, 3, 5})
        capture(frames);
    exchange();
    capture(3);
    return run;
}

TEST(OpenSslPeer, KeyExchangeCapturesAndReKeyGiveTheFramesOfTheSensorsOwnClient)
{
    const session_run own = run_session({});
    openssl_peer peer;
    openssl_peer_init(&peer, kOnlyTheChannelSuite);
    sensor_channel_config config{};
    config.client = &peer.client;
    const session_run other = run_session(config);

    EXPECT_EQ(own.key_exchanges, (std::vector<int32_t>{0, 0}));
    EXPECT_EQ(other.key_exchanges, (std::vector<int32_t>{0, 0}));
    ASSERT_EQ(other.images.size(), 4u);
    for (const std::vector<uint8_t>& image : other.images)
        EXPECT_FALSE(image.empty());
    EXPECT_EQ(other.images, own.images) << "the frames differ from those over the sensor's own client";

    const openssl_facts facts = openssl_peer_facts(&peer);
    EXPECT_EQ(facts.sessions, 2);
    EXPECT_EQ(facts.handshakes, 2);
    EXPECT_EQ(facts.version, "TLSv1.2");
    EXPECT_EQ(facts.suite, "PSK-AES128-GCM-SHA256");
    // The identity presented is the driver's: 32 bytes, the key's digest,
    // new with the new key.
    ASSERT_EQ(other.identities.size(), 2u);
    EXPECT_EQ(facts.identity, other.identities[1]);
    EXPECT_NE(other.identities[0], other.identities[1]);
    EXPECT_EQ(facts.unsendable_identities, 0);
    // OpenSSL's ClientHello record says TLS 1.0 whatever it offers.
    EXPECT_EQ(facts.hello_header.size(), 5u);
    EXPECT_EQ(facts.hello_header, (std::vector<uint8_t>{0x16, 3, 1, facts.hello_header[3], facts.hello_header[4]}));
}

// ---- What the driver refuses ---------------------------------------------------------

struct offer_row {
    openssl_offer offer;
    bool accepted; // a TLS 1.2 connection with the one suite
};

const offer_row kOffers[] = {
    {{"other_suite_only", 0x303, 0x303, "PSK-AES256-GCM-SHA384", ""}, false},
    {{"cbc_suite_only", 0x303, 0x303, "PSK-AES128-CBC-SHA256", ""}, false},
    {{"chacha_suite_only", 0x303, 0x303, "PSK-CHACHA20-POLY1305", ""}, false},
    {{"tls11_only", 0x302, 0x302, "PSK-AES128-CBC-SHA", ""}, false},
    {{"tls10_only", 0x301, 0x301, "PSK-AES128-CBC-SHA", ""}, false},
    {{"tls13_only", 0x304, 0x304, "", "TLS_AES_128_GCM_SHA256"}, false},
    // The server chooses: an offer that holds TLS 1.2 with the one suite
    // among others still gets exactly that.
    {{"the_suite_among_others", 0x303, 0x303, "PSK-AES256-GCM-SHA384:PSK-CHACHA20-POLY1305:PSK-AES128-GCM-SHA256", ""},
     true},
    {{"tls12_and_tls13", 0x303, 0x304, "PSK-AES128-GCM-SHA256", "TLS_AES_128_GCM_SHA256"}, true},
};

class OfferTest : public ::testing::TestWithParam<offer_row> {};

TEST_P(OfferTest, OnlyTls12WithTheOneSuiteIsTaken)
{
    const offer_row& row = GetParam();
    openssl_peer peer;
    openssl_peer_init(&peer, row.offer);
    sensor_channel_config config{};
    config.client = &peer.client;
    channel_rig r;
    ASSERT_TRUE(r.start(config));
    int err = 0;
    const int32_t exchanged = r.key_exchange(&err);
    const openssl_facts facts = openssl_peer_facts(&peer);
    EXPECT_EQ(facts.sessions, 1);
    if (row.accepted) {
        EXPECT_EQ(exchanged, 0);
        EXPECT_EQ(facts.version, "TLSv1.2");
        EXPECT_EQ(facts.suite, "PSK-AES128-GCM-SHA256");
        const std::vector<uint8_t> image = r.capture(3);
        EXPECT_EQ(image, r.sensor_image());
        return;
    }
    EXPECT_EQ(exchanged, -1);
    EXPECT_LT(err, -1) << "the library's code";
    EXPECT_EQ(facts.handshakes, 0);
    EXPECT_FALSE(sensor_channel_get_stats(r.rig.channel).established);
    // The channel waits for the next key exchange: nothing is sent.
    sensor_clear_log(r.rig.s);
    EXPECT_TRUE(r.capture(3).empty());
    EXPECT_EQ(sensor_log(r.rig.s, nullptr, 0), 0u);
}

INSTANTIATE_TEST_SUITE_P(Offers, OfferTest, ::testing::ValuesIn(kOffers),
                         [](const ::testing::TestParamInfo<offer_row>& info) {
                             return std::string(info.param.offer.name);
                         });

// ---- The identity ------------------------------------------------------------------------

// The server's random bytes from a script: the mask, then keys in turn.
struct scripted_keys {
    std::vector<uint8_t> bytes;
    size_t at = 0;
};

int scripted_fill(void* ctx, unsigned char* out, size_t length)
{
    auto* k = static_cast<scripted_keys*>(ctx);
    if (k->bytes.size() - k->at < length)
        return -1;
    memcpy(out, k->bytes.data() + k->at, length);
    k->at += length;
    return 0;
}

std::vector<uint8_t> digest(const std::vector<uint8_t>& key)
{
    std::vector<uint8_t> out(32);
    mbedtls_sha256_ret(key.data(), key.size(), out.data(), 0);
    return out;
}

// The first 32-byte key, counting up from `start`, whose digest has (or
// has not) a zero byte.
std::vector<uint8_t> key_whose_digest(bool has_zero, uint8_t start)
{
    std::vector<uint8_t> key(32, 0);
    for (uint32_t n = 0;; n++) {
        key[0] = start;
        memcpy(key.data() + 1, &n, sizeof n);
        const std::vector<uint8_t> d = digest(key);
        if ((memchr(d.data(), 0, d.size()) != nullptr) == has_zero)
            return key;
    }
}

// OpenSSL takes the PSK identity as a C string and cannot present a digest
// with a zero byte (about one key in eight): the driver draws such a key
// again, so that every key exchange works with such a peer too.
TEST(OpenSslPeer, AKeyWhoseIdentityHasAZeroByteIsDrawnAgain)
{
    const std::vector<uint8_t> unsendable = key_whose_digest(true, 1);
    const std::vector<uint8_t> sendable = key_whose_digest(false, 2);
    scripted_keys script;
    script.bytes.assign(8, 0x5A); // the mask
    script.bytes.insert(script.bytes.end(), unsendable.begin(), unsendable.end());
    script.bytes.insert(script.bytes.end(), sendable.begin(), sendable.end());

    openssl_peer peer;
    openssl_peer_init(&peer, kOnlyTheChannelSuite);
    sensor_channel_config config{};
    config.client = &peer.client;
    channel_rig r;
    ASSERT_TRUE(r.start(config));
    r.channel.srv->random = tls_random{scripted_fill, nullptr, &script};
    int err = 0;
    EXPECT_EQ(r.key_exchange(&err), 0);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(r.identity(), digest(sendable));
    std::vector<uint8_t> key(kSensorKeyLength);
    ASSERT_TRUE(sensor_channel_key(r.rig.channel, key.data()));
    EXPECT_EQ(key, sendable);
    const openssl_facts facts = openssl_peer_facts(&peer);
    EXPECT_EQ(facts.unsendable_identities, 0);
    EXPECT_EQ(facts.identity, digest(sendable));
    const std::vector<uint8_t> image = r.capture(3);
    EXPECT_EQ(image, r.sensor_image());
}

} // namespace
