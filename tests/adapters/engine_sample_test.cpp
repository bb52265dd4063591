// The engine adapter's sample acceptance: which records reach the matcher,
// for which purpose, and what the matcher's answer becomes.
#include <gtest/gtest.h>

#include "common/eventlog.h"
#include "engine_adapter.h"
#include "platform/win_eventlog.h"
#include "sample_engine.h"
#include "sample_record.h"
#include "scripted_device.h"

namespace adtest {
namespace {

class SampleAcceptance : public ::testing::Test {
protected:
    void SetUp() override { sample_engine_init(&e, INVALID_HANDLE_VALUE); }
    HRESULT accept(std::vector<uint8_t>& record, WINBIO_BIR_PURPOSE purpose)
    {
        // A marker no test expects, so a detail of 0 afterwards shows that the adapter wrote it,
        // on refusal as well as on success.
        detail = 99;
        return EngineAdapterAcceptSampleData(&e.pipeline, reinterpret_cast<PWINBIO_BIR>(record.data()), record.size(),
                                             purpose, &detail);
    }
    sample_engine e;
    WINBIO_REJECT_DETAIL detail = 0;
};

// 80 x 64 frames: 15,360 bytes are three, 25,600 five, 5,120 one.
TEST_F(SampleAcceptance, FrameCountByPurpose)
{
    struct row {
        uint32_t frames;
        WINBIO_BIR_PURPOSE purpose;
        HRESULT expected;
    };
    // The rows pin a rule per purpose: identification takes three or five frames, enrollment only
    // three of the counts tried, and verification also a single one. One frame is refused for
    // ENROLL yet accepted for ENROLL_FOR_IDENTIFICATION, so the two enrollment purposes must not
    // be treated as one.
    const row rows[] = {
        {3, WINBIO_PURPOSE_IDENTIFY, S_OK},
        {3, WINBIO_PURPOSE_ENROLL, S_OK},
        {3, WINBIO_PURPOSE_VERIFY, S_OK},
        {5, WINBIO_PURPOSE_IDENTIFY, S_OK},
        {5, WINBIO_PURPOSE_ENROLL, WINBIO_E_UNSUPPORTED_DATA_FORMAT},
        {5, WINBIO_PURPOSE_VERIFY, S_OK},
        {1, WINBIO_PURPOSE_IDENTIFY, WINBIO_E_UNSUPPORTED_DATA_FORMAT},
        {1, WINBIO_PURPOSE_ENROLL, WINBIO_E_UNSUPPORTED_DATA_FORMAT},
        {1, WINBIO_PURPOSE_VERIFY, S_OK},
        {1, WINBIO_PURPOSE_ENROLL_FOR_IDENTIFICATION, S_OK},
        {2, WINBIO_PURPOSE_IDENTIFY, WINBIO_E_UNSUPPORTED_DATA_FORMAT},
        {4, WINBIO_PURPOSE_ENROLL, WINBIO_E_UNSUPPORTED_DATA_FORMAT},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.frames << " frames, purpose " << static_cast<int>(r.purpose));
        sample_spec spec;
        spec.frames = r.frames;
        std::vector<uint8_t> record = sample_record(spec);
        // The engine is shared by all rows, so the count and the width are cleared here; otherwise
        // an accepted row would leave 1 and 80 behind for the refused row after it.
        e.calls = 0;
        e.context.imageWidth = 0;
        ASSERT_EQ(accept(record, r.purpose), r.expected);
        // The frame count is stored even for a refused sample, unlike the image size checked
        // below, which changes only on acceptance.
        EXPECT_EQ(e.context.NumberOfImages, r.frames) << "counted before the decision";
        EXPECT_EQ(detail, 0u);
        if (r.expected != S_OK) {
            EXPECT_EQ(e.calls, 0) << "refused before the matcher";
            EXPECT_EQ(e.context.imageWidth, 0u) << "the context keeps the last sample's size";
            continue;
        }
        ASSERT_EQ(e.calls, 1);
        EXPECT_EQ(e.seen.data_size, 80u * 64u * r.frames);
        EXPECT_EQ(e.seen.number_of_buffers, r.frames);
        // The matcher reads straight from the caller's record, so the record has to stay alive and
        // unchanged during the call.
        EXPECT_EQ(e.seen.frames, record.data() + kSampleFramesAt) << "the frames in place, not a copy";
        EXPECT_EQ(e.seen.width, 80);
        EXPECT_EQ(e.seen.height, 64);
        EXPECT_EQ(e.seen.horizontal_resolution, 500);
        EXPECT_EQ(e.purpose, r.purpose);
        EXPECT_EQ(e.impression_type, 8);
        EXPECT_EQ(e.context.imageWidth, 80u);
        EXPECT_EQ(e.context.imageHeight, 64u);
        EXPECT_EQ(e.context.verticalResolution, 500u);
    }
}

// Records the driver never sends: each is refused before the matcher, and
// nothing outside the record is read (AddressSanitizer watches the buffer).
TEST_F(SampleAcceptance, MalformedRecordsAreRefused)
{
    // The spec describes a record built with odd values throughout; damage then spoils the
    // finished bytes, for offsets and lengths that a spec does not express.
    struct row {
        const char* what;
        sample_spec spec;
        void (*damage)(std::vector<uint8_t>&);
        HRESULT expected;
    };
    auto none = [](std::vector<uint8_t>&) {};
    // The 2,560 extra bytes are half of a 5,120-byte frame, so the data is no whole number of
    // frames. A zero width or height makes the frame size 0, by which nothing can be divided. The
    // 256 frames of one pixel each take just 256 bytes, so there the count is at fault and not the
    // amount of data. A wrong format owner or type is an argument error, while the other rows are
    // unsupported data.
    const row rows[] = {
        {"half a frame more", {.extra_bytes = 2560}, none, WINBIO_E_UNSUPPORTED_DATA_FORMAT},
        {"zero width", {.width = 0}, none, WINBIO_E_UNSUPPORTED_DATA_FORMAT},
        {"zero height", {.height = 0}, none, WINBIO_E_UNSUPPORTED_DATA_FORMAT},
        {"no frames", {.frames = 0}, none, WINBIO_E_UNSUPPORTED_DATA_FORMAT},
        {"more frames than a sample counts", {.width = 1, .height = 1, .frames = 256}, none,
         WINBIO_E_UNSUPPORTED_DATA_FORMAT},
        {"pixel depth 16", {.pixel_depth = 16}, none, WINBIO_E_UNSUPPORTED_DATA_FORMAT},
        {"compressed", {.compression = 2}, none, WINBIO_E_UNSUPPORTED_DATA_FORMAT},
        {"other format owner", {.owner = 0x31}, none, E_INVALIDARG},
        {"other format type", {.type = 0x402}, none, E_INVALIDARG},
        {"header block beyond the end", {},
         [](std::vector<uint8_t>& r) { put32(r, offsetof(WINBIO_BIR, HeaderBlock.Offset), 0xFFFFFFF0u); },
         WINBIO_E_UNSUPPORTED_DATA_FORMAT},
        {"header block cut by the end", {},
         [](std::vector<uint8_t>& r) {
             // The offset itself lies inside the record, but the header starting there runs past
             // the end; comparing only the offset with the size would let it through.
             put32(r, offsetof(WINBIO_BIR, HeaderBlock.Offset), static_cast<uint32_t>(r.size() - 40));
         },
         WINBIO_E_UNSUPPORTED_DATA_FORMAT},
        // In 32 bits the data size would wrap round to a huge count.
        {"standard block beyond the end", {},
         [](std::vector<uint8_t>& r) { put32(r, offsetof(WINBIO_BIR, StandardDataBlock.Offset), 0xFFFFFFF0u); },
         WINBIO_E_UNSUPPORTED_DATA_FORMAT},
        {"standard block in the last bytes", {},
         [](std::vector<uint8_t>& r) {
             // Again an offset within the record, this time with only 20 bytes left behind it.
             put32(r, offsetof(WINBIO_BIR, StandardDataBlock.Offset), static_cast<uint32_t>(r.size() - 20));
         },
         WINBIO_E_UNSUPPORTED_DATA_FORMAT},
        {"shorter than its head", {}, [](std::vector<uint8_t>& r) { r.resize(20); },
         WINBIO_E_UNSUPPORTED_DATA_FORMAT},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        std::vector<uint8_t> record = sample_record(r.spec);
        r.damage(record);
        // Cutting the record to 20 bytes leaves the old capacity allocated. Shrinking is meant to
        // make the allocation end with the data, so that a read past the end leaves the buffer and
        // is noticed.
        record.shrink_to_fit();
        e.calls = 0;
        // Verification accepts one, three and five frames in the test above, so a refusal there
        // comes from the damage and not from the frame count rule.
        for (WINBIO_BIR_PURPOSE purpose : {WINBIO_PURPOSE_VERIFY, WINBIO_PURPOSE_IDENTIFY, WINBIO_PURPOSE_ENROLL})
            EXPECT_EQ(accept(record, purpose), r.expected) << "purpose " << static_cast<int>(purpose);
        EXPECT_EQ(e.calls, 0);
    }
}

TEST_F(SampleAcceptance, ArgumentsAndContextAreCheckedFirst)
{
    // The record is a good one, so each refusal below comes from the single argument or context
    // field that was spoiled.
    std::vector<uint8_t> record = sample_record({});
    auto* bir = reinterpret_cast<PWINBIO_BIR>(record.data());
    EXPECT_EQ(EngineAdapterAcceptSampleData(nullptr, bir, record.size(), 2, &detail), E_POINTER);
    EXPECT_EQ(EngineAdapterAcceptSampleData(&e.pipeline, nullptr, record.size(), 2, &detail), E_POINTER);
    EXPECT_EQ(EngineAdapterAcceptSampleData(&e.pipeline, bir, record.size(), 2, nullptr), E_POINTER);
    EXPECT_EQ(EngineAdapterAcceptSampleData(&e.pipeline, bir, 0, 2, &detail), E_INVALIDARG);
    EXPECT_EQ(EngineAdapterAcceptSampleData(&e.pipeline, bir, record.size(), WINBIO_NO_PURPOSE_AVAILABLE, &detail),
              E_INVALIDARG);
    // A context with a foreign id counts as a bad argument. The id is put back before the next
    // check, so that the missing matcher is the only fault left.
    e.context.id = CONTEXT_ID + 1;
    EXPECT_EQ(EngineAdapterAcceptSampleData(&e.pipeline, bir, record.size(), 2, &detail), E_INVALIDARG);
    e.context.id = CONTEXT_ID;
    // Without a matcher the arguments are fine but the unit is not ready, hence a device state
    // error instead of E_INVALIDARG.
    e.context.matcherRecord = nullptr;
    EXPECT_EQ(EngineAdapterAcceptSampleData(&e.pipeline, bir, record.size(), 2, &detail),
              WINBIO_E_INVALID_DEVICE_STATE);
    EXPECT_EQ(e.calls, 0);
}

TEST_F(SampleAcceptance, MatcherAnswersMapToResults)
{
    struct row {
        const char* what;
        int32_t status;
        int32_t detail;
        HRESULT expected;
    };
    // A spoof and a bad capture give the same HRESULT, so a caller can tell them apart only by the
    // detail: 0xA00000 | 41 arrives as 0xA00029. The status -1 stands for any value without a
    // mapping of its own.
    const row rows[] = {
        {"accepted", 0, 0, S_OK},
        {"bad capture", ST_BAD_CAPTURE, 7, WINBIO_E_BAD_CAPTURE},
        {"spoof", ST_SPOOF, 0xA00000 | 41, WINBIO_E_BAD_CAPTURE},
        {"anything else is a failure", -1, 0, E_FAIL},
    };
    for (const row& r : rows) {
        std::vector<uint8_t> record = sample_record({});
        e.status = r.status;
        e.detail = r.detail;
        EXPECT_EQ(accept(record, WINBIO_PURPOSE_IDENTIFY), r.expected) << r.what;
        // The detail is handed on unchanged in each row, whatever the result.
        EXPECT_EQ(detail, static_cast<WINBIO_REJECT_DETAIL>(r.detail)) << r.what;
    }
}

TEST_F(SampleAcceptance, PixelDepthRefusalIsAnErrorEvent)
{
    EventLogStart();
    // Entries left by earlier tests would spoil the count below.
    kv_eventlog_reset();
    sample_spec spec;
    spec.pixel_depth = 16;
    std::vector<uint8_t> record = sample_record(spec);
    EXPECT_EQ(accept(record, WINBIO_PURPOSE_IDENTIFY), WINBIO_E_UNSUPPORTED_DATA_FORMAT);
    // Exactly one entry is expected: none would hide the reason for the refusal, and two would
    // mean it was reported twice.
    int errors = 0;
    for (const KvEventRecord& event : kv_eventlog_captured())
        for (const std::string& text : event.strings)
            errors += event.type == EVENTLOG_ERROR_TYPE && text == "Unsupported pixel depth 16";
    EXPECT_EQ(errors, 1);
    EventLogStop();
}

TEST_F(SampleAcceptance, CaptureTimeComesFromTheDriver)
{
    scripted_device device;
    HANDLE handle = device.open();
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    // SetUp prepared the engine without a device, so it is prepared again around the open handle.
    sample_engine_init(&e, handle);
    // The driver's four bytes are little-endian: 0x39, 0x05, 0, 0 is 0x00000539, or 1337.
    device.answer(IOCTL_KIVRELTOUCH_GET_CAPTURE_TIME, {STATUS_SUCCESS, {0x39, 0x05, 0, 0}});
    std::vector<uint8_t> record = sample_record({});
    EXPECT_EQ(accept(record, WINBIO_PURPOSE_IDENTIFY), S_OK);
    EXPECT_EQ(e.seen.capture_time, 1337u);

    // The same record is accepted again. The time seen before was 1337, so the 0 below shows that
    // the old value is not carried over.
    device.answer(IOCTL_KIVRELTOUCH_GET_CAPTURE_TIME, {STATUS_INVALID_DEVICE_REQUEST, {}});
    EXPECT_EQ(accept(record, WINBIO_PURPOSE_IDENTIFY), S_OK) << "a missing capture time is no failure";
    EXPECT_EQ(e.seen.capture_time, 0u);
    CloseHandle(handle);
}

} // namespace
} // namespace adtest
