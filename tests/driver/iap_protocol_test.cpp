// The firmware-update protocol against a scripted peer: what goes out
// packet by packet, the acknowledgements it waits for, and the CRC.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "iap_protocol.h"

namespace {

using bytes = std::vector<uint8_t>;

// The multi-byte fields in the frames are little-endian. The top byte is cast before its shift,
// since as an int a byte of 0x80 or more shifted by 24 would reach the sign bit.
uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

// Both answers carry L = 2, a header check that is the byte sum of the first three bytes, one
// status byte and its checksum, 0xAA minus the status. For 0xD2 the acknowledgement is D2 02 00 D4
// 01 A9; the refusal differs in status 0 and checksum AA.
bytes ack(uint8_t command) { return {command, 0x02, 0x00, static_cast<uint8_t>(command + 2), 0x01, 0xA9}; }
bytes nak(uint8_t command) { return {command, 0x02, 0x00, static_cast<uint8_t>(command + 2), 0x00, 0xAA}; }

// A valid 29-byte answer to the checksum query with L = `length`.
bytes query_answer(uint16_t length = 25)
{
    bytes a(IAP_CHECKSUM_ANSWER, 0);
    a[0] = IAP_CMD_QUERY_CHECKSUM;
    a[1] = static_cast<uint8_t>(length);
    a[2] = static_cast<uint8_t>(length >> 8);
    a[3] = static_cast<uint8_t>(a[0] + a[1] + a[2]);
    uint32_t sum = 0;
    // L counts the payload and its checksum byte. With 25 the payload fills bytes 4 to 27 and the
    // checksum is byte 28, the last. With 26 the checksum would be byte 29, past the answer, so
    // the bound on a.size() stops the fill and no checksum is stored.
    for (uint32_t i = 4; i + 1 < 4u + length && i < a.size(); i++) {
        a[i] = static_cast<uint8_t>(i * 7);
        sum += a[i];
    }
    if (3u + length < a.size())
        a[3 + length] = static_cast<uint8_t>(0xAA - sum);
    return a;
}

// One frame as the peer saw it: its packets joined.
struct frame {
    uint8_t command;
    // Padding is kept, so a test finds fields by their offset in the frame and can check the bytes
    // after the checksum.
    bytes data;
    size_t packets;
    size_t write_length; // of its first write
};

// The sensor's side, scripted: every write is recorded and cut into frames;
// a read takes the next scripted answer, or acknowledges the frame last sent.
struct peer {
    std::vector<frame> frames;
    // Packets still to come of the frame last opened; at 0 the next write is read as a header and
    // opens a new frame.
    size_t frame_left = 0;
    std::deque<bytes> answers;
    std::vector<int> sleeps;
    // Counted from 0, so -1 matches no call.
    int fail_write_at = -1; // index of the write that fails
    int fail_read_at = -1;
    int writes = 0;
    int reads = 0;
};

// The sleep callback is given no device pointer, so it finds the peer here; SetUp points it at the
// fixture's own.
peer* g_peer;

int peer_write(void* device, const uint8_t* data, uint32_t length)
{
    auto* p = static_cast<peer*>(device);
    // The count rises on a failing write too, so a single write fails and later ones would go
    // through. The failed packet is not recorded.
    if (p->writes++ == p->fail_write_at)
        return static_cast<int>(0xC0000001);
    if (p->frame_left == 0) {
        // A frame is its 4-byte header plus L. The finish is taken as 16 bytes instead, because
        // its L of 13 would give 17.
        uint32_t total = data[0] == IAP_CMD_FINISH ? 16 : 4 + (data[1] | data[2] << 8);
        p->frames.push_back({data[0], {}, 0, length});
        // Rounds up to whole packets: a chunk of 1008 bytes has L = 1017, so 1021 bytes in 16
        // packets. A write of any other size than a packet is a complete frame by itself.
        p->frame_left = length == IAP_PACKET_SIZE ? (total + IAP_PACKET_SIZE - 1) / IAP_PACKET_SIZE : 1;
    }
    frame& f = p->frames.back();
    f.data.insert(f.data.end(), data, data + length);
    f.packets++;
    p->frame_left--;
    return 0;
}

int peer_read(void* device, uint8_t* out, uint32_t length)
{
    auto* p = static_cast<peer*>(device);
    // A failing read returns before the script is touched, so the next scripted answer stays
    // queued for the following read.
    if (p->reads++ == p->fail_read_at)
        return static_cast<int>(0xC0000120);
    bytes a;
    // Once the script is used up, each read succeeds on its own. A test that wants repeated
    // refusals must therefore queue one for every read it expects.
    if (!p->answers.empty()) {
        a = p->answers.front();
        p->answers.pop_front();
    } else if (!p->frames.empty()) {
        uint8_t command = p->frames.back().command;
        a = command == IAP_CMD_QUERY_CHECKSUM ? query_answer() : ack(command);
    }
    // Copies no more than the caller asked for; after a short answer the rest of the caller's
    // buffer keeps its old bytes.
    memcpy(out, a.data(), std::min<size_t>(a.size(), length));
    return 0;
}

// Records the pause without waiting, so the 8.5 s after a finish costs the tests no time.
void peer_sleep(int ms) { g_peer->sleeps.push_back(ms); }
void peer_log(int, const char*, ...) {}

class IapProtocolTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Tests reset the script with p = peer{}, which assigns in place: this pointer and the
        // device pointer given to iap_new stay valid.
        g_peer = &p;
        const iap_callbacks callbacks = {peer_read, peer_write, peer_sleep, peer_log};
        iap = iap_new(&callbacks, &p);
        ASSERT_NE(iap, nullptr);
    }
    void TearDown() override { iap->iap_free(iap); }
    // Copies of the data frames in sending order, with those of abandoned attempts included.
    std::vector<frame> chunks() const
    {
        std::vector<frame> out;
        for (const frame& f : p.frames)
            if (f.command == IAP_CMD_WRITE_DATA)
                out.push_back(f);
        return out;
    }
    peer p;
    iap_ops* iap = nullptr;
};

bytes image_of(size_t size)
{
    bytes image(size);
    // The i >> 8 term shifts the pattern by one every 256 bytes. Bytes 1008 apart differ by 211 or
    // 212 modulo 256, so a chunk sent twice or swapped with its neighbour shows up in the
    // comparison.
    for (size_t i = 0; i < size; i++)
        image[i] = static_cast<uint8_t>(i * 131 + (i >> 8));
    return image;
}

TEST(IapCrc, NineDigitsGiveThePublishedCheckValue)
{
    const char digits[] = "123456789";
    uint32_t crc = 0;
    const iap_callbacks callbacks = {peer_read, peer_write, peer_sleep, peer_log};
    iap_ops* iap = iap_new(&callbacks, nullptr);
    ASSERT_NE(iap, nullptr);
    // The length of 9 leaves out the string's terminating zero. The expected value is that of
    // CRC-32/MPEG-2, which neither reflects bits nor inverts the result; the zlib CRC-32 would
    // give 0xCBF43926.
    iap->crc32(iap, reinterpret_cast<const uint8_t*>(digits), 9, &crc);
    EXPECT_EQ(crc, 0x0376E6E7u);
    iap->crc32(iap, nullptr, 0, &crc);
    EXPECT_EQ(crc, 0xFFFFFFFFu); // no bytes: the initial register
    iap->iap_free(iap);
}

TEST(IapRecord, MissingCallbacksGiveNoRecord)
{
    const iap_callbacks full = {peer_read, peer_write, peer_sleep, peer_log};
    EXPECT_EQ(iap_new(nullptr, nullptr), nullptr);
    for (int missing = 0; missing < 4; missing++) {
        // Starts from the full set on each pass, so exactly one callback is missing.
        iap_callbacks c = full;
        if (missing == 0) c.read = nullptr;
        if (missing == 1) c.write = nullptr;
        if (missing == 2) c.sleep = nullptr;
        if (missing == 3) c.log = nullptr;
        EXPECT_EQ(iap_new(&c, nullptr), nullptr) << missing;
    }
    iap_free(nullptr);
}

TEST_F(IapProtocolTest, ShippedImageSizeGoesOutAs130FullChunksAndA400ByteChunkOfSevenPackets)
{
    // 130 * 1008 + 400 = 131440.
    const bytes image = image_of(131440);
    const uint32_t crc = 0x12345678;
    ASSERT_EQ(iap->write_fw(iap, image.data(), static_cast<uint32_t>(image.size()), crc), 0);
    std::vector<frame> sent = chunks();
    ASSERT_EQ(sent.size(), 131u);
    bytes joined;
    for (size_t i = 0; i < sent.size(); i++) {
        const frame& f = sent[i];
        // Within a chunk frame, bytes 4 to 7 hold the position, 8 to 11 the data length, and the
        // data starts at 12. L is the data length plus 9: the two fields and the checksum byte.
        uint32_t length = le32(f.data.data() + 8);
        EXPECT_EQ(length, i < 130 ? 1008u : 400u) << i;
        EXPECT_EQ(f.packets, i < 130 ? 16u : 7u) << i;
        EXPECT_EQ(le32(f.data.data() + 4), iap_position_field(static_cast<uint32_t>(i))) << i;
        EXPECT_EQ(f.data[1] | f.data[2] << 8, static_cast<int>(length + 9));
        joined.insert(joined.end(), f.data.begin() + 12, f.data.begin() + 12 + length);
    }
    // Literal values, independent of iap_position_field. The position is not the byte offset:
    // chunk 2 has 1008 * (1 + 2) = 3024 where its offset is 2016, and chunk 3 has 1008 * (1 + 2 +
    // 3) = 6048.
    EXPECT_EQ(le32(sent[2].data.data() + 4), 3024u);
    EXPECT_EQ(le32(sent[3].data.data() + 4), 6048u);
    EXPECT_EQ(joined, image);
    // Then the finish (16 bytes: size and CRC) and the 64-byte end frame.
    ASSERT_EQ(p.frames.size(), 133u);
    const frame& finish = p.frames[131];
    ASSERT_EQ(finish.command, IAP_CMD_FINISH);
    EXPECT_EQ(finish.write_length, 16u);
    EXPECT_EQ(bytes(finish.data.begin(), finish.data.begin() + 8), (bytes{0xD3, 0x0D, 0x00, 0xE0, 0, 0, 0, 0}));
    EXPECT_EQ(le32(finish.data.data() + 8), 131440u);
    EXPECT_EQ(le32(finish.data.data() + 12), crc);
    EXPECT_EQ(p.frames[132].command, IAP_CMD_END);
    EXPECT_EQ(p.frames[132].write_length, 64u);
    EXPECT_EQ(bytes(p.frames[132].data.begin(), p.frames[132].data.begin() + 4), (bytes{0xD1, 0, 0, 0xD1}));
    // A 50 ms pause after each chunk, 8.5 s after the finish.
    ASSERT_EQ(p.sleeps.size(), 132u);
    EXPECT_EQ(p.sleeps.front(), 50);
    EXPECT_EQ(p.sleeps.back(), 8500);
}

TEST_F(IapProtocolTest, ChunkChecksumClosesTheFrameWhereverItFalls)
{
    struct row {
        const char* name;
        uint32_t size;
        size_t packets;
        size_t checksum_at; // byte of the frame's packets
    };
    const row rows[] = {
        {"51 bytes fill one packet", 51, 1, 63},
        {"52 bytes leave the checksum to a second packet", 52, 2, 64},
        {"one byte", 1, 1, 13},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        p = peer{};
        const bytes image = image_of(r.size);
        ASSERT_EQ(iap->write_fw(iap, image.data(), r.size, 0), 0);
        const frame f = chunks().at(0);
        EXPECT_EQ(f.packets, r.packets);
        uint32_t sum = 0;
        // The sum covers the position, the length and the data but not the 4-byte header, which
        // has its own check. The checksum sits right after the data, at 12 + size.
        for (size_t i = 4; i < 12 + r.size; i++)
            sum += f.data[i];
        EXPECT_EQ(f.data[r.checksum_at], static_cast<uint8_t>(0xAA - sum));
        for (size_t i = r.checksum_at + 1; i < f.data.size(); i++)
            ASSERT_EQ(f.data[i], 0) << "padding at " << i;
    }
}

// An unacknowledged chunk ends the attempt: the next attempt starts again at
// offset 0 rather than leaving a hole that the last chunk's acknowledgement
// would cover.
TEST_F(IapProtocolTest, UnacknowledgedChunkRestartsTheImageInsteadOfLeavingAHole)
{
    const bytes image = image_of(5000); // five chunks
    // Three refusals use up the reads allowed for the third chunk, which is not sent again by
    // itself. The script is then empty, so the peer acknowledges the whole second attempt.
    p.answers = {ack(0xD2), ack(0xD2), nak(0xD2), nak(0xD2), nak(0xD2)};
    ASSERT_EQ(iap->write_fw(iap, image.data(), 5000, 0), 0);
    std::vector<frame> sent = chunks();
    ASSERT_EQ(sent.size(), 3u + 5u);
    EXPECT_EQ(le32(sent[3].data.data() + 4), 0u); // the second attempt from the start
    EXPECT_EQ(bytes(sent[3].data.begin() + 12, sent[3].data.begin() + 20), bytes(image.begin(), image.begin() + 8));
    EXPECT_EQ(le32(sent[7].data.data() + 4), iap_position_field(4));
}

TEST_F(IapProtocolTest, StaleAnswersBeforeTheAcknowledgementAreSkipped)
{
    const bytes image = image_of(100);
    // The right acknowledgement comes at the third read, the last one a chunk gets. The chunk is
    // not resent while the two other answers are passed over.
    p.answers = {nak(0xD2), ack(0xD0), ack(0xD2)};
    ASSERT_EQ(iap->write_fw(iap, image.data(), 100, 0), 0);
    EXPECT_EQ(chunks().size(), 1u);
}

TEST_F(IapProtocolTest, ThreeFailedAttemptsSendNoFinish)
{
    const bytes image = image_of(3000);
    // Three attempts of three reads each, all spent on the first chunk. With one refusal fewer the
    // peer would acknowledge the ninth read by itself.
    for (int i = 0; i < 9; i++)
        p.answers.push_back(nak(0xD2));
    EXPECT_EQ(iap->write_fw(iap, image.data(), 3000, 0), IAP_ERROR);
    EXPECT_EQ(chunks().size(), 3u); // the first chunk, three times
    EXPECT_EQ(p.frames.size(), 3u);
}

TEST_F(IapProtocolTest, UnacknowledgedFinishSendsTheShortEndFrame)
{
    const bytes image = image_of(1008);
    // Unlike a chunk, the finish is sent again after each refusal: one chunk, three finishes and
    // the end frame make five frames.
    p.answers = {ack(0xD2), nak(0xD3), nak(0xD3), nak(0xD3)};
    EXPECT_EQ(iap->write_fw(iap, image.data(), 1008, 7), IAP_ERROR);
    ASSERT_EQ(p.frames.size(), 5u);
    for (int i = 1; i <= 3; i++)
        EXPECT_EQ(p.frames[i].command, IAP_CMD_FINISH);
    EXPECT_EQ(p.frames[4].command, IAP_CMD_END);
    EXPECT_EQ(p.frames[4].write_length, 16u);
}

TEST_F(IapProtocolTest, FinishAcknowledgedOnTheSecondTry)
{
    const bytes image = image_of(10);
    p.answers = {ack(0xD2), nak(0xD3), ack(0xD3)};
    EXPECT_EQ(iap->write_fw(iap, image.data(), 10, 7), 0);
    ASSERT_EQ(p.frames.size(), 4u);
    EXPECT_EQ(p.frames[3].write_length, 64u);
}

TEST_F(IapProtocolTest, TransferFailureEndsTheWriteWithItsStatus)
{
    const bytes image = image_of(3000);
    // The first chunk takes writes 0 to 15, so write 20 is the fifth packet of the second. A
    // transfer error is not retried as a refusal is: no further write follows, not even an end
    // frame.
    p.fail_write_at = 20; // a packet of the second chunk
    EXPECT_EQ(iap->write_fw(iap, image.data(), 3000, 0), static_cast<int>(0xC0000001));
    EXPECT_EQ(p.writes, 21);
    p = peer{};
    p.fail_read_at = 1; // the second chunk's acknowledgement
    EXPECT_EQ(iap->write_fw(iap, image.data(), 3000, 0), static_cast<int>(0xC0000120));
    EXPECT_EQ(chunks().size(), 2u);
}

// Every chunk's position field fits its 32 bits up to IAP_MAX_IMAGE_SIZE;
// one byte more would wrap the last field, and the image is refused unsent.
TEST_F(IapProtocolTest, ImagesBeyondThePositionFieldAreRefusedUnsent)
{
    EXPECT_LE(iap_position_field(IAP_MAX_CHUNKS - 1), 0xFFFFFFFFull);
    // The function has to return more than 32 bits for this to hold; a result cut to 32 bits could
    // not exceed the limit.
    EXPECT_GT(iap_position_field(IAP_MAX_CHUNKS), 0xFFFFFFFFull);
    bytes image = image_of(IAP_MAX_IMAGE_SIZE + 1);
    EXPECT_EQ(iap->write_fw(iap, image.data(), IAP_MAX_IMAGE_SIZE + 1, 0), IAP_ERROR);
    EXPECT_EQ(p.writes, 0);
    EXPECT_EQ(iap->write_fw(iap, image.data(), 0, 0), IAP_ERROR);
    EXPECT_EQ(iap->write_fw(iap, nullptr, 10, 0), IAP_ERROR);
    EXPECT_EQ(p.writes, 0);
    // The largest accepted size goes through whole, which pins the limit from both sides.
    ASSERT_EQ(iap->write_fw(iap, image.data(), IAP_MAX_IMAGE_SIZE, 0), 0);
    std::vector<frame> sent = chunks();
    ASSERT_EQ(sent.size(), IAP_MAX_CHUNKS);
    EXPECT_EQ(le32(sent.back().data.data() + 4), static_cast<uint32_t>(iap_position_field(IAP_MAX_CHUNKS - 1)));
}

TEST_F(IapProtocolTest, LinkCheckAsksTenTimesWithPauses)
{
    EXPECT_EQ(iap->isCheckSumSuccessful(iap), 0);
    ASSERT_EQ(p.frames.size(), 10u);
    for (const frame& f : p.frames) {
        EXPECT_EQ(f.write_length, 64u);
        EXPECT_EQ(bytes(f.data.begin(), f.data.begin() + 4), (bytes{0xD0, 0, 0, 0xD0}));
    }
    // The pause follows the last query as well, giving ten and not nine.
    EXPECT_EQ(p.sleeps, std::vector<int>(10, 300));
}

TEST_F(IapProtocolTest, InvalidChecksumAnswersFailTheLinkCheck)
{
    struct row {
        const char* name;
        bytes answer;
    };
    bytes bad_checksum = query_answer();
    bad_checksum[28] ^= 1;
    bytes wrong_command = query_answer();
    wrong_command[0] = 0xD2;
    // The header check is recomputed so that the command byte is the one thing wrong; the payload
    // checksum does not cover the header and still fits.
    wrong_command[3] = static_cast<uint8_t>(0xD2 + 25);
    bytes bad_header = query_answer();
    bad_header[3]++;
    const row rows[] = {
        {"L of 0", query_answer(0)},
        {"L of 1", query_answer(1)},
        {"frame longer than the 29 bytes read", query_answer(26)},
        {"checksum does not match", bad_checksum},
        {"another command", wrong_command},
        {"header check off by one", bad_header},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        p = peer{};
        // A valid answer comes first, so the failure has to come from the second query, and the
        // remaining eight are not sent.
        p.answers = {query_answer(), r.answer};
        EXPECT_EQ(iap->isCheckSumSuccessful(iap), IAP_ERROR);
        EXPECT_EQ(p.frames.size(), 2u); // stops at the invalid answer
    }
    p = peer{};
    // L of 2 is one payload byte, 28, and its checksum 0x8E. The other nine queries get the peer's
    // default answer.
    p.answers = {query_answer(2)};
    EXPECT_EQ(iap->isCheckSumSuccessful(iap), 0) << "the shortest valid answer";
}

TEST_F(IapProtocolTest, LinkCheckEndsWithAFailingTransfer)
{
    // Three queries are answered and the fourth read fails, so four frames went out and the
    // transfer's own status is returned instead of IAP_ERROR.
    p.fail_read_at = 3;
    EXPECT_EQ(iap->isCheckSumSuccessful(iap), static_cast<int>(0xC0000120));
    EXPECT_EQ(p.frames.size(), 4u);
    p = peer{};
    p.fail_write_at = 0;
    EXPECT_EQ(iap->isCheckSumSuccessful(iap), static_cast<int>(0xC0000001));
}

} // namespace
