// SHA-256 and HMAC-SHA-256 through the platform's CNG.
#include "hash_operation.h"

#include <mbedtls/platform_util.h>

#include <climits>

#include "common/trace.h"

namespace {

// Destroying the hash wipes its state (the HMAC key's pads among it) inside
// the object buffer, so the buffer itself holds nothing secret when freed.
void release(BCRYPT_ALG_HANDLE provider, BCRYPT_HASH_HANDLE hash, PUCHAR object)
{
    // The order matters: the hash lives inside the object buffer, so it is destroyed before the
    // buffer is freed, and the provider it came from is closed last. The null tests let hash_init
    // pass a half-built set.
    if (hash)
        BCryptDestroyHash(hash);
    if (object)
        HeapFree(GetProcessHeap(), 0, object);
    if (provider)
        BCryptCloseAlgorithmProvider(provider, 0);
}

// A failed CNG call: logged by name, its status as an HRESULT.
HRESULT cng_failure(const char* call, NTSTATUS status)
{
    // HRESULT_FROM_NT sets bit 28 and leaves the rest: 0xC000000D becomes 0xD000000D, which still
    // counts as a failure.
    TRACE(TRACE_ERROR, "%s failed. status = 0x%08X", call, static_cast<unsigned>(status));
    return HRESULT_FROM_NT(status);
}

// The value means something only if *status reports success, so callers test the status first.
ULONG read_ulong_property(BCRYPT_HANDLE object, LPCWSTR property, NTSTATUS* status)
{
    ULONG value = 0, got = 0;
    *status = BCryptGetProperty(object, property, reinterpret_cast<PUCHAR>(&value), sizeof value, &got, 0);
    return value;
}

} // namespace

HRESULT hash_init(hash_operation* hash_op, const UCHAR* secret, ULONG secret_length)
{
    HRESULT hr = S_OK;
    NTSTATUS status = STATUS_SUCCESS;
    BCRYPT_ALG_HANDLE provider = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    PUCHAR object = nullptr;
    ULONG object_length = 0;
    if (!hash_op) {
        TRACE(TRACE_ERROR, "Invalid argument hash_op");
        return E_INVALIDARG;
    }
    // Secret and length must come together. The choice of HMAC below looks at the pointer alone,
    // so a null secret with a length would otherwise start as an unkeyed hash.
    if ((secret == nullptr && secret_length > 0) || (secret != nullptr && secret_length == 0)) {
        TRACE(TRACE_ERROR, "Invalid condition ((secret == NULL && secret_length > 0) || (secret != NULL && "
                           "secret_length == 0))");
        return E_INVALIDARG;
    }
    // The provider itself is opened for HMAC or for the plain hash, so one opened without the flag
    // cannot serve a keyed hash later.
    status = BCryptOpenAlgorithmProvider(&provider, BCRYPT_SHA256_ALGORITHM, MS_PRIMITIVE_PROVIDER,
                                         secret ? BCRYPT_ALG_HANDLE_HMAC_FLAG : 0);
    if (!NT_SUCCESS(status)) {
        hr = cng_failure("BCryptOpenAlgorithmProvider", status);
        goto exit;
    }
    // The provider says how large a buffer its hash object needs, so it has to be open before the
    // buffer can be allocated.
    object_length = read_ulong_property(provider, BCRYPT_OBJECT_LENGTH, &status);
    if (!NT_SUCCESS(status)) {
        hr = cng_failure("BCryptGetProperty", status);
        goto exit;
    }
    object = static_cast<PUCHAR>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, object_length));
    if (!object) {
        TRACE(TRACE_ERROR, "Out of memory");
        hr = E_OUTOFMEMORY;
        goto exit;
    }
    status = BCryptCreateHash(provider, &hash, object, object_length, const_cast<PUCHAR>(secret), secret_length, 0);
    if (!NT_SUCCESS(status)) {
        hr = cng_failure("BCryptCreateHash", status);
        goto exit;
    }
    // The record is written only once everything is open. Until then the locals own the handles,
    // and a failure releases them below without touching the record.
    hash_op->provider = provider;
    hash_op->hash = hash;
    hash_op->object = object;
exit:
    if (FAILED(hr))
        release(provider, hash, object);
    return hr;
}

HRESULT hash_update(hash_operation* hash_op, const UCHAR* data, SIZE_T data_length)
{
    if (!hash_op) {
        TRACE(TRACE_ERROR, "Invalid argument hash_op");
        return E_INVALIDARG;
    }
    if (!data) {
        TRACE(TRACE_ERROR, "Invalid argument data");
        return E_INVALIDARG;
    }
    if (data_length == 0) {
        TRACE(TRACE_ERROR, "Invalid argument data_length");
        return E_INVALIDARG;
    }
    // CNG takes 32-bit lengths: longer input goes in pieces.
    while (data_length > 0) {
        // For example, 0x140000000 bytes go in as a piece of 0xFFFFFFFF and a second one of
        // 0x40000001.
        const ULONG piece = data_length > ULONG_MAX ? ULONG_MAX : static_cast<ULONG>(data_length);
        NTSTATUS status = BCryptHashData(hash_op->hash, const_cast<PUCHAR>(data), piece, 0);
        // Earlier pieces are already part of the hash by now, so the same data cannot simply be
        // fed again; the caller has to finalize and start over.
        if (!NT_SUCCESS(status))
            return cng_failure("BCryptHashData", status);
        data += piece;
        data_length -= piece;
    }
    return S_OK;
}

HRESULT hash_finalize(hash_operation* hash_op, PUCHAR* hash, ULONG* hash_length)
{
    HRESULT hr = S_OK;
    NTSTATUS status = STATUS_SUCCESS;
    PUCHAR digest = nullptr;
    ULONG digest_length = 0;
    // The outputs come as a pair or not at all. This refusal returns before the release, so the
    // hash is still open afterwards.
    if (hash_op == nullptr || (hash == nullptr && hash_length != nullptr) ||
        (hash != nullptr && hash_length == nullptr)) {
        TRACE(TRACE_ERROR, "Invalid condition (hash_op == NULL || (hash == NULL && hash_length != NULL) || (hash != "
                           "NULL && hash_length == NULL))");
        return E_INVALIDARG;
    }
    // The release-only call suits cleanup paths: on a record already finalized all handles are
    // null, and release does nothing.
    if (!hash)
        goto exit;
    *hash = nullptr;
    *hash_length = 0;
    digest_length = read_ulong_property(hash_op->provider, BCRYPT_HASH_LENGTH, &status);
    if (!NT_SUCCESS(status)) {
        hr = cng_failure("BCryptGetProperty", status);
        goto exit;
    }
    digest = static_cast<PUCHAR>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, digest_length));
    if (!digest) {
        TRACE(TRACE_ERROR, "Out of memory");
        hr = E_OUTOFMEMORY;
        goto exit;
    }
    status = BCryptFinishHash(hash_op->hash, digest, digest_length, 0);
    if (!NT_SUCCESS(status)) {
        hr = cng_failure("BCryptFinishHash", status);
        // The outputs are still null at this point, so the caller never sees this buffer and it
        // must be wiped and freed here.
        mbedtls_platform_zeroize(digest, digest_length);
        HeapFree(GetProcessHeap(), 0, digest);
        goto exit;
    }
    *hash = digest;
    *hash_length = digest_length;
exit:
    // Runs after success as well as failure, and only once the digest has been taken, since
    // finishing needs the open hash. Clearing the fields keeps a second finalize from releasing
    // the same handles twice.
    release(hash_op->provider, hash_op->hash, hash_op->object);
    hash_op->provider = nullptr;
    hash_op->hash = nullptr;
    hash_op->object = nullptr;
    return hr;
}
