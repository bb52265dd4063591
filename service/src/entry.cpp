// The program's main function.
#include <strings.h>

#include <cstdio>

#include "common/eventlog.h"
#include "common/trace.h"
#include "platform/result_names.h"
#include "service/key_file_writer.h"
#include "service/kivrel_srv.h"

const trace_provider g_service_trace_provider = {
    .control_guid = {0x000FECAD, 0x9E0F, 0x4C96, {0x9E, 0xE1, 0x39, 0xD5, 0x89, 0x23, 0x28, 0x4E}},
    .message_guid = {0xA90EF05D, 0x1AA9, 0x31EC, {0x29, 0xAE, 0xBC, 0x7F, 0xCF, 0x5B, 0xD4, 0xA6}},
};

namespace {

// Whether the key file lies where its readers look for it.
bool key_file_present()
{
    char appdata[MAX_PATH];
    char path[MAX_PATH];
    if (FAILED(SHGetFolderPathA(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT, appdata)))
        return false;
    const int length = snprintf(path, sizeof path, "%s\\Kivrel\\SeData\\%s", appdata, KEY_FILE_NAME);
    if (length < 0 || length >= static_cast<int>(sizeof path))
        return false;
    const DWORD attributes = GetFileAttributesA(path);
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// For a person who started the program by hand: what the key file step did.
void say_key_file(bool present_before, int written)
{
    if (present_before)
        fprintf(stderr, "KivrelSrv: the key file is already there; left as it is\n");
    else if (written == 0 && key_file_present())
        fprintf(stderr, "KivrelSrv: key file written (the engine and the driver read it)\n");
    else
        fprintf(stderr, "KivrelSrv: the key file could not be written (its trace says why)\n");
}

} // namespace

int Entry(int argc, char** argv)
{
    EventLogStart();
    trace_register(&g_service_trace_provider);
    // Every start writes the key file first unless it exists; the result
    // does not stop the program.
    const bool key_file_before = key_file_present();
    const int key_file_written = Encryptfile();

    if (argc > 1 && strcasecmp(argv[1], "install") == 0) {
        say_key_file(key_file_before, key_file_written);
        const DWORD error = SvcInstall();
        if (error == ERROR_SUCCESS)
            fprintf(stderr, "KivrelSrv: registered as the service KivrelSrv; it runs when the service manager "
                            "starts it (kivrel_sc start KivrelSrv)\n");
        else
            fprintf(stderr, "KivrelSrv: not registered as a service: %s\n", kv_win32_error_text(error).text);
    } else {
        for (int row = 0; row < SCREEN_EVENT_COUNT; ++row)
            DisplayEventSlots[row] = CreateDisplayEvent(row);
        SERVICE_TABLE_ENTRYA DispatchTable[] = {{const_cast<LPSTR>(SVCNAME), SvcMain}, {nullptr, nullptr}};
        // Returns only when the service has stopped.
        if (!StartServiceCtrlDispatcherA(DispatchTable)) {
            const DWORD error = GetLastError();
            EventLogMsg(EVENTLOG_ERROR_TYPE, "failed to call StartServiceCtrlDispatcher");
            TRACE(TRACE_ERROR, "failed to Start Service CtrlDispatcher");
            // Started by hand, not by the service manager: say what was
            // done, since a service program has nobody else to tell.
            say_key_file(key_file_before, key_file_written);
            if (error == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT)
                fprintf(stderr, "KivrelSrv: runs as a service only through the service manager: KivrelSrv install, "
                                "then kivrel_sc start KivrelSrv\n");
            else
                fprintf(stderr, "KivrelSrv: the service did not run: %s\n", kv_win32_error_text(error).text);
        }
        CloseDisplayEvents();
        if (SvcStopEvent) {
            CloseHandle(SvcStopEvent);
            SvcStopEvent = nullptr;
        }
    }

    EventLogStop();
    trace_unregister();
    return 0;
}
