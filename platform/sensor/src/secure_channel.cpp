// The sensor's side of the secure channel: the image key block and the TLS
// 1.2 PSK client on the bulk pipes (sensor_channel.h).
//
// Everything here runs inside the sensor's protocol callbacks, with the
// sensor's lock held, and must not block: the TLS client (the sensor's own
// on mbedtls, or the one the configuration names) works on non-blocking
// I/O, its input is what the host wrote on bulk OUT and its output is
// queued on bulk IN at once.
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/platform_util.h>
#include <mbedtls/sha256.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "sensor/sensor_channel.h"
#include "sensor_internal.h"

namespace {

constexpr uint32_t kRecordHeader = 5;
constexpr int kMaxFrames = 5;

} // namespace

struct sensor_channel {
    sensor* s;
    sensor_channel_config config;
    std::mutex lock; // the state below, against the observers of the tests
    uint64_t random_state;
    mbedtls_ctr_drbg_context drbg;

    bool awaiting_block = false;
    bool has_key = false;
    uint8_t key[kSensorKeyLength] = {};

    const sensor_tls_client* client;
    void* session = nullptr; // the client's session, while one runs
    uint8_t identity[32] = {};
    bool established = false;
    bool failed = false;
    std::vector<uint8_t> input;   // bulk OUT bytes the client has not read yet
    std::vector<uint8_t> output;  // client bytes not yet cut into whole records
    std::vector<uint8_t> image;   // frames of the current image request
    size_t image_sent = 0;        // of them, released in records so far
    uint8_t waiting_frames = 0;   // an image request held until a finger touches
    sensor_channel_stats stats{};
};

namespace {

// The sensor's random source: a seeded generator, so that a test can replay
// what the sensor sent.
int seeded_entropy(void* ctx, unsigned char* out, size_t length)
{
    auto* c = static_cast<sensor_channel*>(ctx);
    for (size_t i = 0; i < length; i++) {
        c->random_state ^= c->random_state << 13;
        c->random_state ^= c->random_state >> 7;
        c->random_state ^= c->random_state << 17;
        out[i] = static_cast<uint8_t>(c->random_state >> 24);
    }
    return 0;
}

// Queues every whole record of the client's output on bulk IN: its header as
// one answer and its body as the next.
void release_records(sensor_channel* c)
{
    size_t at = 0;
    while (c->output.size() - at >= kRecordHeader) {
        const uint8_t* record = c->output.data() + at;
        uint32_t body = static_cast<uint32_t>(record[3]) << 8 | record[4];
        if (c->output.size() - at < kRecordHeader + body)
            break;
        sensor_send(c->s, record, kRecordHeader);
        if (body)
            sensor_send(c->s, record + kRecordHeader, body);
        at += kRecordHeader + body;
    }
    c->output.erase(c->output.begin(), c->output.begin() + static_cast<std::ptrdiff_t>(at));
}

void client_send(void* ctx, const uint8_t* data, size_t length)
{
    auto* c = static_cast<sensor_channel*>(ctx);
    c->output.insert(c->output.end(), data, data + length);
    release_records(c);
}

size_t client_recv(void* ctx, uint8_t* data, size_t length)
{
    auto* c = static_cast<sensor_channel*>(ctx);
    size_t take = std::min(length, c->input.size());
    if (take == 0)
        return 0;
    memcpy(data, c->input.data(), take);
    c->input.erase(c->input.begin(), c->input.begin() + static_cast<std::ptrdiff_t>(take));
    return take;
}

void end_session(sensor_channel* c)
{
    if (c->session)
        c->client->end(c->session);
    c->session = nullptr;
    c->established = c->failed = false;
    c->input.clear();
    c->output.clear();
    mbedtls_platform_zeroize(c->image.data(), c->image.size());
    c->image.clear();
    c->image_sent = 0;
    c->waiting_frames = 0;
}

bool start_session(sensor_channel* c)
{
    end_session(c);
    mbedtls_sha256_ret(c->key, sizeof c->key, c->identity, 0);
    sensor_tls_session_params params{};
    params.key = c->key;
    params.key_length = sizeof c->key;
    params.identity = c->identity;
    params.identity_length = sizeof c->identity;
    params.legacy_hello_version = c->config.legacy_hello_version;
    params.random = mbedtls_ctr_drbg_random;
    params.random_ctx = &c->drbg;
    params.send = client_send;
    params.recv = client_recv;
    params.io = c;
    c->session = c->client->start(c->client->ctx, &params);
    c->stats.sessions++;
    return c->session != nullptr;
}

// Runs the client's handshake as far as the bytes it has allow.
void step_handshake(sensor_channel* c)
{
    if (!c->session || c->established || c->failed)
        return;
    int ret = c->client->handshake(c->session);
    if (ret == 1) {
        c->established = true;
        c->stats.handshakes++;
    } else if (ret < 0) {
        c->failed = true;
    }
}

// The key block: mask byte i at offset 2i + 1, key byte i at offset 64 + i,
// each hidden under the scramble constants (the driver's scramble_image_key).
void take_key_block(sensor_channel* c, const uint8_t* block, uint32_t length)
{
    c->awaiting_block = false;
    if (length != kSensorKeyBlockSize)
        return;
    uint8_t mask[kSensorKeyBlockMaskLength];
    for (uint32_t i = 0; i < kSensorKeyBlockMaskLength; i++)
        mask[i] = block[2 * i + 1] ^ kSensorKeyBlockMaskScramble;
    for (uint32_t i = 0; i < kSensorKeyLength; i++)
        c->key[i] = block[kSensorKeyBlockSize / 2 + i] ^ kSensorKeyBlockKeyScramble ^ mask[i % kSensorKeyBlockMaskLength];
    if (c->config.wrong_key)
        c->key[0] ^= 0x01;
    mbedtls_platform_zeroize(mask, sizeof mask);
    c->has_key = true;
    c->stats.key_blocks++;
}

// Sends the next record of the current image; false when none is left.
bool release_image_record(sensor_channel* c)
{
    if (c->image_sent >= c->image.size())
        return false;
    int ret = c->client->write(c->session, c->image.data() + c->image_sent, c->image.size() - c->image_sent);
    if (ret <= 0)
        return false;
    c->image_sent += static_cast<size_t>(ret);
    c->stats.records_released++;
    return true;
}

bool request_image(sensor_channel* c, sensor* s, uint8_t frames)
{
    if (!c->established || frames < 1 || frames > kMaxFrames)
        return false;
    c->stats.image_requests++;
    if (c->config.alert_on_image) {
        c->client->alert(c->session);
        return true;
    }
    mbedtls_platform_zeroize(c->image.data(), c->image.size());
    c->image.assign(static_cast<size_t>(frames) * sensor_frame_bytes(s), 0);
    c->image_sent = 0;
    c->waiting_frames = 0;
    if (c->config.image_waits_for_touch && !sensor_touching(s)) {
        c->waiting_frames = frames; // captured at the next touch
        return true;
    }
    sensor_make_frames(s, frames, c->image.data());
    return release_image_record(c);
}

// A finger touched: an image request that waits for it is captured now.
void channel_touched(void* ctx, sensor* s)
{
    auto* c = static_cast<sensor_channel*>(ctx);
    std::lock_guard<std::mutex> guard(c->lock);
    if (!c->waiting_frames || !c->established)
        return;
    c->waiting_frames = 0;
    sensor_make_frames(s, static_cast<int>(c->image.size() / sensor_frame_bytes(s)), c->image.data());
    release_image_record(c);
}

bool channel_control(void* ctx, sensor* s, const kv_usb_setup* setup, uint8_t* data, uint32_t* answered)
{
    auto* c = static_cast<sensor_channel*>(ctx);
    std::lock_guard<std::mutex> guard(c->lock);
    const bool in = (setup->bmRequestType & USB_DIR_IN) != 0;
    switch (setup->bRequest) {
    case SENSOR_CMD_SEND_KEY_IDENTIFIER:
        if (!in || setup->wLength < 1)
            return false;
        c->awaiting_block = true;
        data[0] = 0x01;
        *answered = 1;
        return true;
    case SENSOR_CMD_TURN_ON_TLS:
        if (!in || setup->wLength < 1)
            return false;
        *answered = 1;
        data[0] = 0x00;
        if (c->config.not_ready) {
            end_session(c);
            return true;
        }
        if (start_session(c)) {
            data[0] = kSensorTlsOn;
            step_handshake(c); // the ClientHello goes out
        }
        return true;
    case SENSOR_CMD_REQUEST_CRYPT_IMAGE:
        return !in && setup->wLength >= 1 && request_image(c, s, data[0]);
    case SENSOR_CMD_REQUEST_CRYPT_REMAINDER:
        return !in && setup->wLength >= 1 && c->established && release_image_record(c);
    default:
        return false;
    }
}

void channel_bulk_out(void* ctx, sensor*, const uint8_t* data, uint32_t length)
{
    auto* c = static_cast<sensor_channel*>(ctx);
    std::lock_guard<std::mutex> guard(c->lock);
    if (c->awaiting_block) {
        take_key_block(c, data, length);
        return;
    }
    if (!c->session)
        return;
    c->input.insert(c->input.end(), data, data + length);
    step_handshake(c);
}

void channel_reset(void* ctx, sensor*)
{
    auto* c = static_cast<sensor_channel*>(ctx);
    std::lock_guard<std::mutex> guard(c->lock);
    c->awaiting_block = false;
    end_session(c);
}

} // namespace

sensor_channel* sensor_channel_attach(sensor* s, const sensor_channel_config* config)
{
    auto* c = new sensor_channel();
    c->s = s;
    c->config = config ? *config : sensor_channel_config{};
    c->client = c->config.client ? c->config.client : sensor_tls_client_mbedtls();
    c->random_state = 0x9E3779B97F4A7C15ull ^ c->config.seed;
    mbedtls_ctr_drbg_init(&c->drbg);
    static const char kPersonal[] = "kivrel sensor";
    if (mbedtls_ctr_drbg_seed(&c->drbg, seeded_entropy, c, reinterpret_cast<const unsigned char*>(kPersonal),
                              sizeof kPersonal - 1) != 0) {
        mbedtls_ctr_drbg_free(&c->drbg);
        delete c;
        return nullptr;
    }
    sensor_protocol p{};
    p.control = channel_control;
    p.bulk_out = channel_bulk_out;
    p.reset = channel_reset;
    p.touched = channel_touched;
    p.ctx = c;
    sensor_set_channel_protocol(s, &p);
    return c;
}

void sensor_channel_detach(sensor_channel* c)
{
    if (!c)
        return;
    sensor_set_channel_protocol(c->s, nullptr); // no callback runs after this
    end_session(c);
    mbedtls_platform_zeroize(c->key, sizeof c->key);
    mbedtls_ctr_drbg_free(&c->drbg);
    delete c;
}

sensor_channel_stats sensor_channel_get_stats(sensor_channel* c)
{
    std::lock_guard<std::mutex> guard(c->lock);
    sensor_channel_stats out = c->stats;
    out.established = c->established;
    return out;
}

bool sensor_channel_key(sensor_channel* c, uint8_t out[kSensorKeyLength])
{
    std::lock_guard<std::mutex> guard(c->lock);
    if (c->has_key)
        memcpy(out, c->key, kSensorKeyLength);
    return c->has_key;
}

size_t sensor_channel_last_image(sensor_channel* c, uint8_t* out, size_t capacity)
{
    std::lock_guard<std::mutex> guard(c->lock);
    if (out && capacity)
        memcpy(out, c->image.data(), std::min(capacity, c->image.size()));
    return c->image.size();
}
