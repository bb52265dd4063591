// The sensor adapter's capture slots: start a capture as an overlapped
// request into the context's capture buffer, finish it, hand the sample to
// the engine adapter or export a copy of it.
#include <cstring>

#include "common/trace.h"
#include "platform/win_biometric_engine.h"
#include "plugin.h"
#include "sensor_adapter.h"

namespace {

const char* const kNoUsableSensor =
    "Invalid condition (sensorContext == NULL || Pipeline->SensorHandle == INVALID_HANDLE_VALUE)";
const char* const kNoArgument = "Invalid condition (!ARGUMENT_PRESENT(Pipeline) || !ARGUMENT_PRESENT(RejectDetail))";

// The answer's head before the record: PayloadSize, WinBioHresult,
// SensorStatus, RejectDetail, CaptureData.Size.
constexpr ULONG kCaptureDataAt = offsetof(WINBIO_CAPTURE_DATA, CaptureData.Data);
constexpr ULONG kCaptureHeadSize = kCaptureDataAt;
constexpr ULONG kSmallestCaptureBuffer = 24;
// The largest buffer a driver may ask for. This sensor needs width x height
// x 5 + 160 bytes (25,760 for 80 x 64); anything far beyond that is a fault,
// not a reason to allocate without limit.
constexpr ULONG kLargestCaptureBuffer = 1u << 20;

static_assert(kCaptureDataAt == 20);

// A capture buffer of `size` bytes whose head says "no capture yet", so that
// nothing reads what the allocator left in it.
PWINBIO_CAPTURE_DATA new_capture_buffer(ULONG size)
{
    auto* buffer = static_cast<PWINBIO_CAPTURE_DATA>(pt_malloc(size));
    if (buffer)
        memset(buffer, 0, kSmallestCaptureBuffer);
    return buffer;
}

// The buffer size a driver announced, or 0 when it is beyond the bound.
ULONG bounded_capture_size(ULONG announced)
{
    if (announced > kLargestCaptureBuffer) {
        TRACE(TRACE_ERROR, "driver asks for a %u-byte capture buffer", static_cast<unsigned>(announced));
        return 0;
    }
    return announced < kSmallestCaptureBuffer ? kSmallestCaptureBuffer : announced;
}

// An overlapped request on the context's OVERLAPPED, waited for when it
// is pending. TRUE on success with *received.
BOOL overlapped_call(PWINBIO_PIPELINE Pipeline, ULONG code, void* in, DWORD in_size, void* out, DWORD out_size,
                     DWORD* received)
{
    SensorContext* context = Pipeline->SensorContext;
    *received = 0;
    SetLastError(ERROR_SUCCESS);
    BOOL ok = DeviceIoControl(Pipeline->SensorHandle, code, in, in_size, out, out_size, received, &context->Overlapped);
    if (!ok && GetLastError() == ERROR_IO_PENDING) {
        SetLastError(ERROR_SUCCESS);
        ok = GetOverlappedResult(Pipeline->SensorHandle, &context->Overlapped, received, TRUE);
        TRACE(TRACE_INFO, "GetOverlappedResult =%d, bytesReturned=%d", ok, static_cast<int>(*received));
    }
    return ok;
}

// A synchronous code whose answer starts with {PayloadSize, WinBioHresult}:
// the answer's result, or the failed call's.
HRESULT answered_call(PWINBIO_PIPELINE Pipeline, ULONG code, void* out, DWORD out_size)
{
    if (!sensor_usable_context(Pipeline))
        return WINBIO_E_INVALID_DEVICE_STATE;
    DWORD received = 0;
    HRESULT hr = sensor_sync_call(Pipeline, code, nullptr, 0, out, out_size, &received);
    if (FAILED(hr))
        return hr;
    // An answer too short to carry its result is no answer.
    if (received < 2 * sizeof(DWORD))
        return E_FAIL;
    HRESULT answer;
    memcpy(&answer, static_cast<uint8_t*>(out) + sizeof(DWORD), sizeof answer);
    return answer;
}

HRESULT calibrate(PWINBIO_PIPELINE Pipeline)
{
    TRACE_ENTRY();
    HRESULT hr = answered_call(Pipeline, IOCTL_BIOMETRIC_CALIBRATE, &Pipeline->SensorContext->CalibrationInfo,
                               sizeof(WINBIO_CALIBRATION_INFO));
    TRACE_EXIT(hr);
    return hr;
}

HRESULT get_attributes(PWINBIO_PIPELINE Pipeline)
{
    TRACE_ENTRY();
    SensorContext* context = Pipeline->SensorContext;
    TRACE(TRACE_INFO, "sensorContext->AttributesBuffer = %p", static_cast<void*>(context->AttributesBuffer));
    HRESULT hr = answered_call(Pipeline, IOCTL_BIOMETRIC_GET_ATTRIBUTES, context->AttributesBuffer,
                               SENSOR_ATTRIBUTES_BUFFER_SIZE);
    TRACE_EXIT(hr);
    return hr;
}

// The sensor's status, calibrated once when it asks for it; S_OK only for a
// sensor ready to capture.
HRESULT ready_sensor(PWINBIO_PIPELINE Pipeline)
{
    WINBIO_SENSOR_STATUS status = 0;
    HRESULT hr = SensorAdapterQueryStatus(Pipeline, &status);
    TRACE(TRACE_INFO, "sensorStatus = %d", static_cast<int>(status));
    if (FAILED(hr))
        return hr;
    if (status == WINBIO_SENSOR_NOT_CALIBRATED) {
        hr = calibrate(Pipeline);
        if (FAILED(hr))
            return hr;
        hr = SensorAdapterQueryStatus(Pipeline, &status);
        TRACE(TRACE_INFO, "sensorStatus = %d", static_cast<int>(status));
        if (FAILED(hr))
            return hr;
    }
    if (status == WINBIO_SENSOR_BUSY) {
        TRACE(TRACE_ERROR, "sensorStatus == WINBIO_SENSOR_BUSY");
        return WINBIO_E_DEVICE_BUSY;
    }
    if (status != WINBIO_SENSOR_READY) {
        TRACE(TRACE_ERROR, "sensorStatus == WINBIO_E_INVALID_DEVICE_STATE");
        return WINBIO_E_INVALID_DEVICE_STATE;
    }
    return S_OK;
}

// Chooses the capture format on the first capture: the engine's preferred
// one when the sensor lists it, ANSI INCITS 381 otherwise.
HRESULT choose_format(PWINBIO_PIPELINE Pipeline)
{
    SensorContext* context = Pipeline->SensorContext;
    if (context->Format.Owner != 0 || context->Format.Type != 0)
        return S_OK;
    if (!Pipeline->EngineInterface || !Pipeline->EngineInterface->QueryPreferredFormat)
        return E_POINTER;
    HRESULT hr = Pipeline->EngineInterface->QueryPreferredFormat(Pipeline, &context->Format, &context->VendorFormat);
    TRACE(TRACE_INFO, "after EngineInterface->QueryPreferredFormat Format.Owner= 0X%08X, Format.Type =0X%08X",
          context->Format.Owner, context->Format.Type);
    if (SUCCEEDED(hr))
        hr = get_attributes(Pipeline);
    if (FAILED(hr)) {
        TRACE(TRACE_INFO, "hr = 0X%08X", static_cast<unsigned>(hr));
        return hr;
    }
    const WINBIO_SENSOR_ATTRIBUTES* attributes = context->AttributesBuffer;
    const size_t room = (SENSOR_ATTRIBUTES_BUFFER_SIZE - offsetof(WINBIO_SENSOR_ATTRIBUTES, SupportedFormat)) /
                        sizeof(WINBIO_REGISTERED_FORMAT);
    const size_t entries = attributes->SupportedFormatEntries < room ? attributes->SupportedFormatEntries : room;
    bool listed = false;
    for (size_t i = 0; i < entries; i++)
        listed |= attributes->SupportedFormat[i].Owner == context->Format.Owner &&
                  attributes->SupportedFormat[i].Type == context->Format.Type;
    if (!listed) {
        context->Format.Owner = WINBIO_ANSI_381_FORMAT_OWNER;
        context->Format.Type = WINBIO_ANSI_381_FORMAT_TYPE;
    }
    return S_OK;
}

// Asks the driver how large the capture buffer must be and makes it.
HRESULT learn_capture_size(PWINBIO_PIPELINE Pipeline, WINBIO_CAPTURE_PARAMETERS* parameters)
{
    SensorContext* context = Pipeline->SensorContext;
    DWORD size_word = 0;
    DWORD received = 0;
    context->CaptureBufferSize = 0;
    TRACE(TRACE_INFO, "IOCTL_BIOMETRIC_CAPTURE_DATA 1st");
    BOOL ok = overlapped_call(Pipeline, IOCTL_BIOMETRIC_CAPTURE_DATA, parameters, sizeof *parameters, &size_word,
                              sizeof size_word, &received);
    if (!ok || received != sizeof size_word) {
        // A wrong byte count without an error is a failure all the same.
        HRESULT hr = hresult_from_failed_call(GetLastError());
        TRACE(TRACE_ERROR, "hr = 0X%08X", static_cast<unsigned>(hr));
        return hr;
    }
    const ULONG size = bounded_capture_size(size_word);
    if (size == 0)
        return WINBIO_E_INVALID_DEVICE_STATE;
    context->CaptureBuffer = new_capture_buffer(size);
    if (!context->CaptureBuffer) {
        TRACE(TRACE_ERROR, "return E_OUTOFMEMORY");
        return E_OUTOFMEMORY;
    }
    context->CaptureBufferSize = size;
    return S_OK;
}

// The record's size when the answer holds it whole: within the bytes the
// driver returned and within the buffer; otherwise 0.
ULONG whole_capture_size(const SensorContext* context, DWORD returned)
{
    const PWINBIO_CAPTURE_DATA capture = context->CaptureBuffer;
    if (!capture || context->CaptureBufferSize < kSmallestCaptureBuffer)
        return 0;
    const uint64_t size = capture->CaptureData.Size;
    if (size > context->CaptureBufferSize - kCaptureHeadSize || size + kCaptureHeadSize > returned)
        return 0;
    return static_cast<ULONG>(size);
}

// The record's size as the last finished capture left it (FinishCapture
// clears a size that does not fit).
ULONG captured_size(const SensorContext* context)
{
    return whole_capture_size(context, context->CaptureBufferSize);
}

// The driver answered with the size it needs: a buffer of that size for the
// next capture. WINBIO_E_BAD_CAPTURE, or the failure.
HRESULT grow_capture_buffer(SensorContext* context)
{
    const ULONG size = bounded_capture_size(context->CaptureBuffer->PayloadSize);
    if (size == 0)
        return WINBIO_E_INVALID_DEVICE_STATE;
    sensor_wipe_and_free(context->CaptureBuffer, context->CaptureBufferSize);
    context->CaptureBuffer = new_capture_buffer(size);
    if (!context->CaptureBuffer) {
        context->CaptureBufferSize = 0;
        return E_OUTOFMEMORY;
    }
    context->CaptureBufferSize = size;
    context->CaptureBuffer->WinBioHresult = WINBIO_E_BAD_CAPTURE;
    return WINBIO_E_BAD_CAPTURE;
}

// The result of a finished capture from the sensor status, written back
// into the answer.
HRESULT capture_result(PWINBIO_CAPTURE_DATA capture)
{
    switch (capture->SensorStatus) {
    case WINBIO_SENSOR_ACCEPT:
        TRACE(TRACE_INFO, "WINBIO_SENSOR_ACCEPT");
        break;
    case WINBIO_SENSOR_REJECT:
        TRACE(TRACE_INFO, "WINBIO_SENSOR_REJECT");
        capture->WinBioHresult = WINBIO_E_BAD_CAPTURE;
        break;
    case WINBIO_SENSOR_BUSY:
        TRACE(TRACE_INFO, "WINBIO_SENSOR_BUSY");
        capture->WinBioHresult = WINBIO_E_DEVICE_BUSY;
        break;
    default:
        capture->WinBioHresult = WINBIO_E_INVALID_DEVICE_STATE;
        break;
    }
    return capture->WinBioHresult;
}

// The checks FinishCapture and PushDataToEngine start with: both arguments
// present (E_POINTER), then an attached unit, with a usable sensor handle
// when `needs_handle` (WINBIO_E_INVALID_DEVICE_STATE).
HRESULT capture_slot_context(PWINBIO_PIPELINE Pipeline, const WINBIO_REJECT_DETAIL* RejectDetail, bool needs_handle,
                             SensorContext** context)
{
    *context = nullptr;
    if (!Pipeline || !RejectDetail) {
        TRACE(TRACE_ERROR, "%s", kNoArgument);
        return E_POINTER;
    }
    *context = needs_handle ? sensor_usable_context(Pipeline) : Pipeline->SensorContext;
    if (!*context) {
        TRACE(TRACE_ERROR, "%s", needs_handle ? kNoUsableSensor : "Invalid argument sensorContext");
        return WINBIO_E_INVALID_DEVICE_STATE;
    }
    return S_OK;
}

} // namespace

HRESULT SensorAdapterStartCapture(PWINBIO_PIPELINE Pipeline, WINBIO_BIR_PURPOSE Purpose, LPOVERLAPPED* Overlapped)
{
    TRACE_ENTRY();
    HRESULT hr = S_OK;
    SensorContext* context = nullptr;
    WINBIO_CAPTURE_PARAMETERS parameters;
    DWORD received = 0;
    BOOL ok = FALSE;
    if (!Pipeline || !Overlapped || Purpose == WINBIO_NO_PURPOSE_AVAILABLE) {
        hr = E_POINTER;
        goto exit;
    }
    context = sensor_usable_context(Pipeline);
    if (!context) {
        TRACE(TRACE_ERROR, "%s", kNoUsableSensor);
        hr = WINBIO_E_INVALID_DEVICE_STATE;
        goto exit;
    }
    *Overlapped = nullptr;
    hr = ready_sensor(Pipeline);
    if (SUCCEEDED(hr))
        hr = choose_format(Pipeline);
    if (FAILED(hr))
        goto exit;
    TRACE(TRACE_INFO, "Format.Owner= 0X%08X, Format.Type =0X%08X", context->Format.Owner, context->Format.Type);
    memset(&parameters, 0, sizeof parameters);
    parameters.PayloadSize = sizeof parameters;
    parameters.Purpose = Purpose;
    parameters.Format = context->Format;
    parameters.VendorFormat = context->VendorFormat;
    parameters.Flags = WINBIO_DATA_FLAG_RAW;
    if (context->CaptureBuffer) {
        TRACE(TRACE_ERROR, "Sensor captureBuffer is NOT NULL, so clear the context");
        SensorAdapterClearContext(Pipeline);
    } else {
        hr = learn_capture_size(Pipeline, &parameters);
        if (FAILED(hr))
            goto exit;
    }
    // The last capture's outcome ends here: a capture that is cancelled or
    // fails must not leave the one before it to be pushed again.
    memset(context->CaptureBuffer, 0, kSmallestCaptureBuffer);
    TRACE(TRACE_INFO, "CaptureBufferSize = %d", static_cast<int>(context->CaptureBufferSize));
    SetLastError(ERROR_SUCCESS);
    ok = DeviceIoControl(Pipeline->SensorHandle, IOCTL_BIOMETRIC_CAPTURE_DATA, &parameters, sizeof parameters,
                         context->CaptureBuffer, context->CaptureBufferSize, &received, &context->Overlapped);
    TRACE(TRACE_INFO, "result = %s, bytesReturned %d", ok ? "TRUE" : "FALSE", static_cast<int>(received));
    if (ok || GetLastError() == ERROR_IO_PENDING) {
        *Overlapped = &context->Overlapped;
        TRACE(TRACE_ERROR, "ERROR_IO_PENDING");
        hr = S_OK;
    } else {
        hr = hresult_from_failed_call(GetLastError());
        TRACE(TRACE_ERROR, "hr = 0X%08X", static_cast<unsigned>(hr));
    }
exit:
    TRACE_EXIT(hr);
    return hr;
}

HRESULT SensorAdapterFinishCapture(PWINBIO_PIPELINE Pipeline, WINBIO_REJECT_DETAIL* RejectDetail)
{
    TRACE_ENTRY();
    HRESULT hr = S_OK;
    SensorContext* context = nullptr;
    PWINBIO_CAPTURE_DATA capture = nullptr;
    DWORD returned = 0;
    hr = capture_slot_context(Pipeline, RejectDetail, true, &context);
    if (FAILED(hr))
        goto exit;
    *RejectDetail = 0;
    SetLastError(ERROR_SUCCESS);
    if (!GetOverlappedResult(Pipeline->SensorHandle, &context->Overlapped, &returned, TRUE)) {
        TRACE(TRACE_INFO, "bytesReturned =%d", static_cast<int>(returned));
        TRACE(TRACE_ERROR, "failed to call GetOverlappedResult");
        hr = WINBIO_E_CANCELED;
        goto exit;
    }
    TRACE(TRACE_INFO, "bytesReturned =%d", static_cast<int>(returned));
    capture = context->CaptureBuffer;
    if (!capture || context->CaptureBufferSize < kSmallestCaptureBuffer) {
        hr = WINBIO_E_INVALID_DEVICE_STATE;
        goto exit;
    }
    TRACE(TRACE_INFO, "CaptureBuffer = %p, CaptureBufferSize = %d", static_cast<void*>(capture),
          static_cast<int>(context->CaptureBufferSize));
    TRACE(TRACE_INFO, "PayloadSize = %d", static_cast<int>(capture->PayloadSize));
    TRACE(TRACE_INFO, "SensorStatus = %d", static_cast<int>(capture->SensorStatus));
    TRACE(TRACE_INFO, "CaptureData.Size =%d, CaptureData = %p", static_cast<int>(capture->CaptureData.Size),
          static_cast<void*>(capture->CaptureData.Data));
    if (returned == sizeof(DWORD)) {
        hr = grow_capture_buffer(context);
        goto exit;
    }
    // A record the answer does not hold whole is no capture, whatever the
    // sensor status: nothing of it may reach the engine or an export (the
    // bytes past the answer are the last capture's).
    if (capture->CaptureData.Size != 0 && whole_capture_size(context, returned) == 0) {
        TRACE(TRACE_ERROR, "CaptureData.Size %u beyond the %u bytes returned", capture->CaptureData.Size,
              static_cast<unsigned>(returned));
        capture->CaptureData.Size = 0;
        if (capture->SensorStatus == WINBIO_SENSOR_ACCEPT) {
            capture->SensorStatus = WINBIO_SENSOR_REJECT;
            capture->RejectDetail = 0;
        }
    }
    hr = capture_result(capture);
    TRACE(TRACE_INFO, "RejectDetail = %d , WinBioHresult=0x%08x", static_cast<int>(capture->RejectDetail),
          static_cast<unsigned>(hr));
    *RejectDetail = capture->RejectDetail;
exit:
    TRACE_EXIT(hr);
    return hr;
}

HRESULT SensorAdapterPushDataToEngine(PWINBIO_PIPELINE Pipeline, WINBIO_BIR_PURPOSE Purpose, WINBIO_BIR_DATA_FLAGS,
                                      WINBIO_REJECT_DETAIL* RejectDetail)
{
    TRACE_ENTRY();
    HRESULT hr = S_OK;
    SensorContext* context = nullptr;
    PWINBIO_CAPTURE_DATA capture = nullptr;
    ULONG size = 0;
    hr = capture_slot_context(Pipeline, RejectDetail, false, &context);
    if (FAILED(hr))
        goto exit;
    capture = context->CaptureBufferSize >= kSmallestCaptureBuffer ? context->CaptureBuffer : nullptr;
    size = captured_size(context);
    if (capture && size != 0 && capture->SensorStatus == WINBIO_SENSOR_ACCEPT) {
        if (!Pipeline->EngineInterface)
            hr = E_POINTER;
        else if (!Pipeline->EngineInterface->AcceptSampleData)
            hr = E_NOTIMPL;
        else
            hr = Pipeline->EngineInterface->AcceptSampleData(
                Pipeline, reinterpret_cast<PWINBIO_BIR>(capture->CaptureData.Data), size, Purpose, RejectDetail);
    } else if (capture && capture->WinBioHresult == WINBIO_E_BAD_CAPTURE) {
        *RejectDetail = capture->RejectDetail;
        hr = WINBIO_E_BAD_CAPTURE;
        TRACE(TRACE_INFO, "hr = 0X%08X, RejectDetail =%d", static_cast<unsigned>(hr), static_cast<int>(*RejectDetail));
    } else {
        TRACE(TRACE_ERROR, "hr = WINBIO_E_NO_CAPTURE_DATA ----");
        hr = WINBIO_E_NO_CAPTURE_DATA;
    }
exit:
    TRACE_EXIT(hr);
    return hr;
}

HRESULT SensorAdapterExportSensorData(PWINBIO_PIPELINE Pipeline, PWINBIO_BIR* SampleBuffer, SIZE_T* SampleSize)
{
    TRACE_ENTRY();
    HRESULT hr = S_OK;
    SensorContext* context = nullptr;
    ULONG size = 0;
    void* copy = nullptr;
    if (!Pipeline || !SampleBuffer || !SampleSize) {
        TRACE(TRACE_ERROR, "Invalid condition (!ARGUMENT_PRESENT(Pipeline) || !ARGUMENT_PRESENT(SampleBuffer) || "
                           "!ARGUMENT_PRESENT(SampleSize))");
        hr = E_POINTER;
        goto exit;
    }
    context = Pipeline->SensorContext;
    if (!context) {
        TRACE(TRACE_ERROR, "Invalid argument sensorContext");
        hr = WINBIO_E_INVALID_DEVICE_STATE;
        goto exit;
    }
    size = captured_size(context);
    if (size == 0) {
        TRACE(TRACE_ERROR, "Invalid condition (sensorContext->CaptureBuffer == NULL || "
                           "sensorContext->CaptureBuffer->CaptureData.Size == 0)");
        hr = WINBIO_E_NO_CAPTURE_DATA;
        goto exit;
    }
    copy = pt_malloc(size);
    if (!copy) {
        TRACE(TRACE_ERROR, "Invalid argument sampleBuffer");
        hr = E_OUTOFMEMORY;
        goto exit;
    }
    memcpy(copy, context->CaptureBuffer->CaptureData.Data, size);
    *SampleBuffer = static_cast<PWINBIO_BIR>(copy);
    *SampleSize = size;
exit:
    TRACE_EXIT(hr);
    return hr;
}
