// The sensor adapter's attach, detach, status, reset, mode, indicator and
// control-unit slots, against the driver with a simulated sensor and
// against a scripted device for the answers the driver does not give.
#include "adapter_fixture.h"
#include "common/trace.h"

namespace adtest {
namespace {

// The driver completes the indicator codes with E_NOTIMPL, a status that
// carries no Win32 error: the call fails with the platform's error for it.
const HRESULT kIndicatorRefused = HRESULT_FROM_WIN32(RtlNtStatusToDosError(E_NOTIMPL));

using SensorAdapter = AdapterTest;

// Follows one pipeline through its whole life, where pipeline.SensorContext is the only sign of
// being attached: null before attach, set by it, null again after detach. A null pipeline gives
// E_POINTER, while a pipeline in the wrong state gives WINBIO_E_INVALID_DEVICE_STATE.
TEST_F(SensorAdapter, AttachMakesOneContextAndDetachReleasesIt)
{
    start_sensor();
    EXPECT_EQ(SensorAdapterAttach(nullptr), E_POINTER);
    ASSERT_EQ(SensorAdapterAttach(&pipeline), S_OK);
    SensorContext* first = pipeline.SensorContext;
    ASSERT_NE(first, nullptr);
    EXPECT_NE(first->AttributesBuffer, nullptr);
    EXPECT_EQ(first->AttributesBufferSize, SENSOR_ATTRIBUTES_BUFFER_SIZE);
    // Attach makes no capture buffer, because its size is not known until the first capture asks
    // the driver for it.
    EXPECT_EQ(first->CaptureBuffer, nullptr);
    EXPECT_EQ(first->CaptureBufferSize, 0u);
    EXPECT_NE(first->Overlapped.hEvent, nullptr);
    // A wait of 0 only polls: WAIT_TIMEOUT shows that the event is a valid handle and starts
    // unsignalled, so a later wait on it cannot end before a request does.
    EXPECT_EQ(WaitForSingleObject(first->Overlapped.hEvent, 0), static_cast<DWORD>(WAIT_TIMEOUT));

    EXPECT_EQ(SensorAdapterAttach(&pipeline), WINBIO_E_INVALID_DEVICE_STATE);
    EXPECT_EQ(pipeline.SensorContext, first) << "the first context stays";

    // Detach right after attach: the cancel finds nothing, detach succeeds.
    EXPECT_EQ(SensorAdapterDetach(&pipeline), S_OK);
    EXPECT_EQ(pipeline.SensorContext, nullptr);
    EXPECT_EQ(SensorAdapterDetach(&pipeline), WINBIO_E_INVALID_DEVICE_STATE);
    EXPECT_EQ(SensorAdapterDetach(nullptr), E_POINTER);
}

// Detach cannot cancel requests without a handle, so it refuses and keeps the context. Freeing the
// buffers anyway could leave a pending request writing into released memory.
TEST_F(SensorAdapter, DetachNeedsTheSensorHandle)
{
    start_sensor();
    ASSERT_EQ(SensorAdapterAttach(&pipeline), S_OK);
    HANDLE handle = pipeline.SensorHandle;
    // Both handle values that stand for no device are tried. The cast gives the list one element
    // type, without which the loop would not compile.
    for (HANDLE bad : {INVALID_HANDLE_VALUE, static_cast<HANDLE>(nullptr)}) {
        pipeline.SensorHandle = bad;
        EXPECT_EQ(SensorAdapterDetach(&pipeline), WINBIO_E_INVALID_DEVICE_STATE);
        EXPECT_NE(pipeline.SensorContext, nullptr) << "the context stays";
    }
    // The context is still attached here, and detach only accepts it with a usable handle, so the
    // real one goes back before the test ends.
    pipeline.SensorHandle = handle;
}

// Each slot's result against the driver, as the framework sees it.
TEST_F(SensorAdapter, SlotsAgainstTheDriver)
{
    start_sensor();
    ASSERT_EQ(SensorAdapterAttach(&pipeline), S_OK);

    WINBIO_SENSOR_STATUS status = 0;
    EXPECT_EQ(SensorAdapterQueryStatus(&pipeline, &status), S_OK);
    EXPECT_EQ(status, WINBIO_SENSOR_READY);

    // The log is emptied first so that a reset command found below comes from this call and not
    // from starting or attaching.
    sensor_clear_log(simulated());
    EXPECT_EQ(SensorAdapterReset(&pipeline), S_OK);
    const std::vector<uint8_t> commands = sensor_commands(simulated());
    EXPECT_NE(std::find(commands.begin(), commands.end(), SENSOR_CMD_RESET), commands.end())
        << "the driver reset the sensor";

    EXPECT_EQ(SensorAdapterSetMode(&pipeline, 2), S_OK);
    EXPECT_EQ(pipeline.SensorContext->SensorMode, 2u);

    // The result alone does not tell whether the driver took the indicator: the slot also returns
    // E_NOTIMPL when the value is kept, as IndicatorIsKeptOnlyWhenTheDriverTakesIt shows. Only the
    // context's IndicatorStatus tells the two apart.
    EXPECT_EQ(SensorAdapterSetIndicatorStatus(&pipeline, 1), E_NOTIMPL);
    EXPECT_EQ(pipeline.SensorContext->IndicatorStatus, 0u) << "the driver refused it: not kept";
    WINBIO_INDICATOR_STATUS indicator = 7;
    // Unlike the set slot, the get slot passes on the error of the failed call, and the 7 put in
    // beforehand shows that the output is left alone.
    EXPECT_EQ(SensorAdapterGetIndicatorStatus(&pipeline, &indicator), kIndicatorRefused);
    EXPECT_EQ(indicator, 7u) << "never written";

    EXPECT_EQ(SensorAdapterClearContext(&pipeline), S_OK);
    // Cancel reports that there was nothing to cancel, whereas detach meets the same condition and
    // still succeeds.
    EXPECT_EQ(SensorAdapterCancel(&pipeline), HRESULT_FROM_WIN32(ERROR_NOT_FOUND)) << "nothing pending";
}

// The legacy codes reach the driver, which refuses them; any other code
// is refused before it is sent.
TEST_F(SensorAdapter, ControlUnitPassesOnlyItsLegacyCode)
{
    start_sensor();
    ASSERT_EQ(SensorAdapterAttach(&pipeline), S_OK);
    UCHAR send[4] = {1, 2, 3, 4}, receive[4] = {};
    struct row {
        const char* what;
        PIBIO_SENSOR_CONTROL_UNIT_FN slot;
        ULONG code;
        HRESULT expected;
        // Win32 error expected in the operation status: ERROR_INVALID_FUNCTION when the driver
        // refused the code, 0 when the adapter stopped it before sending.
        ULONG operation_status;
    };
    // The two legacy codes are tried on both slots: 5566 gets through only on ControlUnit and 7788
    // only on ControlUnitPrivileged. Swapped, each ends in WINBIO_E_INVALID_CONTROL_CODE, so the
    // result tells whether the driver was reached.
    const row rows[] = {
        {"5566 to ControlUnit", SensorAdapterControlUnit, 5566, HRESULT_FROM_WIN32(ERROR_INVALID_FUNCTION),
         ERROR_INVALID_FUNCTION},
        {"7788 to ControlUnitPrivileged", SensorAdapterControlUnitPrivileged, 7788,
         HRESULT_FROM_WIN32(ERROR_INVALID_FUNCTION), ERROR_INVALID_FUNCTION},
        {"7788 to ControlUnit", SensorAdapterControlUnit, 7788, WINBIO_E_INVALID_CONTROL_CODE, 0},
        {"5566 to ControlUnitPrivileged", SensorAdapterControlUnitPrivileged, 5566, WINBIO_E_INVALID_CONTROL_CODE, 0},
        {"a private code", SensorAdapterControlUnit, IOCTL_KIVRELTOUCH_CRYPT_KEY_EXCHANGE,
         WINBIO_E_INVALID_CONTROL_CODE, 0},
    };
    for (const row& r : rows) {
        SIZE_T received = 99;
        // Starts at 0 for each row, so that an error left by an earlier row cannot show up in a
        // row that expects 0.
        ULONG operation = 0;
        EXPECT_EQ(r.slot(&pipeline, r.code, send, sizeof send, receive, sizeof receive, &received, &operation),
                  r.expected)
            << r.what;
        EXPECT_EQ(operation, r.operation_status) << r.what;
    }
    SIZE_T received = 0;
    ULONG operation = 0;
    // Code 5566 would otherwise reach the driver and fail with ERROR_INVALID_FUNCTION, so
    // E_POINTER proves that the pointers are checked before anything is sent.
    EXPECT_EQ(SensorAdapterControlUnit(&pipeline, 5566, send, 4, nullptr, 4, &received, &operation), E_POINTER);
    EXPECT_EQ(SensorAdapterControlUnit(&pipeline, 5566, send, 4, receive, 4, nullptr, &operation), E_POINTER);
}

TEST_F(SensorAdapter, SlotsRefuseAnUnattachedUnit)
{
    start_sensor();
    WINBIO_SENSOR_STATUS status = 0;
    WINBIO_INDICATOR_STATUS indicator = 0;
    UCHAR buffer[4] = {};
    SIZE_T received = 0;
    ULONG operation = 0;
    EXPECT_EQ(SensorAdapterQueryStatus(&pipeline, &status), WINBIO_E_INVALID_DEVICE_STATE);
    EXPECT_EQ(SensorAdapterReset(&pipeline), WINBIO_E_INVALID_DEVICE_STATE);
    EXPECT_EQ(SensorAdapterSetMode(&pipeline, 1), WINBIO_E_INVALID_DEVICE_STATE);
    EXPECT_EQ(SensorAdapterSetIndicatorStatus(&pipeline, 1), WINBIO_E_INVALID_DEVICE_STATE);
    EXPECT_EQ(SensorAdapterGetIndicatorStatus(&pipeline, &indicator), WINBIO_E_INVALID_DEVICE_STATE);
    EXPECT_EQ(SensorAdapterControlUnit(&pipeline, 5566, buffer, 4, buffer, 4, &received, &operation),
              WINBIO_E_INVALID_DEVICE_STATE);
    // Cancel differs from the other slots here: a missing context is E_POINTER. With a context but
    // no usable handle, as further down, it answers WINBIO_E_INVALID_DEVICE_STATE like the rest.
    EXPECT_EQ(SensorAdapterCancel(&pipeline), E_POINTER);
    ASSERT_EQ(SensorAdapterAttach(&pipeline), S_OK);
    HANDLE handle = pipeline.SensorHandle;
    // Second half of the check: the context now exists, so the refusals below can only come from
    // the handle.
    pipeline.SensorHandle = INVALID_HANDLE_VALUE;
    EXPECT_EQ(SensorAdapterQueryStatus(&pipeline, &status), WINBIO_E_INVALID_DEVICE_STATE);
    EXPECT_EQ(SensorAdapterCancel(&pipeline), WINBIO_E_INVALID_DEVICE_STATE);
    pipeline.SensorHandle = handle;
}

// ---- Answers only a scripted device gives -----------------------------------------------------

TEST_F(SensorAdapter, StatusAndResetPassOnTheDriversAnswer)
{
    start_scripted();
    ASSERT_EQ(SensorAdapterAttach(&pipeline), S_OK);
    struct row {
        const char* what;
        scripted_answer answer;
        HRESULT expected;
        WINBIO_SENSOR_STATUS status; // what the caller's status holds afterwards (it starts at 99)
    };
    // The short answer claims 20 bytes in its first word but brings only 8, so the length that
    // counts is the number of bytes returned. In the last row the error is 0, and
    // HRESULT_FROM_WIN32(0) is S_OK: passed on as it is, the failure would look like success,
    // hence E_FAIL.
    const row rows[] = {
        {"ready", {STATUS_SUCCESS, diagnostics(S_OK, WINBIO_SENSOR_READY)}, S_OK, WINBIO_SENSOR_READY},
        {"a failing answer is the result", {STATUS_SUCCESS, diagnostics(WINBIO_E_DEVICE_BUSY, WINBIO_SENSOR_BUSY)},
         WINBIO_E_DEVICE_BUSY, WINBIO_SENSOR_BUSY},
        {"too short to hold a status", {STATUS_SUCCESS, {20, 0, 0, 0, 0, 0, 0, 0}}, E_FAIL, 99},
        {"the call fails", {STATUS_INVALID_DEVICE_REQUEST, {}}, HRESULT_FROM_WIN32(ERROR_INVALID_FUNCTION), 99},
        // A failed call whose error is 0 is a failure all the same.
        {"the call fails without an error", {static_cast<NTSTATUS>(0x80070000), {}}, E_FAIL, 99},
    };
    for (const row& r : rows) {
        scripted->answer(IOCTL_BIOMETRIC_GET_SENSOR_STATUS, r.answer);
        WINBIO_SENSOR_STATUS status = 99;
        EXPECT_EQ(SensorAdapterQueryStatus(&pipeline, &status), r.expected) << r.what;
        EXPECT_EQ(status, r.status) << r.what;
    }

    // Here the call itself succeeds and the failure sits inside the payload; reset has to return
    // the payload's result and not the success of the call.
    WINBIO_BLANK_PAYLOAD blank{sizeof(WINBIO_BLANK_PAYLOAD), static_cast<HRESULT>(0x80098010)};
    const auto* bytes = reinterpret_cast<const uint8_t*>(&blank);
    scripted->answer(IOCTL_BIOMETRIC_RESET, {STATUS_SUCCESS, std::vector<uint8_t>(bytes, bytes + sizeof blank)});
    EXPECT_EQ(SensorAdapterReset(&pipeline), static_cast<HRESULT>(0x80098010));
    scripted->answer(IOCTL_BIOMETRIC_RESET, {static_cast<NTSTATUS>(0x80070000), {}});
    EXPECT_EQ(SensorAdapterReset(&pipeline), E_FAIL);
}

TEST_F(SensorAdapter, IndicatorIsKeptOnlyWhenTheDriverTakesIt)
{
    start_scripted();
    ASSERT_EQ(SensorAdapterAttach(&pipeline), S_OK);
    EXPECT_EQ(SensorAdapterSetIndicatorStatus(&pipeline, 3), E_NOTIMPL);
    // The value is kept although the slot returned E_NOTIMPL, so a caller cannot take that result
    // to mean that nothing changed.
    EXPECT_EQ(pipeline.SensorContext->IndicatorStatus, 3u);
    const std::vector<seen_request> seen = scripted->requests();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().code, IOCTL_BIOMETRIC_SET_INDICATOR);
    // The indicator travels as a 4-byte little-endian word, so 3 is sent as 3, 0, 0, 0.
    EXPECT_EQ(seen.back().in, (std::vector<uint8_t>{3, 0, 0, 0}));
    WINBIO_INDICATOR_STATUS indicator = 9;
    EXPECT_EQ(SensorAdapterGetIndicatorStatus(&pipeline, &indicator), E_NOTIMPL) << "answered, but not passed on";
    EXPECT_EQ(indicator, 9u);
}

// Detach cancels a request still pending on the context's OVERLAPPED and
// frees the buffers only once it has ended (the device may take its time).
TEST_F(SensorAdapter, DetachWaitsForTheCancelledRequest)
{
    start_scripted();
    ASSERT_EQ(SensorAdapterAttach(&pipeline), S_OK);
    SensorContext* context = pipeline.SensorContext;
    scripted->answer(IOCTL_BIOMETRIC_CAPTURE_DATA, {STATUS_SUCCESS, {}, true, 200});
    // The test builds the capture buffer itself instead of going through StartCapture. It comes
    // from pt_malloc and is owned by the context from here on, so detach releases it and the test
    // must not.
    context->CaptureBufferSize = 64;
    context->CaptureBuffer = static_cast<PWINBIO_CAPTURE_DATA>(pt_malloc(context->CaptureBufferSize));
    WINBIO_CAPTURE_PARAMETERS parameters{};
    // The request uses the context's own OVERLAPPED, the one detach cancels and waits on. It has
    // to be pending at this point, or detach would have nothing to wait for and the test would
    // prove nothing.
    ASSERT_FALSE(DeviceIoControl(pipeline.SensorHandle, IOCTL_BIOMETRIC_CAPTURE_DATA, &parameters, sizeof parameters,
                                 context->CaptureBuffer, context->CaptureBufferSize, nullptr, &context->Overlapped));
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    EXPECT_EQ(SensorAdapterDetach(&pipeline), S_OK);
    // The count is read right after detach returns. A 0 here would mean that the buffer was freed
    // while the device could still write into it.
    EXPECT_EQ(scripted->ended_holds(), 1) << "the request ended before detach returned";
    EXPECT_EQ(pipeline.SensorContext, nullptr);
}

} // namespace
} // namespace adtest
