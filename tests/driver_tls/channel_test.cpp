// The driver's TLS channel against the simulated sensor: key exchange with a
// fresh key each time, frames byte-exact, the faults of the channel, the
// record-header check, the image key block and the private fetches (their
// lock and watchdog: channel_lock_test.cpp).
#include <gtest/gtest.h>

#include <mbedtls/debug.h>
#include <mbedtls/sha256.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/test_trace_provider.h"
#include "common/trace.h"
#include "image_fetch.h"
#include "image_key.h"
#include "channel_fixture.h"
#include "platform/win_trace.h"

namespace {

using namespace tlstest;

// An empty range also counts as zero, so callers pass the full size of the buffer they mean to
// check.
bool all_zero(const uint8_t* p, size_t n) { return std::all_of(p, p + n, [](uint8_t b) { return b == 0; }); }

// ---- Key exchange ---------------------------------------------------------------

TEST_F(ChannelTest, EveryKeyExchangeDrawsAFreshKeyAndKeepsNoCopy)
{
    start();
    // One entry per round in each list; the comparisons between rounds come after the loop.
    std::vector<std::vector<uint8_t>> keys, block_heads;
    for (int i = 0; i < 3; i++) {
        // Without the clearing, the search below would find the first round's key block again in
        // every later round.
        sensor_clear_log(rig.s);
        ASSERT_EQ(key_exchange(), 0);
        EXPECT_EQ(err, 0);
        std::vector<uint8_t> key(kSensorKeyLength);
        // This is the key as the sensor side holds it. A failure stops the test, since the checks
        // below would otherwise run on the zero-filled buffer.
        ASSERT_TRUE(sensor_channel_key(rig.channel, key.data()));
        keys.push_back(key);
        // The driver's copy went to the library and was wiped.
        EXPECT_TRUE(all_zero(channel.srv->imgkey, sizeof channel.srv->imgkey));
        // The identity is the digest of the key the sensor took.
        uint8_t identity[32];
        // The last argument 0 selects SHA-256; 1 would select SHA-224.
        mbedtls_sha256_ret(key.data(), key.size(), identity, 0);
        EXPECT_EQ(memcmp(identity, channel.srv->key_id, 32), 0);
        sensor_log_entry log[64];
        // The returned count is capped at the size of the array, so the loop never reads past log.
        size_t n = std::min<size_t>(sensor_log(rig.s, log, 64), 64);
        for (size_t j = 0; j < n; j++)
            if (log[j].step == SENSOR_STEP_BULK_OUT && log[j].length == IMAGE_KEY_BLOCK_SIZE) {
                // Only the first block-sized bulk write of a round is taken. That keeps one head
                // per round, which the size check after the loop relies on.
                block_heads.emplace_back(log[j].data, log[j].data + log[j].data_length);
                break;
            }
    }
    EXPECT_EQ(sensor_channel_get_stats(rig.channel).handshakes, 3u);
    EXPECT_NE(keys[0], keys[1]);
    EXPECT_NE(keys[1], keys[2]);
    EXPECT_NE(keys[0], keys[2]);
    // Stops the test before the indexing below if a round sent no block of the expected size.
    ASSERT_EQ(block_heads.size(), 3u);
    EXPECT_NE(block_heads[0], block_heads[1]);
}

TEST_F(ChannelTest, TheResumeKeyExchangeNeedsNoKeyFile)
{
    start();
    // No key file exists under this machine root; the exchange does not wait for one.
    int code = 1;
    // code starts at 1, so the 0 checked next must have been written by the call.
    EXPECT_EQ(TLS_KeyExchangeOnResume(&channel, &code), 0);
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(sensor_channel_get_stats(rig.channel).established);
}

// ---- Frames ----------------------------------------------------------------------

class FramesTest : public ChannelTest, public ::testing::WithParamInterface<int> {};

// Each frame count is fetched twice after a single key exchange, so the second round shows that
// the session is still usable and in step after a complete image.
TEST_P(FramesTest, ArriveByteExactOneRecordPerRequest)
{
    const int frames = GetParam();
    start();
    ASSERT_EQ(key_exchange(), 0);
    touch();
    for (int capture = 0; capture < 2; capture++) {
        // Clearing per capture makes the command counts below those of one fetch, not running
        // totals.
        sensor_clear_log(rig.s);
        // The filler differs from the expected frame values, so a frame the fetch left unwritten
        // shows up in the comparison.
        std::vector<uint8_t> image(frames * kFrameBytes, 0xEE);
        int code = -1;
        ASSERT_EQ(TLS_CryptGetImage(&channel, image.data(), static_cast<uint32_t>(image.size()), &code),
                  STATUS_SUCCESS);
        EXPECT_GE(code, 0);
        EXPECT_EQ(image, sensor_image());
        // The middle byte of each frame carries its number. In the second capture, frame 2 must
        // hold 16 + 1 * 4 + 2 = 22, so frames that are swapped or left over from the first capture
        // are caught.
        for (int f = 0; f < frames; f++) // touch 1, this capture, frame f
            EXPECT_EQ(image[f * kFrameBytes + kFrameBytes / 2], 16 + capture * 4 + f) << "frame " << f;
        // 16 KiB of frames per record: five frames take two records.
        const int records = (frames * static_cast<int>(kFrameBytes) + 16383) / 16384;
        EXPECT_EQ(count_commands(rig.s, FPD_CMD_REQUEST_CRYPT_IMAGE), 1);
        // The first record is asked for by the image command and each further one by the remainder
        // command: five frames make two records and one remainder request, one frame makes none.
        EXPECT_EQ(count_commands(rig.s, FPD_CMD_REQUEST_CRYPT_REMAINDER), records - 1);
        // Decrypted bytes left in the library would be handed out at the start of the next capture
        // and shift all its frames.
        EXPECT_EQ(mbedtls_ssl_get_bytes_avail(&channel.srv->ssl), 0u);
    }
}

// Five is the count that crosses the record limit, so it alone is sure to exercise the remainder
// request.
INSTANTIATE_TEST_SUITE_P(Counts, FramesTest, ::testing::Values(1, 3, 5));

// No key exchange runs here, yet the fetch succeeds: with detect mode 0 the frames are readable
// without one. With detect mode on, the same call fails, as the last test of the file shows.
TEST_F(ChannelTest, PlainFramesWithoutDetectModeAreByteExact)
{
    start();
    touch();
    // The channel reads this through get_detect_mode at the link; the link also picks the
    // no-detect image command by it.
    rig.link.detect_mode = 0;
    std::vector<uint8_t> image(3 * kFrameBytes, 0xEE);
    int code = -1;
    ASSERT_EQ(TLS_CryptGetImage(&channel, image.data(), static_cast<uint32_t>(image.size()), &code), STATUS_SUCCESS);
    EXPECT_EQ(code, 0);
    for (int f = 0; f < 3; f++)
        EXPECT_EQ(image[f * kFrameBytes], 16 + f);
}

TEST_F(ChannelTest, ALengthThatIsNoWholeNumberOfFramesIsRefusedBeforeAnyTraffic)
{
    start();
    ASSERT_EQ(key_exchange(), 0);
    sensor_clear_log(rig.s);
    // Sized for the largest length tried below, so even a call that wrongly went ahead would stay
    // inside the buffer.
    std::vector<uint8_t> image(6 * kFrameBytes);
    int code = 0;
    // One byte under a frame, one byte over, and six whole frames: the last shows that being a
    // multiple of the frame size is not enough, as the count has an upper bound too.
    for (uint32_t length : {kFrameBytes - 1, kFrameBytes + 1, 6 * kFrameBytes})
        EXPECT_EQ(TLS_CryptGetImage(&channel, image.data(), length, &code), STATUS_INVALID_PARAMETER) << length;
    // The private fetch reports a bad length with the general failure status, not with
    // STATUS_INVALID_PARAMETER.
    EXPECT_EQ(KivrelIoctlGetImage(&channel, image.data(), kFrameBytes + 1), STATUS_UNSUCCESSFUL);
    // The log was cleared once before the loop, so this covers all four refused calls.
    EXPECT_EQ(sensor_log_size(), 0u);
}

// ---- Faults -----------------------------------------------------------------------

struct fault_row {
    // Becomes the suffix of the test's name, where gtest allows only letters, digits and
    // underscores and needs each name to be unique.
    const char* name;
    sensor_channel_config sensor;
    uint32_t key_input, key_output; // key area lengths
    int32_t key_exchange;           // expected result
    bool library_error;             // errCode is the library's (negative), else -1 / 0
    bool sensor_traffic;            // anything reached the sensor
    NTSTATUS fetch;                 // a three-frame fetch afterwards
};

// Empty braces mean a sensor with its default behaviour. In the alert row the key exchange still
// succeeds and only the fetch fails. The two short-area rows shorten one length each, so that the
// input and the output length are both shown to be checked.
const fault_row kFaults[] = {
    {"none", {}, 2048, 2048, 0, false, true, STATUS_SUCCESS},
    {"alert", {.alert_on_image = true}, 2048, 2048, 0, false, true, STATUS_CANCELLED},
    // Its ClientHello record says 3, 1 and the hello offers up to TLS 1.2:
    // the connection is TLS 1.2 (the record rule: CheckHelloHeaderIfValid).
    {"client_also_offering_tls10_and_11", {.legacy_hello_version = true}, 2048, 2048, 0, false, true,
     STATUS_SUCCESS},
    {"wrong_key", {.wrong_key = true}, 2048, 2048, -1, true, true, STATUS_UNSUCCESSFUL},
    {"sensor_not_ready", {.not_ready = true}, 2048, 2048, -1, false, true, STATUS_UNSUCCESSFUL},
    {"short_key_area_in", {}, 1023, 2048, -4, false, false, STATUS_UNSUCCESSFUL},
    {"short_key_area_out", {}, 2048, 1023, -4, false, false, STATUS_UNSUCCESSFUL},
};

class FaultTest : public ChannelTest, public ::testing::WithParamInterface<fault_row> {};

TEST_P(FaultTest, EndsAsTheRowSays)
{
    const fault_row& row = GetParam();
    start(row.sensor);
    // Cleared after the start, so that the traffic of the sensor's arrival does not count as
    // traffic of the key exchange.
    sensor_clear_log(rig.s);
    EXPECT_EQ(key_exchange(row.key_input, row.key_output), row.key_exchange);
    // The error code tells failures apart that share a result: wrong_key and sensor_not_ready both
    // return -1, but only the first leaves a library code below -1. The short-area rows return -4
    // and still leave -1 here.
    if (row.key_exchange == 0) {
        EXPECT_EQ(err, 0);
    } else if (row.library_error) {
        EXPECT_LT(err, -1);
    } else {
        EXPECT_EQ(err, -1);
    }
    size_t after_reset = 0; // the two pipe resets are not traffic
    sensor_log_entry log[256];
    size_t n = std::min<size_t>(sensor_log(rig.s, log, 256), 256);
    // Only control and bulk steps are counted, so a row without sensor traffic can still have
    // other entries in the log.
    for (size_t i = 0; i < n; i++)
        after_reset += log[i].step == SENSOR_STEP_CONTROL || log[i].step == SENSOR_STEP_BULK_OUT ||
                       log[i].step == SENSOR_STEP_BULK_IN;
    EXPECT_EQ(after_reset > 0, row.sensor_traffic);
    // A single command also shows that the exchange does not retry when the sensor is not ready.
    if (row.sensor.not_ready) { // no handshake started
        EXPECT_EQ(count_commands(rig.s, FPD_CMD_TURN_ON_TLS), 1);
        EXPECT_EQ(sensor_channel_get_stats(rig.channel).sessions, 0u);
    }

    std::vector<uint8_t> image(3 * kFrameBytes);
    int code = 0;
    // Runs straight after the exchange above, whatever its result, so the rows with a failed
    // exchange show that no frames can be fetched without a session.
    EXPECT_EQ(TLS_CryptGetImage(&channel, image.data(), static_cast<uint32_t>(image.size()), &code), row.fetch);
    if (row.fetch != STATUS_SUCCESS) {
        // The channel waits for the next key exchange: nothing is sent.
        sensor_clear_log(rig.s);
        // The status can differ from the first failure: in the alert row the first fetch ends with
        // STATUS_CANCELLED, and this one with STATUS_UNSUCCESSFUL because the session is gone.
        EXPECT_EQ(TLS_CryptGetImage(&channel, image.data(), static_cast<uint32_t>(image.size()), &code),
                  STATUS_UNSUCCESSFUL);
        EXPECT_LT(code, 0);
        EXPECT_EQ(sensor_log_size(), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, FaultTest, ::testing::ValuesIn(kFaults),
                         [](const ::testing::TestParamInfo<fault_row>& info) { return std::string(info.param.name); });

// Shared by both header tests. The array always holds five bytes, so the separate length lets a
// row pass a well-formed header as if only four bytes had arrived.
struct header_row {
    uint8_t bytes[5];
    size_t length;
    bool valid;
};

TEST(RecordHeader, OnlyTls12HandshakeChangeCipherSpecAndApplicationDataPass)
{
    // The first byte is the TLS content type: 0x14 change cipher spec, 0x15 alert, 0x16 handshake,
    // 0x17 application data, 0x18 heartbeat. The next two are the version, where 3, 3 is TLS 1.2,
    // and the last two the body length, so 0x40, 0 stands for 16384 bytes.
    const header_row rows[] = {
        {{0x16, 3, 3, 0, 40}, 5, true},   {{0x14, 3, 3, 0, 1}, 5, true},   {{0x17, 3, 3, 0x40, 0}, 5, true},
        {{0x15, 3, 3, 0, 2}, 5, false},   {{0x16, 3, 1, 0, 40}, 5, false}, {{0x16, 3, 2, 0, 40}, 5, false},
        {{0x16, 2, 3, 0, 40}, 5, false},  {{0x18, 3, 3, 0, 1}, 5, false},  {{0x16, 3, 3, 0, 40}, 4, false},
    };
    for (const header_row& r : rows)
        EXPECT_EQ(CheckDataIfValid(r.bytes, r.length), r.valid)
            << std::hex << int(r.bytes[0]) << " " << int(r.bytes[1]) << " " << int(r.bytes[2]) << " len " << r.length;
}

TEST(RecordHeader, TheClientHelloMayCarryAnyVersionThreeButMustBeAHandshakeRecord)
{
    // Compared with the check above, the rule is looser on the version and stricter on the type:
    // 0x16, 3, 1 passes only here, while 0x14, 3, 3 passes only there.
    const header_row rows[] = {
        {{0x16, 3, 3, 0, 40}, 5, true},  {{0x16, 3, 1, 0, 40}, 5, true},  {{0x16, 3, 0, 0, 40}, 5, true},
        {{0x16, 2, 0, 0, 40}, 5, false}, {{0x17, 3, 3, 0, 40}, 5, false}, {{0x14, 3, 3, 0, 1}, 5, false},
        {{0x15, 3, 1, 0, 2}, 5, false},  {{0x16, 3, 1, 0, 40}, 4, false},
    };
    for (const header_row& r : rows)
        EXPECT_EQ(CheckHelloHeaderIfValid(r.bytes, r.length), r.valid)
            << std::hex << int(r.bytes[0]) << " " << int(r.bytes[1]) << " " << int(r.bytes[2]) << " len " << r.length;
}

TEST(RecordHeader, AHeaderSplitOverTwoReadsIsRefused)
{
    // The sensor answers a 5-byte header read with 3 bytes of a valid header.
    const uint8_t script[] = {0, 3, 0, 0x16, 3, 3};
    // Reading starts at offset 0 because this script has no scenario byte in front. Its first
    // three bytes are status 0 and length 3, followed by the three header bytes.
    scripted_sensor s{script, sizeof script, 0, 1};
    tls_device_io scripted = scripted_io(&s);
    tls_channel ch;
    tls_channel_init(&ch, &scripted, kFrameBytes);
    uint8_t header[5];
    // The transfer itself succeeds with 3 bytes; the receive function still returns 0 and records
    // a cancelled status, so a partial header is never passed on.
    EXPECT_EQ(KivrelCryptSTBulkRecv(&ch, header, 5), 0);
    EXPECT_EQ(ch.last_bulk_status, STATUS_CANCELLED);
    tls_channel_uninit(&ch);
}

// ---- Image key block ---------------------------------------------------------------

struct scramble_row {
    // Lengths in bytes of the mask, the key and the output buffer.
    uint32_t mask, key, out;
    int result;
};

TEST(ScrambleImageKey, SizeChecksRunInOrder)
{
    // In the row 8, 121, 128 the inputs add up to 129, one more than the output holds. In the row
    // 8, 65, 128 they add up to 73 and fit, so it is the key's own limit that refuses them. For an
    // output of 128 a mask of 32 passes and one of 33 does not.
    const scramble_row rows[] = {
        {8, 32, 128, 0},
        {8, 32, 127, SCRAMBLE_OUT_TOO_SMALL},
        {0, 32, 100, SCRAMBLE_EMPTY_INPUT}, // before the output length
        {8, 0, 128, SCRAMBLE_EMPTY_INPUT},
        {33, 32, 128, SCRAMBLE_MASK_TOO_LONG},
        {32, 64, 128, 0},
        {8, 121, 128, SCRAMBLE_INPUTS_TOO_LONG}, // before the key-length check
        {8, 65, 128, SCRAMBLE_KEY_TOO_LONG},
        {16, 64, 256, 0},
        {65, 32, 256, SCRAMBLE_MASK_TOO_LONG},
    };
    for (const scramble_row& r : rows) {
        // The buffers have exactly the sizes stated in the row, so a write past a short output
        // would leave the vector.
        std::vector<uint8_t> mask(r.mask, 0x11), key(r.key, 0x22), out(r.out);
        EXPECT_EQ(scramble_image_key(mask.data(), r.mask, key.data(), r.key, out.data(), r.out), r.result)
            << r.mask << "/" << r.key << "/" << r.out;
    }
}

TEST(ScrambleImageKey, HidesMaskAndKeyWhereTheSensorLooks)
{
    // The sensor undoes the XOR with its own constants, so the two sides must agree or it would
    // recover a wrong mask and key.
    EXPECT_EQ(IMAGE_KEY_MASK_SCRAMBLE, kSensorKeyBlockMaskScramble);
    EXPECT_EQ(IMAGE_KEY_KEY_SCRAMBLE, kSensorKeyBlockKeyScramble);
    uint8_t mask[8], key[32];
    // Every mask and key byte has its own value, so a byte stored at the wrong position fails the
    // comparison.
    for (int i = 0; i < 8; i++)
        mask[i] = static_cast<uint8_t>(0x30 + i);
    for (int i = 0; i < 32; i++)
        key[i] = static_cast<uint8_t>(0xA0 + i);
    // Two blocks from the same inputs separate the fixed positions, which must match, from the
    // filler, which must not.
    uint8_t a[128], b[128];
    ASSERT_EQ(scramble_image_key(mask, 8, key, 32, a, 128), 0);
    ASSERT_EQ(scramble_image_key(mask, 8, key, 32, b, 128), 0);
    int differing_filler = 0;
    for (int i = 0; i < 128; i++) {
        // Mask byte n sits at the odd position 2n + 1: position 5 holds mask[2], and position 15
        // the last one, mask[7].
        const bool mask_byte = i % 2 == 1 && i < 16;
        const bool key_byte = i >= 64 && i < 96;
        if (mask_byte) {
            EXPECT_EQ(a[i] ^ kSensorKeyBlockMaskScramble, mask[i / 2]);
        }
        if (key_byte) {
            // The key is also XORed with the mask, which repeats every 8 bytes: position 74 holds
            // key[10] combined with mask[2].
            EXPECT_EQ(a[i] ^ kSensorKeyBlockKeyScramble ^ mask[(i - 64) % 8], key[i - 64]);
        }
        if (mask_byte || key_byte) {
            EXPECT_EQ(a[i], b[i]);
        } else {
            differing_filler += a[i] != b[i];
        }
    }
    // Two random bytes agree once in 256 times, so less than one match is expected; the bound
    // tolerates up to seven.
    EXPECT_GT(differing_filler, 80); // 88 filler bytes, random each time
}

// ---- Debug output ---------------------------------------------------------------------

TEST_F(ChannelTest, TlsDebugOutputCarriesNoKeyMaterial)
{
    start();
    trace_register(&g_test_trace_provider);
    // Capture has to be on before the key exchange, since the handshake's own debug output is what
    // gets searched.
    kv_trace_enable(&g_test_trace_provider.control_guid, 5, 0xFFFFFFFF);
    kv_trace_clear_capture();
    ASSERT_EQ(key_exchange(), 0);
    // Another part of the process raises the library's threshold; the
    // dumps of levels 3 and 4 still stay out of the trace.
    mbedtls_debug_set_threshold(4);
    // Called directly with one message above and one below the cut, so the filter is tested
    // whatever the handshake happens to print.
    my_debug(nullptr, 4, "f", 1, "dumping premaster secret");
    my_debug(nullptr, 2, "f", 1, "=> handshake");
    std::vector<uint8_t> key(kSensorKeyLength);
    ASSERT_TRUE(sensor_channel_key(rig.channel, key.data()));
    char hex[64];
    // The first four key bytes in the lower-case, space-separated form in which the library dumps
    // buffers.
    snprintf(hex, sizeof hex, "%02x %02x %02x %02x", key[0], key[1], key[2], key[3]);
    bool saw_debug = false;
    for (const KvTraceRecord& r : kv_trace_captured()) {
        EXPECT_EQ(r.text.find(hex), std::string::npos) << r.text;
        EXPECT_EQ(r.text.find("premaster"), std::string::npos) << r.text;
        saw_debug |= r.text.find("mydebug msg: => handshake") != std::string::npos;
    }
    // Proves that debug lines do reach the capture; with an empty capture the searches above would
    // pass without testing anything.
    EXPECT_TRUE(saw_debug);
    // The threshold is global to the library, so it is put back for the tests that follow.
    mbedtls_debug_set_threshold(0);
    trace_unregister();
}

TEST_F(ChannelTest, APrivateFetchWithoutAFingerPollsTenTimesAndSendsNoTls)
{
    start();
    ASSERT_EQ(key_exchange(), 0);
    sensor_clear_log(rig.s);
    std::vector<uint8_t> image(3 * kFrameBytes);
    // No touch was set up, so each poll finds no finger and the fetch gives up.
    EXPECT_EQ(KivrelIoctlGetImage(&channel, image.data(), static_cast<uint32_t>(image.size())), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(count_commands(rig.s, SENSOR_CMD_DETECT_FINGER), IMAGE_FETCH_TOUCH_POLLS);
    // The log holds the polls and nothing else, which rules out an image request or a cancel
    // command.
    EXPECT_EQ(sensor_log_size(), static_cast<size_t>(IMAGE_FETCH_TOUCH_POLLS));
}

TEST_F(ChannelTest, TheRawImageTellsTheSensorHowTheCaptureEnded)
{
    start();
    ASSERT_EQ(key_exchange(), 0);
    touch();
    sensor_clear_log(rig.s);
    std::vector<uint8_t> image(kFrameBytes);
    EXPECT_EQ(KivrelGetRawImage(&channel, image.data(), kFrameBytes), STATUS_SUCCESS);
    EXPECT_EQ(image, sensor_image());
    EXPECT_EQ(count_commands(rig.s, SENSOR_CMD_COMPLETE_CAPTURE), 1);
    // Makes the sensor stall the image request of the second fetch, after the finger has been
    // accepted.
    const sensor_fault stall{SENSOR_STEP_CONTROL, FPD_CMD_REQUEST_CRYPT_IMAGE, 1, SENSOR_FAULT_STALL, 0};
    sensor_add_fault(rig.s, &stall);
    EXPECT_EQ(KivrelGetRawImage(&channel, image.data(), kFrameBytes), STATUS_UNSUCCESSFUL);
    // The log is not cleared between the two fetches, so a count of one also shows that the
    // successful capture sent no cancel.
    EXPECT_EQ(count_commands(rig.s, SENSOR_CMD_CANCEL_CAPTURE), 1);
}

TEST_F(ChannelTest, WithoutAnObjectEveryEntryReportsAMissingObject)
{
    start();
    EXPECT_EQ(TLS_Release(&channel), STATUS_SUCCESS);
    // The first release drops the object, so a repeated one reports it missing instead of
    // releasing twice.
    EXPECT_EQ(TLS_Release(&channel), STATUS_INVALID_ADDRESS);
    std::vector<uint8_t> area(2048), image(kFrameBytes);
    int code = 0;
    // The lengths here and below are valid ones, so the missing object is the only reason for the
    // refusal.
    EXPECT_EQ(TLS_KeyExchangeST(&channel, area.data(), 2048, 2048, &code), STATUS_INVALID_ADDRESS);
    EXPECT_EQ(TLS_CryptGetImage(&channel, image.data(), kFrameBytes, &code), STATUS_INVALID_ADDRESS);
    EXPECT_EQ(KivrelIoctlGetImage(&channel, image.data(), kFrameBytes), STATUS_INVALID_ADDRESS);
    EXPECT_EQ(KivrelGetRawImage(&channel, image.data(), kFrameBytes), STATUS_INVALID_ADDRESS);
}

TEST_F(ChannelTest, AReadBeforeAnyKeyExchangeFailsWithoutTraffic)
{
    start();
    sensor_clear_log(rig.s);
    std::vector<uint8_t> image(kFrameBytes);
    int code = 0;
    // The object exists here, so the status is the general failure and not STATUS_INVALID_ADDRESS.
    EXPECT_EQ(TLS_CryptGetImage(&channel, image.data(), kFrameBytes, &code), STATUS_UNSUCCESSFUL);
    EXPECT_LT(code, 0);
    EXPECT_EQ(sensor_log_size(), 0u);
}

} // namespace
