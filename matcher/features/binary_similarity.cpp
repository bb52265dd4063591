// Binary-image similarity of an aligned pair: three passes of threshold,
// warp and confusion counts against the enrolled view's stored masks.
#include <cstring>

#include "base/alg_log.h"
#include "base/numeric.h"
#include "features/binary_similarity.h"
#include "vx_memory/vx_memory.h"

namespace {

constexpr int32_t kBrightThreshold = 200; // c = 0
constexpr int32_t kDarkThreshold = 55;    // c != 0
constexpr uint8_t kOutside = 255;
// Q9 entries are kept within +-2^24 (a scale or shift of 32768): the
// inverse warp's 64-bit products then cannot overflow.
constexpr int64_t kMaxQ9 = int64_t{1} << 24;

// Scales by 512 and drops the fraction: 1.0 becomes 512 and 0.7071 becomes 362. The clamp comes
// after the truncation and keeps the sign, so an oversized entry ends at 2^24 or -2^24.
int32_t to_q9(float v)
{
    int64_t q = math_trunc_i32(static_cast<double>(v * 512.0f));
    return static_cast<int32_t>(q > kMaxQ9 ? kMaxQ9 : (q < -kMaxQ9 ? -kMaxQ9 : q));
}

// T in Q9, translations halved for the half-size frame.
void build_q9(const float* t, int32_t* q)
{
    // Only the first six entries of the matrix are used, so its last row plays no part in the
    // warp.
    for (int k = 0; k < 6; ++k)
        q[k] = to_q9(t[k]);
    // Halving both frames leaves the linear entries unchanged, but shifts must halve too: 10
    // full-size pixels are 5120, which becomes 2560, or 5 half-size pixels. The division truncates
    // toward zero, so 5 gives 3 and -5 gives -2.
    q[2] = (q[2] + 1) / 2;
    q[5] = (q[5] + 1) / 2;
}

// B = 255 where the probe frame does not cover the window, else 1 where the
// warped probe lies on its coarse foreground (Q <= 1) and is brighter than
// the threshold, else 0.
void binarise_warped(WarpWindow* w, const uint8_t* warped_coarse, int32_t threshold)
{
    // Works in place: the grey levels are lost here, so a threshold derived from them must be
    // computed before this call. The comparison is strict, so at threshold 200 a level of 200
    // gives 0 and 201 gives 1.
    int32_t n = w->width * w->height;
    for (int32_t p = 0; p < n; ++p) {
        if (w->valid[p] == kOutside)
            w->image[p] = kOutside;
        else
            w->image[p] = warped_coarse[p] <= 1 && w->image[p] > threshold ? 1 : 0;
    }
}

// Confusion counts of the enrolled mask E against the binarised window B,
// over pixels on both coarse foregrounds; returns N.
int32_t image_similarity_mask(const SimilarityContext* ctx, const uint8_t* e, const WarpWindow* w, int32_t k[4])
{
    // Adds to k without clearing it, so the caller passes zeroed counts.
    int32_t n = 0;
    // The window may reach past the bottom or right of the enrolled frame, so the loops are cut
    // there. The top and left are not cut, so x0 and y0 must not be negative.
    int32_t rows = ctx->rows - w->y0 < w->height ? ctx->rows - w->y0 : w->height;
    int32_t cols = ctx->cols - w->x0 < w->width ? ctx->cols - w->x0 : w->width;
    for (int32_t i = 0; i < rows; ++i) {
        for (int32_t j = 0; j < cols; ++j) {
            int32_t at = (w->y0 + i) * ctx->cols + (w->x0 + j);
            int32_t local = i * w->width + j;
            uint8_t ev = e[at];
            uint8_t fv = w->image[local];
            if (ev > 1 || fv > 1 || !ctx->enrolled_coarse[at] || !ctx->warped_coarse[local])
                continue;
            // The index puts both 0 in k[0], only the enrolled pixel 1 in k[1], only the probe
            // pixel 1 in k[2] and both 1 in k[3]. The test above has already skipped the outside
            // value 255, which would index far beyond k.
            ++k[ev + 2 * fv];
            ++n;
        }
    }
    return n;
}

// Owns the buffers that outlive a single pass; the context holds plain copies of the coarse mask
// pointers. There is no destructor, so every path after the allocations has to reach release().
struct CallBuffers {
    uint8_t* work = nullptr;
    uint8_t* probe_coarse = nullptr;
    uint8_t* enrolled_coarse = nullptr;
    uint8_t* warped_coarse = nullptr;
    void release()
    {
        VX_FREE(work);
        VX_FREE(probe_coarse);
        VX_FREE(enrolled_coarse);
        VX_FREE(warped_coarse);
    }
};

} // namespace

int32_t mask_agreement(const int32_t k[4])
{
    // s leaves out the pixels that are 1 in both, so a is the share of both-0 pixels among the
    // rest, in 1/256. For k = {600, 100, 100, 200}, s is 800 and a is 192; r is 51, so nothing is
    // taken off. At r = 14 the deduction is 3 and at r = 0 it is 10, so empty counts give -10.
    int32_t s = k[0] + k[1] + k[2];
    int32_t t = s + k[3];
    int32_t a = s <= 0 ? 0 : (k[0] * 256 + s / 2) / (s + 1);
    int32_t r = (k[3] * 256 + t / 2) / (t + 1);
    // Few pixels 1 in both: less to agree on, so the agreement counts less.
    if (r <= 14)
        a = a - ((15 - r) >> 1) - 3;
    return a;
}

int32_t overlap_score(int32_t t, int32_t area, int32_t k0, int32_t k3, SimilarityContext* ctx)
{
    // Without common pixels there is nothing to divide by; raw_score keeps its previous value.
    if (t == 0)
        return 3;
    // The bonus grows with the overlap. With offsets 3 and 2 it is 41 above half the area and runs
    // from 21 up to 40 below it: t = 2000 of area 8000 adds 9 + 19 + 2 = 30. The lower branch
    // cannot divide by zero, since t is at least 1 and at most half there.
    int32_t half = area / 2;
    int32_t s;
    if (t > half)
        s = (k0 * 256 + t / 2) / t + ctx->offset1 + 38;
    else
        s = (k0 * 256 + t / 2) / (t + 1) + (19 * t) / half + 19 + ctx->offset2;
    ctx->raw_score = s;
    // g measures the pixels that are 1 in both, so agreement on zeros alone is not enough. For k3
    // = 150 and t = 2000, g is 19 + 3 = 22, which passes only with a pass-1 share above 50, more
    // than 8 rematches or s above 230; otherwise the score drops by 128.
    int32_t g = (k3 * 256 + t / 2) / t + ctx->offset3;
    int32_t e = ctx->share;
    int32_t re = ctx->rematch_count;
    bool keep = g > 23 || (g > 18 && e > 62) || (g > 19 && e > 50) || (g > 17 && e > 40 && re > 7) ||
                (g > 17 && re > 8) || (g > 16 && s > 230);
    return keep ? s : s - 128;
}

int32_t image_binary_similarity(SimilarityContext* ctx, int32_t first_pass, int32_t* score, int32_t* overlap,
                                int32_t* agreement, const uint8_t* image, int32_t adaptive, int32_t c)
{
    int32_t rows = ctx->rows;
    int32_t cols = ctx->cols;
    int32_t area = rows * cols;
    uint8_t* enrolled = static_cast<uint8_t*>(VX_MALLOC(static_cast<uint32_t>(area)));
    uint8_t* half = static_cast<uint8_t*>(VX_MALLOC(static_cast<uint32_t>(area)));
    // Zeroed and declared before the first goto, so the exit label finds defined pointers even
    // when no warp has run.
    WarpWindow window{};
    int32_t ret = 3;
    if (!enrolled || !half) {
        alg_log("line:%d,func:%s,malloc fail,narea=%d", __LINE__, __func__, area);
        goto exit;
    }
    unpack_bits(ctx->enrolled_mask, area, enrolled);
    // Pixel (2i, 2j) of the full image, read with the row stride 2 * cols
    // (the full width for the even widths of the expanded images).
    for (int32_t i = 0; i < rows; ++i)
        for (int32_t j = 0; j < cols; ++j)
            half[i * cols + j] = image[2 * i * (2 * cols) + 2 * j];

    // Only the first pass warps the coarse mask. Later passes reuse ctx->warped_coarse, which fits
    // their window because the transform and frame stay the same throughout the call.
    ret = warp2image(ctx, half, first_pass ? ctx->probe_coarse : nullptr, &ctx->warped_coarse, &window);
    if (ret != 0) {
        alg_log("line:%d,func:%s,ret=%d", __LINE__, __func__, ret);
        ret = 3;
        goto exit;
    }
    {
        int32_t threshold = c == 0 ? kBrightThreshold : kDarkThreshold;
        // Replaces the fixed threshold whatever c is, and has to read the window while it still
        // holds grey levels.
        if (adaptive)
            threshold = quantile_threshold_window(window.image, ctx->warped_coarse, window.width * window.height, 0);
        binarise_warped(&window, ctx->warped_coarse, threshold);

        int32_t k[4] = {};
        int32_t n = image_similarity_mask(ctx, enrolled, &window, k);
        int32_t t = k[0] + k[1] + k[2] + k[3];
        if (overlap)
            *overlap = (n * 256 + area / 2) / area;
        *agreement = mask_agreement(k);
        // Set once, by the first pass, and before overlap_score reads it. Counts of 100, 100 and
        // 200 in k[1], k[2] and k[3] give 51200 / 401 = 127.
        if (ctx->share < 0)
            ctx->share = k[3] * 256 / (k[1] + k[2] + k[3] + 1);
        *score = overlap_score(t, area, k[0], k[3], ctx);
    }
// Success and failure both end here. The warped coarse mask is not released, because the following
// passes and the caller still need it.
exit:
    VX_FREE(window.image);
    VX_FREE(window.valid);
    VX_FREE(enrolled);
    VX_FREE(half);
    return ret;
}

int32_t image_binary_similarityilarity(const sub_template* probe, const sub_template* enrolled, const float* transform,
                                       int32_t, int32_t rows, int32_t cols, int32_t margin, int32_t* src,
                                       int32_t* en, int32_t* blk, int32_t* pnoverlp, int32_t rematch_count,
                                       int32_t* Wi, int32_t* Lhs, const uint8_t* pixels)
{
    SimilarityContext ctx{};
    ctx.rows = rows >> 1;
    ctx.cols = cols >> 1;
    ctx.margin = margin;
    // The negative value tells the first pass to compute the share; the result is never negative,
    // so later passes leave it alone.
    ctx.share = -1;
    ctx.rematch_count = rematch_count;
    ctx.offset1 = 3;
    ctx.offset2 = 2;
    ctx.offset3 = 3;
    build_q9(transform, ctx.transform);

    // The masks hold one bit per half-size pixel in a fixed slot.
    if (ctx.rows <= 0 || ctx.cols <= 0 || ctx.rows * ctx.cols > kMaskSlotBytes * 8) {
        alg_log("line:%d,func:%s,malloc fail,rows=%d,cols=%d", __LINE__, __func__, rows, cols);
        return 3;
    }
    int32_t area = ctx.rows * ctx.cols;
    CallBuffers buffers;
    buffers.probe_coarse = static_cast<uint8_t*>(VX_MALLOC(static_cast<uint32_t>(area)));
    buffers.enrolled_coarse = static_cast<uint8_t*>(VX_MALLOC(static_cast<uint32_t>(area)));
    buffers.work = static_cast<uint8_t*>(VX_MALLOC(static_cast<uint32_t>(rows * cols)));
    int32_t ret = 3;
    int32_t blk2 = 0, en_value = 0;
    if (!buffers.probe_coarse || !buffers.enrolled_coarse || !buffers.work) {
        alg_log("line:%d,func:%s,malloc fail,rows=%d,cols=%d", __LINE__, __func__, rows, cols);
        goto exit;
    }
    if (translate_mask(probe->masks[MASK_COARSE], rows, cols, buffers.probe_coarse) != 0 ||
        translate_mask(enrolled->masks[MASK_COARSE], rows, cols, buffers.enrolled_coarse) != 0)
        goto exit;
    ctx.probe_coarse = buffers.probe_coarse;
    ctx.enrolled_coarse = buffers.enrolled_coarse;
    memcpy(buffers.work, pixels, static_cast<size_t>(rows) * static_cast<size_t>(cols));

    ctx.probe_mask = probe->masks[MASK_BRIGHT];
    ctx.enrolled_mask = enrolled->masks[MASK_BRIGHT];
    ret = image_binary_similarity(&ctx, 1, src, pnoverlp, blk, buffers.work, 0, 0);
    // Taken over before ret is tested, so a mask handed out by a failing first pass is still
    // released.
    buffers.warped_coarse = ctx.warped_coarse;
    if (ret != 0)
        goto exit;
    ctx.probe_mask = probe->masks[MASK_ADAPTIVE];
    ctx.enrolled_mask = enrolled->masks[MASK_ADAPTIVE];
    // The score goes to a local, so *en stays untouched if this pass or the next one fails.
    ret = image_binary_similarity(&ctx, 0, &en_value, nullptr, &blk2, buffers.work, 1, 0);
    if (ret != 0)
        goto exit;
    ctx.probe_mask = probe->masks[MASK_DARK];
    ctx.enrolled_mask = enrolled->masks[MASK_DARK];
    ret = image_binary_similarity(&ctx, 0, Wi, nullptr, Lhs, buffers.work, 0, 1);
    if (ret != 0)
        goto exit;
    *en = en_value;
    if (blk2 > *blk)
        *blk = blk2;
exit:
    buffers.release();
    return ret;
}
