// The biometric device control codes: the standard codes of the biometric
// driver interface and the driver's private codes. Each handler completes
// its own request. The input and output of a buffered control code share
// one system buffer, so every handler reads its input before it writes its
// output.
#include <cstring>

#include "le_bytes.h"
#include "sensor_commands.h"

namespace {

// ---- Standard codes ------------------------------------------------------------------

void put_wide(UCHAR* at, const char16_t* text)
{
    for (; *text; text++, at += 2)
        put_le16(at, static_cast<uint16_t>(*text));
}

// The size rule of the standard records: an output shorter than a DWORD is
// refused; one shorter than the record learns the record's size. Returns the
// output when the whole record fits, else null (the request is completed).
UCHAR* standard_output(WDFREQUEST request, ULONG record_size)
{
    void* out = nullptr;
    size_t length = 0;
    NTSTATUS status = WdfRequestRetrieveOutputBuffer(request, sizeof(ULONG), &out, &length);
    if (!NT_SUCCESS(status) || !out) {
        KTRACE(TRACE_ERROR, "Output buffer NULL or too small to return size information.");
        WdfRequestCompleteWithInformation(request, E_INVALIDARG, 0);
        return nullptr;
    }
    if (length < record_size) {
        KTRACE(TRACE_WARNING, "Buffer too small - return size necessary in PayloadSize - 0x%x.", record_size);
        put_le32(static_cast<UCHAR*>(out), record_size);
        WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, sizeof(ULONG));
        return nullptr;
    }
    return static_cast<UCHAR*>(out);
}

// Offsets in WINBIO_SENSOR_ATTRIBUTES.
constexpr size_t kAttrManufacturer = 28;
constexpr size_t kAttrModel = kAttrManufacturer + 512;
constexpr size_t kAttrSerial = kAttrModel + 512;
constexpr size_t kAttrFirmware = kAttrSerial + 512;
static_assert(kAttrFirmware + 16 == WINBIO_SENSOR_ATTRIBUTES_SIZE);

} // namespace

void OnGetAttributes(WDFREQUEST request)
{
    UCHAR* out = standard_output(request, WINBIO_SENSOR_ATTRIBUTES_SIZE);
    if (!out)
        return;
    memset(out, 0, WINBIO_SENSOR_ATTRIBUTES_SIZE);
    put_le32(out + 0, WINBIO_SENSOR_ATTRIBUTES_SIZE);
    put_le32(out + 8, 1);  // WinBioVersion 1.0
    put_le32(out + 16, 8); // fingerprint
    put_le32(out + 20, 2); // touch sensor
    put_le32(out + 24, 1); // sensor capability
    put_wide(out + kAttrManufacturer, u"Kivrel Co., Ltd.");
    put_wide(out + kAttrModel, u"Kivrel Touch Fingerprint Sensor");
    put_wide(out + kAttrSerial, u"000-000-000");
    put_le32(out + kAttrFirmware, 1); // firmware version 1.0
    put_le32(out + kAttrFirmware + 8, 1);
    put_le16(out + kAttrFirmware + 12, 27);
    put_le16(out + kAttrFirmware + 14, 1025);
    WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, WINBIO_SENSOR_ATTRIBUTES_SIZE);
}

void OnReset(WDFQUEUE queue, WDFREQUEST request)
{
    UCHAR* out = standard_output(request, WINBIO_BLANK_PAYLOAD_SIZE);
    if (!out)
        return;
    PDEVICE_CONTEXT ctx = ContextOfQueue(queue);
    UCHAR answer[4] = {};
    NTSTATUS status = ctx->VendorDriver->KivrelResetSensor(ctx->UsbDevice, answer, sizeof answer);
    memset(out, 0, WINBIO_BLANK_PAYLOAD_SIZE);
    put_le32(out, WINBIO_BLANK_PAYLOAD_SIZE);
    put_le32(out + 4, static_cast<ULONG>(status));
    WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, WINBIO_BLANK_PAYLOAD_SIZE);
}

void OnCalibrate(WDFREQUEST request)
{
    void* buffer = nullptr;
    if (!NT_SUCCESS(WdfRequestRetrieveOutputBuffer(request, WINBIO_CALIBRATION_INFO_SIZE, &buffer, nullptr)) ||
        !buffer) {
        KTRACE(TRACE_ERROR, "Output buffer NULL or too small to return size information.");
        WdfRequestCompleteWithInformation(request, E_INVALIDARG, 0);
        return;
    }
    auto* out = static_cast<UCHAR*>(buffer);
    put_le32(out, WINBIO_CALIBRATION_INFO_SIZE);
    put_le32(out + 4, 0);
    WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, WINBIO_CALIBRATION_INFO_SIZE);
}

void OnGetSensorStatus(WDFREQUEST request)
{
    UCHAR* out = standard_output(request, WINBIO_DIAGNOSTICS_SIZE);
    if (!out)
        return;
    memset(out, 0, WINBIO_DIAGNOSTICS_SIZE);
    put_le32(out, WINBIO_DIAGNOSTICS_SIZE);
    put_le32(out + 8, 3); // ready
    WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, WINBIO_DIAGNOSTICS_SIZE);
}

void OnUpdateFirmware(WDFQUEUE queue, WDFREQUEST request)
{
    void* in = nullptr;
    if (!NT_SUCCESS(WdfRequestRetrieveInputBuffer(request, 1, &in, nullptr)) || !in) {
        KTRACE(TRACE_ERROR, "input buffer NULL or too small to return size information.");
        WdfRequestCompleteWithInformation(request, E_INVALIDARG, 0);
        return;
    }
    WDF_REQUEST_PARAMETERS params;
    WDF_REQUEST_PARAMETERS_INIT(&params);
    WdfRequestGetParameters(request, &params);
    size_t output = params.Parameters.DeviceIoControl.OutputBufferLength;
    PDEVICE_CONTEXT ctx = ContextOfQueue(queue);
    NTSTATUS status = ctx->VendorDriver->KivrelJumpToIap(ctx);
    KTRACE(TRACE_INFO, "update firmware hr = %!HRESULT!", status);
    WdfRequestCompleteWithInformation(request, status, output < 4 ? output : 4);
}

void OnGetSupportedAlgorithms(WDFREQUEST request) { WdfRequestCompleteWithInformation(request, E_NOTIMPL, 0); }
void OnGetIndicator(WDFREQUEST request) { WdfRequestCompleteWithInformation(request, E_NOTIMPL, 0); }
void OnSetIndicator(WDFREQUEST request) { WdfRequestCompleteWithInformation(request, E_NOTIMPL, 0); }
