#include "dyn_update_thread.h"

#include "common/trace.h"

HANDLE g_hDynUpdateThread = nullptr;

void wait_for_dynamic_update(void)
{
    TRACE(TRACE_INFO, "g_hDynUpdateThread = %p", g_hDynUpdateThread);
    if (g_hDynUpdateThread)
        WaitForSingleObject(g_hDynUpdateThread, INFINITE);
}
