// The service thread, the control handler and the status reports.
#include "common/eventlog.h"
#include "common/trace.h"
#include "service/kivrel_srv.h"

SERVICE_STATUS SvcStatus = {SERVICE_WIN32_OWN_PROCESS, 0, 0, 0, 0, 0, 0};
SERVICE_STATUS_HANDLE SvcStatusHandle;
DWORD SvcCheckPoint = 1;
CRITICAL_SECTION SvcStatusLock;
HANDLE SvcStopEvent;

namespace {

// The status lock exists before any thread of the program runs and lives
// as long as the program.
struct StatusLockSetup {
    StatusLockSetup() { InitializeCriticalSection(&SvcStatusLock); }
} g_status_lock_setup;

// Reports the state that holds now once more: read and reported under the
// lock, so that a stop that the service thread reported meanwhile is never
// overwritten by a stale stop-pending report.
void ReportCurrentSvcStatus(void)
{
    EnterCriticalSection(&SvcStatusLock);
    ReportSvcStatus(SvcStatus.dwCurrentState, SvcStatus.dwWin32ExitCode, 0);
    LeaveCriticalSection(&SvcStatusLock);
}

} // namespace

void ReportSvcStatus(DWORD state, DWORD win32_exit_code, DWORD wait_hint)
{
    EnterCriticalSection(&SvcStatusLock);
    SvcStatus.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    SvcStatus.dwCurrentState = state;
    SvcStatus.dwWin32ExitCode = win32_exit_code;
    SvcStatus.dwServiceSpecificExitCode = 0;
    SvcStatus.dwWaitHint = wait_hint;
    SvcStatus.dwControlsAccepted = state == SERVICE_START_PENDING ? 0 : SERVICE_ACCEPT_STOP;
    SvcStatus.dwCheckPoint = (state == SERVICE_RUNNING || state == SERVICE_STOPPED) ? 0 : SvcCheckPoint++;
    SetServiceStatus(SvcStatusHandle, &SvcStatus);
    LeaveCriticalSection(&SvcStatusLock);
}

void WINAPI SvcMain(DWORD, LPSTR*)
{
    TRACE(TRACE_INFO, "call RegisterServiceCtrlHandler");
    SvcStatusHandle = RegisterServiceCtrlHandlerExA(SVCNAME, SvcCtrlHandler, nullptr);

    if (!IsApiSetImplemented("ext-ms-win-ntuser-powermanagement-l1-1-0")) {
        TRACE(TRACE_ERROR, "IsApiSetImplemented on ext-ms-win-ntuser-powermanagement-l1-1-0 returns FALSE\n");
        ReportSvcStatus(SERVICE_STOPPED, ERROR_NOT_SUPPORTED, 0);
        return;
    }
    // Lasts until the process ends. A service that runs without it would
    // never relay a display change, so a failure is at least traced.
    if (!RegisterPowerSettingNotification(SvcStatusHandle, &GUID_CONSOLE_DISPLAY_STATE,
                                          DEVICE_NOTIFY_SERVICE_HANDLE) &&
        SvcStatusHandle)
        TRACE(TRACE_ERROR, "RegisterPowerSettingNotification failed (%d)", GetLastError());
    if (!SvcStatusHandle) {
        TRACE(TRACE_ERROR, "failed to get RegisterServiceCtrlHandler");
        return;
    }
    ReportSvcStatus(SERVICE_START_PENDING, NO_ERROR, 3000);

    SvcStopEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!SvcStopEvent) {
        ReportSvcStatus(SERVICE_STOPPED, GetLastError(), 0);
        return;
    }
    ReportSvcStatus(SERVICE_RUNNING, NO_ERROR, 0);
    WaitForSingleObject(SvcStopEvent, INFINITE);
    ReportSvcStatus(SERVICE_STOPPED, NO_ERROR, 0);
}

DWORD WINAPI SvcCtrlHandler(DWORD dwCtrl, DWORD dwEventType, LPVOID lpEventData, LPVOID)
{
    TRACE(TRACE_INFO, "SvcCtrlHandler start, dwCtrl = 0x%x", dwCtrl);
    switch (dwCtrl) {
    case SERVICE_CONTROL_STOP:
        EventLogMsg(EVENTLOG_INFORMATION_TYPE, "SERVICE_CONTROL_STOP");
        TRACE(TRACE_INFO, "SERVICE_CONTROL_STOP");
        ReportSvcStatus(SERVICE_STOP_PENDING, NO_ERROR, 0);
        SetEvent(SvcStopEvent);
        ReportCurrentSvcStatus();
        break;
    case SERVICE_CONTROL_POWEREVENT: {
        // The GUID is not examined: the console display state is the only
        // setting registered. A setting without data carries no state.
        const auto* setting = static_cast<const POWERBROADCAST_SETTING*>(lpEventData);
        if (dwEventType != PBT_POWERSETTINGCHANGE || !setting || setting->DataLength < 1)
            break;
        DWORD state = setting->Data[0];
        if (state == 0) {
            EventLogMsg(EVENTLOG_INFORMATION_TYPE, "Screen off");
            TRACE(TRACE_INFO, "Screen off set event");
        } else if (state == 1) {
            EventLogMsg(EVENTLOG_INFORMATION_TYPE, "Screen on");
            TRACE(TRACE_INFO, "Screen on set event");
        } else if (state == 2) {
            EventLogMsg(EVENTLOG_INFORMATION_TYPE, "Screen Dimmed");
            TRACE(TRACE_INFO, "Screen Dimmed");
        }
        SendScreenEvt(state); // sets nothing for any other value
        break;
    }
    default: break;
    }
    return NO_ERROR;
}
