// User-mode driver framework stand-in: I/O targets, requests the driver
// sends to them, and the USB target device with its interfaces and pipes.
//
// Sending is asynchronous: WdfRequestSend hands the request to the target
// and returns; its completion routine runs later on a framework worker
// thread, never inside WdfRequestSend or WdfRequestCancelSentRequest. The
// synchronous calls (…Synchronously) are built on the same path and wait on
// the calling thread, honouring a time-out given in the send options.
#pragma once

#include "wdf/wdf_io.h"

// ---- Sending requests --------------------------------------------------------------
#define WDF_REQUEST_SEND_OPTION_TIMEOUT 0x00000001u
#define WDF_REQUEST_SEND_OPTION_SYNCHRONOUS 0x00000002u
#define WDF_REQUEST_SEND_OPTION_IGNORE_TARGET_STATE 0x00000004u
#define WDF_REQUEST_SEND_OPTION_SEND_AND_FORGET 0x00000008u

typedef struct _WDF_REQUEST_SEND_OPTIONS {
    ULONG Size;
    ULONG Flags;
    LONGLONG Timeout; // negative: relative, 100 ns units
} WDF_REQUEST_SEND_OPTIONS, *PWDF_REQUEST_SEND_OPTIONS;

inline void WDF_REQUEST_SEND_OPTIONS_INIT(PWDF_REQUEST_SEND_OPTIONS options, ULONG flags)
{
    WDF_INIT_SIZED(options);
    options->Flags = flags;
}

inline void WDF_REQUEST_SEND_OPTIONS_SET_TIMEOUT(PWDF_REQUEST_SEND_OPTIONS options, LONGLONG timeout)
{
    options->Flags |= WDF_REQUEST_SEND_OPTION_TIMEOUT;
    options->Timeout = timeout;
}

typedef LONG USBD_STATUS;

typedef enum _WDF_USB_REQUEST_TYPE {
    WdfUsbRequestTypeInvalid = 0,
    WdfUsbRequestTypeNoFormat,
    WdfUsbRequestTypeDeviceString,
    WdfUsbRequestTypeDeviceControlTransfer,
    WdfUsbRequestTypeDeviceUrb,
    WdfUsbRequestTypePipeWrite,
    WdfUsbRequestTypePipeRead,
    WdfUsbRequestTypePipeAbort,
    WdfUsbRequestTypePipeReset,
    WdfUsbRequestTypePipeUrb,
} WDF_USB_REQUEST_TYPE;

#pragma pack(push, 1)
typedef union _WDF_USB_CONTROL_SETUP_PACKET {
    struct {
        union {
            struct {
                BYTE Recipient : 2;
                BYTE Reserved : 3;
                BYTE Type : 2;
                BYTE Dir : 1;
            } Request;
            BYTE Byte;
        } bm;
        BYTE bRequest;
        union {
            struct {
                BYTE LowByte;
                BYTE HiByte;
            } Bytes;
            USHORT Value;
        } wValue;
        union {
            struct {
                BYTE LowByte;
                BYTE HiByte;
            } Bytes;
            USHORT Value;
        } wIndex;
        USHORT wLength;
    } Packet;
    struct {
        BYTE Bytes[8];
    } Generic;
} WDF_USB_CONTROL_SETUP_PACKET, *PWDF_USB_CONTROL_SETUP_PACKET;
#pragma pack(pop)
static_assert(sizeof(WDF_USB_CONTROL_SETUP_PACKET) == 8);

typedef struct _WDF_USB_REQUEST_COMPLETION_PARAMS {
    USBD_STATUS UsbdStatus;
    WDF_USB_REQUEST_TYPE Type;
    union {
        struct {
            WDF_USB_CONTROL_SETUP_PACKET SetupPacket;
            WDFMEMORY Buffer;
            size_t Length;
        } DeviceControlTransfer;
        struct {
            WDFMEMORY Buffer;
            size_t Length;
            size_t Offset;
        } PipeRead;
        struct {
            WDFMEMORY Buffer;
            size_t Length;
            size_t Offset;
        } PipeWrite;
    } Parameters;
} WDF_USB_REQUEST_COMPLETION_PARAMS, *PWDF_USB_REQUEST_COMPLETION_PARAMS;

typedef struct _WDF_REQUEST_COMPLETION_PARAMS {
    ULONG Size;
    WDF_REQUEST_TYPE Type;
    IO_STATUS_BLOCK IoStatus;
    union {
        struct {
            PWDF_USB_REQUEST_COMPLETION_PARAMS Completion;
        } Usb;
    } Parameters;
} WDF_REQUEST_COMPLETION_PARAMS, *PWDF_REQUEST_COMPLETION_PARAMS;

inline void WDF_REQUEST_COMPLETION_PARAMS_INIT(PWDF_REQUEST_COMPLETION_PARAMS params)
{
    WDF_INIT_SIZED(params);
    params->Type = WdfRequestTypeNoFormat;
}

typedef void EVT_WDF_REQUEST_COMPLETION_ROUTINE(WDFREQUEST Request, WDFIOTARGET Target,
                                                PWDF_REQUEST_COMPLETION_PARAMS Params, WDFCONTEXT Context);
typedef EVT_WDF_REQUEST_COMPLETION_ROUTINE* PFN_WDF_REQUEST_COMPLETION_ROUTINE;

typedef enum _WDF_REQUEST_REUSE_FLAGS {
    WDF_REQUEST_REUSE_NO_FLAGS = 0,
    WDF_REQUEST_REUSE_SET_NEW_IRP = 1,
} WDF_REQUEST_REUSE_FLAGS;

typedef struct _WDF_REQUEST_REUSE_PARAMS {
    ULONG Size;
    ULONG Flags;
    NTSTATUS Status;
    PVOID NewIrp;
} WDF_REQUEST_REUSE_PARAMS, *PWDF_REQUEST_REUSE_PARAMS;

inline void WDF_REQUEST_REUSE_PARAMS_INIT(PWDF_REQUEST_REUSE_PARAMS params, ULONG flags, NTSTATUS status)
{
    WDF_INIT_SIZED(params);
    params->Flags = flags;
    params->Status = status;
}

// A request of the driver's own, to be formatted and sent to a target; the
// driver deletes it (WdfObjectDelete) when done. Default parent: the driver.
WDF_API NTSTATUS WdfRequestCreate(PWDF_OBJECT_ATTRIBUTES RequestAttributes, WDFIOTARGET IoTarget,
                                  WDFREQUEST* Request);
WDF_API NTSTATUS WdfRequestReuse(WDFREQUEST Request, PWDF_REQUEST_REUSE_PARAMS ReuseParams);
WDF_API void WdfRequestSetCompletionRoutine(WDFREQUEST Request, PFN_WDF_REQUEST_COMPLETION_ROUTINE CompletionRoutine,
                                            WDFCONTEXT CompletionContext);
// TRUE when the target took the request; FALSE when it refused it (the
// status says why; the completion routine is not called then).
WDF_API BOOLEAN WdfRequestSend(WDFREQUEST Request, WDFIOTARGET Target, PWDF_REQUEST_SEND_OPTIONS Options);
WDF_API void WdfRequestGetCompletionParams(WDFREQUEST Request, PWDF_REQUEST_COMPLETION_PARAMS Params);
// TRUE when the request was on its way and has been asked to end; it then
// completes (usually STATUS_CANCELLED) through its completion routine.
WDF_API BOOLEAN WdfRequestCancelSentRequest(WDFREQUEST Request);
// Passes a request from a queue on to a target as it is.
WDF_API void WdfRequestFormatRequestUsingCurrentType(WDFREQUEST Request);

// ---- I/O targets ---------------------------------------------------------------------
typedef enum _WDF_IO_TARGET_SENT_IO_ACTION {
    WdfIoTargetSentIoUndefined = 0,
    WdfIoTargetCancelSentIo,
    WdfIoTargetWaitForSentIoToComplete,
    WdfIoTargetLeaveSentIoPending,
} WDF_IO_TARGET_SENT_IO_ACTION;

// A stopped target holds the requests sent to it (unless they ignore the
// target state) and passes them on when it starts again. The framework
// stops the device's USB targets (leaving sent I/O pending) when the device
// leaves D0 and starts them again in D0.
WDF_API NTSTATUS WdfIoTargetStart(WDFIOTARGET IoTarget);
WDF_API void WdfIoTargetStop(WDFIOTARGET IoTarget, WDF_IO_TARGET_SENT_IO_ACTION Action);
WDF_API WDFDEVICE WdfIoTargetGetDevice(WDFIOTARGET IoTarget);

// ---- USB target device -----------------------------------------------------------------
#define WDF_USB_DEVICE_TRAIT_SELF_POWERED 0x00000001u
#define WDF_USB_DEVICE_TRAIT_REMOTE_WAKE_CAPABLE 0x00000002u
#define WDF_USB_DEVICE_TRAIT_AT_HIGH_SPEED 0x00000004u

typedef struct _USBD_VERSION_INFORMATION {
    ULONG USBDI_Version;
    ULONG Supported_USB_Version;
} USBD_VERSION_INFORMATION;

typedef struct _WDF_USB_DEVICE_INFORMATION {
    ULONG Size;
    USBD_VERSION_INFORMATION UsbdVersionInformation;
    ULONG HcdPortCapabilities;
    ULONG Traits;
} WDF_USB_DEVICE_INFORMATION, *PWDF_USB_DEVICE_INFORMATION;

inline void WDF_USB_DEVICE_INFORMATION_INIT(PWDF_USB_DEVICE_INFORMATION info)
{
    WDF_INIT_SIZED(info);
}

#define USBD_CLIENT_CONTRACT_VERSION_602 0x602u
typedef struct _WDF_USB_DEVICE_CREATE_CONFIG {
    ULONG Size;
    ULONG USBDClientContractVersion;
} WDF_USB_DEVICE_CREATE_CONFIG, *PWDF_USB_DEVICE_CREATE_CONFIG;

inline void WDF_USB_DEVICE_CREATE_CONFIG_INIT(PWDF_USB_DEVICE_CREATE_CONFIG config, ULONG version)
{
    WDF_INIT_SIZED(config);
    config->USBDClientContractVersion = version;
}

// The device's configuration is already selected (interface settings 0);
// its interfaces and configured pipes are ready once the target exists.
WDF_API NTSTATUS WdfUsbTargetDeviceCreate(WDFDEVICE Device, PWDF_OBJECT_ATTRIBUTES Attributes,
                                          WDFUSBDEVICE* UsbDevice);
WDF_API NTSTATUS WdfUsbTargetDeviceCreateWithParameters(WDFDEVICE Device, PWDF_USB_DEVICE_CREATE_CONFIG Config,
                                                        PWDF_OBJECT_ATTRIBUTES Attributes, WDFUSBDEVICE* UsbDevice);
WDF_API NTSTATUS WdfUsbTargetDeviceRetrieveInformation(WDFUSBDEVICE UsbDevice,
                                                       PWDF_USB_DEVICE_INFORMATION Information);
WDF_API void WdfUsbTargetDeviceGetDeviceDescriptor(WDFUSBDEVICE UsbDevice, PUSB_DEVICE_DESCRIPTOR UsbDeviceDescriptor);
// With a null buffer (or one too small): STATUS_BUFFER_TOO_SMALL and the
// length needed.
WDF_API NTSTATUS WdfUsbTargetDeviceRetrieveConfigDescriptor(WDFUSBDEVICE UsbDevice, PVOID ConfigDescriptor,
                                                            USHORT* ConfigDescriptorLength);
WDF_API UCHAR WdfUsbTargetDeviceGetNumInterfaces(WDFUSBDEVICE UsbDevice);
WDF_API WDFUSBINTERFACE WdfUsbTargetDeviceGetInterface(WDFUSBDEVICE UsbDevice, UCHAR InterfaceIndex);
WDF_API WDFIOTARGET WdfUsbTargetDeviceGetIoTarget(WDFUSBDEVICE UsbDevice);

typedef enum _WDF_USB_BMREQUEST_DIRECTION { BmRequestHostToDevice = 0, BmRequestDeviceToHost = 1 } WDF_USB_BMREQUEST_DIRECTION;
typedef enum _WDF_USB_BMREQUEST_TYPE { BmRequestStandard = 0, BmRequestClass = 1, BmRequestVendor = 2 } WDF_USB_BMREQUEST_TYPE;
typedef enum _WDF_USB_BMREQUEST_RECIPIENT {
    BmRequestToDevice = 0,
    BmRequestToInterface = 1,
    BmRequestToEndpoint = 2,
    BmRequestToOther = 3,
} WDF_USB_BMREQUEST_RECIPIENT;

inline void WDF_USB_CONTROL_SETUP_PACKET_INIT_VENDOR(PWDF_USB_CONTROL_SETUP_PACKET packet,
                                                    WDF_USB_BMREQUEST_DIRECTION direction,
                                                    WDF_USB_BMREQUEST_RECIPIENT recipient, BYTE request,
                                                    USHORT value, USHORT index)
{
    memset(packet, 0, sizeof *packet);
    packet->Packet.bm.Request.Dir = static_cast<BYTE>(direction);
    packet->Packet.bm.Request.Type = BmRequestVendor;
    packet->Packet.bm.Request.Recipient = static_cast<BYTE>(recipient);
    packet->Packet.bRequest = request;
    packet->Packet.wValue.Value = value;
    packet->Packet.wIndex.Value = index;
}

// wLength is set from the buffer. Without a time-out in the options the
// call waits as long as the device takes; with one, a transfer still
// pending is cancelled and the call returns STATUS_IO_TIMEOUT.
WDF_API NTSTATUS WdfUsbTargetDeviceSendControlTransferSynchronously(WDFUSBDEVICE UsbDevice, WDFREQUEST Request,
                                                                   PWDF_REQUEST_SEND_OPTIONS RequestOptions,
                                                                   PWDF_USB_CONTROL_SETUP_PACKET SetupPacket,
                                                                   PWDF_MEMORY_DESCRIPTOR MemoryDescriptor,
                                                                   PULONG BytesTransferred);
WDF_API NTSTATUS WdfUsbTargetDeviceFormatRequestForControlTransfer(WDFUSBDEVICE UsbDevice, WDFREQUEST Request,
                                                                  PWDF_USB_CONTROL_SETUP_PACKET SetupPacket,
                                                                  WDFMEMORY TransferMemory,
                                                                  PWDFMEMORY_OFFSET TransferOffset);
// Resets the port: every pipe's pending transfers end; the device stays.
WDF_API NTSTATUS WdfUsbTargetDeviceResetPortSynchronously(WDFUSBDEVICE UsbDevice);

// ---- Interfaces and pipes ---------------------------------------------------------------
typedef enum _WDF_USB_PIPE_TYPE {
    WdfUsbPipeTypeInvalid = 0,
    WdfUsbPipeTypeControl,
    WdfUsbPipeTypeIsochronous,
    WdfUsbPipeTypeBulk,
    WdfUsbPipeTypeInterrupt,
} WDF_USB_PIPE_TYPE;

typedef struct _WDF_USB_PIPE_INFORMATION {
    ULONG Size;
    ULONG MaximumPacketSize;
    UCHAR EndpointAddress;
    UCHAR Interval;
    UCHAR SettingIndex;
    WDF_USB_PIPE_TYPE PipeType;
    ULONG MaximumTransferSize;
} WDF_USB_PIPE_INFORMATION, *PWDF_USB_PIPE_INFORMATION;

inline void WDF_USB_PIPE_INFORMATION_INIT(PWDF_USB_PIPE_INFORMATION info)
{
    WDF_INIT_SIZED(info);
}

WDF_API BYTE WdfUsbInterfaceGetInterfaceNumber(WDFUSBINTERFACE UsbInterface);
WDF_API BYTE WdfUsbInterfaceGetNumConfiguredPipes(WDFUSBINTERFACE UsbInterface);
// Null (and PipeInfo untouched) when the index is out of range.
WDF_API WDFUSBPIPE WdfUsbInterfaceGetConfiguredPipe(WDFUSBINTERFACE UsbInterface, UCHAR PipeIndex,
                                                    PWDF_USB_PIPE_INFORMATION PipeInfo);

WDF_API void WdfUsbTargetPipeGetInformation(WDFUSBPIPE Pipe, PWDF_USB_PIPE_INFORMATION PipeInformation);
WDF_API BOOLEAN WdfUsbTargetPipeIsInEndpoint(WDFUSBPIPE Pipe);
WDF_API BOOLEAN WdfUsbTargetPipeIsOutEndpoint(WDFUSBPIPE Pipe);
WDF_API WDF_USB_PIPE_TYPE WdfUsbTargetPipeGetType(WDFUSBPIPE Pipe);
// By default a read whose length is not a multiple of the pipe's maximum
// packet size is refused (STATUS_INVALID_BUFFER_SIZE); this lifts the check.
WDF_API void WdfUsbTargetPipeSetNoMaximumPacketSizeCheck(WDFUSBPIPE Pipe);
WDF_API WDFIOTARGET WdfUsbTargetPipeGetIoTarget(WDFUSBPIPE Pipe);
// Memory null: a request from a queue reads into (writes from) its own
// output (input) buffer.
WDF_API NTSTATUS WdfUsbTargetPipeFormatRequestForRead(WDFUSBPIPE Pipe, WDFREQUEST Request, WDFMEMORY ReadMemory,
                                                     PWDFMEMORY_OFFSET ReadOffset);
WDF_API NTSTATUS WdfUsbTargetPipeFormatRequestForWrite(WDFUSBPIPE Pipe, WDFREQUEST Request, WDFMEMORY WriteMemory,
                                                      PWDFMEMORY_OFFSET WriteOffset);
WDF_API NTSTATUS WdfUsbTargetPipeReadSynchronously(WDFUSBPIPE Pipe, WDFREQUEST Request,
                                                  PWDF_REQUEST_SEND_OPTIONS RequestOptions,
                                                  PWDF_MEMORY_DESCRIPTOR MemoryDescriptor, PULONG BytesRead);
WDF_API NTSTATUS WdfUsbTargetPipeWriteSynchronously(WDFUSBPIPE Pipe, WDFREQUEST Request,
                                                   PWDF_REQUEST_SEND_OPTIONS RequestOptions,
                                                   PWDF_MEMORY_DESCRIPTOR MemoryDescriptor, PULONG BytesWritten);
// Clears a stall and the device's queued data on the pipe; transfers still
// pending on it end as cancelled.
WDF_API NTSTATUS WdfUsbTargetPipeResetSynchronously(WDFUSBPIPE Pipe, WDFREQUEST Request,
                                                   PWDF_REQUEST_SEND_OPTIONS RequestOptions);
