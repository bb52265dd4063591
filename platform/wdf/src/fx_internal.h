// Inside the driver framework stand-in: the records behind the handles, the
// one framework lock, the worker pool and the power thread of a device.
//
// Locking: one mutex (g_lock) guards every framework record. It is never
// held while a driver callback, a USB device operation or a caller's
// completion runs, so a callback may call back into the framework freely.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/win_deviceio.h"
#include "platform/win_module.h"
#include "wdf/wdf_host.h"

namespace fx {

extern std::mutex g_lock;
using guard = std::unique_lock<std::mutex>;
using steady = std::chrono::steady_clock;

// A rule broken by the driver: counted, remembered and printed.
void violation(const char* format, ...) __attribute__((format(printf, 1, 2)));

struct Host;
struct Devnode;
struct Device;
struct Queue;
struct Request;
struct Memory;

// ---- Objects --------------------------------------------------------------------
enum class Kind : uint32_t { driver = 1, device, queue, request, memory, waitlock, usb_device, usb_interface, usb_pipe };

struct ContextRecord {
    PCWDF_OBJECT_CONTEXT_TYPE_INFO type;
    void* data;
    PFN_WDF_OBJECT_CONTEXT_CLEANUP cleanup;
    PFN_WDF_OBJECT_CONTEXT_DESTROY destroy;
};

struct Object {
    Kind kind;
    int refs = 1; // the object's existence, plus references taken
    Object* parent = nullptr;
    std::vector<Object*> children;
    std::vector<ContextRecord> contexts;
    bool deleting = false;
    bool driver_deletable = false;
    // Kind-specific work at deletion, after the children, before the
    // cleanup callbacks; runs without the lock.
    void (*teardown)(Object*) = nullptr;
    void (*free_record)(Object*) = nullptr; // deletes the kind's record
    explicit Object(Kind k) : kind(k) {}
};
template <class T> void free_as(Object* o) { delete static_cast<T*>(o); }

// Adds a new object: contexts from the attributes, its parent (the
// attributes' parent, else `default_parent`), the live set. Lock held.
NTSTATUS add_object(Object* o, PWDF_OBJECT_ATTRIBUTES attributes, Object* default_parent);
// The same for objects that always belong to `owner` (queues, USB targets).
NTSTATUS add_object_owned(Object* o, PWDF_OBJECT_ATTRIBUTES attributes, Object* owner);
// The live object behind a handle, or null (with a violation). Lock held.
Object* lookup(void* handle, Kind kind);
Object* lookup_any(void* handle);
template <class T> T* lookup_as(void* handle, Kind kind) { return static_cast<T*>(lookup(handle, kind)); }
bool is_live(const Object* o);
// References; drop_locked returns true when the last one went, and the
// caller then calls destroy() once it has let go of the lock.
void retain(Object* o);
bool drop_locked(Object* o);
void drop(Object* o);   // lock not held
void destroy(Object* o); // lock not held
// Deletes an object and its children (lock not held).
void delete_object(Object* o);

// ---- Workers ---------------------------------------------------------------------------
// Threads for queue callbacks, completion routines and cancel routines. A
// new thread starts whenever no idle one is there, so a callback that
// blocks never starves another.
struct WorkerPool {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::function<void()>> items;
    std::vector<std::thread> threads;
    int idle = 0;
    bool stopping = false;
    void post(std::function<void()> item);
    void stop();
};

// ---- Memory and wait locks --------------------------------------------------------------
struct Memory : Object {
    BYTE* buffer = nullptr;
    size_t size = 0;
    bool owns = false;
    Memory() : Object(Kind::memory) {}
};
Memory* new_memory_locked(BYTE* buffer, size_t size, bool owns, Object* parent);
void free_memory(Object* o);
// Lets go of what a request was formatted with (its teardown).
void request_teardown(Object* o);
// The driver object: the default parent of memory, wait locks and the
// driver's own requests (lock held; null before WdfDriverCreate).
Object* driver_parent_locked();

struct WaitLock : Object {
    bool held = false;
    std::thread::id owner;
    std::condition_variable cv;
    WaitLock() : Object(Kind::waitlock) {}
};

// ---- I/O targets -------------------------------------------------------------------------
enum class TargetState { started, stopped, purged };

struct Target {
    Device* device = nullptr;
    Object* owner = nullptr; // the USB device or pipe object (its handle is the target's)
    TargetState state = TargetState::started;
    std::deque<Request*> pended; // sent while stopped
    std::unordered_set<Request*> in_flight;
    std::condition_variable drained;
};
Target* target_of(void* handle); // lock held; null with a violation
// Passes requests pended at a stopped target on; lock not held.
void start_target(Target* t);
// Stops a target; CancelSentIo cancels and waits for what it sent.
void stop_target(Target* t, WDF_IO_TARGET_SENT_IO_ACTION action);
// Removal: the target refuses new requests, pended ones end as cancelled,
// sent ones are cancelled and waited for.
void purge_target(Target* t);

enum class TargetOp { none, pipe_read, pipe_write, control, passthrough };
enum class SendState { idle, pended, submitting, in_flight, completing };

// ---- USB ---------------------------------------------------------------------------------
struct UsbInterface;
struct Pipe : Object {
    UsbInterface* interface = nullptr;
    Target target;
    WDF_USB_PIPE_INFORMATION info{};
    bool no_packet_size_check = false;
    Pipe() : Object(Kind::usb_pipe) {}
};

struct UsbInterface : Object {
    uint8_t number = 0;
    std::vector<Pipe*> pipes;
    UsbInterface() : Object(Kind::usb_interface) {}
};

struct UsbDevice : Object {
    Device* device = nullptr;
    Target target; // the default control pipe
    kv_usb_device usb{};
    USB_DEVICE_DESCRIPTOR descriptor{};
    std::vector<uint8_t> config;
    std::vector<UsbInterface*> interfaces;
    ULONG traits = 0;
    UsbDevice() : Object(Kind::usb_device) {}
};

// ---- Requests ------------------------------------------------------------------------------
enum class RequestState { created, queued, owned, completed };

struct HostFile;

struct Request : Object {
    Devnode* node = nullptr; // requests from callers; outlives the device object
    Device* device = nullptr;
    bool from_caller = false;
    kv_device_io* io = nullptr;
    HostFile* file = nullptr;
    WDF_REQUEST_TYPE type = WdfRequestTypeOther;
    ULONG code = 0;
    BYTE* buffer = nullptr; // the system buffer (shared by input and output)
    size_t input_length = 0, output_length = 0;
    Memory* input_memory = nullptr;
    Memory* output_memory = nullptr;
    RequestState state = RequestState::created;
    Queue* queue = nullptr; // the queue it is in, or came from
    bool cancelled = false;
    PFN_WDF_REQUEST_CANCEL cancel_routine = nullptr;
    bool cancel_taken = false; // the cancel routine runs (or ran) and owns the request
    bool stop_notified = false; // EvtIoStop was called and not yet answered
    bool stop_acknowledged = false;
    NTSTATUS status = STATUS_SUCCESS;
    ULONG_PTR information = 0;
    // Sending to a target.
    Target* format_target = nullptr;
    TargetOp op = TargetOp::none;
    Memory* send_memory = nullptr; // referenced while formatted
    size_t send_offset = 0, send_length = 0;
    WDF_USB_CONTROL_SETUP_PACKET setup{};
    kv_usb_transfer transfer{};
    SendState send = SendState::idle;
    Target* sent_to = nullptr;
    bool cancel_sent = false;
    bool synchronous = false;
    bool sync_done = false;
    PFN_WDF_REQUEST_COMPLETION_ROUTINE routine = nullptr;
    WDFCONTEXT routine_context = nullptr;
    WDF_REQUEST_COMPLETION_PARAMS completion{};
    WDF_USB_REQUEST_COMPLETION_PARAMS usb_completion{};
    Request() : Object(Kind::request) {}
};

// Completes a request from a caller: the framework's side of
// WdfRequestComplete. Lock held; the caller's completion and the freeing
// happen through `after` once the lock is let go.
struct AfterUnlock {
    std::vector<std::function<void()>> work;
    void run();
};
void complete_locked(Request* r, NTSTATUS status, ULONG_PTR information, AfterUnlock& after);
// A caller's cancel reaches the request (lock held).
void cancel_request_locked(Request* r, AfterUnlock& after);
// Asks the target a request was sent to to end it (lock held); the
// completion routine follows on a worker.
void cancel_sent_locked(Request* r, AfterUnlock& after);
bool cancelable(const Request* r);
// Sends a formatted request and waits for it on this thread (time-out in
// the options); returns its status. Lock not held.
NTSTATUS send_synchronously(Request* r, Target* t, PWDF_REQUEST_SEND_OPTIONS options);

// ---- Queues ---------------------------------------------------------------------------------
struct StateCallback {
    PFN_WDF_IO_QUEUE_STATE callback;
    WDFCONTEXT context;
    bool purge;
};

struct Queue : Object {
    Device* device = nullptr;
    WDF_IO_QUEUE_CONFIG config{};
    bool power_managed = false;
    std::deque<Request*> waiting; // not yet presented
    std::vector<Request*> owned;  // held by the driver
    bool accepting = true;        // false after a purge, until started again
    bool started = true;          // false after a stop
    bool powered = true;          // power-managed queues: the device is in D0
    std::vector<StateCallback> state_callbacks; // waiting for `owned` to empty
    Queue() : Object(Kind::queue) {}
};
// Takes a new request from a caller or a forward into a queue (lock held).
void enqueue_locked(Queue* q, Request* r, bool at_head, AfterUnlock& after);
// Presents waiting requests as the queue's dispatch type allows (lock held).
void dispatch_locked(Queue* q, AfterUnlock& after);
// The driver no longer owns the request (completed, forwarded, requeued).
void release_owned_locked(Request* r, AfterUnlock& after);
// Power: stop presenting on power-managed queues, ask the driver to stop
// what it owns, and wait; or start presenting again.
void power_stop_queues(Device* d, bool purge);
void power_start_queues(Device* d);
// Removal: every queue refuses new requests; queued ones end as cancelled,
// cancelable ones are cancelled; waits for the driver's own.
void purge_all_queues(Device* d, uint32_t wait_ms);
// Requests of a power-managed queue keep the device out of idle.
int power_managed_load_locked(Device* d);

// ---- Devices ---------------------------------------------------------------------------------
struct InterfaceProperty {
    DEVPROPKEY key;
    DEVPROPTYPE type;
    std::vector<uint8_t> data;
};

struct DeviceInterface {
    GUID interface_class;
    std::u16string reference;
    std::string path;
    std::vector<InterfaceProperty> properties;
};

struct Device : Object {
    Devnode* node = nullptr;
    WDF_PNPPOWER_EVENT_CALLBACKS pnp{};
    WDF_DEVICE_IO_TYPE io_type = WdfDeviceIoBuffered;
    WDF_DEVICE_PNP_CAPABILITIES caps{};
    std::vector<Queue*> queues;
    Queue* default_queue = nullptr;
    Queue* read_queue = nullptr;
    Queue* write_queue = nullptr;
    Queue* control_queue = nullptr;
    Queue* internal_queue = nullptr;
    std::vector<DeviceInterface> interfaces;
    bool idle_assigned = false;
    WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS idle{};
    int stop_idle_refs = 0;
    UsbDevice* usb = nullptr;
    std::vector<Target*> targets;
    Device() : Object(Kind::device) {}
};

struct Driver : Object {
    Host* host = nullptr;
    WDF_DRIVER_CONFIG config{};
    Driver() : Object(Kind::driver) {}
};

// The host deleted driver object `d` (a failed load or the unload):
// driver_parent_locked no longer hands it out.
void forget_driver(Driver* d);

} // namespace fx

struct WDFDEVICE_INIT {
    fx::Devnode* node;
    WDF_PNPPOWER_EVENT_CALLBACKS pnp;
    WDF_DEVICE_IO_TYPE io_type;
};

struct _DRIVER_OBJECT {
    fx::Host* host;
    fx::Driver* driver;
};

namespace fx {

// ---- The host and its devices --------------------------------------------------------------
enum class PowerEventKind { start, wake, sleep, system_wake, remove, surprise_remove, quit };

struct PowerEvent {
    PowerEventKind kind;
    bool* done = nullptr; // for callers that wait
    NTSTATUS* status = nullptr;
};

struct HostFile {
    Devnode* node;
    int requests = 0; // requests of this handle not yet completed
    bool closed = false;
};

struct Devnode {
    Host* host = nullptr;
    uint32_t index = 0;
    kv_usb_device usb{};
    std::atomic<bool> usb_present{true}; // cleared by the bus thread, read unlocked by power transitions
    Device* device = nullptr;
    kv_host_device_state state = KV_DEVICE_STARTING;
    NTSTATUS start_status = STATUS_SUCCESS;
    WDF_POWER_DEVICE_STATE power = WdfPowerDeviceD3Final;
    bool transitioning = false;
    bool system_asleep = false;
    bool slept_from_d0 = false;  // system sleep took the device from D0 to D3
    bool wake_requested = false; // a wake event is on its way to the power thread
    bool removing = false;
    bool hardware_prepared = false;
    bool self_managed_io = false;
    std::vector<kv_power_step> power_log;
    std::deque<PowerEvent> events;
    std::condition_variable wake; // the power thread waits here
    steady::time_point idle_since;
    std::thread thread;
    int callbacks_running = 0; // posted driver callbacks not yet returned
    std::vector<std::string> endpoint_paths;
    std::vector<HostFile*> files;
    std::unordered_map<kv_device_io*, Request*> ios;
};

struct Host {
    std::string name;
    // The account the host runs under (the biometric service's): with root
    // the only one that may open the device interfaces.
    uid_t account = 0;
    HMODULE module = nullptr;
    _DRIVER_OBJECT driver_object{};
    kv_driver_host_options options{};
    kv_usb_hub hub{};
    std::vector<std::unique_ptr<Devnode>> nodes;
    std::condition_variable changed; // device state and power changes
    WorkerPool pool;
};

Host* host_of(Device* d);
// Runs a driver callback of the device on a worker (lock held). The device
// object is not deleted while such a callback runs: a cancel routine that
// has just completed its request may still be leaving the driver's locks.
void post_callback_locked(Devnode* n, std::function<void()> callback);
// Posts a power event; the power thread takes it (lock held).
void post_power_event(Devnode* n, PowerEvent e);
void power_thread(Devnode* n);
// The device is needed in D0 (stop-idle, I/O on a power-managed queue,
// remote wake): asks the power thread to wake it (lock held).
void request_power_up_locked(Devnode* n);
// Something that kept the device busy went away (lock held).
void note_idle_locked(Devnode* n);
bool device_in_d0_locked(Devnode* n);
// Starts or ends the device's I/O endpoints (lock not held).
void register_endpoints(Devnode* n);
void unregister_endpoints(Devnode* n);
// Host side of caller I/O: a new request (lock not held).
void submit_io(Devnode* n, HostFile* f, kv_device_io* io);

} // namespace fx
