// The keypoint extractor: one conditioned image in, the keypoint part of a
// sub_template out. The stages run top to bottom:
//   scale space -> gradients -> extrema -> duplicates -> ranking ->
//   descriptors -> accepted points with their bits -> binary blocks.
#include <cstring>

#include "base/alg_log.h"
#include "base/alg_state.h"
#include "base/numeric.h"
#include "base/quick_sort_ctx.h"
#include "base/stage_tap.h"
#include "features/feature_front_end.h"
#include "features/keypoints.h"
#include "image/filters.h"
#include "image/pixel_transforms.h"
#include "vx_memory/vx_memory.h"

namespace {

constexpr float kGreyScale = 48.0f;         // the float image holds grey levels times 48
constexpr float kBaseBlurSquared = 1.19f;   // 1.2^2 - 0.5^2: from the assumed 0.5 to 1.2
constexpr float kToEighths = 0.22222222f;   // 10-degree units to 45-degree units
constexpr uint8_t kRidge = 255;

// Work memory of one extraction, all from the pool.
struct Work {
    float* grey;        // the image times 48
    float* stack;       // 13 levels
    float* magnitude;   // gradient magnitude
    float* orientation; // gradient direction
    float* sdescr;      // 128 floats per candidate
    float* udescr;      // 80 floats per candidate
    uint8_t* sflags;    // 16 per candidate
    uint8_t* uflags;
};

bool take_work(Work* work, int32_t w, int32_t h)
{
    const auto n = static_cast<uint32_t>(w * h);
    work->grey = static_cast<float*>(VX_CALLOC(n * sizeof(float)));
    work->stack = static_cast<float*>(VX_CALLOC(kScaleSpaceLevels * n * sizeof(float)));
    work->magnitude = static_cast<float*>(VX_CALLOC(n * sizeof(float)));
    work->orientation = static_cast<float*>(VX_CALLOC(n * sizeof(float)));
    work->sdescr = static_cast<float*>(VX_CALLOC(kFeatureKeypoints * kMainDescriptorLength * sizeof(float)));
    work->udescr = static_cast<float*>(VX_CALLOC(kFeatureKeypoints * kAuxDescriptorLength * sizeof(float)));
    work->sflags = static_cast<uint8_t*>(VX_CALLOC(kFeatureKeypoints * kDescriptorCells));
    work->uflags = static_cast<uint8_t*>(VX_CALLOC(kFeatureKeypoints * kDescriptorCells));
    return work->grey && work->stack && work->magnitude && work->orientation && work->sdescr && work->udescr &&
           work->sflags && work->uflags;
}

void release_work(Work* work)
{
    VX_FREE(work->grey);
    VX_FREE(work->stack);
    VX_FREE(work->magnitude);
    VX_FREE(work->orientation);
    VX_FREE(work->sdescr);
    VX_FREE(work->udescr);
    VX_FREE(work->sflags);
    VX_FREE(work->uflags);
}

// Candidates by curvature ratio, ascending, when there are more than the
// record holds; the first 200 stay.
void rank_candidates(KeypointList* list)
{
    if (list->count <= kFeatureKeypoints)
        return;
    quick_sort_ctx(list->items, list->count, sizeof(Keypoint), compare_curvature_ratio, nullptr);
    list->count = kFeatureKeypoints;
}

// Writes the accepted candidates (on the mask, 3 pixels inside the frame)
// into the record's points, packed from slot 0. 0, or 3 when a quantiser
// fails (the points written so far stay counted).
int32_t write_points(const KeypointList* list, const Work& work, ImgData* binary, const ImgData* mask, int32_t w,
                     int32_t h, sub_template* out)
{
    for (int n = 0; n < list->count; ++n) {
        const Keypoint& k = list->items[n];
        const auto xi = static_cast<int32_t>(k.x + 0.5f);
        const auto yi = static_cast<int32_t>(k.y + 0.5f);
        if (!(xi > 2 && xi < w - 3 && yi > 2 && yi < h - 3) || xi > 255 || yi > 255 || !mask->data[yi * w + xi])
            continue;
        feature_point* p = &out->points[out->point_count];
        p->x = static_cast<uint8_t>(xi);
        p->y = static_cast<uint8_t>(yi);
        // 10 x bin can round up to 360.0f for a bin just below 36; the stored
        // orientation is 0..359 (the matcher reads 360 as "no orientation").
        const auto degrees = static_cast<int16_t>(k.angle);
        p->orientation = static_cast<int16_t>(degrees >= 360 ? degrees - 360 : degrees);
        p->ridge = binary->data[yi * binary->width + xi] == kRidge;
        if (median_quantizationLocal(work.sdescr + n * kMainDescriptorLength, kMainDescriptorLength, p,
                                     kDescriptorCells, work.sflags + n * kDescriptorCells) != 0)
            return 3;
        quantise_udescr(work.udescr + n * kAuxDescriptorLength, kAuxDescriptorLength, p->udescr_bits,
                        sizeof p->udescr_bits, work.uflags + n * kDescriptorCells);
        ++out->point_count;
    }
    return 0;
}

} // namespace

int32_t generateFeatureEx(ImgData* source, sub_template* out, ImgData* binary, ImgData* mask)
{
    if (!source || !out || !binary || !mask) {
        alg_log("line:%d,func:%s,para err, src=%d,featureKey=%d,bw=%d", __LINE__, __func__, source != nullptr,
                out != nullptr, binary != nullptr);
        return 3;
    }
    const int32_t w = source->width, h = source->height;
    // The binary image and the mask are read at the source's pixels.
    if (w <= 0 || h <= 0 || binary->width != w || binary->height != h || mask->width != w || mask->height != h)
        return 3;
    Work work{};
    if (!take_work(&work, w, h)) {
        alg_log("line:%d,func:%s,malloc fail,featurekpts=%d,sdescr_col=%d", __LINE__, __func__, kFeatureKeypoints,
                kMainDescriptorLength);
        release_work(&work);
        return 0;
    }
    int32_t ret = 0;
    ScaleSpaceLevel levels[kScaleSpaceLevels];
    for (int i = 0; i < kScaleSpaceLevels; ++i)
        levels[i] = {w, h, work.stack + static_cast<size_t>(i) * w * h};
    KeypointList list;
    list.count = 0;
    float sigma[kSigmaSteps];

    convert_u8_to_f32(source->data, h, w, work.grey, kGreyScale);
    stage_tap("keypoints.grey", STAGE_IMAGE_F32, w, h, work.grey);
    sigma_table(sigma);
    if (vx_gaussFilter_f32c1(work.grey, h, w, levels[0].data, math_sqrtf(kBaseBlurSquared), 0,
                             BORDER_REFLECT_101) != 0) {
        ret = 3;
        goto exit;
    }
    stage_tap("keypoints.base", STAGE_IMAGE_F32, w, h, levels[0].data);
    out->point_count = 0;
    gradient_images(work.grey, w, h, work.magnitude, work.orientation);
    stage_tap("keypoints.gradient_magnitude", STAGE_IMAGE_F32, w, h, work.magnitude);
    stage_tap("keypoints.gradient_orientation", STAGE_IMAGE_F32, w, h, work.orientation);
    buildGaussianPyramidEx(levels, sigma);
    // The levels lie one below the other in the stack: one tall image.
    stage_tap("keypoints.gaussian_levels", STAGE_IMAGE_F32, w, kScaleSpaceLevels * h, work.stack);
    difference_images(levels);
    stage_tap("keypoints.difference_levels", STAGE_IMAGE_F32, w, kScaleSpaceLevels * h, work.stack);
    findPeaksExPre(levels, work.magnitude, work.orientation, &list, g_alg.ic_type);
    stage_tap_records("keypoints.candidates", list.items, list.count);
    removeDuplicated(&list);
    stage_tap_records("keypoints.unique", list.items, list.count);
    rank_candidates(&list);
    stage_tap_records("keypoints.ranked", list.items, list.count);
    for (int32_t p = 0; p < w * h; ++p)
        work.orientation[p] *= kToEighths;
    // A main descriptor that cannot be formed stays zero with no valid cell.
    calcDescriptorsExPre(levels, &list, work.sdescr, list.count, kMainDescriptorLength, work.magnitude,
                         work.orientation, work.sflags);
    stage_tap("keypoints.main_descriptors", STAGE_FLOATS, kMainDescriptorLength, list.count, work.sdescr);
    stage_tap("keypoints.main_cells", STAGE_BYTES, kDescriptorCells, list.count, work.sflags);
    if (calcDescriptorauxEx(levels, &list, work.udescr, list.count, kAuxDescriptorLength, work.uflags) != 0) {
        ret = 3;
        goto exit;
    }
    stage_tap("keypoints.aux_descriptors", STAGE_FLOATS, kAuxDescriptorLength, list.count, work.udescr);
    stage_tap("keypoints.aux_cells", STAGE_BYTES, kDescriptorCells, list.count, work.uflags);
    ret = write_points(&list, work, binary, mask, w, h, out);
    if (ret == 0) {
        stage_tap_records("keypoints.points", out->points, out->point_count);
        out->block_count = static_cast<uint16_t>(sample_block_grid(binary, out->blocks, kFeatureBlocks));
        stage_tap("keypoints.blocks", STAGE_BYTES, 8, out->block_count, out->blocks);
    }
exit:
    release_work(&work);
    return ret;
}

int32_t extractFeature(ImgData* grey, ImgData* binary, ImgData* mask, sub_template* out)
{
    const int32_t ret = generateFeatureEx(grey, out, binary, mask);
    if (ret == 3)
        alg_log("line:%d,func:%s,ret =%d", __LINE__, __func__, ret);
    return ret;
}
