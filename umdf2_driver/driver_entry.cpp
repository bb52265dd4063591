// The front door of the driver: the driver entry, the driver object with its
// cleanup, device add with its queues, interface and custom capability, and
// the initial values of the device context.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "common/eventlog.h"
#include "device_context.h"
#include "firmware_update.h"

// The driver's trace provider: its lines go out under its control GUID.
const trace_provider g_driver_trace_provider = {
    .control_guid = {0xD23A0C5A, 0xD307, 0x4F0E, {0xAE, 0x8E, 0xE2, 0xA3, 0x55, 0xAD, 0x5D, 0xAB}},
    .message_guid = {0xD23A0C5A, 0xD307, 0x4F0E, {0xAE, 0x8E, 0xE2, 0xA3, 0x55, 0xAD, 0x5D, 0xAB}},
};

namespace {

// Both fallbacks have static storage, so the context may point at them without owning a memory
// object. The name and location pointers are therefore usable whether or not the queries succeed.
const WCHAR kNoName[] = u"(error retrieving name)";
const WCHAR kNoLocation[] = u"(error retrieving location)";

// Rewrites the trace extensions into printf conversions: a status becomes
// "0x%08X"; the function name is put in as text (with its '%' doubled).
void expand_format(const char* format, const char* function, char* out, size_t capacity)
{
    // `used + 2 < capacity` leaves room for the widest single step, a doubled '%', and for the
    // closing NUL. With 512 bytes the last step starts at 509 at most, writes 509 and 510, and the
    // NUL lands on 511. Longer text is cut, not reported.
    size_t used = 0;
    auto put = [&](const char* text, bool escape) {
        for (; *text && used + 2 < capacity; text++) {
            if (escape && *text == '%')
                out[used++] = '%';
            out[used++] = *text;
        }
    };
    while (*format && used + 2 < capacity) {
        if (strncmp(format, "%!STATUS!", 9) == 0) {
            // The status stays in the caller's argument list as a 32-bit value and is consumed by
            // the conversion put in here: "failed %!STATUS!" with 0xC0000001 prints "failed
            // 0xC0000001".
            put("0x%08X", false);
            format += 9;
        } else if (strncmp(format, "%!HRESULT!", 10) == 0) {
            put("0x%08X", false);
            format += 10;
        } else if (strncmp(format, "%!FUNC!", 7) == 0) {
            // Unlike the two status forms, this one takes no argument, so the arguments after it
            // stay in step. The doubled '%' is turned back into a single one when drv_trace
            // formats the expanded text.
            put(function ? function : "", true);
            format += 7;
        } else {
            out[used++] = *format++;
        }
    }
    out[used] = '\0';
}

} // namespace

// Works in two passes: the trace extensions are expanded first, then the arguments are formatted
// with the expanded text. Arguments must match the format as it stands after expansion. Each stage
// holds at most 511 characters.
void drv_trace(uint32_t level, uint32_t line, const char* function, const char* format, ...)
{
    char expanded[512];
    char message[512];
    expand_format(format ? format : "", function, expanded, sizeof expanded);
    va_list ap;
    va_start(ap, format);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    vsnprintf(message, sizeof message, expanded, ap);
#pragma GCC diagnostic pop
    va_end(ap);
    // The finished message goes on as an argument to "%s", since it may hold a '%' from a name or
    // path that would otherwise be read as a conversion with no argument behind it.
    trace_log(level, line, function, "%s", message);
}

// The enum value is the index, so the names must stay in the enum's order. The cast to unsigned
// turns a negative value into a large one, and a single comparison then catches values out of
// range on both sides.
const char* PowerStateName(WDF_POWER_DEVICE_STATE state)
{
    static const char* const names[] = {"WdfPowerDeviceInvalid", "WdfPowerDeviceD0", "WdfPowerDeviceD1",
                                        "WdfPowerDeviceD2",      "WdfPowerDeviceD3", "WdfPowerDeviceD3Final",
                                        "WdfPowerDevicePrepareForHibernation", "WdfPowerDeviceMaximum"};
    unsigned index = static_cast<unsigned>(state);
    return index < sizeof names / sizeof names[0] ? names[index] : "UnKnown Device Power State";
}

PDEVICE_CONTEXT ContextOfQueue(WDFQUEUE queue) { return DeviceGetContext(WdfIoQueueGetDevice(queue)); }

PDEVICE_CONTEXT ContextOfUsbDevice(WDFUSBDEVICE usb)
{
    return DeviceGetContext(WdfIoTargetGetDevice(WdfUsbTargetDeviceGetIoTarget(usb)));
}

// Runs as the last step of device add and must leave alone what earlier steps have filled in: the
// device handle, the interrupt message queue, the reset lock, and the name and location.
void InitDeviceContext(PDEVICE_CONTEXT ctx)
{
    ctx->DetectMode = 1;
    ctx->ImageHeld = 0;
    ctx->CancelFlag = 0;
    ctx->ImageSize = 0;
    ctx->PendingRequest = nullptr;
    // An absent capture thread is INVALID_HANDLE_VALUE, while the listener's thread handle uses
    // null for the same purpose. A test written for one handle does not work for the other.
    ctx->CaptureThreadHandle = INVALID_HANDLE_VALUE;
    ctx->ImageEvent = nullptr;
    ctx->ImageBuffer = nullptr;
    ctx->StopIdleCount = 0;
    ctx->LastCaptureTime = 0;
    // The display counts as on until the listener thread sees its first event.
    ctx->DisplayStatus = KIVREL_DISPLAY_ON;
    ctx->ScreenOffStartTick = 0;
    ctx->ScreenOffEndTick = 0;
    ctx->VendorDriver = nullptr;
    ctx->BulkRequest = nullptr;
    InitializeCriticalSection(&ctx->PendingRequestLock);
    InitializeCriticalSection(&ctx->CaptureAcceptLock);
    InitializeCriticalSection(&ctx->ImageHeldLock);
    InitializeCriticalSection(&ctx->BulkRequestLock);
    InitializeCriticalSection(&ctx->RegisterLock);
    KivrelInitTlsChannel(ctx);
    ctx->HardwareReady = FALSE;
    // Manual reset and signalled from the start: a wait on it returns at once until something
    // resets it, and one set releases every waiter.
    ctx->CaptureIdle = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    ctx->CapturePause = kv_pause_gate_create();
    // Set last, because device_context_cleanup takes this flag as proof that everything above
    // exists and may be destroyed.
    ctx->LocksInitialised = TRUE;
}

namespace {

// The critical sections and the TLS channel go with the device; the framework's zero fill
// leaves nothing to do for a device whose add failed before they existed.
void device_context_cleanup(WDFOBJECT device)
{
    PDEVICE_CONTEXT ctx = DeviceGetContext(device);
    if (!ctx || !ctx->LocksInitialised)
        return;
    tls_channel_uninit(&ctx->TlsChannel);
    KivrelFreeIap(ctx);
    if (ctx->CaptureIdle)
        CloseHandle(ctx->CaptureIdle);
    // CloseListenDisplayEvent joins the thread and closes its handle but keeps this event, which
    // CreateListenDisplayEvent resets and uses again at the next start. The event therefore lives
    // as long as the device and is closed here.
    if (ctx->ListenerStopEvent)
        CloseHandle(ctx->ListenerStopEvent);
    kv_pause_gate_destroy(ctx->CapturePause);
    DeleteCriticalSection(&ctx->PendingRequestLock);
    DeleteCriticalSection(&ctx->CaptureAcceptLock);
    DeleteCriticalSection(&ctx->ImageHeldLock);
    DeleteCriticalSection(&ctx->BulkRequestLock);
    DeleteCriticalSection(&ctx->RegisterLock);
    ctx->LocksInitialised = FALSE;
}

// On success the memory object owns the string and `text` points into it, so the text is valid
// only while that object lives. On failure `memory` is null and `text` is untouched, which leaves
// the caller to supply a fallback.
bool query_text(WDFDEVICE device, DEVICE_REGISTRY_PROPERTY property, WDFMEMORY* memory, const WCHAR** text,
                bool child_of_device)
{
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = device;
    NTSTATUS status = WdfDeviceAllocAndQueryProperty(device, property, NonPagedPool,
                                                     child_of_device ? &attributes : WDF_NO_OBJECT_ATTRIBUTES, memory);
    if (!NT_SUCCESS(status)) {
        *memory = nullptr;
        return false;
    }
    *text = static_cast<const WCHAR*>(WdfMemoryGetBuffer(*memory, nullptr));
    return true;
}

} // namespace

// Tries the friendly name, then the device description, then the fixed text. The second query runs
// only if the first failed, and so left no memory object behind, which is why both can write to
// the same two fields.
void QueryDeviceNameAndLocation(WDFDEVICE device)
{
    PDEVICE_CONTEXT ctx = DeviceGetContext(device);
    if (!query_text(device, DevicePropertyFriendlyName, &ctx->DeviceNameMemory, &ctx->DeviceName, true) &&
        !query_text(device, DevicePropertyDeviceDescription, &ctx->DeviceNameMemory, &ctx->DeviceName, true))
        ctx->DeviceName = kNoName;
    if (!query_text(device, DevicePropertyLocationInformation, &ctx->LocationMemory, &ctx->Location, false))
        ctx->Location = kNoLocation;
}

namespace {

// Takes the requests that are not routed to another queue. Parallel dispatch means the device
// control handler can run for several requests at once, so it has to guard the state it shares.
NTSTATUS create_default_queue(WDFDEVICE device)
{
    WDF_IO_QUEUE_CONFIG config;
    WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&config, WdfIoQueueDispatchParallel);
    // Without power management the queue also delivers requests while the device is out of D0; the
    // handler cannot assume a powered sensor.
    config.PowerManaged = WdfFalse;
    config.EvtIoDeviceControl = KivrelTouchEvtIoDeviceControl;
    WDFQUEUE queue = nullptr;
    NTSTATUS status = WdfIoQueueCreate(device, &config, WDF_NO_OBJECT_ATTRIBUTES, &queue);
    KTRACE(TRACE_INFO, "Request Queue : %p", static_cast<void*>(queue));
    if (!NT_SUCCESS(status))
        KTRACE(TRACE_ERROR, "WdfIoQueueCreate failed  %!STATUS!", status);
    return status;
}

// The sequential, power-managed read or write queue.
NTSTATUS create_transfer_queue(WDFDEVICE device, bool read)
{
    WDF_IO_QUEUE_CONFIG config;
    WDF_IO_QUEUE_CONFIG_INIT(&config, WdfIoQueueDispatchSequential);
    if (read)
        config.EvtIoRead = KivrelTouchEvtIoRead;
    else
        config.EvtIoWrite = KivrelTouchEvtIoWrite;
    // Called for a request still in the driver's hands when the queue stops for a power change.
    // Without it, the framework would hold up the transition until that request completes.
    config.EvtIoStop = KivrelTouchEvtIoStop;
    WDFQUEUE queue = nullptr;
    NTSTATUS status = WdfIoQueueCreate(device, &config, WDF_NO_OBJECT_ATTRIBUTES, &queue);
    KTRACE(TRACE_INFO, "Request Queue : %p", static_cast<void*>(queue));
    if (!NT_SUCCESS(status)) {
        KTRACE(TRACE_ERROR, "WdfIoQueueCreate failed 0x%x", status);
        return status;
    }
    // Creating the queue does not yet send it anything. Until this call, reads and writes would go
    // to the default queue, which has a handler for device control only.
    status = WdfDeviceConfigureRequestDispatching(device, queue, read ? WdfRequestTypeRead : WdfRequestTypeWrite);
    if (!NT_SUCCESS(status))
        KTRACE(TRACE_ERROR, "WdfDeviceConfigureRequestDispatching failed 0x%x", status);
    return status;
}

// A manual queue has no handler: requests parked here wait until the driver takes them out. As it
// is not power-managed, a change of power state does not stop it.
NTSTATUS create_interrupt_message_queue(WDFDEVICE device, PDEVICE_CONTEXT ctx)
{
    ctx->WdfDevice = device;
    WDF_IO_QUEUE_CONFIG config;
    WDF_IO_QUEUE_CONFIG_INIT(&config, WdfIoQueueDispatchManual);
    config.PowerManaged = WdfFalse;
    NTSTATUS status = WdfIoQueueCreate(device, &config, WDF_NO_OBJECT_ATTRIBUTES, &ctx->InterruptMessageQueue);
    KTRACE(TRACE_INFO, "Request Queue : %p", static_cast<void*>(ctx->InterruptMessageQueue));
    if (!NT_SUCCESS(status))
        KTRACE(TRACE_ERROR, "WdfIoQueueCreate failed 0x%x", status);
    return status;
}

NTSTATUS create_interface(WDFDEVICE device)
{
    NTSTATUS status = WdfDeviceCreateDeviceInterface(device, &GUID_DEVINTERFACE_BIOMETRIC_READER, nullptr);
    if (!NT_SUCCESS(status)) {
        KTRACE(TRACE_ERROR, "WdfDeviceCreateDeviceInterface failed  %!STATUS!", status);
        return status;
    }
    // A string list of one entry: the string, its NUL and the list's NUL.
    static const WCHAR capability[] = KIVREL_CUSTOM_CAPABILITY u"\0";
    // 64 bytes are 32 two-byte characters: 30 of capability text and the two NULs. A capability of
    // another length stops the build here, and this number has to change with it.
    static_assert(sizeof capability == 64);
    WDF_DEVICE_INTERFACE_PROPERTY_DATA data;
    WDF_DEVICE_INTERFACE_PROPERTY_DATA_INIT(&data, &GUID_DEVINTERFACE_BIOMETRIC_READER,
                                            &DEVPKEY_DeviceInterface_UnrestrictedAppCapabilities);
    status = WdfDeviceAssignInterfaceProperty(device, &data, DEVPROP_TYPE_STRING_LIST, sizeof capability,
                                              const_cast<WCHAR*>(capability));
    if (!NT_SUCCESS(status))
        KTRACE(TRACE_ERROR, "WdfDeviceAssignInterfaceProperty failed  %!STATUS!", status);
    return status;
}

// Parented to the device, so the framework deletes the lock with it and device_context_cleanup has
// no part in that.
NTSTATUS create_reset_lock(WDFDEVICE device, PDEVICE_CONTEXT ctx)
{
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = device;
    NTSTATUS status = WdfWaitLockCreate(&attributes, &ctx->ResetWaitLock);
    if (!NT_SUCCESS(status))
        KTRACE(TRACE_ERROR, "WdfWaitLockCreate failed  %!STATUS!", status);
    return status;
}

// Settings on `init` must come before WdfDeviceCreate, which consumes it. The later steps form a
// chain in which the first failure skips the rest; the framework then deletes the device and runs
// the cleanup callback with LocksInitialised still false.
NTSTATUS KivrelTouchEvtDeviceAdd(WDFDRIVER, PWDFDEVICE_INIT init)
{
    WDF_PNPPOWER_EVENT_CALLBACKS pnp;
    WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&pnp);
    pnp.EvtDeviceD0Entry = KivrelTouchEvtDeviceD0Entry;
    pnp.EvtDeviceD0Exit = KivrelTouchEvtDeviceD0Exit;
    pnp.EvtDeviceSelfManagedIoFlush = KivrelTouchEvtDeviceSelfManagedIoFlush;
    pnp.EvtDevicePrepareHardware = KivrelTouchEvtDevicePrepareHardware;
    pnp.EvtDeviceReleaseHardware = KivrelTouchEvtDeviceReleaseHardware;
    WdfDeviceInitSetPnpPowerEventCallbacks(init, &pnp);
    WdfDeviceInitSetIoType(init, WdfDeviceIoBuffered);

    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, DEVICE_CONTEXT);
    attributes.EvtCleanupCallback = device_context_cleanup;
    WDFDEVICE device;
    NTSTATUS status = WdfDeviceCreate(&init, &attributes, &device);
    if (!NT_SUCCESS(status)) {
        KTRACE(TRACE_ERROR, "WdfDeviceCreate failed with Status code %!STATUS!", status);
        EventLogMsg(EVENTLOG_ERROR_TYPE, "Driver failed to start");
        return status;
    }
    // The framework's zero fill, made into a context with live atomics.
    PDEVICE_CONTEXT ctx = new (DeviceGetContext(device)) DEVICE_CONTEXT();
    // Has to follow the construction of the context, which would wipe the name and location
    // pointers stored here.
    QueryDeviceNameAndLocation(device);

    WDF_DEVICE_PNP_CAPABILITIES caps;
    WDF_DEVICE_PNP_CAPABILITIES_INIT(&caps);
    // Tells the system that the device may be unplugged without being stopped first, so the user
    // gets no warning about it.
    caps.SurpriseRemovalOK = WdfTrue;
    WdfDeviceSetPnpCapabilities(device, &caps);

    status = create_default_queue(device);
    if (NT_SUCCESS(status))
        status = create_transfer_queue(device, true);
    if (NT_SUCCESS(status))
        status = create_transfer_queue(device, false);
    if (NT_SUCCESS(status))
        status = create_interrupt_message_queue(device, ctx);
    if (NT_SUCCESS(status))
        status = create_interface(device);
    if (NT_SUCCESS(status))
        status = create_reset_lock(device, ctx);
    if (!NT_SUCCESS(status)) {
        EventLogMsg(EVENTLOG_ERROR_TYPE, "Failed to add device status 0x%x", static_cast<unsigned>(status));
        return status;
    }
    // Comes after the last step that can fail, so a failed add leaves no critical section or event
    // behind.
    InitDeviceContext(ctx);
    EventLogMsg(EVENTLOG_INFORMATION_TYPE, "Driver add device successfully");
    return STATUS_SUCCESS;
}

// The trace line has to come before trace_unregister and the event log entry before EventLogStop,
// as each channel is closed right after its last message.
void KivrelTouchEvtDriverContextCleanup(WDFOBJECT)
{
    KTRACE(TRACE_INFO, "--> KivrelTouchEvtDriverContextCleanup");
    trace_unregister();
    EventLogMsg(EVENTLOG_INFORMATION_TYPE, "Driver context will be cleanup");
    EventLogStop();
}

} // namespace

// Both logs start before anything that can fail, so that a failure of WdfDriverCreate can be
// reported.
extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
    EventLogStart();
    trace_register(&g_driver_trace_provider);
    KTRACE(TRACE_INFO, "KIVRELTOUCH Driver Sample - Driver Framework Edition.");
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, KivrelTouchEvtDeviceAdd);
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.EvtCleanupCallback = KivrelTouchEvtDriverContextCleanup;
    NTSTATUS status = WdfDriverCreate(DriverObject, RegistryPath, &attributes, &config, WDF_NO_HANDLE);
    if (!NT_SUCCESS(status)) {
        KTRACE(TRACE_ERROR, "WdfDriverCreate failed with status 0x%x", status);
        // With no driver object there is no cleanup callback to do this, so the provider is
        // unregistered here.
        trace_unregister();
        EventLogMsg(EVENTLOG_ERROR_TYPE, "Driver is created failed");
        return status;
    }
    EventLogMsg(EVENTLOG_INFORMATION_TYPE, "Driver is created successfully");
    return STATUS_SUCCESS;
}
