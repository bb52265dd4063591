// TemplateInfo: the stored form of a finger object's template store. It is
// kept (encrypted) in the template database and read back by later versions,
// so every field is fixed. Integers little-endian, floats IEEE single.
//
//   int32 count | uint8 old-layout flag (0) | uint8 part flag 1 (1) | uint8 part flag 2 (1)
//   count view records, ids 0 .. count - 1:
//       uint16 P | uint8 quality | P points | uint16 M | M x 8 block bytes
//       | masks 0..3, mask_length bytes each | int32 extra length (0)
//     a point: feature_point bytes 0..17 (part 1), 18..29 (part 2), then
//       orientation (int16), x, y, ridge: 35 bytes with both parts
//   int32 Nc | Nc components: uint8 n, n view ids
//   int32 Ne | Ne edges: 9 float transform (row-major), uint8 id_a, uint8 id_b
//   int32 expanded height | int32 expanded width | int32 reserved (0)
//
// The older layout (read only) has a non-zero old-layout flag followed by
// count records of H x W + 16 bytes (H, W: the configured expanded size),
// which are skipped; the part flags and the rest follow. A point record
// without part 1 lacks its first 18 bytes, one without part 2 the next 12.
#pragma once

#include <cstdint>

#include "base/finger_object.h"

constexpr int32_t kTemplateInfoHeaderBytes = 7; // count and the three flags
// Header, component count, edge count and the three trailer words.
constexpr int32_t kTemplateInfoFixedBytes = kTemplateInfoHeaderBytes + 4 + 4 + 12;
// Per view without points, blocks and masks: P, quality, M, extra length.
constexpr int32_t kViewFixedBytes = 2 + 1 + 2 + 4;
constexpr int32_t kPointPart1Bytes = 18; // feature_point bytes 0..17
constexpr int32_t kPointPart2Bytes = 12; // feature_point bytes 18..29
constexpr int32_t kPointTailBytes = 5;   // orientation, x, y, ridge
constexpr int32_t kPointRecordBytes = kPointPart1Bytes + kPointPart2Bytes + kPointTailBytes;
constexpr int32_t kBlockBytes = 8;
constexpr int32_t kEdgeRecordBytes = 9 * 4 + 2;
constexpr int32_t kOldLayoutRecordExtra = 16; // an old-layout record is H x W + 16 bytes
static_assert(kTemplateInfoFixedBytes == 27);
static_assert(kPointRecordBytes == 35);
static_assert(kEdgeRecordBytes == 38);

// Bytes of the TemplateInfo of a store:
// 27 + sum over views (9 + 35 P + 8 M + 4 mask_length) + sum over components
// (n + 1) + 38 Ne. 0, or 2 for a missing pointer or a size beyond 32 bits.
int32_t getTemplateInfoSize(uint32_t* size, tempInfo* store);
// Writes the TemplateInfo into a buffer of `length` bytes: 0, or 2 for a
// missing argument, an empty store, a buffer shorter than the size, or a store
// that breaks the rules of template_store_check.h.
int32_t encodeTemplateInfo(uint8_t* buffer, int32_t length, tempInfo* store);
// Reads a TemplateInfo of exactly `length` bytes into the object's store
// (either layout): 0; 2 for anything malformed, truncated, followed by
// trailing bytes or breaking the store rules (the store is then unchanged);
// 3 when a vector cannot grow.
int32_t decodeTemplateInfo(const uint8_t* buffer, int32_t length, fpObject* object);
