// KivrelTouchFP: the user-mode USB driver of the Kivrel touch sensor.
//
// What a client of the driver sees: the driver entry the host calls, the
// device interface it exposes, and the control codes it answers with their
// buffer layouts. Every multi-byte value in the private buffers is
// little-endian.
#pragma once

#include "kivrel_touch_codes.h"
#include "platform/win_biometric_sensor.h"
#include "wdf/wdf.h"

// Called once by the driver host when it loads the module.
extern "C" __attribute__((visibility("default"))) NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject,
                                                                       PUNICODE_STRING RegistryPath);

// The biometric reader interface class and the custom capability on it.
inline constexpr GUID GUID_DEVINTERFACE_BIOMETRIC_READER = {
    0xE2B5183A, 0x99EA, 0x4CC3, {0xAD, 0x6B, 0x80, 0xCA, 0x8D, 0x71, 0x5B, 0x80}};
inline constexpr DEVPROPKEY DEVPKEY_DeviceInterface_UnrestrictedAppCapabilities = {
    {0x026E516E, 0xB814, 0x414B, {0x83, 0xCD, 0x85, 0x6D, 0x6F, 0xEF, 0x48, 0x22}}, 8};
#define KIVREL_CUSTOM_CAPABILITY u"KivrelTouchFP.CustomCapability"

// ---- Control codes: CTL_CODE(type, function, METHOD_BUFFERED, FILE_ANY_ACCESS) ----
#define KIVREL_CTL_CODE(type, function) (((ULONG)(type) << 16) | ((ULONG)(function) << 2))

// Standard biometric codes (device type 0x44, functions 1 to 9): the
// framework's, in platform/win_biometric_sensor.h.
// Vendor-defined biometric functions have all of these bits set.
#define IOCTL_BIOMETRIC_VENDOR 0x442000u

// Private codes (functions 0x801 and up). The five the plug-in sends
// (GET_SENSOR_TYPE, GET_MODULE_INFO, GET_CAPTURE_TIME, CRYPT_KEY_EXCHANGE,
// GET_IMAGE) come from kivrel_touch_codes.h with their buffers.
#define IOCTL_KIVRELTOUCH_DEVICE_READY 0x442004u
#define IOCTL_KIVRELTOUCH_READ_REGISTER 0x442010u
#define IOCTL_KIVRELTOUCH_WRITE_REGISTER 0x442014u
#define IOCTL_KIVRELTOUCH_GET_FW_VERSION 0x44201Cu
#define IOCTL_KIVRELTOUCH_SET_DETECT_MODE 0x442020u
#define IOCTL_KIVRELTOUCH_SET_CALIBRATION 0x442024u
#define IOCTL_KIVRELTOUCH_SET_USB_SUSPEND 0x44202Cu
#define IOCTL_KIVRELTOUCH_RESET_SENSOR 0x44203Cu
#define IOCTL_KIVRELTOUCH_GET_RAW_IMAGE 0x442080u

// USB utility codes (device type 0xFFDC).
#define IOCTL_KIVRELUSB_GET_CONFIG_DESCRIPTOR 0xFFDC6000u
#define IOCTL_KIVRELUSB_GET_BAR_GRAPH_DISPLAY 0xFFDC6010u
#define IOCTL_KIVRELUSB_READ_SWITCHES 0xFFDC6018u
#define IOCTL_KIVRELUSB_GET_7_SEGMENT_DISPLAY 0xFFDC601Cu
#define IOCTL_KIVRELUSB_GET_INTERRUPT_MESSAGE 0xFFDC6026u
#define IOCTL_KIVRELUSB_RESET_DEVICE 0xFFDCA004u
#define IOCTL_KIVRELUSB_REENUMERATE_DEVICE 0xFFDCA00Cu
#define IOCTL_KIVRELUSB_SET_BAR_GRAPH_DISPLAY 0xFFDCA014u
#define IOCTL_KIVRELUSB_SET_7_SEGMENT_DISPLAY 0xFFDCA020u
#define IOCTL_KIVRELUSB_REFUSED 0xFFDCA028u

// ---- Standard records ------------------------------------------------------------
#define WINBIO_SENSOR_ATTRIBUTES_SIZE 1580u
#define WINBIO_BLANK_PAYLOAD_SIZE 8u
#define WINBIO_CALIBRATION_INFO_SIZE 16u
#define WINBIO_DIAGNOSTICS_SIZE 20u

// The capture record: a 20-byte head, the 136-byte BIR head, then the frames.
#define KIVREL_CAPTURE_HEADER_SIZE 136u
#define KIVREL_CAPTURE_RECORD_OVERHEAD 160u
