// User-mode driver framework stand-in: memory objects, wait locks, I/O
// queues and requests.
//
// Ownership of a request, as the framework defines it: a request that a
// queue presents to the driver (or that the driver takes from a manual
// queue) belongs to the driver until it completes it, forwards it to another
// queue or requeues it. While the driver has marked it cancelable, a cancel
// by the caller runs the cancel routine, which then owns (and completes) the
// request; WdfRequestUnmarkCancelable returns STATUS_CANCELLED when that
// has happened or is about to, and the driver must then leave the request
// alone. A request is completed exactly once.
#pragma once

#include "wdf/wdf_core.h"

// ---- Memory -----------------------------------------------------------------------
WDF_API NTSTATUS WdfMemoryCreate(PWDF_OBJECT_ATTRIBUTES Attributes, POOL_TYPE PoolType, ULONG PoolTag,
                                 size_t BufferSize, WDFMEMORY* Memory, PVOID* Buffer);
// A memory object over the caller's buffer, which must outlive it.
WDF_API NTSTATUS WdfMemoryCreatePreallocated(PWDF_OBJECT_ATTRIBUTES Attributes, PVOID Buffer, size_t BufferSize,
                                             WDFMEMORY* Memory);
WDF_API PVOID WdfMemoryGetBuffer(WDFMEMORY Memory, size_t* BufferSize);
WDF_API NTSTATUS WdfMemoryCopyFromBuffer(WDFMEMORY DestinationMemory, size_t DestinationOffset, PVOID Buffer,
                                         size_t NumBytesToCopyFrom);
WDF_API NTSTATUS WdfMemoryCopyToBuffer(WDFMEMORY SourceMemory, size_t SourceOffset, PVOID Buffer,
                                       size_t NumBytesToCopyTo);

typedef struct _WDFMEMORY_OFFSET {
    size_t BufferOffset;
    size_t BufferLength;
} WDFMEMORY_OFFSET, *PWDFMEMORY_OFFSET;

typedef enum _WDF_MEMORY_DESCRIPTOR_TYPE {
    WdfMemoryDescriptorTypeInvalid = 0,
    WdfMemoryDescriptorTypeBuffer,
    WdfMemoryDescriptorTypeMdl,
    WdfMemoryDescriptorTypeHandle,
} WDF_MEMORY_DESCRIPTOR_TYPE;

typedef struct _WDF_MEMORY_DESCRIPTOR {
    WDF_MEMORY_DESCRIPTOR_TYPE Type;
    union {
        struct {
            PVOID Buffer;
            ULONG Length;
        } BufferType;
        struct {
            WDFMEMORY Memory;
            PWDFMEMORY_OFFSET Offsets;
        } HandleType;
    } u;
} WDF_MEMORY_DESCRIPTOR, *PWDF_MEMORY_DESCRIPTOR;

inline void WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(PWDF_MEMORY_DESCRIPTOR descriptor, PVOID buffer, ULONG length)
{
    memset(descriptor, 0, sizeof *descriptor);
    descriptor->Type = WdfMemoryDescriptorTypeBuffer;
    descriptor->u.BufferType.Buffer = buffer;
    descriptor->u.BufferType.Length = length;
}

inline void WDF_MEMORY_DESCRIPTOR_INIT_HANDLE(PWDF_MEMORY_DESCRIPTOR descriptor, WDFMEMORY memory,
                                              PWDFMEMORY_OFFSET offsets)
{
    memset(descriptor, 0, sizeof *descriptor);
    descriptor->Type = WdfMemoryDescriptorTypeHandle;
    descriptor->u.HandleType.Memory = memory;
    descriptor->u.HandleType.Offsets = offsets;
}

// ---- Wait locks ----------------------------------------------------------------------
WDF_API NTSTATUS WdfWaitLockCreate(PWDF_OBJECT_ATTRIBUTES LockAttributes, WDFWAITLOCK* Lock);
// Timeout: null waits without end; 0 only tries; negative values are
// relative in 100 ns units. STATUS_TIMEOUT when the lock was not taken.
WDF_API NTSTATUS WdfWaitLockAcquire(WDFWAITLOCK Lock, LONGLONG* Timeout);
WDF_API void WdfWaitLockRelease(WDFWAITLOCK Lock);

// ---- Requests: types and parameters -------------------------------------------------
typedef enum _WDF_REQUEST_TYPE {
    WdfRequestTypeCreate = 0x0,
    WdfRequestTypeClose = 0x2,
    WdfRequestTypeRead = 0x3,
    WdfRequestTypeWrite = 0x4,
    WdfRequestTypeDeviceControl = 0xE,
    WdfRequestTypeDeviceControlInternal = 0xF,
    WdfRequestTypeCleanup = 0x12,
    WdfRequestTypeOther = 0x1C,
    WdfRequestTypeUsb = 0x40,
    WdfRequestTypeNoFormat = 0xFF,
} WDF_REQUEST_TYPE;

typedef struct _WDF_REQUEST_PARAMETERS {
    USHORT Size;
    UCHAR MinorFunction;
    WDF_REQUEST_TYPE Type;
    union {
        struct {
            size_t Length;
            ULONG Key;
            LONGLONG DeviceOffset;
        } Read;
        struct {
            size_t Length;
            ULONG Key;
            LONGLONG DeviceOffset;
        } Write;
        struct {
            size_t OutputBufferLength;
            size_t InputBufferLength;
            ULONG IoControlCode;
            PVOID Type3InputBuffer;
        } DeviceIoControl;
    } Parameters;
} WDF_REQUEST_PARAMETERS, *PWDF_REQUEST_PARAMETERS;

inline void WDF_REQUEST_PARAMETERS_INIT(PWDF_REQUEST_PARAMETERS parameters)
{
    WDF_INIT_SIZED(parameters);
}

typedef struct _IO_STATUS_BLOCK {
    union {
        NTSTATUS Status;
        PVOID Pointer;
    };
    ULONG_PTR Information;
} IO_STATUS_BLOCK, *PIO_STATUS_BLOCK;

// ---- Queues ---------------------------------------------------------------------------
typedef enum _WDF_IO_QUEUE_DISPATCH_TYPE {
    WdfIoQueueDispatchInvalid = 0,
    WdfIoQueueDispatchSequential, // one request at a time
    WdfIoQueueDispatchParallel,   // as many as come (or NumberOfPresentedRequests)
    WdfIoQueueDispatchManual,     // none: the driver takes them with WdfIoQueueRetrieveNextRequest
    WdfIoQueueDispatchMax,
} WDF_IO_QUEUE_DISPATCH_TYPE;

// Stop actions handed to EvtIoStop.
#define WdfRequestStopActionInvalid 0x0u
#define WdfRequestStopActionSuspend 0x1u     // the device leaves D0; acknowledge or complete
#define WdfRequestStopActionPurge 0x2u       // the queue is purged (removal); complete or cancel
#define WdfRequestStopRequestCancelable 0x10000000u // the request is marked cancelable

typedef void EVT_WDF_IO_QUEUE_IO_DEFAULT(WDFQUEUE Queue, WDFREQUEST Request);
typedef EVT_WDF_IO_QUEUE_IO_DEFAULT* PFN_WDF_IO_QUEUE_IO_DEFAULT;
typedef void EVT_WDF_IO_QUEUE_IO_READ(WDFQUEUE Queue, WDFREQUEST Request, size_t Length);
typedef EVT_WDF_IO_QUEUE_IO_READ* PFN_WDF_IO_QUEUE_IO_READ;
typedef void EVT_WDF_IO_QUEUE_IO_WRITE(WDFQUEUE Queue, WDFREQUEST Request, size_t Length);
typedef EVT_WDF_IO_QUEUE_IO_WRITE* PFN_WDF_IO_QUEUE_IO_WRITE;
typedef void EVT_WDF_IO_QUEUE_IO_DEVICE_CONTROL(WDFQUEUE Queue, WDFREQUEST Request, size_t OutputBufferLength,
                                               size_t InputBufferLength, ULONG IoControlCode);
typedef EVT_WDF_IO_QUEUE_IO_DEVICE_CONTROL* PFN_WDF_IO_QUEUE_IO_DEVICE_CONTROL;
typedef EVT_WDF_IO_QUEUE_IO_DEVICE_CONTROL EVT_WDF_IO_QUEUE_IO_INTERNAL_DEVICE_CONTROL;
typedef EVT_WDF_IO_QUEUE_IO_INTERNAL_DEVICE_CONTROL* PFN_WDF_IO_QUEUE_IO_INTERNAL_DEVICE_CONTROL;
typedef void EVT_WDF_IO_QUEUE_IO_STOP(WDFQUEUE Queue, WDFREQUEST Request, ULONG ActionFlags);
typedef EVT_WDF_IO_QUEUE_IO_STOP* PFN_WDF_IO_QUEUE_IO_STOP;
typedef void EVT_WDF_IO_QUEUE_IO_RESUME(WDFQUEUE Queue, WDFREQUEST Request);
typedef EVT_WDF_IO_QUEUE_IO_RESUME* PFN_WDF_IO_QUEUE_IO_RESUME;
typedef void EVT_WDF_IO_QUEUE_IO_CANCELED_ON_QUEUE(WDFQUEUE Queue, WDFREQUEST Request);
typedef EVT_WDF_IO_QUEUE_IO_CANCELED_ON_QUEUE* PFN_WDF_IO_QUEUE_IO_CANCELED_ON_QUEUE;
typedef void EVT_WDF_IO_QUEUE_STATE(WDFQUEUE Queue, WDFCONTEXT Context);
typedef EVT_WDF_IO_QUEUE_STATE* PFN_WDF_IO_QUEUE_STATE;

typedef struct _WDF_IO_QUEUE_CONFIG {
    ULONG Size;
    WDF_IO_QUEUE_DISPATCH_TYPE DispatchType;
    WDF_TRI_STATE PowerManaged; // WdfUseDefault: power-managed
    BOOLEAN AllowZeroLengthRequests;
    BOOLEAN DefaultQueue;
    PFN_WDF_IO_QUEUE_IO_DEFAULT EvtIoDefault;
    PFN_WDF_IO_QUEUE_IO_READ EvtIoRead;
    PFN_WDF_IO_QUEUE_IO_WRITE EvtIoWrite;
    PFN_WDF_IO_QUEUE_IO_DEVICE_CONTROL EvtIoDeviceControl;
    PFN_WDF_IO_QUEUE_IO_INTERNAL_DEVICE_CONTROL EvtIoInternalDeviceControl;
    PFN_WDF_IO_QUEUE_IO_STOP EvtIoStop;
    PFN_WDF_IO_QUEUE_IO_RESUME EvtIoResume;
    PFN_WDF_IO_QUEUE_IO_CANCELED_ON_QUEUE EvtIoCanceledOnQueue;
    union {
        struct {
            ULONG NumberOfPresentedRequests; // (ULONG)-1: no limit
        } Parallel;
    } Settings;
} WDF_IO_QUEUE_CONFIG, *PWDF_IO_QUEUE_CONFIG;

inline void WDF_IO_QUEUE_CONFIG_INIT(PWDF_IO_QUEUE_CONFIG config, WDF_IO_QUEUE_DISPATCH_TYPE dispatch)
{
    WDF_INIT_SIZED(config);
    config->PowerManaged = WdfUseDefault;
    config->DispatchType = dispatch;
    if (dispatch == WdfIoQueueDispatchParallel)
        config->Settings.Parallel.NumberOfPresentedRequests = (ULONG)-1;
}

inline void WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(PWDF_IO_QUEUE_CONFIG config, WDF_IO_QUEUE_DISPATCH_TYPE dispatch)
{
    WDF_IO_QUEUE_CONFIG_INIT(config, dispatch);
    config->DefaultQueue = TRUE;
}

// Callbacks of every queue run on the framework's worker threads, never on
// the thread of the caller whose I/O they serve.
WDF_API NTSTATUS WdfIoQueueCreate(WDFDEVICE Device, PWDF_IO_QUEUE_CONFIG Config, PWDF_OBJECT_ATTRIBUTES QueueAttributes,
                                  WDFQUEUE* Queue);
WDF_API WDFDEVICE WdfIoQueueGetDevice(WDFQUEUE Queue);
WDF_API WDFQUEUE WdfDeviceGetDefaultQueue(WDFDEVICE Device);
WDF_API NTSTATUS WdfDeviceConfigureRequestDispatching(WDFDEVICE Device, WDFQUEUE Queue, WDF_REQUEST_TYPE RequestType);
// STATUS_NO_MORE_ENTRIES when the queue is empty; STATUS_INVALID_DEVICE_STATE
// when it is stopped or purged.
WDF_API NTSTATUS WdfIoQueueRetrieveNextRequest(WDFQUEUE Queue, WDFREQUEST* OutRequest);
WDF_API void WdfIoQueueStart(WDFQUEUE Queue);
// Stops presenting requests; the callback follows once the driver owns none
// that came from this queue.
WDF_API void WdfIoQueueStop(WDFQUEUE Queue, PFN_WDF_IO_QUEUE_STATE StopComplete, WDFCONTEXT Context);
WDF_API void WdfIoQueueStopSynchronously(WDFQUEUE Queue);
// Refuses new requests, completes the queued ones as cancelled and cancels
// the cancelable ones the driver owns; the callback follows once the driver
// owns none. WdfIoQueueStart takes requests again.
WDF_API void WdfIoQueuePurge(WDFQUEUE Queue, PFN_WDF_IO_QUEUE_STATE PurgeComplete, WDFCONTEXT Context);
WDF_API void WdfIoQueuePurgeSynchronously(WDFQUEUE Queue);

// ---- Requests ------------------------------------------------------------------------
typedef void EVT_WDF_REQUEST_CANCEL(WDFREQUEST Request);
typedef EVT_WDF_REQUEST_CANCEL* PFN_WDF_REQUEST_CANCEL;

WDF_API void WdfRequestGetParameters(WDFREQUEST Request, PWDF_REQUEST_PARAMETERS Parameters);
// Buffers of buffered I/O. A device control shares one system buffer between
// input and output, as buffered I/O does: write the output only after the
// input has been read. STATUS_BUFFER_TOO_SMALL when the buffer is shorter
// than the minimum or empty; STATUS_INVALID_DEVICE_REQUEST when the request
// type has no such buffer.
WDF_API NTSTATUS WdfRequestRetrieveInputBuffer(WDFREQUEST Request, size_t MinimumRequiredLength, PVOID* Buffer,
                                               size_t* Length);
WDF_API NTSTATUS WdfRequestRetrieveOutputBuffer(WDFREQUEST Request, size_t MinimumRequiredSize, PVOID* Buffer,
                                                size_t* Length);
WDF_API NTSTATUS WdfRequestRetrieveInputMemory(WDFREQUEST Request, WDFMEMORY* Memory);
WDF_API NTSTATUS WdfRequestRetrieveOutputMemory(WDFREQUEST Request, WDFMEMORY* Memory);
WDF_API WDFQUEUE WdfRequestGetIoQueue(WDFREQUEST Request);

WDF_API void WdfRequestComplete(WDFREQUEST Request, NTSTATUS Status);
WDF_API void WdfRequestCompleteWithInformation(WDFREQUEST Request, NTSTATUS Status, ULONG_PTR Information);
WDF_API void WdfRequestSetInformation(WDFREQUEST Request, ULONG_PTR Information);
WDF_API ULONG_PTR WdfRequestGetInformation(WDFREQUEST Request);
WDF_API NTSTATUS WdfRequestGetStatus(WDFREQUEST Request);

// A request already cancelled when it is marked has its cancel routine run
// at once, on the calling thread, before WdfRequestMarkCancelable returns.
WDF_API void WdfRequestMarkCancelable(WDFREQUEST Request, PFN_WDF_REQUEST_CANCEL EvtRequestCancel);
// As above, but a request already cancelled is left unmarked and the call
// returns STATUS_CANCELLED; the driver completes it.
WDF_API NTSTATUS WdfRequestMarkCancelableEx(WDFREQUEST Request, PFN_WDF_REQUEST_CANCEL EvtRequestCancel);
// STATUS_SUCCESS: the driver owns the request again. STATUS_CANCELLED: the
// cancel routine has run or is about to; it completes the request.
WDF_API NTSTATUS WdfRequestUnmarkCancelable(WDFREQUEST Request);
WDF_API BOOLEAN WdfRequestIsCanceled(WDFREQUEST Request);

WDF_API NTSTATUS WdfRequestForwardToIoQueue(WDFREQUEST Request, WDFQUEUE DestinationQueue);
// Puts a request taken from a manual queue back at its head.
WDF_API NTSTATUS WdfRequestRequeue(WDFREQUEST Request);
// Answer to EvtIoStop: the driver keeps the request (Requeue FALSE) or hands
// it back to the head of its queue (Requeue TRUE, not while cancelable).
WDF_API void WdfRequestStopAcknowledge(WDFREQUEST Request, BOOLEAN Requeue);
