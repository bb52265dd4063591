// The image key block (image_key.h).
#include "image_key.h"

#include <mbedtls/platform_util.h>

#include <cstdlib>
#include <cstring>

#include "platform/windows.h"

namespace {

int check_sizes(uint32_t mask_length, uint32_t key_length, uint32_t out_length)
{
    // A zero mask length must stop here, because the key loop later takes i % mask_length.
    if (mask_length == 0 || key_length == 0)
        return SCRAMBLE_EMPTY_INPUT;
    if (out_length < IMAGE_KEY_BLOCK_SIZE)
        return SCRAMBLE_OUT_TOO_SMALL;
    // Widened to 64 bits so that two huge lengths cannot wrap to a small sum.
    if (static_cast<uint64_t>(mask_length) + key_length > out_length)
        return SCRAMBLE_INPUTS_TOO_LONG;
    // With 128 bytes out, a 32-byte mask ends at offset 2 * 31 + 1 = 63, just below the key's half
    // at 64.
    if (mask_length > out_length / 4)
        return SCRAMBLE_MASK_TOO_LONG;
    if (key_length > out_length / 2)
        return SCRAMBLE_KEY_TOO_LONG;
    return 0;
}

} // namespace

int image_key_random(unsigned char* out, size_t length)
{
    return NT_SUCCESS(BCryptGenRandom(nullptr, out, static_cast<ULONG>(length), BCRYPT_USE_SYSTEM_PREFERRED_RNG)) ? 0
                                                                                                                 : -1;
}

int scramble_image_key(const uint8_t* mask, uint32_t mask_length, const uint8_t* key, uint32_t key_length,
                       uint8_t* out, uint32_t out_length)
{
    if (image_key_random(out, out_length) != 0)
        memset(out, 0, out_length);
    // Checked after the fill, so a refused call still overwrites the old contents of out.
    int result = check_sizes(mask_length, key_length, out_length);
    if (result != 0)
        return result;
    for (uint32_t i = 0; i < mask_length; i++)
        out[2 * i + 1] = mask[i] ^ IMAGE_KEY_MASK_SCRAMBLE;
    auto* work = static_cast<uint8_t*>(malloc(key_length));
    if (!work)
        return SCRAMBLE_NO_MEMORY;
    // The mask repeats over the key: with 8 mask bytes, key byte 9 uses mask[1].
    for (uint32_t i = 0; i < key_length; i++)
        work[i] = key[i] ^ mask[i % mask_length];
    for (uint32_t i = 0; i < key_length; i++) {
        work[i] ^= IMAGE_KEY_KEY_SCRAMBLE;
        out[out_length / 2 + i] = work[i];
    }
    // A plain memset just before free could be optimised away.
    mbedtls_platform_zeroize(work, key_length);
    free(work);
    return 0;
}
