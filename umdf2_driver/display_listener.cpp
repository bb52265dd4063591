// The display-state listener: a thread that waits on the relay service's
// three display events, records the display state and, when the display
// comes on, has the capture thread deliver an image it took while the
// display was off (within 2500 ms of that capture) or drops it.
//
// The thread also waits on a stop event of its own, so that hardware
// release can end it and join it before the device context goes away.
#include "sensor_commands.h"

namespace {

struct screen_event {
    ULONG id;
    char name[32];
};

// The service's table, in wait order.
const screen_event ScreenEventTable[3] = {
    {0, "Global\\ObjKivrScreenOFF"},
    {1, "Global\\ObjKivrScreenON"},
    {2, "Global\\ObjKivrScreenDIMMED"},
};

constexpr DWORD kOpenRetryMs = 100;

void close_display_events(PDEVICE_CONTEXT ctx)
{
    for (HANDLE& event : ctx->DisplayEvents) {
        if (event)
            CloseHandle(event);
        event = nullptr;
    }
}

// First of all: opens the three events, retrying every 100 ms until the service
// has made them. False when the listener is stopped first.
bool open_display_events(PDEVICE_CONTEXT ctx)
{
    for (;;) {
        bool all = true;
        for (const screen_event& row : ScreenEventTable) {
            HANDLE event = OpenEventA(EVENT_ALL_ACCESS, FALSE, row.name);
            if (!event) {
                KTRACE(TRACE_WARNING, "failed to open handle for %s ", row.name);
                all = false;
                break;
            }
            ctx->DisplayEvents[row.id] = event;
            KTRACE(TRACE_INFO, "Successfully to OpenEvent %s", row.name);
        }
        if (all)
            return true;
        // A pass that is started over opens every event again.
        close_display_events(ctx);
        if (WaitForSingleObject(ctx->ListenerStopEvent, kOpenRetryMs) != WAIT_TIMEOUT)
            return false;
    }
}

// The display came on: a held image is delivered when it was taken within
// the window, else dropped. The held image is settled before the display
// counts as on, so that a capture thread that leaves its screen-off wait on
// the new state finds the deliver flag already set (and asks the sensor for
// no image it would not use).
void screen_on(PDEVICE_CONTEXT ctx)
{
    const VENDOR_DRIVER* vendor = &g_VendorDriver;
    KTRACE(TRACE_INFO, "===============> Screen ON");
    bool deliver = false;
    if (vendor->KivrelGetImageHeld(ctx)) {
        ULONG elapsed = vendor->KivrelCalculateScreenOffElapsedTick(ctx);
        KTRACE(TRACE_INFO, "ret_tick = %d", static_cast<int>(elapsed));
        if (elapsed > KIVREL_SCREEN_OFF_WINDOW_MS) {
            vendor->KivrelSetImageHeld(ctx, 0);
            KTRACE(TRACE_INFO, "Drop captured image");
        } else {
            ctx->DeliverHeldImage = 1;
            deliver = true;
        }
    }
    vendor->KivrelSetDisplayStatus(ctx, KIVREL_DISPLAY_ON);
    if (deliver && !vendor->KivrelCancelBulkRequest(ctx))
        KTRACE(TRACE_WARNING, "Failed to cancel BulkRequest");
}

void ScreenEventReciever(PDEVICE_CONTEXT ctx, DWORD index)
{
    KTRACE(TRACE_INFO, "\"%s\" is now SIGNALED ", ScreenEventTable[index].name);
    KTRACE(TRACE_VERBOSE, " -->");
    switch (index) {
    case 0:
        KTRACE(TRACE_INFO, "===============> Screen OFF");
        g_VendorDriver.KivrelSetDisplayStatus(ctx, KIVREL_DISPLAY_OFF);
        break;
    case 1:
        screen_on(ctx);
        break;
    default:
        KTRACE(TRACE_INFO, "===============> Screen DIMMED");
        g_VendorDriver.KivrelSetDisplayStatus(ctx, KIVREL_DISPLAY_DIMMED);
        break;
    }
    KTRACE(TRACE_VERBOSE, "<--");
}

} // namespace

DWORD WINAPI ListenScreenEvt(LPVOID parameter)
{
    auto* ctx = static_cast<PDEVICE_CONTEXT>(parameter);
    if (!open_display_events(ctx))
        return 0;
    const HANDLE waits[4] = {ctx->DisplayEvents[0], ctx->DisplayEvents[1], ctx->DisplayEvents[2],
                             ctx->ListenerStopEvent};
    for (;;) {
        KTRACE(TRACE_INFO, "Wait display event signal...");
        DWORD result = WaitForMultipleObjects(4, waits, FALSE, INFINITE);
        if (result == WAIT_OBJECT_0 + 3)
            break; // hardware release
        if (result > WAIT_OBJECT_0 + 2) {
            KTRACE(TRACE_ERROR, "Wait Error %#x...\n", static_cast<unsigned>(GetLastError()));
            break;
        }
        ScreenEventReciever(ctx, result - WAIT_OBJECT_0);
    }
    close_display_events(ctx);
    return 0;
}

BOOL CreateListenDisplayEvent(PDEVICE_CONTEXT ctx)
{
    if (!ctx->ListenerStopEvent)
        ctx->ListenerStopEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    else
        ResetEvent(ctx->ListenerStopEvent);
    ctx->ListenerThreadHandle =
        ctx->ListenerStopEvent ? CreateThread(nullptr, 0, ListenScreenEvt, ctx, 0, nullptr) : nullptr;
    return ctx->ListenerThreadHandle ? TRUE : FALSE;
}

void CloseListenDisplayEvent(PDEVICE_CONTEXT ctx)
{
    if (!ctx->ListenerThreadHandle)
        return;
    SetEvent(ctx->ListenerStopEvent);
    WaitForSingleObject(ctx->ListenerThreadHandle, INFINITE);
    CloseHandle(ctx->ListenerThreadHandle);
    ctx->ListenerThreadHandle = nullptr;
}

void KivrelActivateScreenOffStartTick(PDEVICE_CONTEXT ctx)
{
    ctx->ScreenOffStartTick = pt_get_tick();
    KTRACE(TRACE_INFO, "Capture Image under screen off, start_tick = %llu",
           static_cast<unsigned long long>(ctx->ScreenOffStartTick));
}

ULONG KivrelCalculateScreenOffElapsedTick(PDEVICE_CONTEXT ctx)
{
    ctx->ScreenOffEndTick = pt_get_tick();
    double elapsed = pt_elapsed_ms(ctx->ScreenOffStartTick, ctx->ScreenOffEndTick);
    ULONG ms = elapsed <= 0 ? 0 : elapsed >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<ULONG>(elapsed);
    KTRACE(TRACE_INFO, "Capture Image under screen off, end_tick = %llu, elapsed_tick = %d",
           static_cast<unsigned long long>(ctx->ScreenOffEndTick), static_cast<int>(ms));
    return ms;
}
