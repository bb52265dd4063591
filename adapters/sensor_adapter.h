// The sensor adapter's per-unit context and its slots, in the order of its
// table.
#pragma once

#include <cstddef>

#include "platform/win_biometric_sensor.h"
#include "platform/windows.h"

#define SENSOR_ATTRIBUTES_BUFFER_SIZE 1580u
// The legacy control-unit codes, the only ones each slot passes on.
#define SENSOR_CONTROL_UNIT_CODE 5566u
#define SENSOR_CONTROL_UNIT_PRIVILEGED_CODE 7788u

// One per attached unit, zero-filled from the process heap by Attach and
// freed by Detach; the pipeline's SensorContext points at it in between.
typedef struct _WINIBIO_SENSOR_CONTEXT {
    OVERLAPPED Overlapped;                     // every overlapped code of the adapter; manual-reset event
    PWINBIO_CAPTURE_DATA CaptureBuffer;        // the last capture's answer, null until the first
    ULONG CaptureBufferSize;
    PWINBIO_SENSOR_ATTRIBUTES AttributesBuffer; // 1580 bytes, made by Attach
    WINBIO_CALIBRATION_INFO CalibrationInfo;   // the last calibration's answer
    ULONG AttributesBufferSize;
    WINBIO_REGISTERED_FORMAT Format;           // sent with every capture; zero until the first
    GUID VendorFormat;
    WINBIO_SENSOR_MODE SensorMode;             // the last SetMode
    WINBIO_INDICATOR_STATUS IndicatorStatus;   // the last indicator status the driver took
} SensorContext;

static_assert(offsetof(SensorContext, CaptureBuffer) == 32);
static_assert(offsetof(SensorContext, CaptureBufferSize) == 40);
static_assert(offsetof(SensorContext, AttributesBuffer) == 48);
static_assert(offsetof(SensorContext, CalibrationInfo) == 56);
static_assert(offsetof(SensorContext, AttributesBufferSize) == 72);
static_assert(offsetof(SensorContext, Format) == 76);
static_assert(offsetof(SensorContext, VendorFormat) == 80);
static_assert(offsetof(SensorContext, SensorMode) == 96);
static_assert(sizeof(SensorContext) == 104);

HRESULT SensorAdapterAttach(PWINBIO_PIPELINE Pipeline);
HRESULT SensorAdapterDetach(PWINBIO_PIPELINE Pipeline);
HRESULT SensorAdapterClearContext(PWINBIO_PIPELINE Pipeline);
HRESULT SensorAdapterQueryStatus(PWINBIO_PIPELINE Pipeline, PWINBIO_SENSOR_STATUS Status);
HRESULT SensorAdapterReset(PWINBIO_PIPELINE Pipeline);
HRESULT SensorAdapterSetMode(PWINBIO_PIPELINE Pipeline, WINBIO_SENSOR_MODE Mode);
HRESULT SensorAdapterSetIndicatorStatus(PWINBIO_PIPELINE Pipeline, WINBIO_INDICATOR_STATUS IndicatorStatus);
HRESULT SensorAdapterGetIndicatorStatus(PWINBIO_PIPELINE Pipeline, PWINBIO_INDICATOR_STATUS IndicatorStatus);
HRESULT SensorAdapterStartCapture(PWINBIO_PIPELINE Pipeline, WINBIO_BIR_PURPOSE Purpose, LPOVERLAPPED* Overlapped);
HRESULT SensorAdapterFinishCapture(PWINBIO_PIPELINE Pipeline, WINBIO_REJECT_DETAIL* RejectDetail);
HRESULT SensorAdapterExportSensorData(PWINBIO_PIPELINE Pipeline, PWINBIO_BIR* SampleBuffer, SIZE_T* SampleSize);
HRESULT SensorAdapterCancel(PWINBIO_PIPELINE Pipeline);
HRESULT SensorAdapterPushDataToEngine(PWINBIO_PIPELINE Pipeline, WINBIO_BIR_PURPOSE Purpose,
                                      WINBIO_BIR_DATA_FLAGS Flags, WINBIO_REJECT_DETAIL* RejectDetail);
HRESULT SensorAdapterControlUnit(PWINBIO_PIPELINE Pipeline, ULONG ControlCode, PUCHAR SendBuffer,
                                 SIZE_T SendBufferSize, PUCHAR ReceiveBuffer, SIZE_T ReceiveBufferSize,
                                 SIZE_T* ReceiveDataSize, ULONG* OperationStatus);
HRESULT SensorAdapterControlUnitPrivileged(PWINBIO_PIPELINE Pipeline, ULONG ControlCode, PUCHAR SendBuffer,
                                           SIZE_T SendBufferSize, PUCHAR ReceiveBuffer, SIZE_T ReceiveBufferSize,
                                           SIZE_T* ReceiveDataSize, ULONG* OperationStatus);

extern const WINBIO_SENSOR_INTERFACE SensorAdapterInterface;

// The context of an attached unit with a usable sensor handle, or null.
SensorContext* sensor_usable_context(PWINBIO_PIPELINE Pipeline);
// A synchronous control code (no OVERLAPPED): S_OK with *received, or the
// result of the failed call.
HRESULT sensor_sync_call(PWINBIO_PIPELINE Pipeline, ULONG code, void* in, DWORD in_size, void* out, DWORD out_size,
                         DWORD* received);
// Wipes `size` bytes of a buffer from pt_malloc and frees it; null is fine.
void sensor_wipe_and_free(void* buffer, size_t size);
