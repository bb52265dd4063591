// The algorithm API: initialisation, the tunable settings, the version and
// the finger object's creation and deletion.
#include <cstring>

#include "engine/alg_api.h"
#include "base/alg_log.h"
#include "base/alg_state.h"
#include "base/byte_order.h"
#include "engine/finger_object_ops.h"
#include "engine/finger_operations.h"
#include "base/feature_records.h"
#include "base/result_codes.h"
#include "engine/template_format.h"
#include "features/far_table_catalog.h"
#include "image/image_quality.h"
#include "vx_memory/vx_memory.h"

namespace {

// row is both the table row and the byte position in the combined word, index is the validity byte
// after masking with that row's bits, and value is the pattern stored there.
struct MaskExpandEntry {
    uint8_t row;
    uint8_t index;
    uint8_t value;
};

// Each row turns a short code held in some bits of the index into an 8-bit
// pattern; every other entry is 0.
constexpr MaskExpandEntry kMaskExpand[] = {
    {0, 0x40, 0x07}, {0, 0x80, 0xF8}, {0, 0xC0, 0xFF},
    {1, 0x10, 0x01}, {1, 0x20, 0x3E}, {1, 0x30, 0x3F}, {1, 0x40, 0xC0}, {1, 0x50, 0xC1}, {1, 0x60, 0xFE}, {1, 0x70, 0xFF},
    {2, 0x08, 0x0F}, {2, 0x10, 0xF0}, {2, 0x18, 0xFF},
    {3, 0x02, 0x03}, {3, 0x04, 0x7C}, {3, 0x06, 0x7F}, {3, 0x08, 0x80}, {3, 0x0A, 0x83}, {3, 0x0C, 0xFC}, {3, 0x0E, 0xFF},
    {4, 0x01, 0x1F}, {4, 0x02, 0xE0}, {4, 0x03, 0xFF},
};

// What vx_fpalg_init selects for the two IC types it knows.
struct IcTypeSettings {
    uint8_t mask_length;        // bytes used of each mask slot
    uint32_t expand_image_size; // bytes of the expanded image
    uint8_t save_rotate_enable;
    uint8_t path3_check_enable;
};
constexpr IcTypeSettings kIcType1 = {180, 5712, 1, 1}; // 84 x 68
constexpr IcTypeSettings kIcType2 = {145, 4624, 0, 0}; // 68 x 68

// Null means a type without settings of its own; vx_fpalg_init takes that as a sign to leave the
// selected ones alone.
const IcTypeSettings* ic_type_settings(int32_t ic_type)
{
    return ic_type == 1 ? &kIcType1 : ic_type == 2 ? &kIcType2 : nullptr;
}

// The row of the table that reads each bit of a validity byte (the bits of
// the cells whose auxiliary bits the row's byte holds).
constexpr uint8_t kMaskExpandRowBits[5] = {0xC0, 0x70, 0x18, 0x0E, 0x03};

// Builds the table in two stages: the sparse entries go into both banks, then the five rows are
// merged into one 64-bit word per validity byte, so that a reader needs a single lookup. The
// second stage reads what the first wrote, so the order matters.
void fill_mask_expand_table(void)
{
    // Entries not listed in kMaskExpand must read as 0, also when initialisation runs again.
    memset(g_alg.mask_expand_table, 0, sizeof g_alg.mask_expand_table);
    for (auto& bank : g_alg.mask_expand_table)
        for (const MaskExpandEntry& e : kMaskExpand)
            bank[e.row][e.index] = e.value;
    for (int b = 0; b < 2; ++b)
        for (int v = 0; v < 256; ++v) {
            // For v = 0x50 the rows see 0x40, 0x50, 0x10, 0 and 0, giving 0x07, 0xC1, 0xF0, 0 and
            // 0, so the word is 0xF0C107. The row masks overlap, so one bit can feed two bytes:
            // bit 6 counts in rows 0 and 1. The top three bytes stay 0.
            uint64_t word = 0;
            for (int row = 0; row < 5; ++row)
                word |= static_cast<uint64_t>(g_alg.mask_expand_table[b][row][v & kMaskExpandRowBits[row]])
                        << (8 * row);
            g_alg.aux_mask_words[b][v] = word;
        }
}

// Prints the stored globals and not the caller's structure, so the log shows what is in force.
// Line and function come from the caller; taken here they would name this helper.
void log_settings(int32_t line, const char* function)
{
    alg_log("line:%d,func:%s,g_feature_adj=%d,g_td=%x,g_rety=%d,g_verify_th=%d,g_update_th=%d,g_stage0_th=%d,"
            "g_stage1_th=%d,g_max_sub_template_number=%d,g_stage2_th=%d",
            line, function, g_alg.g_feature_adj, g_alg.g_td, g_alg.g_rety, g_alg.g_verify_th, g_alg.g_update_th,
            g_alg.g_stage0_th, g_alg.g_stage1_th, g_alg.g_max_sub_template_number, g_alg.g_stage2_th);
}

// Everything vx_set_parameter takes except the MaskZoneShiftDetect value.
void take_settings(const fp_algo_param* param)
{
    g_alg.g_max_sub_template_number = param->max_sub_num;
    g_alg.multitemplate_size = param->multitemplate_size;
    // The arrays do not follow the stage numbers: stage 0 and stage 2 come from
    // identify_threshold, stage 1 from update_threshold. vx_get_parameter writes back to the same
    // slots, so both functions must change together.
    g_alg.g_verify_th = param->identify_threshold[0];
    g_alg.g_stage0_th = param->identify_threshold[1];
    g_alg.g_stage2_th = param->identify_threshold[2];
    g_alg.g_update_th = param->update_threshold[0];
    g_alg.g_stage1_th = param->update_threshold[1];
    // Kept whole, because path200_rule_list tests the low byte and the bits above it separately.
    g_alg.g_td = param->g_td;
    g_alg.g_rety = param->g_rety;
    g_alg.g_feature_adj = param->g_feature_adj;
}

// Called only for a type that has settings. The catalog must supply kFarTableSlots entries, as
// that many are copied without a further check.
void select_far_tables(int32_t ic_type)
{
    const FarTableSlot* catalog = far_table_catalog(ic_type);
    for (int slot = 0; slot < kFarTableSlots; ++slot)
        g_alg.far_tables[slot] = catalog[slot];
}

} // namespace

// Stores the geometry and settings, builds the mask tables, selects what depends on the sensor
// type and last sets up the memory pool. The MaskZoneShiftDetect value is not taken from param
// here; only vx_set_parameter stores it.
int32_t vx_fpalg_init(int32_t height, int32_t width, int32_t ic_type, uint8_t* pool, int32_t pool_size,
                      fp_algo_param* param)
{
    // Leaves before any global or the pool is touched.
    if (!param)
        return -1;
    g_alg.expanded_height = height;
    g_alg.expanded_width = width;
    g_alg.ic_type = ic_type;
    take_settings(param);
    fill_mask_expand_table();
    const IcTypeSettings* settings = ic_type_settings(ic_type);
    // Mask length and image size follow from the type alone and not from the height and width
    // passed in, so the caller has to keep these consistent.
    if (settings) {
        alg_log("ic_type=%d\n", ic_type);
        select_far_tables(ic_type);
        g_alg.mask_length = settings->mask_length;
        g_alg.expand_image_size = settings->expand_image_size;
        g_alg.g_save_rotate_enable = settings->save_rotate_enable;
        g_alg.g_path3_check_enable = settings->path3_check_enable;
    } else {
        // Other sensors keep the tables, sizes and flags already selected.
        log_settings(__LINE__, __func__);
    }
    // The result is that of the pool setup alone. If it fails, the settings above are already in
    // force.
    return vx_memory_init(pool, pool_size);
}

// The counterpart of vx_set_parameter: thresholds are narrowed to a byte and the sub-template
// number to 16 bits on the way out.
int32_t vx_get_parameter(fp_algo_param* param)
{
    if (!param)
        return kAlgBadParameter;
    param->max_sub_num = static_cast<int16_t>(g_alg.g_max_sub_template_number);
    param->multitemplate_size = g_alg.multitemplate_size;
    // The unused slots, the last here and the last two of the update array, are overwritten with 0
    // whatever the caller had in them.
    const uint8_t identify[4] = {static_cast<uint8_t>(g_alg.g_verify_th), static_cast<uint8_t>(g_alg.g_stage0_th),
                                 static_cast<uint8_t>(g_alg.g_stage2_th), 0};
    const uint8_t update[4] = {static_cast<uint8_t>(g_alg.g_update_th), static_cast<uint8_t>(g_alg.g_stage1_th), 0,
                               0};
    memcpy(param->identify_threshold, identify, sizeof identify);
    memcpy(param->update_threshold, update, sizeof update);
    param->g_td = g_alg.g_td;
    param->g_rety = g_alg.g_rety;
    param->mask_zone_shift = g_alg.mask_zone_shift_detect;
    param->g_feature_adj = g_alg.g_feature_adj;
    log_settings(__LINE__, __func__);
    return 0;
}

// Replaces the tunable settings only. Sensor type, tables, sizes and pool stay as they are, so a
// change of sensor needs vx_fpalg_init.
int32_t vx_set_parameter(fp_algo_param* param)
{
    if (!param)
        return kAlgBadParameter;
    take_settings(param);
    g_alg.mask_zone_shift_detect = param->mask_zone_shift;
    log_settings(__LINE__, __func__);
    return 0;
}

// Gives two different values: the version word through the pointer, which may be null, and the
// version number as the result. The word is what vx_write_template puts at the head of a template.
int32_t vx_alg_version(int32_t* version)
{
    if (version)
        *version = static_cast<int32_t>(kAlgVersionWord);
    // Each template write calls this function, so the flag keeps the line to a single entry in the
    // log.
    if (!g_alg.version_logged) {
        g_alg.version_logged = true;
        alg_log("line:%d,func:%s,neon0 version =%x,r4.0.10.15 tb 20220104", __LINE__, __func__, kAlgVersionWord);
    }
    return kAlgVersionNumber;
}

// The length counts the terminating zero, so a text of 5 characters reports 6. The text is not a
// copy and the caller must not free it.
int32_t vx_alg_version_str(const char** text, int32_t* length)
{
    if (!text || !length)
        return kAlgBadParameter;
    *text = VX_ALG_VERSION_TEXT;
    *length = static_cast<int32_t>(sizeof VX_ALG_VERSION_TEXT);
    return 0;
}

// On success the caller owns the object and gives it back through vx_delete_template. *out is
// written only then, so after a failure it still holds the caller's earlier value.
int32_t vx_create_template(fpObject** out)
{
    if (!out)
        return kAlgBadParameter;
    auto* object = static_cast<fpObject*>(VX_CALLOC(sizeof(fpObject)));
    if (!object) {
        alg_log("line:%d,func:%s, malloc fail", __LINE__, __func__);
        return kAlgNoRecordMemory;
    }
    int32_t ret = init_fpObject(object);
    if (ret == kAlgNoMemory) {
        alg_log("line:%d,func:%s,ret =%d", __LINE__, __func__, ret);
        VX_FREE(object);
        return kAlgNoMemory;
    }
    *out = object;
    alg_log("line:%d,func:%s end,mem curUsed=%d,mem MaxUsed=%d, finger_template_size_up_limit=%d", __LINE__,
            __func__, vx_memory_in_use(), vx_memory_peak(), g_alg.finger_template_size_up_limit);
    return 0;
}

// The order is fixed: check that the object is live, drop a pending update, let the object release
// its contents, free the record, clear the handle. A null handle gives 3, a dead object
// kAlgBadParameter.
int32_t vx_delete_template(fpObject** handle)
{
    if (!handle || !*handle)
        return 3;
    fpObject* object = *handle;
    // Must precede any use of the object's members, above all the call through its destroy
    // pointer.
    if (!finger_object_live(object)) {
        alg_log("line:%d,func:%s,param error", __LINE__, __func__);
        return kAlgBadParameter;
    }
    // A pending update of this object goes with it: its record may be
    // reused for another object.
    if (identify_handover_pending(object))
        identify_handover_release();
    (object->_tempDestroy ? object->_tempDestroy : _tempDestroy)(object);
    // Comes after the destroy call, which still needs the record to reach what it holds. Clearing
    // the handle next makes a second delete return 3 instead of touching freed memory.
    VX_FREE(object);
    *handle = nullptr;
    return 0;
}

// Reports the bytes vx_write_template needs: the packed body plus 4 for the version word, so a
// body of 1000 gives 1004.
int32_t vx_template_size(fpObject* object, uint32_t* size)
{
    uint32_t info = 0;
    // The packed form adds two more words; all of it must stay an int32.
    if (!object || !size || getTemplateInfoSize(&info, object->temp_info) != 0 ||
        info > static_cast<uint32_t>(INT32_MAX) - 8) {
        alg_log("line:%d,func:%s,param error", __LINE__, __func__);
        return kAlgBadParameter;
    }
    *size = info + 4;
    // The limit is only logged here, not enforced. A size of 30000 against 60000 logs a ratio of
    // 50; a limit of 0 logs 0 to avoid dividing by zero, and the product is 64-bit so that it
    // cannot overflow.
    const int32_t limit = g_alg.finger_template_size_up_limit;
    alg_log("line:%d,func:%s UP_LIMIT_SIZE finger template size=%d,g_finger_template_size_up_limit=%d,ratio=%d",
            __LINE__, __func__, *size, limit, limit ? static_cast<int32_t>(int64_t{*size} * 100 / limit) : 0);
    return 0;
}

// Lays out a 4-byte little-endian version word followed by the encoded body, and returns the
// encoder's result. A 1004-byte buffer leaves the encoder 1000.
int32_t vx_write_template(fpObject* object, uint8_t* buffer, int32_t buffer_size)
{
    if (!object || !buffer || buffer_size < 4) {
        alg_log("line:%d,func:%s,param error,fp_template=%d,template_buf=%d,buf_size=%d", __LINE__, __func__,
                object != nullptr, buffer != nullptr, buffer_size);
        return kAlgBadParameter;
    }
    int32_t version = 0;
    vx_alg_version(&version);
    // Written before the body, so when encoding fails the first 4 bytes of the buffer have already
    // changed.
    put_le32(buffer, static_cast<uint32_t>(version));
    return encodeTemplateInfo(buffer + 4, buffer_size - 4, object->temp_info);
}

// Reads the layout of vx_write_template. The leading word goes to the log and decodeTemplateInfo
// gets the rest, with the size reduced by the same 4 bytes.
int32_t vx_load_template(fpObject* object, uint8_t* buffer, int32_t size)
{
    if (!object || !buffer || size < 4) {
        alg_log("line:%d,func:%s,param error", __LINE__, __func__);
        return kAlgBadParameter;
    }
    alg_log("line:%d,func:%s end,temp_version=%x,mem curUsed=%d,mem MaxUsed=%d", __LINE__, __func__,
            get_le32(buffer), vx_memory_in_use(), vx_memory_peak());
    return decodeTemplateInfo(buffer + 4, size - 4, object);
}

// *feature is both input and output: null asks for a new record, otherwise the given one is reset
// and filled again. When memory runs out during extraction the record is deleted and *feature
// becomes null, even if the caller supplied it.
int32_t vx_extract_feature(const uint8_t* image, int32_t height, int32_t width, fp_feature** feature,
                           uint8_t* finger_mask)
{
    if (!image || height <= 0 || width <= 0 || !feature || !finger_mask) {
        alg_log("line:%d,func:%s, param error,src=%d,height=%d,width=%d", __LINE__, __func__, image != nullptr, height,
                width);
        return kAlgBadParameter;
    }
    if (!*feature) {
        *feature = static_cast<fp_feature*>(VX_CALLOC(sizeof(fp_feature)));
        if (!*feature) {
            alg_log("line:%d,func:%s, malloc fail", __LINE__, __func__);
            return kAlgNoMemory;
        }
    }
    fp_feature* record = *feature;
    // A reused record still carries the previous image's results, so they are cleared before
    // extraction.
    record->quality = 0;
    record->foreground_count = 0;
    memset(record->feats.points, 0, sizeof record->feats.points);
    record->feats.point_count = 0;
    record->feats.extra_length = 0;
    record->feats.extra = nullptr;
    // The extraction works on its own copy, so whatever it does to the pixels does not reach the
    // caller's image, which finger_score reads afterwards.
    ImgData* copy = createImage(height, width, 1, 8);
    if (!copy) {
        alg_log("line:%d,func:%s, createImage fail", __LINE__, __func__);
        vx_delete_feature(feature);
        return kAlgNoMemory;
    }
    // The source must be height * width bytes without row padding. Widening before the
    // multiplication keeps the product out of 32-bit arithmetic.
    memcpy(copy->data, image, static_cast<size_t>(height) * static_cast<size_t>(width));
    const int32_t ret = _getFeature(copy, record, finger_mask, &record->foreground_count);
    // Released before the result is looked at, so that success and failure both free the copy.
    releaseImage(&copy);
    // Only a lack of memory discards the record. One that ends up without points is turned away
    // later by match_arguments_valid.
    if (ret == kAlgNoMemory) {
        alg_log("line:%d,func:%s, getFeature ret =%d", __LINE__, __func__, ret);
        vx_delete_feature(feature);
        return kAlgNoMemory;
    }
    // The record's quality is the finger score of the image; the pair
    // match hands it to the decision as fs and ft. A score that cannot be
    // computed (no memory) leaves it 0.
    int32_t quality = 0, textured = 0;
    // Takes width before height, the reverse of createImage above. The two are both integers, so a
    // swap would compile.
    if (finger_score(image, nullptr, nullptr, nullptr, width, height, &quality, &textured) != 0)
        quality = 0;
    // The third figure is the foreground share in percent: 3000 pixels of 68 x 68 give 300000 / 68
    // = 4411, then 4411 / 68 = 64.
    alg_log("line:%d,func:%s test_quality=%d,test_valid=%d,%d,src_image.h=%d,src_image.w=%d,h=%d,w=%d", __LINE__,
            __func__, quality, textured, static_cast<int32_t>(int64_t{record->foreground_count} * 100 / height / width),
            height, width, height, width);
    record->quality = static_cast<uint8_t>(quality);
    record->feats.quality = static_cast<uint8_t>(quality);
    return 0;
}

// Accepts a null pointer or an empty handle and still returns 0. Clearing the handle makes a
// repeated call harmless, which the failure paths of vx_extract_feature and their callers can rely
// on.
int32_t vx_delete_feature(fp_feature** feature)
{
    if (feature && *feature) {
        feature_release(*feature);
        VX_FREE(*feature);
        *feature = nullptr;
    }
    return 0;
}

namespace {

// A feature with points and a live finger object with a store.
bool match_arguments_valid(const fp_feature* feature, const fpObject* object)
{
    // The order matters: each test runs only when those before it passed, so temp_info is read
    // only from an object found live.
    if (!feature || !object || !finger_object_live(object) || !object->temp_info) {
        alg_log("line:%d,func:%s,param error, f=%d,fp_temp=%d", __LINE__, __func__, feature != nullptr,
                object != nullptr);
        return false;
    }
    if (feature->feats.point_count == 0) {
        alg_log("line:%d,func:%s,param error, fc=%d", __LINE__, __func__, 0);
        return false;
    }
    return true;
}

} // namespace

// Returns 0 whenever the object's register function ran, whatever came of it. *result is written
// for just two outcomes, so the caller should preset it to tell the others apart.
int32_t vx_finger_register(fp_feature* feature, fpObject* object, int32_t* result, float ratio, uint32_t flag)
{
    if (!match_arguments_valid(feature, object) || !object->_fingerRegister)
        return 3;
    // Written as a negated range so that a NaN ratio, which fails both comparisons, is refused
    // too.
    if (!(ratio >= 0.000001f && ratio <= 1.0f)) {
        alg_log("line:%d,func:%s,param error", __LINE__, __func__);
        return kAlgBadParameter;
    }
    // Flags 0 and 1 pass through; any larger value, such as 7, is treated as 0.
    const int32_t r = object->_fingerRegister(object, feature, ratio, flag > 1 ? 0 : static_cast<int32_t>(flag));
    if ((r == REGISTER_SAME_AREA || r == REGISTER_SCATTERED) && result)
        *result = r;
    alg_log("line:%d,func:%s end,mem curUsed=%d,mem MaxUsed=%d, regi=%d,recall_type=%d", __LINE__, __func__,
            vx_memory_in_use(), vx_memory_peak(), r, flag);
    return 0;
}

// The flag picks the action: 2 only releases a pending update, 1 identifies with mode -1, and any
// other value identifies with the retry count as the mode. Both outputs are zeroed first, so an
// error leaves them at 0.
int32_t vx_finger_authorize(int32_t enroll_verify_flag, int32_t retry_cnt, int32_t press_count, fp_feature* feature,
                            fpObject* object, int32_t* auth_score, int32_t* learn)
{
    // Set before any check, so a refused call changes this global as well.
    g_alg.g_enroll_verify_flag = enroll_verify_flag;
    int32_t score = 0, learned = 0;
    if (auth_score)
        *auth_score = 0;
    if (learn)
        *learn = 0;
    alg_log("line:%d,func:%s algo version  R4.0.10.15 tb ic=%d,20220104", __LINE__, __func__, g_alg.ic_type);
    if (enroll_verify_flag == 2) {
        // Releasing the pending update needs neither object nor feature.
        identify_handover_release();
        return 0;
    }
    if (!match_arguments_valid(feature, object) || !object->_fingerIdentify)
        return 3;
    alg_log("SubTemplate number=%d enroll_verify_flag=%d,retry_cnt=%d", object->temp_info->count, enroll_verify_flag,
            retry_cnt);
    // With retry_cnt 3, flag 1 passes -1 and flag 0 passes 3.
    const int32_t mode = enroll_verify_flag == 1 ? -1 : retry_cnt;
    // Score and learn result go to locals first, so values from a failed identification never
    // reach the caller.
    const int32_t r = object->_fingerIdentify(mode, press_count, object, feature, &learned, &score);
    if (r != 0) {
        alg_log("line:%d,func:%s, ret error %d", __LINE__, __func__, r);
        return r;
    }
    if (auth_score)
        *auth_score = score;
    if (learn)
        *learn = learned;
    alg_log("line:%d,func:%s end,f.feats.count=%d,*auth_score=%d,learn=%d,mem curUsed=%d,mem MaxUsed=%d", __LINE__,
            __func__, feature->feats.point_count, score, learned, vx_memory_in_use(), vx_memory_peak());
    return 0;
}

// Valid only after an identification through vx_finger_authorize has left an update pending for
// this same object. Releasing it with flag 2 or deleting the object ends that, and the call is
// then refused.
int32_t vx_finger_authorize_update(int32_t enroll_verify_flag, int32_t mode, int32_t press_count, fp_feature* feature,
                                   fpObject* object, int32_t* score, int32_t* updated)
{
    g_alg.g_enroll_verify_flag = enroll_verify_flag;
    if (score)
        *score = 0;
    if (updated)
        *updated = 0;
    // A missing update function gives kAlgBadParameter here, where vx_finger_authorize answers 3.
    if (!match_arguments_valid(feature, object) || !object->_fingerIdentify_update)
        return kAlgBadParameter;
    alg_log("SubTemplate number=%d enroll_verify_flag=%d,retry_cnt=%d", object->temp_info->count, enroll_verify_flag,
            mode);
    // An update is the second half of a learning identification of this
    // object; on its own it would learn an unmatched probe.
    if (!identify_handover_pending(object)) {
        alg_log("line:%d,func:%s,param error", __LINE__, __func__);
        return kAlgBadParameter;
    }
    int32_t changed = 0;
    // The return value is the score; whether the template changed, or the update failed, comes
    // back separately in changed.
    const int32_t s = object->_fingerIdentify_update(mode, press_count, object, feature, &changed);
    if (score)
        *score = s;
    // By now *score holds the update's score, while *updated is still 0, so a caller must check
    // the return code before using the score.
    if (changed == UPDATE_FAILED) {
        alg_log("line:%d,func:%s,update failed, template kept", __LINE__, __func__);
        return kAlgNoMemory;
    }
    if (updated)
        *updated = changed;
    return 0;
}
