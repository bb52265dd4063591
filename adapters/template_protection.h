// Template protection: the template key derived from the key table, and the
// template cipher (AES-256-GCM with a fresh random nonce for every template).
//
// A stored template (the TemplateBlob of a storage record this system
// writes) is
//
//   offset 0   4 bytes   header: "KVT" and the format version 1
//   offset 4   12 bytes  nonce, drawn from the system's random source
//   offset 16  N bytes   the packed template, encrypted
//   offset 16+N 16 bytes the authentication tag over header and ciphertext
//
// so a blob is 32 bytes longer than the packed template it holds. A blob
// whose header, nonce, ciphertext or tag was changed, or that was made
// under another key, is refused and never decrypted into the caller's buffer.
#pragma once

#include <cstdint>

#include "engine_context.h"

#define KIVREL_ENCRYPT 1
#define KIVREL_DECRYPT 0

#define KIVREL_TEMPLATE_HEADER_SIZE 4u
#define KIVREL_TEMPLATE_NONCE_SIZE 12u
#define KIVREL_TEMPLATE_TAG_SIZE 16u
#define KIVREL_TEMPLATE_OVERHEAD \
    (KIVREL_TEMPLATE_HEADER_SIZE + KIVREL_TEMPLATE_NONCE_SIZE + KIVREL_TEMPLATE_TAG_SIZE)
#define KIVREL_TEMPLATE_VERSION 1u

// Results besides 0 and the negative codes of the GCM operation.
#define KIVREL_TEMPLATE_BAD_ARGUMENT (-2)
#define KIVREL_TEMPLATE_NO_MEMORY (-4)
#define KIVREL_TEMPLATE_NO_RANDOM (-5)   // the random source failed: nothing is encrypted
#define KIVREL_TEMPLATE_NOT_A_BLOB (-6)  // too short, or a header of another format or version

// Key derivation: three slices of the key table (32 bytes each, at offsets
// 0, 64 and 128 of the key area) into a 32-byte key.
void derive_template_key(const uint8_t* S1, const uint8_t* S2, const uint8_t* S3, uint32_t sliceLength, uint8_t* key,
                         uint32_t keyLength);

// Keys the context's cipher with its templateKey. 0 or the GCM error.
int template_cipher_setup(EngineContext* context);

// The blob size for a packed template of `size` bytes; 0 when it would not
// fit in 32 bits.
uint32_t template_blob_size(uint32_t size);

// isEncode KIVREL_ENCRYPT: encrypts the `size` bytes at `in` into a blob at
// `out` (room for `out_capacity` bytes, at least template_blob_size(size)).
// KIVREL_DECRYPT: checks and decrypts the blob of `size` bytes at `in`; on
// success writes the packed template to `out` (which may be `in` itself).
// *out_size receives the bytes written. 0 on success; on any failure
// nothing is written to `out` and *out_size is 0.
int EncryptDecryptTemplate(EngineContext* context, const uint8_t* in, uint32_t size, uint8_t* out,
                           uint32_t out_capacity, uint32_t* out_size, int isEncode);
