// The wire protocol of the sensor's firmware-update mode (IAP): the link
// check of ten checksum queries, and the image write in acknowledged chunks
// closed by a finish frame (length and CRC) and an end frame.
//
// The code is written against `iap_ops`, into which the driver plugs its
// bulk read and write, a sleep and a log function; it knows nothing of the
// driver framework, so a test can drive it with a scripted peer.
//
// Frame, both directions: byte 0 command, bytes 1-2 L (little-endian, the
// bytes after byte 3, checksum included), byte 3 header check (command +
// byte 1 + byte 2, mod 256), the payload (L - 1 bytes), then the checksum
// (0xAA minus the sum of the payload bytes, mod 256). Host-to-sensor frames
// go out in 64-byte packets padded with zeros.
#pragma once

#include <cstddef>
#include <cstdint>

// Commands.
#define IAP_CMD_QUERY_CHECKSUM 0xD0
#define IAP_CMD_END 0xD1
#define IAP_CMD_WRITE_DATA 0xD2
#define IAP_CMD_FINISH 0xD3

#define IAP_PACKET_SIZE 64u
#define IAP_CHUNK_SIZE 1008u       // image bytes per data chunk at most
#define IAP_DATA_HEADER 12u        // header, position field, length field
#define IAP_ACK_SIZE 6u
#define IAP_CHECKSUM_ANSWER 29u    // bytes read for a checksum query's answer
#define IAP_FINISH_SIZE 16u
#define IAP_LINK_CHECKS 10
#define IAP_ATTEMPTS 3             // writes of the whole image
#define IAP_ACK_READS 3            // acknowledgement reads per chunk
#define IAP_FINISH_TRIES 3
#define IAP_CHUNK_PAUSE_MS 50
#define IAP_QUERY_PAUSE_MS 300
#define IAP_FINISH_PAUSE_MS 8500

// The largest image whose position fields all fit their 32 bits: the field
// of the n-th chunk (from 0) is the sum of the starting offsets of chunks 0
// to n, 1008 x n(n+1)/2, which passes 2^32 - 1 at chunk 2919.
#define IAP_MAX_CHUNKS 2919u
#define IAP_MAX_IMAGE_SIZE (IAP_MAX_CHUNKS * IAP_CHUNK_SIZE)

// Results of the protocol's operations besides a transfer's own status.
#define IAP_ERROR -1        // an invalid answer, no acknowledgement, a refused image
#define IAP_NO_OBJECT -2    // a missing record or buffer

// The callbacks return 0 on success or the failing transfer's status
// (negative as a 32-bit value).
typedef int (*iap_read_fn)(void* device, uint8_t* buffer, uint32_t length);
typedef int (*iap_write_fn)(void* device, const uint8_t* buffer, uint32_t length);
typedef void (*iap_sleep_fn)(int milliseconds);
typedef void (*iap_log_fn)(int level, const char* format, ...);

// The record of IAP operations and callbacks, from the standard allocator.
// Used by one thread at a time (prepare-hardware's); it keeps no state
// between calls.
struct iap_ops {
    // The CRC-32/MPEG-2 of `length` bytes (polynomial 0x04C11DB7, MSB first,
    // initial 0xFFFFFFFF, no reflection, no final inversion).
    void (*crc32)(iap_ops* iap, const uint8_t* data, uint32_t length, uint32_t* result);
    // Writes the whole image: 0 when the sensor acknowledged every chunk and
    // the finish and the end frame went out; IAP_ERROR when it did not or
    // the image cannot be sent (empty, or beyond IAP_MAX_IMAGE_SIZE); a
    // failing transfer's status otherwise.
    int (*write_fw)(iap_ops* iap, const uint8_t* image, uint32_t size, uint32_t crc);
    // The link check: 0 after ten valid answers to the checksum query,
    // IAP_ERROR after an invalid one, a failing transfer's status.
    int (*isCheckSumSuccessful)(iap_ops* iap);
    void (*iap_free)(iap_ops* iap);
    iap_read_fn IAPRead;
    iap_write_fn IAPWrite;
    iap_sleep_fn IAPSleep;
    iap_log_fn IAPLog;
    void* device; // handed to IAPRead and IAPWrite
};

// The callbacks given to iap_new, in one record.
struct iap_callbacks {
    iap_read_fn read;
    iap_write_fn write;
    iap_sleep_fn sleep;
    iap_log_fn log;
};

// A new record, or null when `callbacks` is null, a callback is missing or
// no memory is left.
iap_ops* iap_new(const iap_callbacks* callbacks, void* device);
// Frees the record; null is ignored.
void iap_free(iap_ops* iap);
// Sends the 64-byte end frame alone, with no image before it: a sensor that
// has taken no chunk since it left its firmware restarts into that firmware.
// 0, IAP_NO_OBJECT without a record, or the failing transfer's status.
int iap_send_end(iap_ops* iap);

// Frame helpers, shared with the tests of the protocol.
// Builds the data-chunk frame of `length` (1..1008) image bytes into `out`
// (room for IAP_DATA_HEADER + length + 1 bytes); returns its length.
uint32_t iap_build_data_frame(uint32_t position, const uint8_t* data, uint32_t length, uint8_t* out);
// True when `answer` (6 bytes) acknowledges `command`.
bool iap_is_ack(const uint8_t* answer, uint8_t command);
// The position field of chunk `index` (0 for the first): the running sum of
// the starting offsets of chunks 0 to `index`.
uint64_t iap_position_field(uint32_t index);
