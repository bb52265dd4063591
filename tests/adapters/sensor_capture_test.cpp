// The sensor adapter's capture slots: start, finish, push to the engine,
// export and cancel, against a scripted device for every answer a driver
// can give and against the driver with a simulated sensor for the cancel.
#include <cstring>

#include "adapter_fixture.h"
#include "common/trace.h"
#include "sample_engine.h"
#include "sample_record.h"

namespace adtest {
namespace {

// Five 4-byte words, as capture_answer writes them: total size, result, sensor status, reject
// detail and record size.
constexpr DWORD kHead = 20; // the capture answer's head before the record

// A capture answer: the head, then `record` (CaptureData.Size may be set
// apart from the bytes that follow).
std::vector<uint8_t> capture_answer(const std::vector<uint8_t>& record, WINBIO_SENSOR_STATUS status,
                                    WINBIO_REJECT_DETAIL reject = 0, HRESULT result = S_OK, int64_t size = -1)
{
    std::vector<uint8_t> a(kHead + record.size());
    // The first word counts the bytes really built, and only the last follows `size`. For a
    // 100-byte record the head says 120 and 100; with size 0 it says 120 and 0 although the record
    // still follows. The signed 64-bit type leaves -1 free to mean "use the real size" next to any
    // DWORD value.
    const DWORD head[5] = {static_cast<DWORD>(a.size()), static_cast<DWORD>(result), status, reject,
                           static_cast<DWORD>(size < 0 ? record.size() : size)};
    memcpy(a.data(), head, sizeof head);
    if (!record.empty())
        memcpy(a.data() + kHead, record.data(), record.size());
    return a;
}

// The 4-byte answer by which a driver announces the buffer size it needs instead of delivering a
// capture.
std::vector<uint8_t> size_word(DWORD size)
{
    std::vector<uint8_t> a(4);
    memcpy(a.data(), &size, 4);
    return a;
}

// Fixture for the capture slots. capture() and push() call them in the order start, finish, push,
// and both leave the reject detail in `detail`. The recording engine stands in for an attached
// one, so a test can see whether a record reached it and from which address.
class SensorCapture : public AdapterTest {
protected:
    // A scripted sensor that is ready, with the sensor adapter attached and
    // the recording engine behind it.
    void start_ready()
    {
        start_scripted();
        scripted->answer(IOCTL_BIOMETRIC_GET_SENSOR_STATUS, {STATUS_SUCCESS, diagnostics(S_OK, WINBIO_SENSOR_READY)});
        attach_engine();
    }
    // The sensor is attached first and `recording` is set last: if attach fails, the ASSERT leaves
    // this helper early and TearDown does not touch an EngineContext that was never set here.
    void attach_engine()
    {
        ASSERT_EQ(SensorAdapterAttach(&pipeline), S_OK);
        sample_engine_init(&engine, pipeline.SensorHandle);
        pipeline.EngineContext = &engine.context;
        recording = true;
    }
    void TearDown() override
    {
        // EngineContext points into a member of this fixture, so it is taken out before the base
        // teardown can treat it as a context made by an engine adapter.
        if (recording)
            pipeline.EngineContext = nullptr; // the recording engine is no attached one
        AdapterTest::TearDown();
    }
    bool recording = false;
    // StartCapture and FinishCapture: the finish result, or the start's failure.
    HRESULT capture(WINBIO_BIR_PURPOSE purpose = WINBIO_PURPOSE_IDENTIFY)
    {
        LPOVERLAPPED overlapped = nullptr;
        HRESULT hr = SensorAdapterStartCapture(&pipeline, purpose, &overlapped);
        if (FAILED(hr)) {
            // A failed start must not hand out an OVERLAPPED, since no request is running that a
            // caller could wait for.
            EXPECT_EQ(overlapped, nullptr);
            return hr;
        }
        // The caller gets the context's own OVERLAPPED and no copy; cancel and detach act on the
        // same one.
        EXPECT_EQ(overlapped, &pipeline.SensorContext->Overlapped);
        // 99 is a value no answer here uses, so a 0 seen afterwards was written by FinishCapture.
        // When the start fails, `detail` keeps its earlier value.
        detail = 99;
        return SensorAdapterFinishCapture(&pipeline, &detail);
    }
    // Size queries use the same code as captures and are therefore counted too; an output length
    // of 4 tells them apart. The list covers the whole test, so later checks compare against an
    // earlier count.
    std::vector<seen_request> captures()
    {
        std::vector<seen_request> out;
        for (const seen_request& r : scripted->requests())
            if (r.code == IOCTL_BIOMETRIC_CAPTURE_DATA)
                out.push_back(r);
        return out;
    }
    HRESULT push(WINBIO_BIR_PURPOSE purpose = WINBIO_PURPOSE_IDENTIFY)
    {
        detail = 99;
        return SensorAdapterPushDataToEngine(&pipeline, purpose, 0, &detail);
    }
    sample_engine engine;
    WINBIO_REJECT_DETAIL detail = 0;
};

TEST_F(SensorCapture, FirstCaptureAsksTheSizeLaterOnesDoNot)
{
    start_ready();
    const std::vector<uint8_t> record = sample_record({});
    // One scripted answer serves both requests. The size query has room for 4 bytes and so
    // receives only the first word, the total size, which is just the buffer size the capture then
    // needs.
    scripted->answer(IOCTL_BIOMETRIC_CAPTURE_DATA, {STATUS_SUCCESS, capture_answer(record, WINBIO_SENSOR_ACCEPT)});
    ASSERT_EQ(capture(), S_OK);
    EXPECT_EQ(detail, 0u);
    std::vector<seen_request> seen = captures();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].output_length, 4u) << "the size query";
    const DWORD needed = kHead + static_cast<DWORD>(record.size());
    EXPECT_EQ(seen[1].output_length, needed);
    EXPECT_EQ(pipeline.SensorContext->CaptureBufferSize, needed);
    // The parameters: size, purpose, ANSI INCITS 381 (the engine's own
    // choice, not listed by this sensor), raw data.
    ASSERT_EQ(seen[1].in.size(), 32u);
    EXPECT_EQ(seen[1].in[0], 32);
    EXPECT_EQ(seen[1].in[4], WINBIO_PURPOSE_IDENTIFY);
    // The 16-bit fields are put together from two bytes, low byte first: 1 and 4 give 1 | 4 << 8 =
    // 0x0401.
    EXPECT_EQ(seen[1].in[6] | seen[1].in[7] << 8, WINBIO_ANSI_381_FORMAT_OWNER);
    EXPECT_EQ(seen[1].in[8] | seen[1].in[9] << 8, WINBIO_ANSI_381_FORMAT_TYPE);
    EXPECT_EQ(seen[1].in[28], WINBIO_DATA_FLAG_RAW);

    ASSERT_EQ(push(), S_OK);
    ASSERT_EQ(engine.calls, 1);
    // Comparing addresses and not contents proves that no copy was made. The engine therefore
    // reads memory that the next capture overwrites.
    EXPECT_EQ(engine.seen.frames,
              reinterpret_cast<uint8_t*>(pipeline.SensorContext->CaptureBuffer) + kHead + kSampleFramesAt)
        << "the engine gets the buffer itself";
    EXPECT_EQ(engine.seen.number_of_buffers, 3);

    PWINBIO_BIR copy = nullptr;
    SIZE_T copy_size = 0;
    // Export still works after the push, so pushing does not use the capture up. It returns the
    // record without the 20-byte head, in memory of its own that the caller frees with pt_free.
    ASSERT_EQ(SensorAdapterExportSensorData(&pipeline, &copy, &copy_size), S_OK);
    ASSERT_EQ(copy_size, record.size());
    EXPECT_EQ(memcmp(copy, record.data(), record.size()), 0);
    pt_free(copy);

    ASSERT_EQ(capture(WINBIO_PURPOSE_ENROLL), S_OK);
    seen = captures();
    // The first capture took two requests, the size query and the capture. The third is the second
    // capture alone, since the buffer is already there.
    ASSERT_EQ(seen.size(), 3u) << "one request for the second capture";
    EXPECT_EQ(seen[2].output_length, needed);
    EXPECT_EQ(seen[2].in[4], WINBIO_PURPOSE_ENROLL);
}

TEST_F(SensorCapture, BufferSizes)
{
    start_ready();
    // A size answer below 24 still gives a 24-byte buffer.
    scripted->answer(IOCTL_BIOMETRIC_CAPTURE_DATA, {STATUS_SUCCESS, size_word(8)});
    // The 8 answers the size query and is raised to 24. The capture then gets the same 4-byte
    // answer, which is too short for a head, and 8 does not call for a larger buffer.
    EXPECT_EQ(capture(), WINBIO_E_BAD_CAPTURE) << "the capture itself came back with 4 bytes";
    EXPECT_EQ(pipeline.SensorContext->CaptureBufferSize, 24u);

    // A 4-byte answer: a bad capture with detail 0 and a buffer of the
    // announced size, used by the next capture without a size query.
    scripted->answer(IOCTL_BIOMETRIC_CAPTURE_DATA, {STATUS_SUCCESS, size_word(30000)});
    // A buffer exists now, so no size query is sent and the 4-byte answer arrives in
    // FinishCapture, which replaces the buffer there.
    EXPECT_EQ(capture(), WINBIO_E_BAD_CAPTURE);
    EXPECT_EQ(detail, 0u);
    EXPECT_EQ(pipeline.SensorContext->CaptureBufferSize, 30000u);
    EXPECT_EQ(push(), WINBIO_E_BAD_CAPTURE) << "the new buffer holds no capture";
    EXPECT_EQ(detail, 0u);
    const size_t before = captures().size();
    const std::vector<uint8_t> record = sample_record({});
    scripted->answer(IOCTL_BIOMETRIC_CAPTURE_DATA, {STATUS_SUCCESS, capture_answer(record, WINBIO_SENSOR_ACCEPT)});
    EXPECT_EQ(capture(), S_OK);
    ASSERT_EQ(captures().size(), before + 1);
    // The whole 30000 bytes are offered even though the record needs fewer: a buffer that is large
    // enough is not shrunk.
    EXPECT_EQ(captures().back().output_length, 30000u);

    // A driver that asks for more than any capture needs is refused, and the
    // buffer stays as it was.
    scripted->answer(IOCTL_BIOMETRIC_CAPTURE_DATA, {STATUS_SUCCESS, size_word(0x7FFFFFF0u)});
    // This time the size is refused in FinishCapture, because a buffer already exists and start
    // sends no size query. The accepted capture from before must not be pushed either, although
    // the buffer itself is kept.
    EXPECT_EQ(capture(), WINBIO_E_INVALID_DEVICE_STATE);
    EXPECT_EQ(pipeline.SensorContext->CaptureBufferSize, 30000u);
    EXPECT_EQ(push(), WINBIO_E_NO_CAPTURE_DATA);
}

TEST_F(SensorCapture, OversizedFirstSizeAnswerMakesNoBuffer)
{
    start_ready();
    scripted->answer(IOCTL_BIOMETRIC_CAPTURE_DATA, {STATUS_SUCCESS, size_word(0xFFFFFFFFu)});
    // With no buffer yet, the refusal comes from StartCapture itself. Pointer and size stay null
    // and 0 together, so the context never claims a size without memory behind it.
    EXPECT_EQ(capture(), WINBIO_E_INVALID_DEVICE_STATE);
    EXPECT_EQ(pipeline.SensorContext->CaptureBuffer, nullptr);
    EXPECT_EQ(pipeline.SensorContext->CaptureBufferSize, 0u);
    EXPECT_EQ(captures().size(), 1u) << "no capture after the refused size";
}

// A record size the answer does not hold (beyond the bytes returned or the
// buffer) is no capture, whatever the sensor status: nothing reaches the
// engine or an export (the buffer still holds the last capture's bytes).
TEST_F(SensorCapture, ReportedSizeIsCheckedAgainstTheAnswer)
{
    start_ready();
    const std::vector<uint8_t> record = sample_record({});
    const DWORD buffer = kHead + static_cast<DWORD>(record.size());
    struct row {
        const char* what;
        WINBIO_SENSOR_STATUS status;
        // Record size written into the head, independent of how many bytes follow.
        int64_t reported;
        size_t sent; // bytes of the record actually returned
        HRESULT finish;
        HRESULT push;
    };
    // The second row is the tightest case: the buffer holds the head and the record exactly, so
    // buffer - kHead + 1 is one byte more than fits. A rejected answer is checked in the same way.
    // For busy the sensor status decides first, which is why finish reports the busy device and
    // push finds no data at all.
    const row rows[] = {
        {"beyond the buffer", WINBIO_SENSOR_ACCEPT, 0x7FFFFFFF, record.size(), WINBIO_E_BAD_CAPTURE,
         WINBIO_E_BAD_CAPTURE},
        {"one byte beyond the buffer", WINBIO_SENSOR_ACCEPT, buffer - kHead + 1, record.size(), WINBIO_E_BAD_CAPTURE,
         WINBIO_E_BAD_CAPTURE},
        {"beyond the bytes returned", WINBIO_SENSOR_ACCEPT, static_cast<int64_t>(record.size()), record.size() / 2,
         WINBIO_E_BAD_CAPTURE, WINBIO_E_BAD_CAPTURE},
        {"rejected, beyond the bytes returned", WINBIO_SENSOR_REJECT, static_cast<int64_t>(record.size()),
         record.size() / 2, WINBIO_E_BAD_CAPTURE, WINBIO_E_BAD_CAPTURE},
        {"busy, beyond the bytes returned", WINBIO_SENSOR_BUSY, static_cast<int64_t>(record.size()), 0,
         WINBIO_E_DEVICE_BUSY, WINBIO_E_NO_CAPTURE_DATA},
    };
    // This first capture makes the buffer exactly as large as head plus record, the size the rows
    // rely on, and gets the size query out of the way.
    scripted->answer(IOCTL_BIOMETRIC_CAPTURE_DATA, {STATUS_SUCCESS, capture_answer(record, WINBIO_SENSOR_ACCEPT)});
    ASSERT_EQ(capture(), S_OK) << "sizes the buffer";
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        // The last capture's record fills the buffer before each row.
        scripted->answer(IOCTL_BIOMETRIC_CAPTURE_DATA, {STATUS_SUCCESS, capture_answer(record, WINBIO_SENSOR_ACCEPT)});
        ASSERT_EQ(capture(), S_OK);
        std::vector<uint8_t> answer = capture_answer(record, r.status, 0, S_OK, r.reported);
        // The answer is built whole and then cut, so its head still describes the full record. For
        // a 100-byte record with half sent, the head says 120 while 70 bytes come back.
        answer.resize(kHead + r.sent);
        scripted->answer(IOCTL_BIOMETRIC_CAPTURE_DATA, {STATUS_SUCCESS, answer});
        engine.calls = 0;
        EXPECT_EQ(capture(), r.finish);
        EXPECT_EQ(push(), r.push);
        EXPECT_EQ(engine.calls, 0);
        PWINBIO_BIR copy = nullptr;
        SIZE_T copy_size = 0;
        // Export has a single answer for an unusable capture, even in the rows where push reports
        // a bad one.
        EXPECT_EQ(SensorAdapterExportSensorData(&pipeline, &copy, &copy_size), WINBIO_E_NO_CAPTURE_DATA);
        EXPECT_EQ(copy, nullptr);
        pt_free(copy);
    }
}

// The driver's answers as FinishCapture and PushDataToEngine report them.
TEST_F(SensorCapture, DriverOutcomesMapToResults)
{
    start_ready();
    const std::vector<uint8_t> record = sample_record({});
    struct row {
        const char* what;
        std::vector<uint8_t> answer;
        HRESULT finish;
        WINBIO_REJECT_DETAIL detail;
        HRESULT push;
    };
    // Finish and push judge separately. An accepted record with result E_FAIL makes finish fail
    // and is still pushed, while an accepted but empty one finishes with S_OK and leaves push
    // without data. A reject detail such as 5 comes back from both slots.
    const row rows[] = {
        {"accepted", capture_answer(record, WINBIO_SENSOR_ACCEPT), S_OK, 0, S_OK},
        {"accepted, the driver's result kept", capture_answer(record, WINBIO_SENSOR_ACCEPT, 0, E_FAIL), E_FAIL, 0,
         S_OK},
        {"rejected", capture_answer(record, WINBIO_SENSOR_REJECT, 5), WINBIO_E_BAD_CAPTURE, 5, WINBIO_E_BAD_CAPTURE},
        {"busy", capture_answer(record, WINBIO_SENSOR_BUSY), WINBIO_E_DEVICE_BUSY, 0, WINBIO_E_NO_CAPTURE_DATA},
        {"failure", capture_answer(record, WINBIO_SENSOR_FAILURE), WINBIO_E_INVALID_DEVICE_STATE, 0,
         WINBIO_E_NO_CAPTURE_DATA},
        {"status 0", capture_answer(record, 0), WINBIO_E_INVALID_DEVICE_STATE, 0, WINBIO_E_NO_CAPTURE_DATA},
        {"accepted but empty", capture_answer(record, WINBIO_SENSOR_ACCEPT, 0, S_OK, 0), S_OK, 0,
         WINBIO_E_NO_CAPTURE_DATA},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        scripted->answer(IOCTL_BIOMETRIC_CAPTURE_DATA, {STATUS_SUCCESS, r.answer});
        EXPECT_EQ(capture(), r.finish);
        // capture() sets the detail to 99 beforehand, so the rows expecting 0 also show that
        // FinishCapture writes it when the device is busy or failing.
        EXPECT_EQ(detail, r.detail);
        EXPECT_EQ(push(), r.push);
        // The detail after a push is only compared for bad captures; for the other results this
        // test fixes nothing about it.
        if (r.push == WINBIO_E_BAD_CAPTURE) {
            EXPECT_EQ(detail, r.detail);
        }
    }
}

// The sensor's status before a capture, and a capture the driver refuses.
TEST_F(SensorCapture, StartRefusals)
{
    // Does not use start_ready, because each row scripts a sensor status of its own before
    // attempting a capture.
    start_scripted();
    attach_engine();
    struct row {
        const char* what;
        WINBIO_SENSOR_STATUS status;
        HRESULT expected;
    };
    const row rows[] = {
        {"busy", WINBIO_SENSOR_BUSY, WINBIO_E_DEVICE_BUSY},
        {"not calibrated, before and after calibration", WINBIO_SENSOR_NOT_CALIBRATED,
         WINBIO_E_INVALID_DEVICE_STATE},
        {"failure", WINBIO_SENSOR_FAILURE, WINBIO_E_INVALID_DEVICE_STATE},
        {"status 0", 0, WINBIO_E_INVALID_DEVICE_STATE},
    };
    for (const row& r : rows) {
        scripted->answer(IOCTL_BIOMETRIC_GET_SENSOR_STATUS, {STATUS_SUCCESS, diagnostics(S_OK, r.status)});
        EXPECT_EQ(capture(), r.expected) << r.what;
    }
    // Only the row with the uncalibrated sensor may ask for a calibration, and only once: if the
    // status is unchanged afterwards, the start gives up instead of trying again.
    size_t calibrations = 0;
    for (const seen_request& seen : scripted->requests())
        calibrations += seen.code == IOCTL_BIOMETRIC_CALIBRATE;
    EXPECT_EQ(calibrations, 1u);
    EXPECT_TRUE(captures().empty());

    // The 1 is only a non-null filler. The address passed in is valid, so E_POINTER here comes
    // from the purpose.
    LPOVERLAPPED overlapped = reinterpret_cast<LPOVERLAPPED>(1);
    EXPECT_EQ(SensorAdapterStartCapture(&pipeline, WINBIO_NO_PURPOSE_AVAILABLE, &overlapped), E_POINTER);
    // The six are all from the rows above: one status query each for busy, failure and status 0,
    // and three for the uncalibrated sensor, namely status, calibration and status again.
    EXPECT_EQ(scripted->requests().size(), 6u) << "purpose 0 sends nothing";

    // The sensor has to be ready for the start to get past the status check. No buffer was made in
    // the rows above, so the first capture request is still the size query.
    scripted->answer(IOCTL_BIOMETRIC_GET_SENSOR_STATUS, {STATUS_SUCCESS, diagnostics(S_OK, WINBIO_SENSOR_READY)});
    scripted->answer(IOCTL_BIOMETRIC_CAPTURE_DATA, {STATUS_INVALID_DEVICE_REQUEST, {}});
    EXPECT_EQ(capture(), HRESULT_FROM_WIN32(ERROR_INVALID_FUNCTION)) << "the size query refused";
}

TEST_F(SensorCapture, CancelEndsAPendingCapture)
{
    start_ready();
    EXPECT_EQ(SensorAdapterCancel(&pipeline), HRESULT_FROM_WIN32(ERROR_NOT_FOUND)) << "nothing pending";
    const std::vector<uint8_t> record = sample_record({});
    scripted->answer(IOCTL_BIOMETRIC_CAPTURE_DATA, {STATUS_SUCCESS, capture_answer(record, WINBIO_SENSOR_ACCEPT)});
    // It also makes the buffer. Without it, the request held below would be the size query inside
    // StartCapture and not the capture.
    ASSERT_EQ(capture(), S_OK) << "an earlier capture, left in the buffer";
    scripted->hold(IOCTL_BIOMETRIC_CAPTURE_DATA);
    LPOVERLAPPED overlapped = nullptr;
    ASSERT_EQ(SensorAdapterStartCapture(&pipeline, WINBIO_PURPOSE_IDENTIFY, &overlapped), S_OK);
    ASSERT_NE(overlapped, nullptr);
    const ULONG size = pipeline.SensorContext->CaptureBufferSize;
    // The short wait shows that the request is really held; had it already completed, cancel would
    // find nothing to end.
    EXPECT_EQ(WaitForSingleObject(overlapped->hEvent, 50), static_cast<DWORD>(WAIT_TIMEOUT)) << "pending";
    EXPECT_EQ(SensorAdapterCancel(&pipeline), S_OK);
    // Cancel only asks for the end of the request. FinishCapture is still needed to collect the
    // outcome, and reports it as WINBIO_E_CANCELED.
    EXPECT_EQ(SensorAdapterFinishCapture(&pipeline, &detail), WINBIO_E_CANCELED);
    EXPECT_EQ(pipeline.SensorContext->CaptureBufferSize, size) << "the buffer keeps its size";
    EXPECT_EQ(push(), WINBIO_E_NO_CAPTURE_DATA) << "the earlier capture is not pushed again";
    EXPECT_EQ(engine.calls, 0);
}

// The first half runs without a context. A null output pointer gives E_POINTER even then, so
// pointers are checked before the attached state.
TEST_F(SensorCapture, SlotsCheckPipelineAndContext)
{
    WINBIO_REJECT_DETAIL reject = 0;
    LPOVERLAPPED overlapped = nullptr;
    PWINBIO_BIR bir = nullptr;
    SIZE_T size = 0;
    EXPECT_EQ(SensorAdapterStartCapture(nullptr, WINBIO_PURPOSE_IDENTIFY, &overlapped), E_POINTER);
    EXPECT_EQ(SensorAdapterStartCapture(&pipeline, WINBIO_PURPOSE_IDENTIFY, nullptr), E_POINTER);
    EXPECT_EQ(SensorAdapterStartCapture(&pipeline, WINBIO_PURPOSE_IDENTIFY, &overlapped),
              WINBIO_E_INVALID_DEVICE_STATE);
    EXPECT_EQ(SensorAdapterFinishCapture(&pipeline, nullptr), E_POINTER);
    EXPECT_EQ(SensorAdapterFinishCapture(&pipeline, &reject), WINBIO_E_INVALID_DEVICE_STATE);
    EXPECT_EQ(SensorAdapterPushDataToEngine(&pipeline, 2, 0, nullptr), E_POINTER);
    EXPECT_EQ(SensorAdapterPushDataToEngine(&pipeline, 2, 0, &reject), WINBIO_E_INVALID_DEVICE_STATE);
    EXPECT_EQ(SensorAdapterExportSensorData(&pipeline, &bir, nullptr), E_POINTER);
    EXPECT_EQ(SensorAdapterExportSensorData(&pipeline, &bir, &size), WINBIO_E_INVALID_DEVICE_STATE);
    EXPECT_EQ(SensorAdapterCancel(&pipeline), E_POINTER) << "no context";

    // Now the context exists but nothing has been captured, which is a different answer from being
    // unattached: WINBIO_E_NO_CAPTURE_DATA.
    start_ready();
    EXPECT_EQ(SensorAdapterPushDataToEngine(&pipeline, 2, 0, &reject), WINBIO_E_NO_CAPTURE_DATA);
    EXPECT_EQ(SensorAdapterExportSensorData(&pipeline, &bir, &size), WINBIO_E_NO_CAPTURE_DATA);
}

} // namespace
} // namespace adtest
