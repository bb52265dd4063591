// Template protection: key derivation and the template cipher.
#include "template_protection.h"

#include <mbedtls/platform_util.h>

#include <cstring>

#include "common/trace.h"

namespace {

constexpr uint8_t kHeader[KIVREL_TEMPLATE_HEADER_SIZE] = {'K', 'V', 'T', KIVREL_TEMPLATE_VERSION};
constexpr uint32_t kWork = 20; // bytes taken from each slice

int check_arguments(const EngineContext* context, const uint8_t* in, uint32_t size, const uint8_t* out,
                    const uint32_t* out_size, int isEncode)
{
    if (!context) {
        TRACE(TRACE_ERROR, "Invalid argument Context");
        return KIVREL_TEMPLATE_BAD_ARGUMENT;
    }
    if (!in) {
        TRACE(TRACE_ERROR, "Invalid argument Buf");
        return KIVREL_TEMPLATE_BAD_ARGUMENT;
    }
    if (size == 0) {
        TRACE(TRACE_ERROR, "Invalid argument BufSize");
        return KIVREL_TEMPLATE_BAD_ARGUMENT;
    }
    if (isEncode < 0 || isEncode > KIVREL_ENCRYPT) {
        TRACE(TRACE_ERROR, "Invalid condition (isEncode > KIVREL_ENCRYPT)");
        return KIVREL_TEMPLATE_BAD_ARGUMENT;
    }
    if (!out || !out_size) {
        TRACE(TRACE_ERROR, "Invalid argument OutBuf");
        return KIVREL_TEMPLATE_BAD_ARGUMENT;
    }
    return 0;
}

// Packed template -> blob, through a work buffer the size of the blob.
int encrypt_template(EngineContext* context, const uint8_t* in, uint32_t size, uint8_t* out, uint32_t out_capacity,
                     uint32_t* out_size)
{
    const uint32_t blob_size = template_blob_size(size);
    if (blob_size == 0 || out_capacity < blob_size) {
        TRACE(TRACE_ERROR, "Invalid condition (out_capacity < blob_size)");
        return KIVREL_TEMPLATE_BAD_ARGUMENT;
    }
    uint8_t* work = static_cast<uint8_t*>(pt_malloc(blob_size));
    if (!work) {
        TRACE(TRACE_ERROR, "Invalid argument EncryptedBuf");
        return KIVREL_TEMPLATE_NO_MEMORY;
    }
    uint8_t* nonce = work + KIVREL_TEMPLATE_HEADER_SIZE;
    uint8_t* ciphertext = nonce + KIVREL_TEMPLATE_NONCE_SIZE;
    int ret = 0;
    memcpy(work, kHeader, sizeof kHeader);
    if (!NT_SUCCESS(BCryptGenRandom(nullptr, nonce, KIVREL_TEMPLATE_NONCE_SIZE, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
        TRACE(TRACE_ERROR, "failed to draw a nonce");
        ret = KIVREL_TEMPLATE_NO_RANDOM;
        goto exit;
    }
    ret = mbedtls_gcm_crypt_and_tag(&context->gcmContext, MBEDTLS_GCM_ENCRYPT, size, nonce,
                                    KIVREL_TEMPLATE_NONCE_SIZE, kHeader, sizeof kHeader, in, ciphertext,
                                    KIVREL_TEMPLATE_TAG_SIZE, ciphertext + size);
    TRACE(TRACE_INFO, "EncryptDecryptTemplate : mbedtls_gcm_crypt_and_tag ret--- %x", static_cast<unsigned>(ret));
    if (ret == 0) {
        memcpy(out, work, blob_size);
        *out_size = blob_size;
    }

exit:
    mbedtls_platform_zeroize(work, blob_size);
    pt_free(work);
    return ret;
}

// Blob -> packed template. The tag is checked before a byte reaches `out`.
int decrypt_template(EngineContext* context, const uint8_t* in, uint32_t size, uint8_t* out, uint32_t out_capacity,
                     uint32_t* out_size)
{
    if (size <= KIVREL_TEMPLATE_OVERHEAD || memcmp(in, kHeader, sizeof kHeader) != 0) {
        TRACE(TRACE_ERROR, "Invalid condition (not a protected template)");
        return KIVREL_TEMPLATE_NOT_A_BLOB;
    }
    const uint32_t plain_size = size - KIVREL_TEMPLATE_OVERHEAD;
    if (out_capacity < plain_size) {
        TRACE(TRACE_ERROR, "Invalid condition (out_capacity < plain_size)");
        return KIVREL_TEMPLATE_BAD_ARGUMENT;
    }
    uint8_t* work = static_cast<uint8_t*>(pt_malloc(plain_size));
    if (!work) {
        TRACE(TRACE_ERROR, "Invalid argument PlaneTextBuf");
        return KIVREL_TEMPLATE_NO_MEMORY;
    }
    const uint8_t* nonce = in + KIVREL_TEMPLATE_HEADER_SIZE;
    const uint8_t* ciphertext = nonce + KIVREL_TEMPLATE_NONCE_SIZE;
    int ret = mbedtls_gcm_auth_decrypt(&context->gcmContext, plain_size, nonce, KIVREL_TEMPLATE_NONCE_SIZE, kHeader,
                                       sizeof kHeader, ciphertext + plain_size, KIVREL_TEMPLATE_TAG_SIZE,
                                       ciphertext, work);
    TRACE(TRACE_INFO, "EncryptDecryptTemplate : mbedtls_gcm_auth_decrypt ret--- %x", static_cast<unsigned>(ret));
    if (ret == 0) {
        memmove(out, work, plain_size); // `out` may be the blob itself
        *out_size = plain_size;
    }
    mbedtls_platform_zeroize(work, plain_size);
    pt_free(work);
    return ret;
}

} // namespace

void derive_template_key(const uint8_t* S1, const uint8_t* S2, const uint8_t* S3, uint32_t sliceLength, uint8_t* key,
                         uint32_t keyLength)
{
    if (!S1 || !S2 || !S3 || !key || sliceLength < 26 || keyLength < kWork)
        return;
    memset(key, 0, keyLength);
    uint8_t x[kWork], y[kWork], z[kWork];
    memcpy(x, S1, kWork);                     // the first 20 bytes of S1
    memcpy(y, S2 + sliceLength - kWork, kWork); // the last 20 bytes of S2
    memcpy(z, S3 + 6, kWork);                 // bytes 6 to 25 of S3
    for (uint32_t i = 0; i < kWork; i += 2) {
        uint8_t t = y[i];
        y[i] = y[i + 1];
        y[i + 1] = t;
    }
    for (uint32_t i = 0; i < kWork; i++)
        key[i] = x[i] ^ y[kWork - 1 - i] ^ z[i];
    for (uint32_t i = kWork; i < keyLength; i++)
        key[i] = key[i - kWork] ^ key[i - 1];
    mbedtls_platform_zeroize(x, sizeof x);
    mbedtls_platform_zeroize(y, sizeof y);
    mbedtls_platform_zeroize(z, sizeof z);
}

int template_cipher_setup(EngineContext* context)
{
    mbedtls_gcm_init(&context->gcmContext);
    return mbedtls_gcm_setkey(&context->gcmContext, MBEDTLS_CIPHER_ID_AES, context->templateKey,
                              KIVREL_TEMPLATE_KEY_SIZE * 8);
}

uint32_t template_blob_size(uint32_t size)
{
    if (size > UINT32_MAX - KIVREL_TEMPLATE_OVERHEAD)
        return 0;
    return size + KIVREL_TEMPLATE_OVERHEAD;
}

int EncryptDecryptTemplate(EngineContext* context, const uint8_t* in, uint32_t size, uint8_t* out,
                           uint32_t out_capacity, uint32_t* out_size, int isEncode)
{
    int ret = check_arguments(context, in, size, out, out_size, isEncode);
    if (ret != 0)
        return ret;
    *out_size = 0;
    if (isEncode == KIVREL_ENCRYPT)
        return encrypt_template(context, in, size, out, out_capacity, out_size);
    return decrypt_template(context, in, size, out, out_capacity, out_size);
}
