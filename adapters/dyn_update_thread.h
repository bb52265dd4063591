// The engine adapter's template update thread, as the rest of the plug-in
// sees it.
//
// Each engine context keeps the handle of its own most recent update thread
// (EngineContext::dynUpdateThread); two units never wait for each other's
// updates. The handle is written only on the service's thread, after that
// thread has waited for the previous update, and it is closed by the wait
// that sees the thread end.
#pragma once

#include "platform/win_biometric.h"
#include "platform/windows.h"

struct _WINIBIO_ENGINE_CONTEXT;

// Waits without limit for the context's update thread, then closes its
// handle; returns at once when none was started since the last wait.
void wait_for_dynamic_update(struct _WINIBIO_ENGINE_CONTEXT* context);

// The same for the engine context attached to the pipeline, if any. The
// storage adapter's Detach calls it: when the engine was detached first, its
// Detach has already waited and there is nothing left to wait for.
void wait_for_pipeline_update(PWINBIO_PIPELINE Pipeline);
