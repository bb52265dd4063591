// The USB target device: descriptors, interfaces and configured pipes,
// control transfers, pipe reads and writes, pipe and port resets.
#include <algorithm>
#include <cstring>

#include "fx_internal.h"

namespace fx {

namespace {

// Call with g_lock held, because the device's target list is shared. The list stores a plain
// pointer to a target embedded in its owner, so target_teardown has to remove it before the
// owner's record is freed.
void init_target(Target& t, Device* d, Object* owner)
{
    t.device = d;
    t.owner = owner;
    d->targets.push_back(&t);
}

// Shared by USB devices and pipes, which each embed a target; the kind decides which cast finds
// it.
void target_teardown(Object* o)
{
    Target* t = o->kind == Kind::usb_device ? &static_cast<UsbDevice*>(o)->target : &static_cast<Pipe*>(o)->target;
    // Called before this function takes g_lock, and while the target is still in the device's
    // list.
    purge_target(t);
    guard lock(g_lock);
    std::erase(t->device->targets, t);
}

void usb_device_teardown(Object* o)
{
    // target_teardown takes and releases g_lock itself, so it runs before the guard below.
    target_teardown(o);
    guard lock(g_lock);
    auto* u = static_cast<UsbDevice*>(o);
    // Clears the device's pointer only if it still refers to this object. After that,
    // WdfUsbTargetDeviceCreate builds a new one instead of handing out the old handle.
    if (u->device->usb == u)
        u->device->usb = nullptr;
}

WDF_USB_PIPE_TYPE pipe_type(uint8_t attributes)
{
    // The mask leaves the two low bits, so there are four possible values and the default case is
    // exactly the interrupt type. Attributes of 0x02 give a bulk pipe, 0x03 an interrupt pipe.
    switch (attributes & USB_ENDPOINT_TYPE_MASK) {
    case USB_ENDPOINT_TYPE_CONTROL: return WdfUsbPipeTypeControl;
    case USB_ENDPOINT_TYPE_ISOCHRONOUS: return WdfUsbPipeTypeIsochronous;
    case USB_ENDPOINT_TYPE_BULK: return WdfUsbPipeTypeBulk;
    default: return WdfUsbPipeTypeInterrupt;
    }
}

// Interfaces (setting 0) and their endpoints from the configuration
// descriptor (lock held). Descriptors that claim more than they hold are
// skipped, not read past.
void build_interfaces(UsbDevice* u)
{
    const std::vector<uint8_t>& c = u->config;
    UsbInterface* current = nullptr;
    bool high_speed = false;
    // Every descriptor starts with its length and its type. A 9-byte configuration, a 9-byte
    // interface and a 7-byte endpoint descriptor are visited at 0, 9 and 18, and the walk ends at
    // 25. A length below 2 stops it, since a length of 0 would never advance, and so does one that
    // reaches past the end.
    for (size_t at = 0; at + 2 <= c.size() && c[at] >= 2 && at + c[at] <= c.size(); at += c[at]) {
        const uint8_t* d = &c[at];
        // The length test on each type guarantees that the fixed fields read in its branch, here
        // up to d[7], lie inside the descriptor.
        if (d[1] == USB_CONFIGURATION_DESCRIPTOR_TYPE && d[0] >= 9) {
            if (d[7] & USB_CONFIG_SELF_POWERED)
                u->traits |= WDF_USB_DEVICE_TRAIT_SELF_POWERED;
            if (d[7] & USB_CONFIG_REMOTE_WAKEUP)
                u->traits |= WDF_USB_DEVICE_TRAIT_REMOTE_WAKE_CAPABLE;
        } else if (d[1] == USB_INTERFACE_DESCRIPTOR_TYPE && d[0] >= 9) {
            // Cleared before the setting is checked, so endpoints that follow an alternate setting
            // find no current interface and are ignored, rather than being added to the interface
            // before it.
            current = nullptr;
            if (d[3] != 0)
                continue; // alternate settings other than 0 are not configured
            current = new UsbInterface;
            current->number = d[2];
            current->free_record = free_as<UsbInterface>;
            add_object(current, nullptr, u);
            u->interfaces.push_back(current);
        } else if (d[1] == USB_ENDPOINT_DESCRIPTOR_TYPE && d[0] >= 7 && current) {
            auto* p = new Pipe;
            p->interface = current;
            WDF_USB_PIPE_INFORMATION_INIT(&p->info);
            p->info.EndpointAddress = d[2];
            p->info.PipeType = pipe_type(d[3]);
            // The size is stored low byte first, and only its low 11 bits count. Bytes 0x00 0x02
            // give 512; 0x00 0x14 give 1024, because the mask reduces 0x14 to 4 and drops the bits
            // above the size.
            p->info.MaximumPacketSize = static_cast<ULONG>(d[4] | (d[5] & 0x07) << 8);
            p->info.Interval = d[6];
            // This limit is the same for every pipe and does not come from the descriptor.
            p->info.MaximumTransferSize = KV_USB_MAX_TRANSFER;
            // A pipe embeds a target that has to be purged and unlinked, hence the teardown; an
            // interface has no target and gets none.
            p->teardown = target_teardown;
            p->free_record = free_as<Pipe>;
            add_object(p, nullptr, current);
            init_target(p->target, u->device, p);
            current->pipes.push_back(p);
            // The speed is inferred from the endpoints: USB gives high-speed bulk endpoints
            // 512-byte packets, while full-speed ones have at most 64. A device without a 512-byte
            // bulk endpoint in setting 0 doesn't get the trait.
            if (p->info.PipeType == WdfUsbPipeTypeBulk && p->info.MaximumPacketSize == 512)
                high_speed = true;
        }
    }
    if (high_speed)
        u->traits |= WDF_USB_DEVICE_TRAIT_AT_HIGH_SPEED;
}

// Sets up a request to move `length` bytes of `memory` at `offset`.
NTSTATUS format_locked(Request* r, Target* t, TargetOp op, Memory* memory, PWDFMEMORY_OFFSET offset,
                       Memory** old)
{
    *old = nullptr;
    if (r->send != SendState::idle) {
        violation("request %p formatted while it is sent", static_cast<void*>(r));
        return STATUS_INVALID_DEVICE_STATE;
    }
    size_t start = offset ? offset->BufferOffset : 0;
    // No offset, or a BufferLength of 0, means everything from the start position to the end: 100
    // bytes with an offset of 40 leave 60. The min keeps the subtraction from wrapping when the
    // start lies past the end, which the next check then refuses.
    size_t length = offset && offset->BufferLength ? offset->BufferLength : memory->size - std::min(start, memory->size);
    // Compares against the space left instead of adding start and length, as that sum could
    // overflow.
    if (start > memory->size || length > memory->size - start)
        return STATUS_INVALID_BUFFER_SIZE;
    *old = r->send_memory;
    // A request holds one reference on its send memory. The new one is taken here and the previous
    // one is handed back through `old`, for the caller to drop after unlocking. Formatting twice
    // with the same memory therefore keeps the count balanced.
    retain(memory);
    r->send_memory = memory;
    r->send_offset = start;
    r->send_length = length;
    r->op = op;
    r->format_target = t;
    return STATUS_SUCCESS;
}

// The memory of a format call: the driver's, or the request's own buffer.
Memory* format_memory_locked(Request* r, WDFMEMORY handle, bool read)
{
    if (handle)
        return lookup_as<Memory>(handle, Kind::memory);
    // A pipe read fills the caller's output buffer and a pipe write sends its input buffer. The
    // slot is the one retrieve_memory uses, so both hand out the same object.
    Memory*& m = read ? r->output_memory : r->input_memory;
    size_t size = read ? r->output_length : r->input_length;
    // Without a handle, a request of the driver's own or one with an empty buffer has nothing to
    // wrap. The result is then null unless the slot is already filled, and format_pipe refuses the
    // call.
    if (!m && r->from_caller && size)
        m = new_memory_locked(r->buffer, size, false, r);
    return m;
}

NTSTATUS format_pipe(WDFUSBPIPE pipe, WDFREQUEST request, WDFMEMORY memory, PWDFMEMORY_OFFSET offset, bool read)
{
    Memory* old;
    NTSTATUS status;
    {
        guard lock(g_lock);
        Pipe* p = lookup_as<Pipe>(pipe, Kind::usb_pipe);
        Request* r = lookup_as<Request>(request, Kind::request);
        if (!p || !r)
            return STATUS_INVALID_PARAMETER;
        // The direction is a bit of the endpoint address: 0x81 accepts reads only, 0x01 writes
        // only.
        bool in = (p->info.EndpointAddress & USB_DIR_IN) != 0;
        if (in != read)
            return STATUS_INVALID_DEVICE_REQUEST;
        Memory* m = format_memory_locked(r, memory, read);
        if (!m)
            return STATUS_INVALID_PARAMETER;
        status = format_locked(r, &p->target, read ? TargetOp::pipe_read : TargetOp::pipe_write, m, offset, &old);
        // A read that is not a whole number of packets could overrun.
        if (NT_SUCCESS(status) && read && !p->no_packet_size_check && p->info.MaximumPacketSize &&
            r->send_length % p->info.MaximumPacketSize != 0) {
            // Undoes the format: the earlier memory goes back into the request, and the reference
            // just taken leaves through `old`, to be dropped below. With 512-byte packets a
            // 1024-byte read passes, while 1000 bytes leave a remainder of 488 and end up here.
            Memory* mine = r->send_memory;
            r->send_memory = old;
            r->op = TargetOp::none;
            old = mine;
            status = STATUS_INVALID_BUFFER_SIZE;
        }
    }
    // Dropped outside the lock. There is nothing to drop when the request had no memory before or
    // format_locked refused the call.
    if (old)
        drop(old);
    return status;
}

// A request for one synchronous send: the driver's, or a private one.
Request* sync_request_locked(WDFREQUEST handle, bool* private_request)
{
    *private_request = !handle;
    if (handle)
        return lookup_as<Request>(handle, Kind::request);
    auto* r = new Request;
    // Set by hand because this request comes from no queue or driver call. The teardown releases
    // the send memory when transfer_synchronously deletes the request.
    r->teardown = request_teardown;
    r->free_record = free_as<Request>;
    add_object(r, nullptr, nullptr);
    return r;
}

// Memory for a descriptor of a synchronous send; private memory objects
// belong to the request.
Memory* descriptor_memory_locked(Request* r, PWDF_MEMORY_DESCRIPTOR d, PWDFMEMORY_OFFSET* offset)
{
    *offset = nullptr;
    if (!d)
        return nullptr;
    // A plain buffer is transferred whole, so the offset stays null; only a handle descriptor can
    // name a part of its memory.
    if (d->Type == WdfMemoryDescriptorTypeBuffer)
        return new_memory_locked(static_cast<BYTE*>(d->u.BufferType.Buffer), d->u.BufferType.Length, false, r);
    if (d->Type == WdfMemoryDescriptorTypeHandle) {
        *offset = d->u.HandleType.Offsets;
        return lookup_as<Memory>(d->u.HandleType.Memory, Kind::memory);
    }
    // The null returned here makes transfer_synchronously fail with STATUS_INVALID_PARAMETER,
    // since it was given a descriptor but got no memory.
    violation("memory descriptor of type %d is not supported", static_cast<int>(d->Type));
    return nullptr;
}

// Formats, sends and waits: the body of every …Synchronously call.
NTSTATUS transfer_synchronously(Target* t, TargetOp op, WDFREQUEST request, PWDF_REQUEST_SEND_OPTIONS options,
                                PWDF_USB_CONTROL_SETUP_PACKET setup, PWDF_MEMORY_DESCRIPTOR descriptor,
                                PULONG transferred)
{
    // Zeroed first, so a failed transfer reports no bytes.
    if (transferred)
        *transferred = 0;
    bool private_request;
    Request* r;
    Memory* old = nullptr;
    NTSTATUS status;
    {
        guard lock(g_lock);
        r = sync_request_locked(request, &private_request);
        if (!r)
            return STATUS_INVALID_PARAMETER;
        PWDFMEMORY_OFFSET offset;
        Memory* m = descriptor_memory_locked(r, descriptor, &offset);
        if (descriptor && !m)
            return STATUS_INVALID_PARAMETER;
        if (!m) // a control transfer without a data stage
            m = new_memory_locked(nullptr, 0, false, r);
        status = format_locked(r, t, op, m, offset, &old);
        // Only control transfers pass a setup packet; for pipe transfers it is null and the
        // request's setup field is left alone.
        if (NT_SUCCESS(status) && setup)
            r->setup = *setup;
    }
    if (old)
        drop(old);
    // Runs after the lock scope has ended, because it waits for the transfer and every other call
    // that needs g_lock would be held up meanwhile.
    if (NT_SUCCESS(status))
        status = send_synchronously(r, t, options);
    // The byte count lives in the request, so it has to be read before a private request is
    // deleted below.
    if (transferred && NT_SUCCESS(status))
        *transferred = static_cast<ULONG>(r->information);
    if (private_request)
        delete_object(r);
    return status;
}

UsbDevice* usb_of_handle(WDFUSBDEVICE handle) { return lookup_as<UsbDevice>(handle, Kind::usb_device); }

} // namespace

void request_teardown(Object* o)
{
    Memory* m;
    {
        // The pointer is detached under the lock and dropped outside it. Setting the field to null
        // makes sure the request's reference is given up only once.
        guard lock(g_lock);
        auto* r = static_cast<Request*>(o);
        m = r->send_memory;
        r->send_memory = nullptr;
    }
    if (m)
        drop(m);
}

} // namespace fx

using namespace fx;

NTSTATUS WdfUsbTargetDeviceCreate(WDFDEVICE device, PWDF_OBJECT_ATTRIBUTES attributes, WDFUSBDEVICE* usb_device)
{
    if (!usb_device)
        return STATUS_INVALID_PARAMETER;
    *usb_device = nullptr;
    // Creation runs in two locked steps with the descriptor reads between them; this copy of the
    // device interface carries over from the first step.
    kv_usb_device usb;
    {
        guard lock(g_lock);
        Device* d = lookup_as<Device>(device, Kind::device);
        if (!d)
            return STATUS_INVALID_PARAMETER;
        if (!d->node->usb_present || !d->node->usb.ops)
            return STATUS_INVALID_DEVICE_STATE;
        // A device has one USB target. A repeated call returns the existing handle and does not
        // look at the attributes.
        if (d->usb) {
            *usb_device = reinterpret_cast<WDFUSBDEVICE>(d->usb);
            return STATUS_SUCCESS;
        }
        usb = d->node->usb;
    }
    // Descriptors are read before the lock: the device has locks of its own.
    USB_DEVICE_DESCRIPTOR descriptor;
    usb.ops->device_descriptor(usb.device, &descriptor);
    // The first call, without a buffer, supplies the size for the vector; the second one fills it.
    std::vector<uint8_t> config(usb.ops->config_descriptor(usb.device, nullptr, 0));
    usb.ops->config_descriptor(usb.device, config.data(), static_cast<uint32_t>(config.size()));
    guard lock(g_lock);
    // The lock was free while the descriptors were read, so the device may be gone by now and its
    // handle is looked up again.
    Device* d = lookup_as<Device>(device, Kind::device);
    if (!d)
        return STATUS_INVALID_PARAMETER;
    auto* u = new UsbDevice;
    u->device = d;
    u->usb = usb;
    u->descriptor = descriptor;
    u->config = std::move(config);
    u->teardown = usb_device_teardown;
    u->free_record = free_as<UsbDevice>;
    NTSTATUS status = add_object_owned(u, attributes, d);
    if (!NT_SUCCESS(status)) {
        // The object was not added and its target is not in the device's list yet, so a plain
        // delete is enough. That is why init_target comes only after this check.
        delete u;
        return status;
    }
    init_target(u->target, d, u);
    // Needs the configuration bytes and the device pointer set above, and also works out the
    // traits. The new object is stored in the device last, all under the same lock, so other calls
    // don't find it half built.
    build_interfaces(u);
    d->usb = u;
    *usb_device = reinterpret_cast<WDFUSBDEVICE>(u);
    return STATUS_SUCCESS;
}

NTSTATUS WdfUsbTargetDeviceCreateWithParameters(WDFDEVICE device, PWDF_USB_DEVICE_CREATE_CONFIG config,
                                                PWDF_OBJECT_ATTRIBUTES attributes, WDFUSBDEVICE* usb_device)
{
    // A null config is accepted. From a given one only the size is checked, and the target comes
    // out the same as from WdfUsbTargetDeviceCreate.
    if (config && config->Size != sizeof *config)
        return STATUS_INVALID_PARAMETER;
    return WdfUsbTargetDeviceCreate(device, attributes, usb_device);
}

NTSTATUS WdfUsbTargetDeviceRetrieveInformation(WDFUSBDEVICE handle, PWDF_USB_DEVICE_INFORMATION information)
{
    guard lock(g_lock);
    UsbDevice* u = usb_of_handle(handle);
    if (!u || !information || information->Size != sizeof *information)
        return STATUS_INVALID_PARAMETER;
    information->UsbdVersionInformation = {0x600, u->descriptor.bcdUSB};
    information->HcdPortCapabilities = 0;
    // Worked out once, when build_interfaces read the configuration descriptor, so no request goes
    // to the device here.
    information->Traits = u->traits;
    return STATUS_SUCCESS;
}

void WdfUsbTargetDeviceGetDeviceDescriptor(WDFUSBDEVICE handle, PUSB_DEVICE_DESCRIPTOR descriptor)
{
    guard lock(g_lock);
    UsbDevice* u = usb_of_handle(handle);
    if (u && descriptor)
        *descriptor = u->descriptor;
}

NTSTATUS WdfUsbTargetDeviceRetrieveConfigDescriptor(WDFUSBDEVICE handle, PVOID buffer, USHORT* length)
{
    guard lock(g_lock);
    UsbDevice* u = usb_of_handle(handle);
    if (!u || !length)
        return STATUS_INVALID_PARAMETER;
    USHORT needed = static_cast<USHORT>(u->config.size());
    // Supports asking for the size first: with a 32-byte configuration and a null buffer, or a
    // *length of 9, nothing is copied, *length becomes 32 and the call returns
    // STATUS_BUFFER_TOO_SMALL.
    if (!buffer || *length < needed) {
        *length = needed;
        return STATUS_BUFFER_TOO_SMALL;
    }
    memcpy(buffer, u->config.data(), needed);
    *length = needed;
    return STATUS_SUCCESS;
}

UCHAR WdfUsbTargetDeviceGetNumInterfaces(WDFUSBDEVICE handle)
{
    guard lock(g_lock);
    UsbDevice* u = usb_of_handle(handle);
    return u ? static_cast<UCHAR>(u->interfaces.size()) : 0;
}

// The index is a position in descriptor order, not the interface number: if the only interface has
// number 2, it is found at index 0.
WDFUSBINTERFACE WdfUsbTargetDeviceGetInterface(WDFUSBDEVICE handle, UCHAR index)
{
    guard lock(g_lock);
    UsbDevice* u = usb_of_handle(handle);
    if (!u || index >= u->interfaces.size())
        return nullptr;
    return reinterpret_cast<WDFUSBINTERFACE>(u->interfaces[index]);
}

WDFIOTARGET WdfUsbTargetDeviceGetIoTarget(WDFUSBDEVICE handle)
{
    guard lock(g_lock);
    // The USB device object also serves as its own I/O target, so the same handle comes back under
    // another type once it has been checked.
    return usb_of_handle(handle) ? reinterpret_cast<WDFIOTARGET>(handle) : nullptr;
}

NTSTATUS WdfUsbTargetDeviceSendControlTransferSynchronously(WDFUSBDEVICE handle, WDFREQUEST request,
                                                           PWDF_REQUEST_SEND_OPTIONS options,
                                                           PWDF_USB_CONTROL_SETUP_PACKET setup,
                                                           PWDF_MEMORY_DESCRIPTOR descriptor, PULONG transferred)
{
    Target* t;
    {
        guard lock(g_lock);
        UsbDevice* u = usb_of_handle(handle);
        if (!u || !setup)
            return STATUS_INVALID_PARAMETER;
        // This points into the USB device object and is used after the lock is released, so the
        // object has to stay alive until the transfer has ended.
        t = &u->target;
    }
    return transfer_synchronously(t, TargetOp::control, request, options, setup, descriptor, transferred);
}

NTSTATUS WdfUsbTargetDeviceFormatRequestForControlTransfer(WDFUSBDEVICE handle, WDFREQUEST request,
                                                          PWDF_USB_CONTROL_SETUP_PACKET setup, WDFMEMORY memory,
                                                          PWDFMEMORY_OFFSET offset)
{
    Memory* old;
    NTSTATUS status;
    {
        guard lock(g_lock);
        UsbDevice* u = usb_of_handle(handle);
        Request* r = lookup_as<Request>(request, Kind::request);
        if (!u || !r || !setup)
            return STATUS_INVALID_PARAMETER;
        // Without a memory handle the transfer has no data stage and gets an empty memory object.
        // Unlike format_pipe, this does not fall back on the request's own buffer.
        Memory* m = memory ? lookup_as<Memory>(memory, Kind::memory) : new_memory_locked(nullptr, 0, false, r);
        if (!m)
            return STATUS_INVALID_PARAMETER;
        status = format_locked(r, &u->target, TargetOp::control, m, offset, &old);
        // The packet is copied into the request, so the caller's copy need not outlive this call.
        if (NT_SUCCESS(status))
            r->setup = *setup;
    }
    if (old)
        drop(old);
    return status;
}

NTSTATUS WdfUsbTargetDeviceResetPortSynchronously(WDFUSBDEVICE handle)
{
    kv_usb_device usb;
    {
        guard lock(g_lock);
        UsbDevice* u = usb_of_handle(handle);
        if (!u)
            return STATUS_INVALID_PARAMETER;
        // Copied under the lock so that the reset itself runs without it; the device has its own
        // locking.
        usb = u->usb;
    }
    return usb.ops->reset_port(usb.device);
}

BYTE WdfUsbInterfaceGetInterfaceNumber(WDFUSBINTERFACE handle)
{
    guard lock(g_lock);
    auto* i = lookup_as<UsbInterface>(handle, Kind::usb_interface);
    return i ? i->number : 0;
}

// Counts the endpoints of setting 0, the only setting build_interfaces sets up.
BYTE WdfUsbInterfaceGetNumConfiguredPipes(WDFUSBINTERFACE handle)
{
    guard lock(g_lock);
    auto* i = lookup_as<UsbInterface>(handle, Kind::usb_interface);
    return i ? static_cast<BYTE>(i->pipes.size()) : 0;
}

WDFUSBPIPE WdfUsbInterfaceGetConfiguredPipe(WDFUSBINTERFACE handle, UCHAR index, PWDF_USB_PIPE_INFORMATION info)
{
    guard lock(g_lock);
    auto* i = lookup_as<UsbInterface>(handle, Kind::usb_interface);
    if (!i || index >= i->pipes.size())
        return nullptr;
    // Pipes keep the order in which their endpoints appear in the descriptor, so the index is not
    // an endpoint number.
    Pipe* p = i->pipes[index];
    if (info)
        *info = p->info;
    return reinterpret_cast<WDFUSBPIPE>(p);
}

void WdfUsbTargetPipeGetInformation(WDFUSBPIPE handle, PWDF_USB_PIPE_INFORMATION info)
{
    guard lock(g_lock);
    Pipe* p = lookup_as<Pipe>(handle, Kind::usb_pipe);
    if (p && info)
        *info = p->info;
}

BOOLEAN WdfUsbTargetPipeIsInEndpoint(WDFUSBPIPE handle)
{
    guard lock(g_lock);
    Pipe* p = lookup_as<Pipe>(handle, Kind::usb_pipe);
    return p && (p->info.EndpointAddress & USB_DIR_IN);
}

// Not simply the opposite of WdfUsbTargetPipeIsInEndpoint: an invalid handle gives false from
// both.
BOOLEAN WdfUsbTargetPipeIsOutEndpoint(WDFUSBPIPE handle)
{
    guard lock(g_lock);
    Pipe* p = lookup_as<Pipe>(handle, Kind::usb_pipe);
    return p && !(p->info.EndpointAddress & USB_DIR_IN);
}

WDF_USB_PIPE_TYPE WdfUsbTargetPipeGetType(WDFUSBPIPE handle)
{
    guard lock(g_lock);
    Pipe* p = lookup_as<Pipe>(handle, Kind::usb_pipe);
    return p ? p->info.PipeType : WdfUsbPipeTypeInvalid;
}

// The flag is read while a read is being formatted, so it has to be set before formatting one
// whose length is not a whole number of packets.
void WdfUsbTargetPipeSetNoMaximumPacketSizeCheck(WDFUSBPIPE handle)
{
    guard lock(g_lock);
    if (Pipe* p = lookup_as<Pipe>(handle, Kind::usb_pipe))
        p->no_packet_size_check = true;
}

WDFIOTARGET WdfUsbTargetPipeGetIoTarget(WDFUSBPIPE handle)
{
    guard lock(g_lock);
    // As with the USB device, the pipe is its own I/O target and its handle is only checked and
    // cast.
    return lookup_as<Pipe>(handle, Kind::usb_pipe) ? reinterpret_cast<WDFIOTARGET>(handle) : nullptr;
}

NTSTATUS WdfUsbTargetPipeFormatRequestForRead(WDFUSBPIPE pipe, WDFREQUEST request, WDFMEMORY memory,
                                             PWDFMEMORY_OFFSET offset)
{
    return format_pipe(pipe, request, memory, offset, true);
}

NTSTATUS WdfUsbTargetPipeFormatRequestForWrite(WDFUSBPIPE pipe, WDFREQUEST request, WDFMEMORY memory,
                                              PWDFMEMORY_OFFSET offset)
{
    return format_pipe(pipe, request, memory, offset, false);
}

static NTSTATUS pipe_synchronously(WDFUSBPIPE handle, bool read, WDFREQUEST request, PWDF_REQUEST_SEND_OPTIONS options,
                                   PWDF_MEMORY_DESCRIPTOR descriptor, PULONG transferred)
{
    Target* t;
    {
        guard lock(g_lock);
        Pipe* p = lookup_as<Pipe>(handle, Kind::usb_pipe);
        // A descriptor is required here, whereas a control transfer may go without one. A transfer
        // in the wrong direction is refused before a request is created or formatted.
        if (!p || !descriptor || read != ((p->info.EndpointAddress & USB_DIR_IN) != 0))
            return STATUS_INVALID_PARAMETER;
        t = &p->target;
    }
    return transfer_synchronously(t, read ? TargetOp::pipe_read : TargetOp::pipe_write, request, options, nullptr,
                                  descriptor, transferred);
}

NTSTATUS WdfUsbTargetPipeReadSynchronously(WDFUSBPIPE pipe, WDFREQUEST request, PWDF_REQUEST_SEND_OPTIONS options,
                                          PWDF_MEMORY_DESCRIPTOR descriptor, PULONG bytes)
{
    return pipe_synchronously(pipe, true, request, options, descriptor, bytes);
}

NTSTATUS WdfUsbTargetPipeWriteSynchronously(WDFUSBPIPE pipe, WDFREQUEST request, PWDF_REQUEST_SEND_OPTIONS options,
                                           PWDF_MEMORY_DESCRIPTOR descriptor, PULONG bytes)
{
    return pipe_synchronously(pipe, false, request, options, descriptor, bytes);
}

// The reset goes straight to the device instead of through transfer_synchronously; the request and
// the options play no part in it.
NTSTATUS WdfUsbTargetPipeResetSynchronously(WDFUSBPIPE handle, WDFREQUEST, PWDF_REQUEST_SEND_OPTIONS)
{
    kv_usb_device usb;
    uint8_t endpoint;
    {
        guard lock(g_lock);
        Pipe* p = lookup_as<Pipe>(handle, Kind::usb_pipe);
        if (!p)
            return STATUS_INVALID_PARAMETER;
        usb = p->target.device->usb->usb;
        // The endpoint address and the device interface are copied under the lock, so the call
        // below needs neither the pipe object nor the lock.
        endpoint = p->info.EndpointAddress;
    }
    return usb.ops->reset_pipe(usb.device, endpoint);
}
