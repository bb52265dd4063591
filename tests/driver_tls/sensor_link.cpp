/*
 * Provides two implementations of the channel's device callbacks and one exchange that runs over
 * either. The link callbacks submit USB transfers to a simulated sensor, wait for their completion
 * and, while recording, keep the outcome of each read. The script callbacks answer reads from a
 * byte buffer in the layout seed_bytes writes, so recorded replies can be played back in order.
 * Both sides must consume or record a reply at exactly the same calls, or a replay loses its
 * place. run_exchange sets up a channel, swaps in repeatable random values, does the key exchange
 * and then fetches an image.
 */
#include "sensor_link.h"

#include <chrono>
#include <cstring>
#include <memory>

#include "image_fetch.h"

namespace tlstest {

namespace {

constexpr int kControlLimitMs = 5000;

// Ties one transfer to the thread that waits for it. The transfer's user pointer refers back to
// this object, so it has to stay alive until the completion has run.
struct waiter {
    kv_usb_transfer t{};
    std::mutex mutex;
    std::condition_variable done_signal;
    bool done = false;
};

// Notifies while still holding the mutex, so the waiting thread cannot wake up and destroy the
// waiter before notify_all has returned.
void on_complete(kv_usb_transfer* t)
{
    auto* w = static_cast<waiter*>(t->user);
    std::lock_guard lock(w->mutex);
    w->done = true;
    w->done_signal.notify_all();
}

bool wait_for(waiter& w, int ms)
{
    std::unique_lock lock(w.mutex);
    // The predicate covers a completion that ran before the wait began as well as spurious
    // wake-ups. The result is false only if the time ran out.
    return w.done_signal.wait_for(lock, std::chrono::milliseconds(ms), [&] { return w.done; });
}

void record(sensor_link* link, bool ok, const uint8_t* bytes, size_t length)
{
    if (link->recording)
        link->replies.push_back({ok, std::vector<uint8_t>(bytes, bytes + length)});
}

NTSTATUS control(sensor_link* link, uint8_t code, uint8_t* buffer, uint32_t length, bool in)
{
    auto w = std::make_unique<waiter>();
    w->t.endpoint = 0;
    w->t.setup = kv_usb_setup{static_cast<uint8_t>(USB_TYPE_VENDOR | (in ? USB_DIR_IN : 0)), code, 0, 0,
                              static_cast<uint16_t>(length)};
    w->t.buffer = buffer;
    w->t.length = length;
    w->t.complete = on_complete;
    w->t.user = w.get();
    link->device.ops->submit(link->device.device, &w->t);
    // On a timeout the transfer is cancelled and waited for again, because it still points into w
    // and into the caller's buffer.
    if (!wait_for(*w, kControlLimitMs)) {
        link->device.ops->cancel(link->device.device, &w->t);
        wait_for(*w, kControlLimitMs);
        // A failed read is recorded as an empty reply so the replay fails at the same place.
        // Writes are not recorded, as script_ctrl takes no reply for them.
        if (in)
            record(link, false, nullptr, 0);
        return STATUS_IO_TIMEOUT;
    }
    if (in)
        record(link, NT_SUCCESS(w->t.status), buffer, NT_SUCCESS(w->t.status) ? w->t.actual : 0);
    return w->t.status;
}

NTSTATUS link_ctrl(void* device, uint8_t code, uint8_t* buffer, uint32_t length, uint32_t direction)
{
    if (!buffer)
        return STATUS_INVALID_ADDRESS;
    return control(static_cast<sensor_link*>(device), code, buffer, length, direction == TLS_CTRL_IN);
}

NTSTATUS link_bulk(void* device, uint32_t direction, void* data, size_t length, size_t* transferred)
{
    auto* link = static_cast<sensor_link*>(device);
    *transferred = 0;
    if (!data)
        return STATUS_UNSUCCESSFUL;
    // script_bulk applies the same bounds, so a length refused here consumes no reply there
    // either.
    if (length == 0 || length > KV_USB_MAX_TRANSFER)
        return STATUS_INVALID_PARAMETER;
    auto w = std::make_unique<waiter>();
    const bool read = direction == TLS_BULK_READ;
    w->t.endpoint = read ? kSensorBulkIn : kSensorBulkOut;
    w->t.buffer = static_cast<uint8_t*>(data);
    w->t.length = static_cast<uint32_t>(length);
    w->t.complete = on_complete;
    w->t.user = w.get();
    {
        // Submitted under the lock, so that a cancel finds the transfer
        // already at the sensor, never one it has not been given yet.
        std::lock_guard lock(link->flight_lock);
        link->device.ops->submit(link->device.device, &w->t);
        link->in_flight = &w->t;
    }
    bool done = wait_for(*w, link->bulk_limit_ms);
    if (!done) {
        link->device.ops->cancel(link->device.device, &w->t);
        wait_for(*w, kControlLimitMs);
    }
    {
        // Cleared under the lock before w goes away, so link_cancel never reaches a transfer that
        // no longer exists.
        std::lock_guard lock(link->flight_lock);
        link->in_flight = nullptr;
    }
    // A transfer that ran out of time is reported as a timeout, whatever status the cancel gave
    // it.
    NTSTATUS status = done ? w->t.status : STATUS_IO_TIMEOUT;
    *transferred = w->t.actual;
    if (read)
        record(link, NT_SUCCESS(status), static_cast<uint8_t*>(data), NT_SUCCESS(status) ? w->t.actual : 0);
    return status;
}

BOOLEAN link_cancel(void* device)
{
    auto* link = static_cast<sensor_link*>(device);
    // Held across the cancel, so link_bulk cannot finish and free the transfer meanwhile.
    std::lock_guard lock(link->flight_lock);
    if (!link->in_flight)
        return FALSE;
    link->cancels++;
    link->device.ops->cancel(link->device.device, link->in_flight);
    return TRUE;
}

NTSTATUS link_state(void* device, uint8_t code, uint8_t* state, uint32_t length)
{
    return control(static_cast<sensor_link*>(device), code, state, length, true);
}

NTSTATUS link_detect(void* device, uint8_t* state, uint32_t length)
{
    return link_state(device, SENSOR_CMD_DETECT_FINGER, state, length);
}
NTSTATUS link_cancel_capture(void* device, uint8_t* state, uint32_t length)
{
    return link_state(device, SENSOR_CMD_CANCEL_CAPTURE, state, length);
}
NTSTATUS link_complete_capture(void* device, uint8_t* state, uint32_t length)
{
    return link_state(device, SENSOR_CMD_COMPLETE_CAPTURE, state, length);
}

NTSTATUS link_prepare(void* device, uint32_t length)
{
    auto* link = static_cast<sensor_link*>(device);
    // The length goes out as two bytes, low byte first, so only its low 16 bits reach the sensor.
    uint8_t payload[2] = {static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8)};
    uint8_t code = link->detect_mode ? SENSOR_CMD_GET_WHOLE_IMAGE : SENSOR_CMD_GET_WHOLE_IMAGE_NO_DETECT;
    return control(link, code, payload, sizeof payload, false);
}

uint32_t link_detect_mode(void* device) { return static_cast<sensor_link*>(device)->detect_mode; }

// ---- The scripted sensor ----

NTSTATUS next_reply(scripted_sensor* s, uint8_t* out, size_t capacity, size_t* moved)
{
    *moved = 0;
    // Relies on at never exceeding size, as the subtraction is unsigned. Once less than a reply
    // header is left, the rest is dropped and every later read fails as well.
    if (s->size - s->at < 3) {
        s->at = s->size;
        return STATUS_UNSUCCESSFUL;
    }
    const uint8_t status = s->data[s->at];
    size_t length = s->data[s->at + 1] | static_cast<size_t>(s->data[s->at + 2]) << 8;
    s->at += 3;
    // A length field that promises more than the input holds is cut to what is left.
    length = std::min(length, s->size - s->at);
    const size_t take = std::min(length, capacity);
    memcpy(out, s->data + s->at, take);
    // Moves past the whole reply even if the caller took less: with 10 bytes recorded and room for
    // 5, the other 5 are skipped and the next read starts at a reply header.
    s->at += length;
    *moved = take;
    return status == 0 ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NTSTATUS script_ctrl(void* device, uint8_t, uint8_t* buffer, uint32_t length, uint32_t direction)
{
    if (!buffer)
        return STATUS_INVALID_ADDRESS;
    size_t moved = 0;
    return direction == TLS_CTRL_IN ? next_reply(static_cast<scripted_sensor*>(device), buffer, length, &moved)
                                    : STATUS_SUCCESS;
}

NTSTATUS script_bulk(void* device, uint32_t direction, void* data, size_t length, size_t* transferred)
{
    *transferred = 0;
    if (!data)
        return STATUS_UNSUCCESSFUL;
    if (length == 0 || length > KV_USB_MAX_TRANSFER)
        return STATUS_INVALID_PARAMETER;
    // Writes succeed in full and take nothing from the script, matching the recording, which keeps
    // only reads.
    if (direction == TLS_BULK_WRITE) {
        *transferred = length;
        return STATUS_SUCCESS;
    }
    return next_reply(static_cast<scripted_sensor*>(device), static_cast<uint8_t*>(data), length, transferred);
}

BOOLEAN script_cancel(void*) { return FALSE; }

NTSTATUS script_state(void* device, uint8_t* state, uint32_t length)
{
    size_t moved = 0;
    // The byte count is dropped, so a short reply leaves the rest of state as the caller had it.
    return next_reply(static_cast<scripted_sensor*>(device), state, length, &moved);
}

NTSTATUS script_prepare(void*, uint32_t) { return STATUS_SUCCESS; }
uint32_t script_detect_mode(void* device) { return static_cast<scripted_sensor*>(device)->detect_mode; }

int fixed_bytes(void* ctx, unsigned char* out, size_t length)
{
    auto* r = static_cast<fixed_random*>(ctx);
    for (size_t i = 0; i < length; i++) {
        // An xorshift generator, advanced once per output byte. The state must not start at zero,
        // since it would stay zero and give only zero bytes.
        r->state ^= r->state << 13;
        r->state ^= r->state >> 7;
        r->state ^= r->state << 17;
        out[i] = static_cast<uint8_t>(r->state >> 32);
    }
    return 0;
}

} // namespace

tls_device_io link_io(sensor_link* link)
{
    return tls_device_io{
        .device = link,
        .send_tls_ctrl_cmd = link_ctrl,
        .send_bulk_transfer_sync = link_bulk,
        .cancel_bulk_request = link_cancel,
        .detect_finger = link_detect,
        .cancel_capture = link_cancel_capture,
        .complete_capture = link_complete_capture,
        .test_prepare_bulk_read = link_prepare,
        .get_detect_mode = link_detect_mode,
        .create_image_event = nullptr,
        .close_image_event = nullptr,
    };
}

tls_device_io scripted_io(scripted_sensor* script)
{
    return tls_device_io{
        .device = script,
        .send_tls_ctrl_cmd = script_ctrl,
        .send_bulk_transfer_sync = script_bulk,
        .cancel_bulk_request = script_cancel,
        .detect_finger = script_state,
        .cancel_capture = script_state,
        .complete_capture = script_state,
        .test_prepare_bulk_read = script_prepare,
        .get_detect_mode = script_detect_mode,
        .create_image_event = nullptr,
        .close_image_event = nullptr,
    };
}

uint8_t scenario_frames(uint8_t scenario)
{
    // Entry 3 repeats three frames, so a fuzzer input that picks it still gets a valid count.
    static const uint8_t kFrames[4] = {1, 3, 5, 3};
    return kFrames[scenario & SCENARIO_FRAMES_MASK];
}

// Writes the layout next_reply reads: a status byte, two length bytes with the low one first, then
// the data. A successful reply of 300 bytes starts with 0, 44, 1. Lengths above 65535 do not fit.
std::vector<uint8_t> seed_bytes(uint8_t scenario, const std::vector<recorded_reply>& replies)
{
    std::vector<uint8_t> out{scenario};
    for (const recorded_reply& r : replies) {
        out.push_back(r.ok ? 0 : 1);
        out.push_back(static_cast<uint8_t>(r.bytes.size()));
        out.push_back(static_cast<uint8_t>(r.bytes.size() >> 8));
        out.insert(out.end(), r.bytes.begin(), r.bytes.end());
    }
    return out;
}

// Both callbacks draw from the same state, so the values repeat only if the calls come in the same
// order.
tls_random fixed_random_source(fixed_random* r) { return tls_random{fixed_bytes, fixed_bytes, r}; }

exchange_outcome run_exchange(const tls_device_io* io, uint8_t scenario, fixed_random* random)
{
    exchange_outcome out{};
    tls_channel channel;
    tls_channel_init(&channel, io, kFrameBytes);
    if (TLS_Setup(&channel) != STATUS_SUCCESS) {
        tls_channel_uninit(&channel);
        out.key_exchange = -1;
        out.fetch = STATUS_NO_MEMORY;
        return out;
    }
    // Has to come after TLS_Setup, which provides srv, and before the key exchange, which draws
    // from it.
    if (random)
        channel.srv->random = fixed_random_source(random);
    std::vector<uint8_t> area(TLS_KEY_AREA_RESUME, 0);
    out.key_error = -1;
    // The result is kept but does not end the run: the fetch is tried after a failed exchange too,
    // so that path is exercised as well.
    out.key_exchange = TLS_KeyExchangeST(&channel, area.data(), TLS_KEY_AREA_RESUME, TLS_KEY_AREA_RESUME,
                                         &out.key_error);
    out.image.assign(static_cast<size_t>(scenario_frames(scenario)) * kFrameBytes, 0);
    const uint32_t length = static_cast<uint32_t>(out.image.size());
    if (scenario & SCENARIO_PRIVATE_FETCH) {
        out.fetch = KivrelIoctlGetImage(&channel, out.image.data(), length);
    } else {
        int errCode = -1;
        out.fetch = TLS_CryptGetImage(&channel, out.image.data(), length, &errCode);
    }
    tls_channel_uninit(&channel);
    return out;
}

} // namespace tlstest
