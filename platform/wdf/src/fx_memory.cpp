// Memory objects and wait locks.
#include <cstdlib>
#include <cstring>

#include "fx_internal.h"

namespace fx {

// Provides memory objects and wait locks, both registered through add_object and guarded by
// g_lock. A memory object is a buffer, its size and a flag saying whether the object frees the
// buffer, which is set by WdfMemoryCreate and not by WdfMemoryCreatePreallocated. This function is
// stored as the record's free function and acts on that flag when the object is destroyed. Copies
// in both directions share one range check, and a wait lock is a held flag with an owner thread,
// whose waiters sleep on a condition variable that releases g_lock meanwhile.
void free_memory(Object* o)
{
    auto* m = static_cast<Memory*>(o);
    if (m->owns)
        free(m->buffer);
    delete m;
}

static Memory* make_memory(BYTE* buffer, size_t size, bool owns)
{
    auto* m = new Memory;
    m->buffer = buffer;
    m->size = size;
    m->owns = owns;
    m->driver_deletable = true;
    m->free_record = free_memory;
    return m;
}

Memory* new_memory_locked(BYTE* buffer, size_t size, bool owns, Object* parent)
{
    Memory* m = make_memory(buffer, size, owns);
    // With null attributes add_object has no failing path, so there is no status to check.
    add_object(m, nullptr, parent);
    return m;
}

} // namespace fx

using namespace fx;

static NTSTATUS create_memory(PWDF_OBJECT_ATTRIBUTES attributes, BYTE* buffer, size_t size, bool owns,
                              WDFMEMORY* memory)
{
    guard lock(g_lock);
    Memory* m = make_memory(buffer, size, owns);
    NTSTATUS status = add_object(m, attributes, driver_parent_locked());
    if (!NT_SUCCESS(status)) {
        delete m; // the caller still owns the buffer
        return status;
    }
    *memory = reinterpret_cast<WDFMEMORY>(m);
    return STATUS_SUCCESS;
}

NTSTATUS WdfMemoryCreate(PWDF_OBJECT_ATTRIBUTES attributes, POOL_TYPE, ULONG, size_t size, WDFMEMORY* memory,
                         PVOID* buffer)
{
    if (!memory || size == 0)
        return STATUS_INVALID_PARAMETER;
    *memory = nullptr;
    BYTE* bytes = static_cast<BYTE*>(calloc(1, size));
    if (!bytes)
        return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status = create_memory(attributes, bytes, size, true, memory);
    if (!NT_SUCCESS(status)) {
        // The failed object was deleted without freeing its buffer, so the bytes are still held
        // here.
        free(bytes);
        return status;
    }
    if (buffer)
        *buffer = bytes;
    return STATUS_SUCCESS;
}

NTSTATUS WdfMemoryCreatePreallocated(PWDF_OBJECT_ATTRIBUTES attributes, PVOID buffer, size_t size, WDFMEMORY* memory)
{
    if (!memory || !buffer || size == 0)
        return STATUS_INVALID_PARAMETER;
    *memory = nullptr;
    return create_memory(attributes, static_cast<BYTE*>(buffer), size, false, memory);
}

PVOID WdfMemoryGetBuffer(WDFMEMORY memory, size_t* size)
{
    guard lock(g_lock);
    auto* m = lookup_as<Memory>(memory, Kind::memory);
    if (!m)
        return nullptr;
    if (size)
        *size = m->size;
    // No reference is taken: the pointer is good only while the memory object and its buffer last.
    return m->buffer;
}

static NTSTATUS copy_memory(WDFMEMORY memory, size_t offset, void* buffer, size_t count, bool into_memory)
{
    // Held during the copy as well, so the object cannot be destroyed halfway through.
    guard lock(g_lock);
    auto* m = lookup_as<Memory>(memory, Kind::memory);
    if (!m || !buffer)
        return STATUS_INVALID_PARAMETER;
    // Subtracting avoids an overflow in offset + count. With size 64 and offset 60, a count of 8
    // exceeds the 4 bytes left and is refused; offset 64 with count 0 passes and copies nothing.
    if (offset > m->size || count > m->size - offset)
        return STATUS_BUFFER_TOO_SMALL;
    if (count)
        memcpy(into_memory ? m->buffer + offset : static_cast<BYTE*>(buffer),
               into_memory ? static_cast<const BYTE*>(buffer) : m->buffer + offset, count);
    return STATUS_SUCCESS;
}

NTSTATUS WdfMemoryCopyFromBuffer(WDFMEMORY destination, size_t offset, PVOID buffer, size_t count)
{
    return copy_memory(destination, offset, buffer, count, true);
}

NTSTATUS WdfMemoryCopyToBuffer(WDFMEMORY source, size_t offset, PVOID buffer, size_t count)
{
    return copy_memory(source, offset, buffer, count, false);
}

// ---- Wait locks ------------------------------------------------------------------

NTSTATUS WdfWaitLockCreate(PWDF_OBJECT_ATTRIBUTES attributes, WDFWAITLOCK* lock_out)
{
    if (!lock_out)
        return STATUS_INVALID_PARAMETER;
    guard lock(g_lock);
    auto* w = new WaitLock;
    w->driver_deletable = true;
    w->free_record = free_as<WaitLock>;
    NTSTATUS status = add_object(w, attributes, driver_parent_locked());
    if (!NT_SUCCESS(status)) {
        delete w;
        return status;
    }
    *lock_out = reinterpret_cast<WDFWAITLOCK>(w);
    return STATUS_SUCCESS;
}

NTSTATUS WdfWaitLockAcquire(WDFWAITLOCK handle, LONGLONG* timeout)
{
    guard lock(g_lock);
    auto* w = lookup_as<WaitLock>(handle, Kind::waitlock);
    if (!w)
        return STATUS_INVALID_PARAMETER;
    // Without this test the thread would wait for itself to release the lock.
    if (w->held && w->owner == std::this_thread::get_id()) {
        violation("wait lock %p acquired again by its owner (it is not recursive)", static_cast<void*>(handle));
        return STATUS_TIMEOUT;
    }
    retain(w); // the lock object must outlive this wait
    bool got;
    if (!timeout) {
        w->cv.wait(lock, [w] { return !w->held; });
        got = true;
    } else {
        // Relative (negative) values in 100 ns; absolute times are taken as "now".
        LONGLONG units = *timeout < 0 ? -*timeout : 0;
        // A timeout of -10,000 gives 1,000 microseconds, one millisecond. Zero and positive values
        // give no wait at all, so the call just tries the lock once.
        got = w->cv.wait_for(lock, std::chrono::microseconds(units / 10), [w] { return !w->held; });
    }
    if (got) {
        w->held = true;
        w->owner = std::this_thread::get_id();
    }
    // If the object was deleted during the wait, this may be the last reference; destroy takes
    // g_lock and so runs after the unlock.
    bool last = drop_locked(w);
    lock.unlock();
    if (last)
        destroy(w);
    return got ? STATUS_SUCCESS : STATUS_TIMEOUT;
}

void WdfWaitLockRelease(WDFWAITLOCK handle)
{
    guard lock(g_lock);
    auto* w = lookup_as<WaitLock>(handle, Kind::waitlock);
    if (!w)
        return;
    if (!w->held || w->owner != std::this_thread::get_id()) {
        violation("wait lock %p released by a thread that does not hold it", static_cast<void*>(handle));
        return;
    }
    // The old owner may stay in place, because both tests of owner also look at held. One wakeup
    // is enough, as a single waiter can take the lock.
    w->held = false;
    w->cv.notify_one();
}
