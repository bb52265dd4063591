// Framework objects without a device: typed contexts, parents and cleanup
// order, references, memory objects, wait locks, and the verifier.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "wdf/wdf.h"
#include "wdf/wdf_host.h"

namespace {

// Creates memory objects and wait locks without any device, drives them through one rule at a time
// and compares what comes back. Objects made by named_memory carry a WIDGET_CONTEXT with a name,
// and their callbacks append that name to g_order, so the order of cleanup and destruction can be
// checked as a list of strings. The fixture clears that list and the verifier's count before each
// test. Afterwards it compares the count with expected_violations, so a test that misuses a handle
// on purpose must set that field.
struct WIDGET_CONTEXT {
    int value;
    char name[8];
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(WIDGET_CONTEXT, widget_context)

struct EXTRA_CONTEXT {
    long long counter;
};
WDF_DECLARE_CONTEXT_TYPE(EXTRA_CONTEXT)

std::vector<std::string> g_order;

// Both callbacks read the name from the object's context, so the context has to stay valid until
// destroy has run.
void cleanup_named(WDFOBJECT o) { g_order.push_back(std::string("cleanup ") + widget_context(o)->name); }
void destroy_named(WDFOBJECT o) { g_order.push_back(std::string("destroy ") + widget_context(o)->name); }

// The name is cut to seven characters plus the terminator. With a null parent the test must delete
// the object itself; otherwise deleting the parent does it.
WDFMEMORY named_memory(const char* name, WDFOBJECT parent)
{
    WDF_OBJECT_ATTRIBUTES a;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&a, WIDGET_CONTEXT);
    a.EvtCleanupCallback = cleanup_named;
    a.EvtDestroyCallback = destroy_named;
    a.ParentObject = parent;
    WDFMEMORY m = nullptr;
    EXPECT_EQ(WdfMemoryCreate(&a, NonPagedPool, 0, 16, &m, nullptr), STATUS_SUCCESS);
    // The context starts zeroed and is filled only after creation, so deleting the object earlier
    // would log an empty name.
    snprintf(widget_context(m)->name, sizeof widget_context(m)->name, "%s", name);
    return m;
}

class Objects : public ::testing::Test {
protected:
    void SetUp() override
    {
        kv_wdf_verifier_reset();
        g_order.clear();
    }
    void TearDown() override { EXPECT_EQ(kv_wdf_verifier_violations(), expected_violations); }
    uint32_t expected_violations = 0;
};

TEST_F(Objects, ContextIsZeroedTypedAndAbsentForOtherTypes)
{
    WDFMEMORY m = named_memory("a", nullptr);
    WIDGET_CONTEXT* c = widget_context(m);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->value, 0);
    // Asking for a context type the object lacks gives null and is no violation: the test leaves
    // expected_violations at 0.
    EXPECT_EQ(WdfObjectGet_EXTRA_CONTEXT(m), nullptr);
    WDF_OBJECT_ATTRIBUTES a;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&a, EXTRA_CONTEXT);
    void* extra = nullptr;
    ASSERT_EQ(WdfObjectAllocateContext(m, &a, &extra), STATUS_SUCCESS);
    EXPECT_EQ(extra, WdfObjectGet_EXTRA_CONTEXT(m));
    EXPECT_NE(WdfObjectAllocateContext(m, &a, &extra), STATUS_SUCCESS) << "one context per type";
    WdfObjectDelete(m);
}

TEST_F(Objects, ChildrenAreCleanedUpBeforeTheirParentYoungestFirst)
{
    // Deleting p takes the younger child c2 before c1, and g before its parent c2. No extra
    // reference is held, so each destroy directly follows its own cleanup.
    WDFMEMORY parent = named_memory("p", nullptr);
    named_memory("c1", parent);
    WDFMEMORY c2 = named_memory("c2", parent);
    named_memory("g", c2);
    WdfObjectDelete(parent);
    EXPECT_EQ(g_order, (std::vector<std::string>{"cleanup g", "destroy g", "cleanup c2", "destroy c2", "cleanup c1",
                                                 "destroy c1", "cleanup p", "destroy p"}));
}

TEST_F(Objects, ReferenceKeepsTheRecordPastDeletion)
{
    WDFMEMORY m = named_memory("r", nullptr);
    // The extra reference splits deletion in two: cleanup runs inside WdfObjectDelete, destroy
    // only when the reference is dropped.
    WdfObjectReference(m);
    WdfObjectDelete(m);
    EXPECT_EQ(g_order, (std::vector<std::string>{"cleanup r"}));
    EXPECT_NE(WdfMemoryGetBuffer(m, nullptr), nullptr) << "still readable while referenced";
    WdfObjectDereference(m);
    EXPECT_EQ(g_order, (std::vector<std::string>{"cleanup r", "destroy r"}));
}

TEST_F(Objects, StaleAndForeignHandlesAreViolationsNotCrashes)
{
    WDFMEMORY m = named_memory("s", nullptr);
    WdfObjectDelete(m);
    EXPECT_EQ(WdfMemoryGetBuffer(m, nullptr), nullptr);
    int not_an_object = 0;
    EXPECT_EQ(WdfMemoryGetBuffer(reinterpret_cast<WDFMEMORY>(&not_an_object), nullptr), nullptr);
    WDFWAITLOCK lock;
    ASSERT_EQ(WdfWaitLockCreate(WDF_NO_OBJECT_ATTRIBUTES, &lock), STATUS_SUCCESS);
    EXPECT_EQ(WdfMemoryGetBuffer(reinterpret_cast<WDFMEMORY>(lock), nullptr), nullptr) << "wrong kind";
    WdfObjectDelete(lock);
    // One violation each for the deleted handle, the address of a plain int and the lock passed as
    // memory.
    expected_violations = 3;
}

TEST_F(Objects, MemoryCopiesStayInsideTheBuffer)
{
    WDFMEMORY m;
    void* buffer;
    ASSERT_EQ(WdfMemoryCreate(WDF_NO_OBJECT_ATTRIBUTES, NonPagedPool, 0, 8, &m, &buffer), STATUS_SUCCESS);
    const char text[] = "abcdefgh";
    EXPECT_EQ(WdfMemoryCopyFromBuffer(m, 0, const_cast<char*>(text), 8), STATUS_SUCCESS);
    // Offset 4 plus 5 bytes ends at 9, one past the 8-byte buffer, so the copy is refused.
    EXPECT_EQ(WdfMemoryCopyFromBuffer(m, 4, const_cast<char*>(text), 5), STATUS_BUFFER_TOO_SMALL);
    char out[4];
    EXPECT_EQ(WdfMemoryCopyToBuffer(m, 4, out, 4), STATUS_SUCCESS);
    EXPECT_EQ(std::string(out, 4), "efgh");
    // An offset past the end is refused even when no bytes are to be copied.
    EXPECT_EQ(WdfMemoryCopyToBuffer(m, 9, out, 0), STATUS_BUFFER_TOO_SMALL);
    size_t size = 0;
    EXPECT_EQ(WdfMemoryGetBuffer(m, &size), buffer);
    EXPECT_EQ(size, 8u);
    WdfObjectDelete(m);
}

TEST_F(Objects, WaitLockExcludesAndTimesOut)
{
    WDFWAITLOCK lock;
    ASSERT_EQ(WdfWaitLockCreate(WDF_NO_OBJECT_ATTRIBUTES, &lock), STATUS_SUCCESS);
    ASSERT_EQ(WdfWaitLockAcquire(lock, nullptr), STATUS_SUCCESS);
    std::atomic<NTSTATUS> tried{STATUS_PENDING}, tried_a_while{STATUS_PENDING}, waited{STATUS_PENDING};
    std::thread other([&] {
        LONGLONG now = 0, short_wait = WDF_REL_TIMEOUT_IN_MS(20);
        NTSTATUS first = WdfWaitLockAcquire(lock, &now);
        tried_a_while = WdfWaitLockAcquire(lock, &short_wait);
        // Stored last on purpose: the main thread releases the lock as soon as this changes.
        // Published before the 20 ms try, it could let that try succeed instead of timing out.
        tried = first;
        waited = WdfWaitLockAcquire(lock, nullptr);
        WdfWaitLockRelease(lock);
    });
    while (tried == STATUS_PENDING)
        std::this_thread::yield();
    EXPECT_EQ(tried, STATUS_TIMEOUT);
    EXPECT_EQ(tried_a_while, STATUS_TIMEOUT);
    WdfWaitLockRelease(lock);
    other.join();
    EXPECT_EQ(waited, STATUS_SUCCESS);
    WdfObjectDelete(lock);
}

TEST_F(Objects, WaitLockIsNotRecursive)
{
    WDFWAITLOCK lock;
    ASSERT_EQ(WdfWaitLockCreate(WDF_NO_OBJECT_ATTRIBUTES, &lock), STATUS_SUCCESS);
    ASSERT_EQ(WdfWaitLockAcquire(lock, nullptr), STATUS_SUCCESS);
    // The null timeout would wait without limit, and the owner would wait for itself. The refused
    // call takes nothing, so the single release below balances the first acquire.
    EXPECT_EQ(WdfWaitLockAcquire(lock, nullptr), STATUS_TIMEOUT) << "refused instead of hanging";
    WdfWaitLockRelease(lock);
    WdfObjectDelete(lock);
    expected_violations = 1;
    char last[256];
    kv_wdf_verifier_last(last, sizeof last);
    EXPECT_NE(std::string(last).find("not recursive"), std::string::npos);
}

} // namespace
