// Template protection: key derivation and the template cipher.
#include "template_protection.h"

#include <mbedtls/platform_util.h>

#include <cstring>

#include "common/trace.h"
#include "platform/guid_bytes.h"

namespace {

// The first three bytes mark a tagged blob and the fourth selects its format. The header is also
// authenticated, so altering these bytes makes every blob already stored under them unreadable.
constexpr uint8_t kHeader[KIVREL_TEMPLATE_HEADER_SIZE] = {'K', 'V', 'T', KIVREL_TEMPLATE_VERSION};
constexpr uint8_t kUnboundHeader[KIVREL_TEMPLATE_HEADER_SIZE] = {'K', 'V', 'T', KIVREL_TEMPLATE_VERSION_UNBOUND};
constexpr uint32_t kWork = 20; // bytes taken from each slice
constexpr uint32_t kAadMax = KIVREL_TEMPLATE_HEADER_SIZE + KIVREL_TEMPLATE_BINDING_MAX;

// Writes the low byte first whatever the host's byte order, so 0x01020304 becomes 04 03 02 01. The
// authenticated bytes have to come out identical when encrypting and when decrypting.
void put_le32(uint8_t* at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        at[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The additional authenticated data of a current blob: the header, then the
// binding (identity type, identity, sub-factor), its length in *aad_size.
// KIVREL_TEMPLATE_UNBOUND, logged, when the identity cannot be bound.
int bound_aad(const template_binding& binding, uint8_t aad[kAadMax], uint32_t* aad_size)
{
    // With the header under the tag, a blob whose version byte was changed from one tagged format
    // to the other fails its check instead of being read under the other format's rules.
    memcpy(aad, kHeader, sizeof kHeader);
    const uint32_t n = template_binding_bytes(binding, aad + sizeof kHeader);
    if (n == 0) {
        TRACE(TRACE_ERROR, "Invalid condition (an identity that cannot be bound)");
        return KIVREL_TEMPLATE_UNBOUND;
    }
    *aad_size = static_cast<uint32_t>(sizeof kHeader) + n;
    return 0;
}

// Returns 0 when the arguments can be used. The capacity of `out` is not looked at here, because
// the size needed depends on the direction and the format; each cipher routine compares it before
// allocating.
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
int encrypt_template(EngineContext* context, const template_binding& binding, const uint8_t* in, uint32_t size,
                     uint8_t* out, uint32_t out_capacity, uint32_t* out_size)
{
    const uint32_t blob_size = template_blob_size(size);
    // The zero test has to stand beside the capacity test: template_blob_size gives 0 when the sum
    // would overflow, and any capacity would pass a comparison with 0.
    if (blob_size == 0 || out_capacity < blob_size) {
        TRACE(TRACE_ERROR, "Invalid condition (out_capacity < blob_size)");
        return KIVREL_TEMPLATE_BAD_ARGUMENT;
    }
    uint8_t aad[kAadMax];
    uint32_t aad_size = 0;
    // The binding is settled before the allocation, so this early return has nothing to wipe or
    // free.
    if (const int refused = bound_aad(binding, aad, &aad_size))
        return refused;
    uint8_t* work = static_cast<uint8_t*>(pt_malloc(blob_size));
    if (!work) {
        TRACE(TRACE_ERROR, "Invalid argument EncryptedBuf");
        return KIVREL_TEMPLATE_NO_MEMORY;
    }
    // The blob is laid out as header, nonce, ciphertext, tag. GCM keeps the length of its input,
    // so the tag starts at ciphertext + size.
    uint8_t* nonce = work + KIVREL_TEMPLATE_HEADER_SIZE;
    uint8_t* ciphertext = nonce + KIVREL_TEMPLATE_NONCE_SIZE;
    int ret = 0;
    memcpy(work, kHeader, sizeof kHeader);
    // Each encryption draws a new nonce, even for the same template, since GCM loses both secrecy
    // and integrity when a nonce repeats under one key. The nonce travels in the blob because
    // decryption needs it again. The null algorithm handle is what the system-preferred flag
    // requires.
    if (!NT_SUCCESS(BCryptGenRandom(nullptr, nonce, KIVREL_TEMPLATE_NONCE_SIZE, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
        TRACE(TRACE_ERROR, "failed to draw a nonce");
        ret = KIVREL_TEMPLATE_NO_RANDOM;
        goto exit;
    }
    ret = mbedtls_gcm_crypt_and_tag(&context->gcmContext, MBEDTLS_GCM_ENCRYPT, size, nonce,
                                    KIVREL_TEMPLATE_NONCE_SIZE, aad, aad_size, in, ciphertext,
                                    KIVREL_TEMPLATE_TAG_SIZE, ciphertext + size);
    TRACE(TRACE_INFO, "EncryptDecryptTemplate : mbedtls_gcm_crypt_and_tag ret--- %x", static_cast<unsigned>(ret));
    if (ret == 0) {
        // `out` and *out_size are written only once the whole blob exists, so a failed encryption
        // leaves no partial blob with the caller.
        memcpy(out, work, blob_size);
        *out_size = blob_size;
    }

exit:
    mbedtls_platform_zeroize(work, blob_size);
    pt_free(work);
    return ret;
}

// A tagged blob (header, nonce, ciphertext, tag) -> packed template, its
// tag checked over `aad` before a byte reaches `out`.
int decrypt_tagged(EngineContext* context, const uint8_t* aad, uint32_t aad_size, const uint8_t* in, uint32_t size,
                   uint8_t* out, uint32_t out_capacity, uint32_t* out_size)
{
    // The subtraction cannot wrap: both callers come here only after template_format_of has
    // recognised a tagged format, which requires size to exceed the overhead. A new caller must
    // make the same check.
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
    // A wrong key, a changed blob or different `aad` all end in the same non-zero result, so the
    // return value does not tell which of them occurred.
    int ret = mbedtls_gcm_auth_decrypt(&context->gcmContext, plain_size, nonce, KIVREL_TEMPLATE_NONCE_SIZE, aad,
                                       aad_size, ciphertext + plain_size, KIVREL_TEMPLATE_TAG_SIZE, ciphertext, work);
    TRACE(TRACE_INFO, "EncryptDecryptTemplate : mbedtls_gcm_auth_decrypt ret--- %x", static_cast<unsigned>(ret));
    if (ret == 0) {
        memmove(out, work, plain_size); // `out` may be the blob itself
        *out_size = plain_size;
    }
    // Wiped on failure as well as success, and before the free. A plain memset here could be
    // dropped by the optimiser, as the buffer is not read again.
    mbedtls_platform_zeroize(work, plain_size);
    pt_free(work);
    return ret;
}

// Blob of the current format -> packed template, bound to `binding`.
int decrypt_template(EngineContext* context, const template_binding& binding, const uint8_t* in, uint32_t size,
                     uint8_t* out, uint32_t out_capacity, uint32_t* out_size)
{
    if (template_format_of(in, size) != KIVREL_TEMPLATE_VERSION) {
        TRACE(TRACE_ERROR, "Invalid condition (not a protected template)");
        return KIVREL_TEMPLATE_NOT_A_BLOB;
    }
    uint8_t aad[kAadMax];
    uint32_t aad_size = 0;
    // The authenticated data is rebuilt from the identity and sub-factor the caller expects, not
    // read from the blob, so a blob copied to another identity's record fails the tag check.
    if (const int refused = bound_aad(binding, aad, &aad_size))
        return refused;
    return decrypt_tagged(context, aad, aad_size, in, size, out, out_capacity, out_size);
}

// An untagged blob -> packed template: one GCM operation under the fixed
// initialisation vector, whose tag is computed and dropped (there is none
// to compare with).
int decrypt_untagged(EngineContext* context, const uint8_t* in, uint32_t size, uint8_t* out, uint32_t out_capacity,
                     uint32_t* out_size)
{
    if (out_capacity < size) {
        TRACE(TRACE_ERROR, "Invalid condition (out_capacity < size)");
        return KIVREL_TEMPLATE_BAD_ARGUMENT;
    }
    uint8_t* work = static_cast<uint8_t*>(pt_malloc(size));
    if (!work) {
        TRACE(TRACE_ERROR, "Invalid argument PlaneTextBuf");
        return KIVREL_TEMPLATE_NO_MEMORY;
    }
    uint8_t tag[KIVREL_TEMPLATE_TAG_SIZE];
    // A zero result means only that the cipher ran: altered input or a wrong key still yields
    // `size` bytes of output. The caller has to judge the plaintext by decoding it.
    int ret = mbedtls_gcm_crypt_and_tag(&context->gcmContext, MBEDTLS_GCM_DECRYPT, size, context->legacyIv,
                                        sizeof context->legacyIv, nullptr, 0, in, work, sizeof tag, tag);
    TRACE(TRACE_INFO, "EncryptDecryptTemplate : mbedtls_gcm_crypt_and_tag ret--- %x", static_cast<unsigned>(ret));
    if (ret == 0) {
        memmove(out, work, size);
        *out_size = size;
    }
    mbedtls_platform_zeroize(work, size);
    mbedtls_platform_zeroize(tag, sizeof tag);
    pt_free(work);
    return ret;
}

} // namespace

void derive_template_key(const uint8_t* S1, const uint8_t* S2, const uint8_t* S3, uint32_t sliceLength, uint8_t* key,
                         uint32_t keyLength)
{
    // On bad input `key` is left untouched and nothing is reported. The minimum of 26 comes from
    // S3, whose 20 bytes start at offset 6; the other two slices need only 20.
    if (!S1 || !S2 || !S3 || !key || sliceLength < 26 || keyLength < kWork)
        return;
    memset(key, 0, keyLength);
    uint8_t x[kWork], y[kWork], z[kWork];
    memcpy(x, S1, kWork);                     // the first 20 bytes of S1
    memcpy(y, S2 + sliceLength - kWork, kWork); // the last 20 bytes of S2
    memcpy(z, S3 + 6, kWork);                 // bytes 6 to 25 of S3
    // Swapping neighbours here and reading `y` backwards below reverses the order of the pairs but
    // keeps the order inside each pair: key[0] takes the original y[18], key[1] y[19], key[2]
    // y[16] and key[3] y[17].
    for (uint32_t i = 0; i < kWork; i += 2) {
        uint8_t t = y[i];
        y[i] = y[i + 1];
        y[i + 1] = t;
    }
    for (uint32_t i = 0; i < kWork; i++)
        key[i] = x[i] ^ y[kWork - 1 - i] ^ z[i];
    // Stretches the 20 mixed bytes to the requested length: key[20] = key[0] ^ key[19], then
    // key[21] = key[1] ^ key[20]. The loop must run upwards, as each byte uses the one just
    // written. With a keyLength of 20 it does nothing.
    for (uint32_t i = kWork; i < keyLength; i++)
        key[i] = key[i - kWork] ^ key[i - 1];
    mbedtls_platform_zeroize(x, sizeof x);
    mbedtls_platform_zeroize(y, sizeof y);
    mbedtls_platform_zeroize(z, sizeof z);
}

// context->templateKey must already hold the derived key. The init discards whatever the GCM
// context held without releasing it, so a context that was set up before has to be freed first.
// Returns 0 or the mbedtls error; the key length is passed in bits.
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

// Writes type, value length, value and sub-factor, and returns the byte count, or 0 for an
// identity that cannot be bound. A GUID gives 4 + 4 + 16 + 1 = 25 bytes. The length field keeps
// values of different sizes from producing the same bytes. Changing this layout would make every
// bound blob already stored fail its tag check.
uint32_t template_binding_bytes(const template_binding& binding, uint8_t out[KIVREL_TEMPLATE_BINDING_MAX])
{
    const WINBIO_IDENTITY* identity = binding.identity;
    if (!identity)
        return 0;
    // Declared outside the switch because `value` points into it until the copy below.
    uint8_t guid[16];
    const uint8_t* value = nullptr;
    uint32_t length = 0;
    switch (identity->Type) {
    case WINBIO_ID_TYPE_GUID: {
        guid_le_bytes(identity->Value.TemplateGuid, guid);
        value = guid;
        length = sizeof guid;
        break;
    }
    case WINBIO_ID_TYPE_SID:
        // The size comes from the identity itself, so it is bounded before it drives the copy into
        // `out`.
        if (identity->Value.AccountSid.Size == 0 || identity->Value.AccountSid.Size > SECURITY_MAX_SID_SIZE)
            return 0;
        value = identity->Value.AccountSid.Data;
        length = identity->Value.AccountSid.Size;
        break;
    case WINBIO_ID_TYPE_SECURE_ID:
        value = identity->Value.SecureId;
        length = WINBIO_SECURE_ID_SIZE;
        break;
    default:
        return 0;
    }
    put_le32(out, identity->Type);
    put_le32(out + 4, length);
    memcpy(out + 8, value, length);
    out[8 + length] = binding.subFactor;
    return 8 + length + 1;
}

// An argument failure leaves *out_size as it was; any later failure leaves it 0. `in` and `out`
// may be the same buffer, as both directions work in a separate one and copy at the end.
// Decryption here accepts the current format only.
int EncryptDecryptTemplate(EngineContext* context, const template_binding* binding, const uint8_t* in, uint32_t size,
                           uint8_t* out, uint32_t out_capacity, uint32_t* out_size, int isEncode)
{
    int ret = check_arguments(context, in, size, out, out_size, isEncode);
    if (ret != 0)
        return ret;
    if (!binding) {
        TRACE(TRACE_ERROR, "Invalid argument Binding");
        return KIVREL_TEMPLATE_BAD_ARGUMENT;
    }
    *out_size = 0;
    if (isEncode == KIVREL_ENCRYPT)
        return encrypt_template(context, *binding, in, size, out, out_capacity, out_size);
    return decrypt_template(context, *binding, in, size, out, out_capacity, out_size);
}

uint32_t template_format_of(const uint8_t* blob, uint32_t size)
{
    // Only the three marker bytes are compared, leaving the version to the next test. A blob no
    // longer than the overhead has no room for ciphertext and counts as untagged whatever its
    // first bytes are.
    if (!blob || size <= KIVREL_TEMPLATE_OVERHEAD || memcmp(blob, kHeader, 3) != 0)
        return KIVREL_TEMPLATE_UNTAGGED;
    if (blob[3] == KIVREL_TEMPLATE_VERSION || blob[3] == KIVREL_TEMPLATE_VERSION_UNBOUND)
        return blob[3];
    // The marker is there but the version is not one of the two known, so neither decryption path
    // accepts the blob.
    return KIVREL_TEMPLATE_UNKNOWN;
}

int decrypt_older_template(EngineContext* context, const uint8_t* in, uint32_t size, uint8_t* out,
                           uint32_t out_capacity, uint32_t* out_size)
{
    int ret = check_arguments(context, in, size, out, out_size, KIVREL_DECRYPT);
    if (ret != 0)
        return ret;
    *out_size = 0;
    switch (template_format_of(in, size)) {
    case KIVREL_TEMPLATE_VERSION_UNBOUND:
        // The header is the whole authenticated data of this format. Success shows the blob is
        // intact under this key, but not which identity or sub-factor it belongs to.
        return decrypt_tagged(context, kUnboundHeader, sizeof kUnboundHeader, in, size, out, out_capacity, out_size);
    case KIVREL_TEMPLATE_UNTAGGED:
        return decrypt_untagged(context, in, size, out, out_capacity, out_size);
    // A blob of the current format lands here too, so it cannot be opened through this function
    // without its binding being checked.
    default:
        TRACE(TRACE_ERROR, "Invalid condition (not a template of an older format)");
        return KIVREL_TEMPLATE_NOT_A_BLOB;
    }
}
