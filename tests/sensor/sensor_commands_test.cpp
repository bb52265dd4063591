// The vendor command set: each command's answer, and what the sensor refuses.
#include <gtest/gtest.h>

#include "sensor_fixture.h"

using namespace sensortest;

namespace {

using bytes = std::vector<uint8_t>;

// One IN command, the length asked for and the exact bytes expected. The name becomes part of the
// test's name, so it may hold only letters, digits and underscores.
struct answer_row {
    const char* name;
    uint8_t request;
    uint16_t length;
    bytes expected;
};

class SensorCommands : public SensorTest, public ::testing::WithParamInterface<answer_row> {};

TEST_P(SensorCommands, InCommandAnswers)
{
    const answer_row& row = GetParam();
    result r = control(dev, row.request, true, {}, row.length);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.data, row.expected);
}

// Each row runs on a fresh fixture, so a row that resets the sensor or jumps to update mode cannot
// disturb the next. The two firmware version rows show that a shorter request gets the start of
// the same answer. Sensor info is a run of little-endian 32-bit values: 64, 80, then 0xFC, 1 for
// 508, the dpi that the module text also gives.
INSTANTIATE_TEST_SUITE_P(
    Table, SensorCommands,
    ::testing::Values(
        answer_row{"available", SENSOR_CMD_CHECK_AVAILABLE, 1, {0xAA}},
        answer_row{"ready", SENSOR_CMD_CHECK_READY, 1, {0xAA}},
        answer_row{"firmware_version", SENSOR_CMD_GET_FW_VERSION, 4, {0, 4, 0, 2}},
        answer_row{"firmware_version_two_bytes", SENSOR_CMD_GET_FW_VERSION, 2, {0, 4}},
        answer_row{"sensor_info", SENSOR_CMD_GET_SENSOR_INFO, 16, {64, 0, 0, 0, 80, 0, 0, 0, 0xFC, 1, 0, 0, 2, 0, 0, 0}},
        answer_row{"no_finger", SENSOR_CMD_DETECT_FINGER, 1, {0}},
        answer_row{"preset_detect", SENSOR_CMD_PRESET_DETECT_ARG, 4, {1, 0, 0, 0}},
        answer_row{"cancel_capture_idle", SENSOR_CMD_CANCEL_CAPTURE, 1, {0}},
        answer_row{"complete_capture", SENSOR_CMD_COMPLETE_CAPTURE, 1, {0}},
        answer_row{"capture_time_before_any", SENSOR_CMD_GET_CAPTURE_TIME, 4, {0, 0, 0, 0}},
        answer_row{"reset_answers_what_is_asked", SENSOR_CMD_RESET, 6, {0, 0, 0, 0, 0, 0}},
        answer_row{"jump_answers_four_bytes", SENSOR_CMD_JUMP_TO_IAP, 4, {0, 0, 0, 0}},
        answer_row{"switches", SENSOR_REQ_GET_SWITCHES, 1, {0}},
        answer_row{"bar_graph", SENSOR_REQ_GET_BAR_GRAPH, 1, {0}},
        answer_row{"seven_segment", SENSOR_REQ_GET_SEVEN_SEGMENT, 1, {0}}),
    [](const auto& info) { return info.param.name; });

// A request the sensor must stall: its direction and length are part of the case, since a known
// command can be refused for either.
struct refusal_row {
    const char* name;
    uint8_t request;
    bool in;
    uint16_t length;
};

class SensorRefusals : public SensorTest, public ::testing::WithParamInterface<refusal_row> {};

// The firmware stalls what it does not know or what comes the wrong way,
// and carries none of it out.
TEST_P(SensorRefusals, Stall)
{
    const refusal_row& row = GetParam();
    // The parentheses matter: they build length copies of 0x55, where braces would build a vector
    // of two bytes.
    result r = control(dev, row.request, row.in, bytes(row.length, 0x55), row.length);
    EXPECT_EQ(r.status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(r.usbd, USBD_STATUS_STALL_PID);
    EXPECT_EQ(r.actual, 0u);
}

// Most rows take a real command and break one thing. A register write needs 8 bytes, four of
// address and four of value, and gets 7; the image command needs a two-byte length and gets one.
INSTANTIATE_TEST_SUITE_P(
    Table, SensorRefusals,
    ::testing::Values(refusal_row{"unknown_command", 0x77, true, 1},
                      refusal_row{"write_reg_as_in", SENSOR_CMD_WRITE_REG, true, 8},
                      refusal_row{"write_reg_short_payload", SENSOR_CMD_WRITE_REG, false, 7},
                      refusal_row{"detect_as_out", SENSOR_CMD_DETECT_FINGER, false, 1},
                      refusal_row{"image_length_missing", SENSOR_CMD_GET_WHOLE_IMAGE_NO_DETECT, false, 1},
                      refusal_row{"reenumerate_as_in", SENSOR_REQ_REENUMERATE, true, 1},
                      // Without a channel protocol plugged in, its commands are unknown.
                      refusal_row{"turn_on_tls_without_channel", SENSOR_CMD_TURN_ON_TLS, true, 1},
                      refusal_row{"key_identifier_without_channel", SENSOR_CMD_SEND_KEY_IDENTIFIER, true, 1}),
    [](const auto& info) { return info.param.name; });

// Reading takes two transfers: the OUT form names the address, then the IN form fetches its value.
// Both are little-endian, so 0x2C, 0, 0, 0xFF is address 0xFF00002C and 0x03, 0x03, 0, 0 is value
// 0x303.
TEST_F(SensorTest, RegisterWriteThenReadBack)
{
    ASSERT_EQ(control(dev, SENSOR_CMD_WRITE_REG, false, {0x2C, 0, 0, 0xFF, 0x03, 0x03, 0, 0}, 8).status, STATUS_SUCCESS);
    EXPECT_EQ(sensor_register(s, 0xFF00002C), 0x303u);
    ASSERT_EQ(control(dev, SENSOR_CMD_READ_REG, false, {0x2C, 0, 0, 0xFF}, 4).status, STATUS_SUCCESS);
    EXPECT_EQ(control(dev, SENSOR_CMD_READ_REG, true, {}, 4).data, (bytes{0x03, 0x03, 0, 0}));
    // An address never written reads 0.
    ASSERT_EQ(control(dev, SENSOR_CMD_READ_REG, false, {0x10, 0, 0, 0}, 4).status, STATUS_SUCCESS);
    EXPECT_EQ(control(dev, SENSOR_CMD_READ_REG, true, {}, 4).data, (bytes{0, 0, 0, 0}));
}

// Each setting gets a different value, so one stored in another's place would be noticed. All are
// written before any is read back.
TEST_F(SensorTest, BoardStateAndCalibrationAreKept)
{
    EXPECT_EQ(control(dev, SENSOR_REQ_SET_BAR_GRAPH, false, {0x5A}, 1).status, STATUS_SUCCESS);
    EXPECT_EQ(control(dev, SENSOR_REQ_SET_SEVEN_SEGMENT, false, {0x3C}, 1).status, STATUS_SUCCESS);
    EXPECT_EQ(control(dev, SENSOR_CMD_SET_CALIBRATION, false, {0x01}, 1).status, STATUS_SUCCESS);
    sensor_set_switches(s, 0x81);
    EXPECT_EQ(control(dev, SENSOR_REQ_GET_BAR_GRAPH, true, {}, 1).data, bytes{0x5A});
    EXPECT_EQ(control(dev, SENSOR_REQ_GET_SEVEN_SEGMENT, true, {}, 1).data, bytes{0x3C});
    EXPECT_EQ(control(dev, SENSOR_REQ_GET_SWITCHES, true, {}, 1).data, bytes{0x81});
    EXPECT_EQ(sensor_calibration(s), 0x01);
}

TEST_F(SensorTest, FingerDetectFollowsTouchAndLift)
{
    sensor_touch(s, nullptr);
    EXPECT_EQ(control(dev, SENSOR_CMD_DETECT_FINGER, true, {}, 1).data, bytes{1});
    sensor_lift(s);
    EXPECT_EQ(control(dev, SENSOR_CMD_DETECT_FINGER, true, {}, 1).data, bytes{0});
}

TEST_F(SensorTest, CancelCaptureStaysBusyForConfiguredPolls)
{
    // The configuration is handed over at start, so the running sensor has to be stopped first.
    stop();
    sensor_config c = sensor_default_config();
    c.cancel_busy_polls = 2;
    start(c);
    control(dev, SENSOR_CMD_PRESET_DETECT_ARG, true, {}, 4);
    // With two busy polls configured, the answers run 1, 1, 0. Each request counts as one poll.
    EXPECT_EQ(control(dev, SENSOR_CMD_CANCEL_CAPTURE, true, {}, 1).data, bytes{1});
    EXPECT_EQ(control(dev, SENSOR_CMD_CANCEL_CAPTURE, true, {}, 1).data, bytes{1});
    EXPECT_EQ(control(dev, SENSOR_CMD_CANCEL_CAPTURE, true, {}, 1).data, bytes{0});
}

TEST_F(SensorTest, UnavailableSensorSaysSo)
{
    stop();
    sensor_config c = sensor_default_config();
    c.available = false;
    c.ready = false;
    start(c);
    EXPECT_EQ(control(dev, SENSOR_CMD_CHECK_AVAILABLE, true, {}, 1).data, bytes{0});
    EXPECT_EQ(control(dev, SENSOR_CMD_CHECK_READY, true, {}, 1).data, bytes{0});
}

TEST_F(SensorTest, ModuleInfoComesOnBulkPaddedToTheAskedLength)
{
    // The length is little-endian: 0x80, 0x00 asks for 128 bytes. The command only prepares the
    // answer, which is then read from the bulk pipe.
    ASSERT_EQ(control(dev, SENSOR_CMD_GET_MODULE_INFO, false, {0x80, 0x00}, 2).status, STATUS_SUCCESS);
    result r = bulk_read(dev, 128);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    ASSERT_EQ(r.actual, 128u);
    // Building the string relies on the padding: it stops at the first zero byte, which follows
    // the 37 characters of text. The last byte is checked separately to show that the padding
    // reaches the end.
    std::string text(reinterpret_cast<const char*>(r.data.data()));
    EXPECT_EQ(text, "KRM-4720 touch module, 64x80, 508 dpi");
    EXPECT_EQ(r.data[127], 0);
}

TEST_F(SensorTest, ModuleInfoRefusesALengthTheCommandDoesNotCarry)
{
    // The names appear only in failure messages, so unlike the table names above they may hold
    // spaces and colons.
    struct row {
        const char* name;
        bytes payload;
        bool answered;
        uint32_t length; // of the bulk answer
    };
    // The length must be exactly two bytes and not zero. A caller wanting 65536 bytes would send
    // 0x00, 0x00 after cutting to 16 bits, and is refused instead of getting an empty answer.
    const row rows[] = {
        {"longest", {0xFF, 0xFF}, true, 65535},
        {"one_byte", {0x01, 0x00}, true, 1},
        {"zero: a longer length cut to 16 bits", {0x00, 0x00}, false, 0},
        {"one byte of length", {0x80}, false, 0},
        {"three bytes of length", {0x00, 0x00, 0x01}, false, 0},
    };
    for (const row& r : rows) {
        result c = control(dev, SENSOR_CMD_GET_MODULE_INFO, false, r.payload, static_cast<uint16_t>(r.payload.size()));
        EXPECT_EQ(c.status == STATUS_SUCCESS, r.answered) << r.name;
        // A refused command prepares nothing on the bulk pipe, so there is no answer to read. The
        // answered rows are read in full, which leaves the pipe empty for the next row.
        if (!r.answered)
            continue;
        result text = bulk_read(dev, r.length);
        EXPECT_EQ(text.status, STATUS_SUCCESS) << r.name;
        EXPECT_EQ(text.actual, r.length) << r.name;
    }
}

TEST_F(SensorTest, ImageWithoutDetectIsBlankGlassWithoutFinger)
{
    // The bytes 0x00, 0x14 are 0x1400 = 5120, one whole frame.
    ASSERT_EQ(control(dev, SENSOR_CMD_GET_WHOLE_IMAGE_NO_DETECT, false, {0x00, 0x14}, 2).status, STATUS_SUCCESS);
    result r = bulk_read(dev, 5120);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    ASSERT_EQ(r.actual, 5120u);
    // Blank glass is nearly white but not one fixed value, hence a lower bound. ASSERT stops at
    // the first bad pixel instead of reporting thousands.
    for (uint8_t v : r.data)
        ASSERT_GE(v, 248);
}

TEST_F(SensorTest, ImageWithDetectWaitsForTheTouch)
{
    ASSERT_EQ(control(dev, SENSOR_CMD_GET_WHOLE_IMAGE, false, {0x00, 0x3C}, 2).status, STATUS_SUCCESS); // 15360
    pending_transfer read;
    read.t.endpoint = kSensorBulkIn;
    read.buffer.resize(3 * 5120);
    // The read goes out before there is a finger, so it has to stay pending. The short wait that
    // follows must time out for the test to go on as intended.
    read.submit(dev);
    EXPECT_FALSE(read.wait(50)) << "no finger, no image";
    sensor_frame_source source = numbered_frames();
    sensor_touch(s, &source);
    ASSERT_TRUE(read.wait(2000));
    EXPECT_EQ(read.t.status, STATUS_SUCCESS);
    ASSERT_EQ(read.t.actual, 3u * 5120);
    // First touch, first capture: frames 16, 17, 18.
    EXPECT_EQ(read.buffer[0], 16);
    EXPECT_EQ(read.buffer[5120], 17);
    EXPECT_EQ(read.buffer[2 * 5120], 18);
    // The capture time is a four-byte little-endian number, here 36. The table above shows that it
    // is 0 before any capture.
    EXPECT_EQ(control(dev, SENSOR_CMD_GET_CAPTURE_TIME, true, {}, 4).data, (bytes{36, 0, 0, 0}));
}

TEST_F(SensorTest, ShorterImageLengthSendsOnlyThatMuch)
{
    sensor_frame_source source = numbered_frames();
    sensor_touch(s, &source);
    // 0x1000 bytes: less than one frame; the read for a whole frame ends short.
    ASSERT_EQ(control(dev, SENSOR_CMD_GET_WHOLE_IMAGE, false, {0x00, 0x10}, 2).status, STATUS_SUCCESS);
    // The 4096 bytes fill exactly 64 packets of 64 bytes, so no shorter packet marks the end. The
    // read must still complete with what was sent and not wait for the remaining 1024 bytes.
    result r = bulk_read(dev, 5120);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.actual, 4096u);
}

} // namespace
