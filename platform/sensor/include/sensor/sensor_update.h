// The simulated sensor's firmware-update mode (IAP): the update protocol it
// speaks on its bulk pipes, the image it keeps, and its restart into the
// written firmware.
//
// Protocol, as the sensor plays it. Every frame: command, 16-bit L, header
// check (command + L bytes, mod 256), payload, checksum (0xAA minus the
// payload's sum, mod 256). The host's frames arrive in 64-byte bulk OUT
// transfers padded with zeros; a frame longer than one transfer continues
// in the next ones.
//   0xD0 checksum query (L 0): answers a 29-byte 0xD0 frame (L 25; its
//        payload names the module and its current firmware version).
//   0xD2 data chunk: payload = position field, chunk length c (both 32-bit
//        LE), c image bytes (1..1008). The position field is the running sum
//        of the starting offsets of the chunks of this attempt; a chunk whose
//        field is 0 starts the image anew. A chunk is taken when its frame
//        checks, its field is the one expected and it fits the flash; the
//        sensor answers the 6-byte acknowledgement D2 02 00 D4 01 A9, or the
//        refusal D2 02 00 D4 00 AA.
//   0xD3 finish (16 bytes, no checksum byte): bytes 8-11 the image size,
//        12-15 its CRC-32/MPEG-2 without the last 384 bytes. Acknowledged
//        (D3 02 00 D5 01 A9) when the size is what arrived, the CRC matches
//        and the image carries the firmware header below; refused otherwise.
//   0xD1 end: after an acknowledged finish the sensor restarts into the
//        written firmware (leaves the bus, arrives in normal mode reporting
//        the image's version). When no chunk was taken since the sensor
//        last ran its firmware, the flash still holds that firmware and the
//        sensor restarts into it (arrives in normal mode with the version it
//        had). Otherwise it stays in its update mode.
// Control requests in update mode are refused (stall).
//
// Firmware image (synthetic, made by sensor_make_firmware_image): "KRMF",
// the four version bytes in the order GET_FW_VERSION answers them (byte 0
// first), the image size (32-bit LE), four zero bytes, a 112-byte ASCII
// banner, then seeded filler. It carries no signature: the sensor, like the
// driver, cannot tell an authentic image from any other that checks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "sensor/sensor.h"

constexpr uint32_t kSensorFirmwareHeader = 128;
constexpr uint32_t kSensorFirmwareFlash = 512 * 1024; // the most the sensor takes
constexpr uint32_t kSensorFirmwareCrcTail = 384;      // left out of the CRC

// A synthetic firmware image of `size` bytes (at least kSensorFirmwareHeader)
// that reports `version` (byte 0 first) once written; the filler comes from
// `seed`. Empty when the size is too small.
std::vector<uint8_t> sensor_make_firmware_image(const uint8_t version[4], uint32_t size, uint32_t seed);
// The CRC-32/MPEG-2 the finish frame carries.
uint32_t sensor_firmware_crc(const uint8_t* data, size_t length);

struct sensor_update_config {
    // Faults of the sensor's side of the update.
    uint32_t refuse_finish = 0;     // refuse this many finish frames
    bool bad_query_answer = false;  // answer checksum queries with a broken frame
    // Restart with the old version whatever was written (a firmware that
    // does not take the image, though it acknowledged it).
    bool keep_old_version = false;
};

struct sensor_update;

// Plugs the update protocol into the sensor (sensor_set_update_protocol);
// the sensor must outlive it.
sensor_update* sensor_update_attach(sensor* s, const sensor_update_config* config);
// Unplugs the protocol from the sensor and frees it.
void sensor_update_detach(sensor_update* u);

struct sensor_update_stats {
    uint32_t queries;          // checksum queries answered
    uint32_t chunks;           // chunks taken
    uint32_t refused_chunks;   // chunks refused
    uint32_t finishes;         // finish frames received
    uint32_t ends;             // end frames received
    uint32_t restarts;         // restarts into a written firmware
    uint32_t returns;          // restarts into the firmware it had, nothing written
    uint32_t image_size;       // bytes of the image as it stands
    uint32_t last_position;    // position field of the last chunk received
};
sensor_update_stats sensor_update_get_stats(sensor_update* u);
// The image as the sensor holds it (copies at most `capacity` bytes);
// returns its length.
size_t sensor_update_image(sensor_update* u, uint8_t* out, size_t capacity);
