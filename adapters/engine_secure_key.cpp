// The key the service hands over for secure identification, and its
// identifier.
#include <mbedtls/platform_util.h>

#include <cstring>

#include "common/trace.h"
#include "engine_adapter.h"

// Wipes the key before its memory goes back to the heap; a plain memset just before a free could
// be optimized away. A context without a key is allowed.
void engine_forget_secure_key(EngineContext* context)
{
    if (context->secureKey) {
        mbedtls_platform_zeroize(context->secureKey, context->secureKeySize);
        HeapFree(GetProcessHeap(), 0, context->secureKey);
    }
    // The null pointer makes a second call harmless and makes secure identification refuse every
    // identifier until a new key arrives.
    context->secureKey = nullptr;
    context->secureKeySize = 0;
    context->secureKeyId = 0;
}

// Keeps its own copy of the key in the context, replacing any earlier one, and returns a 4-byte
// identifier for it.
HRESULT EngineAdapterCreateKey(PWINBIO_PIPELINE Pipeline, const UCHAR* Key, SIZE_T KeySize, PUCHAR KeyIdentifier,
                               SIZE_T KeyIdentifierSize, SIZE_T* ResultSize)
{
    TRACE_ENTRY();
    HRESULT hr = S_OK;
    EngineContext* context = nullptr;
    uint32_t id = 0;
    if (!Pipeline || !Key || !KeyIdentifier || !ResultSize) {
        TRACE(TRACE_ERROR, "Invalid argument %s",
              !Pipeline ? "Pipeline" : !Key ? "Key" : !KeyIdentifier ? "KeyIdentifier" : "ResultSize");
        hr = E_POINTER;
        goto exit;
    }
    if (KeySize == 0) {
        TRACE(TRACE_ERROR, "Invalid argument KeySize");
        hr = E_INVALIDARG;
        goto exit;
    }
    hr = engine_context_of(Pipeline, &context);
    if (FAILED(hr))
        goto exit;
    // Checked before the old key is dropped: a caller offering 2 bytes learns that 4 are needed,
    // and the earlier key stays valid.
    if (KeyIdentifierSize < sizeof id) {
        *ResultSize = sizeof id;
        hr = WINBIO_E_KEY_IDENTIFIER_BUFFER_TOO_SMALL;
        goto exit;
    }
    // From here on the earlier key is gone, even if a later step fails.
    engine_forget_secure_key(context);
    context->secureKey = static_cast<uint8_t*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, KeySize));
    if (!context->secureKey) {
        hr = WINBIO_E_KEY_CREATION_FAILED;
        goto exit;
    }
    memcpy(context->secureKey, Key, KeySize);
    // The size must be set before the draw below, because a failed draw wipes exactly this many
    // bytes.
    context->secureKeySize = KeySize;
    // The identifier proves that a later secure identification names this
    // key: it comes from the system's random source, so it cannot be
    // foreseen from the time of the call.
    if (!NT_SUCCESS(BCryptGenRandom(nullptr, reinterpret_cast<BYTE*>(&id), sizeof id,
                                    BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
        TRACE(TRACE_ERROR, "failed to draw a key identifier");
        engine_forget_secure_key(context);
        hr = WINBIO_E_KEY_CREATION_FAILED;
        goto exit;
    }
    context->secureKeyId = id;
    memcpy(KeyIdentifier, &id, sizeof id);
    *ResultSize = sizeof id;
exit:
    TRACE_EXIT(hr);
    return hr;
}
