// The record's identification operations: the stored records fetched
// through the caller's storage callbacks and unpacked, the accepted image
// (or each gated per-frame image) compared with them, then the matched
// template's update and the release of what identification left.
#include <cstdio>
#include <cstring>

#include "base/result_codes.h"
#include "common/trace.h"
#include "engine/matcher_record.h"

namespace {

// candidate_count and the index handed to get_cur_rec are one byte wide.
constexpr uint16_t kMaxRecordsByIndex = 255;
// Sizes no packed template can have: shorter than its two words, or beyond
// the 32-bit size TemplateUnPack takes.
constexpr uint64_t kMaxRecordBytes = 0x7FFFFFFF;

struct identify_outputs {
    int32_t coverage;
    int32_t quality;
};

void log_identification(const matcher_vx* m, bool matched, double compare_ms, int32_t candidates, int32_t retry)
{
    record_event(m, "log_identification",
                 "Engine\r\n\r\nEventData:{\r\n\tEventID: 4505,\r\n\tMessage : [Identify]\r\n\tReusult : "
                 "%s,\r\n\tCaptureTime : %d ms,\r\n\tCompareTime : %f ms,\r\n\tCompareCount : %d,\r\n\tQuality : "
                 "%d,\r\n\tCoverage : %d,\r\n\tFusion : %s,\r\n\tRetryCount: %d\r\n}\r\n",
                 matched ? "Matched" : "NotMatched", static_cast<int>(m->capture_time), compare_ms, candidates,
                 m->quality, m->coverage, m->fused ? "YES" : "NO", retry);
}

// The largest record count the record and the algorithm can hold.
uint16_t record_limit(const matcher_vx* m)
{
    const int32_t configured = m->param.g_template_num;
    return configured < kMaxRecordsByIndex ? static_cast<uint16_t>(configured) : kMaxRecordsByIndex;
}

// A fetched record's claimed size against its own length word.
bool record_size_fits(const packed_template* data, uint64_t size)
{
    if (size < kPackedTemplateHeaderBytes || size > kMaxRecordBytes)
        return false;
    const uint32_t length = static_cast<uint32_t>(data->length[0]) | static_cast<uint32_t>(data->length[1]) << 8 |
                            static_cast<uint32_t>(data->length[2]) << 16 |
                            static_cast<uint32_t>(data->length[3]) << 24;
    return static_cast<uint64_t>(length) + 4 <= size;
}

// Reads up to `count` records into m->candidates: 0 with *read records, or
// the failed fetch's or unpack's status (nothing held then).
int32_t read_records(matcher_vx* m, uint16_t count, void* storage, const stor_cb* cb, int32_t* read)
{
    int32_t i = 0;
    while (i < count) {
        packed_template* data = nullptr;
        uint64_t size = 0;
        int32_t st = cb->get_cur_rec(storage, static_cast<uint8_t>(i), &data, &size);
        TRACE(TRACE_INFO, "GetRecordCount (loop)::0x%08x, cur_data = %p, cur_data_size=%zu", static_cast<unsigned>(st),
              static_cast<void*>(data), static_cast<size_t>(size));
        if (st != 0 || !data || size == 0) {
            TRACE(TRACE_ERROR, "st = 0x%x", static_cast<unsigned>(st));
            free_last_candidates(m, i);
            *read = 0;
            return st;
        }
        if (!record_size_fits(data, size)) {
            TRACE(TRACE_ERROR, "record %d: size %zu does not hold its template", i, static_cast<size_t>(size));
            free_last_candidates(m, i);
            return 2;
        }
        TRACE(TRACE_INFO, "call templateUnPack");
        st = m->algorithm.TemplateUnPack(data, static_cast<int32_t>(size), &m->candidates[i]);
        TRACE(TRACE_INFO, "templateUnPack st = %d, tpl = %p", st, static_cast<void*>(m->candidates[i]));
        if (st != 0) {
            free_last_candidates(m, i);
            return st;
        }
        ++i;
        if (cb->next_rec(storage) != 0)
            break;
    }
    *read = i;
    return 0;
}

// Compares slot 0, or the gated slots 0, 2 and 4 of a split sample, until
// one matches: the status of the last IdentifyImage, -1 when none ran.
int32_t identifyImages(matcher_vx* m, int32_t n, int32_t c, uint8_t retry, int32_t* decision,
                       int32_t* matched_index, identify_outputs* out)
{
    const int32_t step = n == 5 ? 2 : 1;
    TRACE(TRACE_INFO, "interval %d, imag_num %d", step, n);
    if (n <= 0)
        return -1;
    int32_t status = -1, attempt = 0;
    for (int32_t i = 0; i < n; i += step) {
        vx_image& slot = m->images[i];
        if (!slot.pixels)
            continue; // a frame the gate refused
        TRACE(TRACE_INFO, "Compare i = %d", i);
        const uint64_t start = pt_get_tick();
        if (n == 5) {
            // IdentifyImage compares the image the judge left last: judge this
            // slot's own (already gated) image again so that each comparison
            // is of its own frame.
            m->algorithm.imageQualityJudge(slot.pixels, slot.height, slot.width, slot.dpi, slot.dpi, &m->quality,
                                           &m->coverage);
        }
        slot.mode = 0;
        int32_t flags = 0;
        status = m->algorithm.IdentifyImage(&slot, m->candidates, c, &flags, matched_index, &out->coverage,
                                            &out->quality);
        *decision = flags & 1;
        const double ms = pt_elapsed_ms(start, pt_get_tick());
        if (m->timing.report) {
            char label[64];
            if (*decision)
                snprintf(label, sizeof label, "identify(MATCH:[%d])", *matched_index);
            else
                snprintf(label, sizeof label, "identify(NOT MATCH)");
            m->timing.report(m->timing.context, label, ms);
        }
        log_identification(m, *decision != 0, ms, c, n == 5 ? attempt : retry);
        if (n == 5)
            ++attempt;
        if (*decision) {
            TRACE(TRACE_INFO, "Identify Matched!!!!");
            break;
        }
    }
    return status;
}

} // namespace

void free_last_candidates(matcher_vx* m, int32_t count)
{
    if (m->candidates) {
        for (int32_t i = 0; i < count; ++i)
            m->algorithm.TemplateDelete(m->candidates[i]);
        pt_free(m->candidates);
    }
    m->candidates = nullptr;
    m->candidate_count = 0;
}

int32_t run_identify(matcher_vx* m, uint16_t count, uint8_t retry, void* storage, stor_cb* callbacks,
                     int32_t* matched_index, int32_t* decision)
{
    constexpr char trace_tag[] = "identify";
    TRACE_ENTRY_AS(trace_tag);
    int32_t status = -2;
    int32_t read = 0;
    identify_outputs out{0, 0};
    if (!decision || !matched_index) {
        TRACE_AS(trace_tag, TRACE_ERROR, "Invalid argument decision");
        goto done;
    }
    *decision = 0;
    free_last_candidates(m, m->candidate_count);
    if (count > record_limit(m)) {
        TRACE_AS(trace_tag, TRACE_ERROR, "Invalid argument count %u (at most %u)", count, record_limit(m));
        goto done;
    }
    if (count > 0 && (!callbacks || !callbacks->get_cur_rec || !callbacks->next_rec)) {
        TRACE_AS(trace_tag, TRACE_ERROR, "Invalid argument stor_cb");
        goto done;
    }
    m->candidates = static_cast<fpObject**>(pt_malloc(static_cast<uint32_t>((count ? count : 1) * sizeof(fpObject*))));
    if (!m->candidates)
        goto done;
    memset(m->candidates, 0, (count ? count : 1) * sizeof(fpObject*));
    status = count ? read_records(m, count, storage, callbacks, &read) : 0;
    if (status != 0) {
        TRACE_AS(trace_tag, TRACE_ERROR, "Failed to call stor_cb->get_cur_rec or templateUnPack");
        goto done;
    }
    TRACE_AS(trace_tag, TRACE_INFO, "records_read =%d", read);
    {
        const int32_t images = m->poa == 1 ? 5 : 1;
        TRACE_AS(trace_tag, TRACE_INFO, "identify_img_num =%d", images);
        status = identifyImages(m, images, read, retry, decision, matched_index, &out);
    }
    TRACE_AS(trace_tag, TRACE_INFO, "identifyImage return st = %d", status);
    TRACE_AS(trace_tag, TRACE_INFO, "decision = %d", *decision);
    TRACE_AS(trace_tag, TRACE_INFO, "quailty =%d, coverage = %d", out.quality, out.coverage);
    m->candidate_count = static_cast<uint8_t>(m->candidates ? read : 0);
    if (*decision) {
        m->matched_index = static_cast<uint8_t>(*matched_index);
        const bool held = m->candidates && *matched_index >= 0 && *matched_index < read;
        TRACE_AS(trace_tag, TRACE_INFO, "match tpl =%p",
                 held ? static_cast<void*>(m->candidates[*matched_index]) : nullptr);
    }
    TRACE_AS(trace_tag, TRACE_INFO, "Dicision =%d, matched index = %d", *decision, *matched_index);
done:
    // The accepted image (or the split sample's images) stays until
    // post_identify or the next sample: a caller with more records than one
    // call takes identifies the same sample against each batch of them.
    TRACE_EXIT_AS(trace_tag, status);
    return status;
}

int32_t run_get_updated_template(matcher_vx* m, void* /*unused*/, packed_template** packed, int32_t* size)
{
    constexpr char trace_tag[] = "get_updated_template";
    TRACE_AS(trace_tag, TRACE_INFO, "call UpdateTemplate start --");
    uint8_t updated = 0;
    fpObject** entry =
        m->candidates && m->matched_index < m->candidate_count ? &m->candidates[m->matched_index] : nullptr;
    const int32_t st = entry ? m->algorithm.UpdateTemplate(entry, 1, &updated) : -1;
    TRACE_AS(trace_tag, TRACE_INFO, "call UpdateTemplate end   --");
    TRACE_AS(trace_tag, TRACE_INFO, "is_tpl_updated =%d, st= %d", updated, st);
    if (st == kAlgNoMemory) {
        // The matched template stays as it was; nothing is handed out.
        TRACE_AS(trace_tag, TRACE_ERROR, "UpdateTemplate ran out of memory: the template is kept");
        return kRecordNoMemory;
    }
    if (!updated || !packed || !size) {
        TRACE_AS(trace_tag, TRACE_INFO, "No templates updated");
        return kRecordNotUpdated;
    }
    TRACE_AS(trace_tag, TRACE_INFO, "call templateGetPackedSize start --");
    *size = m->algorithm.TemplateGetPackedSize(*entry);
    TRACE_AS(trace_tag, TRACE_INFO, "call templateGetPackedSize end   --");
    TRACE_AS(trace_tag, TRACE_INFO, "after updated, packed size is %d", *size);
    if (*size <= 0)
        return ST_NO_RESULTS;
    pt_free(m->updated_packed);
    m->updated_packed = static_cast<uint8_t*>(pt_malloc(static_cast<uint32_t>(*size)));
    if (!m->updated_packed)
        return kRecordNoMemory;
    TRACE_AS(trace_tag, TRACE_INFO, "call templatePack start --");
    const int32_t status = m->algorithm.TemplatePack(*entry, reinterpret_cast<packed_template*>(m->updated_packed));
    TRACE_AS(trace_tag, TRACE_INFO, "call templatePack end   --");
    *packed = reinterpret_cast<packed_template*>(m->updated_packed);
    return status;
}

void run_post_identify(matcher_vx* m)
{
    constexpr char trace_tag[] = "post_identify";
    TRACE_AS(trace_tag, TRACE_VERBOSE, " -->");
    free_last_candidates(m, m->candidate_count);
    if (m->updated_packed) {
        trace_log(TRACE_INFO, __LINE__, "free_updated_packed_buf", "free upadted_packed_buf");
        pt_free(m->updated_packed);
        m->updated_packed = nullptr;
    }
    free_image_buffers(m);
    m->poa = 0;
    TRACE_AS(trace_tag, TRACE_VERBOSE, "return <--");
}
