// CNG primitives: random bytes from the system's random source (getrandom),
// and SHA-256 and HMAC-SHA-256 hashing on mbedtls.
//
// Hashing follows the usual CNG sequence: open the algorithm provider (with
// BCRYPT_ALG_HANDLE_HMAC_FLAG for a keyed hash), read its "ObjectLength",
// create a hash on a caller-supplied object buffer of at least that size
// (with the HMAC key, if any), feed the data, finish into a buffer of exactly
// "HashDigestLength" bytes, destroy the hash, close the provider. Only the
// algorithm "SHA256" of the provider "Microsoft Primitive Provider" (or the
// default provider, a null name) is known. A hash handle points into the
// caller's object buffer, which must stay in place until DestroyHash; the
// buffer may be freed once the hash is destroyed. A hash is finished once: a
// finished hash takes no more data and cannot be finished again.
#pragma once

#include "platform/win_status.h"
#include "platform/win_types.h"

typedef void* BCRYPT_HANDLE;
typedef void* BCRYPT_ALG_HANDLE;
typedef void* BCRYPT_HASH_HANDLE;

#define BCRYPT_USE_SYSTEM_PREFERRED_RNG 0x00000002u
#define BCRYPT_ALG_HANDLE_HMAC_FLAG 0x00000008u

#define BCRYPT_SHA256_ALGORITHM u"SHA256"
#define MS_PRIMITIVE_PROVIDER u"Microsoft Primitive Provider"
#define BCRYPT_OBJECT_LENGTH u"ObjectLength"   // ULONG: bytes of a hash object
#define BCRYPT_HASH_LENGTH u"HashDigestLength" // ULONG: bytes of a digest (32)

// Only the system-preferred generator is known: the algorithm handle must be
// null and the flag set.
PLATFORM_API NTSTATUS BCryptGenRandom(BCRYPT_ALG_HANDLE algorithm, BYTE* buffer, ULONG size, ULONG flags);

// STATUS_NOT_FOUND for another algorithm or provider; STATUS_INVALID_PARAMETER
// for a null handle pointer or algorithm name, or flags other than the HMAC flag.
PLATFORM_API NTSTATUS BCryptOpenAlgorithmProvider(BCRYPT_ALG_HANDLE* algorithm, LPCWSTR algorithm_id,
                                                  LPCWSTR implementation, ULONG flags);
PLATFORM_API NTSTATUS BCryptCloseAlgorithmProvider(BCRYPT_ALG_HANDLE algorithm, ULONG flags);

// On a provider or a hash handle. The value's size goes to *result; a null
// output only asks for that size; a smaller output gives
// STATUS_BUFFER_TOO_SMALL; an unknown property STATUS_NOT_SUPPORTED.
PLATFORM_API NTSTATUS BCryptGetProperty(BCRYPT_HANDLE object, LPCWSTR property, PUCHAR output, ULONG output_size,
                                        ULONG* result, ULONG flags);

// The object buffer must hold "ObjectLength" bytes (STATUS_BUFFER_TOO_SMALL
// otherwise); a null buffer of size 0 lets the platform allocate it. A
// secret is the HMAC key of a provider opened with the HMAC flag (it may be
// empty); a plain provider takes none (STATUS_INVALID_PARAMETER).
PLATFORM_API NTSTATUS BCryptCreateHash(BCRYPT_ALG_HANDLE algorithm, BCRYPT_HASH_HANDLE* hash, PUCHAR object,
                                       ULONG object_size, PUCHAR secret, ULONG secret_size, ULONG flags);
PLATFORM_API NTSTATUS BCryptHashData(BCRYPT_HASH_HANDLE hash, PUCHAR input, ULONG input_size, ULONG flags);
// The output must be exactly the digest's size (STATUS_INVALID_PARAMETER).
PLATFORM_API NTSTATUS BCryptFinishHash(BCRYPT_HASH_HANDLE hash, PUCHAR output, ULONG output_size, ULONG flags);
// Wipes the hash's state in its object buffer.
PLATFORM_API NTSTATUS BCryptDestroyHash(BCRYPT_HASH_HANDLE hash);
