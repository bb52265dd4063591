// The fault script: each fault on each kind of step, as a table.
#include <gtest/gtest.h>

#include <chrono>

#include "sensor_fixture.h"

using namespace sensortest;

namespace {

using bytes = std::vector<uint8_t>;

// What the host does at the faulted step.
enum step_action {
    ASK_SENSOR_INFO,   // control IN, 16 bytes
    SET_CALIBRATION,   // control OUT, 1 byte
    READ_ANSWER,       // a 200-byte answer is queued, then a 256-byte bulk read
    WRITE_100,         // a 100-byte bulk write
};

// One row of the table: the fault to script, the step that runs into it and the result expected of
// that step. Rows with STATUS_PENDING leave usbd and actual at 0, since a cancelled step has
// neither compared.
struct fault_row {
    const char* name;
    sensor_fault fault;
    step_action action;
    NTSTATUS status;       // STATUS_PENDING: still pending after a while (then cancelled)
    uint32_t usbd;
    uint32_t actual;
    bool departs;          // the device left the bus
    int at_least_ms;       // the answer came no earlier than this
};

// SensorTest's SetUp and TearDown run for each row, so a row gets a sensor of its own and no
// scripted fault carries over to the next.
class SensorFaults : public SensorTest, public ::testing::WithParamInterface<fault_row> {};

// A step the row expects to stay unanswered is given this long before it is
// cancelled; one it expects answered, however late, is waited for.
constexpr int kUnansweredMs = 300;

result run(kv_usb_device dev, sensor* s, step_action action, int patience_ms)
{
    switch (action) {
    case ASK_SENSOR_INFO:
        return control(dev, SENSOR_CMD_GET_SENSOR_INFO, true, {}, 16, patience_ms);
    case SET_CALIBRATION:
        return control(dev, SENSOR_CMD_SET_CALIBRATION, false, {7}, 1, patience_ms);
    case READ_ANSWER: {
        bytes answer(200, 0x42);
        // The answer is queued before the read, so a read that comes back short or not at all does
        // so because of the fault. Without one, the 200 bytes end in a short packet and the
        // 256-byte read returns them all.
        sensor_send(s, answer.data(), 200);
        return bulk_read(dev, 256, patience_ms);
    }
    case WRITE_100:
        return bulk_write(dev, bytes(100, 0x24), patience_ms);
    }
    return {};
}

TEST_P(SensorFaults, StepFailsAsScripted)
{
    const fault_row& row = GetParam();
    sensor_add_fault(s, &row.fault);
    // The clock starts before the transfer is submitted, so elapsed includes the whole delay of a
    // late answer.
    auto start = std::chrono::steady_clock::now();
    result r = run(dev, s, row.action, row.status == STATUS_PENDING ? kUnansweredMs : kSureWaitMs);
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.status, row.status);
    if (row.status != STATUS_PENDING) {
        EXPECT_EQ(r.usbd, row.usbd);
        EXPECT_EQ(r.actual, row.actual);
    }
    EXPECT_GE(elapsed, std::chrono::milliseconds(row.at_least_ms));
    if (!row.departs) {
        // A departure that should not happen gives nothing to wait for, so the sensor settles
        // first and the list is checked afterwards. The lock is needed because on_departed appends
        // under the same mutex.
        sensor_settle(s);
        std::lock_guard lock(hub.mutex);
        EXPECT_TRUE(hub.departed.empty());
    }
    if (row.departs) {
        // The departure is awaited first, so the request below meets a device already reported
        // gone. dev still names the old enumeration, since nothing here reassigns it.
        EXPECT_TRUE(hub.wait_departures(1));
        result after = control(dev, SENSOR_CMD_CHECK_AVAILABLE, true, {}, 1);
        EXPECT_EQ(after.status, STATUS_NO_SUCH_DEVICE) << "the old enumeration is gone";
    }
}

// Builds a fault for the first matching step: the 1 is the occurrence, which tests below also set
// to 2 for the second match and 0 for every match. A request of -1 matches any request.
sensor_fault F(sensor_step step, int request, sensor_fault_kind kind, uint32_t param = 0)
{
    return sensor_fault{step, request, 1, kind, param};
}

constexpr uint32_t kOkUsbd = USBD_STATUS_SUCCESS;

// The last argument of F depends on the kind. For a timeout it is the delay in milliseconds,
// repeated in at_least_ms (60); for a short transfer it is the number of bytes let through,
// repeated in actual (6 of 16, 70 of 200, 30 of 100). An overrun reports the full count, 16 or
// 200, beside its error status. The lambda makes the row's name part of the test's name, so names
// must be unique and hold just letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, SensorFaults,
    ::testing::Values(
        fault_row{"control_stall", F(SENSOR_STEP_CONTROL, SENSOR_CMD_GET_SENSOR_INFO, SENSOR_FAULT_STALL), ASK_SENSOR_INFO,
                  STATUS_UNSUCCESSFUL, USBD_STATUS_STALL_PID, 0, false, 0},
        fault_row{"control_timeout_answers_late", F(SENSOR_STEP_CONTROL, -1, SENSOR_FAULT_TIMEOUT, 60), ASK_SENSOR_INFO,
                  STATUS_SUCCESS, kOkUsbd, 16, false, 60},
        fault_row{"control_short_read", F(SENSOR_STEP_CONTROL, SENSOR_CMD_GET_SENSOR_INFO, SENSOR_FAULT_SHORT_READ, 6),
                  ASK_SENSOR_INFO, STATUS_SUCCESS, kOkUsbd, 6, false, 0},
        fault_row{"control_overrun", F(SENSOR_STEP_CONTROL, -1, SENSOR_FAULT_OVERRUN), ASK_SENSOR_INFO,
                  STATUS_DATA_OVERRUN, USBD_STATUS_DATA_OVERRUN, 16, false, 0},
        fault_row{"control_no_answer", F(SENSOR_STEP_CONTROL, -1, SENSOR_FAULT_NO_ANSWER), ASK_SENSOR_INFO,
                  STATUS_PENDING, 0, 0, false, 0},
        fault_row{"control_removal", F(SENSOR_STEP_CONTROL, -1, SENSOR_FAULT_REMOVAL), SET_CALIBRATION,
                  STATUS_NO_SUCH_DEVICE, USBD_STATUS_DEVICE_GONE, 0, true, 0},
        fault_row{"bulk_in_stall", F(SENSOR_STEP_BULK_IN, -1, SENSOR_FAULT_STALL), READ_ANSWER, STATUS_UNSUCCESSFUL,
                  USBD_STATUS_STALL_PID, 0, false, 0},
        fault_row{"bulk_in_timeout_answers_late", F(SENSOR_STEP_BULK_IN, -1, SENSOR_FAULT_TIMEOUT, 60), READ_ANSWER,
                  STATUS_SUCCESS, kOkUsbd, 200, false, 60},
        fault_row{"bulk_in_short_read", F(SENSOR_STEP_BULK_IN, -1, SENSOR_FAULT_SHORT_READ, 70), READ_ANSWER,
                  STATUS_SUCCESS, kOkUsbd, 70, false, 0},
        fault_row{"bulk_in_overrun", F(SENSOR_STEP_BULK_IN, -1, SENSOR_FAULT_OVERRUN), READ_ANSWER, STATUS_DATA_OVERRUN,
                  USBD_STATUS_DATA_OVERRUN, 200, false, 0},
        fault_row{"bulk_in_no_answer", F(SENSOR_STEP_BULK_IN, -1, SENSOR_FAULT_NO_ANSWER), READ_ANSWER, STATUS_PENDING,
                  0, 0, false, 0},
        fault_row{"bulk_in_removal", F(SENSOR_STEP_BULK_IN, -1, SENSOR_FAULT_REMOVAL), READ_ANSWER,
                  STATUS_NO_SUCH_DEVICE, USBD_STATUS_DEVICE_GONE, 0, true, 0},
        fault_row{"bulk_out_stall", F(SENSOR_STEP_BULK_OUT, -1, SENSOR_FAULT_STALL), WRITE_100, STATUS_UNSUCCESSFUL,
                  USBD_STATUS_STALL_PID, 0, false, 0},
        fault_row{"bulk_out_timeout_answers_late", F(SENSOR_STEP_BULK_OUT, -1, SENSOR_FAULT_TIMEOUT, 60), WRITE_100,
                  STATUS_SUCCESS, kOkUsbd, 100, false, 60},
        fault_row{"bulk_out_short_write", F(SENSOR_STEP_BULK_OUT, -1, SENSOR_FAULT_SHORT_READ, 30), WRITE_100,
                  STATUS_SUCCESS, kOkUsbd, 30, false, 0},
        fault_row{"bulk_out_no_answer", F(SENSOR_STEP_BULK_OUT, -1, SENSOR_FAULT_NO_ANSWER), WRITE_100, STATUS_PENDING,
                  0, 0, false, 0},
        fault_row{"bulk_out_removal", F(SENSOR_STEP_BULK_OUT, -1, SENSOR_FAULT_REMOVAL), WRITE_100,
                  STATUS_NO_SUCH_DEVICE, USBD_STATUS_DEVICE_GONE, 0, true, 0}),
    [](const auto& info) { return info.param.name; });

// The fault is spent on the first request, so the same request sent again goes through. Reading
// the calibration after each shows that the refused 9 left it at 0 and the accepted 9 was stored.
TEST_F(SensorTest, StalledControlRequestIsNotCarriedOut)
{
    sensor_fault stall{SENSOR_STEP_CONTROL, SENSOR_CMD_SET_CALIBRATION, 1, SENSOR_FAULT_STALL, 0};
    sensor_add_fault(s, &stall);
    EXPECT_EQ(control(dev, SENSOR_CMD_SET_CALIBRATION, false, {9}, 1).status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(sensor_calibration(s), 0);
    EXPECT_EQ(control(dev, SENSOR_CMD_SET_CALIBRATION, false, {9}, 1).status, STATUS_SUCCESS);
    EXPECT_EQ(sensor_calibration(s), 9);
}

// The fault covers one step, so the second failure comes from the halt the first one left behind.
// The two bytes are sent after the reset because resetting the pipe also drops queued data.
TEST_F(SensorTest, StalledBulkEndpointStaysHaltedUntilPipeReset)
{
    sensor_fault stall{SENSOR_STEP_BULK_IN, -1, 1, SENSOR_FAULT_STALL, 0};
    sensor_add_fault(s, &stall);
    EXPECT_EQ(bulk_read(dev, 64).status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(bulk_read(dev, 64).status, STATUS_UNSUCCESSFUL) << "still halted";
    ASSERT_EQ(dev.ops->reset_pipe(dev.device, kSensorBulkIn), STATUS_SUCCESS);
    const uint8_t data[2] = {1, 2};
    sensor_send(s, data, 2);
    result r = bulk_read(dev, 64);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.actual, 2u);
}

// The finger request is not counted. The first CHECK_AVAILABLE is match 1 and succeeds, the next
// is match 2 and stalls, and the last succeeds because the fault fires once.
TEST_F(SensorTest, FaultOccurrenceCountsMatchingSteps)
{
    sensor_fault second{SENSOR_STEP_CONTROL, SENSOR_CMD_CHECK_AVAILABLE, 2, SENSOR_FAULT_STALL, 0};
    sensor_add_fault(s, &second);
    EXPECT_EQ(control(dev, SENSOR_CMD_DETECT_FINGER, true, {}, 1).status, STATUS_SUCCESS) << "not matching";
    EXPECT_EQ(control(dev, SENSOR_CMD_CHECK_AVAILABLE, true, {}, 1).status, STATUS_SUCCESS);
    EXPECT_EQ(control(dev, SENSOR_CMD_CHECK_AVAILABLE, true, {}, 1).status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(control(dev, SENSOR_CMD_CHECK_AVAILABLE, true, {}, 1).status, STATUS_SUCCESS);
}

// Occurrence 0 has no count to run out, so the stall repeats until sensor_clear_faults removes it.
TEST_F(SensorTest, EveryOccurrenceFaultsEachTime)
{
    sensor_fault every{SENSOR_STEP_CONTROL, SENSOR_CMD_DETECT_FINGER, 0, SENSOR_FAULT_STALL, 0};
    sensor_add_fault(s, &every);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(control(dev, SENSOR_CMD_DETECT_FINGER, true, {}, 1).status, STATUS_UNSUCCESSFUL);
    sensor_clear_faults(s);
    EXPECT_EQ(control(dev, SENSOR_CMD_DETECT_FINGER, true, {}, 1).status, STATUS_SUCCESS);
}

TEST_F(SensorTest, UnansweredReadHoldsTheEndpointUntilCancelled)
{
    sensor_fault silent{SENSOR_STEP_BULK_IN, -1, 1, SENSOR_FAULT_NO_ANSWER, 0};
    sensor_add_fault(s, &silent);
    // Submitted by hand because bulk_read would block until the read ended, and the data has to be
    // sent while the read is outstanding.
    pending_transfer read;
    read.t.endpoint = kSensorBulkIn;
    read.buffer.resize(64);
    read.submit(dev);
    const uint8_t data[3] = {1, 2, 3};
    sensor_send(s, data, 3);
    EXPECT_FALSE(read.wait(50));
    dev.ops->cancel(dev.device, &read.t);
    ASSERT_TRUE(read.wait(kSureWaitMs));
    EXPECT_EQ(read.t.status, STATUS_CANCELLED);
    result next = bulk_read(dev, 64);
    EXPECT_EQ(next.actual, 3u) << "the answer waited for the next read";
}

TEST_F(SensorTest, LogRecordsEveryStepWithOutData)
{
    sensor_clear_log(s);
    control(dev, SENSOR_CMD_WRITE_REG, false, {1, 2, 3, 4, 5, 6, 7, 8}, 8);
    control(dev, SENSOR_CMD_CHECK_AVAILABLE, true, {}, 1);
    bulk_write(dev, {9, 9});
    sensor_log_entry log[8];
    ASSERT_EQ(sensor_log(s, log, 8), 3u);
    // 0x40 marks a vendor request to the device; an IN request adds the direction bit 0x80, which
    // gives the 0xC0 of the next entry.
    EXPECT_EQ(log[0].setup.bmRequestType, 0x40);
    EXPECT_EQ(log[0].setup.bRequest, SENSOR_CMD_WRITE_REG);
    EXPECT_EQ(log[0].data_length, 8u);
    EXPECT_EQ(log[0].data[7], 8);
    EXPECT_EQ(log[1].setup.bmRequestType, 0xC0);
    // data_length counts bytes sent by the host, so it is 0 here although the request asked for 1
    // byte.
    EXPECT_EQ(log[1].data_length, 0u);
    EXPECT_EQ(log[2].step, SENSOR_STEP_BULK_OUT);
    EXPECT_EQ(log[2].length, 2u);
}

} // namespace
