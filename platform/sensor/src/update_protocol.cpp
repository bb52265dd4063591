// The simulated sensor's firmware-update mode (sensor_update.h).
//
// Everything here runs inside the sensor's protocol callbacks, with the
// sensor's lock held, and must not block: answers are queued on bulk IN at
// once.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "sensor/sensor_update.h"
#include "sensor_internal.h"

namespace {

constexpr uint8_t kQuery = 0xD0;
constexpr uint8_t kEnd = 0xD1;
constexpr uint8_t kData = 0xD2;
constexpr uint8_t kFinish = 0xD3;
constexpr uint32_t kChunkMax = 1008;
constexpr uint32_t kFinishSize = 16;
constexpr uint32_t kQueryAnswerPayload = 24;
constexpr uint8_t kMagic[4] = {'K', 'R', 'M', 'F'};

uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

void put32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint8_t checksum(const uint8_t* payload, size_t length)
{
    uint32_t sum = 0;
    for (size_t i = 0; i < length; i++)
        sum += payload[i];
    return static_cast<uint8_t>(0xAA - sum);
}

bool header_holds(const uint8_t* frame) { return frame[3] == static_cast<uint8_t>(frame[0] + frame[1] + frame[2]); }

} // namespace

struct sensor_update {
    sensor* s;
    sensor_update_config config;
    // The state below, against the observers of the tests. Recursive: a
    // restart resets the protocol from inside its own frame handling.
    std::recursive_mutex lock;
    std::vector<uint8_t> pending; // bytes of a frame that has not fully arrived
    std::vector<uint8_t> image;
    uint64_t position_sum = 0;    // position field of the last chunk taken
    uint32_t attempt_chunks = 0;  // chunks taken since the last chunk at position 0
    uint32_t finish_refusals_done = 0;
    bool finished = false;        // the last finish was acknowledged
    // A chunk was taken since the sensor last ran its firmware: the flash no
    // longer holds it, and only a finished image restarts the sensor.
    bool flash_written = false;
    sensor_update_stats stats{};
};

namespace {

void answer(sensor_update* u, uint8_t command, bool ok)
{
    const uint8_t frame[6] = {command, 0x02, 0x00, static_cast<uint8_t>(command + 2), static_cast<uint8_t>(ok ? 1 : 0),
                              static_cast<uint8_t>(ok ? 0xA9 : 0xAA)};
    sensor_send(u->s, frame, sizeof frame);
}

void answer_query(sensor_update* u)
{
    uint8_t frame[4 + kQueryAnswerPayload + 1] = {kQuery, kQueryAnswerPayload + 1, 0x00,
                                                  static_cast<uint8_t>(kQuery + kQueryAnswerPayload + 1)};
    memcpy(frame + 4, "KRM-4720 IAP", 12);
    memcpy(frame + 16, u->s->config.fw_version, 4);
    frame[sizeof frame - 1] = checksum(frame + 4, kQueryAnswerPayload);
    if (u->config.bad_query_answer)
        frame[sizeof frame - 1] ^= 0x5A;
    u->stats.queries++;
    sensor_send(u->s, frame, sizeof frame);
}

// A chunk is taken when its frame checks, its position field is the one
// this attempt expects (0 starts a new attempt) and it fits the flash.
bool take_chunk(sensor_update* u, const uint8_t* frame, uint32_t length)
{
    uint32_t L = frame[1] | frame[2] << 8;
    if (!header_holds(frame) || L < 10 || length < 4 + L)
        return false;
    uint32_t position = le32(frame + 4);
    uint32_t count = le32(frame + 8);
    u->stats.last_position = position;
    if (count == 0 || count > kChunkMax || L != count + 9 || frame[3 + L] != checksum(frame + 4, L - 1))
        return false;
    if (position == 0) {
        u->image.clear();
        u->position_sum = 0;
        u->attempt_chunks = 0;
        u->finished = false;
    }
    uint64_t offset = u->image.size();
    if (position != u->position_sum + offset || offset + count > kSensorFirmwareFlash)
        return false;
    u->image.insert(u->image.end(), frame + 12, frame + 12 + count);
    u->flash_written = true;
    u->position_sum = position;
    u->attempt_chunks++;
    return true;
}

bool finish_holds(sensor_update* u, const uint8_t* frame)
{
    uint32_t size = le32(frame + 8);
    uint32_t crc = le32(frame + 12);
    if (frame[0] != kFinish || !header_holds(frame) || size != u->image.size() || size <= kSensorFirmwareCrcTail)
        return false;
    if (memcmp(u->image.data(), kMagic, sizeof kMagic) != 0 || le32(u->image.data() + 8) != size)
        return false;
    if (crc != sensor_firmware_crc(u->image.data(), size - kSensorFirmwareCrcTail))
        return false;
    if (u->finish_refusals_done < u->config.refuse_finish) {
        u->finish_refusals_done++;
        return false;
    }
    return true;
}

// The firmware restarts into the written image.
void restart(sensor_update* u)
{
    uint8_t version[4];
    memcpy(version, u->config.keep_old_version ? u->s->config.fw_version : u->image.data() + 4, 4);
    u->stats.restarts++;
    u->finished = false;
    u->flash_written = false;
    sensor_set_fw_version(u->s, version);
    sensor_reenumerate(u->s, SENSOR_MODE_NORMAL);
}

// The flash still holds the firmware the sensor left: it restarts into it,
// reporting the version it had.
void back_to_firmware(sensor_update* u)
{
    u->stats.returns++;
    sensor_reenumerate(u->s, SENSOR_MODE_NORMAL);
}

// How many bytes the frame that starts `pending` takes; 0 when unknown yet.
uint32_t frame_length(const std::vector<uint8_t>& pending)
{
    if (pending.size() < 4)
        return 0;
    if (pending[0] == kFinish)
        return kFinishSize; // the finish goes out without its checksum byte
    return 4 + (pending[1] | pending[2] << 8);
}

void handle_frame(sensor_update* u, const uint8_t* frame, uint32_t length)
{
    switch (frame[0]) {
    case kQuery:
        answer_query(u);
        break;
    case kData: {
        bool taken = take_chunk(u, frame, length);
        taken ? u->stats.chunks++ : u->stats.refused_chunks++;
        answer(u, kData, taken);
        break;
    }
    case kFinish:
        u->stats.finishes++;
        u->finished = finish_holds(u, frame);
        answer(u, kFinish, u->finished);
        break;
    case kEnd:
        u->stats.ends++;
        if (u->finished)
            restart(u);
        else if (!u->flash_written)
            back_to_firmware(u);
        break;
    default:
        break; // not a frame of the protocol: dropped
    }
    u->stats.image_size = static_cast<uint32_t>(u->image.size());
}

void on_bulk_out(void* ctx, sensor*, const uint8_t* data, uint32_t length)
{
    auto* u = static_cast<sensor_update*>(ctx);
    std::lock_guard guard(u->lock);
    u->pending.insert(u->pending.end(), data, data + length);
    uint32_t needed = frame_length(u->pending);
    if (needed == 0 || u->pending.size() < needed)
        return;
    // The rest of the last transfer is padding.
    std::vector<uint8_t> frame;
    frame.swap(u->pending);
    handle_frame(u, frame.data(), needed);
}

void on_reset(void* ctx, sensor*)
{
    auto* u = static_cast<sensor_update*>(ctx);
    std::lock_guard guard(u->lock);
    u->pending.clear();
}

} // namespace

uint32_t sensor_firmware_crc(const uint8_t* data, size_t length)
{
    uint32_t reg = 0xFFFFFFFFu;
    for (size_t i = 0; i < length; i++) {
        reg ^= static_cast<uint32_t>(data[i]) << 24;
        for (int bit = 0; bit < 8; bit++)
            reg = (reg & 0x80000000u) ? (reg << 1) ^ 0x04C11DB7u : reg << 1;
    }
    return reg;
}

std::vector<uint8_t> sensor_make_firmware_image(const uint8_t version[4], uint32_t size, uint32_t seed)
{
    std::vector<uint8_t> image;
    if (size < kSensorFirmwareHeader)
        return image;
    image.assign(size, 0);
    memcpy(image.data(), kMagic, sizeof kMagic);
    memcpy(image.data() + 4, version, 4);
    put32(image.data() + 8, size);
    static const char banner[] = "Synthetic KRM-4720 firmware for the simulated sensor; not real firmware.";
    memcpy(image.data() + 16, banner, sizeof banner - 1);
    uint32_t state = seed ? seed : 0x9E3779B9u;
    for (uint32_t i = kSensorFirmwareHeader; i < size; i++) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        image[i] = static_cast<uint8_t>(state >> 11);
    }
    return image;
}

sensor_update* sensor_update_attach(sensor* s, const sensor_update_config* config)
{
    auto* u = new sensor_update;
    u->s = s;
    u->config = config ? *config : sensor_update_config{};
    const sensor_protocol protocol = {nullptr, on_bulk_out, nullptr, on_reset, u};
    sensor_set_update_protocol(s, &protocol);
    return u;
}

void sensor_update_detach(sensor_update* u)
{
    if (!u)
        return;
    sensor_set_update_protocol(u->s, nullptr); // no callback runs after this
    delete u;
}

sensor_update_stats sensor_update_get_stats(sensor_update* u)
{
    std::lock_guard guard(u->lock);
    return u->stats;
}

size_t sensor_update_image(sensor_update* u, uint8_t* out, size_t capacity)
{
    std::lock_guard guard(u->lock);
    if (out)
        memcpy(out, u->image.data(), std::min(capacity, u->image.size()));
    return u->image.size();
}
