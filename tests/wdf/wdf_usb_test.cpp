// The USB target against the simulated sensor: synchronous control
// transfers with time-outs, the driver's own bulk reads sent asynchronously
// (completion routines never inside the send or the cancel), stopped
// targets, pipe and port resets, reads and writes passed on to the pipes.
#include "wdf_fixture.h"

#include <cstring>

using namespace wdftest;

namespace {

// Each test sets up the simulated sensor first, with queued data or a fault, then starts a
// transfer through a test ioctl or a plain read or write, waits for it and checks the outcome. The
// evidence comes from the status of the I/O itself, the counters the driver keeps in the journal,
// and the sensor's own state and log. Control transfers and commands use the synchronous handle h,
// while reads that must stay pending go through overlapped handles, so that the test thread can
// cancel, reset or restart things meanwhile.
class Usb : public HostTest {
protected:
    void SetUp() override
    {
        HostTest::SetUp();
        start();
        plug();
        h = open(false);
    }
    // The ioctl must succeed even when the transfer fails: the transfer's own outcome comes back
    // in the status field, which is where tests for stalls and time-outs look. The data must fit
    // c.data; the tests pass at most one byte.
    td_control_out control(uint8_t request, bool in, std::vector<uint8_t> data, uint16_t length, uint32_t timeout_ms)
    {
        td_control_in c{};
        c.request = request;
        c.device_to_host = in;
        c.length = length;
        c.timeout_ms = timeout_ms;
        std::copy(data.begin(), data.end(), c.data);
        io_result r = ioctl(h, TD_CONTROL, bytes_of(c), sizeof(td_control_out));
        // Stays zeroed when the reply has another size. A zero status equals STATUS_SUCCESS, so
        // tests that expect success also check the data or the sensor's state.
        td_control_out out{};
        EXPECT_TRUE(r.ok) << r.error;
        if (r.out.size() == sizeof out)
            memcpy(&out, r.out.data(), sizeof out);
        return out;
    }
    // Starts the driver's bulk read of `length` bytes on an overlapped
    // handle and waits until the driver has sent it.
    void start_bulk(pending_io& io, uint32_t length)
    {
        if (!oh)
            oh = open(true);
        // Taken before the ioctl starts, because the driver may send before start_ioctl returns; a
        // count taken afterwards could already include this send and the loop would wait for
        // another.
        uint64_t sends = journal->bulk_sends;
        io.start_ioctl(oh, TD_BULK_READ, bytes_of(length), length);
        // Gives up after 5000 sleeps of at least 1 ms, about five seconds or more.
        for (int i = 0; i < 5000 && journal->bulk_sends == sends; i++)
            Sleep(1);
        EXPECT_GT(journal->bulk_sends.load(), sends);
    }
    HANDLE h = nullptr;
    // Opened by the first start_bulk of a test and reused by later ones.
    HANDLE oh = nullptr;
};

TEST_F(Usb, ControlTransferInAndOut)
{
    td_control_out out = control(SENSOR_CMD_GET_FW_VERSION, true, {}, 4, kWaitMs);
    EXPECT_EQ(out.status, STATUS_SUCCESS);
    EXPECT_EQ(out.bytes, 4u);
    EXPECT_EQ(out.data[3], 2);
    out = control(SENSOR_CMD_SET_CALIBRATION, false, {5}, 1, kWaitMs);
    EXPECT_EQ(out.status, STATUS_SUCCESS);
    EXPECT_EQ(sensor_calibration(s), 5);
    sensor_log_entry log[32];
    size_t n = sensor_log(s, log, 32);
    // Guards the indexes n - 1 and n - 2 below. The newest entry is last, so n - 1 is the
    // calibration write and n - 2 the version read.
    ASSERT_GE(n, 2u);
    EXPECT_EQ(log[n - 1].setup.bmRequestType, 0x40) << "vendor, device, host to device";
    // 0xC0 is 0x40 with bit 7 (0x80) set, the direction bit for device to host.
    EXPECT_EQ(log[n - 2].setup.bmRequestType, 0xC0);
    EXPECT_EQ(log[n - 2].setup.wLength, 4) << "wLength comes from the buffer";
}

TEST_F(Usb, StalledControlTransferFails)
{
    td_control_out out = control(0x77, true, {}, 1, kWaitMs);
    EXPECT_EQ(out.status, STATUS_UNSUCCESSFUL);
}

TEST_F(Usb, LateAnswerPastTheTimeoutIsATimeout)
{
    // The answer comes 300 late against a time-out of 50; the second half of the test has 30
    // against kWaitMs.
    sensor_fault late{SENSOR_STEP_CONTROL, SENSOR_CMD_CHECK_AVAILABLE, 1, SENSOR_FAULT_TIMEOUT, 300};
    sensor_add_fault(s, &late);
    td_control_out out = control(SENSOR_CMD_CHECK_AVAILABLE, true, {}, 1, 50);
    EXPECT_EQ(out.status, STATUS_IO_TIMEOUT);
    // Within its time-out the same late answer succeeds.
    sensor_fault again{SENSOR_STEP_CONTROL, SENSOR_CMD_CHECK_AVAILABLE, 2, SENSOR_FAULT_TIMEOUT, 30};
    sensor_add_fault(s, &again);
    out = control(SENSOR_CMD_CHECK_AVAILABLE, true, {}, 1, kWaitMs);
    EXPECT_EQ(out.status, STATUS_SUCCESS);
    EXPECT_EQ(out.data[0], 0xAA);
}

TEST_F(Usb, UnansweredControlTransferEndsAtTheTimeout)
{
    sensor_fault silent{SENSOR_STEP_CONTROL, SENSOR_CMD_DETECT_FINGER, 1, SENSOR_FAULT_NO_ANSWER, 0};
    sensor_add_fault(s, &silent);
    EXPECT_EQ(control(SENSOR_CMD_DETECT_FINGER, true, {}, 1, 50).status, STATUS_IO_TIMEOUT);
}

TEST_F(Usb, BulkReadCompletesOnAWorkerNeverInsideTheSend)
{
    const uint8_t data[10] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0};
    sensor_send(s, data, 10); // the read completes the moment it reaches the sensor
    pending_io io;
    start_bulk(io, 64);
    ASSERT_TRUE(io.wait(kWaitMs));
    EXPECT_EQ(io.status(), STATUS_SUCCESS);
    // InternalHigh holds the bytes transferred: 10 of the 64 asked for.
    EXPECT_EQ(io.o.InternalHigh, 10u);
    EXPECT_EQ(io.out[0], 9);
    EXPECT_EQ(journal->completions.load(), 1u);
    EXPECT_EQ(journal->completions_inside_send.load(), 0u);
}

TEST_F(Usb, StalledBulkReadFailsAndPipeResetClearsTheStall)
{
    sensor_fault stall{SENSOR_STEP_BULK_IN, -1, 1, SENSOR_FAULT_STALL, 0};
    sensor_add_fault(s, &stall);
    pending_io first;
    start_bulk(first, 64);
    ASSERT_TRUE(first.wait(kWaitMs));
    EXPECT_EQ(first.status(), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(journal->completions_inside_send.load(), 0u) << "the sensor failed it inside the submit";
    EXPECT_TRUE(ioctl(h, TD_RESET_IN_PIPE, {}, 0).ok);
    const uint8_t data[3] = {1, 2, 3};
    sensor_send(s, data, 3);
    pending_io second;
    start_bulk(second, 64);
    ASSERT_TRUE(second.wait(kWaitMs));
    EXPECT_EQ(second.status(), STATUS_SUCCESS);
    EXPECT_EQ(second.o.InternalHigh, 3u);
}

TEST_F(Usb, CancelledBulkReadCompletesOutsideTheCancelCall)
{
    pending_io io;
    start_bulk(io, 64); // nothing to read: it waits at the sensor
    // Still pending after 30 ms, so the cancel below has a read to act on.
    EXPECT_FALSE(io.wait(30));
    io_result r = ioctl(h, TD_CANCEL_BULK, {}, 1);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.out[0], TRUE);
    ASSERT_TRUE(io.wait(kWaitMs));
    EXPECT_EQ(io.status(), STATUS_CANCELLED);
    EXPECT_EQ(journal->completions_inside_cancel.load(), 0u);
    r = ioctl(h, TD_CANCEL_BULK, {}, 1);
    EXPECT_EQ(r.out[0], FALSE) << "nothing in flight any more";
}

TEST_F(Usb, StoppedTargetHoldsTheSendUntilStarted)
{
    ASSERT_TRUE(ioctl(h, TD_IN_TARGET, {1}, 0).ok);
    // Makes the zero count below speak of this read alone.
    sensor_clear_log(s);
    const uint8_t data[2] = {4, 2};
    sensor_send(s, data, 2);
    pending_io io;
    // Returns although the target is stopped, since bulk_sends counts the driver's send and not
    // the arrival at the sensor.
    start_bulk(io, 64);
    EXPECT_FALSE(io.wait(30));
    EXPECT_EQ(sensor_log(s, nullptr, 0), 0u) << "held by the framework, not sent";
    ASSERT_TRUE(ioctl(h, TD_IN_TARGET, {0}, 0).ok);
    ASSERT_TRUE(io.wait(kWaitMs));
    EXPECT_EQ(io.status(), STATUS_SUCCESS);
    EXPECT_EQ(io.o.InternalHigh, 2u);
}

TEST_F(Usb, RequestHeldAtAStoppedTargetCanBeCancelled)
{
    ASSERT_TRUE(ioctl(h, TD_IN_TARGET, {1}, 0).ok);
    pending_io io;
    start_bulk(io, 64);
    io_result r = ioctl(h, TD_CANCEL_BULK, {}, 1);
    EXPECT_EQ(r.out[0], TRUE);
    // The cancelled read completes while the target is still stopped; it does not need the restart
    // below.
    ASSERT_TRUE(io.wait(kWaitMs));
    EXPECT_EQ(io.status(), STATUS_CANCELLED);
    EXPECT_EQ(journal->completions_inside_cancel.load(), 0u);
    ASSERT_TRUE(ioctl(h, TD_IN_TARGET, {0}, 0).ok);
}

TEST_F(Usb, PortResetEndsTheReadInFlight)
{
    pending_io io;
    // No data is queued, so the read stays pending until the port reset ends it.
    start_bulk(io, 64);
    EXPECT_TRUE(ioctl(h, TD_RESET_PORT, {}, 0).ok);
    ASSERT_TRUE(io.wait(kWaitMs));
    EXPECT_EQ(io.status(), STATUS_CANCELLED);
}

TEST_F(Usb, ReadAndWritePassedToThePipesFollowThePacketRules)
{
    HANDLE rw = open(true);
    std::vector<uint8_t> message(100, 0x31);
    DWORD n = 0;
    EXPECT_TRUE(WriteFile(h, message.data(), 100, &n, nullptr));
    EXPECT_EQ(n, 100u);
    sensor_send(s, message.data(), 100);
    pending_io read;
    // 256 is more than the 100 bytes sent, so a full buffer cannot be what ends this read.
    read.start_read(rw, 256);
    ASSERT_TRUE(read.wait(kWaitMs));
    EXPECT_EQ(read.status(), STATUS_SUCCESS);
    EXPECT_EQ(read.o.InternalHigh, 100u) << "a short packet ends the read";
    // A read smaller than the packet the sensor sends overruns.
    sensor_send(s, message.data(), 64);
    pending_io small;
    small.start_read(rw, 10);
    ASSERT_TRUE(small.wait(kWaitMs));
    EXPECT_EQ(small.status(), STATUS_DATA_OVERRUN);
}

TEST_F(Usb, CallersCancelReachesTheReadAtThePipe)
{
    HANDLE rw = open(true);
    pending_io read;
    EXPECT_FALSE(read.start_read(rw, 64));
    // Without this wait the cancel could catch the read while the driver still holds it, which is
    // the case of the next test.
    ASSERT_TRUE(wait_reads_at_pipe());
    EXPECT_TRUE(CancelIoEx(rw, &read.o));
    ASSERT_TRUE(read.wait(kWaitMs));
    EXPECT_EQ(read.status(), STATUS_CANCELLED);
}

// The cancel comes while the driver still holds the read, before it goes to
// the pipe: the pipe ends it as cancelled instead of keeping it waiting.
TEST_F(Usb, CancelBeforeTheSendGoesAlongToThePipe)
{
    // Set before the read starts, so that the driver is already told to hold it when it arrives.
    journal->hold_reads_until_cancelled = true;
    HANDLE rw = open(true);
    pending_io read;
    EXPECT_FALSE(read.start_read(rw, 64));
    // Makes sure the driver has the read before the cancel is issued.
    ASSERT_TRUE(wait_for_event("Read 64"));
    EXPECT_TRUE(CancelIoEx(rw, &read.o));
    ASSERT_TRUE(read.wait(kWaitMs));
    EXPECT_EQ(read.status(), STATUS_CANCELLED);
}

TEST_F(Usb, TooLongTransferIsRefusedByTheBus)
{
    HANDLE rw = open(true);
    pending_io read;
    // 65537 is one byte more than 64 KiB (65536).
    read.start_read(rw, 65537);
    ASSERT_TRUE(read.wait(kWaitMs));
    EXPECT_EQ(read.status(), STATUS_INVALID_PARAMETER);
}

} // namespace
