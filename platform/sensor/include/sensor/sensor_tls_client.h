// The TLS client the sensor's secure channel runs (sensor_channel.h): a
// record of operations, so that the channel can run on another TLS library
// than the driver's server. The sensor's own client is built on mbedtls
// (sensor_tls_client_mbedtls); the tests bring one on OpenSSL, a peer that
// shares no code with the driver.
//
// Every operation runs inside the sensor's protocol callbacks with the
// channel's lock held and must not block: the client's input is what the
// host wrote on bulk OUT so far (`recv` answers 0 when nothing is waiting),
// its output goes to the host on bulk IN at once.
#pragma once

#include <cstddef>
#include <cstdint>

// What one session is given by the channel.
struct sensor_tls_session_params {
    const uint8_t* key; // the pre-shared key taken out of the image key block
    size_t key_length;
    const uint8_t* identity; // the PSK identity: SHA-256 of the key
    size_t identity_length;
    // Offer TLS 1.0 to 1.2 instead of TLS 1.2 alone (a fault of the
    // sensor's own client; another client offers what it was made with).
    bool legacy_hello_version;
    // The sensor's random source for the session (mbedtls's RNG form), the
    // seeded one of the channel.
    int (*random)(void* ctx, unsigned char* out, size_t length);
    void* random_ctx;
    // Bulk IN: queues `length` bytes of client output for the host.
    void (*send)(void* io, const uint8_t* data, size_t length);
    // Bulk OUT: takes up to `capacity` bytes the host wrote; 0 when none wait.
    size_t (*recv)(void* io, uint8_t* out, size_t capacity);
    void* io;
};

struct sensor_tls_client {
    // Starts a session; null when it cannot be set up. `ctx` is the record's.
    void* (*start)(void* ctx, const sensor_tls_session_params* params);
    // Runs the handshake as far as the bytes that came allow: 1 once it is
    // complete, 0 while it waits for the host, -1 when it failed.
    int (*handshake)(void* session);
    // Seals the front of `data` as one application-data record (at most
    // 16 KiB); returns the bytes taken, or -1.
    int (*write)(void* session, const uint8_t* data, size_t length);
    // Sends a fatal alert (internal error).
    void (*alert)(void* session);
    // Ends the session and frees it.
    void (*end)(void* session);
    void* ctx;
};

// The sensor's own client: TLS 1.2 (or TLS 1.0 to 1.2 with
// legacy_hello_version), TLS-PSK-WITH-AES-128-GCM-SHA256 alone, on mbedtls.
const sensor_tls_client* sensor_tls_client_mbedtls(void);
