// A GUID's 16 bytes as files and authenticated data hold them: each of its
// three integer fields little-endian, then the eight bytes as they are (the
// order the platform keeps a GUID in memory).
#pragma once

#include <cstdint>
#include <cstring>

#include "platform/win_types.h"

inline void guid_le_bytes(const GUID& g, uint8_t out[16])
{
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<uint8_t>(g.Data1 >> (8 * i));
    out[4] = static_cast<uint8_t>(g.Data2);
    out[5] = static_cast<uint8_t>(g.Data2 >> 8);
    out[6] = static_cast<uint8_t>(g.Data3);
    out[7] = static_cast<uint8_t>(g.Data3 >> 8);
    memcpy(out + 8, g.Data4, 8);
}
