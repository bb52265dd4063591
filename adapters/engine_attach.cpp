// Engine attach and detach: the context, the sensor type, the key exchange
// with the driver, the module information, the matcher library and record,
// and the template cipher; detach releases them in reverse and wipes the
// secrets.
#include <mbedtls/platform_util.h>

#include <cstring>

#include "common/eventlog.h"
#include "common/file_ops.h"
#include "common/trace.h"
#include "engine_adapter.h"
#include "plugin.h"
#include "slot_opening.h"
#include "template_protection.h"

namespace {

// Attach puts a new context on the pipeline and then runs attach_steps, where the order matters:
// the sensor type read first is an argument of the matcher's constructor, and the key derived in
// KeyExchange is what the template cipher is keyed with at the end. The first failing step ends
// the attach but leaves the partly built context in place. Detach hands that context to
// engine_context_release, which therefore has to cope with a matcher module or record that was
// never made.
constexpr const char* kEngineVersion = "2.0.1.26";
constexpr const char* kMatcherPath = "\\WinBioPlugIns\\DllVxMatcher.dll";

// The driver's private codes that attach sends: one device call each.
HRESULT send_private_code(PWINBIO_PIPELINE Pipeline, ULONG code, UCHAR* buffer, SIZE_T size)
{
    // One buffer serves as both input and output, so the driver's reply overwrites what was sent.
    // The received length and status are not passed on, which is why callers start from a zeroed
    // buffer.
    SIZE_T received = 0;
    ULONG status = 0;
    HRESULT hr = engine_device_control(Pipeline, code, buffer, size, buffer, size, &received, &status);
    if (FAILED(hr))
        TRACE(TRACE_INFO, "EngineAdapterControlUnit failed. hr = 0x%08X", static_cast<unsigned>(hr));
    return hr;
}

// Reads the key table, derives the template key from it and starts the
// driver's channel to the sensor. The driver draws its own channel key and
// only needs a buffer of the key area's size, so it gets a zeroed one: the
// key table is read for the derivation alone and wiped right after it.
HRESULT KeyExchange(PWINBIO_PIPELINE Pipeline, EngineContext* context)
{
    UCHAR exchange[KEY_AREA_SIZE] = {};
    memset(context->keyArea, 0, sizeof context->keyArea);
    // Any nonzero return counts as failure and ends the exchange before a key is derived or the
    // driver is called.
    if (Decryptfile(context->keyArea) != 0)
        return E_UNEXPECTED;
    // The inputs are read in place, from offsets 0, 64 and 128 of the key area, so this call has
    // to come before the wipe below.
    derive_template_key(context->keyArea, context->keyArea + 64, context->keyArea + 128, 32, context->templateKey,
                        sizeof context->templateKey);
    // mbedtls_platform_zeroize is used because a compiler may drop a plain memset of memory that
    // it sees is not read again.
    mbedtls_platform_zeroize(context->keyArea, sizeof context->keyArea);
    return send_private_code(Pipeline, IOCTL_KIVRELTOUCH_CRYPT_KEY_EXCHANGE, exchange, sizeof exchange);
}

HRESULT GetModuleInfo(PWINBIO_PIPELINE Pipeline)
{
    UCHAR info[KIVREL_MODULE_INFO_SIZE] = {};
    HRESULT hr = send_private_code(Pipeline, IOCTL_KIVRELTOUCH_GET_MODULE_INFO, info, sizeof info);
    // The reply need not end in a null byte: strnlen stops at the buffer's end, so a reply filling
    // all 128 bytes prints 128 characters and nothing beyond.
    if (SUCCEEDED(hr))
        TRACE(TRACE_INFO, "The module information is %.*s",
              static_cast<int>(strnlen(reinterpret_cast<char*>(info), sizeof info)), reinterpret_cast<char*>(info));
    return hr;
}

HRESULT LoadMatcher(EngineContext* context)
{
    TRACE_ENTRY();
    // Starts as a failure, so each goto exit below reports E_UNEXPECTED; S_OK is set only once
    // both the library and its entry point are there.
    HRESULT hr = E_UNEXPECTED;
    char system[MAX_PATH] = {};
    char path[MAX_PATH];
    UINT length = GetSystemDirectoryA(system, sizeof system);
    // GetSystemDirectoryA returns 0 on failure and the required size when the buffer is too small.
    // On success the length excludes the null: C:\Windows\System32 gives 19, well under MAX_PATH.
    if (length == 0 || length >= sizeof system) {
        TRACE(TRACE_ERROR, "failed to call GetSystemDirectory");
        goto exit;
    }
    if (!join_path(path, system, "", kMatcherPath)) {
        TRACE(TRACE_ERROR, "failed to call GetSystemDirectory");
        goto exit;
    }
    // Stored on the context at once, so that the library is still released by Detach if the lookup
    // of its entry point fails.
    context->matcherModule = LoadLibraryA(path);
    if (!context->matcherModule) {
        TRACE(TRACE_ERROR, "failed to load %s, error %u", path, static_cast<unsigned>(GetLastError()));
        goto exit;
    }
    // GetProcAddress returns an untyped function pointer and nothing checks the cast, so
    // new_matcher_fn must match the signature the library really exports.
    context->newMatcherEntry = reinterpret_cast<new_matcher_fn>(GetProcAddress(context->matcherModule,
                                                                               "new_matcher_vx"));
    if (!context->newMatcherEntry) {
        TRACE(TRACE_ERROR, "new_matcher_vxDOSN'T exist");
        goto exit;
    }
    TRACE(TRACE_INFO, "new_matcher_vx exists");
    hr = S_OK;
exit:
    TRACE_EXIT(hr);
    return hr;
}

// The steps after the context is on the pipeline; a failure leaves what was
// made on the context, for Detach to release.
HRESULT attach_steps(PWINBIO_PIPELINE Pipeline, EngineContext* context)
{
    // One byte, sent and received in place, and held here until new_matcher_vx needs it.
    UCHAR sensor_type = 0;
    HRESULT hr = send_private_code(Pipeline, IOCTL_KIVRELTOUCH_GET_SENSOR_TYPE, &sensor_type, 1);
    if (FAILED(hr))
        return hr;
    hr = KeyExchange(Pipeline, context);
    if (FAILED(hr)) {
        TRACE(TRACE_INFO, "KeyExchange failed. hr = 0x%08X", static_cast<unsigned>(hr));
        return hr;
    }
    hr = GetModuleInfo(Pipeline);
    if (FAILED(hr)) {
        TRACE(TRACE_INFO, "GetModuleInfo failed. hr = 0x%08X", static_cast<unsigned>(hr));
        return hr;
    }
    hr = LoadMatcher(context);
    if (FAILED(hr)) {
        TRACE(TRACE_INFO, "LoadMatcher failed. hr = 0x%08X", static_cast<unsigned>(hr));
        return hr;
    }
    // Set before the matcher is created because the matcher gets the address of this field, not
    // the function itself. The context must therefore stay at the same address for as long as the
    // record lives.
    context->eventLogCallback = EventLogMsg;
    context->matcherRecord = context->newMatcherEntry(sensor_type, nullptr, &context->eventLogCallback);
    if (!context->matcherRecord) {
        EventLogMsg(EVENTLOG_ERROR_TYPE, "Engine adapter leave with failed");
        return E_UNEXPECTED;
    }
    int ret = template_cipher_setup(context);
    if (ret != 0) {
        TRACE(TRACE_ERROR, "failed to key the template cipher: %d", ret);
        return E_UNEXPECTED;
    }
    return S_OK;
}

} // namespace

void engine_context_release(EngineContext* context)
{
    // Valid even if the cipher was never keyed, because Attach initialises gcmContext before its
    // first step that can fail.
    mbedtls_gcm_free(&context->gcmContext);
    if (context->matcherRecord) {
        // The record is released through a function of its own library, so this must come before
        // FreeLibrary, which can unmap that code.
        context->matcherRecord->release_matcher(context->matcherRecord);
        context->matcherRecord = nullptr;
    }
    if (context->matcherModule) {
        FreeLibrary(context->matcherModule);
        context->matcherModule = nullptr;
    }
    // The entry point lay in the library just released, so the pointer must not survive it.
    context->newMatcherEntry = nullptr;
    engine_forget_secure_key(context);
    DeleteCriticalSection(&context->updateLock);
    mbedtls_platform_zeroize(context->templateKey, sizeof context->templateKey);
    mbedtls_platform_zeroize(context->keyArea, sizeof context->keyArea);
}

HRESULT EngineAdapterAttach(PWINBIO_PIPELINE Pipeline)
{
    TRACE(TRACE_INFO, " -->");
    EngineContext* context = nullptr;
    // The member pointers tell the shared opening which context and handle fields of the pipeline
    // belong to the engine.
    HRESULT hr = attach_opening(__func__, Pipeline, "Engine", &WINBIO_PIPELINE::EngineContext,
                                &WINBIO_PIPELINE::EngineHandle, &context);
    if (FAILED(hr))
        goto exit;
    TRACE(TRACE_INFO, ">>>>>>>>>>>>>>>>>>>>>>>>> version is %s", kEngineVersion);
    context->id = CONTEXT_ID;
    context->isEnrolling = 0;
    // The cipher and the lock are initialised before attach_steps because engine_context_release
    // frees both without a test, even when the very first step failed.
    mbedtls_gcm_init(&context->gcmContext);
    InitializeCriticalSection(&context->updateLock);
    Pipeline->EngineContext = context;
    Pipeline->EngineHandle = INVALID_HANDLE_VALUE;
    hr = attach_steps(Pipeline, context);
exit:
    TRACE_EXIT(hr);
    return hr;
}

HRESULT EngineAdapterDetach(PWINBIO_PIPELINE Pipeline)
{
    TRACE_ENTRY();
    EngineContext* context = nullptr;
    HRESULT hr = detach_opening(__func__, Pipeline, &WINBIO_PIPELINE::EngineContext, E_POINTER,
                                "Invalid argument context", &context);
    if (SUCCEEDED(hr)) {
        TRACE(TRACE_INFO, "context = %p", static_cast<void*>(context));
        // A context with a foreign id is refused before anything is released, and the pipeline
        // keeps its pointer to it.
        hr = refuse_if(context->id != CONTEXT_ID, __func__, "Invalid condition (context->id != CONTEXT_ID)",
                       E_INVALIDARG);
    }
    if (FAILED(hr))
        goto exit;
    engine_context_release(context);
    // Covers the secrets that engine_context_release does not wipe field by field, such as the
    // last authorization, and has to precede HeapFree, after which the memory is no longer ours.
    mbedtls_platform_zeroize(context, sizeof *context);
    HeapFree(GetProcessHeap(), 0, context);
    Pipeline->EngineHandle = INVALID_HANDLE_VALUE;
    // Cleared so that later slots, and the storage adapter's wait for the pipeline's update, find
    // no context instead of freed memory.
    Pipeline->EngineContext = nullptr;
exit:
    TRACE_EXIT(hr);
    return hr;
}
