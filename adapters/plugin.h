// What the adapters of the plug-in share: the module entry, the process-wide
// state, and the mapping of failed platform calls to results.
#pragma once

#include <atomic>

#include "common/trace.h"
#include "dyn_update_thread.h"
#include "platform/windows.h"

#define DLL_PROCESS_DETACH 0u
#define DLL_PROCESS_ATTACH 1u
#define DLL_THREAD_ATTACH 2u
#define DLL_THREAD_DETACH 3u

// Process attach starts the event log and tracing, process detach stops
// them; other reasons do nothing. Always TRUE. The loader's constructor and
// destructor of the module call it.
BOOL DllMain(void* Module, DWORD ReasonForCall, void* Reserved);

// The plug-in's trace provider (plugin_trace_guids.cpp).
extern const trace_provider g_plugin_trace_provider;
// Set once tracing is registered (by DllMain or the first engine query).
extern std::atomic<bool> g_trace_registered;
// Registers tracing unless it is registered already.
void ensure_tracing(void);

// The result of a failed platform call from the thread's last error e:
// HRESULT_FROM_WIN32(e) for e > 0, e itself when it already is a failure,
// and E_FAIL when the call failed but left no error (e == 0), so that a
// failure is never reported as success.
HRESULT hresult_from_failed_call(DWORD last_error);
