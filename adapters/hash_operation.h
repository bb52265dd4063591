// SHA-256 and HMAC-SHA-256 through the platform's CNG, as secure
// identification computes its authorization: hash_init, any number of
// hash_update calls, then hash_finalize, which always releases the record.
#pragma once

#include "platform/windows.h"

// A hash in progress: the SHA-256 provider (opened with the HMAC flag for a
// keyed hash), the hash, and the hash object buffer it lives in (process
// heap, "ObjectLength" bytes). All three null when idle; hash_init fills
// them, hash_finalize releases them and clears them again. The record is
// the caller's, usually on its stack.
typedef struct _HASH_OPERATION {
    BCRYPT_ALG_HANDLE provider;
    BCRYPT_HASH_HANDLE hash;
    PUCHAR object;
} hash_operation;

// Starts a plain SHA-256 (no secret) or an HMAC-SHA-256 under `secret` on an
// idle record. E_INVALIDARG for a null record or a secret without length
// (or a length without secret), a failed CNG call's status with bit 28 set
// (HRESULT_FROM_NT), E_OUTOFMEMORY when the hash object cannot be
// allocated; on failure the record stays idle and nothing stays open.
HRESULT hash_init(hash_operation* hash_op, const UCHAR* secret, ULONG secret_length);

// Feeds `data_length` bytes. Null data or a length of 0 is refused
// (E_INVALIDARG): every input of the authorization has at least one byte. A
// failed CNG call (an idle record among them) gives its status with bit 28
// set. The record stays as it was; the caller still finalizes it.
HRESULT hash_update(hash_operation* hash_op, const UCHAR* data, SIZE_T data_length);

// With both outputs, finishes the hash into a new zero-filled process-heap
// buffer of "HashDigestLength" (32) bytes, which the caller wipes and frees
// with HeapFree; both are cleared first and stay cleared on failure. With
// neither, only releases. In every case the provider is closed, the hash
// destroyed (its state wiped) and the object freed. E_INVALIDARG for a null
// record or only one of the outputs (nothing released then).
HRESULT hash_finalize(hash_operation* hash_op, PUCHAR* hash, ULONG* hash_length);
