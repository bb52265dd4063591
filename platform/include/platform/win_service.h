// Services: the service control manager, the control dispatcher inside a
// service program, power-setting notifications, and the two loader calls a
// service program makes about itself.
//
// The stand-in's service control manager keeps each registration as a
// systemd unit, "<root>/Services/<name>.service"; a service set to start
// automatically is also enabled (linked from
// "<root>/Services/multi-user.target.wants"), a demand-start one is not.
// A service runs when kv_service_start (below, or the kivrel_sc tool) starts
// its program with KIVREL_SERVICE=<name> in the environment, as the unit's
// own Environment= line would under systemd. Its dispatcher then answers on
// the control channel "<root>/Services/run/<name>.sock" (only the service's
// own account and root may connect) and records every status report in
// "<root>/Services/run/<name>.status".
#pragma once

#include "platform/win_base.h"
#include "platform/win_status.h"
#include "platform/win_types.h"

typedef struct SC_HANDLE__* SC_HANDLE;
typedef struct SERVICE_STATUS_HANDLE__* SERVICE_STATUS_HANDLE;
typedef void* HPOWERNOTIFY;
typedef struct HMODULE__* HMODULE;

// ---- Values -------------------------------------------------------------------
#define SC_MANAGER_ALL_ACCESS 0x000F003Fu
#define SERVICE_ALL_ACCESS 0x000F01FFu
#define SERVICE_WIN32_OWN_PROCESS 0x00000010u
#define SERVICE_AUTO_START 0x00000002u
#define SERVICE_DEMAND_START 0x00000003u
#define SERVICE_DISABLED 0x00000004u
#define SERVICE_ERROR_NORMAL 0x00000001u

#define SERVICE_STOPPED 0x00000001u
#define SERVICE_START_PENDING 0x00000002u
#define SERVICE_STOP_PENDING 0x00000003u
#define SERVICE_RUNNING 0x00000004u
#define SERVICE_CONTINUE_PENDING 0x00000005u
#define SERVICE_PAUSE_PENDING 0x00000006u
#define SERVICE_PAUSED 0x00000007u

#define SERVICE_ACCEPT_STOP 0x00000001u
#define SERVICE_CONTROL_STOP 0x00000001u
#define SERVICE_CONTROL_INTERROGATE 0x00000004u
#define SERVICE_CONTROL_POWEREVENT 0x0000000Du

#define PBT_POWERSETTINGCHANGE 0x8013u
#define DEVICE_NOTIFY_SERVICE_HANDLE 0x00000001u

#define ERROR_SERVICE_REQUEST_TIMEOUT 1053L
#define ERROR_SERVICE_ALREADY_RUNNING 1056L
#define ERROR_SERVICE_DISABLED 1058L
#define ERROR_SERVICE_DOES_NOT_EXIST 1060L
#define ERROR_SERVICE_CANNOT_ACCEPT_CTRL 1061L
#define ERROR_SERVICE_NOT_ACTIVE 1062L
#define ERROR_FAILED_SERVICE_CONTROLLER_CONNECT 1063L
#define ERROR_SERVICE_EXISTS 1073L

// The console display state: one DWORD, 0 off, 1 on, 2 dimmed.
inline constexpr GUID GUID_CONSOLE_DISPLAY_STATE = {
    0x6FE69556, 0x704A, 0x47A0, {0x8F, 0x24, 0xC2, 0x8D, 0x93, 0x6F, 0xDA, 0x47}};

typedef struct _SERVICE_STATUS {
    DWORD dwServiceType;
    DWORD dwCurrentState;
    DWORD dwControlsAccepted;
    DWORD dwWin32ExitCode;
    DWORD dwServiceSpecificExitCode;
    DWORD dwCheckPoint;
    DWORD dwWaitHint;
} SERVICE_STATUS, *LPSERVICE_STATUS;
static_assert(sizeof(SERVICE_STATUS) == 28);

typedef void(WINAPI* LPSERVICE_MAIN_FUNCTIONA)(DWORD argc, LPSTR* argv);
typedef DWORD(WINAPI* LPHANDLER_FUNCTION_EX)(DWORD control, DWORD event_type, LPVOID event_data, LPVOID context);

typedef struct _SERVICE_TABLE_ENTRYA {
    LPSTR lpServiceName;
    LPSERVICE_MAIN_FUNCTIONA lpServiceProc;
} SERVICE_TABLE_ENTRYA;

// The event data of a PBT_POWERSETTINGCHANGE power event.
typedef struct {
    GUID PowerSetting;
    DWORD DataLength;
    UCHAR Data[1];
} POWERBROADCAST_SETTING;
static_assert(sizeof(POWERBROADCAST_SETTING) == 24);

// ---- Service control manager ----------------------------------------------------
// Only the local machine's active database (machine and database null).
PLATFORM_API SC_HANDLE OpenSCManagerA(LPCSTR machine, LPCSTR database, DWORD access);
// Writes the registration. Supported: own-process services, any start type,
// the local system account (account and password null), no load-order
// group, tag or dependencies. The binary path is the program's absolute path,
// in double quotes when it holds spaces, without arguments. Errors:
// ERROR_SERVICE_EXISTS (names compare without case), ERROR_INVALID_NAME,
// ERROR_INVALID_PARAMETER (control characters or arguments in the path, an
// unsupported setting), ERROR_ACCESS_DENIED (the registration cannot be
// written).
PLATFORM_API SC_HANDLE CreateServiceA(SC_HANDLE manager, LPCSTR name, LPCSTR display_name, DWORD access,
                                      DWORD service_type, DWORD start_type, DWORD error_control, LPCSTR binary_path,
                                      LPCSTR load_order_group, LPDWORD tag, LPCSTR dependencies, LPCSTR account,
                                      LPCSTR password);
PLATFORM_API BOOL CloseServiceHandle(SC_HANDLE handle);

// ---- Inside the service program ---------------------------------------------------
// Runs the service named by KIVREL_SERVICE: starts its main function on a new
// thread and delivers controls to its handler on the calling thread. Returns
// TRUE once the main function has returned. FALSE with
// ERROR_FAILED_SERVICE_CONTROLLER_CONNECT when the program was not started
// as a service (or not as one of the table's services).
PLATFORM_API BOOL StartServiceCtrlDispatcherA(const SERVICE_TABLE_ENTRYA* table);
// Only inside the running service's main function; null with
// ERROR_SERVICE_DOES_NOT_EXIST otherwise.
PLATFORM_API SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerExA(LPCSTR name, LPHANDLER_FUNCTION_EX handler,
                                                                 LPVOID context);
PLATFORM_API BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, LPSERVICE_STATUS status);
// Notifications of one power setting, delivered to the service's handler as
// SERVICE_CONTROL_POWEREVENT / PBT_POWERSETTINGCHANGE once registered (and
// never before). Only DEVICE_NOTIFY_SERVICE_HANDLE with the service's status
// handle as the recipient.
PLATFORM_API HPOWERNOTIFY RegisterPowerSettingNotification(HANDLE recipient, LPCGUID setting, DWORD flags);
PLATFORM_API BOOL UnregisterPowerSettingNotification(HPOWERNOTIFY notification);

// The running program's own file (module null only): the length copied, or
// `size` with ERROR_INSUFFICIENT_BUFFER when the path was cut to fit.
PLATFORM_API DWORD GetModuleFileNameA(HMODULE module, LPSTR path, DWORD size);
// TRUE for the API sets the machine provides. The stand-in machine has all
// it knows of, except those listed in KIVREL_ABSENT_API_SETS (separated by
// ";"), which describes a machine without them.
PLATFORM_API BOOL IsApiSetImplemented(LPCSTR contract);

// ---- Controlling services (tools and tests) ----------------------------------------
// Starts a registered service's program as a service and returns once its
// dispatcher has taken up the service (the program's process id in `pid`;
// the caller may wait for it). Errors: ERROR_SERVICE_DOES_NOT_EXIST,
// ERROR_SERVICE_DISABLED, ERROR_SERVICE_ALREADY_RUNNING, ERROR_FILE_NOT_FOUND
// (no program at the registered path), ERROR_SERVICE_REQUEST_TIMEOUT (the
// program ended without starting its dispatcher, or stayed silent for 30 s).
PLATFORM_API BOOL kv_service_start(LPCSTR name, DWORD* pid);
// The status the service reported last; ERROR_SERVICE_NOT_ACTIVE when it
// does not run.
PLATFORM_API BOOL kv_service_query(LPCSTR name, LPSERVICE_STATUS status);
// Sends a control and returns the status after it. FALSE with
// ERROR_SERVICE_CANNOT_ACCEPT_CTRL when the service does not accept the
// control now, or with the handler's own result when that is not NO_ERROR.
PLATFORM_API BOOL kv_service_control(LPCSTR name, DWORD control, LPSERVICE_STATUS status);
// Broadcasts a new value of a power setting to every running service;
// `delivered` counts those that had registered for it.
PLATFORM_API BOOL kv_power_broadcast_setting(LPCGUID setting, const void* data, DWORD size, DWORD* delivered);
// The status reports of the service's latest run, oldest first: up to
// `capacity` into `reports`, the number recorded in `count`.
PLATFORM_API BOOL kv_service_reports(LPCSTR name, LPSERVICE_STATUS reports, DWORD capacity, DWORD* count);
