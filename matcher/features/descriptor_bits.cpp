// Descriptors reduced to the bits a feature point stores. Bits are most
// significant first: descriptor bit j lives in byte j >> 3 at bit 7 - (j & 7).
#include <cstring>

#include "base/alg_log.h"
#include "features/keypoints.h"
#include "vx_memory/vx_memory.h"

namespace {

constexpr int kMainBins = 8;
constexpr int kMaxSelect = 128;

// Validity flags of 16 cells into two bytes, cell i at bit 7 - (i & 7).
void pack_cell_flags(const uint8_t* flags, int32_t cells, uint8_t* out)
{
    out[0] = out[1] = 0;
    for (int32_t i = 0; i < cells && i < 16; ++i)
        if (flags[i])
            out[i >> 3] = static_cast<uint8_t>(out[i >> 3] | (0x80 >> (i & 7)));
}

} // namespace

float select_rank_half(float* values, int32_t n)
{
    // Partial selection sort up to the middle rank; n is at most 16 here.
    const int32_t rank = n / 2;
    for (int32_t i = 0; i <= rank; ++i) {
        int32_t smallest = i;
        for (int32_t j = i + 1; j < n; ++j)
            if (values[j] < values[smallest])
                smallest = j;
        const float t = values[i];
        values[i] = values[smallest];
        values[smallest] = t;
    }
    return values[rank];
}

int32_t median_quantizationLocal(const float* descriptor, int32_t length, feature_point* out, int32_t cells,
                                 const uint8_t* flags)
{
    auto* copy = static_cast<float*>(VX_MALLOC(sizeof(float) * static_cast<uint32_t>(length)));
    if (!copy || length > kMaxSelect || cells > 16 || cells * kMainBins > length) {
        alg_log("line:%d,func:%s,malloc fail,des_len=%d", __LINE__, __func__, length);
        VX_FREE(copy);
        return 3;
    }
    memcpy(copy, descriptor, sizeof(float) * static_cast<size_t>(length));
    memset(out->sdescr_bits, 0, sizeof out->sdescr_bits);
    for (int k = 0; k < kMainBins; ++k) {
        float bin[16];
        for (int32_t i = 0; i < cells; ++i)
            bin[i] = copy[i * kMainBins + k];
        const float median = select_rank_half(bin, cells);
        for (int32_t i = 0; i < cells; ++i)
            if (copy[i * kMainBins + k] > median)
                out->sdescr_bits[i] = static_cast<uint8_t>(out->sdescr_bits[i] | (0x80 >> k));
    }
    pack_cell_flags(flags, cells, out->sdescr_valid);
    VX_FREE(copy);
    return 0;
}

int32_t quantise_udescr(const float* descriptor, int32_t length, uint8_t* out, int32_t bytes, const uint8_t* flags)
{
    memset(out, 0, static_cast<size_t>(bytes));
    for (int32_t j = 0; j < length && (j >> 3) < bytes; ++j)
        if (descriptor[j] <= 0.0f)
            out[j >> 3] = static_cast<uint8_t>(out[j >> 3] | (0x80 >> (j & 7)));
    pack_cell_flags(flags, kDescriptorCells, out + bytes);
    return 0;
}
