// Every control code the driver answers, one row each: the buffers sent,
// the completion status and information, the leading output bytes and the
// sensor commands the code caused. The key exchange and the image fetches
// run over the TLS channel with the sensor's side of it attached.
#include <optional>
#include <string>

#include "driver_fixture.h"

namespace drvtest {
namespace {

// Runs one parameterised test body over a table of requests, with a freshly started driver and
// simulated sensor for each row. The body brings the sensor into the state the row names, clears
// the command log, arms the row's fault and sends the code once. It then compares the completion
// and the logged commands with the row. That order matters: commands sent during the preparation
// must not show up in the log, and a fault that counts requests must not be used up by them. A new
// control code needs a new row and no new test code.
constexpr NTSTATUS kInvalidArg = E_INVALIDARG;
constexpr NTSTATUS kFail = E_FAIL;
constexpr NTSTATUS kNotImpl = E_NOTIMPL;
// One frame is 5120 bytes, so three frames take 15360. The row that offers 15359 bytes for three
// frames is refused before a command goes out, while five frames, 25600 bytes, take a second data
// request, 0x25 after 0x24.
constexpr DWORD kFrame = 64 * 80;

// What a row needs before its code is sent.
enum prelude {
    // This is the default of the field before, so rows that end at their fault run on a sensor
    // that has only been started.
    NOTHING,
    // Without a finger the image fetch repeats 0x11 ten times and then gives up with
    // STATUS_UNSUCCESSFUL; no image request follows.
    KEYED,          // a key exchange succeeded
    KEYED_TOUCHING, // ... and a finger lies on the sensor
    // Shows what a missing key exchange changes: the image fetch stops after its first 0x11, and
    // the raw image fails after a single 0x1C instead of sending 0x24 and 0x1D.
    TOUCHING,       // a finger lies on the sensor, no key exchange
    // In detect mode 0 the raw image succeeds without a key exchange, and the request is 0x26 in
    // place of 0x24.
    PLAIN_TOUCHING, // detect mode 0 and a finger on the sensor
};

// The rows fill these members by position. A member added in the middle shifts the values after
// it, so new ones belong at the end with a default, as the last two have.
struct code_case {
    const char* name;
    ULONG code;
    std::vector<uint8_t> in;
    // The output size the caller offers, which is often the point of a row: reset answers 8 bytes
    // in full, with 7 offered it returns just the 4-byte size, and with 0 it is refused.
    DWORD out_size;
    NTSTATUS status;
    // Checked apart from the output, because the two need not agree: a key exchange succeeds with
    // 0 here although 2048 bytes were offered, and a failed device_ready still reports 1.
    ULONG_PTR information;
    // Only this many leading bytes are compared. An empty prefix leaves the output contents
    // unchecked, which suits rows where just the status and the count matter.
    std::vector<uint8_t> out_prefix;
    // The sensor commands the code sends (bRequest, in order); nullopt: not checked.
    std::optional<std::vector<uint8_t>> commands;
    // A fault on the sensor for this row.
    std::optional<sensor_fault> fault;
    prelude before = NOTHING;
    // The output is the frames of the sensor's last TLS image request.
    bool frames_exact = false;
};

// Takes ints so that character literals and hex values mix freely in a row. Each is cut to its low
// 8 bits, so a value above 0xFF would lose its upper part without a warning.
std::vector<uint8_t> bytes(std::initializer_list<int> values)
{
    std::vector<uint8_t> out;
    for (int v : values)
        out.push_back(static_cast<uint8_t>(v));
    return out;
}

// The terminating zero is left out, so a row says nothing about the byte that follows the text.
std::vector<uint8_t> text(const char* t) { return std::vector<uint8_t>(t, t + strlen(t)); }

// The 1 picks the first matching request, and later ones pass. The firmware version row relies on
// this: the first 0x1B stalls, the second is answered, and the result is 0, 4, 0, 0 instead of 0,
// 4, 0, 2.
sensor_fault stall(int request) { return {SENSOR_STEP_CONTROL, request, 1, SENSOR_FAULT_STALL, 0}; }

using cmds = std::vector<uint8_t>;

// Multi-byte numbers are little-endian: the attributes begin with 0x2C, 0x06, which is 0x062C or
// 1580, the full size of the answer, and the capture size answer 0xA0, 0x64 is 0x64A0 or 25760. An
// empty cmds{} is a check of its own, that nothing reached the sensor; it is not the same as
// nullopt. Mind the brackets: cmds(10, 0x11) is ten times 0x11, whereas cmds{10, 0x11} would be
// two commands.
const code_case kCases[] = {
    // ---- Standard codes ----
    {"attributes", IOCTL_BIOMETRIC_GET_ATTRIBUTES, {}, 1580, STATUS_SUCCESS, 1580,
     bytes({0x2C, 0x06, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 8, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 'K', 0, 'i', 0}),
     cmds{}, {}},
    {"attributes_size_answer", IOCTL_BIOMETRIC_GET_ATTRIBUTES, {}, 4, STATUS_SUCCESS, 4, bytes({0x2C, 0x06, 0, 0}),
     cmds{}, {}},
    {"attributes_output_too_small", IOCTL_BIOMETRIC_GET_ATTRIBUTES, {}, 3, kInvalidArg, 0, {}, cmds{}, {}},
    {"reset", IOCTL_BIOMETRIC_RESET, {}, 8, STATUS_SUCCESS, 8, bytes({8, 0, 0, 0, 0, 0, 0, 0}), cmds{0x17}, {}},
    {"reset_failed_command_in_record", IOCTL_BIOMETRIC_RESET, {}, 8, STATUS_SUCCESS, 8,
     bytes({8, 0, 0, 0, 0x01, 0, 0, 0xC0}), cmds{0x17}, stall(0x17)},
    {"reset_size_answer_sends_nothing", IOCTL_BIOMETRIC_RESET, {}, 7, STATUS_SUCCESS, 4, bytes({8, 0, 0, 0}), cmds{},
     {}},
    {"reset_no_output", IOCTL_BIOMETRIC_RESET, {}, 0, kInvalidArg, 0, {}, cmds{}, {}},
    {"calibrate", IOCTL_BIOMETRIC_CALIBRATE, {}, 16, STATUS_SUCCESS, 16, bytes({16, 0, 0, 0, 0, 0, 0, 0}), cmds{}, {}},
    {"calibrate_output_too_small", IOCTL_BIOMETRIC_CALIBRATE, {}, 15, kInvalidArg, 0, {}, cmds{}, {}},
    {"sensor_status", IOCTL_BIOMETRIC_GET_SENSOR_STATUS, {}, 20, STATUS_SUCCESS, 20,
     bytes({20, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), cmds{}, {}},
    {"sensor_status_size_answer", IOCTL_BIOMETRIC_GET_SENSOR_STATUS, {}, 19, STATUS_SUCCESS, 4,
     bytes({20, 0, 0, 0}), cmds{}, {}},
    {"capture_size_answer", IOCTL_BIOMETRIC_CAPTURE_DATA, std::vector<uint8_t>(32), 4, STATUS_SUCCESS, 4,
     bytes({0xA0, 0x64, 0, 0}), cmds{}, {}},
    {"capture_short_parameters", IOCTL_BIOMETRIC_CAPTURE_DATA, std::vector<uint8_t>(31), 25760, kInvalidArg, 0, {},
     cmds{}, {}},
    {"update_firmware_without_input", IOCTL_BIOMETRIC_UPDATE_FIRMWARE, {}, 4, kInvalidArg, 0, {}, cmds{}, {}},
    {"supported_algorithms", IOCTL_BIOMETRIC_GET_SUPPORTED_ALGORITHMS, {}, 16, kNotImpl, 0, {}, cmds{}, {}},
    {"get_indicator", IOCTL_BIOMETRIC_GET_INDICATOR, {}, 16, kNotImpl, 0, {}, cmds{}, {}},
    {"set_indicator", IOCTL_BIOMETRIC_SET_INDICATOR, bytes({1}), 16, kNotImpl, 0, {}, cmds{}, {}},
    // ---- Private codes ----
    {"device_ready", IOCTL_KIVRELTOUCH_DEVICE_READY, {}, 1, STATUS_SUCCESS, 1, bytes({1}), cmds{0x1A}, {}},
    {"device_ready_command_fails", IOCTL_KIVRELTOUCH_DEVICE_READY, {}, 1, STATUS_UNSUCCESSFUL, 1, {}, cmds{0x1A},
     stall(0x1A)},
    {"device_ready_without_output", IOCTL_KIVRELTOUCH_DEVICE_READY, {}, 0, kInvalidArg, 0, {}, cmds{}, {}},
    {"read_register_of_start_up", IOCTL_KIVRELTOUCH_READ_REGISTER, le32(0xFF00002C), 4, STATUS_SUCCESS, 4,
     bytes({0x03, 0x03, 0, 0}), cmds{0x02, 0x02}, {}},
    {"read_register_first_command_fails", IOCTL_KIVRELTOUCH_READ_REGISTER, le32(0xFF00002C), 4, kFail, 0, {},
     cmds{0x02}, stall(0x02)},
    {"read_register_short_input", IOCTL_KIVRELTOUCH_READ_REGISTER, bytes({1, 2, 3}), 4, kInvalidArg, 0, {}, cmds{},
     {}},
    {"read_register_input_tested_first", IOCTL_KIVRELTOUCH_READ_REGISTER, bytes({1, 2, 3}), 0, kInvalidArg, 0, {},
     cmds{}, {}},
    {"write_register", IOCTL_KIVRELTOUCH_WRITE_REGISTER, bytes({0x10, 0, 0, 0, 0x78, 0x56, 0x34, 0x12}), 8,
     STATUS_SUCCESS, 8, bytes({0x10, 0, 0, 0, 0x78, 0x56, 0x34, 0x12}), cmds{0x01}, {}},
    {"write_register_seven_byte_input", IOCTL_KIVRELTOUCH_WRITE_REGISTER, bytes({1, 2, 3, 4, 5, 6, 7}), 0,
     kInvalidArg, 0, {}, cmds{}, {}},
    {"write_register_fails", IOCTL_KIVRELTOUCH_WRITE_REGISTER, std::vector<uint8_t>(8), 8, kFail, 0, {}, cmds{0x01},
     stall(0x01)},
    {"sensor_type", IOCTL_KIVRELTOUCH_GET_SENSOR_TYPE, {}, 1, STATUS_SUCCESS, 1, bytes({2}), cmds{0x14}, {}},
    {"sensor_type_fails", IOCTL_KIVRELTOUCH_GET_SENSOR_TYPE, {}, 1, kFail, 0, {}, cmds{0x14}, stall(0x14)},
    {"firmware_version", IOCTL_KIVRELTOUCH_GET_FW_VERSION, {}, 4, STATUS_SUCCESS, 4, bytes({0, 4, 0, 2}), cmds{0x1B},
     {}},
    {"firmware_version_two_byte_fallback", IOCTL_KIVRELTOUCH_GET_FW_VERSION, {}, 4, STATUS_SUCCESS, 4,
     bytes({0, 4, 0, 0}), cmds({0x1B, 0x1B}), stall(0x1B)},
    {"firmware_version_output_too_small", IOCTL_KIVRELTOUCH_GET_FW_VERSION, {}, 3, kInvalidArg, 0, {}, cmds{}, {}},
    {"detect_mode_off", IOCTL_KIVRELTOUCH_SET_DETECT_MODE, bytes({0}), 1, STATUS_SUCCESS, 1, {}, cmds{}, {}},
    {"detect_mode_without_input", IOCTL_KIVRELTOUCH_SET_DETECT_MODE, {}, 1, kInvalidArg, 0, {}, cmds{}, {}},
    {"calibration", IOCTL_KIVRELTOUCH_SET_CALIBRATION, bytes({1}), 1, STATUS_SUCCESS, 1, {}, cmds{0x1F}, {}},
    {"calibration_fails", IOCTL_KIVRELTOUCH_SET_CALIBRATION, bytes({1}), 1, kFail, 0, {}, cmds{0x1F}, stall(0x1F)},
    {"module_info", IOCTL_KIVRELTOUCH_GET_MODULE_INFO, std::vector<uint8_t>(128), 128, STATUS_SUCCESS, 128,
     text("KRM-4720 touch module, 64x80, 508 dpi"), cmds{0x20}, {}},
    {"module_info_without_output", IOCTL_KIVRELTOUCH_GET_MODULE_INFO, std::vector<uint8_t>(128), 0, kInvalidArg, 0,
     {}, cmds{}, {}},
    {"module_info_longest_the_command_carries", IOCTL_KIVRELTOUCH_GET_MODULE_INFO, {}, 65535, STATUS_SUCCESS, 65535,
     text("KRM-4720 touch module, 64x80, 508 dpi"), cmds{0x20}, {}},
    // Lengths the 16-bit command cannot carry are refused before it is sent
    // (65536 would reach the sensor as 0, 1 MiB too).
    {"module_info_one_past_the_command", IOCTL_KIVRELTOUCH_GET_MODULE_INFO, {}, 65536, kInvalidArg, 0, {}, cmds{}, {}},
    {"module_info_above_one_bulk_transfer", IOCTL_KIVRELTOUCH_GET_MODULE_INFO, {}, 65537, kInvalidArg, 0, {}, cmds{},
     {}},
    {"module_info_one_mib", IOCTL_KIVRELTOUCH_GET_MODULE_INFO, {}, 1u << 20, kInvalidArg, 0, {}, cmds{}, {}},
    {"module_info_command_fails", IOCTL_KIVRELTOUCH_GET_MODULE_INFO, {}, 128, kFail, 0, {}, cmds{0x20}, stall(0x20)},
    {"capture_time", IOCTL_KIVRELTOUCH_GET_CAPTURE_TIME, le32(0), 4, STATUS_SUCCESS, 4, bytes({0, 0, 0, 0}), cmds{},
     {}},
    {"capture_time_without_input", IOCTL_KIVRELTOUCH_GET_CAPTURE_TIME, {}, 4, kInvalidArg, 0, {}, cmds{}, {}},
    {"key_exchange", IOCTL_KIVRELTOUCH_CRYPT_KEY_EXCHANGE, std::vector<uint8_t>(2048), 2048, STATUS_SUCCESS, 0, {},
     cmds({0x27, 0x22}), {}},
    {"key_exchange_again", IOCTL_KIVRELTOUCH_CRYPT_KEY_EXCHANGE, std::vector<uint8_t>(1024), 1024, STATUS_SUCCESS, 0,
     {}, cmds({0x27, 0x22}), {}, KEYED},
    {"key_exchange_area_too_small", IOCTL_KIVRELTOUCH_CRYPT_KEY_EXCHANGE, std::vector<uint8_t>(1023), 2048, -4, 0, {},
     cmds{}, {}},
    {"key_exchange_without_input", IOCTL_KIVRELTOUCH_CRYPT_KEY_EXCHANGE, {}, 2048, kInvalidArg, 0, {}, cmds{}, {}},
    {"key_exchange_without_output", IOCTL_KIVRELTOUCH_CRYPT_KEY_EXCHANGE, std::vector<uint8_t>(2048), 0, kInvalidArg,
     0, {}, cmds{}, {}},
    {"key_exchange_tls_not_turned_on", IOCTL_KIVRELTOUCH_CRYPT_KEY_EXCHANGE, std::vector<uint8_t>(2048), 2048,
     STATUS_UNSUCCESSFUL, 0, {}, cmds({0x27, 0x22}), stall(0x22)},
    {"image_fetch_three_frames", IOCTL_KIVRELTOUCH_GET_IMAGE, le32(3), 3 * kFrame, STATUS_SUCCESS, 3 * kFrame, {},
     cmds({0x11, 0x24}), {}, KEYED_TOUCHING, true},
    {"image_fetch_five_frames_two_records", IOCTL_KIVRELTOUCH_GET_IMAGE, le32(5), 5 * kFrame, STATUS_SUCCESS,
     5 * kFrame, {}, cmds({0x11, 0x24, 0x25}), {}, KEYED_TOUCHING, true},
    {"image_fetch_no_finger", IOCTL_KIVRELTOUCH_GET_IMAGE, le32(3), 3 * kFrame, STATUS_UNSUCCESSFUL, 0, {},
     cmds(10, 0x11), {}, KEYED},
    {"image_fetch_before_key_exchange", IOCTL_KIVRELTOUCH_GET_IMAGE, le32(3), 3 * kFrame, STATUS_UNSUCCESSFUL, 0, {},
     cmds({0x11}), {}, TOUCHING},
    {"image_fetch_no_whole_frames", IOCTL_KIVRELTOUCH_GET_IMAGE, le32(3), 3 * kFrame - 1, STATUS_UNSUCCESSFUL, 0, {},
     cmds{}, {}, KEYED_TOUCHING},
    {"image_fetch_short_input", IOCTL_KIVRELTOUCH_GET_IMAGE, bytes({3, 0, 0}), 3 * kFrame, kInvalidArg, 0, {}, cmds{},
     {}, KEYED_TOUCHING},
    {"image_fetch_sensor_refuses_request", IOCTL_KIVRELTOUCH_GET_IMAGE, le32(3), 3 * kFrame, STATUS_UNSUCCESSFUL, 0,
     {}, cmds({0x11, 0x24}), stall(0x24), KEYED_TOUCHING},
    {"raw_image", IOCTL_KIVRELTOUCH_GET_RAW_IMAGE, le32(1), kFrame, STATUS_SUCCESS, kFrame, {}, cmds({0x24, 0x1D}),
     {}, KEYED_TOUCHING, true},
    {"raw_image_plain", IOCTL_KIVRELTOUCH_GET_RAW_IMAGE, le32(1), kFrame, STATUS_SUCCESS, kFrame, {},
     cmds({0x26, 0x1D}), {}, PLAIN_TOUCHING},
    {"raw_image_before_key_exchange", IOCTL_KIVRELTOUCH_GET_RAW_IMAGE, le32(1), kFrame, STATUS_UNSUCCESSFUL, 0, {},
     cmds({0x1C}), {}, TOUCHING},
    {"raw_image_without_input", IOCTL_KIVRELTOUCH_GET_RAW_IMAGE, {}, kFrame, kInvalidArg, 0, {}, cmds{}, {},
     KEYED_TOUCHING},
    {"reset_sensor", IOCTL_KIVRELTOUCH_RESET_SENSOR, le32(0), 4, STATUS_SUCCESS, 4, bytes({0, 0, 0, 0}), cmds{0x17},
     {}},
    {"reset_sensor_ignores_failure", IOCTL_KIVRELTOUCH_RESET_SENSOR, le32(0), 4, STATUS_SUCCESS, 4, {}, cmds{0x17},
     stall(0x17)},
    {"private_code_not_listed", 0x442040, {}, 4, STATUS_INVALID_DEVICE_REQUEST, 0, {}, cmds{}, {}},
    {"biometric_code_neither_standard_nor_private", 0x440028, {}, 4, STATUS_INVALID_DEVICE_REQUEST, 0, {}, cmds{},
     {}},
    {"legacy_code", 0x220004, {}, 4, STATUS_INVALID_DEVICE_REQUEST, 0, {}, cmds{}, {}},
    // ---- USB utility codes ----
    {"config_descriptor", IOCTL_KIVRELUSB_GET_CONFIG_DESCRIPTOR, {}, 256, STATUS_SUCCESS, 39, bytes({9, 2, 39, 0}),
     cmds{}, {}},
    {"bar_graph", IOCTL_KIVRELUSB_GET_BAR_GRAPH_DISPLAY, {}, 1, STATUS_SUCCESS, 1, bytes({0}), cmds{0xD7}, {}},
    {"bar_graph_without_output", IOCTL_KIVRELUSB_GET_BAR_GRAPH_DISPLAY, {}, 0, STATUS_BUFFER_TOO_SMALL, 0, {}, cmds{},
     {}},
    {"bar_graph_refused", IOCTL_KIVRELUSB_GET_BAR_GRAPH_DISPLAY, {}, 1, STATUS_UNSUCCESSFUL, 0, {}, cmds{0xD7},
     stall(0xD7)},
    {"switches", IOCTL_KIVRELUSB_READ_SWITCHES, {}, 1, STATUS_SUCCESS, 1, bytes({0}), cmds{0xD6}, {}},
    {"seven_segment", IOCTL_KIVRELUSB_GET_7_SEGMENT_DISPLAY, {}, 1, STATUS_SUCCESS, 1, bytes({0}), cmds{0xD4}, {}},
    {"set_bar_graph", IOCTL_KIVRELUSB_SET_BAR_GRAPH_DISPLAY, bytes({5}), 0, STATUS_SUCCESS, 0, {}, cmds{0xD8}, {}},
    {"set_bar_graph_without_input", IOCTL_KIVRELUSB_SET_BAR_GRAPH_DISPLAY, {}, 0, STATUS_BUFFER_TOO_SMALL, 0, {},
     cmds{}, {}},
    {"set_seven_segment", IOCTL_KIVRELUSB_SET_7_SEGMENT_DISPLAY, bytes({7}), 0, STATUS_SUCCESS, 0, {}, cmds{0xDB},
     {}},
    {"reset_device", IOCTL_KIVRELUSB_RESET_DEVICE, {}, 0, STATUS_SUCCESS, 0, {}, cmds{}, {}},
    {"refused_utility_code", IOCTL_KIVRELUSB_REFUSED, {}, 0, STATUS_INVALID_DEVICE_REQUEST, 0, {}, cmds{}, {}},
    {"unknown_utility_code", 0xFFDC6030, {}, 0, STATUS_INVALID_DEVICE_REQUEST, 0, {}, cmds{}, {}},
};

// DriverTest supplies the driver, the sensor and the helpers; the second base hands the row to the
// test through GetParam.
class ControlCodeTest : public DriverTest, public ::testing::WithParamInterface<code_case> {};

TEST_P(ControlCodeTest, CompletesAsTheTableSays)
{
    const code_case& row = GetParam();
    ASSERT_NO_FATAL_FAILURE(start());
    // A failed preparation ends the test here, so that it is not mistaken for a wrong answer to
    // the row's own code.
    if (row.before == KEYED || row.before == KEYED_TOUCHING) {
        ASSERT_EQ(key_exchange().status, STATUS_SUCCESS);
    }
    if (row.before == PLAIN_TOUCHING) {
        ASSERT_EQ(call(IOCTL_KIVRELTOUCH_SET_DETECT_MODE, bytes({0}), 1).status, STATUS_SUCCESS);
    }
    if (row.before == KEYED_TOUCHING || row.before == TOUCHING || row.before == PLAIN_TOUCHING)
        touch();
    // From here on the log holds what the row's code causes. Without this, a keyed row would also
    // find the 0x27 and 0x22 of its preparation.
    sensor_clear_log(s);
    // Armed last, since a fault set for the first matching request could otherwise strike during
    // the preparation.
    if (row.fault)
        sensor_add_fault(s, &*row.fault);
    completion c = call(row.code, row.in, row.out_size);
    // Both sides become unsigned 32-bit values, so codes compare by bit pattern whatever their
    // declared type; the -4 of the key exchange row compares as 0xFFFFFFFC.
    EXPECT_EQ(static_cast<uint32_t>(c.status), static_cast<uint32_t>(row.status));
    EXPECT_EQ(c.information, row.information);
    // Has to stop the test and not merely report: with a shorter output, the range built on the
    // next line would run past its end.
    ASSERT_GE(c.out.size(), row.out_prefix.size());
    EXPECT_EQ(std::vector<uint8_t>(c.out.begin(), c.out.begin() + row.out_prefix.size()), row.out_prefix);
    if (row.commands) {
        // Compares the whole sequence, so an extra, missing or reordered command fails even when
        // the completion is right.
        EXPECT_EQ(commands(), *row.commands);
    }
    if (row.frames_exact) {
        // Compares length and contents with what the sensor side of the channel recorded. Image
        // rows without the flag are held only to their status, count and commands.
        EXPECT_EQ(c.out, last_channel_image(channel)) << "frames differ from what the sensor captured";
    }
}

// The row name becomes the last part of the test name, so one row can be picked with a filter.
// GoogleTest requires these names to be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Codes, ControlCodeTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<code_case>& info) { return std::string(info.param.name); });

} // namespace
} // namespace drvtest
