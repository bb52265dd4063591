// The simulated sensor's secure channel: the image key block it takes off
// the bulk OUT pipe, and the TLS 1.2 client (pre-shared key; the sensor's
// own on mbedtls, or another of sensor_tls_client.h) it runs over the two
// bulk pipes with the driver as the server.
//
// Protocol, as the sensor plays it (vendor commands of sensor.h):
//   0x27 SEND_KEY_IDENTIFIER (in 1): answers 0x01; the next bulk OUT transfer
//        is the 128-byte image key block. The sensor takes the 32-byte key out
//        of it and uses it as the pre-shared key, SHA-256 of the key as the
//        PSK identity.
//   0x22 TURN_ON_TLS (in 1): answers 0x5A and starts a new TLS session: the
//        ClientHello goes out on bulk IN. The sensor's own client speaks
//        TLS 1.2 only, from the first record on (record version bytes 3, 3),
//        one cipher suite, TLS-PSK-WITH-AES-128-GCM-SHA256.
//   0x24 REQUEST_CRYPT_IMAGE (out 1: frame count 1 to 5): captures the frames
//        and releases the first TLS record of them (at most 16 KiB of frames);
//        with image_waits_for_touch and no finger on the sensor, at the next
//        touch. A new request replaces one that still waits.
//   0x25 REQUEST_CRYPT_REMAINDER (out 1): releases the next record.
// Every TLS record goes out on bulk IN as two answers, the 5-byte record
// header and then its body, so that a host reading a header first (5 bytes)
// and then the body gets each as one transfer under the USB packet rules.
//
// The key block is no protection against anyone watching the bus: the mask
// that hides the key travels inside the same block.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sensor/sensor.h"
#include "sensor/sensor_tls_client.h"

// The two scramble constants of the image key block; the driver's image key
// code uses the same values (a test holds the two sides together).
constexpr uint8_t kSensorKeyBlockMaskScramble = 0x5C;
constexpr uint8_t kSensorKeyBlockKeyScramble = 0xC5;
constexpr uint32_t kSensorKeyBlockSize = 128;
constexpr uint32_t kSensorKeyBlockMaskLength = 8;
constexpr uint32_t kSensorKeyLength = 32;
// The sensor's answer to TURN_ON_TLS when the channel is on.
constexpr uint8_t kSensorTlsOn = 0x5A;

struct sensor_channel_config {
    // Faults of the sensor's side of the channel.
    bool not_ready = false;            // answers TURN_ON_TLS with 0x00 and starts nothing
    bool legacy_hello_version = false; // offers TLS 1.0 to 1.2: the ClientHello record says 3, 1 (own client)
    bool wrong_key = false;            // takes the key out of the block with one bit flipped
    bool alert_on_image = false;       // answers an image request with a fatal alert record
    // Holds an image request until a finger touches, as the driver's capture
    // expects (its read waits for the record); otherwise the frames are
    // captured at once, blank glass without a finger.
    bool image_waits_for_touch = false;
    uint32_t seed = 0;                 // seeds the sensor's random generator (client random)
    // The TLS client the channel runs; null: the sensor's own (mbedtls).
    // Not copied: it must outlive the channel.
    const sensor_tls_client* client = nullptr;
};

struct sensor_channel;

// Plugs the channel into the sensor (sensor_set_channel_protocol); the
// sensor must outlive it. Null when the TLS client cannot be set up.
sensor_channel* sensor_channel_attach(sensor* s, const sensor_channel_config* config);
// Unplugs the channel from the sensor and frees it.
void sensor_channel_detach(sensor_channel* c);

struct sensor_channel_stats {
    uint32_t key_blocks;        // blocks taken (of exactly 128 bytes)
    uint32_t sessions;          // TLS sessions started by TURN_ON_TLS
    uint32_t handshakes;        // handshakes the client completed
    uint32_t image_requests;    // REQUEST_CRYPT_IMAGE commands served
    uint32_t records_released;  // application-data records sent
    bool established;           // the current session has completed its handshake
};
sensor_channel_stats sensor_channel_get_stats(sensor_channel* c);
// The key the sensor took out of the last block; false when it has none.
bool sensor_channel_key(sensor_channel* c, uint8_t out[kSensorKeyLength]);
// The frames of the last image request as the sensor captured them; returns
// their length (copies at most `capacity` bytes).
size_t sensor_channel_last_image(sensor_channel* c, uint8_t* out, size_t capacity);
