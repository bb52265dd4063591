// Requests through the host: buffers with minimum sizes, completion with
// information, the cancel ownership rules, manual queues and forwarding,
// zero-length reads, and overlapped control codes ended by CancelIoEx.
#include "wdf_fixture.h"

#include <algorithm>
#include <cstring>

using namespace wdftest;

namespace {

// Sends requests to a started device and checks how each ends: its status, the bytes returned and
// which side completed it. Requests starts the host and plugs the sensor in before every test,
// while DeviceProperties starts its own host because the options differ by row. Overlapped
// requests are first brought to a known place with wait_kept, wait_parked or a journal event, then
// cancelled, released or purged. Without that wait a cancel could overtake the driver and test
// another path. Tests that break a framework rule on purpose set expected_violations.
class Requests : public HostTest {
protected:
    void SetUp() override
    {
        HostTest::SetUp();
        start();
        plug();
    }
};

TEST_F(Requests, DeviceInterfaceOpensAndEchoes)
{
    HANDLE h = open(false);
    // The echo returns the bytes reversed. The caller offers 8 bytes, but the output holds only
    // the 3 the driver reported.
    io_result r = ioctl(h, TD_ECHO, {1, 2, 3}, 8);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.out, (std::vector<uint8_t>{3, 2, 1}));
    char path[256];
    ASSERT_TRUE(kv_device_interface_path(&kTestInterface, 0, path, sizeof path));
    kv_host_device_info info;
    kv_driver_host_device_info(host, 0, &info);
    EXPECT_STREQ(path, info.interface_path);
}

TEST_F(Requests, InterfacePropertyIsKeptAsAssigned)
{
    char16_t buffer[32];
    ULONG size = 0;
    DEVPROPTYPE type = 0;
    ASSERT_EQ(kv_driver_host_interface_property(host, 0, &kTestInterface, &kTestCapabilityKey, &type, buffer,
                                                sizeof buffer, &size),
              STATUS_SUCCESS);
    EXPECT_EQ(type, DEVPROP_TYPE_STRING_LIST);
    // The size is in bytes and covers the whole list: 15 characters, the terminator of the string
    // and the one that ends the list make 17 units, or 34 bytes.
    EXPECT_EQ(size, sizeof(u"Test.Capability\0"));
    EXPECT_EQ(std::u16string(buffer), u"Test.Capability");
}

// in_size must be at least 8, as the test writes both minimums into the input, and out_size at
// least 16 for the four result words.
struct buffer_row {
    const char* name;
    uint32_t in_size, out_size;   // what the caller passes
    uint32_t min_in, min_out;     // what the driver asks for
    NTSTATUS in_status, out_status;
};

class RequestBuffers : public Requests, public ::testing::WithParamInterface<buffer_row> {};

TEST_P(RequestBuffers, MinimumSizesDecide)
{
    const buffer_row& row = GetParam();
    HANDLE h = open(false);
    std::vector<uint8_t> in(row.in_size, 0);
    memcpy(in.data(), &row.min_in, 4);
    memcpy(in.data() + 4, &row.min_out, 4);
    io_result r = ioctl(h, TD_BUFFERS, in, row.out_size);
    // The control code succeeds even when the driver can't get a buffer; the two statuses and
    // lengths travel in the output.
    ASSERT_TRUE(r.ok) << r.error;
    uint32_t result[4];
    ASSERT_EQ(r.out.size(), sizeof result);
    memcpy(result, r.out.data(), sizeof result);
    EXPECT_EQ(static_cast<NTSTATUS>(result[0]), row.in_status);
    EXPECT_EQ(static_cast<NTSTATUS>(result[1]), row.out_status);
    // On success the driver sees the full size the caller passed, not the minimum it asked for. On
    // failure the length is 0.
    EXPECT_EQ(result[2], NT_SUCCESS(row.in_status) ? row.in_size : 0u);
    EXPECT_EQ(result[3], NT_SUCCESS(row.out_status) ? row.out_size : 0u);
}

// In the second row the driver asks for 9 bytes of an 8-byte input: that status is
// STATUS_BUFFER_TOO_SMALL with length 0, while the output still reports 16. The last row asks for
// 0 and gets the real sizes, 8 and 16. The names become parts of the test names, so they must be
// unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, RequestBuffers,
    ::testing::Values(buffer_row{"both_large_enough", 8, 16, 8, 16, STATUS_SUCCESS, STATUS_SUCCESS},
                      buffer_row{"input_below_minimum", 8, 16, 9, 16, STATUS_BUFFER_TOO_SMALL, STATUS_SUCCESS},
                      buffer_row{"output_below_minimum", 8, 16, 8, 17, STATUS_SUCCESS, STATUS_BUFFER_TOO_SMALL},
                      buffer_row{"minimum_zero_still_needs_a_buffer", 8, 16, 0, 0, STATUS_SUCCESS, STATUS_SUCCESS}),
    [](const auto& info) { return info.param.name; });

TEST_F(Requests, OutputBelowTheDriversMinimumFailsWithoutData)
{
    HANDLE h = open(false);
    // The echo needs room for 3 bytes and gets 2, so the whole request fails and nothing is cut
    // short.
    io_result r = ioctl(h, TD_ECHO, {1, 2, 3}, 2);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
}

struct scenario_row {
    const char* name;
    td_scenario scenario;
    bool cancel;             // the test cancels the request
    NTSTATUS completion;     // how the request ends
    NTSTATUS seen;           // the status the driver saw, when it reports one in the output
    uint32_t violations;
    uint64_t inside_mark;    // cancel routines that ran inside MarkCancelable
    bool cancel_once_marked; // the cancel waits until the driver has marked the request
};

class CancelRules : public Requests, public ::testing::WithParamInterface<scenario_row> {};

// Runs one scenario in the driver and checks who ended the request. Rows with a cancel need the
// request to be still pending after the start; the others end without help from the test.
TEST_P(CancelRules, OwnershipFollowsTheFrameworkRules)
{
    const scenario_row& row = GetParam();
    HANDLE h = open(true);
    pending_io io;
    BOOL done = io.start_ioctl(h, TD_SCENARIO, {static_cast<uint8_t>(row.scenario)}, 4);
    if (row.cancel) {
        ASSERT_FALSE(done);
        // The scenarios that wait for the cancel before marking must not be held up here, as
        // "Marked" can't come first. The one that marks first needs the wait: an earlier cancel
        // would run the routine inside the mark call and raise inside_mark to 1.
        if (row.cancel_once_marked) {
            ASSERT_TRUE(wait_for_event("Marked"));
        }
        EXPECT_TRUE(CancelIoEx(h, &io.o));
    }
    ASSERT_TRUE(io.wait(kWaitMs));
    EXPECT_EQ(io.status(), row.completion);
    // A request ended by the cancel routine carries no output, so the seen value in such rows is
    // only a filler.
    if (io.o.InternalHigh == 4) { // the driver reported what it saw
        NTSTATUS seen;
        memcpy(&seen, io.out.data(), 4);
        EXPECT_EQ(seen, row.seen);
    }
    EXPECT_EQ(journal->cancel_routine_inside_mark.load(), row.inside_mark);
    expected_violations = row.violations;
}

// The two forms of marking differ when the cancel came first. The plain form runs the cancel
// routine inside the call, so the request ends as cancelled and the count is 1. The Ex form
// returns STATUS_CANCELLED, runs no routine and leaves the request to the driver, which here
// completes it with success.
INSTANTIATE_TEST_SUITE_P(
    Table, CancelRules,
    ::testing::Values(
        scenario_row{"unmark_returns_ownership", TD_MARK_THEN_UNMARK, false, STATUS_SUCCESS, STATUS_SUCCESS, 0, 0,
                     false},
        scenario_row{"cancel_before_mark_runs_the_routine_inside_mark", TD_WAIT_CANCEL_THEN_MARK, true,
                     STATUS_CANCELLED, 0, 0, 1, false},
        scenario_row{"cancel_before_mark_ex_is_refused", TD_WAIT_CANCEL_THEN_MARK_EX, true, STATUS_SUCCESS,
                     STATUS_CANCELLED, 0, 0, false},
        scenario_row{"cancel_while_marked_leaves_it_to_the_routine", TD_MARK_WAIT_CANCEL_UNMARK, true, STATUS_CANCELLED,
                     0, 0, 0, true},
        scenario_row{"completing_a_cancelable_request_is_a_violation", TD_COMPLETE_CANCELABLE, false, STATUS_SUCCESS,
                     0, 1, 0, false},
        scenario_row{"completing_twice_is_a_violation", TD_COMPLETE_TWICE, false, STATUS_SUCCESS, 0, 1, 0, false},
        scenario_row{"unmarking_an_unmarked_request_is_a_violation", TD_UNMARK_UNMARKED, false, STATUS_SUCCESS,
                     STATUS_INVALID_DEVICE_REQUEST, 1, 0, false}),
    [](const auto& info) { return info.param.name; });

TEST_F(Requests, UnmarkAfterTheCancelRoutineTookItSaysCancelled)
{
    HANDLE h = open(true);
    pending_io io;
    ASSERT_FALSE(io.start_ioctl(h, TD_SCENARIO, {TD_MARK_WAIT_CANCEL_UNMARK}, 4));
    ASSERT_TRUE(wait_for_event("Marked"));
    EXPECT_TRUE(CancelIoEx(h, &io.o));
    ASSERT_TRUE(io.wait(kWaitMs));
    // The status is part of the event's text in decimal, so the expected string is built with the
    // same conversion.
    EXPECT_TRUE(wait_for_event("Unmark " + std::to_string(STATUS_CANCELLED)));
    std::vector<std::string> e = events_since("Marked");
    EXPECT_EQ(e, (std::vector<std::string>{"Marked", "Unmark " + std::to_string(STATUS_CANCELLED), "ScenarioCancel"}))
        << "the cancel routine completes only after the driver let go of its lock";
}

TEST_F(Requests, OverlappedControlEndedByCancelIoEx)
{
    HANDLE h = open(true);
    pending_io a, b;
    EXPECT_FALSE(a.start_ioctl(h, TD_PEND, {0}, 0));
    // Must directly follow the start, since a later call could change the last error.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    EXPECT_FALSE(b.start_ioctl(h, TD_PEND, {1}, 0));
    // Both requests must be kept as cancelable before the cancel, so that the cancel routine ends
    // both and its counter reaches 2.
    ASSERT_TRUE(wait_kept(2));
    EXPECT_FALSE(a.wait(20));
    // A null OVERLAPPED cancels everything pending on this handle, not one request.
    EXPECT_TRUE(CancelIoEx(h, nullptr));
    ASSERT_TRUE(a.wait(kWaitMs));
    ASSERT_TRUE(b.wait(kWaitMs));
    DWORD bytes;
    // The request has already ended, so this doesn't block. It turns STATUS_CANCELLED into the
    // Win32 error checked next.
    EXPECT_FALSE(GetOverlappedResult(h, &a.o, &bytes, TRUE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    EXPECT_EQ(b.status(), STATUS_CANCELLED);
    EXPECT_EQ(journal->completed_by_cancel_routine.load(), 2u);
}

TEST_F(Requests, KeptRequestsReleasedByTheDriverSucceed)
{
    HANDLE h = open(true);
    HANDLE sync = open(false);
    pending_io a;
    EXPECT_FALSE(a.start_ioctl(h, TD_PEND, {0}, 0));
    ASSERT_TRUE(wait_kept(1));
    io_result r = ioctl(sync, TD_RELEASE, {}, sizeof(ULONG_PTR));
    ASSERT_TRUE(r.ok);
    ASSERT_TRUE(a.wait(kWaitMs));
    EXPECT_EQ(a.status(), STATUS_SUCCESS);
    // Returns FALSE because the release has already ended the only request on the handle.
    EXPECT_FALSE(CancelIoEx(h, nullptr)) << "nothing left to cancel";
}

TEST_F(Requests, ManualQueueKeepsRequestsUntilTheDriverTakesThem)
{
    HANDLE h = open(true);
    HANDLE sync = open(false);
    pending_io parked[2];
    EXPECT_FALSE(parked[0].start_ioctl(h, TD_PARK, {}, 0));
    // Waiting before the second request is sent fixes the order in the queue, on which the
    // first-in check below depends.
    ASSERT_TRUE(wait_parked(1));
    EXPECT_FALSE(parked[1].start_ioctl(h, TD_PARK, {}, 0));
    ASSERT_TRUE(wait_parked(2));
    // The driver completes the request it takes from the queue with the status passed in, so a
    // distinctive one shows which request was taken.
    NTSTATUS code = STATUS_DEVICE_NOT_READY;
    io_result r = ioctl(sync, TD_UNPARK, bytes_of(code), 4);
    ASSERT_TRUE(r.ok);
    ASSERT_TRUE(parked[0].wait(kWaitMs)) << "first in, first out";
    EXPECT_EQ(parked[0].status(), STATUS_DEVICE_NOT_READY);
    EXPECT_FALSE(parked[1].wait(20));
    // A parked request the caller cancels leaves the queue as cancelled.
    EXPECT_TRUE(CancelIoEx(h, &parked[1].o));
    ASSERT_TRUE(parked[1].wait(kWaitMs));
    EXPECT_EQ(parked[1].status(), STATUS_CANCELLED);
    // The cancelled request must have left the queue: the driver finds it empty and reports that
    // in the output.
    r = ioctl(sync, TD_UNPARK, bytes_of(code), 4);
    NTSTATUS retrieved;
    memcpy(&retrieved, r.out.data(), 4);
    EXPECT_EQ(retrieved, STATUS_NO_MORE_ENTRIES);
}

TEST_F(Requests, PurgedManualQueueCancelsWhatItHeldAndTakesNewRequestsAfterStart)
{
    HANDLE h = open(true);
    HANDLE sync = open(false);
    pending_io parked;
    EXPECT_FALSE(parked.start_ioctl(h, TD_PARK, {}, 0));
    ASSERT_TRUE(wait_parked(1));
    ASSERT_TRUE(ioctl(sync, TD_PURGE_MANUAL, {}, 0).ok);
    ASSERT_TRUE(parked.wait(kWaitMs));
    EXPECT_EQ(parked.status(), STATUS_CANCELLED);
    pending_io again;
    EXPECT_FALSE(again.start_ioctl(h, TD_PARK, {}, 0));
    // The count covers all requests ever forwarded and doesn't drop with the purge, so the second
    // one is waited for as 2.
    ASSERT_TRUE(wait_parked(2));
    NTSTATUS code = STATUS_SUCCESS;
    ASSERT_TRUE(ioctl(sync, TD_UNPARK, bytes_of(code), 4).ok);
    ASSERT_TRUE(again.wait(kWaitMs));
    EXPECT_EQ(again.status(), STATUS_SUCCESS);
}

TEST_F(Requests, ZeroLengthReadNeverReachesTheDriver)
{
    HANDLE h = open(false);
    uint8_t b;
    // Starts at 7 so that the 0 checked below can only come from ReadFile.
    DWORD n = 7;
    EXPECT_TRUE(ReadFile(h, &b, 0, &n, nullptr));
    EXPECT_EQ(n, 0u);
    // No event may begin with "Read": the request succeeds without the driver being called.
    for (const std::string& e : events())
        EXPECT_EQ(e.rfind("Read", 0), std::string::npos) << e;
}

TEST_F(Requests, UnknownCodeIsRefusedByTheDriver)
{
    HANDLE h = open(false);
    io_result r = ioctl(h, CTL_CODE(0x8001, 0x7FF, METHOD_BUFFERED, FILE_ANY_ACCESS), {}, 0);
    EXPECT_FALSE(r.ok);
    // This is the Win32 form of STATUS_INVALID_DEVICE_REQUEST.
    EXPECT_EQ(r.error, static_cast<DWORD>(ERROR_INVALID_FUNCTION));
}

TEST_F(Requests, ClosingTheHandleCancelsWhatWaitsInAQueue)
{
    HANDLE h = open(true);
    pending_io read1, read2;
    // The read queue is sequential: the second read waits in the queue.
    EXPECT_FALSE(read1.start_read(h, 64));
    EXPECT_FALSE(read2.start_read(h, 64));
    CloseHandle(h);
    // The handle is closed already, so the fixture's list must not keep it.
    handles.clear();
    ASSERT_TRUE(read2.wait(kWaitMs));
    EXPECT_EQ(read2.status(), STATUS_CANCELLED);
    // The close cancels only what still waits in the queue. The first read already belongs to the
    // driver and ends with the sensor's data, so its pending_io must live on after the handle.
    EXPECT_FALSE(read1.wait(20)) << "the driver's own request is its to finish";
    const uint8_t data[4] = {1, 2, 3, 4};
    sensor_send(s, data, 4);
    ASSERT_TRUE(read1.wait(kWaitMs));
    EXPECT_EQ(read1.status(), STATUS_SUCCESS);
    EXPECT_EQ(read1.o.InternalHigh, 4u);
}

} // namespace

namespace {

// A null text means that only the status is checked.
struct property_row {
    const char* name;
    DEVICE_REGISTRY_PROPERTY property;
    uint32_t missing; // KV_HOST_NO_*
    NTSTATUS status;
    const char16_t* text;
};

class DeviceProperties : public HostTest, public ::testing::WithParamInterface<property_row> {};

TEST_P(DeviceProperties, AsTheHostKnowsThem)
{
    const property_row& row = GetParam();
    kv_driver_host_options o{};
    // The options are fixed when the host starts, so they are filled in first.
    o.missing_properties = row.missing;
    start(o);
    plug();
    HANDLE h = open(false);
    uint32_t property = row.property;
    io_result r = ioctl(h, TD_PROPERTY, bytes_of(property), 256);
    ASSERT_TRUE(r.ok);
    NTSTATUS status;
    memcpy(&status, r.out.data(), 4);
    EXPECT_EQ(status, row.status);
    if (row.text) {
        // The output is a four-byte status followed by UTF-16 text. For the location, 46 bytes
        // give (46 - 4) / 2 = 21 units: 20 characters and the terminator, which the comparison
        // therefore adds.
        std::u16string text(reinterpret_cast<const char16_t*>(r.out.data() + 4), (r.out.size() - 4) / 2);
        EXPECT_EQ(text, std::u16string(row.text) + u'\0');
    }
}

// Each missing property is a flag of its own: the description is still found when only the
// friendly name is taken away.
INSTANTIATE_TEST_SUITE_P(
    Table, DeviceProperties,
    ::testing::Values(
        property_row{"friendly_name_is_the_product", DevicePropertyFriendlyName, 0, STATUS_SUCCESS,
                     u"Kivrel Touch Fingerprint Sensor"},
        property_row{"friendly_name_missing", DevicePropertyFriendlyName, KV_HOST_NO_FRIENDLY_NAME,
                     STATUS_OBJECT_NAME_NOT_FOUND, nullptr},
        property_row{"description", DevicePropertyDeviceDescription, KV_HOST_NO_FRIENDLY_NAME, STATUS_SUCCESS,
                     u"USB fingerprint sensor"},
        property_row{"description_missing", DevicePropertyDeviceDescription, KV_HOST_NO_DESCRIPTION,
                     STATUS_OBJECT_NAME_NOT_FOUND, nullptr},
        property_row{"location", DevicePropertyLocationInformation, 0, STATUS_SUCCESS, u"Port_#0001.Hub_#0001"},
        property_row{"location_missing", DevicePropertyLocationInformation, KV_HOST_NO_LOCATION,
                     STATUS_OBJECT_NAME_NOT_FOUND, nullptr}),
    [](const auto& info) { return info.param.name; });

} // namespace
