// Device I/O against a scripted endpoint: synchronous and overlapped
// requests, cancellation, buffered output rules, removal of the endpoint.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/win_deviceio.h"
#include "platform/win_sync.h"

namespace {

constexpr GUID kClass = {0x11111111, 0x2222, 0x3333, {4, 5, 6, 7, 8, 9, 10, 11}};
// The part in braces is kClass written as text. The registration gets path and class separately,
// so the two have to be kept in step by hand.
constexpr const char* kPath = "\\\\?\\test#device#1#{11111111-2222-3333-0405-060708090a0b}";
constexpr DWORD kEcho = CTL_CODE(0x8000, 1, METHOD_BUFFERED, FILE_ANY_ACCESS);   // completes at once
constexpr DWORD kPend = CTL_CODE(0x8000, 2, METHOD_BUFFERED, FILE_ANY_ACCESS);   // waits for release or cancel
constexpr DWORD kWarn = CTL_CODE(0x8000, 3, METHOD_BUFFERED, FILE_ANY_ACCESS);   // an HRESULT, with data
constexpr DWORD kError = CTL_CODE(0x8000, 4, METHOD_BUFFERED, FILE_ANY_ACCESS);  // an error, with data

// The endpoint: echoes input to output, or parks requests.
struct scripted_endpoint {
    // Held by the callbacks, release() and parked_count() while they use the fields below, because
    // a test may submit a request on one thread and release or cancel it from another.
    std::mutex mutex;
    // Requests waiting for release() or cancel(). The pointers are borrowed from the platform, and
    // a request is completed once only, by whichever of the two finds it here.
    std::vector<kv_device_io*> parked;
    int opens = 0, closes = 0, cancels = 0;
    std::vector<BYTE> written;

    // The file context handed back is the endpoint itself. The other callbacks ignore it and work
    // from their first argument, the pointer given at registration.
    static NTSTATUS open(void* e, DWORD, void** file)
    {
        auto* self = static_cast<scripted_endpoint*>(e);
        std::lock_guard lock(self->mutex);
        self->opens++;
        *file = self;
        return STATUS_SUCCESS;
    }
    static void close(void* e, void*)
    {
        auto* self = static_cast<scripted_endpoint*>(e);
        std::lock_guard lock(self->mutex);
        self->closes++;
    }
    // Either completes the request before returning or parks it; nothing else touches io
    // afterwards. Writes and reads are told apart by kind first, and what is left is treated as a
    // control request and sorted by its code.
    static void submit(void* e, void*, kv_device_io* io)
    {
        auto* self = static_cast<scripted_endpoint*>(e);
        if (io->kind == KV_IO_WRITE) {
            std::lock_guard lock(self->mutex);
            self->written.assign(io->buffer, io->buffer + io->input_length);
            // Completed with the mutex held, here and in cancel() and release(). The completion
            // therefore must not come back into a callback that locks it, as std::mutex is not
            // recursive.
            kv_device_io_complete(io, STATUS_SUCCESS, io->input_length);
            return;
        }
        if (io->kind == KV_IO_READ) {
            // Fills the entire requested length, so a test can look at the last byte to see that
            // all of it came back.
            memset(io->buffer, 0x5A, io->output_length);
            kv_device_io_complete(io, STATUS_SUCCESS, io->output_length);
            return;
        }
        // Returning without a completion is what makes the request pending.
        if (io->code == kPend) {
            std::lock_guard lock(self->mutex);
            self->parked.push_back(io);
            return;
        }
        // The input is echoed reversed, so input and output are told apart.
        DWORD n = std::min(io->input_length, io->output_length);
        // Input and output share io->buffer, so the input is copied before it is overwritten.
        // Reversing {1, 2, 3, 4} in place would put 4 in the first byte and then read that 4 back
        // for the last one, where 1 belongs.
        std::vector<BYTE> in(io->buffer, io->buffer + io->input_length);
        for (DWORD i = 0; i < n; i++)
            io->buffer[i] = in[io->input_length - 1 - i];
        // The completion below reports n bytes whatever the status is, so it is left to the
        // platform to decide by the status whether those bytes reach the caller.
        NTSTATUS status = io->code == kWarn ? static_cast<NTSTATUS>(0x8009800B)
                          : io->code == kError ? STATUS_INVALID_DEVICE_REQUEST
                                               : STATUS_SUCCESS;
        kv_device_io_complete(io, status, n);
    }
    // Counts each call, but completes the request only if it is still parked. If release() took it
    // first, it is already completed, and a second completion would act on a finished request.
    static void cancel(void* e, void*, kv_device_io* io)
    {
        auto* self = static_cast<scripted_endpoint*>(e);
        std::lock_guard lock(self->mutex);
        self->cancels++;
        auto it = std::find(self->parked.begin(), self->parked.end(), io);
        if (it == self->parked.end())
            return;
        // Taken off the list before it is completed, so a later release() cannot find it again.
        self->parked.erase(it);
        kv_device_io_complete(io, STATUS_CANCELLED, 0);
    }
    // Completes every parked request with its input length as information.
    void release(NTSTATUS status)
    {
        std::lock_guard lock(mutex);
        for (kv_device_io* io : parked) {
            // Every output byte is set and the output length is reported as the count: a request
            // with a 16-byte output ends with 16 bytes of 0x77.
            memset(io->buffer, 0x77, io->output_length);
            kv_device_io_complete(io, status, io->output_length);
        }
        parked.clear();
    }
    // Lets a test wait until a request made on another thread has arrived here, which has to
    // happen before release() or a cancel can find it.
    size_t parked_count()
    {
        std::lock_guard lock(mutex);
        return parked.size();
    }
};

const kv_device_endpoint_ops kOps = {scripted_endpoint::open, scripted_endpoint::close, scripted_endpoint::submit,
                                     scripted_endpoint::cancel};

// Every test gets a fresh endpoint, registered under the same path; TearDown has to remove it or
// the next registration would meet the old one. The endpoint is a member, so it outlives its
// registration.
class DeviceIo : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(kv_device_endpoint_register(kPath, &kClass, &kOps, &endpoint)); }
    void TearDown() override { kv_device_endpoint_unregister(kPath); }
    // The two kinds of handle differ in FILE_FLAG_OVERLAPPED only, so a difference in behaviour
    // comes from that flag.
    HANDLE open(bool overlapped)
    {
        return CreateFileA(kPath, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           overlapped ? FILE_FLAG_OVERLAPPED : 0, nullptr);
    }
    scripted_endpoint endpoint;
};

// The index counts the devices of the class from 0. With one registered, index 1 is past the end
// and reports "not found".
TEST_F(DeviceIo, InterfacePathIsFoundByClass)
{
    char path[256];
    ASSERT_TRUE(kv_device_interface_path(&kClass, 0, path, sizeof path));
    EXPECT_STREQ(path, kPath);
    EXPECT_FALSE(kv_device_interface_path(&kClass, 1, path, sizeof path));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_FOUND));
}

TEST_F(DeviceIo, SynchronousControlCopiesInputInAndOutputBack)
{
    HANDLE h = open(false);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // The output is longer than the input: min(4, 8) gives 4 bytes, which arrive as 4, 3, 2, 1,
    // and out[4] must keep its zero.
    BYTE in[4] = {1, 2, 3, 4}, out[8] = {};
    // An unlikely start value, so that the 4 checked below has to come from the call.
    DWORD returned = 99;
    ASSERT_TRUE(DeviceIoControl(h, kEcho, in, 4, out, 8, &returned, nullptr));
    EXPECT_EQ(returned, 4u);
    EXPECT_EQ(out[0], 4);
    EXPECT_EQ(out[3], 1);
    EXPECT_EQ(out[4], 0) << "only the bytes reported come back";
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_EQ(endpoint.closes, 1);
}

TEST_F(DeviceIo, StatusDecidesWhetherOutputComesBack)
{
    HANDLE h = open(false);
    // In both calls the endpoint writes and reports two bytes, so the status is the only
    // difference. The top two bits of 0x8009800B are 10, a warning; those of
    // STATUS_INVALID_DEVICE_REQUEST are 11, an error.
    BYTE in[2] = {7, 8}, out[2] = {};
    DWORD returned = 0;
    // An HRESULT completion is a warning: FALSE, but the data arrives.
    EXPECT_FALSE(DeviceIoControl(h, kWarn, in, 2, out, 2, &returned, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MR_MID_NOT_FOUND));
    EXPECT_EQ(out[0], 8);
    // Cleared, or the 8 from the warning would look like data brought back by the error.
    out[0] = 0;
    EXPECT_FALSE(DeviceIoControl(h, kError, in, 2, out, 2, &returned, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FUNCTION));
    EXPECT_EQ(out[0], 0) << "an error brings no data";
    CloseHandle(h);
}

TEST_F(DeviceIo, OverlappedControlIsPendingUntilTheEndpointCompletesIt)
{
    HANDLE h = open(true);
    HANDLE event = CreateEventA(nullptr, TRUE, TRUE, nullptr); // signalled: the call must reset it
    OVERLAPPED o{};
    o.hEvent = event;
    BYTE out[16] = {};
    // No place for a byte count is given: for a pending request the count comes later, from
    // GetOverlappedResult.
    EXPECT_FALSE(DeviceIoControl(h, kPend, nullptr, 0, out, sizeof out, nullptr, &o));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    DWORD bytes = 0;
    // With FALSE the call only polls, so it fails at once while the request is parked. With TRUE,
    // further down, it would wait.
    EXPECT_FALSE(GetOverlappedResult(h, &o, &bytes, FALSE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_INCOMPLETE));
    endpoint.release(STATUS_SUCCESS);
    EXPECT_EQ(WaitForSingleObject(event, 1000), WAIT_OBJECT_0);
    EXPECT_TRUE(GetOverlappedResult(h, &o, &bytes, TRUE));
    EXPECT_EQ(bytes, 16u);
    EXPECT_EQ(out[15], 0x77);
    CloseHandle(h);
    CloseHandle(event);
}

// The biometric adapters send their short control codes without an
// OVERLAPPED on the handle they also capture through: such a call waits for
// its own request, like a call on a synchronous handle.
TEST_F(DeviceIo, OverlappedHandleWithoutAnOverlappedWaits)
{
    HANDLE h = open(true);
    BYTE in[2] = {1, 2}, out[2] = {};
    DWORD returned = 0;
    ASSERT_TRUE(DeviceIoControl(h, kEcho, in, 2, out, 2, &returned, nullptr));
    EXPECT_EQ(returned, 2u);
    EXPECT_EQ(out[0], 2);

    BOOL ok = FALSE;
    // This call blocks until the request ends, so it needs its own thread while the test releases
    // the request from here. Its results are read only after the join.
    std::thread caller([&] { ok = DeviceIoControl(h, kPend, nullptr, 0, out, 2, &returned, nullptr); });
    // A release before the request is parked would find nothing to complete, and the caller would
    // then wait forever.
    while (endpoint.parked_count() == 0)
        std::this_thread::yield();
    endpoint.release(STATUS_SUCCESS);
    caller.join();
    EXPECT_TRUE(ok);
    EXPECT_EQ(out[0], 0x77) << "the call returned only after its request ended";
    CloseHandle(h);
}

// Once GetOverlappedResult has the result, the request is over: the caller
// may close the event at once while the completing thread is still on its
// way out (AddressSanitizer sees a late SetEvent on a closed event).
TEST_F(DeviceIo, EventMayBeClosedOnceTheResultIsIn)
{
    HANDLE h = open(true);
    // Repeated because the outcome depends on how the two threads interleave, and one pass could
    // easily miss the bad order.
    for (int i = 0; i < 100; i++) {
        OVERLAPPED o{};
        o.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        BYTE out[2] = {};
        ASSERT_FALSE(DeviceIoControl(h, kPend, nullptr, 0, out, 2, nullptr, &o));
        std::thread releaser([this] { endpoint.release(STATUS_SUCCESS); });
        DWORD bytes = 0;
        EXPECT_TRUE(GetOverlappedResult(h, &o, &bytes, TRUE));
        // Closed before the join on purpose: the releasing thread may still be inside its
        // completion at this point.
        CloseHandle(o.hEvent);
        releaser.join();
    }
    CloseHandle(h);
}

TEST_F(DeviceIo, CancelIoExEndsPendingRequestsAsAborted)
{
    HANDLE h = open(true);
    // Neither request has an event, so waiting for their results must work without one.
    OVERLAPPED a{}, b{};
    BYTE out_a[4], out_b[4];
    EXPECT_FALSE(DeviceIoControl(h, kPend, nullptr, 0, out_a, 4, nullptr, &a));
    EXPECT_FALSE(DeviceIoControl(h, kPend, nullptr, 0, out_b, 4, nullptr, &b));
    EXPECT_TRUE(CancelIoEx(h, &a)) << "one request";
    DWORD bytes = 0;
    EXPECT_FALSE(GetOverlappedResult(h, &a, &bytes, TRUE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    // Cancelling by OVERLAPPED must leave the other request of the same handle parked.
    EXPECT_EQ(endpoint.parked_count(), 1u);
    EXPECT_TRUE(CancelIoEx(h, nullptr)) << "every request of the handle";
    EXPECT_FALSE(GetOverlappedResult(h, &b, &bytes, TRUE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    // With nothing left to cancel the call fails with "not found", so a caller must not take FALSE
    // to mean that a request is still running.
    EXPECT_FALSE(CancelIoEx(h, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_FOUND));
    CloseHandle(h);
}

TEST_F(DeviceIo, SynchronousCallerWaitsAndCanBeCancelledFromAnotherThread)
{
    HANDLE h = open(false);
    BYTE out[4];
    // Starts as TRUE so that the FALSE expected below can only come from the call.
    BOOL ok = TRUE;
    DWORD error = 0;
    std::thread caller([&] {
        ok = DeviceIoControl(h, kPend, nullptr, 0, out, 4, nullptr, nullptr);
        // Read on the calling thread, because the last error is kept per thread and the test's own
        // thread would not see it.
        error = GetLastError();
    });
    while (endpoint.parked_count() == 0)
        std::this_thread::yield();
    EXPECT_TRUE(CancelIoEx(h, nullptr));
    caller.join();
    EXPECT_FALSE(ok);
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    CloseHandle(h);
}

TEST_F(DeviceIo, ReadAndWriteReachTheEndpoint)
{
    HANDLE h = open(false);
    BYTE data[3] = {9, 8, 7}, got[5] = {};
    DWORD n = 0;
    EXPECT_TRUE(WriteFile(h, data, 3, &n, nullptr));
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(endpoint.written, (std::vector<BYTE>{9, 8, 7}));
    EXPECT_TRUE(ReadFile(h, got, 5, &n, nullptr));
    EXPECT_EQ(n, 5u);
    EXPECT_EQ(got[4], 0x5A);
    CloseHandle(h);
}

TEST_F(DeviceIo, HandleClosedWithARequestPendingStaysUntilTheRequestEnds)
{
    HANDLE h = open(true);
    OVERLAPPED o{};
    BYTE out[4];
    EXPECT_FALSE(DeviceIoControl(h, kPend, nullptr, 0, out, 4, nullptr, &o));
    EXPECT_TRUE(CloseHandle(h));
    endpoint.release(STATUS_SUCCESS); // completing after the close touches nothing freed
    // Read straight from the OVERLAPPED, as the handle is closed and can no longer be given to
    // GetOverlappedResult. Both o and out have to stay alive until the release, which writes to
    // them.
    EXPECT_EQ(static_cast<NTSTATUS>(o.Internal), STATUS_SUCCESS);
}

TEST_F(DeviceIo, RemovedEndpointRefusesNewOpensAndRequests)
{
    // Opened before the removal, so the test covers a handle that outlives its endpoint as well as
    // a new open. The old handle reports a removed device, while the new open finds no such path.
    HANDLE h = open(false);
    kv_device_endpoint_unregister(kPath);
    BYTE out[1];
    EXPECT_FALSE(DeviceIoControl(h, kEcho, nullptr, 0, out, 1, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DEVICE_REMOVED));
    EXPECT_EQ(open(false), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_EQ(endpoint.closes, 0) << "a removed endpoint is not called";
    ASSERT_TRUE(kv_device_endpoint_register(kPath, &kClass, &kOps, &endpoint)); // for TearDown
}

struct status_row {
    NTSTATUS status;
    ULONG error;
};

TEST(NtStatusToDosError, KnownStatusesAndCarriedWin32Errors)
{
    // A status with facility 7 carries a Win32 error in its low 16 bits: 0x80070057 holds 0x57,
    // which is 87, ERROR_INVALID_PARAMETER, and 0xC007001F holds 31, ERROR_GEN_FAILURE. The last
    // two rows have other facilities, so their low bits are not used and they fall to the general
    // "no message" error.
    const status_row rows[] = {
        {STATUS_SUCCESS, ERROR_SUCCESS},
        {STATUS_CANCELLED, ERROR_OPERATION_ABORTED},
        {STATUS_INVALID_DEVICE_REQUEST, ERROR_INVALID_FUNCTION},
        {STATUS_UNSUCCESSFUL, ERROR_GEN_FAILURE},
        {STATUS_IO_TIMEOUT, ERROR_SEM_TIMEOUT},
        {STATUS_DEVICE_REMOVED, ERROR_DEVICE_REMOVED},
        {STATUS_NO_SUCH_DEVICE, ERROR_FILE_NOT_FOUND},
        {static_cast<NTSTATUS>(0x80070057), ERROR_INVALID_PARAMETER}, // E_INVALIDARG carries a Win32 error
        {static_cast<NTSTATUS>(0xC007001F), ERROR_GEN_FAILURE},
        {static_cast<NTSTATUS>(0x80098006), ERROR_MR_MID_NOT_FOUND},  // a biometric HRESULT
        {static_cast<NTSTATUS>(0x80004005), ERROR_MR_MID_NOT_FOUND},  // E_FAIL
    };
    for (const status_row& r : rows)
        EXPECT_EQ(RtlNtStatusToDosError(r.status), r.error) << std::hex << r.status;
}

} // namespace
