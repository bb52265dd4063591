// The finger object's feature step (`_getFeature`): from one image and its
// finger mask to a feature record, through the front end's stages:
//   close the mask -> binary ridge image -> masks 0..2 -> mask 3 ->
//   background out -> keypoints and blocks -> copies into the record.
#include <cstring>

#include "base/alg_log.h"
#include "base/result_codes.h"
#include "base/stage_tap.h"
#include "engine/finger_object_ops.h"
#include "features/feature_front_end.h"
#include "image/filters.h"

namespace {

constexpr int32_t kCloseSize = 5; // the mask is closed with a 5 x 5 rectangle
constexpr uint8_t kOutsideBinary = 122;

bool same_shape(const ImgData* a, const ImgData* b)
{
    return a->height == b->height && a->width == b->width && a->channels == b->channels && a->bits == b->bits;
}

// The record's image when it exists with the input's shape; otherwise a new one.
bool ensure_image(ImgData** slot, const ImgData* like)
{
    if (*slot && !same_shape(*slot, like))
        releaseImage(slot);
    if (!*slot)
        *slot = createImage(like->height, like->width, like->channels, like->bits);
    return *slot != nullptr;
}

size_t image_bytes(const ImgData* image)
{
    return static_cast<size_t>(image->height) * image->width * image->channels * image->bits / 8;
}

// Dilation then erosion in place.
int32_t close_mask(ImgData* mask)
{
    uint8_t element[kCloseSize * kCloseSize];
    make_struct_element(element, kCloseSize, kCloseSize, STRUCT_RECT);
    const int32_t h = mask->height, w = mask->width;
    int32_t ret = vx_dilate_u8(mask->data, h, w, mask->data, element, kCloseSize, kCloseSize);
    if (ret == 0)
        ret = vx_erode_u8(mask->data, h, w, mask->data, element, kCloseSize, kCloseSize);
    return ret;
}

// The front end's steps on the work images A (binary), M (mask), D (grey).
int32_t front_end(ImgData* binary, ImgData* mask, ImgData* grey, fp_feature* feature)
{
    int32_t ret = close_mask(mask);
    if (ret == 0) {
        stage_tap_image_u8("features.closed_mask", mask->data, mask->width, mask->height);
        ret = threshImageHist(grey, binary, mask->data);
    }
    if (ret == 0)
        ret = get_binary_image(1, grey->data, grey->data, mask->data, grey->height, grey->width, &feature->feats);
    if (ret == 0)
        ret = downsample_mask(mask->data, grey->height, grey->width, feature->feats.masks[3]);
    if (ret != 0)
        alg_log("line:%d,func:%s,ret =%d", __LINE__, __func__, ret);
    return ret;
}

} // namespace

int32_t _getFeature(ImgData* image, fp_feature* feature, uint8_t* finger_mask, uint32_t* foreground_count)
{
    if (!image || !feature || !finger_mask || !foreground_count || image->channels != 1 || image->bits != 8)
        return 2;
    const int32_t h = image->height, w = image->width;
    ImgData* binary = nullptr;
    ImgData* mask = nullptr;
    ImgData* grey = nullptr;
    int32_t ret = 0;
    uint32_t outside = 0;
    if (!ensure_image(&feature->binary_image, image) || !ensure_image(&feature->source_image, image) ||
        !(binary = createImage(h, w, 1, 8)) || !(mask = createImage(h, w, 1, 8)) || !(grey = createImage(h, w, 1, 8))) {
        alg_log("line:%d,func:%s, createImage fail", __LINE__, __func__);
        ret = kAlgNoMemory;
        goto exit;
    }
    memcpy(grey->data, image->data, image_bytes(image));
    memcpy(mask->data, finger_mask, image_bytes(image));
    ret = front_end(binary, mask, grey, feature);
    if (ret == kAlgNoMemory) {
        releaseImage(&feature->binary_image);
        releaseImage(&feature->source_image);
    }
    if (ret != 0)
        goto exit;
    for (int32_t p = 0; p < h * w; ++p)
        if (!mask->data[p]) {
            binary->data[p] = kOutsideBinary;
            grey->data[p] = 0;
            ++outside;
        }
    stage_tap_image_u8("features.grey_foreground", grey->data, w, h);
    stage_tap_image_u8("features.binary_foreground", binary->data, w, h);
    extractFeature(grey, binary, mask, &feature->feats); // a failure leaves fewer points; not an error here
    memcpy(feature->binary_image->data, binary->data, image_bytes(binary));
    memcpy(feature->source_image->data, image->data, image_bytes(image));
    *foreground_count = static_cast<uint32_t>(h * w) - outside;
exit:
    releaseImage(&binary);
    releaseImage(&mask);
    releaseImage(&grey);
    return ret;
}
