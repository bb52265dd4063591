// Registration of the program as a service.
#include <cstdio>

#include "common/trace.h"
#include "service/kivrel_srv.h"

DWORD SvcInstall(void)
{
    DWORD error = ERROR_SUCCESS;
    char szUnquotedPath[MAX_PATH];
    // A path cut to fit the buffer would register another program.
    DWORD length = GetModuleFileNameA(nullptr, szUnquotedPath, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) {
        error = length == 0 ? GetLastError() : ERROR_INSUFFICIENT_BUFFER;
        TRACE(TRACE_ERROR, "Cannot install service (%d)\n", GetLastError());
        return error;
    }
    // In quotes, so that a path with spaces names this program and nothing
    // that happens to lie at one of its prefixes.
    char szPath[MAX_PATH + 2];
    snprintf(szPath, sizeof szPath, "\"%s\"", szUnquotedPath);

    SC_HANDLE schSCManager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!schSCManager) {
        error = GetLastError();
        TRACE(TRACE_ERROR, "OpenSCManager failed (%d)\n", error);
        return error;
    }
    SC_HANDLE schService = CreateServiceA(schSCManager, SVCNAME, SVCNAME, SERVICE_ALL_ACCESS,
                                          SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                          szPath, nullptr, nullptr, nullptr, nullptr, nullptr);
    if (!schService) {
        error = GetLastError();
        TRACE(TRACE_ERROR, "CreateService failed (%d)\n", error);
    } else {
        TRACE(TRACE_INFO, "Service installed successfully\n");
        CloseServiceHandle(schService);
    }
    CloseServiceHandle(schSCManager);
    return error;
}
