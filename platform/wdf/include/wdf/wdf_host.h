// The driver host: plays the system's user-mode driver host. It loads a
// driver module by name from the machine's driver folder, calls its
// DriverEntry, adds a device for every USB device that arrives on its port,
// runs the PnP and power sequence on one power thread per device, and
// exposes each started device's interfaces to callers (CreateFileA on the
// interface path, DeviceIoControl, ReadFile, WriteFile, CancelIoEx). The
// interfaces grant access to the account that started the host (the
// biometric service's) and to root: anyone else's open fails with
// ERROR_ACCESS_DENIED.
//
// Power sequence of a device: start (device add, prepare-hardware, D0 entry
// from D3Final, self-managed I/O init); idle-out to the driver's idle state
// and wake on a stop-idle reference, on I/O for a power-managed queue or on
// the USB device's remote wake; system sleep (D3) and wake; removal
// (surprise removal when the device leaves the bus, orderly removal when the
// host removes it): power-managed queues stopped, D0 exit to D3Final when
// in D0, release-hardware, self-managed I/O flush, every queue purged,
// self-managed I/O cleanup, the device object deleted.
#pragma once

#include "wdf/wdf.h"

struct kv_driver_host;

#define KV_HOST_NO_FRIENDLY_NAME 0x1u
#define KV_HOST_NO_DESCRIPTION 0x2u
#define KV_HOST_NO_LOCATION 0x4u

struct kv_driver_host_options {
    uint32_t idle_timeout_ms; // replaces the driver's idle time-out when not 0 (tests)
    uint32_t missing_properties; // KV_HOST_NO_*: device properties the device lacks
    uint32_t removal_wait_ms;    // how long removal waits for the driver to complete its requests; 0: 30 s
};

// Places a built driver module into the machine's driver folder
// ("C:\Windows\System32\drivers\UMDF\<name>.dll"), as an installer would.
WDF_API BOOL kv_driver_install(const char* module_path, const char* driver_name);

// Loads the driver module "<name>.dll" from the driver folder and calls its
// DriverEntry with the registry path of its service key. Null (with *status)
// when the module cannot be loaded or DriverEntry fails.
WDF_API kv_driver_host* kv_driver_host_start(const char* driver_name, const kv_driver_host_options* options,
                                             NTSTATUS* status);
// Removes every device (orderly), calls the driver's unload callback,
// deletes the driver object and unloads the module.
WDF_API void kv_driver_host_stop(kv_driver_host* host);
// The USB port of the host: sensor_plug(s, kv_driver_host_hub(host)).
WDF_API const kv_usb_hub* kv_driver_host_hub(kv_driver_host* host);
// The loaded driver module (an HMODULE), for tests that look up its exports.
WDF_API void* kv_driver_host_module(kv_driver_host* host);

// ---- Devices: one per arrival, numbered from 0 ----------------------------------------
enum kv_host_device_state {
    KV_DEVICE_STARTING,
    KV_DEVICE_STARTED,
    KV_DEVICE_START_FAILED,
    KV_DEVICE_REMOVED,
};

struct kv_host_device_info {
    kv_host_device_state state;
    WDF_POWER_DEVICE_STATE power;
    NTSTATUS start_status;       // of the failing start step
    char interface_path[256];    // the first device interface ("" when none)
    WDFDEVICE device;            // null before device add and after removal
};

WDF_API uint32_t kv_driver_host_device_count(kv_driver_host* host);
WDF_API BOOL kv_driver_host_device_info(kv_driver_host* host, uint32_t index, kv_host_device_info* info);
// Waits until device `index` exists and is in `state`; FALSE after the time-out.
WDF_API BOOL kv_driver_host_wait_state(kv_driver_host* host, uint32_t index, kv_host_device_state state,
                                       uint32_t timeout_ms);
// Waits until the started device `index` rests in `power` (no transition running).
WDF_API BOOL kv_driver_host_wait_power(kv_driver_host* host, uint32_t index, WDF_POWER_DEVICE_STATE power,
                                       uint32_t timeout_ms);
// The system goes to sleep (the device to D3) or wakes (the device to D0);
// both return once the device got there (or the step failed).
WDF_API NTSTATUS kv_driver_host_system_sleep(kv_driver_host* host, uint32_t index);
WDF_API NTSTATUS kv_driver_host_system_wake(kv_driver_host* host, uint32_t index);
// Orderly removal (the device is disabled); returns once it is removed.
WDF_API NTSTATUS kv_driver_host_remove(kv_driver_host* host, uint32_t index);

// Every power transition the device made, in order.
struct kv_power_step {
    WDF_POWER_DEVICE_STATE from;
    WDF_POWER_DEVICE_STATE to;
};
WDF_API size_t kv_driver_host_power_log(kv_driver_host* host, uint32_t index, kv_power_step* out, size_t capacity);

// A property the driver assigned to one of the device's interfaces.
WDF_API NTSTATUS kv_driver_host_interface_property(kv_driver_host* host, uint32_t index, const GUID* interface_class,
                                                   const DEVPROPKEY* key, DEVPROPTYPE* type, void* buffer,
                                                   ULONG capacity, ULONG* size);

// ---- Verifier: rule breaks by the driver ---------------------------------------------------
WDF_API uint32_t kv_wdf_verifier_violations(void);
// The text of the last violation.
WDF_API void kv_wdf_verifier_last(char* out, size_t capacity);
WDF_API void kv_wdf_verifier_reset(void);
