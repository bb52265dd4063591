// Construction and destruction of the finger object and its image records.
#include <cstring>
#include <initializer_list>

#include "base/alg_log.h"
#include "base/alg_state.h"
#include "base/result_codes.h"
#include "engine/finger_object_ops.h"
#include "engine/finger_operations.h"
#include "features/pair_match.h"
#include "vx_memory/vx_memory.h"

namespace {

constexpr uint64_t kEdgeCapacity = 100;

// Also takes a half-built store: init_fpObject gets the struct zeroed from VX_CALLOC, so members
// not yet made arrive here as null. The struct goes last because the other three pointers are read
// from it.
void release_store(tempInfo* store)
{
    vector_free(__LINE__, __func__, store->components);
    vector_free(__LINE__, __func__, store->edges);
    VX_FREE(store->sub_templates);
    VX_FREE(store);
}

// Bytes of a packed template of n views can never exceed this bound.
int32_t size_up_limit(int32_t n) { return n * 40 * (n - 1) / 2 + n * 9530 + 9512; }

// height x width x channels x bits / 8, false when a dimension is negative
// or the image cannot fit a pool block.
bool image_bytes(int32_t height, int32_t width, int32_t channels, int32_t bits, uint64_t* out)
{
    // Must come before the casts below, which would turn a negative value into a huge unsigned
    // one.
    if (height < 0 || width < 0 || channels < 0 || bits < 0)
        return false;
    const uint64_t limit = uint64_t{kVxMaxRequest} * 8; // in bits
    // Two non-negative int32 values multiply to less than 2^62, so this product cannot wrap.
    uint64_t total = static_cast<uint64_t>(height) * static_cast<uint64_t>(width);
    for (int32_t factor : {channels, bits}) {
        // Dividing the limit instead of multiplying first keeps the test itself from overflowing.
        // A zero factor skips the division and makes the total 0. For 80 x 64 x 1 x 8 the total
        // goes 5120, 5120, 40960 bits, which gives 5120 bytes.
        if (factor && total > limit / static_cast<uint64_t>(factor))
            return false;
        total *= static_cast<uint64_t>(factor);
    }
    if (total > limit)
        return false;
    *out = total / 8;
    return true;
}

} // namespace

// Returns 0 once the store is built, otherwise non-zero. On failure only `image` has been written:
// temp_info keeps whatever the caller had there, and the size limit in g_alg is unchanged.
int32_t init_fpObject(fpObject* object)
{
    object->image = nullptr;
    int32_t max = g_alg.g_max_sub_template_number;
    if (max < 1 || max > kMaxSubTemplateCapacity) {
        alg_log("line:%d,func:%s,malloc fail,obj.max.regist.templ.cnt=%d,sizeof(fingerfea)=%d", __LINE__, __func__,
                max, static_cast<int32_t>(sizeof(sub_template)));
        return 3;
    }
    auto* store = static_cast<tempInfo*>(VX_CALLOC(sizeof(tempInfo)));
    if (!store) {
        alg_log("line:%d,func:%s,malloc fail,sizof(finger.template)=%d", __LINE__, __func__,
                static_cast<int32_t>(sizeof(tempInfo)));
        return kAlgNoMemory;
    }
    // One slot more than the capacity: an update adds the probe as an extra view even to a full
    // store, and only then decides which view goes.
    store->sub_templates =
        static_cast<sub_template*>(VX_CALLOC(static_cast<uint32_t>(max + 1) * sizeof(sub_template)));
    if (!store->sub_templates) {
        alg_log("line:%d,func:%s,malloc fail,obj.max.regist.templ.cnt=%d,sizeof(fingerfea)=%d", __LINE__, __func__,
                max, static_cast<int32_t>(sizeof(sub_template)));
        release_store(store);
        return kAlgNoMemory;
    }
    // Room for max components, the number reached when no view is joined to another.
    store->components = vector_create(__LINE__, __func__, sizeof(tpl_path), static_cast<uint64_t>(max));
    store->edges = vector_create(__LINE__, __func__, sizeof(tpl_edge), kEdgeCapacity);
    if (!store->components || !store->edges) {
        alg_log("line:%d,func:%s,catch vector abnormal", __LINE__, __func__);
        release_store(store);
        return kAlgNoMemory;
    }
    store->count = 0;
    store->reserved = 0;
    store->expanded_height = g_alg.expanded_height;
    store->expanded_width = g_alg.expanded_width;
    // With max = 10 this is 1800 + 95300 + 9512 = 106612 bytes.
    g_alg.finger_template_size_up_limit = size_up_limit(max);

    // Every slot is written; the matching operations not in the library yet
    // are null.
    *object = fpObject{
        .temp_info = store,
        .image = nullptr,
        .max_sub_templates = max,
        .verify_threshold = static_cast<float>(g_alg.g_verify_th / 100.0),
        .update_threshold = static_cast<float>(g_alg.g_update_th / 100.0),
        .connect_match_ml = connect_match_ml,
        .feature_match_80x64_ml = feature_match_80x64_ml,
        ._getFeature = _getFeature,
        .feature_release = feature_release,
        ._fingerRegister = _fingerRegister,
        ._fingerIdentify = _fingerIdentify,
        ._fingerIdentify_update = _fingerIdentify_update,
        ._emptySlot = _emptySlot,
        ._tempDestroy = _tempDestroy,
        .pool_generation = vx_memory_generation(),
    };
    return 0;
}

bool finger_object_live(const fpObject* object)
{
    // The block size is tested first, so pool_generation is read only from a block large enough to
    // hold an fpObject. The generation stamped by init_fpObject must still be the current one.
    return vx_memory_block_size(object) >= static_cast<int64_t>(sizeof(fpObject)) &&
           object->pool_generation == vx_memory_generation();
}

// Returns 1 when a store was released and 0 when there was none. Clearing temp_info makes a
// repeated call return 0 instead of freeing twice. The object's own memory stays with the caller.
int32_t _tempDestroy(fpObject* object)
{
    if (!object || !object->temp_info)
        return 0;
    release_store(object->temp_info);
    object->temp_info = nullptr;
    releaseImage(&object->image);
    return 1;
}

void _emptySlot(void) {}

int32_t tpl_path_append(tpl_path* path, uint8_t id)
{
    if (path->count >= kPathCapacity)
        return 3;
    path->ids[path->count++] = id;
    return 0;
}

// Appends the ids of `from` behind those of `into`, keeping their order: {0, 2} and {1} give {0,
// 2, 1}. `from` is not changed, duplicates are not looked for, and a refusal with 3 leaves both as
// they were.
int32_t tpl_path_merge(tpl_path* into, const tpl_path* from)
{
    // The sum is computed as int, so it cannot wrap at 255 before the comparison.
    if (from->count > kPathCapacity || into->count + from->count > kPathCapacity)
        return 3;
    memcpy(into->ids + into->count, from->ids, from->count);
    into->count = static_cast<uint8_t>(into->count + from->count);
    return 0;
}

// Empties the feature but does not free the struct. releaseImage nulls both image pointers, so a
// second call does nothing more.
void feature_release(fp_feature* feature)
{
    if (!feature)
        return;
    feature->feats.point_count = 0;
    releaseImage(&feature->binary_image);
    releaseImage(&feature->source_image);
}

// Returns a zero-filled image that the caller releases with releaseImage, or null for refused
// dimensions or lack of memory.
ImgData* createImage(int32_t height, int32_t width, int32_t channels, int32_t bits)
{
    uint64_t bytes = 0;
    if (!image_bytes(height, width, channels, bits, &bytes))
        return nullptr;
    auto* image = static_cast<ImgData*>(VX_CALLOC(sizeof(ImgData)));
    if (!image) {
        alg_log("line:%d,func:%s,malloc fail,sizeof(ImgData)=%d", __LINE__, __func__,
                static_cast<int32_t>(sizeof(ImgData)));
        return nullptr;
    }
    image->height = height;
    image->width = width;
    image->channels = channels;
    image->bits = bits;
    // image_bytes has already capped the size at kVxMaxRequest, the largest request the pool
    // takes.
    image->data = static_cast<uint8_t*>(VX_CALLOC(static_cast<uint32_t>(bytes)));
    if (!image->data) {
        alg_log("line:%d,func:%s,malloc fail", __LINE__, __func__);
        // The header goes too, so a caller never receives an image without pixel storage.
        VX_FREE(image);
        return nullptr;
    }
    return image;
}

// Takes the address of the pointer so that it can null the caller's copy; other copies of it are
// left dangling.
void releaseImage(ImgData** image)
{
    if (!image || !*image)
        return;
    // Pixels first: their address is stored in the header freed next.
    VX_FREE((*image)->data);
    VX_FREE(*image);
    *image = nullptr;
}
