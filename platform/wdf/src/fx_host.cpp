// The driver host: loading the driver, the USB port, one device (and one
// power thread) per arrival, the device endpoints callers open, and the
// host's controls for tests.
#include <unistd.h>

#include <filesystem>
#include <string>

#include "fx_internal.h"
#include "platform/machine.h"

namespace fx {

namespace {

// Connects a loaded driver module to USB arrivals and to the callers that open its device
// interfaces. kv_driver_host_start runs DriverEntry and fills a hub whose callbacks create one
// Devnode per arrival and post events to its power thread. Once register_endpoints has published
// the interface paths, the endpoint operations turn each accepted kv_device_io into a Request and
// route it to a driver queue. The shared records are guarded by g_lock, and completions gathered
// in an AfterUnlock run only after it is released. kv_driver_host_stop undoes this in a fixed
// order: devices, workers, driver object, module.
constexpr const char* kDriverFolder = "C:\\Windows\\System32\\drivers\\UMDF";

// Endpoints are registered at the very end of the start, so a device that
// is still starting and has endpoints is ready for callers.
bool accepting_io_locked(Devnode* n)
{
    // The device test also lets submit_io route through n->device without a null check of its own.
    return !n->removing && n->device && (n->state == KV_DEVICE_STARTED || n->state == KV_DEVICE_STARTING);
}

Devnode* node_at(Host* h, uint32_t index) { return index < h->nodes.size() ? h->nodes[index].get() : nullptr; }

// A departed device keeps its Devnode in the list, so only present ones match; a reused device
// number therefore can't find the old record.
Devnode* node_of_usb(Host* h, kv_usb_device d)
{
    for (auto& n : h->nodes)
        if (n->usb.device == d.device && n->usb_present)
            return n.get();
    return nullptr;
}

// ---- The port -------------------------------------------------------------------------

void on_arrived(void* hub, kv_usb_device device)
{
    auto* h = static_cast<Host*>(hub);
    guard lock(g_lock);
    // The power thread and the endpoints keep raw Devnode pointers. Holding each node by
    // unique_ptr keeps its address stable when the vector grows.
    auto n = std::make_unique<Devnode>();
    n->host = h;
    // Taken before the push, so it equals the node's position: the first arrival gets 0.
    n->index = static_cast<uint32_t>(h->nodes.size());
    n->usb = device;
    n->idle_since = steady::now();
    Devnode* node = n.get();
    h->nodes.push_back(std::move(n));
    node->thread = std::thread(power_thread, node);
    post_power_event(node, PowerEvent{PowerEventKind::start});
    h->changed.notify_all();
}

void on_departed(void* hub, kv_usb_device device)
{
    auto* h = static_cast<Host*>(hub);
    guard lock(g_lock);
    if (Devnode* n = node_of_usb(h, device)) {
        // Cleared before the event is posted, because power transitions read it without the lock
        // and should see the loss even before the event is taken. It also hides the node from
        // node_of_usb, so a repeated departure posts nothing.
        n->usb_present = false;
        post_power_event(n, PowerEvent{PowerEventKind::surprise_remove});
    }
}

void on_remote_wake(void* hub, kv_usb_device device)
{
    auto* h = static_cast<Host*>(hub);
    guard lock(g_lock);
    Devnode* n = node_of_usb(h, device);
    if (n && n->state == KV_DEVICE_STARTED && !n->system_asleep && !device_in_d0_locked(n))
        request_power_up_locked(n);
}

// ---- The device endpoints -----------------------------------------------------------------

// The device interfaces grant access to the account that runs the host
// (the biometric service's) and to root, and to nobody else: a control code
// such as the switch into the sensor's update mode is theirs alone. The
// caller's effective user decides, as the opening process's token would.
bool may_open(const Host* h)
{
    // Read at each open and compared with the account recorded at start. If the host started as
    // user 990, callers running as 990 or 0 pass and 1000 is refused.
    const uid_t caller = geteuid();
    return caller == 0 || caller == h->account;
}

NTSTATUS endpoint_open(void* endpoint, DWORD, void** file)
{
    auto* n = static_cast<Devnode*>(endpoint);
    if (!may_open(n->host))
        return STATUS_ACCESS_DENIED;
    guard lock(g_lock);
    // Checked under the same lock that records the file, so the device can't begin removal between
    // the two steps.
    if (!accepting_io_locked(n))
        return STATUS_DELETE_PENDING;
    // The node's file list holds this record. It must live as long as a request points to it,
    // which may be longer than the caller's handle.
    auto* f = new HostFile{n};
    n->files.push_back(f);
    *file = f;
    return STATUS_SUCCESS;
}

// The last handle of a file is closed: its requests still waiting in a
// queue are cancelled; those the driver holds are its to finish.
void endpoint_close(void* endpoint, void* file)
{
    auto* n = static_cast<Devnode*>(endpoint);
    auto* f = static_cast<HostFile*>(file);
    AfterUnlock after;
    {
        guard lock(g_lock);
        f->closed = true;
        // The loop walks a copy of the waiting deque, since cancelling a request may take it out
        // of the original.
        if (n->device)
            for (Queue* q : n->device->queues)
                for (Request* r : std::deque<Request*>(q->waiting))
                    if (r->file == f)
                        cancel_request_locked(r, after);
        // With requests outstanding the record has to stay, because they still refer to it through
        // r->file; the closed flag marks that its handle is gone.
        if (f->requests == 0) {
            std::erase(n->files, f);
            delete f;
        }
    }
    // Runs outside the scope above because a completion may call back into the framework, and
    // g_lock is not recursive.
    after.run();
}

void endpoint_submit(void* endpoint, void* file, kv_device_io* io)
{
    submit_io(static_cast<Devnode*>(endpoint), static_cast<HostFile*>(file), io);
}

void endpoint_cancel(void* endpoint, void*, kv_device_io* io)
{
    auto* n = static_cast<Devnode*>(endpoint);
    AfterUnlock after;
    {
        guard lock(g_lock);
        // An io without an entry, such as one submit_io refused, is ignored.
        auto it = n->ios.find(io);
        if (it != n->ios.end())
            cancel_request_locked(it->second, after);
    }
    after.run();
}

const kv_device_endpoint_ops g_endpoint_ops = {
    .open = endpoint_open,
    .close = endpoint_close,
    .submit = endpoint_submit,
    .cancel = endpoint_cancel,
};

// Picks the queue set for the request's type, else the default queue. A read with no read queue
// goes to the default one; the result is null if that is missing too, and the caller must handle
// it.
Queue* route_locked(Device* d, WDF_REQUEST_TYPE type)
{
    Queue* q = type == WdfRequestTypeRead    ? d->read_queue
               : type == WdfRequestTypeWrite ? d->write_queue
                                             : d->control_queue;
    return q ? q : d->default_queue;
}

// Waits for a host control to be done by the power thread.
NTSTATUS run_on_power_thread(Host* h, uint32_t index, PowerEventKind kind)
{
    // The power thread writes to these two locals through pointers, so this function can't return
    // before done is set. The wait has no time-out and releases g_lock meanwhile. Calling this on
    // the device's own power thread would wait forever.
    bool done = false;
    NTSTATUS status = STATUS_SUCCESS;
    guard lock(g_lock);
    Devnode* n = node_at(h, index);
    if (!n)
        return STATUS_NO_SUCH_DEVICE;
    post_power_event(n, PowerEvent{kind, &done, &status});
    h->changed.wait(lock, [&] { return done; });
    return status;
}

void stop_power_thread(Devnode* n)
{
    {
        guard lock(g_lock);
        post_power_event(n, PowerEvent{PowerEventKind::quit});
    }
    // Joined without the lock, which the power thread needs in order to take the quit event.
    if (n->thread.joinable())
        n->thread.join();
}

} // namespace

// The outcome reaches the caller through the io's completion, not a return value. It may be
// completed before this function returns.
void submit_io(Devnode* n, HostFile* f, kv_device_io* io)
{
    AfterUnlock after;
    bool refused = false;
    {
        guard lock(g_lock);
        Device* d = n->device;
        if (!accepting_io_locked(n)) {
            // No Request exists on this path, so the io is completed directly at the end, once the
            // lock is released.
            refused = true;
        } else {
            auto* r = new Request;
            r->node = n;
            r->device = d;
            r->from_caller = true;
            r->io = io;
            r->file = f;
            r->type = io->kind == KV_IO_READ    ? WdfRequestTypeRead
                      : io->kind == KV_IO_WRITE ? WdfRequestTypeWrite
                                                : WdfRequestTypeDeviceControl;
            r->code = io->code;
            r->buffer = io->buffer;
            r->input_length = io->input_length;
            r->output_length = io->output_length;
            r->teardown = request_teardown;
            r->free_record = free_as<Request>;
            // No parent is given, so deleting the device object does not delete the request as its
            // child.
            add_object(r, nullptr, nullptr);
            // Entered before any path can complete the request: endpoint_cancel finds it through
            // the map, and endpoint_close relies on the count to keep the file record.
            n->ios[io] = r;
            f->requests++;
            Queue* q = route_locked(d, r->type);
            // A read is measured by the room for output, a write by its input. A read with
            // output_length 0 counts as empty, while a control code with no data never does.
            size_t length = r->type == WdfRequestTypeRead ? r->output_length : r->input_length;
            bool zero_length = r->type != WdfRequestTypeDeviceControl && length == 0;
            if (!q) {
                r->state = RequestState::owned; // no queue: the framework answers at once
                complete_locked(r, STATUS_INVALID_DEVICE_REQUEST, 0, after);
            } else if (zero_length && !q->config.AllowZeroLengthRequests) {
                // The driver never sees this request; it succeeds with 0 bytes. The test comes
                // before the accepting check, so even a purged queue gives this answer.
                r->state = RequestState::owned;
                complete_locked(r, STATUS_SUCCESS, 0, after);
            } else if (!q->accepting) {
                // Only a purged queue refuses. One that is merely stopped still accepts, and goes
                // through enqueue_locked below.
                r->state = RequestState::owned;
                complete_locked(r, STATUS_INVALID_DEVICE_STATE, 0, after);
            } else {
                enqueue_locked(q, r, false, after);
            }
        }
    }
    after.run();
    if (refused)
        kv_device_io_complete(io, STATUS_DEVICE_REMOVED, 0);
}

// Can be called again as interfaces are added: endpoint_paths remembers what was handled, so if A
// is there and B is new, only B is registered. The paths are copied under the lock and registered
// after it is released.
void register_endpoints(Devnode* n)
{
    std::vector<std::pair<std::string, GUID>> add;
    {
        guard lock(g_lock);
        if (!n->device)
            return;
        for (const DeviceInterface& i : n->device->interfaces)
            if (std::find(n->endpoint_paths.begin(), n->endpoint_paths.end(), i.path) == n->endpoint_paths.end()) {
                add.push_back({i.path, i.interface_class});
                n->endpoint_paths.push_back(i.path);
            }
    }
    for (auto& [path, cls] : add)
        if (!kv_device_endpoint_register(path.c_str(), &cls, &g_endpoint_ops, n))
            violation("device interface %s could not be registered", path.c_str());
}

void unregister_endpoints(Devnode* n)
{
    std::vector<std::string> paths;
    {
        guard lock(g_lock);
        // The swap empties the list, so a second call does nothing and a later register_endpoints
        // can publish the same paths again.
        paths.swap(n->endpoint_paths);
    }
    for (const std::string& p : paths)
        kv_device_endpoint_unregister(p.c_str());
}

} // namespace fx

using namespace fx;

struct kv_driver_host {
    Host host;
};

BOOL kv_driver_install(const char* module_path, const char* driver_name)
{
    char folder[KV_PATH_CAPACITY];
    if (!module_path || !driver_name || !kv_map_path(kDriverFolder, folder, sizeof folder))
        return FALSE;
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    std::filesystem::path link = std::filesystem::path(folder) / (std::string(driver_name) + ".dll");
    // Creating a link fails if the name exists, so an earlier installation is removed first; a
    // missing link is not an error. The module path is made absolute because a relative link
    // target would be resolved from the link's own folder.
    std::filesystem::remove(link, error);
    // A link, not a copy: the host and the tests then share one loaded module.
    std::filesystem::create_symlink(std::filesystem::absolute(module_path, error), link, error);
    return error ? FALSE : TRUE;
}

kv_driver_host* kv_driver_host_start(const char* driver_name, const kv_driver_host_options* options, NTSTATUS* status)
{
    NTSTATUS ignored;
    if (!status)
        status = &ignored;
    if (!driver_name) {
        *status = STATUS_INVALID_PARAMETER;
        return nullptr;
    }
    // Must match the name kv_driver_install gives its link: driver "foo" is loaded from foo.dll in
    // the driver folder.
    std::string path = std::string(kDriverFolder) + "\\" + driver_name + ".dll";
    HMODULE module = LoadLibraryA(path.c_str());
    if (!module) {
        *status = STATUS_OBJECT_NAME_NOT_FOUND;
        return nullptr;
    }
    auto* entry = reinterpret_cast<DRIVER_INITIALIZE*>(GetProcAddress(module, "DriverEntry"));
    if (!entry) {
        FreeLibrary(module);
        *status = STATUS_INVALID_DEVICE_REQUEST;
        return nullptr;
    }
    auto* k = new kv_driver_host;
    Host* h = &k->host;
    h->name = driver_name;
    h->account = geteuid();
    h->module = module;
    if (options)
        h->options = *options;
    // Set before DriverEntry is called, so the framework can reach the host from the driver object
    // during that call.
    h->driver_object.host = h;
    h->hub = kv_usb_hub{on_arrived, on_departed, on_remote_wake, h};
    std::string service = std::string("\\Registry\\Machine\\System\\CurrentControlSet\\Services\\") + driver_name;
    // Each char becomes one UTF-16 unit, which suits ASCII driver names.
    std::u16string registry(service.begin(), service.end());
    // Lengths are in bytes, without a terminator: "foo" after the 52-character prefix makes 55
    // units, so 110. The text lives in a local string, so a driver that needs it after DriverEntry
    // has to copy it.
    UNICODE_STRING registry_path{static_cast<USHORT>(registry.size() * 2), static_cast<USHORT>(registry.size() * 2),
                                 registry.data()};
    *status = entry(&h->driver_object, &registry_path);
    // kv_driver_host_stop uses the driver object without a null check, so a start without one has
    // to count as failed.
    if (NT_SUCCESS(*status) && !h->driver_object.driver) {
        violation("DriverEntry succeeded without creating the driver object");
        *status = STATUS_INVALID_DEVICE_STATE;
    }
    if (!NT_SUCCESS(*status)) {
        // A DriverEntry that failed may already have created its driver object. It is deleted
        // while the module is loaded, since its cleanup callbacks are module code.
        if (Driver* d = h->driver_object.driver) {
            delete_object(d);
            forget_driver(d);
        }
        // Workers may be running module code, so they are ended before the module is released.
        h->pool.stop();
        FreeLibrary(module);
        delete k;
        return nullptr;
    }
    return k;
}

void kv_driver_host_stop(kv_driver_host* k)
{
    if (!k)
        return;
    Host* h = &k->host;
    size_t count;
    {
        guard lock(g_lock);
        // The count is read once, so the caller must make sure that no device arrives during the
        // stop.
        count = h->nodes.size();
    }
    for (uint32_t i = 0; i < count; i++) {
        // Waits until the removal is done; only then is the thread told to quit and joined.
        run_on_power_thread(h, i, PowerEventKind::remove);
        stop_power_thread(h->nodes[i].get());
    }
    h->pool.stop(); // what the devices left running ends before the driver goes
    Driver* d = h->driver_object.driver;
    // The unload callback receives the driver object's handle, so it runs before that object is
    // deleted. The module goes last, as both steps can call into it.
    if (d->config.EvtDriverUnload)
        d->config.EvtDriverUnload(reinterpret_cast<WDFDRIVER>(d));
    delete_object(d);
    forget_driver(d);
    FreeLibrary(h->module);
    // Files whose handles were not closed are still listed here. The nodes hold plain pointers, so
    // deleting the host would not free them.
    for (auto& n : h->nodes)
        for (HostFile* f : n->files)
            delete f;
    delete k;
}

// The hub is part of the host record, so the pointer is valid only until kv_driver_host_stop.
const kv_usb_hub* kv_driver_host_hub(kv_driver_host* k) { return &k->host.hub; }

void* kv_driver_host_module(kv_driver_host* k) { return k->host.module; }

uint32_t kv_driver_host_device_count(kv_driver_host* k)
{
    guard lock(g_lock);
    // Departed and removed devices are included, which keeps the indexes steady.
    return static_cast<uint32_t>(k->host.nodes.size());
}

BOOL kv_driver_host_device_info(kv_driver_host* k, uint32_t index, kv_host_device_info* info)
{
    guard lock(g_lock);
    Devnode* n = node_at(&k->host, index);
    if (!n || !info)
        return FALSE;
    *info = kv_host_device_info{};
    info->state = n->state;
    info->power = n->power;
    info->start_status = n->start_status;
    info->device = reinterpret_cast<WDFDEVICE>(n->device);
    // Reports the first interface only, cut to fit the field; the path stays empty when there is
    // none.
    if (n->device && !n->device->interfaces.empty())
        snprintf(info->interface_path, sizeof info->interface_path, "%s", n->device->interfaces[0].path.c_str());
    return TRUE;
}

BOOL kv_driver_host_wait_state(kv_driver_host* k, uint32_t index, kv_host_device_state state, uint32_t timeout_ms)
{
    Host* h = &k->host;
    guard lock(g_lock);
    // The index need not exist yet: a caller may wait for device 0 before it arrives, as
    // on_arrived wakes this wait. A time-out of 0 tests the state once.
    return h->changed.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
        Devnode* n = node_at(h, index);
        return n && n->state == state;
    });
}

BOOL kv_driver_host_wait_power(kv_driver_host* k, uint32_t index, WDF_POWER_DEVICE_STATE power, uint32_t timeout_ms)
{
    Host* h = &k->host;
    guard lock(g_lock);
    return h->changed.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
        Devnode* n = node_at(h, index);
        // A matching power value in the middle of a transition doesn't count; the transition must
        // have finished too.
        return n && n->state == KV_DEVICE_STARTED && n->power == power && !n->transitioning;
    });
}

NTSTATUS kv_driver_host_system_sleep(kv_driver_host* k, uint32_t index)
{
    return run_on_power_thread(&k->host, index, PowerEventKind::sleep);
}

NTSTATUS kv_driver_host_system_wake(kv_driver_host* k, uint32_t index)
{
    return run_on_power_thread(&k->host, index, PowerEventKind::system_wake);
}

NTSTATUS kv_driver_host_remove(kv_driver_host* k, uint32_t index)
{
    // The node and its thread remain until kv_driver_host_stop, so the other devices keep their
    // indexes.
    return run_on_power_thread(&k->host, index, PowerEventKind::remove);
}

size_t kv_driver_host_power_log(kv_driver_host* k, uint32_t index, kv_power_step* out, size_t capacity)
{
    guard lock(g_lock);
    Devnode* n = node_at(&k->host, index);
    if (!n)
        return 0;
    for (size_t i = 0; out && i < capacity && i < n->power_log.size(); i++)
        out[i] = n->power_log[i];
    // Returns the full length, not the number copied. With 5 steps and room for 3, three are
    // copied and 5 is returned; a null out just asks for the size.
    return n->power_log.size();
}

NTSTATUS kv_driver_host_interface_property(kv_driver_host* k, uint32_t index, const GUID* interface_class,
                                           const DEVPROPKEY* key, DEVPROPTYPE* type, void* buffer, ULONG capacity,
                                           ULONG* size)
{
    guard lock(g_lock);
    Devnode* n = node_at(&k->host, index);
    if (!n || !n->device || !interface_class || !key || !size)
        return STATUS_INVALID_PARAMETER;
    // Several interfaces may share a class, so the search goes on until one of them has the key.
    for (const DeviceInterface& i : n->device->interfaces) {
        if (!IsEqualGUID(i.interface_class, *interface_class))
            continue;
        for (const InterfaceProperty& p : i.properties) {
            if (!IsEqualGUID(p.key.fmtid, key->fmtid) || p.key.pid != key->pid)
                continue;
            *size = static_cast<ULONG>(p.data.size());
            if (type)
                *type = p.type;
            // Size and type are already set here, so a null buffer serves as a query. For 16 bytes
            // of data and a capacity of 8, the caller gets STATUS_BUFFER_TOO_SMALL and a size of
            // 16.
            if (!buffer || capacity < p.data.size())
                return STATUS_BUFFER_TOO_SMALL;
            memcpy(buffer, p.data.data(), p.data.size());
            return STATUS_SUCCESS;
        }
    }
    // Reached both when no interface has the class and when none of those that do has the key.
    return STATUS_OBJECT_NAME_NOT_FOUND;
}
