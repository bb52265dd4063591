// The image key block: how the driver hands the sensor the pre-shared key
// of the coming TLS handshake. The 32-byte key and 8 mask bytes are hidden
// among random filler in a 128-byte block that travels as plain bytes on the
// bulk OUT pipe before TLS is up.
//
// The block only keeps the key from standing in the open: the mask that
// hides it travels in the same block, so anyone who reads the bus and knows
// the layout reads the key. It is no protection against a bus observer.
#pragma once

#include <cstdint>

#include "tls_channel.h"

// Block layout with the sizes set_key_id uses: mask byte i at offset 2i + 1
// (exclusive-or the mask constant), key byte i at offset 64 + i (exclusive-or
// mask byte i mod 8, then the key constant), random filler everywhere else.
// The sensor firmware takes the key out with the same two constants.
#define IMAGE_KEY_MASK_SCRAMBLE 0x5Cu
#define IMAGE_KEY_KEY_SCRAMBLE 0xC5u
#define IMAGE_KEY_BLOCK_SIZE 128u
#define IMAGE_KEY_MASK_LENGTH 8u
#define IMAGE_KEY_LENGTH 32u

// Results of scramble_image_key.
#define SCRAMBLE_EMPTY_INPUT (-99)      // mask or key length 0
#define SCRAMBLE_OUT_TOO_SMALL (-100)   // out length below 128
#define SCRAMBLE_INPUTS_TOO_LONG (-101) // mask + key longer than out
#define SCRAMBLE_MASK_TOO_LONG (-102)   // mask longer than out / 4
#define SCRAMBLE_KEY_TOO_LONG (-103)    // key longer than out / 2
#define SCRAMBLE_NO_MEMORY (-104)

// Fills `out` with random filler, then hides the mask at the odd offsets of
// its first quarter and the masked key in its second half. 0, or one of the
// results above (the output then holds only filler). The work buffer is
// wiped before it is freed.
int scramble_image_key(const uint8_t* mask, uint32_t mask_length, const uint8_t* key, uint32_t key_length,
                       uint8_t* out, uint32_t out_length);

// Draws a new key and mask, sends the key-identifier command and the block
// (through the server's callbacks with `cb_obj`), and leaves the key and its
// identity (SHA-256 of the key) in the server object for key_exchange_st.
// A key whose identity has a zero byte is drawn again: PSK clients that take
// the identity as a C string (OpenSSL's) could not present it. 0 on success; -1 when no random bytes could be drawn or the digest failed.
// Mask, key copies and block are wiped before it returns.
int set_key_id(tls_srv* tls_srv_ext, void* cb_obj);
