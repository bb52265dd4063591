// The plug-in's module entry, its trace provider and its process-wide state.
#include "common/eventlog.h"
#include "common/trace.h"
#include "plugin.h"

const GUID g_trace_control_guid = {0x864936A6, 0xDB79, 0x451E, {0xB7, 0x64, 0xE7, 0x20, 0xD6, 0x1A, 0x93, 0x61}};
const GUID g_trace_message_guid = {0x94C46702, 0x925F, 0x3FDF, {0xB0, 0x4C, 0x01, 0x4D, 0xB9, 0x3C, 0xCF, 0x37}};

std::atomic<bool> g_trace_registered{false};
HANDLE g_hDynUpdateThread = nullptr;

void ensure_tracing(void)
{
    if (!g_trace_registered.exchange(true))
        trace_register();
}

void wait_for_dynamic_update(void)
{
    TRACE(TRACE_INFO, "g_hDynUpdateThread = %p", g_hDynUpdateThread);
    if (g_hDynUpdateThread)
        WaitForSingleObject(g_hDynUpdateThread, INFINITE);
}

BOOL DllMain(void*, DWORD ReasonForCall, void*)
{
    if (ReasonForCall == DLL_PROCESS_ATTACH) {
        EventLogStart();
        ensure_tracing();
    } else if (ReasonForCall == DLL_PROCESS_DETACH) {
        EventLogStop();
        trace_unregister();
        g_trace_registered.store(false);
    }
    TRACE(TRACE_INFO, "ReasonForCall =%d", static_cast<int>(ReasonForCall));
    return TRUE;
}
