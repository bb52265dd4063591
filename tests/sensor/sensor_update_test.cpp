// The simulated sensor's firmware-update mode, driven frame by frame.
#include <cstring>
#include <string>

#include "sensor/sensor_update.h"
#include "sensor_fixture.h"

namespace sensortest {
namespace {

using bytes = std::vector<uint8_t>;

bytes ack(uint8_t command, bool ok)
{
    return {command, 0x02, 0x00, static_cast<uint8_t>(command + 2), static_cast<uint8_t>(ok ? 1 : 0),
            static_cast<uint8_t>(ok ? 0xA9 : 0xAA)};
}

void put32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

bytes data_frame(uint32_t position, const uint8_t* data, uint32_t length)
{
    bytes f(13 + length);
    uint32_t L = length + 9;
    f[0] = 0xD2;
    f[1] = static_cast<uint8_t>(L);
    f[2] = static_cast<uint8_t>(L >> 8);
    f[3] = static_cast<uint8_t>(f[0] + f[1] + f[2]);
    put32(&f[4], position);
    put32(&f[8], length);
    memcpy(&f[12], data, length);
    uint32_t sum = 0;
    for (uint32_t i = 4; i < 12 + length; i++)
        sum += f[i];
    f[12 + length] = static_cast<uint8_t>(0xAA - sum);
    return f;
}

class SensorUpdateTest : public SensorTest {
protected:
    void SetUp() override
    {
        SensorTest::SetUp();
        update = sensor_update_attach(s, nullptr);
        sensor_reenumerate(s, SENSOR_MODE_UPDATE);
        dev = hub.wait_arrival(2);
        ASSERT_EQ(sensor_current_mode(s), SENSOR_MODE_UPDATE);
    }
    void TearDown() override
    {
        sensor_update_detach(update);
        SensorTest::TearDown();
    }
    // Sends a frame as 64-byte packets (or one short write) and reads the answer.
    bytes exchange(const bytes& frame, uint32_t write_size = 64, uint32_t answer = 6)
    {
        for (size_t at = 0; at < frame.size(); at += write_size) {
            bytes packet(write_size, 0);
            memcpy(packet.data(), frame.data() + at, std::min<size_t>(write_size, frame.size() - at));
            EXPECT_EQ(bulk_write(dev, packet).status, STATUS_SUCCESS);
        }
        return answer ? bulk_read(dev, answer).data : bytes{};
    }
    bytes finish(uint32_t size, uint32_t crc)
    {
        bytes f(16, 0);
        f[0] = 0xD3;
        f[1] = 13;
        f[3] = 0xE0;
        put32(&f[8], size);
        put32(&f[12], crc);
        return exchange(f, 16);
    }
    sensor_update* update = nullptr;
};

TEST_F(SensorUpdateTest, ChunkIsTakenOnlyAtTheRunningSumOfOffsets)
{
    bytes image(3000, 0x5A);
    EXPECT_EQ(exchange(data_frame(0, image.data(), 1008)), ack(0xD2, true));
    EXPECT_EQ(exchange(data_frame(1008, image.data() + 1008, 1008)), ack(0xD2, true));
    // The chunk's own offset is not its position field.
    EXPECT_EQ(exchange(data_frame(2016, image.data() + 2016, 984)), ack(0xD2, false));
    EXPECT_EQ(exchange(data_frame(3024, image.data() + 2016, 984)), ack(0xD2, true));
    EXPECT_EQ(sensor_update_get_stats(update).image_size, 3000u);
    bytes broken = data_frame(0, image.data(), 10);
    broken[20] ^= 1; // the checksum no longer holds
    EXPECT_EQ(exchange(broken), ack(0xD2, false));
    // A chunk at position 0 starts the image anew.
    EXPECT_EQ(exchange(data_frame(0, image.data(), 10)), ack(0xD2, true));
    EXPECT_EQ(sensor_update_get_stats(update).image_size, 10u);
}

TEST_F(SensorUpdateTest, AcknowledgedFinishAndEndRestartIntoTheWrittenVersion)
{
    const uint8_t version[4] = {4, 3, 2, 1};
    bytes image = sensor_make_firmware_image(version, 2000, 3);
    bytes query = exchange(bytes{0xD0, 0, 0, 0xD0}, 64, 29);
    ASSERT_EQ(query.size(), 29u);
    EXPECT_EQ(query[0], 0xD0);
    EXPECT_EQ(exchange(data_frame(0, image.data(), 1008)), ack(0xD2, true));
    EXPECT_EQ(exchange(data_frame(1008, image.data() + 1008, 992)), ack(0xD2, true));
    uint32_t crc = sensor_firmware_crc(image.data(), image.size() - 384);
    EXPECT_EQ(finish(2000, crc ^ 1), ack(0xD3, false));
    EXPECT_EQ(finish(1999, crc), ack(0xD3, false));
    EXPECT_EQ(finish(2000, crc), ack(0xD3, true));
    exchange(bytes{0xD1, 0, 0, 0xD1}, 64, 0);
    dev = hub.wait_arrival(3);
    EXPECT_EQ(sensor_current_mode(s), SENSOR_MODE_NORMAL);
    result r = control(dev, SENSOR_CMD_GET_FW_VERSION, true, {}, 4);
    EXPECT_EQ(r.data, bytes(version, version + 4));
}

// What the sensor does with an end frame that follows no acknowledged
// finish: with its flash untouched since it left its firmware it restarts
// into that firmware; once a chunk has been taken the flash no longer holds
// it, and the sensor stays in its update mode.
enum before_end : unsigned {
    QUERY = 1,          // a checksum query, answered
    REFUSED_CHUNK = 2,  // a chunk whose checksum does not hold: not taken
    TAKEN_CHUNK = 4,    // the first chunk of an image, taken
    REFUSED_FINISH = 8, // the whole image taken, its finish refused
};

struct end_row {
    const char* name;
    unsigned before;
    uint32_t end_size; // the driver sends 16 bytes after a refused finish, else 64
    bool back_to_firmware;
};

const end_row kEndRows[] = {
    {"NothingSent", 0, 64, true},
    {"QueryAndRefusedChunk", QUERY | REFUSED_CHUNK, 64, true},
    {"ChunkTaken", QUERY | TAKEN_CHUNK, 64, false},
    {"FinishRefused", QUERY | REFUSED_FINISH, 16, false},
};

class SensorUpdateEnd : public SensorUpdateTest, public ::testing::WithParamInterface<end_row> {};

TEST_P(SensorUpdateEnd, RestartsIntoTheOldFirmwareOnlyWhileTheFlashHoldsIt)
{
    const end_row& r = GetParam();
    const uint8_t version[4] = {4, 3, 2, 1};
    bytes image = sensor_make_firmware_image(version, 2000, 3);
    if (r.before & QUERY) {
        EXPECT_EQ(exchange(bytes{0xD0, 0, 0, 0xD0}, 64, 29).size(), 29u);
    }
    if (r.before & REFUSED_CHUNK) {
        bytes broken = data_frame(0, image.data(), 10);
        broken[20] ^= 1;
        EXPECT_EQ(exchange(broken), ack(0xD2, false));
    }
    if (r.before & (TAKEN_CHUNK | REFUSED_FINISH)) {
        EXPECT_EQ(exchange(data_frame(0, image.data(), 1008)), ack(0xD2, true));
    }
    if (r.before & REFUSED_FINISH) {
        EXPECT_EQ(exchange(data_frame(1008, image.data() + 1008, 992)), ack(0xD2, true));
        EXPECT_EQ(finish(2000, sensor_firmware_crc(image.data(), image.size() - 384) ^ 1), ack(0xD3, false));
    }
    exchange(bytes{0xD1, 0, 0, 0xD1}, r.end_size, 0);
    EXPECT_EQ(sensor_update_get_stats(update).restarts, 0u);
    if (!r.back_to_firmware) {
        sensor_settle(s);
        EXPECT_TRUE(sensor_present(s)) << "it did not leave the bus";
        EXPECT_EQ(sensor_current_mode(s), SENSOR_MODE_UPDATE);
        EXPECT_EQ(sensor_update_get_stats(update).returns, 0u);
        EXPECT_EQ(control(dev, SENSOR_CMD_GET_FW_VERSION, true, {}, 4).status, STATUS_UNSUCCESSFUL)
            << "control requests stall in update mode";
        return;
    }
    dev = hub.wait_arrival(3);
    ASSERT_NE(dev.device, nullptr) << "it came back on the bus";
    EXPECT_EQ(sensor_current_mode(s), SENSOR_MODE_NORMAL);
    EXPECT_EQ(sensor_update_get_stats(update).returns, 1u);
    const sensor_config shipped = sensor_default_config();
    EXPECT_EQ(control(dev, SENSOR_CMD_GET_FW_VERSION, true, {}, 4).data,
              bytes(shipped.fw_version, shipped.fw_version + 4))
        << "the version it had";
}

INSTANTIATE_TEST_SUITE_P(Rows, SensorUpdateEnd, ::testing::ValuesIn(kEndRows),
                         [](const ::testing::TestParamInfo<end_row>& info) { return std::string(info.param.name); });

} // namespace
} // namespace sensortest
