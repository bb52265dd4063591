// The biometric framework's sensor side: the slot table a sensor adapter
// hands to the service, the biometric device control codes with their
// answers, and the sample records (the biometric information record with
// its ANSI INCITS 381 image headers) that a capture brings back and the
// engine adapter reads. Layouts follow the published 64-bit records; every
// size and offset a caller relies on is pinned below.
#pragma once

#include "platform/win_biometric.h"
#include "platform/win_deviceio.h"

// ---- Sensor states and modes --------------------------------------------------------------
typedef ULONG WINBIO_SENSOR_STATUS, *PWINBIO_SENSOR_STATUS;
#define WINBIO_SENSOR_STATUS_UNKNOWN 0u
#define WINBIO_SENSOR_ACCEPT 1u
#define WINBIO_SENSOR_REJECT 2u
#define WINBIO_SENSOR_READY 3u
#define WINBIO_SENSOR_BUSY 4u
#define WINBIO_SENSOR_NOT_CALIBRATED 5u
#define WINBIO_SENSOR_FAILURE 6u

typedef ULONG WINBIO_SENSOR_MODE;
typedef ULONG WINBIO_INDICATOR_STATUS, *PWINBIO_INDICATOR_STATUS;

// Purposes of a capture (WINBIO_BIR_PURPOSE values).
#define WINBIO_NO_PURPOSE_AVAILABLE 0x00u
#define WINBIO_PURPOSE_VERIFY 0x01u
#define WINBIO_PURPOSE_IDENTIFY 0x02u
#define WINBIO_PURPOSE_ENROLL 0x04u
#define WINBIO_PURPOSE_ENROLL_FOR_VERIFICATION 0x08u
#define WINBIO_PURPOSE_ENROLL_FOR_IDENTIFICATION 0x10u
#define WINBIO_DATA_FLAG_RAW 0x20u

// ANSI INCITS 381 as registered with the framework.
#define WINBIO_ANSI_381_FORMAT_OWNER 0x001Bu
#define WINBIO_ANSI_381_FORMAT_TYPE 0x0401u

// ---- Standard biometric device control codes (device type 0x44) ---------------------------
#define IOCTL_BIOMETRIC_GET_ATTRIBUTES 0x440004u
#define IOCTL_BIOMETRIC_RESET 0x440008u
#define IOCTL_BIOMETRIC_CALIBRATE 0x44000Cu
#define IOCTL_BIOMETRIC_GET_SENSOR_STATUS 0x440010u
#define IOCTL_BIOMETRIC_CAPTURE_DATA 0x440014u
#define IOCTL_BIOMETRIC_UPDATE_FIRMWARE 0x440018u
#define IOCTL_BIOMETRIC_GET_SUPPORTED_ALGORITHMS 0x44001Cu
#define IOCTL_BIOMETRIC_GET_INDICATOR 0x440020u
#define IOCTL_BIOMETRIC_SET_INDICATOR 0x440024u

// ---- Answers of the standard codes ---------------------------------------------------------
// IOCTL_BIOMETRIC_GET_SENSOR_STATUS.
typedef struct _WINBIO_DIAGNOSTICS {
    DWORD PayloadSize;
    HRESULT WinBioHresult;
    WINBIO_SENSOR_STATUS SensorStatus;
    struct {
        DWORD Size;
        UCHAR Data[1];
    } VendorDiagnostics;
} WINBIO_DIAGNOSTICS, *PWINBIO_DIAGNOSTICS;

// IOCTL_BIOMETRIC_RESET and the other answers without a payload.
typedef struct _WINBIO_BLANK_PAYLOAD {
    DWORD PayloadSize;
    HRESULT WinBioHresult;
} WINBIO_BLANK_PAYLOAD, *PWINBIO_BLANK_PAYLOAD;

// IOCTL_BIOMETRIC_CALIBRATE.
typedef struct _WINBIO_CALIBRATION_INFO {
    DWORD PayloadSize;
    HRESULT WinBioHresult;
    struct {
        DWORD Size;
        UCHAR Data[1];
    } CalibrationData;
} WINBIO_CALIBRATION_INFO, *PWINBIO_CALIBRATION_INFO;

// IOCTL_BIOMETRIC_GET_ATTRIBUTES: 1580 bytes with one supported format.
#define WINBIO_MAX_STRING_LEN 256
typedef struct _WINBIO_SENSOR_ATTRIBUTES {
    DWORD PayloadSize;
    HRESULT WinBioHresult;
    WINBIO_VERSION WinBioVersion;
    WINBIO_BIOMETRIC_TYPE SensorType;
    ULONG SensorSubType;
    ULONG Capabilities;
    WCHAR ManufacturerName[WINBIO_MAX_STRING_LEN];
    WCHAR ModelName[WINBIO_MAX_STRING_LEN];
    WCHAR SerialNumber[WINBIO_MAX_STRING_LEN];
    WINBIO_VERSION FirmwareVersion;
    DWORD SupportedFormatEntries;
    WINBIO_REGISTERED_FORMAT SupportedFormat[1];
} WINBIO_SENSOR_ATTRIBUTES, *PWINBIO_SENSOR_ATTRIBUTES;

// ---- The biometric information record --------------------------------------------------------
// Offsets in the blocks count from the start of the record.
typedef struct _WINBIO_BIR_DATA {
    ULONG Size;
    ULONG Offset;
} WINBIO_BIR_DATA;

typedef struct _WINBIO_BIR {
    WINBIO_BIR_DATA HeaderBlock;
    WINBIO_BIR_DATA StandardDataBlock;
    WINBIO_BIR_DATA VendorDataBlock;
    WINBIO_BIR_DATA SignatureBlock;
} WINBIO_BIR, *PWINBIO_BIR;

typedef struct _WINBIO_BIR_HEADER {
    USHORT ValidFields;
    UCHAR HeaderVersion;
    UCHAR PatronHeaderVersion;
    UCHAR DataFlags;
    ULONG Type;
    UCHAR Subtype;
    UCHAR Purpose;
    int8_t DataQuality;
    LARGE_INTEGER CreationDate;
    struct {
        LARGE_INTEGER BeginDate;
        LARGE_INTEGER EndDate;
    } ValidityPeriod;
    WINBIO_REGISTERED_FORMAT BiometricDataFormat;
    WINBIO_REGISTERED_FORMAT ProductId;
} WINBIO_BIR_HEADER, *PWINBIO_BIR_HEADER;

// The general header of an ANSI INCITS 381 image record.
typedef struct _WINBIO_BDB_ANSI_381_HEADER {
    ULONGLONG RecordLength;
    ULONG FormatIdentifier;
    ULONG VersionNumber;
    WINBIO_REGISTERED_FORMAT ProductId;
    USHORT CaptureDeviceId;
    USHORT ImageAcquisitionLevel;
    USHORT HorizontalScanResolution;
    USHORT VerticalScanResolution;
    USHORT HorizontalImageResolution;
    USHORT VerticalImageResolution;
    UCHAR ElementCount;
    UCHAR ScaleUnits;
    UCHAR PixelDepth;
    UCHAR ImageCompressionAlg;
    USHORT Reserved;
} WINBIO_BDB_ANSI_381_HEADER, *PWINBIO_BDB_ANSI_381_HEADER;

// The view record that follows it; the pixels follow the view record.
typedef struct _WINBIO_BDB_ANSI_381_RECORD {
    ULONG BlockLength;
    USHORT HorizontalLineLength;
    USHORT VerticalLineLength;
    UCHAR Position;
    UCHAR CountOfViews;
    UCHAR ViewNumber;
    UCHAR ImageQuality;
    UCHAR ImpressionType;
    UCHAR Reserved;
} WINBIO_BDB_ANSI_381_RECORD, *PWINBIO_BDB_ANSI_381_RECORD;

// ---- IOCTL_BIOMETRIC_CAPTURE_DATA ------------------------------------------------------------
typedef struct _WINBIO_CAPTURE_PARAMETERS {
    DWORD PayloadSize;
    WINBIO_BIR_PURPOSE Purpose;
    WINBIO_REGISTERED_FORMAT Format;
    GUID VendorFormat;
    WINBIO_BIR_DATA_FLAGS Flags;
} WINBIO_CAPTURE_PARAMETERS, *PWINBIO_CAPTURE_PARAMETERS;

// The answer: the head, then CaptureData.Size bytes of the record. A
// driver that needs a larger buffer answers with 4 bytes: the size it needs.
typedef struct _WINBIO_CAPTURE_DATA {
    DWORD PayloadSize;
    HRESULT WinBioHresult;
    WINBIO_SENSOR_STATUS SensorStatus;
    WINBIO_REJECT_DETAIL RejectDetail;
    struct {
        DWORD Size;
        UCHAR Data[1];
    } CaptureData;
} WINBIO_CAPTURE_DATA, *PWINBIO_CAPTURE_DATA;

// ---- The sensor adapter's slot table -----------------------------------------------------------
// Every slot gets the unit's pipeline first and returns an HRESULT. The
// service calls the slots of one unit one at a time; only Cancel may run
// on another thread while a capture is pending.
typedef HRESULT (*PIBIO_SENSOR_ATTACH_FN)(PWINBIO_PIPELINE Pipeline);
typedef HRESULT (*PIBIO_SENSOR_DETACH_FN)(PWINBIO_PIPELINE Pipeline);
typedef HRESULT (*PIBIO_SENSOR_CLEAR_CONTEXT_FN)(PWINBIO_PIPELINE Pipeline);
typedef HRESULT (*PIBIO_SENSOR_QUERY_STATUS_FN)(PWINBIO_PIPELINE Pipeline, PWINBIO_SENSOR_STATUS Status);
typedef HRESULT (*PIBIO_SENSOR_RESET_FN)(PWINBIO_PIPELINE Pipeline);
typedef HRESULT (*PIBIO_SENSOR_SET_MODE_FN)(PWINBIO_PIPELINE Pipeline, WINBIO_SENSOR_MODE Mode);
typedef HRESULT (*PIBIO_SENSOR_SET_INDICATOR_STATUS_FN)(PWINBIO_PIPELINE Pipeline,
                                                        WINBIO_INDICATOR_STATUS IndicatorStatus);
typedef HRESULT (*PIBIO_SENSOR_GET_INDICATOR_STATUS_FN)(PWINBIO_PIPELINE Pipeline,
                                                        PWINBIO_INDICATOR_STATUS IndicatorStatus);
// Starts a capture and hands back the OVERLAPPED whose event ends it.
typedef HRESULT (*PIBIO_SENSOR_START_CAPTURE_FN)(PWINBIO_PIPELINE Pipeline, WINBIO_BIR_PURPOSE Purpose,
                                                 LPOVERLAPPED* Overlapped);
typedef HRESULT (*PIBIO_SENSOR_FINISH_CAPTURE_FN)(PWINBIO_PIPELINE Pipeline, WINBIO_REJECT_DETAIL* RejectDetail);
// A copy of the last sample; the caller owns it.
typedef HRESULT (*PIBIO_SENSOR_EXPORT_SENSOR_DATA_FN)(PWINBIO_PIPELINE Pipeline, PWINBIO_BIR* SampleBuffer,
                                                      SIZE_T* SampleSize);
typedef HRESULT (*PIBIO_SENSOR_CANCEL_FN)(PWINBIO_PIPELINE Pipeline);
typedef HRESULT (*PIBIO_SENSOR_PUSH_DATA_TO_ENGINE_FN)(PWINBIO_PIPELINE Pipeline, WINBIO_BIR_PURPOSE Purpose,
                                                       WINBIO_BIR_DATA_FLAGS Flags,
                                                       WINBIO_REJECT_DETAIL* RejectDetail);
typedef HRESULT (*PIBIO_SENSOR_CONTROL_UNIT_FN)(PWINBIO_PIPELINE Pipeline, ULONG ControlCode, PUCHAR SendBuffer,
                                                SIZE_T SendBufferSize, PUCHAR ReceiveBuffer,
                                                SIZE_T ReceiveBufferSize, SIZE_T* ReceiveDataSize,
                                                ULONG* OperationStatus);
// Slots of later framework versions that this system leaves empty.
typedef HRESULT (*PIBIO_SENSOR_UNUSED_FN)(PWINBIO_PIPELINE Pipeline);

typedef struct _WINBIO_SENSOR_INTERFACE {
    WINBIO_ADAPTER_INTERFACE_VERSION Version;
    WINBIO_ADAPTER_TYPE Type;
    SIZE_T Size;
    GUID AdapterId;
    PIBIO_SENSOR_ATTACH_FN Attach;
    PIBIO_SENSOR_DETACH_FN Detach;
    PIBIO_SENSOR_CLEAR_CONTEXT_FN ClearContext;
    PIBIO_SENSOR_QUERY_STATUS_FN QueryStatus;
    PIBIO_SENSOR_RESET_FN Reset;
    PIBIO_SENSOR_SET_MODE_FN SetMode;
    PIBIO_SENSOR_SET_INDICATOR_STATUS_FN SetIndicatorStatus;
    PIBIO_SENSOR_GET_INDICATOR_STATUS_FN GetIndicatorStatus;
    PIBIO_SENSOR_START_CAPTURE_FN StartCapture;
    PIBIO_SENSOR_FINISH_CAPTURE_FN FinishCapture;
    PIBIO_SENSOR_EXPORT_SENSOR_DATA_FN ExportSensorData;
    PIBIO_SENSOR_CANCEL_FN Cancel;
    PIBIO_SENSOR_PUSH_DATA_TO_ENGINE_FN PushDataToEngine;
    PIBIO_SENSOR_CONTROL_UNIT_FN ControlUnit;
    PIBIO_SENSOR_CONTROL_UNIT_FN ControlUnitPrivileged;
    PIBIO_SENSOR_UNUSED_FN NotifyPowerChange;
    PIBIO_SENSOR_UNUSED_FN PipelineInit;
    PIBIO_SENSOR_UNUSED_FN PipelineCleanup;
    PIBIO_SENSOR_UNUSED_FN Activate;
    PIBIO_SENSOR_UNUSED_FN Deactivate;
    PIBIO_SENSOR_UNUSED_FN QueryExtendedInfo;
    PIBIO_SENSOR_UNUSED_FN QueryCalibrationFormats;
    PIBIO_SENSOR_UNUSED_FN SetCalibrationFormat;
    PIBIO_SENSOR_UNUSED_FN AcceptCalibrationData;
    PIBIO_SENSOR_UNUSED_FN AsyncImportRawBuffer;
    PIBIO_SENSOR_UNUSED_FN AsyncImportSecureBuffer;
    PIBIO_SENSOR_UNUSED_FN QueryPrivateSensorType;
    PIBIO_SENSOR_UNUSED_FN ConnectSecure;
    PIBIO_SENSOR_UNUSED_FN StartCaptureEx;
    PIBIO_SENSOR_UNUSED_FN StartNotifyWake;
    PIBIO_SENSOR_UNUSED_FN FinishNotifyWake;
} WINBIO_SENSOR_INTERFACE, *PWINBIO_SENSOR_INTERFACE;

// The plug-in's export: stores the address of its sensor table.
typedef HRESULT (*PWIBIO_QUERY_SENSOR_INTERFACE_FN)(const WINBIO_SENSOR_INTERFACE** SensorInterface);

static_assert(sizeof(WINBIO_DIAGNOSTICS) == 20);
static_assert(sizeof(WINBIO_BLANK_PAYLOAD) == 8);
static_assert(sizeof(WINBIO_CALIBRATION_INFO) == 16);
static_assert(sizeof(WINBIO_SENSOR_ATTRIBUTES) == 1580);
static_assert(offsetof(WINBIO_SENSOR_ATTRIBUTES, SupportedFormatEntries) == 1572);
static_assert(offsetof(WINBIO_SENSOR_ATTRIBUTES, SupportedFormat) == 1576);
static_assert(sizeof(WINBIO_BIR) == 32);
static_assert(sizeof(WINBIO_BIR_HEADER) == 48);
static_assert(offsetof(WINBIO_BIR_HEADER, BiometricDataFormat) == 40);
static_assert(sizeof(WINBIO_BDB_ANSI_381_HEADER) == 40);
static_assert(offsetof(WINBIO_BDB_ANSI_381_HEADER, HorizontalImageResolution) == 28);
static_assert(offsetof(WINBIO_BDB_ANSI_381_HEADER, PixelDepth) == 34);
static_assert(offsetof(WINBIO_BDB_ANSI_381_HEADER, ImageCompressionAlg) == 35);
static_assert(sizeof(WINBIO_BDB_ANSI_381_RECORD) == 16);
static_assert(offsetof(WINBIO_BDB_ANSI_381_RECORD, HorizontalLineLength) == 4);
static_assert(offsetof(WINBIO_BDB_ANSI_381_RECORD, ImpressionType) == 12);
static_assert(sizeof(WINBIO_CAPTURE_PARAMETERS) == 32);
static_assert(offsetof(WINBIO_CAPTURE_PARAMETERS, Format) == 6);
static_assert(offsetof(WINBIO_CAPTURE_PARAMETERS, VendorFormat) == 12);
static_assert(offsetof(WINBIO_CAPTURE_PARAMETERS, Flags) == 28);
static_assert(sizeof(WINBIO_CAPTURE_DATA) == 24);
static_assert(offsetof(WINBIO_CAPTURE_DATA, CaptureData.Data) == 20);
static_assert(sizeof(WINBIO_SENSOR_INTERFACE) == 280);
static_assert(offsetof(WINBIO_SENSOR_INTERFACE, Attach) == 32);
static_assert(offsetof(WINBIO_SENSOR_INTERFACE, ControlUnitPrivileged) == 32 + 14 * 8);
