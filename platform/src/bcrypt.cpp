// CNG stand-in: random bytes, and SHA-256 / HMAC-SHA-256 hashes on mbedtls.
#include <mbedtls/md.h>
#include <mbedtls/platform_util.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>

#include "internal.h"
#include "platform/win_bcrypt.h"

namespace {

// Both kinds of object start with their magic, so that a handle of either
// kind can be told apart (BCryptGetProperty takes both) and a closed or
// destroyed one is refused.
constexpr uint32_t kProviderMagic = 0x4B564150; // "KVAP"
constexpr uint32_t kHashMagic = 0x4B564853;     // "KVHS"
// A SHA-256 digest is 32 bytes, with or without HMAC. BCryptGetProperty reports this size and
// BCryptFinishHash accepts no other.
constexpr ULONG kDigestSize = 32;

// BCryptCreateHash copies the hmac flag into each hash, so a hash never refers back to its
// provider and can outlive it.
struct provider {
    uint32_t magic;
    bool hmac;
};

// Lives in the caller's object buffer (or in one of ours when the caller
// gave none). The mbedtls context allocates its own state; md_free wipes it.
struct hash_object {
    // Must stay the first member, as in provider: provider_of and hash_of read it before they know
    // which kind of object the handle names.
    uint32_t magic;
    bool hmac;
    // Once set, BCryptHashData and BCryptFinishHash refuse the handle; it can still be queried and
    // destroyed.
    bool finished;
    void* owned_buffer; // the buffer we allocated, or null
    mbedtls_md_context_t md;
};

// The buffer may come unaligned: room for the object at its first aligned
// address.
constexpr ULONG kObjectLength = sizeof(hash_object) + alignof(hash_object) - 1;

// The match is exact and case-sensitive, and a null name matches nothing.
bool same_name(LPCWSTR name, std::u16string_view expected) { return name && std::u16string_view(name) == expected; }

provider* provider_of(BCRYPT_HANDLE handle)
{
    auto* p = static_cast<provider*>(handle);
    return p && p->magic == kProviderMagic ? p : nullptr;
}

hash_object* hash_of(BCRYPT_HANDLE handle)
{
    auto* h = static_cast<hash_object*>(handle);
    return h && h->magic == kHashMagic ? h : nullptr;
}

// Running out of memory keeps its own status; other mbedtls errors all become STATUS_UNSUCCESSFUL.
NTSTATUS status_of_md(int ret)
{
    if (ret == 0)
        return STATUS_SUCCESS;
    return ret == MBEDTLS_ERR_MD_ALLOC_FAILED ? STATUS_NO_MEMORY : STATUS_UNSUCCESSFUL;
}

// Sets up the mbedtls context of a fresh hash object and starts the hash.
NTSTATUS start_hash(hash_object* h, const UCHAR* secret, ULONG secret_size)
{
    // Gives mbedtls a non-null pointer for an HMAC without a secret. BCryptCreateHash has checked
    // that the size is then 0, so no byte of the array enters the key.
    static const UCHAR kNoKey[1] = {0};
    // The last argument makes mbedtls allocate the HMAC state that mbedtls_md_hmac_starts needs.
    // The start is skipped if this setup fails.
    int ret = mbedtls_md_setup(&h->md, mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), h->hmac ? 1 : 0);
    if (ret == 0)
        ret =
            h->hmac ? mbedtls_md_hmac_starts(&h->md, secret ? secret : kNoKey, secret_size) : mbedtls_md_starts(&h->md);
    return status_of_md(ret);
}

} // namespace

NTSTATUS BCryptGenRandom(BCRYPT_ALG_HANDLE algorithm, BYTE* buffer, ULONG size, ULONG flags)
{
    // Only the form without a provider handle is supported, and it must ask for the system
    // generator. A null buffer passes only with size 0.
    if (algorithm || !(flags & BCRYPT_USE_SYSTEM_PREFERRED_RNG) || (!buffer && size))
        return STATUS_INVALID_PARAMETER;
    return kv::random_bytes(buffer, size) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NTSTATUS BCryptOpenAlgorithmProvider(BCRYPT_ALG_HANDLE* algorithm, LPCWSTR algorithm_id, LPCWSTR implementation,
                                     ULONG flags)
{
    if (!algorithm)
        return STATUS_INVALID_PARAMETER;
    *algorithm = nullptr;
    // HMAC is the only flag accepted. The output handle is already null here, so every later
    // failure leaves it null.
    if (!algorithm_id || (flags & ~BCRYPT_ALG_HANDLE_HMAC_FLAG))
        return STATUS_INVALID_PARAMETER;
    if (!same_name(algorithm_id, BCRYPT_SHA256_ALGORITHM))
        return STATUS_NOT_FOUND;
    if (implementation && !same_name(implementation, MS_PRIMITIVE_PROVIDER))
        return STATUS_NOT_FOUND;
    auto* p = new (std::nothrow) provider{kProviderMagic, (flags & BCRYPT_ALG_HANDLE_HMAC_FLAG) != 0};
    if (!p)
        return STATUS_NO_MEMORY;
    *algorithm = p;
    return STATUS_SUCCESS;
}

NTSTATUS BCryptCloseAlgorithmProvider(BCRYPT_ALG_HANDLE algorithm, ULONG flags)
{
    provider* p = provider_of(algorithm);
    if (!p)
        return STATUS_INVALID_HANDLE;
    if (flags)
        return STATUS_INVALID_PARAMETER;
    p->magic = 0;
    delete p;
    return STATUS_SUCCESS;
}

NTSTATUS BCryptGetProperty(BCRYPT_HANDLE object, LPCWSTR property, PUCHAR output, ULONG output_size, ULONG* result,
                           ULONG flags)
{
    if (!property || !result || flags)
        return STATUS_INVALID_PARAMETER;
    // Both properties have the same value for a provider and a hash, so the handle only has to be
    // a live one of either kind.
    if (!provider_of(object) && !hash_of(object))
        return STATUS_INVALID_HANDLE;
    ULONG value = 0;
    if (same_name(property, BCRYPT_OBJECT_LENGTH))
        value = kObjectLength;
    else if (same_name(property, BCRYPT_HASH_LENGTH))
        value = kDigestSize;
    else
        return STATUS_NOT_SUPPORTED;
    *result = sizeof value;
    // A null output is a size query. The result size is stored before this point, so a caller
    // whose buffer is too small learns it as well.
    if (!output)
        return STATUS_SUCCESS;
    if (output_size < sizeof value)
        return STATUS_BUFFER_TOO_SMALL;
    memcpy(output, &value, sizeof value);
    return STATUS_SUCCESS;
}

NTSTATUS BCryptCreateHash(BCRYPT_ALG_HANDLE algorithm, BCRYPT_HASH_HANDLE* hash, PUCHAR object, ULONG object_size,
                          PUCHAR secret, ULONG secret_size, ULONG flags)
{
    if (!hash)
        return STATUS_INVALID_PARAMETER;
    *hash = nullptr;
    provider* p = provider_of(algorithm);
    if (!p)
        return STATUS_INVALID_HANDLE;
    // A plain hash refuses any non-null secret, even one of size 0. An HMAC may have a null secret
    // of size 0, which means an empty key.
    if (flags || (!object && object_size) || (!secret && secret_size) || (!p->hmac && secret))
        return STATUS_INVALID_PARAMETER;
    void* owned = nullptr;
    // Without a caller's buffer the object gets one from malloc, remembered in owned_buffer so
    // that BCryptDestroyHash can free it.
    if (!object) {
        owned = malloc(kObjectLength);
        if (!owned)
            return STATUS_NO_MEMORY;
        object = static_cast<PUCHAR>(owned);
        object_size = kObjectLength;
    } else if (object_size < kObjectLength) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    void* place = object;
    size_t space = object_size;
    // Moves place up to the next aligned address. With an alignment of 8 and an address ending in
    // 3 it skips 5 bytes; the worst case is 7, which is the extra room in kObjectLength. The
    // handle is therefore not always the start of the caller's buffer.
    std::align(alignof(hash_object), sizeof(hash_object), place, space);
    auto* h = new (place) hash_object{kHashMagic, p->hmac, false, owned, {}};
    // Must come before start_hash, so that the mbedtls_md_free in BCryptDestroyHash is valid even
    // when the setup fails.
    mbedtls_md_init(&h->md);
    NTSTATUS status = start_hash(h, secret, secret_size);
    if (!NT_SUCCESS(status)) {
        BCryptDestroyHash(h);
        return status;
    }
    *hash = h;
    return STATUS_SUCCESS;
}

NTSTATUS BCryptHashData(BCRYPT_HASH_HANDLE hash, PUCHAR input, ULONG input_size, ULONG flags)
{
    hash_object* h = hash_of(hash);
    if (!h || h->finished)
        return STATUS_INVALID_HANDLE;
    if (flags || (!input && input_size))
        return STATUS_INVALID_PARAMETER;
    if (input_size == 0)
        return STATUS_SUCCESS;
    return status_of_md(h->hmac ? mbedtls_md_hmac_update(&h->md, input, input_size)
                                : mbedtls_md_update(&h->md, input, input_size));
}

NTSTATUS BCryptFinishHash(BCRYPT_HASH_HANDLE hash, PUCHAR output, ULONG output_size, ULONG flags)
{
    hash_object* h = hash_of(hash);
    if (!h || h->finished)
        return STATUS_INVALID_HANDLE;
    if (!output || output_size != kDigestSize || flags)
        return STATUS_INVALID_PARAMETER;
    // Set before mbedtls runs, so a finish that fails cannot be tried again on the same context.
    h->finished = true;
    return status_of_md(h->hmac ? mbedtls_md_hmac_finish(&h->md, output) : mbedtls_md_finish(&h->md, output));
}

NTSTATUS BCryptDestroyHash(BCRYPT_HASH_HANDLE hash)
{
    hash_object* h = hash_of(hash);
    if (!h)
        return STATUS_INVALID_HANDLE;
    // Read first, because the wipe below clears this field along with the rest of the object.
    void* owned = h->owned_buffer;
    mbedtls_md_free(&h->md);
    // The wipe also clears the magic, so a handle into a caller's buffer is refused from here on.
    // Only the object is wiped, not the alignment padding around it.
    mbedtls_platform_zeroize(h, sizeof *h);
    // Null when the caller supplied the buffer, and free then does nothing.
    free(owned);
    return STATUS_SUCCESS;
}
