// The image key block (image_key.h).
#include "image_key.h"

#include <mbedtls/platform_util.h>
#include <mbedtls/sha256.h>

#include <cstdlib>
#include <cstring>

#include "common/trace.h"

namespace {

int system_random(unsigned char* out, size_t length)
{
    return NT_SUCCESS(BCryptGenRandom(nullptr, out, static_cast<ULONG>(length), BCRYPT_USE_SYSTEM_PREFERRED_RNG)) ? 0
                                                                                                                 : -1;
}

int draw(const tls_srv* t, unsigned char* out, size_t length)
{
    return t->random.fill ? t->random.fill(t->random.ctx, out, length) : system_random(out, length);
}

// The PSK identity is the key's SHA-256 digest, presented as it stands. TLS
// stacks that take the identity as a C string (OpenSSL's client among them)
// cannot present one with a zero byte: a key whose digest has one is drawn
// again. About 88 % of all keys pass, so the key loses less than a fifth of
// a bit; only a generator that keeps repeating itself runs out of draws,
// and the last key is used then.
constexpr int kKeyDraws = 64;

// Draws the key and computes its identity; 0, or the failing step's value.
int draw_key(const tls_srv* t, uint8_t key[IMAGE_KEY_LENGTH], uint8_t identity[32])
{
    int result = -1;
    for (int i = 0; i < kKeyDraws; i++) {
        result = draw(t, key, IMAGE_KEY_LENGTH);
        if (result == 0)
            result = mbedtls_sha256_ret(key, IMAGE_KEY_LENGTH, identity, 0);
        if (result != 0 || !memchr(identity, 0, 32))
            break;
    }
    return result;
}

int check_sizes(uint32_t mask_length, uint32_t key_length, uint32_t out_length)
{
    if (mask_length == 0 || key_length == 0)
        return SCRAMBLE_EMPTY_INPUT;
    if (out_length < IMAGE_KEY_BLOCK_SIZE)
        return SCRAMBLE_OUT_TOO_SMALL;
    if (static_cast<uint64_t>(mask_length) + key_length > out_length)
        return SCRAMBLE_INPUTS_TOO_LONG;
    if (mask_length > out_length / 4)
        return SCRAMBLE_MASK_TOO_LONG;
    if (key_length > out_length / 2)
        return SCRAMBLE_KEY_TOO_LONG;
    return 0;
}

} // namespace

int scramble_image_key(const uint8_t* mask, uint32_t mask_length, const uint8_t* key, uint32_t key_length,
                       uint8_t* out, uint32_t out_length)
{
    if (system_random(out, out_length) != 0)
        memset(out, 0, out_length);
    int result = check_sizes(mask_length, key_length, out_length);
    if (result != 0)
        return result;
    for (uint32_t i = 0; i < mask_length; i++)
        out[2 * i + 1] = mask[i] ^ IMAGE_KEY_MASK_SCRAMBLE;
    auto* work = static_cast<uint8_t*>(malloc(key_length));
    if (!work)
        return SCRAMBLE_NO_MEMORY;
    for (uint32_t i = 0; i < key_length; i++)
        work[i] = key[i] ^ mask[i % mask_length];
    for (uint32_t i = 0; i < key_length; i++) {
        work[i] ^= IMAGE_KEY_KEY_SCRAMBLE;
        out[out_length / 2 + i] = work[i];
    }
    mbedtls_platform_zeroize(work, key_length);
    free(work);
    return 0;
}

int set_key_id(tls_srv* tls_srv_ext, void* cb_obj)
{
    TRACE_ENTRY();
    tls_srv* t = tls_srv_ext;
    uint8_t mask[IMAGE_KEY_MASK_LENGTH];
    uint8_t key[IMAGE_KEY_LENGTH];
    uint8_t block[IMAGE_KEY_BLOCK_SIZE];
    uint8_t ret_val = 0;
    int result = -1;
    uint8_t identity[sizeof t->key_id];
    if (draw(t, mask, sizeof mask) != 0 || draw_key(t, key, identity) != 0) {
        TRACE(TRACE_ERROR, "no random bytes for the image key");
        goto exit;
    }
    (void)scramble_image_key(mask, sizeof mask, key, sizeof key, block, sizeof block);
    {
        NTSTATUS status = t->tls_cb.send_key_identifier(cb_obj, &ret_val);
        if (!NT_SUCCESS(status)) {
            TRACE(TRACE_ERROR, " SendKeyIdentifier failed: 0x%x \n", static_cast<unsigned>(status));
        } else {
            TRACE(TRACE_INFO, "Send Enimgkey");
            (void)t->tls_cb.send(cb_obj, block, sizeof block);
        }
    }
    memcpy(t->key_id, identity, sizeof identity);
    memcpy(t->imgkey, key, sizeof key);
    result = 0;
exit:
    mbedtls_platform_zeroize(mask, sizeof mask);
    mbedtls_platform_zeroize(key, sizeof key);
    mbedtls_platform_zeroize(block, sizeof block);
    TRACE_EXIT(result);
    return result;
}
