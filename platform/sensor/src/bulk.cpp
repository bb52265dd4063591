// The bulk endpoints and the USB packet rules of the IN endpoint.
#include <algorithm>
#include <cstring>

#include "sensor_internal.h"

namespace {

// Pairs answers cut into packets with the reads the host has submitted, and hands host writes to
// the protocol of the current mode. sensor_send_locked fills in_packets and sensor_bulk_in_submit
// fills in_reads; both then run sensor_pump_in, so whichever side comes second moves the data.
// Queued reads are served from the front, one at a time. Both submit functions look for a matching
// fault first, since it can end, hold or shorten the transfer.
void copy_bytes(uint8_t* to, const std::vector<uint8_t>& from, uint32_t count)
{
    // A zero-length packet has an empty vector, whose data() may be null, and memcpy needs valid
    // pointers even for zero bytes.
    if (count)
        memcpy(to, from.data(), count);
}

sensor_protocol* active_protocol(sensor* s) { return s->mode == SENSOR_MODE_UPDATE ? &s->update : &s->channel; }

// Stops at the first packet of another answer, so answers queued behind this one survive.
void drop_answer(sensor* s, uint32_t answer)
{
    while (!s->in_packets.empty() && s->in_packets.front().answer == answer)
        s->in_packets.pop_front();
}

// Moves packets into the head read until it ends; true when it ended.
bool serve_head(sensor* s)
{
    held_transfer& r = s->in_reads.front();
    kv_usb_transfer* t = r.transfer;
    const uint16_t max_packet = sensor_max_packet(s);
    while (!s->in_packets.empty()) {
        in_packet& p = s->in_packets.front();
        uint32_t room = t->length - t->actual;
        // Copied because p dangles once its packet is popped, while the number is still needed
        // afterwards.
        uint32_t answer = p.answer;
        // A limit of 0 means none. With limit 100 and 64-byte packets, the first packet fits whole
        // and the second is cut to 36 bytes.
        if (r.limit && p.bytes.size() > r.limit - t->actual) {
            // Short-read fault: the device cuts the answer short.
            uint32_t take = r.limit - t->actual;
            copy_bytes(t->buffer + t->actual, p.bytes, take);
            t->actual += take;
            drop_answer(s, answer);
            sensor_finish(s, t, STATUS_SUCCESS, USBD_STATUS_SUCCESS, t->actual);
            return true;
        }
        // A 5-byte read that meets a 64-byte packet gets 5 bytes and loses the other 59; later
        // packets of the same answer stay queued for the next read.
        if (p.bytes.size() > room) {
            // A packet that does not fit: the bytes that fit arrive, the
            // transfer fails and the rest of the packet is lost.
            copy_bytes(t->buffer + t->actual, p.bytes, room);
            t->actual += room;
            s->in_packets.pop_front();
            sensor_finish(s, t, STATUS_DATA_OVERRUN, USBD_STATUS_DATA_OVERRUN, t->actual);
            return true;
        }
        uint32_t size = static_cast<uint32_t>(p.bytes.size());
        copy_bytes(t->buffer + t->actual, p.bytes, size);
        t->actual += size;
        s->in_packets.pop_front();
        bool short_packet = size < max_packet;
        bool full = t->actual == t->length;
        // Left in the queue, the closing packet would end the next read with zero bytes.
        if (!short_packet && full && !s->in_packets.empty() && s->in_packets.front().closing_zlp &&
            s->in_packets.front().answer == answer)
            s->in_packets.pop_front(); // the read ended with the answer; no ZLP needed
        if (short_packet || full) {
            NTSTATUS status = r.overrun ? STATUS_DATA_OVERRUN : STATUS_SUCCESS;
            sensor_finish(s, t, status, r.overrun ? USBD_STATUS_DATA_OVERRUN : USBD_STATUS_SUCCESS, t->actual);
            return true;
        }
    }
    return false;
}

} // namespace

void sensor_pump_in(sensor* s)
{
    while (!s->in_reads.empty()) {
        held_transfer& head = s->in_reads.front();
        if (head.silent || head.due > sensor_clock::now())
            return; // a read that is never or not yet answered holds the endpoint
        if (!serve_head(s))
            return;
        // Popped only now because serve_head works on a reference to this entry.
        s->in_reads.pop_front();
    }
}

void sensor_send_locked(sensor* s, const uint8_t* data, uint32_t length)
{
    const uint16_t max_packet = sensor_max_packet(s);
    uint32_t answer = s->next_answer++;
    uint32_t offset = 0;
    // Runs at least once, so an empty answer still queues one empty packet, which ends a read.
    do {
        uint32_t size = std::min<uint32_t>(max_packet, length - offset);
        in_packet p;
        p.bytes.assign(data + offset, data + offset + size);
        p.answer = answer;
        p.closing_zlp = false;
        s->in_packets.push_back(std::move(p));
        offset += size;
    } while (offset < length);
    // With 64-byte packets, 130 bytes go as 64, 64 and 2, the last being short; 128 bytes go as 64
    // and 64 and need the empty packet to mark the end.
    if (length > 0 && length % max_packet == 0)
        s->in_packets.push_back({{}, answer, true});
    sensor_pump_in(s);
}

void sensor_bulk_in_submit(sensor* s, kv_usb_transfer* t)
{
    const sensor_fault* fault = sensor_match_fault(s, SENSOR_STEP_BULK_IN, 0);
    sensor_log_step(s, SENSOR_STEP_BULK_IN, t, fault != nullptr);
    if (fault && fault->kind == SENSOR_FAULT_REMOVAL) {
        // The transfer is not in in_reads yet, so it is finished here before the sensor detaches.
        sensor_finish(s, t, STATUS_NO_SUCH_DEVICE, USBD_STATUS_DEVICE_GONE, 0);
        sensor_detach_locked(s);
        return;
    }
    // The flag outlasts this transfer, so later reads stall too, even when no fault matches them.
    if (fault && fault->kind == SENSOR_FAULT_STALL)
        s->in_halted = true;
    if (s->in_halted) {
        sensor_finish(s, t, STATUS_UNSUCCESSFUL, USBD_STATUS_STALL_PID, 0);
        return;
    }
    held_transfer r{t, sensor_clock::now(), false, 0, false};
    if (fault && fault->kind == SENSOR_FAULT_NO_ANSWER)
        r.silent = true;
    if (fault && fault->kind == SENSOR_FAULT_TIMEOUT) {
        // While this read is at the front, the reads behind it wait as well, even if packets are
        // queued.
        r.due += std::chrono::milliseconds(fault->param);
        s->wake.notify_all();
    }
    if (fault && fault->kind == SENSOR_FAULT_SHORT_READ)
        r.limit = fault->param;
    // Handled apart because serve_head would take a limit of 0 as no limit.
    if (fault && fault->kind == SENSOR_FAULT_SHORT_READ && fault->param == 0) {
        sensor_finish(s, t, STATUS_SUCCESS, USBD_STATUS_SUCCESS, 0); // a zero-length packet
        return;
    }
    r.overrun = fault && fault->kind == SENSOR_FAULT_OVERRUN;
    s->in_reads.push_back(r);
    sensor_pump_in(s);
}

void sensor_bulk_out_submit(sensor* s, kv_usb_transfer* t)
{
    const sensor_fault* fault = sensor_match_fault(s, SENSOR_STEP_BULK_OUT, 0);
    sensor_log_step(s, SENSOR_STEP_BULK_OUT, t, fault != nullptr);
    // The value without a fault is only a filler: each test of kind also checks fault.
    sensor_fault_kind kind = fault ? fault->kind : SENSOR_FAULT_OVERRUN;
    if (fault && kind == SENSOR_FAULT_REMOVAL) {
        sensor_finish(s, t, STATUS_NO_SUCH_DEVICE, USBD_STATUS_DEVICE_GONE, 0);
        sensor_detach_locked(s);
        return;
    }
    if (fault && kind == SENSOR_FAULT_STALL)
        s->out_halted = true;
    if (s->out_halted) {
        sensor_finish(s, t, STATUS_UNSUCCESSFUL, USBD_STATUS_STALL_PID, 0);
        return;
    }
    // The protocol does not see the data of a write that is never answered.
    if (fault && kind == SENSOR_FAULT_NO_ANSWER) {
        s->held.push_back({t, sensor_clock::now(), true, 0, false});
        return;
    }
    uint32_t taken = t->length;
    if (fault && kind == SENSOR_FAULT_SHORT_READ)
        taken = std::min(taken, fault->param);
    sensor_protocol* p = active_protocol(s);
    // Runs before the write completes, so an answer the protocol sends from here can complete a
    // waiting read first.
    if (p->bulk_out && taken)
        p->bulk_out(p->ctx, s, t->buffer, taken);
    // Only the completion is late: the protocol already has the data, and the result is stored in
    // the transfer before it is parked.
    if (fault && kind == SENSOR_FAULT_TIMEOUT) {
        t->status = STATUS_SUCCESS;
        t->usbd_status = USBD_STATUS_SUCCESS;
        t->actual = taken;
        s->held.push_back({t, sensor_clock::now() + std::chrono::milliseconds(fault->param), false, 0, false});
        s->wake.notify_all();
        return;
    }
    sensor_finish(s, t, STATUS_SUCCESS, USBD_STATUS_SUCCESS, taken);
}

void sensor_send(sensor* s, const uint8_t* data, uint32_t length)
{
    sensor_entry entry(s);
    // Without s->current the answer is dropped, not kept for later.
    if (s->current)
        sensor_send_locked(s, data, length);
}

uint16_t sensor_packet_size(sensor* s)
{
    sensor_entry entry(s);
    return sensor_max_packet(s);
}
