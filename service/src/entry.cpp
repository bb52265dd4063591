// The program's main function.
#include <strings.h>

#include "common/eventlog.h"
#include "common/trace.h"
#include "service/key_file_writer.h"
#include "service/kivrel_srv.h"

const trace_provider g_service_trace_provider = {
    .control_guid = {0x000FECAD, 0x9E0F, 0x4C96, {0x9E, 0xE1, 0x39, 0xD5, 0x89, 0x23, 0x28, 0x4E}},
    .message_guid = {0xA90EF05D, 0x1AA9, 0x31EC, {0x29, 0xAE, 0xBC, 0x7F, 0xCF, 0x5B, 0xD4, 0xA6}},
};

int Entry(int argc, char** argv)
{
    EventLogStart();
    trace_register(&g_service_trace_provider);
    // Every start writes the key file first unless it exists; the result
    // does not stop the program.
    Encryptfile();

    if (argc > 1 && strcasecmp(argv[1], "install") == 0) {
        SvcInstall();
    } else {
        for (int row = 0; row < SCREEN_EVENT_COUNT; ++row)
            DisplayEventSlots[row] = CreateDisplayEvent(row);
        SERVICE_TABLE_ENTRYA DispatchTable[] = {{const_cast<LPSTR>(SVCNAME), SvcMain}, {nullptr, nullptr}};
        // Returns only when the service has stopped.
        if (!StartServiceCtrlDispatcherA(DispatchTable)) {
            EventLogMsg(EVENTLOG_ERROR_TYPE, "failed to call StartServiceCtrlDispatcher");
            TRACE(TRACE_ERROR, "failed to Start Service CtrlDispatcher");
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
