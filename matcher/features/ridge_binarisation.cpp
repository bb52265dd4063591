// The binary ridge image: the grey image normalised, smoothed along and
// sharpened across its ridges, and thresholded at the median grey level of
// the finger.
#include <cstring>

#include "base/alg_log.h"
#include "base/stage_tap.h"
#include "features/feature_front_end.h"
#include "image/orientation.h"
#include "image/pixel_transforms.h"
#include "vx_memory/vx_memory.h"

namespace {

constexpr int32_t kOrientationRadius = 6; // 13 x 13 half-size pixels

// The first grey level (0..254) at which the cumulative count of the masked
// pixels exceeds half their number; 0 when none does.
int32_t median_level(const uint8_t* image, const uint8_t* mask, int32_t n)
{
    int32_t hist[256] = {};
    int32_t counted = 0;
    for (int32_t p = 0; p < n; ++p)
        if (mask[p]) {
            ++hist[image[p]];
            ++counted;
        }
    int32_t cum = 0;
    for (int32_t g = 0; g < 255; ++g) {
        cum += hist[g];
        if (cum > (counted >> 1))
            return g;
    }
    return 0;
}

} // namespace

int32_t threshImageHist(ImgData* grey, ImgData* out, const uint8_t* mask)
{
    const int32_t h = grey->height, w = grey->width, n = h * w;
    const int32_t hw = w / 2, hh = h / 2;
    auto* normal = static_cast<uint8_t*>(VX_MALLOC(static_cast<uint32_t>(n)));
    auto* half = static_cast<uint8_t*>(VX_CALLOC(static_cast<uint32_t>(hw * hh > 0 ? hw * hh : 1)));
    auto* map = static_cast<uint8_t*>(VX_CALLOC(static_cast<uint32_t>(n)));
    int32_t ret = 3;
    if (!normal || !half || !map) {
        alg_log("line:%d,func:%s,malloc fail,h=%d,w=%d", __LINE__, __func__, h, w);
        goto exit;
    }
    normalize_u8(grey->data, h, w, normal, 0, 255);
    stage_tap_image_u8("features.normalised", normal, w, h);
    downsample_u8(normal, w, h, half, hw, hh, 2);
    if (vx_getOrientMap_BOX(half, hw, hh, map, w, h, kOrientationRadius) != 0)
        goto exit;
    stage_tap_image_u8("features.orientation", map, w, h);
    if (vx_gaborEx(normal, h, w, map) != 0)
        goto exit;
    stage_tap_image_u8("features.gabor", normal, w, h);
    {
        const int32_t threshold = median_level(normal, mask, n);
        for (int32_t p = 0; p < n; ++p)
            out->data[p] = normal[p] > threshold ? 255 : 0;
    }
    stage_tap_image_u8("features.binary", out->data, w, h);
    ret = 0;
exit:
    VX_FREE(normal);
    VX_FREE(half);
    VX_FREE(map);
    return ret;
}
