// The sensor's TLS client on OpenSSL (sensor_tls_client.h), for the tests:
// a peer of the driver's mbedtls server that shares no code with it, so
// that a fault both mbedtls sides share cannot pass unseen. It offers what
// it is made with (protocol versions, suites), presents the PSK identity
// the channel gives it, and notes what each handshake came to.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "sensor/sensor_tls_client.h"

namespace peertest {

// What the client offers: OpenSSL's names and version numbers.
struct openssl_offer {
    const char* name;
    int min_version; // TLS1_VERSION (0x301) ... TLS1_3_VERSION (0x304)
    int max_version;
    const char* suites;       // TLS 1.2 and below ("" for none)
    const char* tls13_suites; // TLS 1.3 ("" for none)
};

// The driver's peer as the protocol wants it: TLS 1.2 alone, offering
// TLS-PSK-WITH-AES-128-GCM-SHA256 (OpenSSL's PSK-AES128-GCM-SHA256) alone.
constexpr openssl_offer kOnlyTheChannelSuite = {"tls12_psk_aes128_gcm", 0x303, 0x303, "PSK-AES128-GCM-SHA256", ""};

// What the sessions of a peer came to; readable while no session runs.
struct openssl_facts {
    int sessions = 0;
    int handshakes = 0;                 // completed
    std::string version;                // of the last completed handshake ("TLSv1.2")
    std::string suite;                  // its cipher suite, OpenSSL's name
    std::vector<uint8_t> identity;      // the PSK identity the last session presented
    int unsendable_identities = 0;      // identities OpenSSL cannot present (a zero byte)
    std::vector<uint8_t> hello_header;  // the record header of the last ClientHello
};

// Hand `&peer.client` to the channel (sensor_channel_config.client); the
// peer must outlive the channel.
struct openssl_peer {
    sensor_tls_client client;
    openssl_offer offer;
    std::mutex lock; // facts, against the test's reads
    openssl_facts facts;
};

void openssl_peer_init(openssl_peer* peer, const openssl_offer& offer);
openssl_facts openssl_peer_facts(openssl_peer* peer);

} // namespace peertest
