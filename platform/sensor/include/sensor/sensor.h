// The simulated USB touch fingerprint sensor, as a peer on the USB bus
// (platform/usb_bus.h).
//
// Normal mode: one interface with a bulk IN (0x81), a bulk OUT (0x02) and an
// interrupt IN (0x83) endpoint, the vendor command set of the sensor on the
// default control pipe, frames from a finger source. Firmware-update mode:
// interface 0 holds only the interrupt endpoint and interface 1 the two bulk
// endpoints; control requests and bulk traffic go to the update protocol.
//
// USB packet rules of the bulk IN endpoint: the device sends each answer as
// packets of the endpoint's maximum packet size, the last one short. A read
// ends when its length is reached or when a short packet arrives (a
// zero-length packet closes an answer whose length is a multiple of the
// packet size when the read asks for more than the answer). A packet larger
// than the room left in the read is an overrun (STATUS_DATA_OVERRUN). A
// transfer longer than 65,536 bytes never reaches the device
// (STATUS_INVALID_PARAMETER).
//
// Threads: transfers may be submitted and cancelled from any thread. The
// sensor completes them from the submitting thread (after it has let go of
// its own lock) or from its worker thread; hub notifications (arrival,
// departure, remote wake) always come from the worker thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/usb_bus.h"

struct sensor;

// ---- Vendor commands (bRequest of a vendor control transfer) -------------------
enum sensor_command : uint8_t {
    SENSOR_CMD_WRITE_REG = 0x01,              // out 8: address, value
    SENSOR_CMD_READ_REG = 0x02,               // out 4: address; then in 4: value
    SENSOR_CMD_GET_WHOLE_IMAGE = 0x10,        // out 2: length; image on bulk IN after a touch
    SENSOR_CMD_DETECT_FINGER = 0x11,          // in 1: 0 no finger, 1 finger
    SENSOR_CMD_PRESET_DETECT_ARG = 0x13,      // in 4: detection armed
    SENSOR_CMD_GET_SENSOR_INFO = 0x14,        // in 16: width, height, dpi, type at byte 12
    SENSOR_CMD_RESET = 0x17,                  // in n: zeros
    SENSOR_CMD_JUMP_TO_IAP = 0x18,            // in 4: then restarts in firmware-update mode
    SENSOR_CMD_CHECK_AVAILABLE = 0x19,        // in 1: 0xAA when available
    SENSOR_CMD_CHECK_READY = 0x1A,            // in 1: 0xAA when ready
    SENSOR_CMD_GET_FW_VERSION = 0x1B,         // in 4 (or 2): version bytes
    SENSOR_CMD_CANCEL_CAPTURE = 0x1C,         // in 1: 0 once the capture has stopped
    SENSOR_CMD_COMPLETE_CAPTURE = 0x1D,       // in 1: 0
    SENSOR_CMD_SET_CALIBRATION = 0x1F,        // out 1
    SENSOR_CMD_GET_MODULE_INFO = 0x20,        // out 2: length; module text on bulk IN
    SENSOR_CMD_GET_CAPTURE_TIME = 0x21,       // in 4: milliseconds of the last capture
    SENSOR_CMD_TURN_ON_TLS = 0x22,            // channel protocol
    SENSOR_CMD_REQUEST_CRYPT_IMAGE = 0x24,    // channel protocol
    SENSOR_CMD_REQUEST_CRYPT_REMAINDER = 0x25, // channel protocol
    SENSOR_CMD_GET_WHOLE_IMAGE_NO_DETECT = 0x26, // out 2: length; image on bulk IN at once
    SENSOR_CMD_SEND_KEY_IDENTIFIER = 0x27,    // channel protocol
    // Board requests of the USB utility codes.
    SENSOR_REQ_GET_SEVEN_SEGMENT = 0xD4,      // in 1
    SENSOR_REQ_GET_SWITCHES = 0xD6,           // in 1
    SENSOR_REQ_GET_BAR_GRAPH = 0xD7,          // in 1
    SENSOR_REQ_SET_BAR_GRAPH = 0xD8,          // out 1
    SENSOR_REQ_REENUMERATE = 0xDA,            // out 0: leaves the bus and arrives again
    SENSOR_REQ_SET_SEVEN_SEGMENT = 0xDB,      // out 1
};

constexpr uint8_t kSensorBulkIn = 0x81;
constexpr uint8_t kSensorBulkOut = 0x02;
constexpr uint8_t kSensorInterruptIn = 0x83;
constexpr uint8_t kSensorAnswerOk = 0xAA; // availability and readiness

enum sensor_mode { SENSOR_MODE_NORMAL, SENSOR_MODE_UPDATE };

// ---- Finger source --------------------------------------------------------------
// Produces the frames of one capture: `count` frames of width x height 8-bit
// grey pixels, one after another. `touch` counts the touches since the
// sensor was made (1 for the first) and `capture` the captures within this
// touch (0 for the first). Returns false when it cannot; the sensor then
// sends blank frames.
struct sensor_frame_source {
    bool (*frames)(void* ctx, uint32_t touch, uint32_t capture, int count, uint8_t* out, uint16_t width,
                   uint16_t height);
    void* ctx;
};

// ---- Protocols plugged into the sensor -------------------------------------------
// The secure channel (normal mode) and the firmware update (update mode) are
// protocols of their own; the sensor hands them their traffic through this
// record. Members may be null. They are called with the sensor's lock held
// and may call the sensor_* functions below (the lock is recursive), but must
// not block.
struct sensor_protocol {
    // A control request that the sensor core does not answer itself: in normal
    // mode the channel commands 0x22, 0x24, 0x25 and 0x27, in update mode every
    // request. `data` holds the OUT payload, or takes the IN answer (room for
    // setup->wLength bytes; set *answered). Returning false stalls the request.
    bool (*control)(void* ctx, sensor* s, const kv_usb_setup* setup, uint8_t* data, uint32_t* answered);
    // One bulk OUT transfer.
    void (*bulk_out)(void* ctx, sensor* s, const uint8_t* data, uint32_t length);
    // A finger touched the sensor.
    void (*touched)(void* ctx, sensor* s);
    // A pipe or port reset, or the device left the bus: session state is gone.
    void (*reset)(void* ctx, sensor* s);
    void* ctx;
};

// ---- Faults ---------------------------------------------------------------------
// A fault row applies to the n-th transfer (step) that matches it.
enum sensor_step { SENSOR_STEP_CONTROL, SENSOR_STEP_BULK_IN, SENSOR_STEP_BULK_OUT, SENSOR_STEP_ANY };
enum sensor_fault_kind {
    // Control: the request is refused (STATUS_UNSUCCESSFUL, USBD_STATUS_STALL_PID)
    // and not carried out. Bulk: the endpoint halts; this and every later
    // transfer on it stall until the pipe is reset.
    SENSOR_FAULT_STALL,
    // The answer comes `param` milliseconds late (a host time-out shorter than
    // that ends the transfer first).
    SENSOR_FAULT_TIMEOUT,
    // IN: the device ends the transfer after `param` bytes with a short packet
    // (the rest of that answer is lost). OUT: the device takes `param` bytes.
    SENSOR_FAULT_SHORT_READ,
    // IN: the device sends more than the host asked for: STATUS_DATA_OVERRUN
    // with the bytes that fitted (control: the whole wLength).
    SENSOR_FAULT_OVERRUN,
    // The device never answers; only a cancel, a reset or removal ends it.
    SENSOR_FAULT_NO_ANSWER,
    // The device leaves the bus at this step (STATUS_NO_SUCH_DEVICE).
    SENSOR_FAULT_REMOVAL,
};

struct sensor_fault {
    sensor_step step;
    int request;      // control: bRequest to match, -1 for any; ignored for bulk
    int occurrence;   // 1 = the first matching transfer; 0 = every one
    sensor_fault_kind kind;
    uint32_t param;
};

// ---- What the sensor saw ---------------------------------------------------------
struct sensor_log_entry {
    sensor_step step;
    uint8_t endpoint;
    kv_usb_setup setup; // control only
    uint32_t length;    // bytes asked for (IN) or written (OUT)
    uint8_t data[16];   // the first OUT bytes (control or bulk)
    uint32_t data_length;
    bool faulted;       // a fault row applied
};

// ---- Configuration ----------------------------------------------------------------
struct sensor_config {
    uint16_t width;        // pixels per row
    uint16_t height;       // rows
    uint16_t dpi;
    uint8_t sensor_type;   // byte 12 of the sensor information
    uint8_t fw_version[4]; // as sent by GET_FW_VERSION, byte 0 first
    uint16_t vendor_id;
    uint16_t product_id;        // normal mode
    uint16_t update_product_id; // firmware-update mode
    bool high_speed;       // bulk packets of 512 bytes instead of 64
    bool remote_wake;
    bool self_powered;
    bool available;        // answer 0xAA to CHECK_AVAILABLE
    bool ready;            // answer 0xAA to CHECK_READY
    uint32_t cancel_busy_polls; // CANCEL_CAPTURE answers 1 this many times before 0
    uint32_t frame_time_ms;     // capture time = frames x this
    uint32_t reenumerate_delay_ms; // between leaving the bus and arriving again
    const char* module_info;    // text of GET_MODULE_INFO (copied)
    const char* manufacturer;   // string descriptors (copied)
    const char* product;
    const char* serial;
    // Replaces the configuration descriptor of normal mode (null: the built-in one).
    const uint8_t* config_override;
    uint32_t config_override_length;
};

// The sensor as shipped: 64 x 80 at 508 dpi, firmware 2.0.4.0, remote wake.
sensor_config sensor_default_config(void);

// ---- Life and bus ----------------------------------------------------------------
sensor* sensor_create(const sensor_config* config);
// Fails every transfer still pending with STATUS_NO_SUCH_DEVICE and stops the
// worker. Call sensor_unplug first when a host is attached.
void sensor_destroy(sensor* s);

// Plugs the sensor into a hub: the host learns of it through hub.arrived.
void sensor_plug(sensor* s, const kv_usb_hub* hub);
// Pulls the sensor out: pending transfers fail with STATUS_NO_SUCH_DEVICE,
// hub.departed follows. Waits until the hub has been told.
void sensor_unplug(sensor* s);
// Leaves the bus and arrives again (after reenumerate_delay_ms) in `mode`.
void sensor_reenumerate(sensor* s, sensor_mode mode);
sensor_mode sensor_current_mode(sensor* s);
// The firmware version GET_FW_VERSION reports from now on (byte 0 first).
void sensor_set_fw_version(sensor* s, const uint8_t version[4]);
// True while the sensor is on the bus.
bool sensor_present(sensor* s);
// Bulk IN reads the sensor holds, waiting for data (tests wait for a read
// to reach the pipe before they act on it).
uint32_t sensor_waiting_reads(sensor* s);
// Waits until the worker has delivered every hub notification and delayed
// answer that is due (tests use it to reach a quiet point).
void sensor_settle(sensor* s);

// ---- The finger -------------------------------------------------------------------
// Lays a finger on the sensor; its frames come from `source` (copied; null
// for blank frames). Signals remote wake when the port is suspended and armed.
void sensor_touch(sensor* s, const sensor_frame_source* source);
void sensor_lift(sensor* s);
bool sensor_touching(sensor* s);

// ---- Faults and observation --------------------------------------------------------
void sensor_add_fault(sensor* s, const sensor_fault* fault);
void sensor_clear_faults(sensor* s);
// Copies up to `capacity` log entries from the start; returns how many there are.
size_t sensor_log(sensor* s, sensor_log_entry* out, size_t capacity);
void sensor_clear_log(sensor* s);
uint32_t sensor_register(sensor* s, uint32_t address);
uint8_t sensor_calibration(sensor* s);
bool sensor_suspended(sensor* s);
void sensor_set_switches(sensor* s, uint8_t mask);

// ---- For the plugged-in protocols ------------------------------------------------------
void sensor_set_channel_protocol(sensor* s, const sensor_protocol* protocol);
void sensor_set_update_protocol(sensor* s, const sensor_protocol* protocol);
// Queues one answer on the bulk IN endpoint (see the packet rules above).
void sensor_send(sensor* s, const uint8_t* data, uint32_t length);
// Takes `count` frames of the finger on the sensor into `out` (width x height
// each) and records the capture time. False when no finger touches.
bool sensor_capture_frames(sensor* s, int count, uint8_t* out, size_t capacity);
uint16_t sensor_packet_size(sensor* s);
