// Secure identification: an identification whose result the service can
// check, because it comes with an HMAC under the key the service handed
// over with CreateKey. A key serves one successful secure identification.
#include "engine_secure_identify.h"

#include <mbedtls/platform_util.h>

#include <climits>
#include <cstring>

#include "common/trace.h"
#include "engine_adapter.h"
#include "hash_operation.h"

namespace {

// The fixed four bytes between the nonce and the SID's digest: the 32-bit
// value 0xFFFFFFE2 in big-endian order.
constexpr UCHAR kDigestSeparator[4] = {0xFF, 0xFF, 0xFF, 0xE2};

// Wipes and frees a digest of hash_finalize.
void forget_digest(PUCHAR* digest, ULONG* length)
{
    if (*digest) {
        mbedtls_platform_zeroize(*digest, *length);
        HeapFree(GetProcessHeap(), 0, *digest);
    }
    *digest = nullptr;
    *length = 0;
}

} // namespace

HRESULT secure_authorization(const UCHAR* key, SIZE_T key_size, const UCHAR* nonce, SIZE_T nonce_size,
                             const WINBIO_IDENTITY* identity, UCHAR authorization[KIVREL_AUTHORIZATION_SIZE])
{
    HRESULT hr = E_UNEXPECTED;
    hash_operation op{};
    PUCHAR h1 = nullptr, h2 = nullptr, mac = nullptr;
    ULONG h1_length = 0, h2_length = 0, mac_length = 0;
    // Without a key hash_init would make a plain digest, which anyone could
    // compute; CNG takes 32-bit key lengths.
    if (!key || key_size == 0 || key_size > ULONG_MAX || !identity || !authorization)
        goto exit;
    // The size comes with the identity from the template database: more
    // than the SID array holds would be read beyond it.
    if (identity->Value.AccountSid.Size > SECURITY_MAX_SID_SIZE) {
        TRACE(TRACE_ERROR, "Invalid condition (AccountSid.Size > SECURITY_MAX_SID_SIZE)");
        goto exit;
    }
    if (FAILED(hash_init(&op, nullptr, 0)) ||
        FAILED(hash_update(&op, identity->Value.AccountSid.Data, identity->Value.AccountSid.Size)) ||
        FAILED(hash_finalize(&op, &h1, &h1_length)))
        goto exit;
    if (FAILED(hash_init(&op, nullptr, 0)) || FAILED(hash_update(&op, nonce, nonce_size)) ||
        FAILED(hash_update(&op, kDigestSeparator, sizeof kDigestSeparator)) || FAILED(hash_update(&op, h1, h1_length)))
        goto exit;
    forget_digest(&h1, &h1_length);
    if (FAILED(hash_finalize(&op, &h2, &h2_length)))
        goto exit;
    if (FAILED(hash_init(&op, key, static_cast<ULONG>(key_size))) || FAILED(hash_update(&op, h2, h2_length)))
        goto exit;
    forget_digest(&h2, &h2_length);
    if (FAILED(hash_finalize(&op, &mac, &mac_length)) || mac_length != KIVREL_AUTHORIZATION_SIZE)
        goto exit;
    memcpy(authorization, mac, KIVREL_AUTHORIZATION_SIZE);
    hr = S_OK;
exit:
    hash_finalize(&op, nullptr, nullptr); // releases a hash left open by a failure
    forget_digest(&h1, &h1_length);
    forget_digest(&h2, &h2_length);
    forget_digest(&mac, &mac_length);
    return hr;
}

HRESULT EngineAdapterIdentifyFeatureSetSecure(PWINBIO_PIPELINE Pipeline, const UCHAR* Nonce, SIZE_T NonceSize,
                                              const UCHAR* KeyIdentifier, SIZE_T KeyIdentifierSize,
                                              PWINBIO_IDENTITY Identity, WINBIO_BIOMETRIC_SUBTYPE* SubFactor,
                                              WINBIO_REJECT_DETAIL* RejectDetail, PUCHAR* Authorization,
                                              SIZE_T* AuthorizationSize)
{
    TRACE_ENTRY();
    HRESULT hr = S_OK;
    EngineContext* context = nullptr;
    uint32_t identifier = 0;
    // The identification's payload and hash stay in the storage adapter's
    // buffers; secure identification hands out neither.
    PUCHAR payload = nullptr, hash = nullptr;
    SIZE_T payloadSize = 0, hashSize = 0;
    const struct {
        const void* pointer;
        const char* name;
    } arguments[] = {{Pipeline, "Pipeline"},           {Nonce, "Nonce"},
                     {KeyIdentifier, "KeyIdentifier"}, {Identity, "Identity"},
                     {SubFactor, "SubFactor"},         {RejectDetail, "RejectDetail"},
                     {Authorization, "Authorization"}, {AuthorizationSize, "AuthorizationSize"}};
    for (const auto& argument : arguments) {
        if (!argument.pointer) {
            TRACE(TRACE_ERROR, "Invalid argument %s", argument.name);
            hr = E_POINTER;
            goto exit;
        }
    }
    *AuthorizationSize = 0;
    *Authorization = nullptr;
    hr = engine_context_of(Pipeline, &context);
    if (FAILED(hr))
        goto exit;
    // A stale or foreign identifier is refused before anything is identified.
    if (KeyIdentifierSize == sizeof identifier)
        memcpy(&identifier, KeyIdentifier, sizeof identifier);
    if (!context->secureKey || KeyIdentifierSize != sizeof identifier || identifier != context->secureKeyId) {
        hr = WINBIO_E_INVALID_KEY_IDENTIFIER;
        goto exit;
    }
    // The identification maps its own failures (WINBIO_E_UNKNOWN_ID after
    // the query, the query's own errors before it): passed on as they come.
    hr = EngineAdapterIdentifyFeatureSet(Pipeline, Identity, SubFactor, &payload, &payloadSize, &hash, &hashSize,
                                         RejectDetail);
    if (FAILED(hr))
        goto exit;
    if (Identity->Type != WINBIO_ID_TYPE_SID) {
        hr = WINBIO_E_UNSUPPORTED_DATA_TYPE;
        goto exit;
    }
    // A failure here keeps the key, so the service can try again with it.
    if (FAILED(secure_authorization(context->secureKey, context->secureKeySize, Nonce, NonceSize, Identity,
                                    context->authorization))) {
        hr = E_UNEXPECTED;
        goto exit;
    }
    *Authorization = context->authorization;
    *AuthorizationSize = KIVREL_AUTHORIZATION_SIZE;
    engine_forget_secure_key(context);
    hr = S_OK;
exit:
    TRACE_EXIT(hr);
    return hr;
}
