// State of the simulated sensor, shared by its source files.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sensor/sensor.h"

using sensor_clock = std::chrono::steady_clock;

// One enumeration of the sensor on the bus (the kv_usb_device's `device`).
struct sensor_connection {
    sensor* owner;
    uint32_t generation;
    sensor_mode mode;
    bool present;
};

// A transfer the sensor holds instead of completing it at once.
struct held_transfer {
    kv_usb_transfer* transfer;
    sensor_clock::time_point due; // delayed answers and late bulk reads
    bool silent;                  // never answered (fault)
    // Bulk IN reads: the fault that shapes this read.
    uint32_t limit;               // short read: the read ends after this many bytes
    bool overrun;                 // the read ends with an overrun
};

// One USB packet queued on the bulk IN endpoint.
struct in_packet {
    std::vector<uint8_t> bytes;
    uint32_t answer;   // which answer the packet belongs to
    // A zero-length packet that closes an answer whose length is a multiple
    // of the packet size; dropped when the read before it ended by its length.
    bool closing_zlp;
};

struct fault_row {
    sensor_fault fault;
    int matched; // transfers that matched so far
};

// Arrivals, departures and remote wake go to the hub from the worker thread.
struct hub_event {
    enum kind { arrived, departed, remote_wake } what;
    kv_usb_device device;
};

struct timed_attach {
    sensor_clock::time_point due;
    sensor_mode mode;
};

struct sensor {
    sensor_config config;
    std::string module_info, manufacturer, product, serial;
    std::vector<uint8_t> config_override;

    // Recursive: the plugged-in protocols call back into the sensor while it
    // hands them traffic under this lock.
    std::recursive_mutex lock;
    std::condition_variable_any wake; // the worker's wake-up and the settle waiters
    std::thread worker;
    bool stopping = false;
    int depth = 0;                              // nesting of entry points holding the lock
    std::vector<kv_usb_transfer*> finished;     // completed after the lock is let go

    // Bus.
    kv_usb_hub hub{};
    bool hub_set = false;
    std::vector<std::unique_ptr<sensor_connection>> connections; // kept until destroy
    sensor_connection* current = nullptr;
    sensor_mode mode = SENSOR_MODE_NORMAL;
    bool suspended = false;
    bool wake_armed = false;
    std::deque<hub_event> hub_events;
    uint64_t hub_events_posted = 0;
    uint64_t hub_events_delivered = 0;
    std::vector<timed_attach> attaches;

    // Endpoints.
    std::deque<held_transfer> in_reads;   // bulk IN reads in order; the head receives
    std::deque<in_packet> in_packets;
    uint32_t next_answer = 1;
    bool in_halted = false;
    bool out_halted = false;
    std::vector<held_transfer> held;      // delayed or silent control and bulk OUT transfers
    std::vector<kv_usb_transfer*> interrupt_reads; // the interrupt endpoint never sends

    // Firmware state.
    std::map<uint32_t, uint32_t> registers;
    uint32_t read_address = 0;
    uint8_t calibration = 0;
    uint8_t bar_graph = 0, seven_segment = 0, switches = 0;
    uint32_t capture_time_ms = 0;
    bool capture_armed = false;       // PRESET_DETECT_ARG seen, capture not completed
    uint32_t cancel_busy_left = 0;
    uint32_t image_waiting_length = 0; // GET_WHOLE_IMAGE waiting for a touch (0: none)

    // The finger.
    bool touching = false;
    bool has_source = false;
    sensor_frame_source source{};
    uint32_t touches = 0;
    uint32_t captures_in_touch = 0;
    uint32_t blank_seed = 0x2545F491u;

    // Faults, log, protocols.
    std::vector<fault_row> faults;
    std::vector<sensor_log_entry> log;
    sensor_protocol channel{};
    sensor_protocol update{};
};

// Every entry point holds the lock through this guard; the outermost one
// completes the transfers that finished, after letting go of the lock, so a
// completion callback may call straight back into the sensor.
struct sensor_entry {
    explicit sensor_entry(sensor* s);
    ~sensor_entry();
    sensor_entry(const sensor_entry&) = delete;
    sensor_entry& operator=(const sensor_entry&) = delete;
    sensor* s;
};

// ---- bus.cpp ----
void sensor_finish(sensor* s, kv_usb_transfer* t, NTSTATUS status, uint32_t usbd, uint32_t actual);
void sensor_post_hub_event(sensor* s, hub_event::kind what, sensor_connection* c);
// Leaves the bus: every held transfer fails, the hub is told.
void sensor_detach_locked(sensor* s);
void sensor_schedule_attach(sensor* s, sensor_mode mode, uint32_t delay_ms);
void sensor_reset_endpoints_locked(sensor* s, bool in, bool out);
extern const kv_usb_device_ops g_sensor_usb_ops;

// ---- faults.cpp ----
// The fault that applies to this step, or null; counts the match.
const sensor_fault* sensor_match_fault(sensor* s, sensor_step step, uint8_t request);
void sensor_log_step(sensor* s, sensor_step step, const kv_usb_transfer* t, bool faulted);

// ---- descriptors.cpp ----
void sensor_device_descriptor(const sensor* s, sensor_mode mode, USB_DEVICE_DESCRIPTOR* out);
std::vector<uint8_t> sensor_config_descriptor(const sensor* s, sensor_mode mode);
uint16_t sensor_max_packet(const sensor* s);

// ---- control.cpp ----
void sensor_control_submit(sensor* s, kv_usb_transfer* t);

// ---- bulk.cpp ----
void sensor_bulk_in_submit(sensor* s, kv_usb_transfer* t);
void sensor_bulk_out_submit(sensor* s, kv_usb_transfer* t);
// Hands queued packets to waiting reads.
void sensor_pump_in(sensor* s);
void sensor_send_locked(sensor* s, const uint8_t* data, uint32_t length);

// ---- finger.cpp ----
// Frames of one capture (finger frames, or blank ones without a finger).
void sensor_make_frames(sensor* s, int count, uint8_t* out);
uint32_t sensor_frame_bytes(const sensor* s);
// Sends `length` bytes of image on the bulk IN endpoint at once.
void sensor_send_image(sensor* s, uint32_t length);
