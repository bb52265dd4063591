// The driver object, device creation, PnP capabilities, device properties,
// device interfaces, the idle policy and stop-idle references.
#include <cstring>
#include <string>

#include "fx_internal.h"

namespace fx {

namespace {
// Set by WdfDriverCreate only after registration succeeds, and cleared by forget_driver. New
// devices are handed it as their parent through driver_parent_locked.
Driver* g_driver = nullptr; // the loaded driver (one host at a time)

// A device property as UTF-16, or false when the device lacks it.
bool property_text(Devnode* n, DEVICE_REGISTRY_PROPERTY property, std::u16string& out)
{
    // Bit mask from the host options. A set bit makes the matching property report as absent even
    // if the device could supply it.
    const uint32_t missing = n->host->options.missing_properties;
    // Zeroed first, so a node without USB operations has string indexes of 0 and its friendly name
    // and manufacturer come out as missing rather than as garbage.
    USB_DEVICE_DESCRIPTOR d{};
    if (n->usb.ops)
        n->usb.ops->device_descriptor(n->usb.device, &d);
    // String index 0 means "no string" in a USB descriptor, so it gives an empty result without
    // asking the device. The returned length is clamped to the 128-character buffer before it is
    // used to build the string.
    auto usb_string = [&](uint8_t index) {
        WCHAR text[128];
        uint32_t length = (index && n->usb.ops) ? n->usb.ops->string_descriptor(n->usb.device, index, text, 128) : 0;
        return std::u16string(text, std::min<uint32_t>(length, 128));
    };
    char ascii[64];
    switch (property) {
    case DevicePropertyFriendlyName:
        if (missing & KV_HOST_NO_FRIENDLY_NAME)
            return false;
        out = usb_string(d.iProduct);
        return !out.empty();
    case DevicePropertyDeviceDescription:
        if (missing & KV_HOST_NO_DESCRIPTION)
            return false;
        out = u"USB fingerprint sensor";
        return true;
    case DevicePropertyManufacturer:
        out = usb_string(d.iManufacturer);
        return !out.empty();
    case DevicePropertyLocationInformation:
        if (missing & KV_HOST_NO_LOCATION)
            return false;
        // The node index counts from 0 and ports from 1, so index 0 gives "Port_#0001.Hub_#0001".
        snprintf(ascii, sizeof ascii, "Port_#%04u.Hub_#0001", n->index + 1);
        break;
    case DevicePropertyHardwareID:
        snprintf(ascii, sizeof ascii, "USB\\VID_%04X&PID_%04X", d.idVendor, d.idProduct);
        break;
    default:
        return false;
    }
    // The narrow cases meet here and are widened one char at a time, which is correct because
    // their formats produce only ASCII.
    out.assign(ascii, ascii + strlen(ascii));
    return true;
}

// The text has 38 characters with its braces, 39 with the terminator, so it fits the 40-byte
// buffer.
std::string guid_text(const GUID& g)
{
    char s[40];
    snprintf(s, sizeof s, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", g.Data1, g.Data2, g.Data3, g.Data4[0],
             g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return s;
}

// UNICODE_STRING lengths are in bytes, hence the division: a Length of 6 gives 3 characters. A
// null reference becomes an empty string, so it matches an interface created without one.
std::u16string reference_of(PCUNICODE_STRING reference)
{
    if (!reference || !reference->Buffer)
        return {};
    return std::u16string(reference->Buffer, reference->Length / sizeof(WCHAR));
}

// An interface is identified by its class together with its reference string, so one class may
// appear several times under different references. The result points into d->interfaces, so
// callers look it up and use it under g_lock.
DeviceInterface* find_interface(Device* d, const GUID* cls, PCUNICODE_STRING reference)
{
    std::u16string ref = reference_of(reference);
    for (DeviceInterface& i : d->interfaces)
        if (IsEqualGUID(i.interface_class, *cls) && i.reference == ref)
            return &i;
    return nullptr;
}

// Turns a handle into both records with one check. For a bad handle *d is set to null and null is
// returned, so callers need test only the node before using either. They hold g_lock around the
// call.
Devnode* node_of_device(WDFDEVICE device, Device** d)
{
    *d = lookup_as<Device>(device, Kind::device);
    return *d ? (*d)->node : nullptr;
}

} // namespace

Object* driver_parent_locked() { return is_live(g_driver) ? g_driver : nullptr; }

// The comparison keeps the teardown of one driver from clearing the pointer when a different
// driver is the current one.
void forget_driver(Driver* d)
{
    if (g_driver == d)
        g_driver = nullptr;
}

} // namespace fx

using namespace fx;

NTSTATUS WdfDriverCreate(PDRIVER_OBJECT driver_object, PCUNICODE_STRING, PWDF_OBJECT_ATTRIBUTES attributes,
                         PWDF_DRIVER_CONFIG config, WDFDRIVER* driver)
{
    if (!driver_object || !config || config->Size != sizeof(WDF_DRIVER_CONFIG))
        return STATUS_INVALID_PARAMETER;
    guard lock(g_lock);
    // A driver object takes one driver: it must already be tied to a host and have no driver yet.
    if (!driver_object->host || driver_object->driver) {
        violation("WdfDriverCreate on a driver object that is not fresh");
        return STATUS_INVALID_DEVICE_STATE;
    }
    auto* d = new Driver;
    d->host = driver_object->host;
    d->config = *config;
    d->free_record = free_as<Driver>;
    // Nothing outside points at the record until this succeeds, so the failure path can simply
    // delete it and leave the driver object fresh for another attempt.
    NTSTATUS status = add_object(d, attributes, nullptr);
    if (!NT_SUCCESS(status)) {
        delete d;
        return status;
    }
    driver_object->driver = d;
    g_driver = d;
    if (driver)
        *driver = reinterpret_cast<WDFDRIVER>(d);
    return STATUS_SUCCESS;
}

// The callbacks are copied into the init record, and WdfDeviceCreate copies them on to the device,
// so this must be called before the device is created.
void WdfDeviceInitSetPnpPowerEventCallbacks(PWDFDEVICE_INIT init, PWDF_PNPPOWER_EVENT_CALLBACKS callbacks)
{
    if (!init || !callbacks || callbacks->Size != sizeof(WDF_PNPPOWER_EVENT_CALLBACKS)) {
        violation("bad device init or PnP/power callbacks");
        return;
    }
    init->pnp = *callbacks;
}

void WdfDeviceInitSetIoType(PWDFDEVICE_INIT init, WDF_DEVICE_IO_TYPE type)
{
    if (!init) {
        violation("null device init");
        return;
    }
    init->io_type = type;
}

// Moves the settings gathered in the init record into a new device and links it to its node. On
// success the caller's init pointer is nulled; on failure it is left as it was, so the caller
// still holds the record.
NTSTATUS WdfDeviceCreate(PWDFDEVICE_INIT* init, PWDF_OBJECT_ATTRIBUTES attributes, WDFDEVICE* device)
{
    if (!init || !*init || !device)
        return STATUS_INVALID_PARAMETER;
    guard lock(g_lock);
    Devnode* n = (*init)->node;
    if (n->device) {
        violation("WdfDeviceCreate called twice for one device");
        return STATUS_INVALID_DEVICE_STATE;
    }
    auto* d = new Device;
    d->node = n;
    d->pnp = (*init)->pnp;
    d->io_type = (*init)->io_type;
    // Gives the capabilities a valid starting state, which stays in force if the driver never
    // calls WdfDeviceSetPnpCapabilities.
    WDF_DEVICE_PNP_CAPABILITIES_INIT(&d->caps);
    d->free_record = free_as<Device>;
    NTSTATUS status = add_object(d, attributes, driver_parent_locked());
    if (!NT_SUCCESS(status)) {
        delete d;
        return status;
    }
    n->device = d;
    *init = nullptr; // the framework owns the init record now
    *device = reinterpret_cast<WDFDEVICE>(d);
    return STATUS_SUCCESS;
}

WDFDRIVER WdfDeviceGetDriver(WDFDEVICE device)
{
    guard lock(g_lock);
    Device* d = lookup_as<Device>(device, Kind::device);
    return d ? reinterpret_cast<WDFDRIVER>(d->parent) : nullptr;
}

// There is no status to return, so a bad handle or a structure of the wrong size leaves the
// earlier capabilities in place.
void WdfDeviceSetPnpCapabilities(WDFDEVICE device, PWDF_DEVICE_PNP_CAPABILITIES caps)
{
    guard lock(g_lock);
    Device* d = lookup_as<Device>(device, Kind::device);
    if (d && caps && caps->Size == sizeof *caps)
        d->caps = *caps;
}

NTSTATUS WdfDeviceQueryProperty(WDFDEVICE device, DEVICE_REGISTRY_PROPERTY property, ULONG length, PVOID buffer,
                                PULONG result_length)
{
    guard lock(g_lock);
    Device* d;
    Devnode* n = node_of_device(device, &d);
    if (!n || !result_length)
        return STATUS_INVALID_PARAMETER;
    std::u16string text;
    if (!property_text(n, property, text))
        return STATUS_OBJECT_NAME_NOT_FOUND;
    // Sizes are in bytes and include the terminator: "abc" needs (3 + 1) * 2 = 8. The size is
    // stored before the buffer is checked, so a call with a null buffer works as a size query.
    ULONG bytes = static_cast<ULONG>((text.size() + 1) * sizeof(WCHAR));
    *result_length = bytes;
    if (!buffer || length < bytes)
        return STATUS_BUFFER_TOO_SMALL;
    memcpy(buffer, text.c_str(), bytes);
    return STATUS_SUCCESS;
}

NTSTATUS WdfDeviceAllocAndQueryProperty(WDFDEVICE device, DEVICE_REGISTRY_PROPERTY property, POOL_TYPE pool,
                                        PWDF_OBJECT_ATTRIBUTES attributes, WDFMEMORY* memory)
{
    if (!memory)
        return STATUS_INVALID_PARAMETER;
    *memory = nullptr;
    ULONG bytes = 0;
    NTSTATUS status = WdfDeviceQueryProperty(device, property, 0, nullptr, &bytes);
    // With a null buffer, this status is the one that means the property exists and bytes is
    // filled in. Anything else is a real failure and is passed on.
    if (status != STATUS_BUFFER_TOO_SMALL)
        return status;
    PVOID buffer = nullptr;
    status = WdfMemoryCreate(attributes, pool, 0, bytes, memory, &buffer);
    if (!NT_SUCCESS(status))
        return status;
    // g_lock is not held between the two queries, so this one can still fail. The memory object is
    // then deleted and the output nulled, so the caller never receives a half-filled result.
    status = WdfDeviceQueryProperty(device, property, bytes, buffer, &bytes);
    if (!NT_SUCCESS(status)) {
        WdfObjectDelete(*memory);
        *memory = nullptr;
    }
    return status;
}

NTSTATUS WdfDeviceCreateDeviceInterface(WDFDEVICE device, const GUID* interface_class, PCUNICODE_STRING reference)
{
    Devnode* n;
    {
        guard lock(g_lock);
        Device* d;
        n = node_of_device(device, &d);
        if (!n || !interface_class)
            return STATUS_INVALID_PARAMETER;
        // Checked before anything is added, so a duplicate class and reference pair leaves the
        // existing interface and its properties unchanged.
        if (find_interface(d, interface_class, reference))
            return STATUS_OBJECT_NAME_COLLISION;
        USB_DEVICE_DESCRIPTOR desc{};
        if (n->usb.ops)
            n->usb.ops->device_descriptor(n->usb.device, &desc);
        char prefix[96];
        snprintf(prefix, sizeof prefix, "\\\\?\\USB#VID_%04X&PID_%04X#%u#", desc.idVendor, desc.idProduct, n->index + 1);
        // Builds a path such as \\?\USB#VID_1234&PID_ABCD#1#{class guid} for node index 0. A
        // reference string, if given, is appended after a backslash, which keeps interfaces of the
        // same class apart.
        DeviceInterface i{*interface_class, reference_of(reference), prefix + guid_text(*interface_class), {}};
        if (!i.reference.empty())
            i.path += "\\" + std::string(i.reference.begin(), i.reference.end());
        d->interfaces.push_back(i);
        if (n->state != KV_DEVICE_STARTED)
            return STATUS_SUCCESS; // enabled when the device starts
    }
    // Reached only when the device is already started, since the start that would otherwise enable
    // the interface has passed. The block above has released g_lock by now.
    register_endpoints(n);
    return STATUS_SUCCESS;
}

NTSTATUS WdfDeviceAssignInterfaceProperty(WDFDEVICE device, PWDF_DEVICE_INTERFACE_PROPERTY_DATA data, DEVPROPTYPE type,
                                          ULONG length, PVOID buffer)
{
    guard lock(g_lock);
    Device* d;
    if (!node_of_device(device, &d) || !data || data->Size != sizeof *data || !data->InterfaceClassGUID ||
        !data->PropertyKey || (length && !buffer))
        return STATUS_INVALID_PARAMETER;
    DeviceInterface* i = find_interface(d, data->InterfaceClassGUID, data->ReferenceString);
    if (!i)
        return STATUS_OBJECT_NAME_NOT_FOUND;
    const BYTE* bytes = static_cast<const BYTE*>(buffer);
    // The value is copied, so the caller's buffer need not outlive the call. A null buffer with
    // length 0 stores an empty value.
    InterfaceProperty p{*data->PropertyKey, type, std::vector<uint8_t>(bytes, bytes + length)};
    // A property key is the pair of fmtid and pid. Assigning the same key again replaces type and
    // value in place, so the list holds one entry per key.
    for (InterfaceProperty& old : i->properties)
        if (IsEqualGUID(old.key.fmtid, p.key.fmtid) && old.key.pid == p.key.pid) {
            old = p;
            return STATUS_SUCCESS;
        }
    i->properties.push_back(p);
    return STATUS_SUCCESS;
}

NTSTATUS WdfDeviceAssignS0IdleSettings(WDFDEVICE device, PWDF_DEVICE_POWER_POLICY_IDLE_SETTINGS settings)
{
    guard lock(g_lock);
    Device* d;
    Devnode* n = node_of_device(device, &d);
    if (!n || !settings || settings->Size != sizeof *settings || settings->IdleCaps == IdleCapsInvalid)
        return STATUS_INVALID_PARAMETER;
    // Waking from idle needs a device that can signal wake.
    bool needs_wake = settings->IdleCaps != IdleCannotWakeFromS0;
    // The wake trait is read from the USB target, so the driver must create that target before
    // asking for any idle setting that can wake. IdleCannotWakeFromS0 works without one.
    if (needs_wake && !(d->usb && (d->usb->traits & WDF_USB_DEVICE_TRAIT_REMOTE_WAKE_CAPABLE)))
        return STATUS_INVALID_DEVICE_REQUEST;
    d->idle = *settings;
    d->idle_assigned = true;
    note_idle_locked(n);
    return STATUS_SUCCESS;
}

// Takes a reference that keeps the device from idling. The caller owes one WdfDeviceResumeIdle
// after STATUS_SUCCESS and also after STATUS_PENDING; the error returns leave the count as it was.
NTSTATUS WdfDeviceStopIdle(WDFDEVICE device, BOOLEAN wait)
{
    guard lock(g_lock);
    Device* d;
    Devnode* n = node_of_device(device, &d);
    if (!n)
        return STATUS_INVALID_PARAMETER;
    if (n->removing || n->state == KV_DEVICE_REMOVED || n->state == KV_DEVICE_START_FAILED)
        return STATUS_INVALID_DEVICE_STATE;
    // Only the waiting form is refused here. The power thread may still take a reference with wait
    // FALSE.
    if (wait && n->thread.get_id() == std::this_thread::get_id()) {
        violation("WdfDeviceStopIdle waiting for D0 on the power thread would never return");
        return STATUS_INVALID_DEVICE_STATE;
    }
    // Counted before power-up is requested and before the wait gives up g_lock, so the reference
    // is already visible to other threads while the device comes up.
    d->stop_idle_refs++;
    if (device_in_d0_locked(n))
        return STATUS_SUCCESS;
    request_power_up_locked(n);
    if (!wait)
        return STATUS_PENDING;
    // The wait releases g_lock while it sleeps and tests the condition again under it. Removal
    // also ends the wait, because a device being removed might never reach D0.
    n->host->changed.wait(lock, [n] { return device_in_d0_locked(n) || n->removing; });
    if (!device_in_d0_locked(n)) {
        // The call fails, so the reference taken above is given back.
        d->stop_idle_refs--;
        return STATUS_INVALID_DEVICE_STATE;
    }
    return STATUS_SUCCESS;
}

void WdfDeviceResumeIdle(WDFDEVICE device)
{
    guard lock(g_lock);
    Device* d;
    Devnode* n = node_of_device(device, &d);
    if (!n)
        return;
    if (d->stop_idle_refs <= 0) {
        violation("WdfDeviceResumeIdle without a stop-idle reference");
        return;
    }
    // Only the last reference matters: going from 2 to 1 changes nothing else, while going from 1
    // to 0 reports the device as idle.
    if (--d->stop_idle_refs == 0)
        note_idle_locked(n);
}
