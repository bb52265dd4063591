// Stored templates as earlier builds wrote them, made here with mbedtls
// alone (not through the engine's cipher): format version 1, whose tag
// covers its header only, and the first, untagged format (the whole packed
// template under the key table's fixed initialisation vector, nothing else).
#pragma once

#include <mbedtls/gcm.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "engine_context.h"

namespace adtest {

// Format 1: "KVT" 1, a nonce, the ciphertext and a tag over header and
// ciphertext. Empty on failure.
inline std::vector<uint8_t> format1_blob(const EngineContext* context, const std::vector<uint8_t>& packed,
                                         uint8_t nonce_seed = 0x42)
{
    std::vector<uint8_t> blob(4 + 12 + packed.size() + 16);
    const uint8_t header[4] = {'K', 'V', 'T', 1};
    std::copy(header, header + 4, blob.begin());
    for (int i = 0; i < 12; ++i)
        blob[4 + i] = static_cast<uint8_t>(nonce_seed + i * 29);
    mbedtls_gcm_context gcm;
    mbedtls_gcm_init(&gcm);
    int ret = mbedtls_gcm_setkey(&gcm, MBEDTLS_CIPHER_ID_AES, context->templateKey, 256);
    if (ret == 0)
        ret = mbedtls_gcm_crypt_and_tag(&gcm, MBEDTLS_GCM_ENCRYPT, packed.size(), blob.data() + 4, 12, header, 4,
                                        packed.data(), blob.data() + 16, 16, blob.data() + 16 + packed.size());
    mbedtls_gcm_free(&gcm);
    return ret == 0 ? blob : std::vector<uint8_t>{};
}

// The untagged format: the packed template encrypted in GCM mode under the
// context's legacyIv, the tag dropped; as long as the template. Empty on
// failure.
inline std::vector<uint8_t> untagged_blob(const EngineContext* context, const std::vector<uint8_t>& packed)
{
    std::vector<uint8_t> blob(packed.size());
    uint8_t tag[16];
    mbedtls_gcm_context gcm;
    mbedtls_gcm_init(&gcm);
    int ret = mbedtls_gcm_setkey(&gcm, MBEDTLS_CIPHER_ID_AES, context->templateKey, 256);
    if (ret == 0)
        ret = mbedtls_gcm_crypt_and_tag(&gcm, MBEDTLS_GCM_ENCRYPT, packed.size(), context->legacyIv,
                                        KIVREL_LEGACY_IV_SIZE, nullptr, 0, packed.data(), blob.data(), sizeof tag,
                                        tag);
    mbedtls_gcm_free(&gcm);
    return ret == 0 ? blob : std::vector<uint8_t>{};
}

} // namespace adtest
