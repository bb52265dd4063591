// Framework objects: the live set behind handles, typed contexts,
// references, deletion with children and cleanup callbacks; the verifier;
// the worker pool.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fx_internal.h"

namespace fx {

// Keeps the framework's objects in a live set, so that a handle is checked there before it is
// used, and counts references to them. add_object links an object to its parent and takes a
// reference on it; delete_object takes down the children, then the object, and destroy frees the
// record once the count reaches zero. Both run the driver's callbacks with g_lock, defined here,
// released. Misuse is counted and printed by violation under a separate mutex, and a worker pool
// runs posted items on threads it adds on demand.
std::mutex g_lock;

namespace {
std::mutex g_violation_mutex;
// Guarded by g_lock. Handles are compared by address, so a stale one can be tested without reading
// the memory it points to.
std::unordered_set<const Object*> g_live;
uint32_t g_violations = 0;
std::string g_last_violation;
} // namespace

uint32_t violation_count()
{
    std::lock_guard lock(g_violation_mutex);
    return g_violations;
}

void violation(const char* format, ...)
{
    char text[512];
    va_list args;
    va_start(args, format);
    // Longer messages are cut to 511 characters and the terminator.
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // Counted under a lock of its own: violations happen with or without g_lock.
    std::lock_guard lock(g_violation_mutex);
    g_violations++;
    g_last_violation = text;
    fprintf(stderr, "WDF VERIFIER: %s\n", text);
}

bool is_live(const Object* o) { return o && g_live.count(o); }

Object* lookup_any(void* handle)
{
    auto* o = static_cast<Object*>(handle);
    // A null handle also counts as a violation. Callers hold g_lock, which guards the live set.
    if (!is_live(o)) {
        violation("invalid handle %p", handle);
        return nullptr;
    }
    return o;
}

Object* lookup(void* handle, Kind kind)
{
    Object* o = lookup_any(handle);
    if (o && o->kind != kind) {
        violation("handle %p is of kind %u, expected %u", handle, static_cast<unsigned>(o->kind),
                  static_cast<unsigned>(kind));
        return nullptr;
    }
    return o;
}

static NTSTATUS add_context(Object* o, PWDF_OBJECT_ATTRIBUTES attributes, void** context)
{
    ContextRecord c{nullptr, nullptr, attributes->EvtCleanupCallback, attributes->EvtDestroyCallback};
    if (attributes->ContextTypeInfo) {
        // Types are told apart by address; WdfObjectGetTypedContextWorker picks UniqueType in the
        // same way, so the two agree.
        c.type = attributes->ContextTypeInfo->UniqueType ? attributes->ContextTypeInfo->UniqueType
                                                         : attributes->ContextTypeInfo;
        for (const ContextRecord& existing : o->contexts)
            if (existing.type == c.type)
                return STATUS_OBJECT_NAME_COLLISION;
        size_t size = attributes->ContextSizeOverride ? attributes->ContextSizeOverride
                                                      : attributes->ContextTypeInfo->ContextSize;
        // A size of 0 becomes 1 because calloc may return null for 0 bytes, which would look like
        // a lack of memory.
        c.data = calloc(1, size ? size : 1); // the framework hands contexts out zeroed
        if (!c.data)
            return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Without a context type the record is still stored, with null data, to keep the cleanup and
    // destroy callbacks.
    o->contexts.push_back(c);
    if (context)
        *context = c.data;
    return STATUS_SUCCESS;
}

NTSTATUS add_object(Object* o, PWDF_OBJECT_ATTRIBUTES attributes, Object* default_parent)
{
    Object* parent = default_parent;
    if (attributes) {
        if (attributes->Size != sizeof(WDF_OBJECT_ATTRIBUTES)) {
            violation("object attributes of size %u", attributes->Size);
            return STATUS_INVALID_PARAMETER;
        }
        if (attributes->ParentObject) {
            parent = lookup_any(attributes->ParentObject);
            // A parent being deleted has already copied its list of children, so a child added now
            // would be missed.
            if (!parent || parent->deleting)
                return STATUS_INVALID_PARAMETER;
        }
        // Runs before the object is linked anywhere: on failure it is in neither the live set nor
        // a parent's list, and the caller can simply delete it.
        NTSTATUS status = add_context(o, attributes, nullptr);
        if (!NT_SUCCESS(status))
            return status;
    }
    o->parent = parent;
    if (parent) {
        parent->children.push_back(o);
        retain(parent); // a child that is still being deleted keeps its parent's record
    }
    g_live.insert(o);
    return STATUS_SUCCESS;
}

NTSTATUS add_object_owned(Object* o, PWDF_OBJECT_ATTRIBUTES attributes, Object* owner)
{
    if (!attributes)
        return add_object(o, nullptr, owner);
    // Changed in a copy, so the driver's own structure stays as it was.
    WDF_OBJECT_ATTRIBUTES a = *attributes;
    a.ParentObject = nullptr; // the owner is the parent, whatever the attributes say
    return add_object(o, &a, owner);
}

void retain(Object* o) { o->refs++; }

bool drop_locked(Object* o)
{
    if (o->refs <= 0) {
        violation("object %p dereferenced more often than referenced", static_cast<void*>(o));
        return false;
    }
    // On true, the caller must release g_lock and then call destroy, which takes it again.
    return --o->refs == 0;
}

void drop(Object* o)
{
    bool last;
    {
        guard lock(g_lock);
        last = drop_locked(o);
    }
    if (last)
        destroy(o);
}

void destroy(Object* o)
{
    // Destroy callbacks may still read their context.
    for (const ContextRecord& c : o->contexts)
        if (c.destroy)
            c.destroy(o);
    {
        guard lock(g_lock);
        // The handle stays valid during the destroy callbacks above; from here on lookups reject
        // it, so the memory can go.
        g_live.erase(o);
    }
    for (ContextRecord& c : o->contexts)
        free(c.data);
    o->free_record(o);
}

void delete_object(Object* o)
{
    std::vector<Object*> children;
    {
        guard lock(g_lock);
        // The flag is tested and set under one lock, so a second delete of the same object returns
        // without running the callbacks twice.
        if (o->deleting)
            return;
        o->deleting = true;
        // A copy is needed because each child removes itself from o->children as it is deleted.
        children = o->children;
    }
    // Children go first, the youngest first.
    for (auto c = children.rbegin(); c != children.rend(); ++c)
        delete_object(*c);
    if (o->teardown)
        o->teardown(o);
    for (const ContextRecord& c : o->contexts)
        if (c.cleanup)
            c.cleanup(o);
    bool last, parent_last = false;
    Object* parent;
    {
        guard lock(g_lock);
        parent = o->parent;
        if (parent) {
            std::erase(parent->children, o);
            parent_last = drop_locked(parent);
        }
        o->parent = nullptr;
        // Someone may still hold a reference, for example from WdfObjectReference. The record and
        // its contexts then live on until that is dropped, and destroy runs there.
        last = drop_locked(o);
    }
    if (last)
        destroy(o);
    if (parent_last)
        destroy(parent);
}

void AfterUnlock::run()
{
    // Must run with g_lock released: the queued work calls into the device and takes the lock
    // itself.
    for (auto& w : work)
        w();
    work.clear();
}

// ---- Worker pool -----------------------------------------------------------------------

static void worker_main(WorkerPool* pool)
{
    std::unique_lock lock(pool->mutex);
    while (true) {
        pool->idle++;
        pool->cv.wait(lock, [pool] { return pool->stopping || !pool->items.empty(); });
        pool->idle--;
        // The wait ends with an empty queue just when stopping is set, so items queued before the
        // stop are still run.
        if (pool->items.empty())
            return; // stopping, and nothing left to run
        std::function<void()> item = std::move(pool->items.front());
        pool->items.pop_front();
        // Items run unlocked, so they may take their time or post further items.
        lock.unlock();
        item();
        lock.lock();
    }
}

void WorkerPool::post(std::function<void()> item)
{
    std::lock_guard lock(mutex);
    items.push_back(std::move(item));
    // The new item is already counted. With 2 idle workers and 2 items queued, 2 > 1 holds and one
    // is woken; with 1 idle and 2 queued, 1 > 1 fails and a thread is added, so a slow item does
    // not hold up the others.
    if (idle > static_cast<int>(items.size()) - 1)
        cv.notify_one();
    else
        threads.emplace_back(worker_main, this);
}

void WorkerPool::stop()
{
    std::vector<std::thread> all;
    {
        std::lock_guard lock(mutex);
        stopping = true;
        cv.notify_all();
    }
    // Items may post further items while the pool drains; join until none is left.
    while (true) {
        {
            std::lock_guard lock(mutex);
            // Threads are taken out under the mutex but joined without it, since workers need it
            // to finish. Must not be called from a pool thread, which would then join itself.
            all.swap(threads);
        }
        if (all.empty())
            return;
        for (std::thread& t : all)
            t.join();
        all.clear();
    }
}

} // namespace fx

using namespace fx;

void* WdfObjectGetTypedContextWorker(WDFOBJECT handle, PCWDF_OBJECT_CONTEXT_TYPE_INFO type_info)
{
    guard lock(g_lock);
    Object* o = lookup_any(handle);
    if (!o || !type_info)
        return nullptr;
    const WDF_OBJECT_CONTEXT_TYPE_INFO* type = type_info->UniqueType ? type_info->UniqueType : type_info;
    for (const ContextRecord& c : o->contexts)
        if (c.type == type)
            return c.data;
    return nullptr;
}

NTSTATUS WdfObjectAllocateContext(WDFOBJECT handle, PWDF_OBJECT_ATTRIBUTES attributes, void** context)
{
    guard lock(g_lock);
    Object* o = lookup_any(handle);
    if (!o || !attributes || !attributes->ContextTypeInfo)
        return STATUS_INVALID_PARAMETER;
    // Deletion walks the contexts without g_lock, so the list must not grow once it has begun.
    if (o->deleting)
        return STATUS_DELETE_PENDING;
    return add_context(o, attributes, context);
}

void WdfObjectReference(WDFOBJECT handle)
{
    guard lock(g_lock);
    if (Object* o = lookup_any(handle))
        retain(o);
}

void WdfObjectDereference(WDFOBJECT handle)
{
    Object* o;
    bool last;
    {
        guard lock(g_lock);
        o = lookup_any(handle);
        last = o && drop_locked(o);
    }
    if (last)
        destroy(o);
}

void WdfObjectDelete(WDFOBJECT handle)
{
    Object* o;
    {
        guard lock(g_lock);
        o = lookup_any(handle);
        if (!o)
            return;
        if (!o->driver_deletable) {
            violation("object %p (kind %u) cannot be deleted by the driver", handle, static_cast<unsigned>(o->kind));
            return;
        }
        if (o->kind == Kind::request) {
            auto* r = static_cast<Request*>(o);
            // The device or a queued deliver may still be using the request, so it must be idle
            // before it goes.
            if (r->send != SendState::idle) {
                violation("request %p deleted while it is sent to a target", handle);
                return;
            }
        }
    }
    // Called after the block because delete_object takes g_lock itself and runs driver callbacks.
    delete_object(o);
}

uint32_t kv_wdf_verifier_violations(void) { return violation_count(); }

void kv_wdf_verifier_last(char* out, size_t capacity)
{
    std::lock_guard lock(g_violation_mutex);
    // Cuts the text to the capacity and terminates it; with no room at all, nothing is written.
    if (out && capacity)
        snprintf(out, capacity, "%s", g_last_violation.c_str());
}

void kv_wdf_verifier_reset(void)
{
    std::lock_guard lock(g_violation_mutex);
    g_violations = 0;
    g_last_violation.clear();
}
