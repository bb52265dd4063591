// The algorithm interface exports: the operation table, the versions,
// initialisation and release of the algorithm state, and the detail blocks.
#include <cstdlib>
#include <cstring>

#include "base/alg_log.h"
#include "base/alg_state.h"
#include "common/trace.h"
#include "engine/alg_api.h"
#include "engine/alg_interface.h"
#include "engine/interface_ops.h"
#include "engine/quality_judge.h"
#include "engine/template_pack.h"
#include "matcher/DllVxMatcher.h"
#include "vx_memory/vx_memory.h"

namespace {

// Both interface version forms are fixed here; the algorithm's own version comes from
// vx_alg_version and vx_alg_version_str instead.
constexpr int32_t kInterfaceVersion = 2000027;
constexpr char kInterfaceVersionText[] = "I2.00.0027-2022010610";
constexpr int32_t kDefaultTemplateNum = 6;
// Forced over the caller's g_samearea_dist. enrol_same_area_ratio divides it by 100, so
// registration runs with 0.43, inside the (0.000001, 1] that vx_finger_register accepts.
constexpr int32_t kSameAreaDistance = 43;

struct ExpandSize {
    int32_t rows;
    int32_t cols;
};
// Expanded image of each sensor geometry (alg_select 1..4).
constexpr ExpandSize kExpandSizes[] = {{84, 68}, {68, 68}, {160, 40}, {160, 36}};

// Adapts the handle-clearing delete to the table's by-value signature: only the local copy of the
// pointer is cleared, so the caller must drop its own. The return code is discarded.
void TemplateDelete(fpObject* templ) { vx_delete_template(&templ); }

// Writes four bytes, low byte first, whatever the host's byte order: 300 (0x12C) becomes 2C 01 00
// 00. The caller keeps offset + 4 within the block.
void put_i32(uint8_t* block, int offset, int32_t value)
{
    // Shifting the unsigned form keeps negative values well defined; -1 becomes four FF bytes.
    const uint32_t v = static_cast<uint32_t>(value);
    const uint8_t bytes[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                              static_cast<uint8_t>(v >> 24)};
    memcpy(block + offset, bytes, sizeof bytes);
}

// The parameters as the algorithm uses them: the fields algInit does not read
// get their fixed values.
void take_parameters(const alg_param* in)
{
    // Works on a copy, so the caller's record keeps its own values while g_alg.param gets the
    // adjusted ones.
    alg_param p = *in;
    p.enroll_quality_low = 0;
    p.enroll_coverage_low = 0;
    p.g_samearea_dist = kSameAreaDistance;
    p.g_shake_coe = 0;
    p.g_noise_coe = 0;
    p.g_gray_prec = 0;
    // With both limits at 0, judged_result takes a low-quality or low-coverage sample anyway: the
    // first one raises total_rejects to 1, which already reaches the total limit of 0.
    p.successive_reject_limit = 0;
    p.total_reject_limit = 0;
    if (p.g_template_num == 0)
        p.g_template_num = kDefaultTemplateNum;
    g_alg.param = p;
    g_alg.skin_threshold = 0;
    // EnrolAddImage passes this as `st` to ImageQualityJudge, where 0 skips the skin models.
    g_alg.artificial_threshold = 0;
    g_alg.g_segment = 0;
    g_alg.g_water_finger_detect = 0;
    g_alg.g_enroll_artificial_enable = 0;
    // Bit 0 of the switch turns the same-area check on (same_area_checked); the bits from 2 up
    // become the update switch. A value of 5 (binary 101) therefore gives both.
    g_alg.g_update_disable = p.g_check_samearea_OnOff >> 2;
    memcpy(g_alg.base_identify_threshold, p.identify_far_threshold, 4);
    memcpy(g_alg.base_update_threshold, p.update_far_threshold, 4);

    fp_algo_param& a = g_alg.algo_param;
    // Starts from a fresh record so that no setting of an earlier algInit survives in a field not
    // assigned below.
    a = fp_algo_param{};
    a.enrolnum = static_cast<uint8_t>(p.enrolNum);
    a.max_sub_num = p.max_templates;
    a.multitemplate_size = p.max_templates_size;
    memcpy(a.identify_threshold, p.identify_far_threshold, 4);
    memcpy(a.update_threshold, p.update_far_threshold, 4);
    alg_log("line:%d,alg_select=%d,enrolNum=%d,max_templates=%d,max_templates_size=%d,g_template_num=%d", __LINE__,
            p.alg_select, p.enrolNum, p.max_templates, p.max_templates_size, p.g_template_num);
}

// The buffers one algInit owns, apart from the pool, in allocation order.
enum InitBuffer { kImageMask, kExpandedImage, kDetailCommon, kDetailEnroll, kDetailAuth, kIndexRegister, kInitBuffers };
// One slot per InitBuffer value, so that a partly filled set can be released by one loop.
struct InitBuffers {
    void* slot[kInitBuffers];
};

// Accepts a partly filled set, because free ignores null. Clearing each slot makes a second call
// on the same set harmless.
void free_init_buffers(InitBuffers* b)
{
    for (void*& p : b->slot) {
        free(p);
        p = nullptr;
    }
}

// On failure the buffers already obtained stay in *b and the later slots are null; the caller must
// pass the set to free_init_buffers.
bool allocate_init_buffers(InitBuffers* b, size_t image_bytes, size_t template_num)
{
    // The rows must stand in the order of InitBuffer, since the same index picks the request here
    // and the slot it fills.
    const struct {
        size_t bytes;
        int zero;
        const char* failure;
    } wanted[kInitBuffers] = {
        {image_bytes, 0, "line:%d,mask malloc fail"},
        {image_bytes, 0, "line:%d,expend_image malloc fail"},
        {kDetailCommonBytes, 1, "line:%d,g_out_detail_common malloc fail"},
        {kDetailEnrollBytes, 1, "line:%d,g_out_detail_enroll malloc fail"},
        {kDetailAuthBytes, 1, "line:%d,g_out_detail_auth malloc fail"},
        {template_num * sizeof(int32_t), 1, "line:%d,index_register malloc fail"},
    };
    *b = InitBuffers{};
    for (int i = 0; i < kInitBuffers; ++i) {
        b->slot[i] = alg_heap_alloc(wanted[i].bytes, wanted[i].zero);
        if (!b->slot[i]) {
            alg_log(wanted[i].failure, __LINE__);
            return false;
        }
    }
    return true;
}

// The pool was set up over pool_buffer, so it is reset before that memory goes. The null pointer
// left behind is what makes the next set_up create a pool again.
void release_pool(void)
{
    mem_pool_reset();
    free(g_alg.pool_buffer);
    g_alg.pool_buffer = nullptr;
    g_alg.pool_buffer_size = 0;
}

// Creates the pool over a new heap buffer of g_template_num MiB and runs
// vx_fpalg_init on it: false with nothing held on failure.
bool create_pool(void)
{
    // The largest allowed value, 2047, gives 2146435072 bytes; 2048 would be 2^31 and no longer
    // fit. The default of 6 gives 6291456.
    const int32_t size = g_alg.param.g_template_num << 20; // within int32: checked by algInit
    g_alg.pool_buffer = static_cast<uint8_t*>(alg_heap_alloc(static_cast<size_t>(size), 0));
    if (!g_alg.pool_buffer)
        return false;
    g_alg.pool_buffer_size = size;
    if (vx_fpalg_init(g_alg.expand_rows, g_alg.expand_cols, g_alg.param.alg_select, g_alg.pool_buffer, size,
                      &g_alg.algo_param) != 0) {
        alg_log("line: %d, func: %s, vx_fpalg_init malloc err", __LINE__, __func__);
        release_pool();
        return false;
    }
    return true;
}

// Takes the parameters over and sets the algorithm state up: 0, or -1 after
// giving back what this call allocated (the other fields may then hold new
// values: algInit puts the previous state back).
int32_t set_up(const alg_param* param)
{
    // Comes first because the checks below read g_alg.param, where a g_template_num of 0 has
    // already become 6.
    take_parameters(param);

    const int32_t select = g_alg.param.alg_select;
    // Must precede the table lookup, which uses select - 1 as its index.
    if (select < 1 || select > 4) {
        alg_log("line: %d, algInit, alg_select err", __LINE__);
        return -1;
    }
    // The pool is g_template_num MiB in an int32 size.
    const int32_t template_num = g_alg.param.g_template_num;
    if (template_num < 0 || template_num > kMaxTemplateNum)
        return -1;
    g_alg.expand_rows = kExpandSizes[select - 1].rows;
    g_alg.expand_cols = kExpandSizes[select - 1].cols;
    // With a pool already present vx_fpalg_init is not run again, so this call is what hands a
    // repeated algInit's new settings on.
    vx_set_parameter(&g_alg.algo_param);

    // Remembers who made the pool: a later failure may release it only if this call created it. An
    // existing pool is kept at its present size, whatever g_template_num says now.
    const bool pool_created = !g_alg.pool_buffer;
    if (pool_created && !create_pool())
        return -1;

    // The new set is complete before the old one is touched, so running out of memory leaves the
    // previous buffers valid for algInit to restore.
    InitBuffers fresh;
    if (!allocate_init_buffers(&fresh, static_cast<size_t>(g_alg.expand_rows) * g_alg.expand_cols,
                               static_cast<size_t>(template_num))) {
        free_init_buffers(&fresh);
        if (pool_created)
            release_pool();
        return -1;
    }
    // A repeated algInit replaces the buffers of the previous one.
    InitBuffers previous = {{g_alg.image_mask, g_alg.expanded_image, g_alg.g_out_detail_common,
                             g_alg.g_out_detail_enroll, g_alg.g_out_detail_auth, g_alg.index_register}};
    // No step after this point can fail, which is what permits giving up the old buffers here. On
    // a first algInit the slots are null and nothing is freed.
    free_init_buffers(&previous);
    g_alg.image_mask = static_cast<uint8_t*>(fresh.slot[kImageMask]);
    g_alg.expanded_image = static_cast<uint8_t*>(fresh.slot[kExpandedImage]);
    g_alg.g_out_detail_common = static_cast<uint8_t*>(fresh.slot[kDetailCommon]);
    g_alg.g_out_detail_enroll = static_cast<uint8_t*>(fresh.slot[kDetailEnroll]);
    g_alg.g_out_detail_auth = static_cast<uint8_t*>(fresh.slot[kDetailAuth]);
    g_alg.index_register = static_cast<int32_t*>(fresh.slot[kIndexRegister]);

    // Runs last because it writes through the new common block and reads the parameters in their
    // final form.
    alg_fill_common_detail();
    return 0;
}

} // namespace

// An installed clock_ms takes precedence; otherwise the time is counted from tick 0. EnrolFinish
// stamps enroll_finished_ms with it, so times to be compared must come from the same source.
int64_t alg_now_ms(void)
{
    if (g_alg.clock_ms)
        return g_alg.clock_ms();
    return static_cast<int64_t>(pt_elapsed_ms(0, pt_get_tick()));
}

// The offsets are a fixed layout for the readers of getAuthDetail: 32 four-byte fields, the last
// at 124, fill kDetailCommonBytes (128) exactly. Another field needs a larger block, and moving
// one changes what callers read.
void alg_fill_common_detail(void)
{
    uint8_t* b = g_alg.g_out_detail_common;
    if (!b)
        return;
    const alg_param& p = g_alg.param;
    // Quality comes before coverage here, the reverse of the `out` pair that EnrolAddImage builds.
    put_i32(b, 0, g_alg.last_quality);
    put_i32(b, 4, g_alg.last_coverage);
    put_i32(b, 8, p.enrolNum);
    put_i32(b, 12, p.max_templates_size);
    // The four threshold bytes are copied in array order, not converted as one integer.
    memcpy(b + 16, p.identify_far_threshold, 4);
    memcpy(b + 20, p.update_far_threshold, 4);
    put_i32(b, 24, p.max_templates);
    put_i32(b, 28, p.enroll_quality_low);
    put_i32(b, 32, p.enroll_coverage_low);
    put_i32(b, 36, p.enroll_quality_threshold);
    put_i32(b, 40, p.enroll_coverage_threshold);
    put_i32(b, 44, p.quality_threshold);
    put_i32(b, 48, p.coverage_threshold);
    put_i32(b, 52, g_alg.skin_threshold);
    put_i32(b, 56, g_alg.artificial_threshold);
    put_i32(b, 60, p.g_samearea_dist);
    put_i32(b, 64, p.g_check_samearea_start);
    put_i32(b, 68, p.g_check_samearea_OnOff);
    put_i32(b, 72, p.g_samearea_check_once_num);
    put_i32(b, 76, p.g_samearea_check_num_total);
    put_i32(b, 80, static_cast<int32_t>(p.g_samearea_check_mask));
    put_i32(b, 84, p.g_dy_fast);
    put_i32(b, 88, g_alg.g_segment);
    put_i32(b, 92, p.alg_select);
    put_i32(b, 96, g_alg.g_water_finger_detect);
    put_i32(b, 100, p.g_shake_coe);
    put_i32(b, 104, p.g_noise_coe);
    put_i32(b, 108, p.g_gray_prec);
    put_i32(b, 112, p.g_water_detect_threshold);
    put_i32(b, 116, g_alg.g_enroll_artificial_enable);
    put_i32(b, 120, p.successive_reject_limit);
    put_i32(b, 124, p.total_reject_limit);
}

// Replaces the whole table, so an entry left out of the initialiser would become null. It needs no
// earlier algInit.
DLLVXMATCHER_API void getIalgorithm(Ialgorithm* table)
{
    if (!table)
        return;
    *table = Ialgorithm{
        .EnrolStart = EnrolStart,
        .EnrolAddImage = EnrolAddImage,
        .EnrolGetTemplate = VornexEnrolGetTemplate,
        .EnrolFinish = EnrolFinish,
        .IdentifyImage = VornexIdentifyImage,
        .UpdateTemplate = VornexUpdateTemplate,
        .TemplateGetPackedSize = TemplateGetPackedSize,
        .TemplatePack = VornexTemplatePack,
        .TemplateUnPack = VornexTemplateUnPack,
        .TemplateDelete = TemplateDelete,
        .imageQualityJudge = imageQualityJudge,
    };
}

// Besides returning the decimal number, it stores the version word in g_alg.version_word.
DLLVXMATCHER_API int32_t getIalgorithmVersion(void)
{
    int32_t word = 0;
    int32_t number = vx_alg_version(&word);
    g_alg.version_word = static_cast<uint32_t>(word);
    return number;
}

DLLVXMATCHER_API const char* getIalgorithmVersionStr(int32_t* length)
{
    const char* text = nullptr;
    int32_t size = 0;
    vx_alg_version_str(&text, &size);
    if (length)
        *length = size;
    return text;
}

DLLVXMATCHER_API int32_t getIalgorithmInterfaceVersion(void) { return kInterfaceVersion; }

// The text is a writable static copy, renewed on each call and shared by all callers, who must not
// free it. The length counts the terminating zero: 22.
DLLVXMATCHER_API char* getIalgorithmInterfaceVersionStr(int32_t* length)
{
    static char text[sizeof kInterfaceVersionText];
    memcpy(text, kInterfaceVersionText, sizeof text);
    if (length)
        *length = static_cast<int32_t>(sizeof text);
    return text;
}

DLLVXMATCHER_API int32_t algInit(alg_param* param)
{
    // Runs before the snapshot is taken, so the version word stays set even when the call is
    // refused.
    getIalgorithmVersion();
    if (!param)
        return -1;
    // A refused call leaves the previous configuration in force: the state is
    // put back whole. The buffers this call took are given back by then, and
    // those of the previous call were never touched.
    const AlgState before = g_alg;
    if (set_up(param) != 0) {
        // The snapshot holds the buffer pointers, not their contents. A failing step added to
        // set_up after the old buffers are freed would make this line restore dangling pointers.
        g_alg = before;
        return -1;
    }
    return 0;
}

// Finger objects should be deleted before this call: once their pool is torn down,
// vx_delete_template answers 2 and leaves them alone.
DLLVXMATCHER_API void algDeInit(void) { alg_state_free_buffers(); }

DLLVXMATCHER_API int32_t getAuthDetail(uint8_t* buffer, int32_t length)
{
    // Before algInit (or after algDeInit) there are no detail blocks to copy.
    if (!buffer || length <= 0 || !g_alg.g_out_detail_common)
        return -1;
    // The first byte of the output buffer is also the request: 0 for the identification block, 1
    // for the enrollment block, other values for the common block alone. It has to be read before
    // the buffer is cleared.
    const uint8_t type = buffer[0];
    memset(buffer, 0, static_cast<size_t>(length));

    const uint8_t* extra = nullptr;
    int32_t extra_bytes = 0;
    if (type == 0) {
        extra = g_alg.g_out_detail_auth;
        extra_bytes = kDetailAuthBytes;
    } else if (type == 1) {
        extra = g_alg.g_out_detail_enroll;
        extra_bytes = kDetailEnrollBytes;
    }
    // 128 + 44 = 172 bytes for type 0, 128 + 36 = 164 for type 1, otherwise 128.
    const int32_t needed = kDetailCommonBytes + extra_bytes;
    // By now the buffer is zeroed, its type byte included, so a caller retrying with more room
    // must set the type again. The detail blocks are still intact.
    if (length < needed) {
        alg_log("line: %d, func: %s, len %d > length %d.", __LINE__, __func__, needed, length);
        return -1;
    }
    memcpy(buffer, g_alg.g_out_detail_common, kDetailCommonBytes);
    if (extra)
        memcpy(buffer + kDetailCommonBytes, extra, static_cast<size_t>(extra_bytes));
    // A successful read consumes both blocks, whichever was asked for: fetching the enrollment
    // details also discards the identification ones. The common block stays.
    memset(g_alg.g_out_detail_enroll, 0, kDetailEnrollBytes);
    memset(g_alg.g_out_detail_auth, 0, kDetailAuthBytes);
    return needed;
}
