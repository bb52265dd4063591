// The sensor's vendor commands and the vendor operations that send them.
#pragma once

#include "device_context.h"

enum fpd_command : UCHAR {
    FPD_CMD_WRITE_REG = 0x01,
    FPD_CMD_READ_REG = 0x02,
    FPD_CMD_GET_WHOLE_IMAGE = 0x10,
    FPD_CMD_DETECT_FINGER = 0x11,
    FPD_CMD_PRESET_DETECT_ARG = 0x13,
    FPD_CMD_GET_SENSOR_INFO = 0x14,
    FPD_CMD_RESET = 0x17,
    FPD_CMD_JUMP_TO_IAP = 0x18,
    FPD_CMD_CHECK_AVAILABLE = 0x19,
    FPD_CMD_CHECK_READY = 0x1A,
    FPD_CMD_GET_FW_VERSION = 0x1B,
    FPD_CMD_CANCEL_CAPTURE = 0x1C,
    FPD_CMD_COMPLETE_CAPTURE = 0x1D,
    FPD_CMD_SET_CALIBRATION = 0x1F,
    FPD_CMD_GET_MODULE_INFO = 0x20,
    FPD_CMD_GET_CAPTURE_TIME = 0x21,
    FPD_CMD_GET_WHOLE_IMAGE_NO_DETECT = 0x26,
    // 0x22, 0x24, 0x25 and 0x27 are the TLS channel's (tls_channel.h).
};

// The answer byte of the availability and readiness commands that means yes.
constexpr UCHAR kSensorAnswerAvailable = 0xAA;

NTSTATUS KivrelWriteReg(WDFUSBDEVICE usb, ULONG address, ULONG value);
NTSTATUS KivrelReadReg(WDFUSBDEVICE usb, ULONG address, PULONG value);
NTSTATUS KivrelGetFwVersion(WDFUSBDEVICE usb, PUCHAR version4);
NTSTATUS KivrelResetSensor(WDFUSBDEVICE usb, PUCHAR buffer, ULONG length);
NTSTATUS KivrelGetSensorInfo(WDFUSBDEVICE usb, PUCHAR buffer, ULONG length);
NTSTATUS KivrelCheckDeviceAvailable(WDFUSBDEVICE usb, PULONG available);
NTSTATUS KivrelCheckDeviceReady(WDFUSBDEVICE usb, PULONG ready);
NTSTATUS KivrelSetSensorCalibration(WDFUSBDEVICE usb, PUCHAR byte);
NTSTATUS KivrelSetUsbSuspend(WDFDEVICE device, UCHAR allow, PUCHAR count);
NTSTATUS KivrelPreSetDetectArg(WDFUSBDEVICE usb);
NTSTATUS KivrelDetectFinger(WDFUSBDEVICE usb, PUCHAR buffer, ULONG length);
NTSTATUS KivrelCancelCapture(WDFUSBDEVICE usb, PUCHAR buffer, ULONG length);
NTSTATUS KivrelCompleteCapture(WDFUSBDEVICE usb, PUCHAR buffer, ULONG length);
NTSTATUS KivrelGetLastCaptureTime(PDEVICE_CONTEXT ctx, PUCHAR buffer4);
NTSTATUS KivrelTestPrepareBulkRead(PDEVICE_CONTEXT ctx, ULONG length);
NTSTATUS KivrelJumpToIap(PDEVICE_CONTEXT ctx);
// The module information command carries its length in 16 bits: longer
// (or empty) buffers are refused with STATUS_INVALID_BUFFER_SIZE before
// anything is sent.
#define KIVREL_MODULE_INFO_MAX 0xFFFFu
NTSTATUS KivrelGetModuleInfo(PDEVICE_CONTEXT ctx, PUCHAR buffer, ULONG length);
BOOLEAN KivrelCancelBulkRequest(PDEVICE_CONTEXT ctx);

// Handlers of the biometric control codes (control_codes.cpp).
void OnControlUnit(WDFQUEUE queue, WDFREQUEST request, ULONG code);
void OnGetAttributes(WDFREQUEST request);
void OnReset(WDFQUEUE queue, WDFREQUEST request);
void OnCalibrate(WDFREQUEST request);
void OnGetSensorStatus(WDFREQUEST request);
void OnUpdateFirmware(WDFQUEUE queue, WDFREQUEST request);
void OnGetSupportedAlgorithms(WDFREQUEST request);
void OnGetIndicator(WDFREQUEST request);
void OnSetIndicator(WDFREQUEST request);
