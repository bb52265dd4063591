// The vendor operation table and its operations on the shared capture
// state. The sensor commands are in sensor_commands.cpp, the control-code
// handlers in control_codes.cpp, the capture in capture.cpp and the display
// listener's operations in display_listener.cpp.
#include "sensor_commands.h"

namespace {

// Supplies small operations on the capture state in the device context and gathers them, with the
// sensor commands, capture routines and control-code handlers, into the function table
// g_VendorDriver. Most of the flags are stored and loaded without a lock, while ImageHeld is
// guarded by ImageHeldLock. DetectMode is reduced to 0 or 1, so a mode of 4 reads back as 1. The
// image event has to be created before it is set or waited on, and closing it clears the handle.
void KivrelSetDetectMode(PDEVICE_CONTEXT ctx, ULONG mode) { ctx->DetectMode = mode ? 1 : 0; }
ULONG KivrelGetDetectMode(PDEVICE_CONTEXT ctx) { return ctx->DetectMode; }
// Setting the flag cancels nothing by itself. SendBulkTransferSyncWait checks it for reads without
// a time limit, so whoever ends a capture must set it before cancelling the read in flight; any
// nonzero value counts.
void KivrelSetCancelFlag(PDEVICE_CONTEXT ctx, ULONG value) { ctx->CancelFlag = value; }
ULONG KivrelGetCancelFlag(PDEVICE_CONTEXT ctx) { return ctx->CancelFlag; }
void KivrelSetDisplayStatus(PDEVICE_CONTEXT ctx, ULONG status) { ctx->DisplayStatus = status; }
ULONG KivrelGetDisplayStatus(PDEVICE_CONTEXT ctx) { return ctx->DisplayStatus; }

void KivrelSetImageHeld(PDEVICE_CONTEXT ctx, ULONG value)
{
    EnterCriticalSection(&ctx->ImageHeldLock);
    ctx->ImageHeld = value;
    LeaveCriticalSection(&ctx->ImageHeldLock);
}

ULONG KivrelGetImageHeld(PDEVICE_CONTEXT ctx)
{
    EnterCriticalSection(&ctx->ImageHeldLock);
    // The value is copied under the lock and returned after leaving it, so another thread may have
    // changed ImageHeld by the time the caller looks at the result.
    ULONG value = ctx->ImageHeld;
    LeaveCriticalSection(&ctx->ImageHeldLock);
    return value;
}

void KivrelCloseImageEvent(PDEVICE_CONTEXT ctx)
{
    if (ctx->ImageEvent)
        CloseHandle(ctx->ImageEvent);
    // Clearing the handle lets a second close do nothing and makes KivrelSetImageEvent take its
    // warning path instead of signalling a closed handle.
    ctx->ImageEvent = nullptr;
}

void KivrelCreateImageEvent(PDEVICE_CONTEXT ctx)
{
    // An event left from an earlier capture is closed first; overwriting its handle would leak it.
    KivrelCloseImageEvent(ctx);
    // The event is manual-reset and starts unsignalled: once set it stays set, and later waits
    // return at once. Because it is named, an event of that name that is still open elsewhere is
    // opened as it stands, with its current state. On failure ImageEvent stays null.
    ctx->ImageEvent = CreateEventA(nullptr, TRUE, FALSE, "FinishBulkReadEvent");
    if (!ctx->ImageEvent)
        KTRACE(TRACE_ERROR, "CreateEvent failed (%u)\n", static_cast<unsigned>(GetLastError()));
}

void KivrelSetImageEvent(PDEVICE_CONTEXT ctx)
{
    // The handle is null before the first create, after a close and after a failed create.
    if (!ctx->ImageEvent) {
        KTRACE(TRACE_WARNING, "Image Event is not inited");
        return;
    }
    if (!SetEvent(ctx->ImageEvent))
        KTRACE(TRACE_ERROR, "SetEvent failed (%d)\n", static_cast<int>(GetLastError()));
}

void KivrelWaitImageEvent(PDEVICE_CONTEXT ctx)
{
    // Blocks the calling thread with no time limit until the event is set. A null handle makes the
    // wait fail at once; that is only traced, and the caller gets no result to tell the two apart.
    if (WaitForSingleObject(ctx->ImageEvent, INFINITE) != WAIT_OBJECT_0)
        KTRACE(TRACE_ERROR, "Wait error (%d)\n", static_cast<int>(GetLastError()));
}

} // namespace

// The initialisers must keep the order in which VENDOR_DRIVER declares its members, as C++
// requires. A member left out would be null, so a new operation needs its entry here before anyone
// calls it through the table.
const VENDOR_DRIVER g_VendorDriver = {
    .KivrelInitCaptureHeader = KivrelInitCaptureHeader,
    .KivrelSetDetectMode = KivrelSetDetectMode,
    .KivrelGetDetectMode = KivrelGetDetectMode,
    .KivrelCompletePendingRequest = KivrelCompletePendingRequest,
    .KivrelSetCancelFlag = KivrelSetCancelFlag,
    .KivrelGetCancelFlag = KivrelGetCancelFlag,
    .KivrelSetImageHeld = KivrelSetImageHeld,
    .KivrelGetImageHeld = KivrelGetImageHeld,
    .KivrelCreateImageEvent = KivrelCreateImageEvent,
    .KivrelCloseImageEvent = KivrelCloseImageEvent,
    .KivrelSetImageEvent = KivrelSetImageEvent,
    .KivrelWaitImageEvent = KivrelWaitImageEvent,
    .KivrelRequestCancel = KivrelRequestCancel,
    .KivrelSetDisplayStatus = KivrelSetDisplayStatus,
    .KivrelGetDisplayStatus = KivrelGetDisplayStatus,
    .KivrelActivateScreenOffStartTick = KivrelActivateScreenOffStartTick,
    .KivrelCalculateScreenOffElapsedTick = KivrelCalculateScreenOffElapsedTick,
    .KivrelGetCaptureHeader = KivrelGetCaptureHeader,
    .KivrelWriteReg = KivrelWriteReg,
    .KivrelReadReg = KivrelReadReg,
    .KivrelGetFwVersion = KivrelGetFwVersion,
    .KivrelResetSensor = KivrelResetSensor,
    .KivrelGetSensorInfo = KivrelGetSensorInfo,
    .KivrelCheckDeviceAvailable = KivrelCheckDeviceAvailable,
    .KivrelCheckDeviceReady = KivrelCheckDeviceReady,
    .KivrelSetSensorCalibration = KivrelSetSensorCalibration,
    .KivrelSetUsbSuspend = KivrelSetUsbSuspend,
    .KivrelPreSetDetectArg = KivrelPreSetDetectArg,
    .KivrelDetectFinger = KivrelDetectFinger,
    .KivrelCancelCapture = KivrelCancelCapture,
    .KivrelCompleteCapture = KivrelCompleteCapture,
    .KivrelGetLastCaptureTime = KivrelGetLastCaptureTime,
    .KivrelTestPrepareBulkRead = KivrelTestPrepareBulkRead,
    .KivrelGetFingerprintImage = KivrelGetFingerprintImage,
    .KivrelGetModuleInfo = KivrelGetModuleInfo,
    .KivrelCancelBulkRequest = KivrelCancelBulkRequest,
    .KivrelJumpToIap = KivrelJumpToIap,
    .OnControlUnit = OnControlUnit,
    .OnGetAttributes = OnGetAttributes,
    .OnReset = OnReset,
    .OnCalibrate = OnCalibrate,
    .OnGetSensorStatus = OnGetSensorStatus,
    .OnCaptureData = OnCaptureData,
    .OnUpdateFirmware = OnUpdateFirmware,
    .OnGetSupportedAlgorithms = OnGetSupportedAlgorithms,
    .OnGetIndicator = OnGetIndicator,
    .OnSetIndicator = OnSetIndicator,
    .End = nullptr,
};
