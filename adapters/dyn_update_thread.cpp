#include "dyn_update_thread.h"

#include "common/trace.h"
#include "engine_context.h"

void wait_for_dynamic_update(EngineContext* context)
{
    if (!context)
        return;
    HANDLE thread = context->dynUpdateThread;
    TRACE(TRACE_INFO, "g_hDynUpdateThread = %p", thread);
    if (!thread)
        return;
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    context->dynUpdateThread = nullptr;
}

void wait_for_pipeline_update(PWINBIO_PIPELINE Pipeline)
{
    EngineContext* context = Pipeline ? Pipeline->EngineContext : nullptr;
    // A context of another kind (or one already being torn down) has no
    // thread of ours.
    if (context && context->id == CONTEXT_ID)
        wait_for_dynamic_update(context);
}
