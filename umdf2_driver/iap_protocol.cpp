// The firmware-update protocol (iap_protocol.h): frames, the link check, the
// image write and the CRC.
#include "iap_protocol.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

constexpr uint8_t kAckStatus = 0x01;
constexpr uint8_t kAckChecksum = 0xA9; // 0xAA - the status byte
constexpr uint32_t kCrcPolynomial = 0x04C11DB7u;

uint8_t payload_checksum(const uint8_t* payload, uint32_t length)
{
    uint32_t sum = 0;
    for (uint32_t i = 0; i < length; i++)
        sum += payload[i];
    return static_cast<uint8_t>(0xAA - sum);
}

void put_le32(uint8_t* at, uint32_t value)
{
    for (int i = 0; i < 4; i++)
        at[i] = static_cast<uint8_t>(value >> (8 * i));
}

void put_header(uint8_t* frame, uint8_t command, uint16_t length)
{
    frame[0] = command;
    frame[1] = static_cast<uint8_t>(length);
    frame[2] = static_cast<uint8_t>(length >> 8);
    frame[3] = static_cast<uint8_t>(command + frame[1] + frame[2]);
}

// Sends `length` bytes of a frame as 64-byte packets, each padded with zeros.
int send_packets(iap_ops* iap, const uint8_t* frame, uint32_t length)
{
    for (uint32_t at = 0; at < length; at += IAP_PACKET_SIZE) {
        uint8_t packet[IAP_PACKET_SIZE] = {};
        memcpy(packet, frame + at, std::min(IAP_PACKET_SIZE, length - at));
        iap->IAPLog(4, "BULKOUT 64 [0x%02x,0x%02x,0x%02x,0x%02x,0x%02x ...]", packet[0], packet[1], packet[2],
                    packet[3], packet[4]);
        int status = iap->IAPWrite(iap->device, packet, IAP_PACKET_SIZE);
        if (status != 0) {
            iap->IAPLog(2, "failed to call IAPWrite status = 0x%x", static_cast<unsigned>(status));
            return status;
        }
    }
    return 0;
}

// A frame of `size` bytes that needs no more than its first packet: the
// command's header padded with zeros.
int send_short_frame(iap_ops* iap, uint8_t command, uint32_t size)
{
    uint8_t frame[IAP_PACKET_SIZE] = {};
    put_header(frame, command, 0);
    int status = iap->IAPWrite(iap->device, frame, size);
    if (status != 0)
        iap->IAPLog(2, "failed to call IAPWrite status = 0x%x", static_cast<unsigned>(status));
    return status;
}

int read_answer(iap_ops* iap, uint8_t* answer, uint32_t length)
{
    int status = iap->IAPRead(iap->device, answer, length);
    if (status != 0)
        iap->IAPLog(2, "failed to call IAPRead status = 0x%x", static_cast<unsigned>(status));
    return status;
}

// The answer to a checksum query: command 0xD0, a header check that holds as
// a plain sum, L of at least 2 with the frame inside the bytes read, and a
// checksum that matches.
bool valid_checksum_answer(const uint8_t* a)
{
    uint32_t length = a[1] | a[2] << 8;
    if (a[0] != IAP_CMD_QUERY_CHECKSUM || a[3] != IAP_CMD_QUERY_CHECKSUM + a[1] + a[2])
        return false;
    if (length < 2 || 4 + length > IAP_CHECKSUM_ANSWER)
        return false;
    return a[3 + length] == payload_checksum(a + 4, length - 1);
}

// Up to three acknowledgement reads after a chunk; *acked when one of them
// acknowledged the chunk. Returns a failing read's status, else 0.
int await_chunk_ack(iap_ops* iap, bool* acked)
{
    *acked = false;
    iap->IAPSleep(IAP_CHUNK_PAUSE_MS);
    for (int read = 0; read < IAP_ACK_READS && !*acked; read++) {
        uint8_t answer[IAP_ACK_SIZE] = {};
        int status = iap->IAPRead(iap->device, answer, IAP_ACK_SIZE);
        if (status != 0) {
            // (The driver has always logged this text for a failed read here.)
            iap->IAPLog(2, "failed to call IAPWrite status = 0x%x", static_cast<unsigned>(status));
            return status;
        }
        *acked = iap_is_ack(answer, IAP_CMD_WRITE_DATA);
    }
    return 0;
}

// One attempt at the whole image, from offset 0 with a position field of 0.
// A chunk left unacknowledged ends the attempt (*sent false): going on would
// leave a hole in the sensor's image that the last chunk's acknowledgement
// would hide. Returns a failing transfer's status, else 0.
int send_image(iap_ops* iap, const uint8_t* image, uint32_t size, bool* sent)
{
    *sent = false;
    uint8_t* frame = static_cast<uint8_t*>(malloc(IAP_DATA_HEADER + IAP_CHUNK_SIZE + 1));
    if (!frame)
        return IAP_ERROR;
    int status = 0;
    uint64_t position = 0;
    bool acked = true;
    for (uint32_t offset = 0; offset < size && acked; offset += IAP_CHUNK_SIZE) {
        uint32_t length = std::min(IAP_CHUNK_SIZE, size - offset);
        position += offset; // size was checked: it stays within 32 bits
        uint32_t frame_length = iap_build_data_frame(static_cast<uint32_t>(position), image + offset, length, frame);
        status = send_packets(iap, frame, frame_length);
        if (status == 0)
            status = await_chunk_ack(iap, &acked);
        if (status != 0)
            break;
        if (!acked)
            iap->IAPLog(2, "chunk at offset %u was not acknowledged", offset);
    }
    free(frame);
    *sent = status == 0 && acked;
    return status;
}

// The finish frame, up to three times, until the sensor acknowledges it.
int send_finish(iap_ops* iap, uint32_t size, uint32_t crc, bool* acked)
{
    uint8_t finish[IAP_FINISH_SIZE] = {};
    // L counts a checksum byte that is never sent: the sensor takes the 16 bytes.
    put_header(finish, IAP_CMD_FINISH, 13);
    put_le32(finish + 8, size);
    put_le32(finish + 12, crc);
    *acked = false;
    for (int attempt = 0; attempt < IAP_FINISH_TRIES && !*acked; attempt++) {
        iap->IAPLog(4, "BULKOUT 16 [0x%02x,0x%02x,0x%02x,0x%02x,0x%02x ...]", finish[0], finish[1], finish[2],
                    finish[3], finish[4]);
        int status = iap->IAPWrite(iap->device, finish, IAP_FINISH_SIZE);
        if (status != 0) {
            iap->IAPLog(2, "failed to call IAPWrite status = 0x%x", static_cast<unsigned>(status));
            return status;
        }
        iap->IAPSleep(IAP_FINISH_PAUSE_MS);
        uint8_t answer[IAP_ACK_SIZE] = {};
        status = read_answer(iap, answer, IAP_ACK_SIZE);
        if (status != 0)
            return status;
        *acked = iap_is_ack(answer, IAP_CMD_FINISH);
    }
    return 0;
}

void iap_crc32(iap_ops* iap, const uint8_t* data, uint32_t length, uint32_t* result)
{
    if (iap)
        iap->IAPLog(5, "%s --->", __func__);
    uint32_t table[256];
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t entry = i << 24;
        for (int bit = 0; bit < 8; bit++)
            entry = (entry & 0x80000000u) ? (entry << 1) ^ kCrcPolynomial : entry << 1;
        table[i] = entry;
    }
    uint32_t reg = 0xFFFFFFFFu;
    for (uint32_t i = 0; data && i < length; i++)
        reg = (reg << 8) ^ table[(reg >> 24) ^ data[i]];
    if (result)
        *result = reg;
    if (iap)
        iap->IAPLog(5, "%s <--- crcReg = %d", __func__, static_cast<int>(reg));
}

int iap_write_fw(iap_ops* iap, const uint8_t* image, uint32_t size, uint32_t crc)
{
    if (!iap)
        return IAP_NO_OBJECT;
    iap->IAPLog(5, "%s --->", __func__);
    int result = IAP_ERROR;
    bool sent = false;
    bool acked = false;
    if (!image || size == 0 || size > IAP_MAX_IMAGE_SIZE) {
        // Beyond IAP_MAX_IMAGE_SIZE a position field would wrap around.
        iap->IAPLog(2, "an image of %u bytes cannot be sent (at most %u)", size, IAP_MAX_IMAGE_SIZE);
        goto exit;
    }
    for (int attempt = 0; attempt < IAP_ATTEMPTS && !sent; attempt++) {
        int status = send_image(iap, image, size, &sent);
        if (status != 0) {
            result = status;
            goto exit;
        }
    }
    if (!sent)
        goto exit;
    result = send_finish(iap, size, crc, &acked);
    if (result != 0)
        goto exit;
    if (!acked) {
        int status = send_short_frame(iap, IAP_CMD_END, IAP_FINISH_SIZE);
        result = status != 0 ? status : IAP_ERROR;
        goto exit;
    }
    result = send_short_frame(iap, IAP_CMD_END, IAP_PACKET_SIZE);
exit:
    iap->IAPLog(5, "%s <--- st = %d", __func__, result);
    return result;
}

int iap_is_checksum_successful(iap_ops* iap)
{
    if (!iap)
        return IAP_NO_OBJECT;
    for (int pass = 0; pass < IAP_LINK_CHECKS; pass++) {
        int status = send_short_frame(iap, IAP_CMD_QUERY_CHECKSUM, IAP_PACKET_SIZE);
        if (status != 0)
            return status;
        iap->IAPSleep(IAP_QUERY_PAUSE_MS);
        uint8_t answer[IAP_CHECKSUM_ANSWER] = {};
        status = read_answer(iap, answer, IAP_CHECKSUM_ANSWER);
        if (status != 0)
            return status;
        iap->IAPLog(5, "%s --->", __func__);
        bool valid = valid_checksum_answer(answer);
        iap->IAPLog(5, "%s <---", __func__);
        if (!valid) {
            iap->IAPLog(2, "failed to get checksum");
            return IAP_ERROR;
        }
    }
    return 0;
}

} // namespace

uint32_t iap_build_data_frame(uint32_t position, const uint8_t* data, uint32_t length, uint8_t* out)
{
    put_header(out, IAP_CMD_WRITE_DATA, static_cast<uint16_t>(length + 9));
    put_le32(out + 4, position);
    put_le32(out + 8, length);
    memcpy(out + IAP_DATA_HEADER, data, length);
    out[IAP_DATA_HEADER + length] = payload_checksum(out + 4, length + 8);
    return IAP_DATA_HEADER + length + 1;
}

bool iap_is_ack(const uint8_t* answer, uint8_t command)
{
    return answer[0] == command && answer[4] == kAckStatus && answer[5] == kAckChecksum;
}

uint64_t iap_position_field(uint32_t index)
{
    return static_cast<uint64_t>(IAP_CHUNK_SIZE) * index * (index + 1ull) / 2;
}

iap_ops* iap_new(const iap_callbacks* callbacks, void* device)
{
    if (!callbacks)
        return nullptr;
    auto* iap = static_cast<iap_ops*>(calloc(1, sizeof(iap_ops)));
    if (!iap)
        return nullptr;
    if (!callbacks->read || !callbacks->write || !callbacks->sleep || !callbacks->log) {
        free(iap);
        return nullptr;
    }
    iap->crc32 = iap_crc32;
    iap->write_fw = iap_write_fw;
    iap->isCheckSumSuccessful = iap_is_checksum_successful;
    iap->iap_free = iap_free;
    iap->IAPRead = callbacks->read;
    iap->IAPWrite = callbacks->write;
    iap->IAPSleep = callbacks->sleep;
    iap->IAPLog = callbacks->log;
    iap->device = device;
    return iap;
}

void iap_free(iap_ops* iap) { free(iap); }

int iap_send_end(iap_ops* iap)
{
    if (!iap)
        return IAP_NO_OBJECT;
    iap->IAPLog(4, "BULKOUT 64 [0x%02x,0x%02x,0x%02x,0x%02x,0x%02x ...]", IAP_CMD_END, 0, 0, IAP_CMD_END, 0);
    return send_short_frame(iap, IAP_CMD_END, IAP_PACKET_SIZE);
}
