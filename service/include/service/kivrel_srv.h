// The display-state relay service KivrelSrv: it writes the key file, and
// while it runs as a service it turns the console display state into three
// named events that the sensor driver waits on.
#pragma once

#include <cstdint>

#include "common/trace.h"
#include "platform/windows.h"

#define SVCNAME "KivrelSrv"
#define SCREEN_EVENT_COUNT 3

// One row of the table of display events; the sensor driver keeps its own
// copy. Row i serves display state i (0 off, 1 on, 2 dimmed) and its id is i.
struct ScreenEvent {
    int32_t id;
    char name[32]; // zero-padded
};
static_assert(sizeof(ScreenEvent) == 36);
extern const ScreenEvent ScreenEventTable[SCREEN_EVENT_COUNT];

// One display event, owned by the program until it ends.
struct DisplayEvent {
    HANDLE hEvent; // null when the event could not be created
    SECURITY_ATTRIBUTES sa;
    char name[32];
};
static_assert(sizeof(SECURITY_ATTRIBUTES) == 24);

// The records by display state; a slot is null when its record was not made.
extern DisplayEvent* DisplayEventSlots[SCREEN_EVENT_COUNT];

// Makes the record and the event of one table row (auto-reset, not
// signalled, open only to the local system account, the administrators and
// the driver host's account). Null when no record could be made.
DisplayEvent* CreateDisplayEvent(int row);
// Closes every slot's event and frees its record.
void CloseDisplayEvents(void);
// Signals the event of a display state; any other value signals nothing.
void SendScreenEvt(DWORD state);

// Service status. The record and the check point are written by the service
// thread and by the control handler; `SvcStatusLock` keeps each report whole.
extern SERVICE_STATUS SvcStatus;
extern SERVICE_STATUS_HANDLE SvcStatusHandle;
extern DWORD SvcCheckPoint;
extern CRITICAL_SECTION SvcStatusLock;
extern HANDLE SvcStopEvent;
// Reports a state: accepted controls none while start is pending and stop
// otherwise; check point 0 when running or stopped, else the next one.
void ReportSvcStatus(DWORD state, DWORD win32_exit_code, DWORD wait_hint);

void WINAPI SvcMain(DWORD argc, LPSTR* argv);
DWORD WINAPI SvcCtrlHandler(DWORD control, DWORD event_type, LPVOID event_data, LPVOID context);
// Registers the program as a demand-start service.
void SvcInstall(void);
// The program: "install" (any case) installs, anything else runs the service.
int Entry(int argc, char** argv);
// The service's trace provider, registered by Entry.
extern const trace_provider g_service_trace_provider;
