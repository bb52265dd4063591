// The engine adapter's template update thread, as the rest of the plug-in
// sees it.
#pragma once

#include "platform/windows.h"

// The handle of the most recently started update thread: one for every
// pipeline of the plug-in, null while no update thread was ever started (a
// wait then has nothing to wait for). The engine adapter writes it on the
// service's thread after it has waited for the previous thread; the engine
// and storage adapters' Detach wait on it without a time limit.
extern HANDLE g_hDynUpdateThread;

// Waits without limit for that thread; returns at once when there is none.
// The engine and storage adapters' Detach call it.
void wait_for_dynamic_update(void);
