// The matcher record: its creation with the default parameters, its release,
// the version and sample-count slots, and the helpers its operations share.
#include "engine/matcher_record.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "common/trace.h"

namespace {

// Event texts are at most a few hundred characters.
constexpr size_t kEventTextBytes = 1024;

// The algorithm state is one per process, shared by every record (one per
// biometric unit): the first record initialises it, the last one to go
// deinitialises it, so that a unit that goes does not tear the state down
// under another. Records are made and released on the service's threads of
// different units, hence the lock.
std::mutex g_records_lock;
uint32_t g_records_sharing_algorithm = 0;

int32_t share_algorithm(matcher_vx* m)
{
    std::lock_guard<std::mutex> held(g_records_lock);
    const int32_t status = g_records_sharing_algorithm == 0 ? algInit(&m->param) : 0;
    if (status == 0)
        ++g_records_sharing_algorithm;
    return status;
}

void leave_algorithm(void)
{
    std::lock_guard<std::mutex> held(g_records_lock);
    if (g_records_sharing_algorithm > 0 && --g_records_sharing_algorithm == 0)
        algDeInit();
}

const char* get_version(void)
{
    int32_t length = 0;
    getIalgorithmVersion();
    getIalgorithmVersionStr(&length);
    getIalgorithmInterfaceVersion();
    return getIalgorithmInterfaceVersionStr(&length);
}

uint8_t get_enroll_sample_count(void) { return kRecordEnrollSamples; }

void abort_enrollment(matcher_vx* m)
{
    if (m && m->enrollment)
        m->finish_enrollment(m);
}

void release_matcher(matcher_vx* m)
{
    if (m) {
        free_image_buffers(m);
        m->abort_enrollment(m);
        // What post_identify would have freed: the unpacked candidates (before
        // algDeInit takes their pool) and the updated packed template.
        post_identify(m);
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

void fill_slots(matcher_vx* m)
{
    m->get_version = get_version;
    m->accept_sample_data = accept_sample_data;
    m->start_enrollment = start_enrollment;
    m->enroll_run = enroll_run;
    m->commit_enrollment = commit_enrollment;
    m->finish_enrollment = finish_enrollment;
    m->query_enrollment_status = query_enrollment_status;
    m->get_enroll_sample_count = get_enroll_sample_count;
    m->identify = identify;
    m->get_updated_template = get_updated_template;
    m->post_identify = post_identify;
    m->abort_enrollment = abort_enrollment;
    m->release_matcher = release_matcher;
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
    trace_register();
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
    const char* version = get_version();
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
