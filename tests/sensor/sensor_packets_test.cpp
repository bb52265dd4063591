// USB packet rules of the bulk IN endpoint: answers go out as packets of the
// endpoint's size; a short packet ends a read, a packet that does not fit is
// an overrun, and the bus refuses transfers above 65,536 bytes.
#include <gtest/gtest.h>

#include <numeric>

#include "sensor_fixture.h"

using namespace sensortest;

namespace {

struct read_outcome {
    uint32_t length; // asked for
    NTSTATUS status;
    uint32_t actual;
};

struct packet_row {
    const char* name;
    bool high_speed;
    std::vector<uint32_t> answers;     // queued by the device, in order
    std::vector<read_outcome> reads;   // issued by the host, in order
};

// Replaces the base SetUp without calling it, because the bus speed must be in the configuration
// before start creates the sensor.
class PacketRules : public SensorTest, public ::testing::WithParamInterface<packet_row> {
protected:
    void SetUp() override
    {
        sensor_config c = sensor_default_config();
        c.high_speed = GetParam().high_speed;
        start(c);
    }
};

// Bytes are numbered in one run across all answers, wrapping after 255, and all answers are queued
// before the first read. Each read must continue the run where the last one stopped, so a lost,
// repeated or reordered byte shows up.
TEST_P(PacketRules, ReadsEndAsUsbSays)
{
    const packet_row& row = GetParam();
    uint8_t next = 0;
    for (uint32_t length : row.answers) {
        std::vector<uint8_t> data(length);
        for (auto& b : data)
            b = next++;
        sensor_send(s, data.data(), length);
    }
    uint8_t expect_next = 0;
    for (const read_outcome& read : row.reads) {
        result r = bulk_read(dev, read.length);
        EXPECT_EQ(r.status, read.status) << "read of " << read.length;
        // Fatal on a mismatch, because the loop below indexes the data by this count and the next
        // read's starting number depends on it.
        ASSERT_EQ(r.actual, read.actual) << "read of " << read.length;
        for (uint32_t i = 0; i < r.actual; i++)
            ASSERT_EQ(r.data[i], static_cast<uint8_t>(expect_next + i)) << "byte " << i;
        expect_next = static_cast<uint8_t>(expect_next + r.actual);
    }
}

constexpr NTSTATUS kOk = STATUS_SUCCESS;
constexpr NTSTATUS kOverrun = STATUS_DATA_OVERRUN;

// At full speed packets hold 64 bytes. An answer of 200 goes out as 64, 64, 64 and 8; a read of
// 100 takes one packet, has room for 36 more bytes and overruns on the second, with 100 reported.
// An answer of 128 fills two packets, so a read of 512 needs a zero-length packet to end it, while
// a read of exactly 128 must leave none behind to end the next read early. At high speed 600 goes
// out as 512 and 88.
INSTANTIATE_TEST_SUITE_P(
    Table, PacketRules,
    ::testing::Values(
        packet_row{"read_of_the_exact_length", false, {100}, {{100, kOk, 100}}},
        packet_row{"short_packet_ends_a_longer_read", false, {100}, {{200, kOk, 100}}},
        packet_row{"zero_length_packet_closes_whole_packets", false, {128}, {{512, kOk, 128}}},
        packet_row{"no_stray_zero_length_packet_after_an_exact_read", false, {128, 10}, {{128, kOk, 128}, {64, kOk, 10}}},
        packet_row{"answers_stay_apart", false, {10, 10}, {{64, kOk, 10}, {64, kOk, 10}}},
        packet_row{"read_ends_by_count_inside_an_answer", false, {256}, {{128, kOk, 128}, {128, kOk, 128}}},
        packet_row{"read_smaller_than_a_packet_overruns", false, {64}, {{5, kOverrun, 5}}},
        packet_row{"read_not_a_packet_multiple_overruns", false, {200}, {{100, kOverrun, 100}}},
        packet_row{"tls_header_then_body_as_two_answers", false, {5, 300}, {{5, kOk, 5}, {300, kOk, 300}}},
        packet_row{"empty_answer_is_a_zero_length_packet", false, {0, 3}, {{64, kOk, 0}, {64, kOk, 3}}},
        packet_row{"largest_transfer", false, {65536}, {{65536, kOk, 65536}}},
        packet_row{"high_speed_packets_of_512", true, {600}, {{1024, kOk, 600}}},
        packet_row{"high_speed_read_below_a_packet_overruns", true, {600}, {{64, kOverrun, 64}}}),
    [](const auto& info) { return info.param.name; });

// 65537 is one byte above the limit. The log is cleared first, so a count of 0 shows that neither
// transfer reached the sensor.
TEST_F(SensorTest, TransferAboveTheLimitNeverReachesTheDevice)
{
    sensor_clear_log(s);
    result r = bulk_read(dev, 65537);
    EXPECT_EQ(r.status, STATUS_INVALID_PARAMETER);
    r = bulk_write(dev, std::vector<uint8_t>(65537));
    EXPECT_EQ(r.status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(sensor_log(s, nullptr, 0), 0u);
}

TEST_F(SensorTest, ReadWaitsUntilDataArrives)
{
    pending_transfer read;
    read.t.endpoint = kSensorBulkIn;
    read.buffer.resize(64);
    read.submit(dev);
    EXPECT_FALSE(read.wait(30));
    const uint8_t data[3] = {1, 2, 3};
    sensor_send(s, data, 3);
    ASSERT_TRUE(read.wait(kSureWaitMs));
    EXPECT_EQ(read.t.actual, 3u);
}

// The first reset finds queued data and no read: the data is dropped, so the read submitted next
// stays pending. The second finds that read waiting and ends it as cancelled.
TEST_F(SensorTest, ResetPipeClearsQueuedDataAndEndsWaitingReads)
{
    const uint8_t data[3] = {1, 2, 3};
    sensor_send(s, data, 3);
    EXPECT_EQ(dev.ops->reset_pipe(dev.device, kSensorBulkIn), STATUS_SUCCESS);
    pending_transfer read;
    read.t.endpoint = kSensorBulkIn;
    read.buffer.resize(64);
    read.submit(dev);
    EXPECT_FALSE(read.wait(30)) << "the queued answer was dropped";
    EXPECT_EQ(dev.ops->reset_pipe(dev.device, kSensorBulkIn), STATUS_SUCCESS);
    ASSERT_TRUE(read.wait(kSureWaitMs));
    EXPECT_EQ(read.t.status, STATUS_CANCELLED);
}

} // namespace
