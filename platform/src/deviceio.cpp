// Device I/O: handles on device interfaces, synchronous and overlapped
// requests, cancellation, and the endpoints behind the interfaces.
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <strings.h>
#include <vector>

#include "internal.h"
#include "platform/win_deviceio.h"
#include "platform/win_sync.h"

namespace {

// Shared between g_endpoints and the handles opened on it, so the record outlives its
// unregistration for as long as a handle still refers to it.
struct Endpoint {
    std::string path;
    GUID interface_class;
    const kv_device_endpoint_ops* ops;
    void* context;
    // Raised under g_mutex before the lock is released for a callback and lowered after it;
    // kv_device_endpoint_unregister waits for zero.
    int active_calls = 0; // calls into the endpoint under way
    // Set once on unregistration and never cleared. From then on no new callback into the endpoint
    // is started.
    bool dead = false;
};

struct DeviceHandle;

// One request from a caller. Two references: the endpoint's (until
// kv_device_io_complete) and the starting call's (until it has looked at
// the outcome), so a request completed inside submit is never freed early.
struct Io {
    // Must stay the first member: the endpoint sees only this part, and kv_device_io_complete
    // casts its address back to the Io.
    kv_device_io io;
    // One buffer for both directions. new_io copies the input in and the completion copies the
    // output out, so the endpoint never works on the caller's memory.
    std::vector<BYTE> system;
    void* out = nullptr;
    DWORD out_length = 0;
    LPOVERLAPPED overlapped = nullptr;
    DeviceHandle* handle = nullptr;
    bool done = false;
    NTSTATUS status = STATUS_PENDING;
    ULONG_PTR information = 0;
    int refs = 2;
};

// After a close the record stays until its last pending request completes, because the requests
// still point to it.
struct DeviceHandle : kv::Object {
    std::shared_ptr<Endpoint> endpoint;
    void* file = nullptr;
    bool overlapped = false;
    bool closed = false;
    std::vector<Io*> pending;
    DeviceHandle() : kv::Object(kv::ObjectKind::device) {}
};

std::mutex g_mutex; // endpoints, device handles, requests and OVERLAPPED fields
// Shared by waiters with different conditions (a finished request, a settled OVERLAPPED, an idle
// endpoint), so each change must wake them all.
std::condition_variable g_changed;
// Overlapped records whose request has ended but whose event the
// completion has yet to set.
std::multiset<LPOVERLAPPED> g_signalling;
std::vector<std::shared_ptr<Endpoint>> g_endpoints;

// Paths that differ only in ASCII case name the same endpoint, so the second of them cannot be
// registered.
bool same_path(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

// Lock held by the caller.
std::shared_ptr<Endpoint> find_endpoint(const char* path)
{
    for (auto& e : g_endpoints)
        if (same_path(e->path, path))
            return e;
    return nullptr;
}

DeviceHandle* device_of(HANDLE h) { return static_cast<DeviceHandle*>(kv::object_of(h, kv::ObjectKind::device)); }

// Lock held. Both close_device and kv_device_io_complete call it, and whichever comes last frees
// the record.
void free_handle_if_done(DeviceHandle* d)
{
    if (d->closed && d->pending.empty()) {
        d->magic = 0;
        delete d;
    }
}

// Drops one reference of a request; lock held.
void drop_io(Io* io)
{
    if (--io->refs == 0)
        delete io;
}

BOOL fail_status(NTSTATUS status)
{
    SetLastError(RtlNtStatusToDosError(status));
    return FALSE;
}

// Hands a request to the endpoint and waits for it (synchronous handle, or
// an overlapped handle called without an OVERLAPPED) or returns pending.
BOOL start_io(DeviceHandle* d, Io* io, LPDWORD transferred)
{
    std::unique_lock lock(g_mutex);
    // This local reference keeps the endpoint alive while the lock is released below.
    std::shared_ptr<Endpoint> e = d->endpoint;
    if (e->dead) {
        // The endpoint never saw the request, so both references are still unused and it can be
        // deleted outright.
        delete io;
        return kv::fail(ERROR_DEVICE_REMOVED);
    }
    io->handle = d;
    // Listed before submit, so that CancelIoEx can find it and a completion from inside submit can
    // remove it.
    d->pending.push_back(io);
    HANDLE event = nullptr;
    if (io->overlapped) {
        // The pending mark must be in place before submit; set afterwards, it could overwrite the
        // final status of a request that has already completed.
        io->overlapped->Internal = static_cast<ULONG_PTR>(static_cast<ULONG>(STATUS_PENDING));
        io->overlapped->InternalHigh = 0;
        event = io->overlapped->hEvent;
    }
    e->active_calls++;
    lock.unlock();
    // Reset before submit for the same reason: a later reset could erase the signal of a quick
    // completion.
    if (event)
        ResetEvent(event);
    // Called without the lock, because the endpoint may complete the request right here and
    // kv_device_io_complete takes g_mutex itself.
    e->ops->submit(e->context, d->file, &io->io);
    lock.lock();
    e->active_calls--;
    g_changed.notify_all();
    // A synchronous handle waits even when an OVERLAPPED was passed. Only an overlapped handle
    // with an OVERLAPPED can return while the request is pending.
    if (!d->overlapped || !io->overlapped)
        g_changed.wait(lock, [io] { return io->done; });
    if (!io->done) {
        drop_io(io);
        return kv::fail(ERROR_IO_PENDING);
    }
    // Copied out first, since drop_io may delete the request.
    NTSTATUS status = io->status;
    ULONG_PTR information = io->information;
    drop_io(io);
    if (transferred)
        *transferred = static_cast<DWORD>(information);
    // A warning such as 0x80000005 is not a success: the caller gets FALSE with ERROR_MORE_DATA,
    // though the output and the count have been delivered.
    return NT_SUCCESS(status) ? TRUE : fail_status(status);
}

Io* new_io(kv_io_kind kind, DWORD code, const void* in, DWORD in_size, void* out, DWORD out_size,
           LPOVERLAPPED overlapped)
{
    Io* io = new Io;
    // Sized for the larger direction: 16 bytes in and 64 out give 64. The 1 keeps a real byte
    // behind the pointer for empty requests, and the zero fill means that output the endpoint
    // never wrote arrives as zeros.
    io->system.assign(std::max<size_t>({in_size, out_size, 1}), 0);
    if (in && in_size)
        memcpy(io->system.data(), in, in_size);
    io->io = kv_device_io{kind, code, io->system.data(), in_size, out_size, nullptr};
    io->out = out;
    io->out_length = out_size;
    io->overlapped = overlapped;
    return io;
}

// The checks every request makes first.
DeviceHandle* usable_handle(HANDLE h)
{
    DeviceHandle* d = device_of(h);
    if (!d) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return d;
}

} // namespace

namespace kv {

bool is_device_path(const char* path)
{
    return path && (strncmp(path, "\\\\?\\", 4) == 0 || strncmp(path, "\\\\.\\", 4) == 0);
}

HANDLE open_device(const char* path, DWORD access, DWORD flags)
{
    std::unique_lock lock(g_mutex);
    std::shared_ptr<Endpoint> e = find_endpoint(path);
    if (!e || e->dead) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    // Keeps an unregistration waiting until the open callback, which runs without the lock, has
    // returned.
    e->active_calls++;
    lock.unlock();
    void* file = nullptr;
    NTSTATUS status = e->ops->open(e->context, access, &file);
    lock.lock();
    e->active_calls--;
    g_changed.notify_all();
    if (!NT_SUCCESS(status)) {
        fail_status(status);
        return INVALID_HANDLE_VALUE;
    }
    auto* d = new DeviceHandle;
    d->endpoint = e;
    d->file = file;
    d->overlapped = (flags & FILE_FLAG_OVERLAPPED) != 0;
    return d;
}

bool close_device(HANDLE h)
{
    std::unique_lock lock(g_mutex);
    DeviceHandle* d = device_of(h);
    if (!d || d->closed)
        return false;
    d->closed = true;
    std::shared_ptr<Endpoint> e = d->endpoint;
    // Saved with the endpoint because free_handle_if_done may delete the record before the close
    // callback needs them.
    void* file = d->file;
    bool tell = !e->dead;
    if (tell)
        e->active_calls++;
    // Pending requests are neither cancelled nor waited for here; if there are any, the last
    // completion frees the record.
    free_handle_if_done(d);
    lock.unlock();
    if (tell)
        e->ops->close(e->context, file);
    lock.lock();
    if (tell)
        e->active_calls--;
    g_changed.notify_all();
    return true;
}

BOOL device_read_write(HANDLE h, bool write, void* buffer, DWORD size, LPDWORD transferred, void* overlapped)
{
    auto* o = static_cast<LPOVERLAPPED>(overlapped);
    DeviceHandle* d = usable_handle(h);
    if (!d)
        return FALSE;
    if (transferred)
        *transferred = 0;
    Io* io = write ? new_io(KV_IO_WRITE, 0, buffer, size, nullptr, 0, o)
                   : new_io(KV_IO_READ, 0, nullptr, 0, buffer, size, o);
    return start_io(d, io, transferred);
}

bool is_device_handle(HANDLE h)
{
    std::lock_guard lock(g_mutex);
    return device_of(h) != nullptr;
}

} // namespace kv

BOOL DeviceIoControl(HANDLE device, DWORD code, LPVOID in, DWORD in_size, LPVOID out, DWORD out_size,
                     LPDWORD returned, LPOVERLAPPED overlapped)
{
    DeviceHandle* d = usable_handle(device);
    if (!d)
        return FALSE;
    if ((in_size && !in) || (out_size && !out))
        return kv::fail(ERROR_INVALID_USER_BUFFER);
    if (returned)
        *returned = 0;
    return start_io(d, new_io(KV_IO_CONTROL, code, in, in_size, out, out_size, overlapped), returned);
}

BOOL GetOverlappedResult(HANDLE file, LPOVERLAPPED overlapped, LPDWORD transferred, BOOL wait)
{
    if (!overlapped)
        return kv::fail(ERROR_INVALID_PARAMETER);
    std::unique_lock lock(g_mutex);
    if (!device_of(file))
        return kv::fail(ERROR_INVALID_HANDLE);
    // The OVERLAPPED itself carries the state: start_io stores STATUS_PENDING in Internal and the
    // completion replaces it under g_mutex.
    auto pending = [overlapped] { return static_cast<NTSTATUS>(overlapped->Internal) == STATUS_PENDING; };
    if (pending() && !wait)
        return kv::fail(ERROR_IO_INCOMPLETE);
    // Its end is in only once the completion has also set the event: the
    // caller may close the event as soon as this returns.
    g_changed.wait(lock, [&] { return !pending() && !g_signalling.contains(overlapped); });
    if (transferred)
        *transferred = static_cast<DWORD>(overlapped->InternalHigh);
    NTSTATUS status = static_cast<NTSTATUS>(overlapped->Internal);
    return NT_SUCCESS(status) ? TRUE : fail_status(status);
}

BOOL CancelIoEx(HANDLE file, LPOVERLAPPED overlapped)
{
    std::unique_lock lock(g_mutex);
    DeviceHandle* d = device_of(file);
    if (!d)
        return kv::fail(ERROR_INVALID_HANDLE);
    std::vector<Io*> chosen;
    for (Io* io : d->pending)
        if (!io->done && (!overlapped || io->overlapped == overlapped)) {
            // A third reference keeps the request alive if it completes while the lock is released
            // for the cancel callbacks.
            io->refs++;
            chosen.push_back(io);
        }
    if (chosen.empty())
        return kv::fail(ERROR_NOT_FOUND);
    std::shared_ptr<Endpoint> e = d->endpoint;
    void* handle_file = d->file;
    bool tell = !e->dead;
    if (tell)
        e->active_calls++;
    // An endpoint may complete a request from inside cancel, which needs g_mutex.
    lock.unlock();
    for (Io* io : chosen)
        if (tell)
            e->ops->cancel(e->context, handle_file, &io->io);
    lock.lock();
    if (tell)
        e->active_calls--;
    for (Io* io : chosen)
        drop_io(io);
    g_changed.notify_all();
    // TRUE means that matching requests were found, not that they have ended; each one ends
    // through kv_device_io_complete.
    return TRUE;
}

// The endpoint calls this exactly once per request, from any thread or from inside submit or
// cancel, without g_mutex held. It gives up the endpoint's reference, so the request must not be
// used afterwards. The copy is capped by the caller's buffer: 100 bytes reported for a 64-byte
// buffer copy 64.
void kv_device_io_complete(kv_device_io* request, NTSTATUS status, ULONG_PTR information)
{
    Io* io = reinterpret_cast<Io*>(request);
    // Output reaches the caller for success and warnings, not for errors.
    if (!NT_ERROR(status) && io->out && io->io.kind != KV_IO_WRITE)
        memcpy(io->out, io->system.data(), std::min<ULONG_PTR>(information, io->out_length));
    HANDLE event = nullptr;
    LPOVERLAPPED overlapped = nullptr;
    {
        std::lock_guard lock(g_mutex);
        io->done = true;
        io->status = status;
        io->information = information;
        if (io->overlapped) {
            overlapped = io->overlapped;
            overlapped->InternalHigh = information;
            overlapped->Internal = static_cast<ULONG_PTR>(static_cast<ULONG>(status));
            event = overlapped->hEvent;
            if (event) // GetOverlappedResult waits until the event is set
                g_signalling.insert(overlapped);
        }
        DeviceHandle* d = io->handle;
        // Must leave the list before the next call, which frees a closed handle only when nothing
        // is pending.
        std::erase(d->pending, io);
        free_handle_if_done(d);
        drop_io(io);
        g_changed.notify_all();
    }
    // The event is set without g_mutex. Until the entry is erased, GetOverlappedResult holds its
    // caller back, so the event cannot be closed on its word too early.
    if (event) {
        SetEvent(event);
        std::lock_guard lock(g_mutex);
        // Erasing through an iterator removes one entry. Erasing by value would also drop the
        // entry of another completion on the same OVERLAPPED.
        g_signalling.erase(g_signalling.find(overlapped));
        g_changed.notify_all();
    }
}

BOOL kv_device_endpoint_register(const char* path, const GUID* interface_class, const kv_device_endpoint_ops* ops,
                                 void* endpoint)
{
    if (!kv::is_device_path(path) || !interface_class || !ops)
        return kv::fail(ERROR_INVALID_PARAMETER);
    std::lock_guard lock(g_mutex);
    if (find_endpoint(path))
        return kv::fail(ERROR_ALREADY_EXISTS);
    auto e = std::make_shared<Endpoint>();
    e->path = path;
    e->interface_class = *interface_class;
    // Only the pointer is kept, so the table must stay valid as long as the endpoint can be
    // called.
    e->ops = ops;
    e->context = endpoint;
    g_endpoints.push_back(e);
    return TRUE;
}

void kv_device_endpoint_unregister(const char* path)
{
    std::unique_lock lock(g_mutex);
    std::shared_ptr<Endpoint> e = find_endpoint(path);
    if (!e)
        return;
    // Marked first, so no new callback can start while the wait below drains those under way.
    // Calling this from inside one of the endpoint's own callbacks would wait for itself. Open
    // handles remain and get ERROR_DEVICE_REMOVED for new requests.
    e->dead = true;
    std::erase(g_endpoints, e);
    g_changed.wait(lock, [&] { return e->active_calls == 0; });
}

BOOL kv_device_interface_path(const GUID* interface_class, DWORD index, char* path, DWORD size)
{
    if (!interface_class || !path)
        return kv::fail(ERROR_INVALID_PARAMETER);
    std::lock_guard lock(g_mutex);
    for (auto& e : g_endpoints) {
        // The index counts down only on endpoints of the wanted class. With index 1 the first
        // match lowers it to 0 and is skipped, and the second is returned.
        if (!IsEqualGUID(e->interface_class, *interface_class) || index-- > 0)
            continue;
        // The size must also cover the terminating null.
        if (e->path.size() + 1 > size)
            return kv::fail(ERROR_INSUFFICIENT_BUFFER);
        memcpy(path, e->path.c_str(), e->path.size() + 1);
        return TRUE;
    }
    return kv::fail(ERROR_NOT_FOUND);
}

ULONG RtlNtStatusToDosError(NTSTATUS status)
{
    const ULONG s = static_cast<ULONG>(status);
    // The mask ignores the top two bits, so 0x80070005 and 0xC0070005 both match and give 5.
    if ((s & 0x3FFF0000u) == 0x00070000u && (s & 0x80000000u))
        return s & 0xFFFFu; // a Win32 error carried in a status
    // Several statuses share one error, so the mapping cannot be reversed. A status not listed
    // becomes ERROR_MR_MID_NOT_FOUND.
    switch (s) {
    case 0x00000000u: return ERROR_SUCCESS;
    case 0x00000103u: return ERROR_IO_PENDING;
    case 0x80000005u: return ERROR_MORE_DATA;
    case 0xC0000001u: return ERROR_GEN_FAILURE;
    case 0xC0000002u: return ERROR_INVALID_FUNCTION;
    case 0xC0000008u: return ERROR_INVALID_HANDLE;
    case 0xC000000Du: return ERROR_INVALID_PARAMETER;
    case 0xC000000Eu: return ERROR_FILE_NOT_FOUND;
    case 0xC0000010u: return ERROR_INVALID_FUNCTION;
    case 0xC0000017u: return ERROR_NOT_ENOUGH_MEMORY;
    case 0xC0000022u: return ERROR_ACCESS_DENIED;
    case 0xC0000023u: return ERROR_INSUFFICIENT_BUFFER;
    case 0xC0000034u: return ERROR_FILE_NOT_FOUND;
    case 0xC000003Cu: return ERROR_IO_DEVICE;
    case 0xC0000056u: return ERROR_ACCESS_DENIED;
    case 0xC000009Au: return ERROR_NO_SYSTEM_RESOURCES;
    case 0xC000009Du: return ERROR_DEVICE_NOT_CONNECTED;
    case 0xC00000A0u: return ERROR_INVALID_ADDRESS;
    case 0xC00000A3u: return ERROR_NOT_READY;
    case 0xC00000B5u: return ERROR_SEM_TIMEOUT;
    case 0xC00000BBu: return ERROR_NOT_SUPPORTED;
    case 0xC0000120u: return ERROR_OPERATION_ABORTED;
    case 0xC0000184u: return ERROR_BAD_COMMAND;
    case 0xC0000206u: return ERROR_INVALID_USER_BUFFER;
    case 0xC00002B6u: return ERROR_DEVICE_REMOVED;
    default: return ERROR_MR_MID_NOT_FOUND;
    }
}
