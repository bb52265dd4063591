// The engine slot through which every captured sample reaches the matcher:
// the biometric information record is checked, its frames counted, and a
// sample record over the frames (in the caller's buffer) handed on.
#include <cstring>

#include "common/eventlog.h"
#include "common/trace.h"
#include "engine_adapter.h"
#include "engine_context.h"
#include "engine_sample.h"
#include "plugin.h"

namespace {

// A value of the record at `offset`; the record has no alignment of its own.
template <typename T>
T read_at(const uint8_t* record, uint64_t offset)
{
    // Nothing here checks bounds: the caller must already have shown that `offset` plus the size
    // of T lies inside the record.
    T value;
    memcpy(&value, record + offset, sizeof value);
    return value;
}

// The headers and frames of the record, or the refusal. Every offset and
// size is checked against the record's size in 64-bit arithmetic first, so
// that no header is read and no frame handed on outside the record.
HRESULT read_sample(const uint8_t* bir, uint64_t size, sample_layout* s)
{
    // Both block offsets sit in the fixed part of the record, so that part must be present before
    // either of them can be read.
    if (size < sizeof(WINBIO_BIR)) {
        TRACE(TRACE_ERROR, "sample of %llu bytes holds no record", static_cast<unsigned long long>(size));
        return WINBIO_E_UNSUPPORTED_DATA_FORMAT;
    }
    // The 32-bit offsets are widened before anything is added to them: 0xFFFFFFF0 plus 0x20 gives
    // 0x100000010 here and is refused, where 32-bit arithmetic would wrap to 0x10 and pass.
    const uint64_t header_at = read_at<ULONG>(bir, offsetof(WINBIO_BIR, HeaderBlock.Offset));
    const uint64_t standard_at = read_at<ULONG>(bir, offsetof(WINBIO_BIR, StandardDataBlock.Offset));
    if (header_at + sizeof(WINBIO_BIR_HEADER) > size) {
        TRACE(TRACE_ERROR, "header block at %llu outside the sample", static_cast<unsigned long long>(header_at));
        return WINBIO_E_UNSUPPORTED_DATA_FORMAT;
    }
    // The format is judged before the standard data block's offset, so a record of another format
    // gets E_INVALIDARG even when that offset is bad as well.
    const WINBIO_REGISTERED_FORMAT format =
        read_at<WINBIO_REGISTERED_FORMAT>(bir, header_at + offsetof(WINBIO_BIR_HEADER, BiometricDataFormat));
    if (format.Owner != WINBIO_ANSI_381_FORMAT_OWNER || format.Type != WINBIO_ANSI_381_FORMAT_TYPE) {
        TRACE(TRACE_ERROR, "Unsupported Biometric Data format %d %d", format.Owner, format.Type);
        return E_INVALIDARG;
    }
    TRACE(TRACE_INFO, "src =%p, SampleBuffer->StandardDataBlock.Offset=%d", static_cast<const void*>(bir),
          static_cast<int>(standard_at));
    // One check covers the image header and the view record behind it, so the reads below need
    // none of their own. An offset that leaves exactly the headers passes with no frame data;
    // check_frame_count refuses that sample later as 0 frames.
    if (standard_at + kSampleHeadersSize > size) {
        TRACE(TRACE_ERROR, "standard data block at %llu outside the sample",
              static_cast<unsigned long long>(standard_at));
        return WINBIO_E_UNSUPPORTED_DATA_FORMAT;
    }
    const uint64_t record_at = standard_at + sizeof(WINBIO_BDB_ANSI_381_HEADER);
    TRACE(TRACE_INFO, "SampleBuffer->StandardDataBlock.Offset + sizeof(WINBIO_BDB_ANSI_381_HEADER) = %d",
          static_cast<int>(record_at));
    TRACE(TRACE_INFO, ">>>> ansiHeader = %p, ansiRecord = %p,  sizeof(WINBIO_BDB_ANSI_381_HEADER) =%d",
          static_cast<const void*>(bir + standard_at), static_cast<const void*>(bir + record_at),
          static_cast<int>(sizeof(WINBIO_BDB_ANSI_381_HEADER)));
    const auto pixel_depth = read_at<UCHAR>(bir, standard_at + offsetof(WINBIO_BDB_ANSI_381_HEADER, PixelDepth));
    // At 8 bits a pixel takes one byte, which is what lets check_frame_count use width times
    // height as the size of a frame in bytes.
    if (pixel_depth != 8) {
        TRACE(TRACE_ERROR, "Unsupported pixel depth %d", pixel_depth);
        EventLogMsg(EVENTLOG_ERROR_TYPE, "Unsupported pixel depth %d", pixel_depth);
        return WINBIO_E_UNSUPPORTED_DATA_FORMAT;
    }
    const auto compression =
        read_at<UCHAR>(bir, standard_at + offsetof(WINBIO_BDB_ANSI_381_HEADER, ImageCompressionAlg));
    // Compressed frames would not be width times height bytes long, so dividing the data by that
    // size would give a wrong count.
    if (compression != 0) {
        TRACE(TRACE_ERROR, "Unsupported image compression algorithm %d", compression);
        return WINBIO_E_UNSUPPORTED_DATA_FORMAT;
    }
    // The layout is filled from here on, and the checks below can still refuse the record. Its
    // values may be used only after S_OK.
    s->horizontal_resolution =
        read_at<USHORT>(bir, standard_at + offsetof(WINBIO_BDB_ANSI_381_HEADER, HorizontalImageResolution));
    s->vertical_resolution =
        read_at<USHORT>(bir, standard_at + offsetof(WINBIO_BDB_ANSI_381_HEADER, VerticalImageResolution));
    s->width = read_at<USHORT>(bir, record_at + offsetof(WINBIO_BDB_ANSI_381_RECORD, HorizontalLineLength));
    s->height = read_at<USHORT>(bir, record_at + offsetof(WINBIO_BDB_ANSI_381_RECORD, VerticalLineLength));
    s->impression_type = read_at<UCHAR>(bir, record_at + offsetof(WINBIO_BDB_ANSI_381_RECORD, ImpressionType));
    s->frames_at = standard_at + kSampleHeadersSize;
    // This cannot wrap below zero, because the check on the standard data block has shown that
    // `frames_at` is at most `size`.
    s->data_size = size - s->frames_at;
    // An empty image would divide by zero; its frames cannot be counted.
    if (s->width == 0 || s->height == 0) {
        TRACE(TRACE_ERROR, "image of %u x %u pixels", s->width, s->height);
        return WINBIO_E_UNSUPPORTED_DATA_FORMAT;
    }
    // The sample record carries the data size in 32 bits.
    if (s->data_size > UINT32_MAX) {
        TRACE(TRACE_ERROR, "data of %llu bytes", static_cast<unsigned long long>(s->data_size));
        return WINBIO_E_UNSUPPORTED_DATA_FORMAT;
    }
    return S_OK;
}

// Whether the record's frame count suits the purpose: whole frames only, at
// least one and no more than the sample record can count; three for
// enrollment, three or five for identification.
HRESULT check_frame_count(const sample_layout& s, WINBIO_BIR_PURPOSE purpose, EngineContext* context)
{
    // One side is widened before the multiplication, since two 16-bit values would multiply as
    // int, and 65535 * 65535 does not fit there. For example, 160 x 160 pixels make 25600 bytes:
    // 76800 bytes of data are 3 frames with remainder 0, while 76900 leave a remainder of 100 and
    // are refused.
    const uint64_t image_size = static_cast<uint64_t>(s.width) * s.height;
    const uint64_t frames = s.data_size / image_size;
    const uint64_t remainder = s.data_size % image_size;
    TRACE(TRACE_INFO, "DataSize = %llu, ImageSize = %llu", static_cast<unsigned long long>(s.data_size),
          static_cast<unsigned long long>(image_size));
    TRACE(TRACE_INFO, "N = %d, remainder = %d", static_cast<int>(frames), static_cast<int>(remainder));
    // The count is stored before it is judged, so a refused sample changes it too. Only the low
    // byte is kept, and the tests below therefore use the full `frames`: 259 frames would be
    // stored as 3 but are still refused.
    context->NumberOfImages = static_cast<uint8_t>(frames);
    bool fits = true;
    if (remainder != 0) {
        TRACE(TRACE_INFO, "remainder exist NOT PAIRED ImageSize error !!");
        fits = false;
    } else if (frames == 0 || frames > UINT8_MAX) {
        // The upper limit matters to the caller, which hands the count on in the 8-bit
        // `number_of_buffers`.
        TRACE(TRACE_ERROR, "%llu frames", static_cast<unsigned long long>(frames));
        fits = false;
    } else if (purpose == WINBIO_PURPOSE_IDENTIFY) {
        TRACE(TRACE_INFO, "WINBIO_PURPOSE_IDENTIFY ");
        fits = frames == 3 || frames == 5;
        if (!fits)
            TRACE(TRACE_ERROR, "Identify with wrong image numbers");
    } else if (purpose == WINBIO_PURPOSE_ENROLL) {
        fits = frames == 3;
        if (!fits)
            TRACE(TRACE_ERROR, "Enroll with wrong image numbers");
    } else {
        // Every other purpose accepts whatever count gets this far, from 1 to 255.
        TRACE(TRACE_INFO, "Only 1 image");
    }
    return fits ? S_OK : WINBIO_E_UNSUPPORTED_DATA_FORMAT;
}

// Turns the matcher's status into the result of the adapter call. A bad capture and a spoof share
// one result, so a caller cannot tell them apart by the HRESULT alone.
HRESULT matcher_result(int32_t status)
{
    if (status == 0)
        return S_OK;
    if (status == ST_BAD_CAPTURE || status == ST_SPOOF)
        return WINBIO_E_BAD_CAPTURE;
    // Nothing else is expected; it is a failure all the same.
    TRACE(TRACE_ERROR, "matcher answered 0x%08X", static_cast<unsigned>(status));
    return E_FAIL;
}

} // namespace

// The headers must be read first: check_frame_count divides by width times height, which
// read_sample has shown not to be zero. When the headers are refused, the context's NumberOfImages
// keeps its earlier value.
HRESULT check_sample(const uint8_t* bir, uint64_t size, WINBIO_BIR_PURPOSE purpose, EngineContext* context,
                     sample_layout* layout)
{
    *layout = sample_layout{};
    HRESULT hr = read_sample(bir, size, layout);
    if (SUCCEEDED(hr))
        hr = check_frame_count(*layout, purpose, context);
    return hr;
}

// Checks the arguments, then the record through check_sample, copies the layout into the sample
// record and the context, and gives the sample to the matcher. The matcher is reached only when
// each earlier step succeeded.
HRESULT EngineAdapterAcceptSampleData(PWINBIO_PIPELINE Pipeline, PWINBIO_BIR SampleBuffer, SIZE_T SampleSize,
                                      WINBIO_BIR_PURPOSE Purpose, WINBIO_REJECT_DETAIL* RejectDetail)
{
    // The locals are initialized up here because C++ does not let a goto jump forward over an
    // initialization in the same scope.
    HRESULT hr = S_OK;
    EngineContext* context = nullptr;
    sample_layout layout{};
    SampleImage sample{};
    int32_t detail = 0;
    uint8_t* bir = reinterpret_cast<uint8_t*>(SampleBuffer);
    // These refusals return directly and not through `exit`, since the entry trace has not been
    // written yet. They also leave *RejectDetail untouched.
    if (!Pipeline || !SampleBuffer || !RejectDetail) {
        TRACE(TRACE_ERROR, "Invalid argument %s", !Pipeline ? "Pipeline" : !SampleBuffer ? "SampleBuffer" : "RejectDetail");
        return E_POINTER;
    }
    if (SampleSize == 0) {
        TRACE(TRACE_ERROR, "Invalid condition (SampleSize <= 0)");
        return E_INVALIDARG;
    }
    if (Purpose == WINBIO_NO_PURPOSE_AVAILABLE) {
        TRACE(TRACE_ERROR, "Invalid condition (Purpose == WINBIO_NO_PURPOSE_AVAILABLE)");
        return E_INVALIDARG;
    }
    hr = engine_context_of(Pipeline, &context);
    if (FAILED(hr))
        return hr;
    TRACE_ENTRY();
    *RejectDetail = 0;
    // Tested before the record is parsed, so a call without a matcher record changes neither the
    // image count nor the image sizes in the context.
    if (!context->matcherRecord) {
        TRACE(TRACE_ERROR, "no matcher record");
        hr = WINBIO_E_INVALID_DEVICE_STATE;
        goto exit;
    }
    hr = check_sample(bir, SampleSize, Purpose, context, &layout);
    if (FAILED(hr))
        goto exit;
    TRACE(TRACE_INFO, "sizeof(WINBIO_BDB_ANSI_381_RECORD) =%d", static_cast<int>(sizeof(WINBIO_BDB_ANSI_381_RECORD)));
    TRACE(TRACE_INFO, "NumberOfImages = %d", static_cast<int>(context->NumberOfImages & 0xFF));
    sample.width = layout.width;
    sample.height = layout.height;
    sample.horizontal_resolution = layout.horizontal_resolution;
    sample.vertical_resolution = layout.vertical_resolution;
    // This points into SampleBuffer and copies nothing, so the sample record is usable only as
    // long as the caller's buffer is.
    sample.frames = bir + layout.frames_at;
    // The cast loses nothing, because read_sample refuses data of more than UINT32_MAX bytes.
    sample.data_size = static_cast<uint32_t>(layout.data_size);
    sample.number_of_buffers = static_cast<uint8_t>(context->NumberOfImages);
    // The context takes the image's size and resolution only once the sample has passed its
    // checks, but before the matcher sees it. They therefore stay in place even if the matcher
    // then rejects the capture.
    context->imageWidth = layout.width;
    context->imageHeight = layout.height;
    context->horizontalResolution = layout.horizontal_resolution;
    context->verticalResolution = layout.vertical_resolution;
    TRACE(TRACE_INFO, ">>>>5, w =%d, h=%d, w_dpi=%d, h_dpi=%d", layout.width, layout.height,
          layout.horizontal_resolution, layout.vertical_resolution);
    TRACE(TRACE_INFO, "Purpose =%d, SampleSize =%d", Purpose, static_cast<int>(SampleSize));
    GetCaptureTime(Pipeline, &sample.capture_time);
    TRACE(TRACE_INFO, "CaptureTime =%d ", static_cast<int>(sample.capture_time));
    // The matcher is not re-entrant: a template update still running after
    // an identification must end before the next sample goes in.
    wait_for_dynamic_update(context);
    // `detail` is copied out whatever the matcher answers, so a rejected capture can carry its
    // reason along with the failure.
    hr = matcher_result(
        context->matcherRecord->accept_sample_data(context->matcherRecord, layout.impression_type, &sample, Purpose, &detail));
    *RejectDetail = static_cast<WINBIO_REJECT_DETAIL>(detail);
// Success and failure both end here. The locals own nothing, so there is nothing to release.
exit:
    TRACE_EXIT(hr);
    return hr;
}
