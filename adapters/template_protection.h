// Template protection: the template key derived from the key table, and the
// template cipher (AES-256-GCM with a fresh random nonce for every template).
//
// A stored template (the TemplateBlob of a storage record this system
// writes), format version 2:
//
//   offset 0   4 bytes   header: "KVT" and the format version 2
//   offset 4   12 bytes  nonce, drawn from the system's random source
//   offset 16  N bytes   the packed template, encrypted
//   offset 16+N 16 bytes the authentication tag
//
// so a blob is 32 bytes longer than the packed template it holds. The tag
// covers the ciphertext and, as additional authenticated data, the header
// and the record the template belongs to:
//
//   "KVT" 2 | identity type (uint32 LE) | value length L (uint32 LE)
//   | L value bytes | sub-factor (uint8)
//
// where the value is the identity's 16 GUID bytes (Data1, Data2, Data3
// little-endian, then Data4), its SID (AccountSid.Size bytes, 1 to 68) or
// its 32-byte secure id. A blob whose header, nonce, ciphertext or tag was
// changed, that was made under another key, or that was moved to another
// identity or sub-factor is refused and never decrypted into the caller's
// buffer.
//
// Older formats, read only to rewrite them (stored_templates.h):
//   version 1: the same layout, its tag over the header alone (a blob could
//              be moved to another record);
//   untagged:  the packed template encrypted as a whole with AES-256-GCM
//              under the initialisation vector of key-area bytes 192 to 203,
//              no header, nonce or tag (the first stored format): no integrity
//              at all, so what it decrypts to is checked by the template
//              decoder before it is trusted.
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
#define KIVREL_TEMPLATE_VERSION 2u
// The tagged format whose tag covers the header alone.
#define KIVREL_TEMPLATE_VERSION_UNBOUND 1u
// What template_format_of calls a blob without the header: the first,
// untagged format.
#define KIVREL_TEMPLATE_UNTAGGED 0u
// A header of a version this build does not know.
#define KIVREL_TEMPLATE_UNKNOWN 0xFFu

// Results besides 0 and the negative codes of the GCM operation.
#define KIVREL_TEMPLATE_BAD_ARGUMENT (-2)
#define KIVREL_TEMPLATE_NO_MEMORY (-4)
#define KIVREL_TEMPLATE_NO_RANDOM (-5)   // the random source failed: nothing is encrypted
#define KIVREL_TEMPLATE_NOT_A_BLOB (-6)  // too short, or a header of another format or version
#define KIVREL_TEMPLATE_UNBOUND (-7)     // an identity that cannot be bound (not a GUID, SID or secure id)

// Key derivation: three slices of the key table (32 bytes each, at offsets
// 0, 64 and 128 of the key area) into a 32-byte key.
void derive_template_key(const uint8_t* S1, const uint8_t* S2, const uint8_t* S3, uint32_t sliceLength, uint8_t* key,
                         uint32_t keyLength);

// Keys the context's cipher with its templateKey. 0 or the GCM error.
int template_cipher_setup(EngineContext* context);

// The blob size for a packed template of `size` bytes; 0 when it would not
// fit in 32 bits.
uint32_t template_blob_size(uint32_t size);

// The record a stored template belongs to: the identity and sub-factor its
// tag binds it to.
struct template_binding {
    const WINBIO_IDENTITY* identity;
    uint8_t subFactor;
};

// The bytes that bind a template to its record, as the tag covers them
// after the header (type, value length, value, sub-factor): their length,
// or 0 for an identity that cannot be bound.
#define KIVREL_TEMPLATE_BINDING_MAX (4u + 4u + 68u + 1u)
uint32_t template_binding_bytes(const template_binding& binding, uint8_t out[KIVREL_TEMPLATE_BINDING_MAX]);

// isEncode KIVREL_ENCRYPT: encrypts the `size` bytes at `in` into a blob of
// the current format at `out` (room for `out_capacity` bytes, at least
// template_blob_size(size)), bound to the record `binding` names.
// KIVREL_DECRYPT: checks and decrypts the blob of `size` bytes at `in`, of
// the current format and bound to that record; on success writes the packed
// template to `out` (which may be `in` itself).
// *out_size receives the bytes written. 0 on success; on any failure
// nothing is written to `out` and *out_size is 0.
int EncryptDecryptTemplate(EngineContext* context, const template_binding* binding, const uint8_t* in, uint32_t size,
                           uint8_t* out, uint32_t out_capacity, uint32_t* out_size, int isEncode);

// The format of a stored blob by its header: KIVREL_TEMPLATE_VERSION,
// KIVREL_TEMPLATE_VERSION_UNBOUND, KIVREL_TEMPLATE_UNKNOWN for a header of
// another version, KIVREL_TEMPLATE_UNTAGGED for anything else.
uint32_t template_format_of(const uint8_t* blob, uint32_t size);

// Decrypts a blob of an older format (version 1: its tag checked;
// untagged: under the context's legacyIv, nothing checked) into `out` (room
// for `out_capacity` bytes; it may be `in`). The same results as
// EncryptDecryptTemplate; KIVREL_TEMPLATE_NOT_A_BLOB for a blob of the
// current or an unknown format.
int decrypt_older_template(EngineContext* context, const uint8_t* in, uint32_t size, uint8_t* out,
                           uint32_t out_capacity, uint32_t* out_size);
