// The record's enrollment operations: open, one gated sample per step with
// progress and the position hints for repeated areas, commit through the
// caller's store, close.
#include <cstring>

#include "common/trace.h"
#include "engine/interface_ops.h"
#include "engine/matcher_record.h"

namespace {

// Where to move the finger after a repeat of an enrolled area, in turn: too
// far right, too high, too far left, too low.
constexpr int32_t duplicate_hints[4] = {4, 1, 3, 2};
constexpr uint8_t kDuplicatesPerHint = 2;

void next_hint(matcher_vx* m) { m->hint_index = static_cast<uint8_t>((m->hint_index + 1) % 4); }

void log_enrollment(const matcher_vx* m, const char* result)
{
    record_event(m, __func__,
                 "Engine\r\n\r\nEventData:{\r\n\tEventID: 4505,\r\n\tMessage : [Enroll],\r\n\tReusult : "
                 "%s,\r\n\tProgress: %d%%, \r\n\tCaptureTime : %d,\r\n\tQuality : %d,\r\n\tCoverage : %d,\r\n\tFusion "
                 ": %s}\r\n",
                 result, m->progress, static_cast<int>(m->capture_time), m->quality, m->coverage,
                 m->fused ? "YES" : "NO");
}

// The step's result from EnrolAddImage's r, with the hint bookkeeping.
int32_t enroll_result(matcher_vx* m, int32_t r, int32_t* detail, uint8_t* coverage, const char** word)
{
    if (r < 0) {
        *detail = kRejectPoorQuality;
        *word = "failed";
        return -1;
    }
    if (r == 0) {
        TRACE(TRACE_INFO, "=============================================> DUPLICATED ");
        *detail = duplicate_hints[m->hint_index];
        if (++m->dup_count >= kDuplicatesPerHint) {
            m->dup_count = 0;
            next_hint(m);
        }
        *word = "Duplicated";
        return kRecordSameArea;
    }
    m->progress = static_cast<uint8_t>(r > 100 ? 100 : r);
    if (m->dup_count != 0) {
        next_hint(m);
        m->dup_count = 0;
    }
    ++m->samples_accepted;
    if (coverage)
        *coverage = static_cast<uint8_t>(m->coverage);
    *word = "Success";
    if (r >= 100) {
        TRACE(TRACE_INFO, "=============================================> FINISH ENROLLMENT");
        return 0;
    }
    TRACE(TRACE_INFO, "=============================================> ST_MORE_DATA");
    return ST_MORE_DATA;
}

// Overwrites a buffer that held a template in the clear before it goes back
// to the heap; the volatile stores are not optimised away.
void wipe(void* buffer, size_t bytes)
{
    volatile uint8_t* p = static_cast<volatile uint8_t*>(buffer);
    for (size_t i = 0; i < bytes; ++i)
        p[i] = 0;
}

} // namespace

int32_t run_start_enrollment(matcher_vx* m)
{
    constexpr char trace_tag[] = "start_enrollment";
    TRACE_ENTRY_AS(trace_tag);
    int32_t result = kRecordEnrollmentOpen;
    if (!m->enrollment) {
        m->enrollment = m->algorithm.EnrolStart();
        m->dup_count = 0;
        m->hint_index = 0;
        m->samples_accepted = 0;
        m->progress = 0;
        result = m->enrollment ? 0 : kRecordNoMemory;
    }
    TRACE_EXIT_AS(trace_tag, result);
    return result;
}

int32_t run_enroll_run(matcher_vx* m, int32_t* reject_detail, uint8_t* coverage)
{
    constexpr char trace_tag[] = "enroll_run";
    TRACE_ENTRY_AS(trace_tag);
    int32_t ignored_detail = 0;
    int32_t* detail = reject_detail ? reject_detail : &ignored_detail;
    *detail = 0;
    TRACE_AS(trace_tag, TRACE_INFO, "coverage = %d, quality = %d", m->coverage, m->quality);
    int32_t result = ST_BAD_CAPTURE;
    if (!m->enrollment) {
        TRACE_AS(trace_tag, TRACE_ERROR, "Invalid argument enrollment");
        *detail = kRejectPoorQuality;
        result = -1;
    } else if (m->quality < kGateQuality || m->coverage <= kGateCoverage || !m->images[0].pixels || m->poa) {
        // Without slot 0 no sample was accepted since the last step: the
        // algorithm state still holds the image of a sample already used.
        // A sample split for identification is not one image to enroll.
        TRACE_AS(trace_tag, TRACE_INFO, "enrolled image poor quality, bad capture");
        *detail = kRejectPoorQuality;
    } else {
        const uint64_t start = pt_get_tick();
        m->images[0].mode = 1;
        int32_t out_coverage = 0, out_quality = 0;
        const int32_t r = m->algorithm.EnrolAddImage(m->enrollment, &m->images[0], &out_coverage, &out_quality);
        TRACE_AS(trace_tag, TRACE_INFO, "enroll_ret = %d", r);
        if (m->timing.report)
            m->timing.report(m->timing.context, "enroll", pt_elapsed_ms(start, pt_get_tick()));
        const char* word = "failed";
        result = enroll_result(m, r, detail, coverage, &word);
        log_enrollment(m, word);
    }
    // The sample that completes the enrollment stays until the duplicate
    // check has identified it against the stored templates (identify, the
    // next sample, finish_enrollment or the record's release frees it);
    // without it the check had nothing to compare and never found one.
    if (result != 0)
        free_image_buffers(m);
    TRACE_EXIT_AS(trace_tag, result);
    return result;
}

int32_t run_commit_enrollment(matcher_vx* m, void* context, commit_store_cb store)
{
    constexpr char trace_tag[] = "commit_enrollment";
    TRACE_ENTRY_AS(trace_tag);
    fpObject* tpl = nullptr;
    const int32_t got = m->enrollment ? m->algorithm.EnrolGetTemplate(m->enrollment, &tpl) : -1;
    int32_t status = kRecordNoTemplate;
    uint8_t* buffer = nullptr;
    int32_t size = 0;
    if (got != 0 || !tpl) {
        TRACE_AS(trace_tag, TRACE_ERROR, "Invalid argument tpl");
        goto exit;
    }
    TRACE_AS(trace_tag, TRACE_INFO, "enrolGetTemplate return %d", got);
    size = m->algorithm.TemplateGetPackedSize(tpl);
    TRACE_AS(trace_tag, TRACE_INFO, "packed_size = %d", size);
    status = kRecordNoMemory;
    buffer = size > 0 ? static_cast<uint8_t*>(pt_malloc(static_cast<uint32_t>(size))) : nullptr;
    if (!buffer)
        goto release;
    status = m->algorithm.TemplatePack(tpl, reinterpret_cast<packed_template*>(buffer));
    TRACE_AS(trace_tag, TRACE_INFO, "templatePack return st %d", status);
    if (status == 0 && store) {
        // A store that fails is the commit's failure: the template is not in
        // the database.
        const int stored = store(context, reinterpret_cast<packed_template*>(buffer), static_cast<uint32_t>(size));
        if (stored != 0) {
            TRACE_AS(trace_tag, TRACE_ERROR, "store callback failed 0x%08x", static_cast<unsigned>(stored));
            status = stored;
        }
    }
    wipe(buffer, static_cast<size_t>(size));
    pt_free(buffer);
release:
    // A complete enrollment's finger object is deleted here and the handle
    // forgets it, so that a second commit finds no template and EnrolFinish
    // deletes nothing twice; an incomplete one is left to EnrolFinish.
    if (m->samples_accepted >= m->param.enrolNum) {
        m->algorithm.TemplateDelete(tpl);
        m->enrollment->finger = nullptr;
    }
exit:
    TRACE_EXIT_AS(trace_tag, status);
    return status;
}

int32_t run_finish_enrollment(matcher_vx* m)
{
    constexpr char trace_tag[] = "finish_enrollment";
    TRACE_ENTRY_AS(trace_tag);
    if (m->enrollment) {
        TRACE_AS(trace_tag, TRACE_INFO, "Call enrolFinish");
        m->algorithm.EnrolFinish(m->enrollment);
        m->enrollment = nullptr;
        m->sample_counter = 0;
    }
    free_image_buffers(m);
    TRACE_EXIT_AS(trace_tag, 0);
    return 0;
}

int32_t run_query_enrollment_status(matcher_vx* m, uint8_t* done, int32_t* remaining, int32_t* progress,
                                    uint8_t* samples)
{
    constexpr char trace_tag[] = "query_enrollment_status";
    TRACE_ENTRY_AS(trace_tag);
    if (samples)
        *samples = m->samples_accepted;
    if (remaining)
        *remaining = kRecordEnrollSamples - m->samples_accepted;
    if (done)
        *done = m->samples_accepted >= kRecordEnrollSamples ? 1 : 0;
    if (progress)
        *progress = m->progress;
    TRACE_AS(trace_tag, TRACE_INFO, "remaining_samples %d", kRecordEnrollSamples - m->samples_accepted);
    TRACE_EXIT_AS(trace_tag, 0);
    return 0;
}
