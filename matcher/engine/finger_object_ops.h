// The finger object's own operations: construction and destruction of the
// object and its image records, component paths and the feature step. The
// records they work on are in base/finger_object.h.
#pragma once

#include <cstdint>

#include "base/finger_object.h"

// Builds an empty store for g_max_sub_template_number views (1..255): 0, or 3
// with nothing held.
int32_t init_fpObject(fpObject* object);
// True when `object` is a finger object of the pool set up now. Reads the
// object only after the pool vouched for its block, so a handle into a
// torn-down pool is refused without being touched.
bool finger_object_live(const fpObject* object);
// Releases the store and the object's image: 1, or 0 when it had no store.
int32_t _tempDestroy(fpObject* object);
void _emptySlot(void);

// Component paths. A merge that would pass kPathCapacity ids is refused, so a
// component never outgrows its record: 0, or 3 with the path unchanged.
int32_t tpl_path_append(tpl_path* path, uint8_t id);
int32_t tpl_path_merge(tpl_path* into, const tpl_path* from);

// The feature step of one image (the `_getFeature` slot): binary ridge image,
// masks, keypoints and blocks into `feature`, whose two images are created
// when missing and reused otherwise. The finger mask holds 0 (background) or
// 1 per pixel. 0; 3 when an image cannot be created or an inner step fails
// for lack of memory (the feature's images are then released); another
// non-zero code of a failed inner step.
int32_t _getFeature(ImgData* image, fp_feature* feature, uint8_t* finger_mask, uint32_t* foreground_count);
// Clears the point count and releases the feature's two images.
void feature_release(fp_feature* feature);

// A zeroed image; null when the pool cannot hold it or a dimension is negative.
ImgData* createImage(int32_t height, int32_t width, int32_t channels, int32_t bits);
void releaseImage(ImgData** image);
