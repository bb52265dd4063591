// The first steps the adapters' slots share, each failure logged under the
// slot's name: the pipeline given, the adapter's own part of it free
// (Attach) or held (Detach), and Attach's new context. Header only: the
// storage adapter is built apart from the engine and sensor adapters.
#pragma once

#include "common/trace.h"
#include "dyn_update_thread.h"
#include "platform/windows.h"

// S_OK when the pipeline is there; E_POINTER, logged as a missing argument,
// when it is not.
inline HRESULT pipeline_given(const char* slot, PWINBIO_PIPELINE Pipeline)
{
    if (Pipeline)
        return S_OK;
    trace_log(TRACE_ERROR, __LINE__, slot, "Invalid argument Pipeline");
    return E_POINTER;
}

// S_OK when `refused` is false; `failure`, logged with `why`, when it is
// true.
inline HRESULT refuse_if(bool refused, const char* slot, const char* why, HRESULT failure)
{
    if (!refused)
        return S_OK;
    trace_log(TRACE_ERROR, __LINE__, slot, "%s", why);
    return failure;
}

// Attach's opening: the pipeline given (E_POINTER); none of the adapter's
// state in it yet (WINBIO_E_INVALID_DEVICE_STATE while the pipeline's
// `own_context`, or its `own_handle` where the adapter has one, is set: the
// log names them after `adapter`, "Engine" for EngineContext); then a zeroed
// `Context` from the process heap in *context (E_OUTOFMEMORY). *context
// stays null on every failure.
template <typename Context>
HRESULT attach_opening(const char* slot, PWINBIO_PIPELINE Pipeline, const char* adapter,
                       Context* WINBIO_PIPELINE::*own_context, HANDLE WINBIO_PIPELINE::*own_handle, Context** context)
{
    *context = nullptr;
    HRESULT hr = pipeline_given(slot, Pipeline);
    if (FAILED(hr))
        return hr;
    if (Pipeline->*own_context || (own_handle && Pipeline->*own_handle != INVALID_HANDLE_VALUE)) {
        if (own_handle)
            trace_log(TRACE_ERROR, __LINE__, slot,
                      "Invalid condition (Pipeline->%sContext != NULL || Pipeline->%sHandle != INVALID_HANDLE_VALUE)",
                      adapter, adapter);
        else
            trace_log(TRACE_ERROR, __LINE__, slot, "Invalid condition (Pipeline->%sContext != NULL)", adapter);
        return WINBIO_E_INVALID_DEVICE_STATE;
    }
    *context = static_cast<Context*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(Context)));
    return refuse_if(!*context, slot, "no memory for the adapter's context", E_OUTOFMEMORY);
}

// Detach's opening for an adapter whose state the template update thread
// may still use: the pipeline given (E_POINTER); the pipeline's update
// waited for; then the adapter's context (the pipeline's `own_context`) in
// *context, `missing` logged with `why` when there is none.
template <typename Context>
HRESULT detach_opening(const char* slot, PWINBIO_PIPELINE Pipeline, Context* WINBIO_PIPELINE::*own_context,
                       HRESULT missing, const char* why, Context** context)
{
    *context = nullptr;
    HRESULT hr = pipeline_given(slot, Pipeline);
    if (FAILED(hr))
        return hr;
    wait_for_pipeline_update(Pipeline);
    *context = Pipeline->*own_context;
    return refuse_if(!*context, slot, why, missing);
}
