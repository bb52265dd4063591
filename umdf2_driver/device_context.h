// The device context every part of the driver works on, the vendor
// operation table through which all driver code reaches the sensor, and the
// driver's internal entry points. Private to umdf2_driver/.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/trace.h"
#include "kivrel_touch_fp.h"
#include "platform/pause_gate.h"
#include "platform/windows.h"
#include "tls_channel.h"

typedef UCHAR* PUCHAR;

struct VENDOR_DRIVER;
struct iap_ops;

// Display states kept in DisplayStatus.
#define KIVREL_DISPLAY_ON 1u
#define KIVREL_DISPLAY_OFF 2u
#define KIVREL_DISPLAY_DIMMED 3u

// Values shared between the queue callbacks, the power callbacks and the
// driver's own threads are atomic; everything else is written on the
// framework's PnP thread before those threads exist, or under the lock named
// beside it.
typedef struct _DEVICE_CONTEXT {
    WDFDEVICE WdfDevice;
    WDFUSBDEVICE UsbDevice;
    WDFUSBINTERFACE UsbInterface;
    WDFUSBPIPE BulkReadPipe;
    WDFUSBPIPE BulkWritePipe;
    WDFUSBPIPE InterruptPipe;
    WDFWAITLOCK ResetWaitLock;
    WDFQUEUE InterruptMessageQueue;
    ULONG UsbDeviceTraits; // WDF_USB_DEVICE_TRAIT_* bits
    WDFMEMORY DeviceNameMemory;
    const WCHAR* DeviceName;
    WDFMEMORY LocationMemory;
    const WCHAR* Location;
    const VENDOR_DRIVER* VendorDriver;
    std::atomic<ULONG> CancelFlag; // 1 while the current capture is to stop
    std::atomic<ULONG> DetectMode; // 1 frames with finger detect, 0 plain frames
    ULONG ImageHeld;               // under ImageHeldLock
    CRITICAL_SECTION ImageHeldLock;
    ULONG ImageSize;               // bytes of one frame; 0 when the geometry was refused
    UCHAR SensorInfo[16];          // u32 width, u32 height, u16 dpi, type at byte 12
    CRITICAL_SECTION PendingRequestLock;
    WDFREQUEST PendingRequest; // under PendingRequestLock
    // The capture thread of the last accepted request, INVALID_HANDLE_VALUE
    // when none; under PendingRequestLock. Whoever waits on the handle takes
    // it out first and closes it; others wait for CaptureIdle.
    HANDLE CaptureThreadHandle;
    // Held by a capture request handler from its first look at the pending
    // request until it is accepted or refused, the wait for the previous
    // capture thread included: one handler at a time waits for that thread,
    // and the next one finds the request it accepted. Taken before
    // PendingRequestLock, never by the capture thread.
    CRITICAL_SECTION CaptureAcceptLock;
    std::atomic<HANDLE> ImageEvent;
    PUCHAR ImageBuffer; // ImageSize x 5 bytes of the process heap, or null
    std::atomic<UCHAR> StopIdleCount;
    std::atomic<ULONG> LastCaptureTime;
    HANDLE DisplayEvents[3]; // the listener thread's own
    HANDLE ListenerThreadHandle;
    HANDLE ListenerStopEvent; // manual-reset: the listener ends when it is set
    std::atomic<ULONG> DisplayStatus;
    std::atomic<ULONGLONG> ScreenOffStartTick;
    std::atomic<ULONGLONG> ScreenOffEndTick;
    UCHAR CaptureHeaderTemplate[KIVREL_CAPTURE_HEADER_SIZE];
    // The TLS channel to the sensor: its server object (`TlsChannel.srv`,
    // null before prepare-hardware and after release), the transport record,
    // the channel lock and the byte count and status of its last bulk
    // transfer. Set up at device add, torn down at device cleanup.
    tls_channel TlsChannel;
    WDFREQUEST BulkRequest; // under BulkRequestLock
    CRITICAL_SECTION BulkRequestLock;
    std::atomic<ULONG> TlsEnabled;
    ULONG isIAPMode;
    std::atomic<ULONG> DeliverHeldImage;
    iap_ops* iap;
    std::atomic<ULONG> ResumedFromD3;
    std::atomic<UCHAR> NumberOfImages;
    std::atomic<UCHAR> Purpose;
    // Set while no capture thread runs (manual-reset); the thread sets it
    // as its last step. The light-sleep pause of the capture thread: it
    // stops only at its own pause points, where it holds no lock.
    HANDLE CaptureIdle;
    kv_pause_gate* CapturePause;
    // Prepare-hardware has readied the sensor and release-hardware has not
    // begun; no capture thread starts otherwise. Under PendingRequestLock.
    BOOL HardwareReady;
    // The capture's image read waits for a finger without a time limit
    // (cancelling the bulk request ends it); every other bulk transfer is
    // bounded by KIVREL_BULK_TIMEOUT_MS.
    std::atomic<ULONG> ImageReadWaitsForFinger;
    // The device is in D0 (from D0 entry to D0 exit): its USB targets take
    // transfers. A capture abandoned while the device sleeps (hardware
    // release from an idle state) does not talk to the sensor.
    std::atomic<ULONG> InD0;
    // Holds a register read's two commands (address out, value in) together:
    // the sensor answers the value of the last address it was sent.
    CRITICAL_SECTION RegisterLock;
    BOOL LocksInitialised; // the critical sections exist
} DEVICE_CONTEXT, *PDEVICE_CONTEXT;

WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(DEVICE_CONTEXT, DeviceGetContext)

// ---- The vendor operation table: 47 operations and an empty entry ---------------------
// Every path of the driver to the sensor, to the shared capture state and to
// the handlers of the biometric control codes. One read-only instance,
// g_VendorDriver (vendor_table.cpp), whose address hardware preparation
// stores in DEVICE_CONTEXT::VendorDriver; the dispatcher, the listener, the
// power callbacks and the TLS channel's transport record (channel_io.cpp)
// call g_VendorDriver directly. Every slot is filled and none may be null;
// only the closing `End` entry is.
//
// The sensor operations (slots 18 to 36) each send one or two vendor
// commands (sensor_commands.h), every one a synchronous control transfer
// framed by SendCmdToFirmware, or a bulk read through SendBulkTransferSync;
// they return that transfer's NTSTATUS (the status of a command the sensor
// refused or never answered), take no lock of their own unless said so, and
// may be called from any thread at once: the queue callbacks, the capture
// thread, the display listener, a private fetch's watchdog and the capture
// request's cancel routine. The state operations (slots 1 to 17) read or
// write one field of the device context; a field shared between threads is
// atomic, or under the lock named. The handlers (slots 37 to 46) are called
// by the dispatcher (KivrelTouchEvtIoDeviceControl) on the framework's queue
// thread, with a stop-idle reference held, and complete their request
// themselves (OnCaptureData's through the capture thread).
struct VENDOR_DRIVER {
    // 0. Fills CaptureHeaderTemplate, the 136-byte head of every capture
    // record, from the sensor geometry in SensorInfo (capture_header.cpp).
    // Called once by hardware preparation, after the geometry was read.
    void (*KivrelInitCaptureHeader)(PDEVICE_CONTEXT ctx);
    // 1. Stores the detect mode: 1 (any non-zero) frames through TLS with
    // finger detect, 0 plain frames. The private code
    // IOCTL_KIVRELTOUCH_SET_DETECT_MODE.
    void (*KivrelSetDetectMode)(PDEVICE_CONTEXT ctx, ULONG mode);
    // 2. The detect mode (1 after set-up). Read by the TLS channel before each
    // image read (through tls_device_io::get_detect_mode).
    ULONG (*KivrelGetDetectMode)(PDEVICE_CONTEXT ctx);
    // 3. Completes the pending capture request with `status` and `information`
    // bytes, unless its cancel routine owns it, and forgets it; takes
    // PendingRequestLock. Does nothing when no request is pending. Called by
    // the capture thread at the end of a capture, by OnCaptureData for a
    // request it refuses, and at hardware release.
    void (*KivrelCompletePendingRequest)(PDEVICE_CONTEXT ctx, NTSTATUS status, ULONG_PTR information);
    // 4. Stores the cancel flag (1: the running capture is to stop). The D0
    // exit callback sets it for a deep sleep and clears it for a light one.
    void (*KivrelSetCancelFlag)(PDEVICE_CONTEXT ctx, ULONG value);
    // 5. The cancel flag. No caller today: the capture thread and the
    // transport read CancelFlag directly (it is atomic).
    ULONG (*KivrelGetCancelFlag)(PDEVICE_CONTEXT ctx);
    // 6. Stores the image-held flag (1: a frame taken while the display was
    // off waits to be delivered) under ImageHeldLock. The capture thread and
    // the display listener.
    void (*KivrelSetImageHeld)(PDEVICE_CONTEXT ctx, ULONG value);
    // 7. The image-held flag, read under ImageHeldLock. The capture thread and
    // the display listener.
    ULONG (*KivrelGetImageHeld)(PDEVICE_CONTEXT ctx);
    // 8. Closes an existing image event (slot 9), then creates the
    // manual-reset, non-signalled event "FinishBulkReadEvent" in ImageEvent;
    // on failure traces the error and leaves ImageEvent empty. Called by the
    // TLS channel before each bulk read, with the channel lock held.
    void (*KivrelCreateImageEvent)(PDEVICE_CONTEXT ctx);
    // 9. Closes ImageEvent, if any, and empties it. Called by the TLS channel
    // after each bulk read, with the channel lock held, and by slot 8.
    void (*KivrelCloseImageEvent)(PDEVICE_CONTEXT ctx);
    // 10. Signals ImageEvent; without one traces "Image Event is not inited".
    // No caller today.
    void (*KivrelSetImageEvent)(PDEVICE_CONTEXT ctx);
    // 11. Waits without limit for ImageEvent. No caller today.
    void (*KivrelWaitImageEvent)(PDEVICE_CONTEXT ctx);
    // 12. The cancel routine of the pending capture request (capture.cpp):
    // sets the cancel flag, tells the sensor to stop, cancels the bulk read in
    // flight and completes the request with STATUS_CANCELLED under
    // PendingRequestLock. Registered by OnCaptureData with
    // WdfRequestMarkCancelable (by name, not through this slot); the framework
    // calls it on the thread that cancels the request.
    void (*KivrelRequestCancel)(WDFREQUEST request);
    // 13. Stores the display status (KIVREL_DISPLAY_*). The display listener
    // thread, for each display event.
    void (*KivrelSetDisplayStatus)(PDEVICE_CONTEXT ctx, ULONG status);
    // 14. The display status. No caller today: the capture thread reads
    // DisplayStatus directly (it is atomic).
    ULONG (*KivrelGetDisplayStatus)(PDEVICE_CONTEXT ctx);
    // 15. Records the tick at which a frame was held with the display off
    // (display_listener.cpp). The capture thread, after it held a frame.
    void (*KivrelActivateScreenOffStartTick)(PDEVICE_CONTEXT ctx);
    // 16. Records the end tick and returns the milliseconds since slot 15
    // (display_listener.cpp). The display listener, when the display comes
    // on with a frame held.
    ULONG (*KivrelCalculateScreenOffElapsedTick)(PDEVICE_CONTEXT ctx);
    // 17. The address of CaptureHeaderTemplate (slot 0), which lives as long
    // as the device context. The capture thread copies it into each record.
    PUCHAR (*KivrelGetCaptureHeader)(PDEVICE_CONTEXT ctx);
    // 18. Command 1 out: the 4-byte register address, then the value. Hardware
    // preparation (the start-up register) and the private code
    // IOCTL_KIVRELTOUCH_WRITE_REGISTER.
    NTSTATUS (*KivrelWriteReg)(WDFUSBDEVICE usb, ULONG address, ULONG value);
    // 19. Command 2 out with the address, then command 2 in for the 4-byte
    // value, both under RegisterLock (the sensor answers for the last address
    // it was sent); the second is not sent when the first fails, and *value
    // is written only on success. Hardware preparation and the private code
    // IOCTL_KIVRELTOUCH_READ_REGISTER.
    NTSTATUS (*KivrelReadReg)(WDFUSBDEVICE usb, ULONG address, PULONG value);
    // 20. Command 27 in, 4 bytes into `version4`; when that fails, again with 2
    // bytes. The last command's status. Hardware preparation (whether an
    // update is due) and the private code IOCTL_KIVRELTOUCH_GET_FW_VERSION.
    NTSTATUS (*KivrelGetFwVersion)(WDFUSBDEVICE usb, PUCHAR version4);
    // 21. Command 23 in, `length` answer bytes (not interpreted). OnReset and
    // the private code IOCTL_KIVRELTOUCH_RESET_SENSOR.
    NTSTATUS (*KivrelResetSensor)(WDFUSBDEVICE usb, PUCHAR buffer, ULONG length);
    // 22. Command 20 in, `length` bytes (16 for SensorInfo: width, height,
    // resolution, type). Hardware preparation and the private code
    // IOCTL_KIVRELTOUCH_GET_SENSOR_TYPE.
    NTSTATUS (*KivrelGetSensorInfo)(WDFUSBDEVICE usb, PUCHAR buffer, ULONG length);
    // 23. Command 25 in, one byte: *available 1 for 0xAA; any other answer sets
    // it to 0 and sends command 26 as well (slot 24, answer unused). The
    // status of command 25; a failed command leaves *available unwritten.
    // Hardware preparation and the capture thread before each capture.
    NTSTATUS (*KivrelCheckDeviceAvailable)(WDFUSBDEVICE usb, PULONG available);
    // 24. Command 26 in, one byte: *ready 1 for 0xAA, else 0 (unwritten on
    // failure). Slot 23 and the private code IOCTL_KIVRELTOUCH_DEVICE_READY.
    NTSTATUS (*KivrelCheckDeviceReady)(WDFUSBDEVICE usb, PULONG ready);
    // 25. Command 31 out with the caller's byte. The private code
    // IOCTL_KIVRELTOUCH_SET_CALIBRATION.
    NTSTATUS (*KivrelSetSensorCalibration)(WDFUSBDEVICE usb, PUCHAR byte);
    // 26. The stop-idle count of the private code
    // IOCTL_KIVRELTOUCH_SET_USB_SUSPEND: `allow` 0 takes a stop-idle
    // reference, other values give one back; the 8-bit count never wraps
    // (STATUS_INVALID_DEVICE_REQUEST instead). *count receives the count.
    // Sends no command; finds the device context through `device`.
    NTSTATUS (*KivrelSetUsbSuspend)(WDFDEVICE device, UCHAR allow, PUCHAR count);
    // 27. Command 19 in, 4 bytes, traced and otherwise unused. The capture
    // thread before each capture and after each delivery.
    NTSTATUS (*KivrelPreSetDetectArg)(WDFUSBDEVICE usb);
    // 28. Command 17 in, `length` (1) bytes: 0 no finger on the sensor, other
    // values a finger. The capture thread (waiting for a lift) and the private
    // fetches (through tls_device_io::detect_finger).
    NTSTATUS (*KivrelDetectFinger)(WDFUSBDEVICE usb, PUCHAR buffer, ULONG length);
    // 29. Command 28 in, `length` (1) bytes: 0 once the sensor has stopped
    // capturing. The capture thread, the cancel routine and a private fetch's
    // watchdog.
    NTSTATUS (*KivrelCancelCapture)(WDFUSBDEVICE usb, PUCHAR buffer, ULONG length);
    // 30. Command 29 in, `length` (1) bytes, only traced. The capture thread
    // after a delivery and a private raw-image fetch after its read.
    NTSTATUS (*KivrelCompleteCapture)(WDFUSBDEVICE usb, PUCHAR buffer, ULONG length);
    // 31. Command 33 in, 4 bytes into `buffer4`; on success the little-endian
    // value becomes LastCaptureTime (milliseconds). The capture thread before
    // it delivers; the engine reads the value back with the private code
    // IOCTL_KIVRELTOUCH_GET_CAPTURE_TIME.
    NTSTATUS (*KivrelGetLastCaptureTime)(PDEVICE_CONTEXT ctx, PUCHAR buffer4);
    // 32. Command 16 (detect mode 1) or 38 (detect mode 0) out with the low 16
    // bits of `length`: asks for a plain image that follows on the bulk IN
    // pipe. The TLS channel's plain read, with the channel lock held
    // (through tls_device_io::test_prepare_bulk_read).
    NTSTATUS (*KivrelTestPrepareBulkRead)(PDEVICE_CONTEXT ctx, ULONG length);
    // 33. The capture's image step (capture.cpp): keys the channel again when
    // it is out of step, reads `length` bytes of frames through
    // TLS_CryptGetImage into ImageBuffer (the read waits for a finger
    // without limit; a cancel of the bulk request ends it) and copies them
    // to `destination` under PendingRequestLock, unless a frame is held with
    // the display on. With the display off the new frame is held and the
    // screen-off tick recorded. STATUS_SUCCESS;
    // WINBIO_E_DATA_COLLECTION_IN_PROGRESS with the display off;
    // WINBIO_E_CAPTURE_ABORTED when the cancel flag is set; 1 for an empty
    // destination; STATUS_UNSUCCESSFUL without a frame buffer or for more
    // than five frames; the read's failure otherwise. The capture thread only.
    NTSTATUS (*KivrelGetFingerprintImage)(PDEVICE_CONTEXT ctx, PUCHAR out, ULONG length);
    // 34. Command 32 out with the low 16 bits of `length`, then a bulk read of
    // up to `length` bytes of module text into `buffer`.
    // STATUS_UNSUCCESSFUL for a null buffer. The private code
    // IOCTL_KIVRELTOUCH_GET_MODULE_INFO (the engine asks once at attach).
    NTSTATUS (*KivrelGetModuleInfo)(PDEVICE_CONTEXT ctx, PUCHAR buffer, ULONG length);
    // 35. Cancels the bulk request in flight (BulkRequest, published by the
    // transport) under BulkRequestLock; TRUE when one was cancelled, FALSE
    // when none was in flight. Never takes the TLS channel lock, so it
    // reaches a reader blocked inside the channel. The cancel routine, the
    // power callbacks, the display listener, a private fetch's watchdog and
    // hardware release.
    BOOLEAN (*KivrelCancelBulkRequest)(PDEVICE_CONTEXT ctx);
    // 36. Command 24 in, 4 bytes (answer unused): the sensor restarts in its
    // firmware-update mode and enumerates again. Hardware preparation when an
    // update is due, and OnUpdateFirmware.
    NTSTATUS (*KivrelJumpToIap)(PDEVICE_CONTEXT ctx);
    // 37. The private biometric codes (IOCTL_BIOMETRIC_VENDOR bits set,
    // private_codes.cpp): looks `code` up in the table of private codes,
    // checks the buffers and runs its operation. Unknown codes complete with
    // STATUS_INVALID_DEVICE_REQUEST, short buffers with E_INVALIDARG.
    void (*OnControlUnit)(WDFQUEUE queue, WDFREQUEST request, ULONG code);
    // 38. IOCTL_BIOMETRIC_GET_ATTRIBUTES: the fixed WINBIO_SENSOR_ATTRIBUTES
    // record (an output too short for it learns its size).
    void (*OnGetAttributes)(WDFREQUEST request);
    // 39. IOCTL_BIOMETRIC_RESET: sends slot 21 and answers a blank payload that
    // carries its status.
    void (*OnReset)(WDFQUEUE queue, WDFREQUEST request);
    // 40. IOCTL_BIOMETRIC_CALIBRATE: answers an empty calibration record.
    void (*OnCalibrate)(WDFREQUEST request);
    // 41. IOCTL_BIOMETRIC_GET_SENSOR_STATUS: answers "ready" without asking the
    // sensor.
    void (*OnGetSensorStatus)(WDFREQUEST request);
    // 42. IOCTL_BIOMETRIC_CAPTURE_DATA (capture.cpp): accepts the request as
    // the one pending capture (cancelable through slot 12), answers the
    // record size to a short output, and starts the capture thread, which
    // completes the request (slot 3) with the capture record.
    void (*OnCaptureData)(WDFQUEUE queue, WDFREQUEST request);
    // 43. IOCTL_BIOMETRIC_UPDATE_FIRMWARE: sends slot 36 and completes with its
    // status.
    void (*OnUpdateFirmware)(WDFQUEUE queue, WDFREQUEST request);
    // 44. IOCTL_BIOMETRIC_GET_SUPPORTED_ALGORITHMS: E_NOTIMPL.
    void (*OnGetSupportedAlgorithms)(WDFREQUEST request);
    // 45. IOCTL_BIOMETRIC_GET_INDICATOR: E_NOTIMPL.
    void (*OnGetIndicator)(WDFREQUEST request);
    // 46. IOCTL_BIOMETRIC_SET_INDICATOR: E_NOTIMPL.
    void (*OnSetIndicator)(WDFREQUEST request);
    // The empty entry that closes the table: always null.
    void* End;
};
static_assert(sizeof(VENDOR_DRIVER) == 48 * sizeof(void*));

extern const VENDOR_DRIVER g_VendorDriver;

// ---- Trace lines of the driver --------------------------------------------------------
// The format may hold "%!STATUS!" and "%!HRESULT!" (each takes a 32-bit
// status argument) and "%!FUNC!" (the calling function, no argument).
// The driver's trace provider, registered by DriverEntry (driver_entry.cpp).
extern const trace_provider g_driver_trace_provider;
void drv_trace(uint32_t level, uint32_t line, const char* function, const char* format, ...);
#define KTRACE(level, ...) drv_trace((level), __LINE__, __func__, __VA_ARGS__)

// ---- Device set-up (driver_entry.cpp) ---------------------------------------------------
void InitDeviceContext(PDEVICE_CONTEXT ctx);
void QueryDeviceNameAndLocation(WDFDEVICE device);
const char* PowerStateName(WDF_POWER_DEVICE_STATE state);
PDEVICE_CONTEXT ContextOfQueue(WDFQUEUE queue);
PDEVICE_CONTEXT ContextOfUsbDevice(WDFUSBDEVICE usb);

// ---- Hardware preparation and power (hardware.cpp, power.cpp) ----------------------------
EVT_WDF_DEVICE_PREPARE_HARDWARE KivrelTouchEvtDevicePrepareHardware;
EVT_WDF_DEVICE_RELEASE_HARDWARE KivrelTouchEvtDeviceReleaseHardware;
NTSTATUS SelectInterfaces(WDFDEVICE device);
EVT_WDF_DEVICE_D0_ENTRY KivrelTouchEvtDeviceD0Entry;
EVT_WDF_DEVICE_D0_EXIT KivrelTouchEvtDeviceD0Exit;
EVT_WDF_DEVICE_SELF_MANAGED_IO_FLUSH KivrelTouchEvtDeviceSelfManagedIoFlush;
NTSTATUS KivrelTouchSetPowerPolicy(WDFDEVICE device);

// ---- Dispatcher, USB queues and pipes (dispatcher.cpp, usb_queues.cpp) ---------------------
EVT_WDF_IO_QUEUE_IO_DEVICE_CONTROL KivrelTouchEvtIoDeviceControl;
EVT_WDF_IO_QUEUE_IO_READ KivrelTouchEvtIoRead;
EVT_WDF_IO_QUEUE_IO_WRITE KivrelTouchEvtIoWrite;
EVT_WDF_IO_QUEUE_IO_STOP KivrelTouchEvtIoStop;
void KivrelUsbIoctlGetInterruptMessage(WDFDEVICE device, NTSTATUS status);
NTSTATUS StartUsbPipes(PDEVICE_CONTEXT ctx);
void StopUsbPipes(PDEVICE_CONTEXT ctx);
NTSTATUS ResetDevice(WDFDEVICE device);

// ---- Transport (transport.cpp) ----------------------------------------------------------
// Control transfers (SendCmdToFirmware, SendTLSCtrlCmd).
#define KIVREL_DIR_OUT 0u // host to sensor
#define KIVREL_DIR_IN 1u  // sensor to host
// Bulk transfers (SendBulkTransferSync): note the other order.
#define KIVREL_BULK_READ 0u  // bulk IN pipe, sensor to host
#define KIVREL_BULK_WRITE 1u // bulk OUT pipe, host to sensor
#define KIVREL_MAX_BULK_LENGTH 65536u
// How long a bulk transfer may take before it is cancelled; only the
// finger-gated image read waits without end (its wait ends by cancel).
#define KIVREL_BULK_TIMEOUT_MS 5000u
NTSTATUS SendCmdToFirmware(WDFUSBDEVICE usb, UCHAR code, PVOID buffer, ULONG length, ULONG direction);
NTSTATUS SendTLSCtrlCmd(PDEVICE_CONTEXT ctx, UCHAR code, PVOID TransBuf, ULONG length, ULONG direction);
// A bulk transfer bounded by KIVREL_BULK_TIMEOUT_MS (STATUS_IO_TIMEOUT after it).
NTSTATUS SendBulkTransferSync(PDEVICE_CONTEXT ctx, ULONG direction, PVOID Data, size_t length, size_t* transferred);
// The same with the wait given: INFINITE only for the finger-gated image
// read, which KivrelCancelBulkRequest ends.
NTSTATUS SendBulkTransferSyncWait(PDEVICE_CONTEXT ctx, ULONG direction, PVOID Data, size_t length,
                                  size_t* transferred, DWORD wait_ms);

// ---- Capture request and capture thread (capture.cpp) -----------------------------------------
// The framework's result codes a capture completes with (WINBIO_E_*) come
// from the platform's biometric header, through kivrel_touch_fp.h.
// HRESULT_FROM_WIN32(ERROR_CANCELLED): a capture ended by hardware release.
#define KIVREL_CAPTURE_RELEASED ((NTSTATUS)0x800704C7)
// How long the display may have been off before a held image is dropped.
#define KIVREL_SCREEN_OFF_WINDOW_MS 2500u
void OnCaptureData(WDFQUEUE queue, WDFREQUEST request);
DWORD WINAPI CaptureThread(LPVOID parameter);
void KivrelRequestCancel(WDFREQUEST request);
void KivrelCompletePendingRequest(PDEVICE_CONTEXT ctx, NTSTATUS status, ULONG_PTR information);
NTSTATUS KivrelGetFingerprintImage(PDEVICE_CONTEXT ctx, PUCHAR destination, ULONG length);
BOOL IsLockedScreen(void);
// Waits until no capture thread runs (D0 exit to a deep state).
void KivrelWaitCaptureIdle(PDEVICE_CONTEXT ctx);
// Release-hardware: no new capture thread from here on; the running one is
// cancelled (let run on when paused) and joined, and its handle closed.
void KivrelEndCaptureThread(PDEVICE_CONTEXT ctx);
// The capture thread's handle as it stands, for trace lines.
HANDLE KivrelCaptureThreadHandle(PDEVICE_CONTEXT ctx);

// ---- Display-state listener (display_listener.cpp) -----------------------------------------
BOOL CreateListenDisplayEvent(PDEVICE_CONTEXT ctx);
DWORD WINAPI ListenScreenEvt(LPVOID parameter);
// Stops the listener thread, waits for it and closes its handles.
void CloseListenDisplayEvent(PDEVICE_CONTEXT ctx);
void KivrelActivateScreenOffStartTick(PDEVICE_CONTEXT ctx);
ULONG KivrelCalculateScreenOffElapsedTick(PDEVICE_CONTEXT ctx);

// ---- The TLS channel's transport record (channel_io.cpp) --------------------------------------
// Device add: fills the record with the driver's transport and vendor
// operations and sets the channel up (no server object yet).
void KivrelInitTlsChannel(PDEVICE_CONTEXT ctx);

// ---- Capture header (capture_header.cpp) --------------------------------------------------
// Bytes of one frame from the sensor information, or 0 when the reported
// width or height lies outside 1..65535 or a five-frame record would exceed
// 1 MiB.
ULONG KivrelImageSizeFromSensorInfo(const UCHAR info[16]);
#define KIVREL_MAX_CAPTURE_RECORD (1024u * 1024u)
void KivrelInitCaptureHeader(PDEVICE_CONTEXT ctx);
PUCHAR KivrelGetCaptureHeader(PDEVICE_CONTEXT ctx);
