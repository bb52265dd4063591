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
// Read-only.
struct VENDOR_DRIVER {
    void (*KivrelInitCaptureHeader)(PDEVICE_CONTEXT ctx);                              // 0
    void (*KivrelSetDetectMode)(PDEVICE_CONTEXT ctx, ULONG mode);                       // 1
    ULONG (*KivrelGetDetectMode)(PDEVICE_CONTEXT ctx);                                  // 2
    void (*KivrelCompletePendingRequest)(PDEVICE_CONTEXT ctx, NTSTATUS status, ULONG_PTR information); // 3
    void (*KivrelSetCancelFlag)(PDEVICE_CONTEXT ctx, ULONG value);                      // 4
    ULONG (*KivrelGetCancelFlag)(PDEVICE_CONTEXT ctx);                                  // 5
    void (*KivrelSetImageHeld)(PDEVICE_CONTEXT ctx, ULONG value);                       // 6
    ULONG (*KivrelGetImageHeld)(PDEVICE_CONTEXT ctx);                                   // 7
    void (*KivrelCreateImageEvent)(PDEVICE_CONTEXT ctx);                                // 8
    void (*KivrelCloseImageEvent)(PDEVICE_CONTEXT ctx);                                 // 9
    void (*KivrelSetImageEvent)(PDEVICE_CONTEXT ctx);                                   // 10
    void (*KivrelWaitImageEvent)(PDEVICE_CONTEXT ctx);                                  // 11
    void (*KivrelRequestCancel)(WDFREQUEST request);                                    // 12
    void (*KivrelSetDisplayStatus)(PDEVICE_CONTEXT ctx, ULONG status);                  // 13
    ULONG (*KivrelGetDisplayStatus)(PDEVICE_CONTEXT ctx);                               // 14
    void (*KivrelActivateScreenOffStartTick)(PDEVICE_CONTEXT ctx);                      // 15
    ULONG (*KivrelCalculateScreenOffElapsedTick)(PDEVICE_CONTEXT ctx);                  // 16
    PUCHAR (*KivrelGetCaptureHeader)(PDEVICE_CONTEXT ctx);                              // 17
    NTSTATUS (*KivrelWriteReg)(WDFUSBDEVICE usb, ULONG address, ULONG value);           // 18
    NTSTATUS (*KivrelReadReg)(WDFUSBDEVICE usb, ULONG address, PULONG value);           // 19
    NTSTATUS (*KivrelGetFwVersion)(WDFUSBDEVICE usb, PUCHAR version4);                  // 20
    NTSTATUS (*KivrelResetSensor)(WDFUSBDEVICE usb, PUCHAR buffer, ULONG length);       // 21
    NTSTATUS (*KivrelGetSensorInfo)(WDFUSBDEVICE usb, PUCHAR buffer, ULONG length);     // 22
    NTSTATUS (*KivrelCheckDeviceAvailable)(WDFUSBDEVICE usb, PULONG available);         // 23
    NTSTATUS (*KivrelCheckDeviceReady)(WDFUSBDEVICE usb, PULONG ready);                 // 24
    NTSTATUS (*KivrelSetSensorCalibration)(WDFUSBDEVICE usb, PUCHAR byte);              // 25
    NTSTATUS (*KivrelSetUsbSuspend)(WDFDEVICE device, UCHAR allow, PUCHAR count);       // 26
    NTSTATUS (*KivrelPreSetDetectArg)(WDFUSBDEVICE usb);                                // 27
    NTSTATUS (*KivrelDetectFinger)(WDFUSBDEVICE usb, PUCHAR buffer, ULONG length);      // 28
    NTSTATUS (*KivrelCancelCapture)(WDFUSBDEVICE usb, PUCHAR buffer, ULONG length);     // 29
    NTSTATUS (*KivrelCompleteCapture)(WDFUSBDEVICE usb, PUCHAR buffer, ULONG length);   // 30
    NTSTATUS (*KivrelGetLastCaptureTime)(PDEVICE_CONTEXT ctx, PUCHAR buffer4);          // 31
    NTSTATUS (*KivrelTestPrepareBulkRead)(PDEVICE_CONTEXT ctx, ULONG length);           // 32
    NTSTATUS (*KivrelGetFingerprintImage)(PDEVICE_CONTEXT ctx, PUCHAR out, ULONG length); // 33
    NTSTATUS (*KivrelGetModuleInfo)(PDEVICE_CONTEXT ctx, PUCHAR buffer, ULONG length);  // 34
    BOOLEAN (*KivrelCancelBulkRequest)(PDEVICE_CONTEXT ctx);                            // 35
    NTSTATUS (*KivrelJumpToIap)(PDEVICE_CONTEXT ctx);                                   // 36
    void (*OnControlUnit)(WDFQUEUE queue, WDFREQUEST request, ULONG code);              // 37
    void (*OnGetAttributes)(WDFREQUEST request);                                        // 38
    void (*OnReset)(WDFQUEUE queue, WDFREQUEST request);                                // 39
    void (*OnCalibrate)(WDFREQUEST request);                                            // 40
    void (*OnGetSensorStatus)(WDFREQUEST request);                                      // 41
    void (*OnCaptureData)(WDFQUEUE queue, WDFREQUEST request);                          // 42
    void (*OnUpdateFirmware)(WDFQUEUE queue, WDFREQUEST request);                       // 43
    void (*OnGetSupportedAlgorithms)(WDFREQUEST request);                               // 44
    void (*OnGetIndicator)(WDFREQUEST request);                                         // 45
    void (*OnSetIndicator)(WDFREQUEST request);                                         // 46
    void* End;                                                                          // the empty entry
};
static_assert(sizeof(VENDOR_DRIVER) == 48 * sizeof(void*));

extern const VENDOR_DRIVER g_VendorDriver;

// ---- Trace lines of the driver --------------------------------------------------------
// The format may hold "%!STATUS!" and "%!HRESULT!" (each takes a 32-bit
// status argument) and "%!FUNC!" (the calling function, no argument).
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
