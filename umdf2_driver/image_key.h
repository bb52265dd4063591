// The image key block: how the driver hands the sensor the pre-shared key
// of the coming TLS handshake. The 32-byte key and 8 mask bytes are hidden
// among random filler in a 128-byte block that travels as plain bytes on the
// bulk OUT pipe before TLS is up.
//
// The block only keeps the key from standing in the open: the mask that
// hides it travels in the same block, so anyone who reads the bus and knows
// the layout reads the key. It is no protection against a bus observer.
#pragma once

#include <cstddef>
#include <cstdint>

// Block layout with the sizes the TLS server's set_key_id uses (tls_channel.h): mask byte i at offset 2i + 1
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

// Random bytes from the system's generator: the block's filler, and the key
// and mask where the TLS server has no generator of its own. 0, or -1 when
// the generator fails.
int image_key_random(unsigned char* out, size_t length);
