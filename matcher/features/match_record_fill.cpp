// The match record of an attempt: everything the decision reads about the
// aligned pair.
#include "base/alg_log.h"
#include "base/stage_tap.h"
#include "features/binary_similarity.h"
#include "features/overlap_orientation_stats.h"
#include "features/pair_match.h"

// Share of the frame's pixels that stay inside it under the transform: 2500 uncovered pixels of a
// 100 x 100 frame give 0.75. The area is the divisor, so the frame must not be empty.
float frame_overlap(const ImgData* frame, const float* transform)
{
    const int32_t area = frame->height * frame->width;
    return static_cast<float>(area - count_uncovered_pixels(frame->height, frame->width, transform)) /
           static_cast<float>(area);
}

// Returns 3 before anything is written to the record when the similarity step fails, and 0 once
// the record is filled.
int32_t fill_match_record(const pair_match_input* in, const float* transform, const pair_counts* counts,
                          MatchFeatureVector* v)
{
    int32_t rot = -1, phi = -1, mag = 1;
    transform_params(transform, &rot, &phi, &mag);
    BinarySimilarity b{};
    if (image_binary_similarityilarity(in->probe, in->enrolled, transform, 1, in->binary->height, in->binary->width, 0,
                                       &b.src, &b.en, &b.blk, &b.pnoverlp, counts->num_re, &b.Wi, &b.Lhs,
                                       in->source->data) != 0) {
        alg_log("line:%d,func:%s, image_binary_similarity return err", __LINE__, __func__);
        return 3;
    }
    // The tap below is given the address of the first field and a length of 6, so the struct must
    // remain exactly six 32-bit values; adding a field stops the build here.
    static_assert(sizeof(BinarySimilarity) == 6 * sizeof(int32_t));
    stage_tap_values("pair.binary_similarity", &b.src, 6);
    v->match_count = counts->num1;
    v->rematch_count = counts->num_re;
    // The same consensus count also goes into match_count and num1, just as num_re fills both
    // rematch_count and numRe. Keep the copies equal when changing either one.
    v->consensus_count = counts->num1;
    v->score = counts->score;
    v->overlap = frame_overlap(in->binary, transform);
    v->fs = in->probe->quality;
    v->ft = in->enrolled->quality;
    // Both counts are converted before dividing to keep the fraction: 6 shared of 8 gives 0.75. A
    // finite ratio needs num1 above 0.
    v->shared_ratio = static_cast<float>(counts->shared) / static_cast<float>(counts->num1);
    v->src = b.src;
    v->blk = b.blk;
    v->pnoverlp = b.pnoverlp;
    v->num1 = counts->num1;
    v->numRe = counts->num_re;
    v->en = b.en;
    v->Wi = b.Wi;
    v->Lhs = b.Lhs;
    v->rot = rot;
    v->mag = mag;
    v->phi = phi;
    // Both densities use the overlap from the similarity call above, so they can only be computed
    // after it succeeded.
    v->simin = match_overlap_density(counts->num1, b.pnoverlp);
    v->simre = match_overlap_density(counts->num_re, b.pnoverlp);
    // The orientation statistics depend on nothing the decision changes, so
    // the record is complete here; the decision's 34-input check reads them.
    overlap_orientation_stats(transform, in->probe, in->enrolled, in->source, v);
    // The cast drops the fraction, so a spread of 12.9 is stored as 12.
    v->ori_fold_sd =
        static_cast<int32_t>(orientation_fold_spread(in->probe, in->source->height, in->source->width, transform));
    return 0;
}
