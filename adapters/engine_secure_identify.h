// The authorization that secure identification returns with its match.
#pragma once

#include "engine_context.h"

// HMAC-SHA-256 under `key` over H2 = SHA-256(nonce ‖ FF FF FF E2 ‖ H1), where
// H1 = SHA-256 of the identity's account SID (AccountSid.Size bytes of
// AccountSid.Data); all through the platform's CNG. The intermediate
// digests are wiped as soon as they are hashed. S_OK with the 32 bytes in
// `authorization`; E_UNEXPECTED (`authorization` untouched) when a hash
// fails or an input cannot be hashed: no key, an empty nonce, a SID size of
// 0 or beyond the SID's 68 bytes.
HRESULT secure_authorization(const UCHAR* key, SIZE_T key_size, const UCHAR* nonce, SIZE_T nonce_size,
                             const WINBIO_IDENTITY* identity, UCHAR authorization[KIVREL_AUTHORIZATION_SIZE]);
