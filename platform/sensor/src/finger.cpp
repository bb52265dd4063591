// The finger on the sensor, the frames it gives, and the settings the
// plugged-in protocols and the tests reach.
#include <algorithm>
#include <cstring>
#include <vector>

#include "sensor_internal.h"

// Tracks the finger and turns it into image data. A touch resets the capture count, may wake a
// suspended host, and sends an image that was requested before the finger came. Frames come from
// the touch's source if it has one, or else from a blank pattern, and go out as bulk data or
// straight to a caller's buffer. The remaining functions read or set sensor state under the lock.
uint32_t sensor_frame_bytes(const sensor* s) { return static_cast<uint32_t>(s->config.width) * s->config.height; }

// Without a finger the sensor sees bare glass: near white with a little
// noise, the same on every run.
static void blank_frames(sensor* s, uint8_t* out, size_t bytes)
{
    for (size_t i = 0; i < bytes; i++) {
        // The seed carries on from call to call, so successive blank frames differ. The shift
        // leaves the top three bits, 0 to 7, giving pixels from 248 to 255.
        s->blank_seed = s->blank_seed * 1664525u + 1013904223u;
        out[i] = static_cast<uint8_t>(248 + (s->blank_seed >> 29));
    }
}

void sensor_make_frames(sensor* s, int count, uint8_t* out)
{
    const size_t bytes = static_cast<size_t>(count) * sensor_frame_bytes(s);
    bool made = false;
    if (s->touching && s->has_source && s->source.frames)
        made = s->source.frames(s->source.ctx, s->touches, s->captures_in_touch, count, out, s->config.width,
                                s->config.height);
    // Raised after the source was asked, so the first capture of a touch is number 0. It also
    // counts when the source made no frames and blank ones are used.
    if (s->touching)
        s->captures_in_touch++;
    if (!made)
        blank_frames(s, out, bytes);
    s->capture_time_ms = static_cast<uint32_t>(count) * s->config.frame_time_ms;
}

// An image answer of `length` bytes: as many frames as it covers (at most five).
void sensor_send_image(sensor* s, uint32_t length)
{
    const uint32_t frame = std::max<uint32_t>(sensor_frame_bytes(s), 1);
    // Rounds up: with 5120-byte frames, 5121 bytes need two. A length of 0 still makes one frame
    // but sends no bytes, and more than five frames' worth is cut to five.
    int count = static_cast<int>(std::clamp<uint32_t>((length + frame - 1) / frame, 1, 5));
    std::vector<uint8_t> frames(static_cast<size_t>(count) * frame);
    sensor_make_frames(s, count, frames.data());
    uint32_t send = std::min<uint32_t>(length, static_cast<uint32_t>(frames.size()));
    sensor_send_locked(s, frames.data(), send);
}

void sensor_touch(sensor* s, const sensor_frame_source* source)
{
    sensor_entry entry(s);
    s->touching = true;
    s->touches++;
    s->captures_in_touch = 0;
    s->has_source = source != nullptr;
    if (source)
        s->source = *source;
    if (s->current && s->suspended && s->wake_armed) {
        s->wake_armed = false; // one wake signal per suspension
        sensor_post_hub_event(s, hub_event::remote_wake, s->current);
    }
    if (s->image_waiting_length && s->current) {
        uint32_t length = s->image_waiting_length;
        // Cleared before sending, so one request gives one image however many touches follow.
        s->image_waiting_length = 0;
        sensor_send_image(s, length);
    }
    sensor_protocol* p = s->mode == SENSOR_MODE_UPDATE ? &s->update : &s->channel;
    if (p->touched)
        p->touched(p->ctx, s);
}

void sensor_lift(sensor* s)
{
    sensor_entry entry(s);
    s->touching = false;
}

bool sensor_touching(sensor* s)
{
    sensor_entry entry(s);
    return s->touching;
}

bool sensor_capture_frames(sensor* s, int count, uint8_t* out, size_t capacity)
{
    sensor_entry entry(s);
    // Refuses before writing anything: without a finger, for a count of zero or less, or when the
    // buffer cannot hold the full set of frames.
    if (!s->touching || count <= 0 || capacity < static_cast<size_t>(count) * sensor_frame_bytes(s))
        return false;
    sensor_make_frames(s, count, out);
    return true;
}

uint32_t sensor_register(sensor* s, uint32_t address)
{
    sensor_entry entry(s);
    auto r = s->registers.find(address);
    return r == s->registers.end() ? 0 : r->second;
}

uint8_t sensor_calibration(sensor* s)
{
    sensor_entry entry(s);
    return s->calibration;
}

void sensor_set_switches(sensor* s, uint8_t mask)
{
    sensor_entry entry(s);
    s->switches = mask;
}

void sensor_set_channel_protocol(sensor* s, const sensor_protocol* protocol)
{
    sensor_entry entry(s);
    s->channel = protocol ? *protocol : sensor_protocol{};
}

void sensor_set_update_protocol(sensor* s, const sensor_protocol* protocol)
{
    sensor_entry entry(s);
    s->update = protocol ? *protocol : sensor_protocol{};
}
