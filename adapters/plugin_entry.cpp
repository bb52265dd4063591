// The plug-in's module entry and its tracing state (the provider's GUIDs are in
// plugin_trace_guids.cpp, the update thread's handle and its wait in
// dyn_update_thread.cpp).
#include "common/eventlog.h"
#include "common/trace.h"
#include "plugin.h"

std::atomic<bool> g_trace_registered{false};

void ensure_tracing(void)
{
    if (!g_trace_registered.exchange(true))
        trace_register(&g_plugin_trace_provider);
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
