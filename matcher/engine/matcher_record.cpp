// The matcher record: its creation with the default parameters, its release,
// the version and sample-count slots, and the helpers its operations share.
#include "engine/matcher_record.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "base/trace_guids.h"
#include "common/trace.h"

namespace {

// Event texts are at most a few hundred characters.
constexpr size_t kEventTextBytes = 1024;

// The algorithm state is one per process, shared by every record (one per
// biometric unit): the first record initialises it, the last one to go
// deinitialises it, so that a unit that goes does not tear the state down
// under another. Units call on threads of their own, and a unit's template
// update on one more, so every operation of every record runs under this
// lock (recursive: release and abort call other operations).
std::recursive_mutex g_algorithm_lock;
using Held = std::lock_guard<std::recursive_mutex>;
uint32_t g_records_sharing_algorithm = 0;
// Enrollment and identification work on the image the quality judge left in
// the algorithm state, not on the record's own: the record whose sample the
// judge saw last. Another record's image is judged again before it is used.
const matcher_vx* g_judged_for = nullptr;
// The record with the open enrollment: its counters live in the algorithm
// state, so the process holds one enrollment at a time.
const matcher_vx* g_enrolling = nullptr;

int32_t share_algorithm(matcher_vx* m)
{
    Held held(g_algorithm_lock);
    const int32_t status = g_records_sharing_algorithm == 0 ? algInit(&m->param) : 0;
    if (status == 0)
        ++g_records_sharing_algorithm;
    return status;
}

void leave_algorithm(void)
{
    Held held(g_algorithm_lock);
    if (g_records_sharing_algorithm > 0 && --g_records_sharing_algorithm == 0)
        algDeInit();
}

// Makes the judged image the record's own slot 0 again when another record's
// sample was judged since. A split sample is judged slot by slot as it is
// compared, and a record without an image has nothing to restore.
void judge_own_image(matcher_vx* m)
{
    vx_image& slot = m->images[0];
    if (g_judged_for == m || m->poa == 1 || !slot.pixels)
        return;
    int32_t quality = 0, coverage = 0;
    m->algorithm.imageQualityJudge(slot.pixels, slot.height, slot.width, slot.dpi, slot.dpi, &quality, &coverage);
    g_judged_for = m;
}

const char* run_get_version(void)
{
    int32_t length = 0;
    getIalgorithmVersion();
    getIalgorithmVersionStr(&length);
    getIalgorithmInterfaceVersion();
    return getIalgorithmInterfaceVersionStr(&length);
}

uint8_t run_get_enroll_sample_count(void) { return kRecordEnrollSamples; }

void run_abort_enrollment(matcher_vx* m)
{
    if (m && m->enrollment)
        m->finish_enrollment(m);
}

void run_release_matcher(matcher_vx* m)
{
    if (m) {
        Held held(g_algorithm_lock);
        free_image_buffers(m);
        m->abort_enrollment(m);
        // What post_identify would have freed: the unpacked candidates (before
        // algDeInit takes their pool) and the updated packed template.
        run_post_identify(m);
        if (g_judged_for == m)
            g_judged_for = nullptr;
        if (m->alg_ready)
            leave_algorithm();
        pt_free(m);
    }
    trace_unregister();
}

void set_default_parameters(alg_param* p)
{
    static const uint8_t identify[4] = {30, 90, 100, 0};
    static const uint8_t update[4] = {20, 96, 0, 0};
    p->alg_select = 1;
    p->enrolNum = 12;
    p->max_templates = 60;
    p->max_templates_size = 600000;
    memcpy(p->identify_far_threshold, identify, sizeof identify);
    memcpy(p->update_far_threshold, update, sizeof update);
    p->enroll_quality_threshold = 20;
    p->enroll_coverage_threshold = 75;
    p->quality_threshold = 19;
    p->coverage_threshold = 70;
    p->reserved1[0] = 30;
    p->reserved1[1] = 90;
    p->g_samearea_dist = 43;
    p->g_check_samearea_OnOff = 3;
    p->g_check_samearea_start = 5;
    p->g_samearea_check_once_num = 2;
    p->g_samearea_check_num_total = 8;
    p->g_dy_fast = 62;
    p->g_water_detect_threshold = 40;
    p->g_samearea_check_mask = 0;
    p->g_template_num = 100;
}

// The slots that take the algorithm lock: locked_x fills slot `x` and calls
// run_x, the operation of that slot (matcher_record.h).
int32_t locked_accept_sample_data(matcher_vx* m, uint8_t impression_type, SampleImage* sample, uint32_t purpose,
                                  int32_t* reject_detail)
{
    Held held(g_algorithm_lock);
    const int32_t status = run_accept_sample_data(m, impression_type, sample, purpose, reject_detail);
    // Whatever the outcome, the judge saw this record's frames last (or the
    // record kept no image to compare).
    g_judged_for = m;
    return status;
}

int32_t locked_start_enrollment(matcher_vx* m)
{
    Held held(g_algorithm_lock);
    if (g_enrolling && g_enrolling != m) {
        TRACE(TRACE_ERROR, "another unit's enrollment is open");
        return kRecordEnrollmentOpen;
    }
    const int32_t status = run_start_enrollment(m);
    if (status == 0)
        g_enrolling = m;
    return status;
}

int32_t locked_enroll_run(matcher_vx* m, int32_t* reject_detail, uint8_t* coverage)
{
    Held held(g_algorithm_lock);
    judge_own_image(m);
    return run_enroll_run(m, reject_detail, coverage);
}

int32_t locked_commit_enrollment(matcher_vx* m, void* context, commit_store_cb store)
{
    Held held(g_algorithm_lock);
    return run_commit_enrollment(m, context, store);
}

int32_t locked_finish_enrollment(matcher_vx* m)
{
    Held held(g_algorithm_lock);
    const int32_t status = run_finish_enrollment(m);
    if (g_enrolling == m)
        g_enrolling = nullptr;
    return status;
}

int32_t locked_query_enrollment_status(matcher_vx* m, uint8_t* done, int32_t* remaining, int32_t* progress,
                                       uint8_t* samples)
{
    Held held(g_algorithm_lock);
    return run_query_enrollment_status(m, done, remaining, progress, samples);
}

int32_t locked_identify(matcher_vx* m, uint16_t count, uint8_t retry, void* storage, stor_cb* callbacks,
                        int32_t* matched_index, int32_t* decision)
{
    Held held(g_algorithm_lock);
    judge_own_image(m);
    return run_identify(m, count, retry, storage, callbacks, matched_index, decision);
}

int32_t locked_get_updated_template(matcher_vx* m, void* unused, packed_template** packed, int32_t* size)
{
    Held held(g_algorithm_lock);
    return run_get_updated_template(m, unused, packed, size);
}

void locked_post_identify(matcher_vx* m)
{
    Held held(g_algorithm_lock);
    run_post_identify(m);
}

void fill_slots(matcher_vx* m)
{
    m->get_version = run_get_version;
    m->accept_sample_data = locked_accept_sample_data;
    m->start_enrollment = locked_start_enrollment;
    m->enroll_run = locked_enroll_run;
    m->commit_enrollment = locked_commit_enrollment;
    m->finish_enrollment = locked_finish_enrollment;
    m->query_enrollment_status = locked_query_enrollment_status;
    m->get_enroll_sample_count = run_get_enroll_sample_count;
    m->identify = locked_identify;
    m->get_updated_template = locked_get_updated_template;
    m->post_identify = locked_post_identify;
    m->abort_enrollment = run_abort_enrollment;
    m->release_matcher = run_release_matcher;
}

} // namespace

void record_event(const matcher_vx* m, const char* tag, const char* format, ...)
{
    if (!m->event_log) {
        trace_log(TRACE_ERROR, __LINE__, tag, "Eventlog_EL_INF is not implemented");
        return;
    }
    // The function is printf-style; the text is formatted here once so that
    // no argument list has to be handed on.
    char text[kEventTextBytes];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    m->event_log(4, "%s", text);
}

void free_image_buffers(matcher_vx* m)
{
    for (vx_image& slot : m->images) {
        pt_free(slot.pixels);
        slot.pixels = nullptr;
    }
}

int32_t alloc_vx_image(matcher_vx* m, int s, const SampleImage* sample, int frame)
{
    vx_image& slot = m->images[s];
    slot.width = static_cast<int16_t>(sample->width);
    slot.height = static_cast<int16_t>(sample->height);
    slot.dpi = static_cast<int16_t>(sample->horizontal_resolution);
    slot.bits = 8;
    const uint32_t size = static_cast<uint32_t>(sample->width) * sample->height;
    if (size == 0) {
        TRACE(TRACE_ERROR, "Invalid argument image_size");
        return -1;
    }
    pt_free(slot.pixels);
    slot.pixels = static_cast<uint8_t*>(pt_malloc(size));
    if (!slot.pixels) {
        TRACE(TRACE_INFO, "failed to allocate memory buffer");
        return -1;
    }
    memcpy(slot.pixels, sample->frames + static_cast<size_t>(frame) * size, size);
    return 0;
}

DLLVXMATCHER_API matcher_vx* new_matcher_vx(uint8_t sensor_type, const timing_cb* timing, event_log_cb* event_log)
{
    trace_register(&g_matcher_trace_provider);
    auto* m = static_cast<matcher_vx*>(pt_malloc(sizeof(matcher_vx)));
    if (!m) {
        trace_log(TRACE_ERROR, __LINE__, "new_matcher_vx", "Invalid argument matcher_vx");
        return nullptr;
    }
    memset(m, 0, sizeof *m);
    m->sensor_type = sensor_type;
    if (timing)
        m->timing = *timing;
    fill_slots(m);
    const char* version = run_get_version();
    getIalgorithm(&m->algorithm);
    set_default_parameters(&m->param);
    trace_log(TRACE_INFO, __LINE__, "vx_init", "version is %s", version);
    const int32_t status = share_algorithm(m);
    trace_log(TRACE_VERBOSE, __LINE__, "vx_init", " <-- 0X%08X", static_cast<unsigned>(status));
    if (status == 0) {
        m->alg_ready = 1;
        if (event_log)
            m->event_log = *event_log;
        return m;
    }
    free_image_buffers(m);
    m->abort_enrollment(m);
    pt_free(m);
    trace_unregister();
    return nullptr;
}

DLLVXMATCHER_API int32_t check_packed_template(const packed_template* packed, uint64_t size)
{
    Held held(g_algorithm_lock);
    if (g_records_sharing_algorithm == 0)
        return -1;
    if (!packed || size < kPackedTemplateHeaderBytes || size > INT32_MAX)
        return 2;
    const uint32_t length = static_cast<uint32_t>(packed->length[0]) | static_cast<uint32_t>(packed->length[1]) << 8 |
                            static_cast<uint32_t>(packed->length[2]) << 16 |
                            static_cast<uint32_t>(packed->length[3]) << 24;
    if (uint64_t{length} + 4 != size)
        return 2;
    Ialgorithm algorithm;
    getIalgorithm(&algorithm);
    fpObject* object = nullptr;
    // TemplateUnPack only reads its input.
    const int32_t status =
        algorithm.TemplateUnPack(const_cast<packed_template*>(packed), static_cast<int32_t>(size), &object);
    if (status == 0)
        algorithm.TemplateDelete(object);
    return status;
}
