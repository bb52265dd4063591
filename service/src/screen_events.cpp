// The three display events.
#include <cstring>

#include "common/trace.h"
#include "service/kivrel_srv.h"

const ScreenEvent ScreenEventTable[SCREEN_EVENT_COUNT] = {
    {0, "Global\\ObjKivrScreenOFF"},
    {1, "Global\\ObjKivrScreenON"},
    {2, "Global\\ObjKivrScreenDIMMED"},
};

DisplayEvent* DisplayEventSlots[SCREEN_EVENT_COUNT];

namespace {
// All event access for the local system account, the built-in
// administrators and the local service account (the driver's host process);
// nobody else. Protected: nothing is inherited from a parent.
const char kDisplayEventSecurity[] = "D:P(A;;0x1F0003;;;SY)(A;;0x1F0003;;;BA)(A;;0x1F0003;;;LS)";
} // namespace

DisplayEvent* CreateDisplayEvent(int row)
{
    auto* evtObj = static_cast<DisplayEvent*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(DisplayEvent)));
    if (!evtObj) {
        TRACE(TRACE_ERROR, "Invalid argument evtObj");
        return nullptr;
    }
    memcpy(evtObj->name, ScreenEventTable[row].name, sizeof evtObj->name);
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(kDisplayEventSecurity, SDDL_REVISION_1, &sd, nullptr)) {
        TRACE(TRACE_ERROR, "failed to alloc security descriptor");
        HeapFree(GetProcessHeap(), 0, evtObj);
        return nullptr;
    }
    evtObj->sa.nLength = sizeof(SECURITY_ATTRIBUTES);
    evtObj->sa.lpSecurityDescriptor = sd;
    evtObj->sa.bInheritHandle = FALSE;
    // An event of that name that exists already (the driver still holds it
    // from an earlier run) is opened by the same call.
    evtObj->hEvent = CreateEventA(&evtObj->sa, FALSE, FALSE, evtObj->name);
    if (evtObj->hEvent)
        TRACE(TRACE_INFO, "Create Evt Obj \"%s\" Successful\n", evtObj->name);
    else
        TRACE(TRACE_INFO, "CreateEvent Error = %#x", GetLastError());
    return evtObj;
}

void CloseDisplayEvents(void)
{
    for (DisplayEvent*& slot : DisplayEventSlots) {
        if (!slot)
            continue;
        if (slot->hEvent)
            CloseHandle(slot->hEvent);
        LocalFree(slot->sa.lpSecurityDescriptor);
        HeapFree(GetProcessHeap(), 0, slot);
        slot = nullptr;
    }
}

void SendScreenEvt(DWORD state)
{
    if (state >= SCREEN_EVENT_COUNT || !DisplayEventSlots[state])
        return;
    TRACE(TRACE_INFO, "Set event %s", DisplayEventSlots[state]->name);
    SetEvent(DisplayEventSlots[state]->hEvent);
}
