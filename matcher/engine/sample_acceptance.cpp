// Sample acceptance: the frame policy (fusion, choice of the best frame, or
// one image per frame for a five-frame identification), line removal and
// the image gate (quality, coverage, liveness) in front of every enrollment
// step and identification.
#include <cstdio>
#include <cstring>

#include "common/trace.h"
#include "engine/matcher_record.h"
#include "engine/quality_judge.h"
#include "liveness/liveness.h"

namespace {

constexpr int32_t kDenoiseThreshold = 50000; // both thresholds of the frames' denoise
constexpr int32_t kSpoofDetailFlag = 0xA00000;
// Caps the slots split_frames fills. identifyImages walks indices 0 to 4 of a split sample, so the
// two must agree.
constexpr int kMaxSlots = 5;

// Coverage first, then quality, as the frame-choice event lists them.
struct frame_quality {
    int32_t coverage;
    int32_t quality;
};

// Logs the figures held in the record, so m->quality and m->coverage must already belong to the
// image being reported. Only the score is passed in.
void log_image_quality(const matcher_vx* m, const char* result, int32_t spoof_score)
{
    record_event(m, __func__,
                 "Engine\r\n\r\nEventData:{\r\n\tEventID: 4505,\r\n\tReusult : %s,\r\n\tQuality : %d,\r\n\tCoverage : "
                 "%d,\r\n\tSpoof score : %d\r\n}\r\n",
                 result, m->quality, m->coverage, spoof_score);
}

// Line removal, the quality and coverage gate and the liveness score on slot
// s; frame `frame` of the sample receives the slot's pixels of a spoof.
// Every sensor type is judged: the identification and enrollment steps work
// on what the judge leaves in the algorithm state, and a sample that was
// never judged must not pass on an earlier sample's quality and coverage.
int32_t do_image_process(matcher_vx* m, int s, SampleImage* sample, int frame, int32_t* spoof_score)
{
    vx_image& slot = m->images[s];
    // Runs ahead of the judge and the liveness score, which both read the same slot buffer. Its
    // return value is only traced and does not stop the sample.
    const int32_t removed = RemoveLine(slot.pixels, slot.width, slot.height);
    TRACE(TRACE_INFO, "remove_line_ret =%d", removed);
    // Cleared first so that a judge that fails before writing its outputs leaves 0 and 0 for the
    // gate, not the figures of an earlier frame.
    m->quality = 0;
    m->coverage = 0;
    // The judge takes rows before columns, so height comes first here, while RemoveLine and
    // anti_spoof_cnn take the width first.
    const int32_t judged = m->algorithm.imageQualityJudge(slot.pixels, slot.height, slot.width, slot.dpi, slot.dpi,
                                                          &m->quality, &m->coverage);
    // With no finger found, a quality figure would describe background, so it is reported as 0.
    if (m->coverage == kFingerJudgeNoFinger)
        m->quality = 0;
    TRACE(TRACE_INFO, "qualityscore = %d, cover area=%d", m->quality, m->coverage);
    // Copied out before the gate, so the caller also sees the figures of a refused sample.
    sample->quality = m->quality;
    sample->coverage = m->coverage;
    // The limits differ at the boundary: a quality equal to kGateQuality passes, a coverage equal
    // to kGateCoverage does not. A non-zero verdict refuses the image even when both figures pass,
    // for example JUDGE_SATURATED_OR_DARK. run_enroll_run repeats the two limits on the same
    // fields.
    if (m->quality < kGateQuality || m->coverage <= kGateCoverage || judged != 0) {
        TRACE(TRACE_INFO, "Return poor quality, bad capture");
        // The liveness score has not been computed yet, so this logs the 0 that both callers start
        // with.
        log_image_quality(m, "BAD image", *spoof_score);
        return ST_BAD_CAPTURE;
    }
    TRACE(TRACE_INFO, "qualityscore = %d, cover area=%d, st=%d", m->quality, m->coverage, judged);
    anti_spoof_cnn(slot.pixels, slot.width, slot.height, spoof_score);
    TRACE(TRACE_INFO, "Antispoof score: %d", *spoof_score);
    // Only a negative score is a spoof; 0 passes.
    if (*spoof_score < 0) {
        log_image_quality(m, "Spoof image", *spoof_score);
        memcpy(sample->frames + static_cast<size_t>(frame) * slot.width * slot.height, slot.pixels,
               static_cast<size_t>(slot.width) * slot.height);
        return ST_SPOOF;
    }
    return 0;
}

// Returns 0 only when frame 0 of the sample has been replaced by the fused image. Both callers
// treat every other result, including -1 for a failed allocation, as "not fused" and go on with
// the separate frames.
int32_t fusion_to_one(matcher_vx* m, SampleImage* sample)
{
    m->fused = 0;
    const int w = sample->width, h = sample->height, n = sample->number_of_buffers;
    const size_t frame_bytes = static_cast<size_t>(w) * h;
    auto* fusion_buf = static_cast<uint8_t*>(pt_malloc(static_cast<uint32_t>(frame_bytes)));
    if (!fusion_buf) {
        TRACE(TRACE_ERROR, "fusion_buf is NULL");
        return -1;
    }
    // The denoise is given the sample's own frames, not a copy, so a later choice or split works
    // on what it leaves there, even when no fusion follows.
    for (int i = 0; i < n; ++i) {
        const int denoised = AntiNoise(sample->frames + i * frame_bytes, w, h, kDenoiseThreshold, kDenoiseThreshold);
        TRACE(TRACE_INFO, "anti_noise_ret is %d", denoised);
    }
    const int32_t result = Multi_Frame_Average(fusion_buf, sample->frames, n, w, h);
    TRACE(TRACE_INFO, "Multi_Frame_Average = %d", result);
    if (result == 0) {
        m->fused = 1;
        memcpy(sample->frames, fusion_buf, frame_bytes);
        TRACE(TRACE_INFO, "Fusion succesffully");
    } else if (result == 1) {
        TRACE(TRACE_INFO, "No need fusion, image quality is good enough");
    } else if (result == 2) {
        TRACE(TRACE_INFO, "Should be dealt with each frame");
    } else {
        TRACE(TRACE_ERROR, "Failed to fusion");
    }
    pt_free(fusion_buf);
    return result;
}

void log_image_selection(const matcher_vx* m, int n, const frame_quality* q, int chosen)
{
    char list[128] = "";
    for (int i = 0; i < n; ++i) {
        char entry[32];
        snprintf(entry, sizeof entry, "\t           [%d, %d] %s\r\n", q[i].coverage, q[i].quality,
                 i + 1 < n ? "," : "");
        const size_t used = strlen(list);
        // Each append is bounded by the room left, so a long list is cut short and stays
        // terminated.
        snprintf(list + used, sizeof list - used, "%s", entry);
    }
    char summary[128];
    snprintf(summary, sizeof summary, "[coverage, quality][%d] = {\r\n%s                }", n, list);
    int k = chosen;
    if (chosen < 0) {
        // The frame reported when none passed: frame 0, or a later one of the
        // same coverage with a higher quality.
        k = 0;
        // With (coverage, quality) of (40, 20), (60, 50), (40, 30), k moves from 0 to 2 and the
        // event names image_03: frame 1 is passed over because its coverage differs from frame
        // 0's.
        for (int i = 1; i < n; ++i)
            if (q[i].coverage == q[k].coverage && q[i].quality > q[k].quality)
                k = i;
    }
    record_event(m, __func__,
                 "Image Selection\r\n\r\nEventData:{\r\n\tSelected index: image_%02d (%d, %d),\r\n\tFrom : %s\r\n}\r\n",
                 k + 1, q[k].coverage, q[k].quality, summary);
    if (chosen < 0) {
        pt_sleep(15);
        // Written out here because log_image_quality would print m->quality and m->coverage, which
        // are still 0: the selection judges into q.
        record_event(m, __func__,
                     "Engine\r\n\r\nEventData:{\r\n\tEventID: 4505,\r\n\tReusult : %s,\r\n\tQuality : %d,\r\n\tCoverage "
                     ": %d,\r\n\tSpoof score : %d\r\n}\r\n",
                     "BAD image", q[k].quality, q[k].coverage, 0);
    }
}

// On success the image to use is in frame 0, fused or chosen, which is where
// run_accept_sample_data takes it from.
int32_t select_image(matcher_vx* m, SampleImage* sample)
{
    const int n = sample->number_of_buffers;
    if (fusion_to_one(m, sample) == 0) {
        TRACE(TRACE_ERROR, "successfully to call fusion_to_one, MERGE ONE!");
        record_event(m, __func__, "%d images fusion to one image", n);
        return 0;
    }
    auto* q = static_cast<frame_quality*>(pt_malloc(static_cast<uint32_t>(n * sizeof(frame_quality))));
    if (!q) {
        TRACE(TRACE_ERROR, "Invalid argument quality_set");
        return -2;
    }
    const size_t frame_bytes = static_cast<size_t>(sample->width) * sample->height;
    int chosen = -1;
    // Each call replaces the image the judge leaves in the algorithm state, so after this loop the
    // state belongs to the last frame. do_image_process judges the chosen frame again and puts
    // that right.
    for (int i = 0; i < n; ++i) {
        q[i] = {0, 0};
        const int32_t judged = m->algorithm.imageQualityJudge(
            sample->frames + i * frame_bytes, sample->height, sample->width, sample->horizontal_resolution,
            sample->vertical_resolution, &q[i].quality, &q[i].coverage);
        if (judged != 0) {
            TRACE(TRACE_INFO, "q_ret != Good, = %d", judged);
            if (q[i].coverage == kFingerJudgeNoFinger)
                q[i].quality = 0;
            continue;
        }
        // Coverage decides, quality breaks a tie, and the earlier frame wins a full tie. For (70,
        // 40), (80, 30), (80, 35) chosen goes 0, 1, 2.
        if (chosen < 0 || q[i].coverage > q[chosen].coverage ||
            (q[i].coverage == q[chosen].coverage && q[i].quality > q[chosen].quality))
            chosen = i;
    }
    log_image_selection(m, n, q, chosen);
    int32_t result = 0;
    if (chosen < 0) {
        TRACE(TRACE_ERROR, "No image has been selected");
        sample->quality = q[0].quality;
        sample->coverage = q[0].coverage;
        result = ST_BAD_CAPTURE;
    } else {
        TRACE(TRACE_INFO, "selected_index is %d", chosen);
        // Frame 0 needs no copy, and a later frame starts at least frame_bytes further on, so the
        // memcpy ranges never overlap.
        if (chosen != 0)
            memcpy(sample->frames, sample->frames + chosen * frame_bytes, frame_bytes);
    }
    pt_free(q);
    return result;
}

// One image per frame for a five-frame identification that was not fused.
// Every frame is gated; a frame that fails the gate leaves its slot empty,
// so that identify compares only gated images. Fails when none of the
// compared slots (0, 2 and 4) holds one.
int32_t split_frames(matcher_vx* m, SampleImage* sample)
{
    // Makes run_identify walk five slots and run_enroll_run refuse the sample. On failure the
    // caller resets it and frees the slots already filled.
    m->poa = 1;
    TRACE(TRACE_INFO, "pt_image->number_of_buffers = %d", sample->number_of_buffers);
    const int n = sample->number_of_buffers < kMaxSlots ? sample->number_of_buffers : kMaxSlots;
    for (int i = 0; i < n; ++i) {
        if (alloc_vx_image(m, i, sample, i) != 0) {
            TRACE(TRACE_ERROR, "failed to allocate memory buffer");
            return kRecordNoMemory;
        }
        m->images[i].mode = 0;
        int32_t spoof_score = 0;
        if (do_image_process(m, i, sample, i, &spoof_score) != 0) {
            pt_free(m->images[i].pixels);
            // The null pointer marks the slot as empty for the check below and for identifyImages,
            // and keeps the freed buffer from being used again.
            m->images[i].pixels = nullptr;
        }
    }
    // Only even slots count because identifyImages steps by 2: if just frames 1 and 3 pass, there
    // is nothing to compare and the sample is refused.
    for (int i = 0; i < n; i += 2)
        if (m->images[i].pixels)
            return 0;
    return ST_BAD_CAPTURE;
}

int32_t create_poa_images(matcher_vx* m, SampleImage* sample)
{
    m->poa = 0;
    if (sample->number_of_buffers == 1) {
        trace_log(TRACE_INFO, __LINE__, "select_one_image", "Only 1 buffer");
        return 0;
    }
    // Enrollment needs a single image, and so does a three-frame sample; only a five-frame
    // identification can reach split_frames.
    if (m->purpose != kPurposeIdentify || sample->number_of_buffers == 3)
        return select_image(m, sample);
    if (fusion_to_one(m, sample) == 0) {
        TRACE(TRACE_ERROR, "successfully to call fusion_to_one, MERGE ONE!");
        return 0;
    }
    return split_frames(m, sample);
}

// The sample's claims checked before any pixel is read: 1, 3 or 5 frames of
// a non-zero size that the data holds.
bool sample_is_sound(const SampleImage* sample)
{
    if (!sample || !sample->frames)
        return false;
    const uint8_t n = sample->number_of_buffers;
    if (n != 1 && n != 3 && n != 5) {
        TRACE(TRACE_ERROR, "Invalid argument number_of_buffers %u", n);
        return false;
    }
    // The cast widens the product before multiplying: in 32 bits, 65537 x 65536 x 1 would wrap to
    // 65536 and could pass for a small sample.
    const uint64_t needed = static_cast<uint64_t>(sample->width) * sample->height * n;
    if (needed == 0 || needed > sample->data_size) {
        TRACE(TRACE_ERROR, "Invalid argument data_size %u for %u x %u x %u", sample->data_size, sample->width,
              sample->height, n);
        return false;
    }
    return true;
}

} // namespace

int32_t run_accept_sample_data(matcher_vx* m, uint8_t /*impression_type*/, SampleImage* sample, uint32_t purpose,
                               int32_t* reject_detail)
{
    constexpr char trace_tag[] = "accept_sample_data";
    int32_t ignored_detail = 0;
    int32_t* detail = reject_detail ? reject_detail : &ignored_detail;
    // Counts every sample offered during an enrollment, refused ones included, unlike
    // samples_accepted.
    if (m->enrollment) {
        ++m->sample_counter;
        TRACE_AS(trace_tag, TRACE_INFO, "ENROLLMENT General samples is ========================== %d",
                 m->sample_counter);
    } else {
        m->sample_counter = 0;
    }
    m->quality = 0;
    m->coverage = 0;
    m->purpose = static_cast<uint8_t>(purpose);
    TRACE_AS(trace_tag, TRACE_INFO, "Purpose 0x%x", m->purpose);
    // Done before the sample is checked, so a refused sample cannot leave the previous one's
    // images to be enrolled or identified.
    free_image_buffers(m);
    if (!sample_is_sound(sample)) {
        m->poa = 0;
        *detail = kRejectPoorQuality;
        return ST_BAD_CAPTURE;
    }
    m->capture_time = sample->capture_time;
    const int32_t policy = create_poa_images(m, sample);
    if (policy != 0) {
        TRACE_AS(trace_tag, TRACE_ERROR, "Can't select a good image successfully");
        free_image_buffers(m);
        m->poa = 0;
        *detail = kRejectPoorQuality;
        return ST_BAD_CAPTURE;
    }
    // The split slots have each been through do_image_process already, so the single-image path
    // below is skipped.
    if (m->poa == 1 && m->purpose == kPurposeIdentify) {
        TRACE_AS(trace_tag, TRACE_ERROR, "It's in POA status");
        return 0;
    }
    m->poa = 0;
    // Frame 0 now holds the only, the fused or the chosen frame.
    if (alloc_vx_image(m, 0, sample, 0) != 0) {
        *detail = kRejectPoorQuality;
        return ST_BAD_CAPTURE;
    }
    const vx_image& slot = m->images[0];
    trace_log(TRACE_INFO, __LINE__, "dump_image_info", "row = %d, col =%d, row_dpi=%d, col_dpi=%d", slot.height,
              slot.width, slot.dpi, slot.dpi);
    int32_t spoof_score = 0;
    const int32_t result = do_image_process(m, 0, sample, 0, &spoof_score);
    if (result == 0) {
        // Hands the processed pixels back to the caller in frame 0.
        memcpy(sample->frames, slot.pixels, static_cast<size_t>(slot.width) * slot.height);
        return 0;
    }
    *detail = result == ST_SPOOF ? (spoof_score | kSpoofDetailFlag) : kRejectPoorQuality;
    // After a spoof, m->quality and m->coverage still hold passing values; it is the empty slot 0
    // that makes run_enroll_run refuse the step.
    free_image_buffers(m);
    return result;
}
