// Vendor control requests: the sensor command set and the board requests.
#include <algorithm>
#include <cstring>

#include "sensor_internal.h"

namespace {

// Answers control transfers on endpoint 0. sensor_control_submit looks up a scripted fault, logs
// the transfer, lets execute carry out the request, then finishes the transfer or parks it with
// hold. execute puts IN answers in a small `answer` that is copied to the host's buffer
// afterwards, and returns false to stall. In update mode vendor requests go to the update plug-in;
// in normal mode a few go to the channel plug-in. Images and the module text leave through the
// bulk endpoint instead. The caller holds the sensor's lock.
uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

void put32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// An IN answer: what the sensor would send, cut to what the host asked for.
struct answer {
    uint8_t bytes[64];
    uint32_t length;
};

// Cuts the answer to 64 bytes and returns true so a command can return it directly. The cut to the
// host's buffer comes later, in sensor_control_submit.
bool reply(answer* a, const uint8_t* bytes, uint32_t length)
{
    a->length = std::min<uint32_t>(length, sizeof a->bytes);
    memcpy(a->bytes, bytes, a->length);
    return true;
}

bool reply_byte(answer* a, uint8_t value) { return reply(a, &value, 1); }

// Commands that read the host's data stage: true when it is long enough.
bool out_needs(const kv_usb_setup& setup, uint32_t bytes) { return !(setup.bmRequestType & USB_DIR_IN) && setup.wLength >= bytes; }
bool is_in(const kv_usb_setup& setup) { return (setup.bmRequestType & USB_DIR_IN) != 0; }

bool capture_image_command(sensor* s, const kv_usb_setup& setup, const uint8_t* data, bool detect)
{
    if (!out_needs(setup, 2))
        return false;
    // Low byte first: 00 14 asks for 0x1400, or 5120 bytes, which is one 64x80 frame.
    uint32_t length = le16(data);
    // A new image answer replaces one still waiting for a touch.
    s->image_waiting_length = 0;
    // Without a finger the detecting form still succeeds at once. The length is remembered and
    // sensor_touch sends the image; a remembered length of 0 means nothing is waiting.
    if (!detect || s->touching)
        sensor_send_image(s, length);
    else
        s->image_waiting_length = length;
    return true;
}

// Passes a request to a plug-in, and stalls it if none is set. For IN the plug-in writes to a
// zeroed 64-byte buffer and the reported count is cut to wLength; for OUT it reads the host's data
// and the count is ignored.
bool protocol_request(sensor* s, sensor_protocol* p, const kv_usb_setup& setup, uint8_t* data, answer* a)
{
    if (!p->control)
        return false;
    uint32_t answered = 0;
    uint8_t buffer[64] = {};
    if (is_in(setup)) {
        if (!p->control(p->ctx, s, &setup, buffer, &answered))
            return false;
        return reply(a, buffer, std::min<uint32_t>(answered, setup.wLength));
    }
    return p->control(p->ctx, s, &setup, data, &answered);
}

// Carries out one request. IN answers go to `a`; false stalls the request.
bool execute(sensor* s, const kv_usb_setup& setup, uint8_t* data, answer* a)
{
    // Bits 5 and 6 hold the request type: 0xC0 masks to 0x40, vendor, while a standard request
    // such as 0x80 masks to 0 and stalls.
    if ((setup.bmRequestType & 0x60) != USB_TYPE_VENDOR)
        return false;
    // Decided before the command switch, so in update mode the plug-in also gets numbers that are
    // sensor commands in normal mode.
    if (s->mode == SENSOR_MODE_UPDATE)
        return protocol_request(s, &s->update, setup, data, a);
    const sensor_config& c = s->config;
    switch (setup.bRequest) {
    case SENSOR_CMD_WRITE_REG:
        if (!out_needs(setup, 8))
            return false;
        s->registers[le32(data)] = le32(data + 4);
        return true;
    // A read takes two requests: OUT stores the address, IN returns its value. The address stays
    // set, so repeated INs read the same register. One never written reads as 0.
    case SENSOR_CMD_READ_REG: {
        if (!is_in(setup)) {
            if (!out_needs(setup, 4))
                return false;
            s->read_address = le32(data);
            return true;
        }
        uint8_t value[4];
        auto r = s->registers.find(s->read_address);
        put32(value, r == s->registers.end() ? 0 : r->second);
        return reply(a, value, 4);
    }
    case SENSOR_CMD_GET_WHOLE_IMAGE:
        return capture_image_command(s, setup, data, true);
    case SENSOR_CMD_GET_WHOLE_IMAGE_NO_DETECT:
        return capture_image_command(s, setup, data, false);
    case SENSOR_CMD_DETECT_FINGER:
        return is_in(setup) && reply_byte(a, s->touching ? 1 : 0);
    case SENSOR_CMD_PRESET_DETECT_ARG: {
        if (!is_in(setup))
            return false;
        s->capture_armed = true;
        // Reloaded on each arming. With a setting of 2, the next two cancels answer busy and the
        // third answers 0 and disarms.
        s->cancel_busy_left = c.cancel_busy_polls;
        const uint8_t armed[4] = {0x01, 0x00, 0x00, 0x00};
        return reply(a, armed, 4);
    }
    case SENSOR_CMD_GET_SENSOR_INFO: {
        if (!is_in(setup))
            return false;
        // Little-endian fields: width at 0, height at 4, dpi at 8 and the sensor type at 12; the
        // rest stay zero. A dpi of 508 is 0x01FC, sent as FC 01.
        uint8_t info[16] = {};
        put32(info, c.width);
        put32(info + 4, c.height);
        info[8] = static_cast<uint8_t>(c.dpi);
        info[9] = static_cast<uint8_t>(c.dpi >> 8);
        info[12] = c.sensor_type;
        return reply(a, info, 16);
    }
    case SENSOR_CMD_RESET: {
        if (!is_in(setup))
            return false;
        s->capture_armed = false;
        s->image_waiting_length = 0;
        const uint8_t zeros[64] = {};
        return reply(a, zeros, setup.wLength);
    }
    case SENSOR_CMD_JUMP_TO_IAP: {
        if (!is_in(setup))
            return false;
        // The answer goes out first; then the firmware restarts in update mode.
        sensor_detach_locked(s);
        sensor_schedule_attach(s, SENSOR_MODE_UPDATE, c.reenumerate_delay_ms);
        // This request is in no waiting list, so the detach did not fail it, and it still
        // completes with these four zeros.
        const uint8_t zeros[4] = {};
        return reply(a, zeros, 4);
    }
    case SENSOR_CMD_CHECK_AVAILABLE:
        return is_in(setup) && reply_byte(a, c.available ? kSensorAnswerOk : 0x00);
    case SENSOR_CMD_CHECK_READY:
        return is_in(setup) && reply_byte(a, c.ready ? kSensorAnswerOk : 0x00);
    case SENSOR_CMD_GET_FW_VERSION:
        return is_in(setup) && reply(a, c.fw_version, 4);
    case SENSOR_CMD_CANCEL_CAPTURE: {
        if (!is_in(setup))
            return false;
        s->image_waiting_length = 0;
        // The busy answer is taken before the count drops. The capture stays armed until a cancel
        // finds the count at zero.
        uint8_t busy = s->cancel_busy_left > 0 ? 1 : 0;
        if (busy)
            s->cancel_busy_left--;
        else
            s->capture_armed = false;
        return reply_byte(a, busy);
    }
    case SENSOR_CMD_COMPLETE_CAPTURE:
        if (!is_in(setup))
            return false;
        s->capture_armed = false;
        return reply_byte(a, 0);
    case SENSOR_CMD_SET_CALIBRATION:
        if (!out_needs(setup, 1))
            return false;
        s->calibration = data[0];
        return true;
    case SENSOR_CMD_GET_MODULE_INFO: {
        // Exactly the 16-bit length, and at least one byte asked for: there
        // is no empty answer to send.
        if (!out_needs(setup, 2) || setup.wLength != 2 || le16(data) == 0)
            return false;
        // The text is padded with zeros or cut to the length asked for: the default 37 characters
        // in a 64-byte request leave 27 zeros. It goes out as bulk data, while the control request
        // itself returns nothing.
        std::vector<uint8_t> text(le16(data), 0);
        memcpy(text.data(), s->module_info.data(), std::min(text.size(), s->module_info.size()));
        sensor_send_locked(s, text.data(), static_cast<uint32_t>(text.size()));
        return true;
    }
    case SENSOR_CMD_GET_CAPTURE_TIME: {
        if (!is_in(setup))
            return false;
        uint8_t value[4];
        put32(value, s->capture_time_ms);
        return reply(a, value, 4);
    }
    case SENSOR_CMD_TURN_ON_TLS:
    case SENSOR_CMD_REQUEST_CRYPT_IMAGE:
    case SENSOR_CMD_REQUEST_CRYPT_REMAINDER:
    case SENSOR_CMD_SEND_KEY_IDENTIFIER:
        return protocol_request(s, &s->channel, setup, data, a);
    case SENSOR_REQ_GET_SEVEN_SEGMENT:
        return is_in(setup) && reply_byte(a, s->seven_segment);
    case SENSOR_REQ_GET_SWITCHES:
        return is_in(setup) && reply_byte(a, s->switches);
    case SENSOR_REQ_GET_BAR_GRAPH:
        return is_in(setup) && reply_byte(a, s->bar_graph);
    case SENSOR_REQ_SET_BAR_GRAPH:
        if (!out_needs(setup, 1))
            return false;
        s->bar_graph = data[0];
        return true;
    case SENSOR_REQ_SET_SEVEN_SEGMENT:
        if (!out_needs(setup, 1))
            return false;
        s->seven_segment = data[0];
        return true;
    case SENSOR_REQ_REENUMERATE:
        if (is_in(setup))
            return false;
        sensor_detach_locked(s);
        sensor_schedule_attach(s, s->mode, c.reenumerate_delay_ms);
        return true;
    default:
        return false;
    }
}

// Parks a transfer for the worker. A silent one never comes due, so its delay has no effect. The
// notify makes the worker take the new deadline into account.
void hold(sensor* s, kv_usb_transfer* t, uint32_t delay_ms, bool silent)
{
    s->held.push_back({t, sensor_clock::now() + std::chrono::milliseconds(delay_ms), silent, 0, false});
    s->wake.notify_all();
}

} // namespace

void sensor_control_submit(sensor* s, kv_usb_transfer* t)
{
    const sensor_fault* fault = sensor_match_fault(s, SENSOR_STEP_CONTROL, t->setup.bRequest);
    sensor_log_step(s, SENSOR_STEP_CONTROL, t, fault != nullptr);
    // The value without a fault is a mere filler; each test below checks `fault` as well.
    sensor_fault_kind kind = fault ? fault->kind : SENSOR_FAULT_TIMEOUT;
    if (fault && kind == SENSOR_FAULT_STALL) {
        sensor_finish(s, t, STATUS_UNSUCCESSFUL, USBD_STATUS_STALL_PID, 0);
        return;
    }
    if (fault && kind == SENSOR_FAULT_REMOVAL) {
        sensor_finish(s, t, STATUS_NO_SUCH_DEVICE, USBD_STATUS_DEVICE_GONE, 0);
        sensor_detach_locked(s);
        return;
    }
    // Like a stall or a removal, this fault comes before execute, so the command leaves no effect
    // on the sensor. The later faults change only how a completed command is reported.
    if (fault && kind == SENSOR_FAULT_NO_ANSWER) {
        hold(s, t, 0, true);
        return;
    }
    answer a{};
    bool in = is_in(t->setup);
    // A request can disconnect the sensor while it runs, which the timeout test below must notice.
    bool present_before = s->current != nullptr;
    if (!execute(s, t->setup, t->buffer, &a)) {
        sensor_finish(s, t, STATUS_UNSUCCESSFUL, USBD_STATUS_STALL_PID, 0);
        return;
    }
    uint32_t actual = t->length;
    if (in) {
        actual = std::min(a.length, t->length);
        memcpy(t->buffer, a.bytes, actual);
    }
    NTSTATUS status = STATUS_SUCCESS;
    uint32_t usbd = USBD_STATUS_SUCCESS;
    // The fault can only shorten: with a parameter of 2 a 4-byte answer reports 2, while a
    // parameter of 10 changes nothing.
    if (fault && kind == SENSOR_FAULT_SHORT_READ && in)
        actual = std::min(actual, fault->param);
    if (fault && kind == SENSOR_FAULT_OVERRUN && in) {
        status = STATUS_DATA_OVERRUN;
        usbd = USBD_STATUS_DATA_OVERRUN;
        actual = t->length;
    }
    // If the request itself detached the sensor, the sweep of held transfers is already over.
    // Parking this one now would leave it waiting past the removal, so it is finished at once.
    if (fault && kind == SENSOR_FAULT_TIMEOUT && !(present_before && !s->current)) {
        t->status = status;
        t->usbd_status = usbd;
        t->actual = actual;
        hold(s, t, fault->param, false);
        return;
    }
    sensor_finish(s, t, status, usbd, actual);
}
