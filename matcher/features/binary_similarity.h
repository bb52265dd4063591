// Binary-image similarity of an aligned pair: the probe's grey image warped
// into the enrolled frame at half resolution, thresholded three ways and
// compared with the enrolled view's stored masks of the same kind, inside
// the region where both coarse foreground masks are set. Integer arithmetic
// throughout; transforms in Q9 (1/512).
#pragma once

#include <cstdint>

#include "base/feature_records.h"

// Mask slots of a sub_template used by the passes.
enum { MASK_BRIGHT = 0, MASK_DARK = 1, MASK_ADAPTIVE = 2, MASK_COARSE = 3 };

// State of one call, shared by its three passes.
struct SimilarityContext {
    int32_t rows;     // half-size frame: rows >> 1
    int32_t cols;     // cols >> 1
    int32_t margin;   // warp margin (0 in every use)
    int32_t share;    // pass-1 share of pixels 1 in both among those 1 in either, -1 until pass 1
    int32_t raw_score; // s of the last pass before the final test
    int32_t rematch_count; // numRe of the pair match
    int32_t offset1, offset2, offset3; // 3, 2, 3
    int32_t transform[6]; // Q9, translations at half resolution
    const uint8_t* probe_mask;    // the pass's mask of each side (bit-packed)
    const uint8_t* enrolled_mask;
    uint8_t* probe_coarse;    // coarse masks expanded to rows x cols bytes 0/1; owned by the call
    uint8_t* enrolled_coarse;
    uint8_t* warped_coarse;   // probe_coarse warped on pass 1, window-sized; owned by the call
};

// The six similarity outputs of a pair (see the match record for their use).
struct BinarySimilarity {
    int32_t src;      // score of pass 1 (threshold 200, mask 0)
    int32_t en;       // score of pass 2 (adaptive threshold, mask 2)
    int32_t blk;      // larger agreement of passes 1 and 2
    int32_t pnoverlp; // overlap of pass 1 in 1/256 of the half-size frame
    int32_t Wi;       // score of pass 3 (threshold 55, mask 1)
    int32_t Lhs;      // agreement of pass 3
};

// The whole comparison: 0, or 3 when a buffer cannot be had, the frame is
// too large for the masks, or the transform moves the probe wholly outside
// the enrolled frame. mode 1 (half resolution) and margin 0 are the only
// forms supported. rows x cols is the size of the probe's feature images;
// `pixels` its grey source image. The outputs are written as the passes
// succeed (src, pnoverlp, blk after pass 1; Wi, Lhs after pass 3; en and the
// final blk when all three succeeded).
int32_t image_binary_similarityilarity(const sub_template* probe, const sub_template* enrolled, const float* transform,
                                       int32_t mode, int32_t rows, int32_t cols, int32_t margin, int32_t* src,
                                       int32_t* en, int32_t* blk, int32_t* pnoverlp, int32_t rematch_count,
                                       int32_t* Wi, int32_t* Lhs, const uint8_t* pixels);

// One pass: 0 or 3. `overlap` may be null.
int32_t image_binary_similarity(SimilarityContext* context, int32_t first_pass, int32_t* score, int32_t* overlap,
                                int32_t* agreement, const uint8_t* image, int32_t adaptive, int32_t c);

// Score of a pass from its confusion counts (k0 both 0, k3 both 1, t all).
int32_t overlap_score(int32_t t, int32_t area, int32_t k0, int32_t k3, SimilarityContext* context);
// Agreement of a pass from its confusion counts k[4].
int32_t mask_agreement(const int32_t k[4]);

// ---- Warp steps (mask_warp.cpp) --------------------------------------------
// A Q9 transform applied to a point, rounded: (T0 x + T1 y + T2 + 256) >> 9.
void transform_point_q9(const int32_t* t, int32_t x, int32_t y, int32_t* out_x, int32_t* out_y);
// Unpacks count bits (lowest first) into bytes 0/1.
void unpack_bits(const uint8_t* bits, int32_t count, uint8_t* out);
// The coarse foreground mask (one bit per 4 x 4 block of the full rows x
// cols frame) as a (rows >> 1) x (cols >> 1) byte map. 0 or 3.
int32_t translate_mask(const uint8_t* coarse_bits, int32_t rows, int32_t cols, uint8_t* out);
// Inverse-mapped bilinear warp of a rows x cols byte image into an
// out_cols x out_rows buffer already filled with its background.
void warp_bilinear_q10(const uint8_t* source, int32_t rows, int32_t cols, const int32_t* t, uint8_t* out,
                       int32_t out_cols, int32_t out_rows);

// The window of the enrolled half-size frame that the warped probe frame
// covers, and the warped images over it.
struct WarpWindow {
    int32_t x0, y0;        // window origin in the enrolled half-size frame
    int32_t width, height; // W', H'
    uint8_t* image;        // the warped probe image (255 outside)
    uint8_t* valid;        // 0 where the probe frame covers the window, 255 elsewhere
};
// Warps `source` (and, when coarse_in is given, the coarse mask into
// *coarse_out) with the context's transform: 0, or 3 for an empty window or
// a buffer that cannot be had. The caller releases image, valid and
// *coarse_out with VX_FREE.
int32_t warp2image(const SimilarityContext* context, const uint8_t* source, const uint8_t* coarse_in,
                   uint8_t** coarse_out, WarpWindow* window);
// The grey level that 205/256 of the window's pixels with mask byte 1..254 do
// not exceed.
int32_t quantile_threshold_window(const uint8_t* image, const uint8_t* mask, int32_t count, int32_t c);
