// The driver's transport to the simulated sensor for the channel's tests: a
// bare USB host on the sensor's device that fills `tls_device_io` the way
// the driver's own transport does (synchronous control transfers with a
// 5-second time-out, synchronous bulk transfers without one, a cancel of the
// bulk transfer in flight from any thread). It can record every answer that
// comes from the sensor, for the fuzz target's seeds.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "sensor/sensor.h"
#include "tls_channel.h"

namespace tlstest {

// One answer from the sensor: a control IN answer or a bulk IN read.
struct recorded_reply {
    bool ok;
    std::vector<uint8_t> bytes;
};

struct sensor_link {
    kv_usb_device device{};
    uint32_t detect_mode = 1;
    // Bulk transfers give up (cancelled, STATUS_IO_TIMEOUT) after this long,
    // so that a broken test fails instead of hanging.
    int bulk_limit_ms = 20000;
    bool recording = false;
    std::vector<recorded_reply> replies;
    std::mutex flight_lock;                 // guards in_flight
    struct kv_usb_transfer* in_flight = nullptr;
    int cancels = 0;                        // bulk transfers cancelled
    // True while a bulk transfer is in flight.
    bool in_flight_seen()
    {
        std::lock_guard lock(flight_lock);
        return in_flight != nullptr;
    }
};

// The transport record for a link (device = the link).
tls_device_io link_io(sensor_link* link);

// The scripted sensor of the fuzz target: answers are taken from `replies`
// in order, one per control IN request or bulk IN read; OUT transfers
// succeed; when the script runs out every transfer fails.
struct scripted_sensor {
    const uint8_t* data;
    size_t size;
    size_t at;
    uint32_t detect_mode;
};
tls_device_io scripted_io(scripted_sensor* script);

// Seed file of the fuzz target: one scenario byte, then the replies, each
// as a status byte (0 ok), a 16-bit little-endian length and the bytes.
enum scenario_bits : uint8_t {
    SCENARIO_FRAMES_MASK = 0x03,   // 0: 1 frame, 1: 3 frames, 2: 5 frames, 3: 3 frames
    SCENARIO_PRIVATE_FETCH = 0x04, // KivrelIoctlGetImage instead of TLS_CryptGetImage
    SCENARIO_PLAIN = 0x08,         // detect mode 0 (plain frames)
};
uint8_t scenario_frames(uint8_t scenario);
std::vector<uint8_t> seed_bytes(uint8_t scenario, const std::vector<recorded_reply>& replies);

// The random source the recorded exchanges and their replay share, so that
// the server's side of a recorded handshake comes out the same again.
struct fixed_random {
    uint64_t state;
};
tls_random fixed_random_source(fixed_random* r);

// What a replayed or recorded exchange came to.
struct exchange_outcome {
    int32_t key_exchange;
    int key_error;
    NTSTATUS fetch;
    std::vector<uint8_t> image;
};
// Runs one exchange as the seeds record it: the key exchange with a zeroed
// 2048-byte key area, then one fetch of the scenario's frames (80 x 64).
exchange_outcome run_exchange(const tls_device_io* io, uint8_t scenario, fixed_random* random);
constexpr uint32_t kFrameBytes = 80 * 64;
// The server's random seed of recorded exchanges and their replay.
constexpr uint64_t kReplaySeed = 0x6B6976656C544C53ull;

} // namespace tlstest
