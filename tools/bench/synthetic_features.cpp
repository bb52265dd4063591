// Stand-in views for the geometry benchmark: images and masks by the feature
// record's rules, keypoints from ground-truth landmarks.
#include "synthetic_features.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "features/binary_similarity.h"
#include "features/keypoints.h"
#include "image/image_extend.h"

namespace {

// For the 84 x 68 frame the half grid has 42 x 34 = 1428 cells and the grid of 4 x 4 blocks 21 x
// 17 = 357; the + 3 rounds up, so a frame size not divisible by 4 still gets a block for its
// leftover pixels.
constexpr int32_t kHalfRows = kExpandedRows / 2;
constexpr int32_t kHalfCols = kExpandedCols / 2;
constexpr int32_t kBlockRows = (kExpandedRows + 3) / 4;
constexpr int32_t kBlockCols = (kExpandedCols + 3) / 4;
constexpr int32_t kLocalMeanRadius = 4;
constexpr int32_t kBorderFree = 24; // main descriptors of points this far from every border stay invalid
constexpr int32_t kPointMargin = 3;

// Bits run from the lowest of each byte: k = 10 sets the value 4 in byte 1. It can only set bits,
// so the caller clears the mask first.
void set_bit(uint8_t* bits, int32_t k) { bits[k >> 3] = static_cast<uint8_t>(bits[k >> 3] | (1u << (k & 7))); }

// Needs source_pixels and foreground filled in. The first three masks take the top-left pixel of
// each 2 x 2 cell and compare it strictly with a threshold; the fourth holds one bit per 4 x 4
// block, taken from the foreground.
void build_masks(landmark_view* v)
{
    sub_template& f = v->feats;
    memset(f.masks, 0, sizeof f.masks);
    std::vector<uint8_t> half(kHalfRows * kHalfCols), half_mask(kHalfRows * kHalfCols);
    for (int32_t i = 0; i < kHalfRows; ++i)
        for (int32_t j = 0; j < kHalfCols; ++j) {
            half[i * kHalfCols + j] = v->source_pixels[2 * i * kExpandedCols + 2 * j];
            half_mask[i * kHalfCols + j] = v->foreground[2 * i * kExpandedCols + 2 * j];
        }
    // The 205/256 quantile of the foreground (mask bytes 0 or 1).
    int32_t adaptive = quantile_threshold_window(half.data(), half_mask.data(), kHalfRows * kHalfCols, 0);
    for (int32_t k = 0; k < kHalfRows * kHalfCols; ++k) {
        if (half[k] > 200)
            set_bit(f.masks[0], k);
        if (half[k] > 55)
            set_bit(f.masks[1], k);
        if (half[k] > adaptive)
            set_bit(f.masks[2], k);
    }
    // The whole slot is set to ones, then just the bytes that hold block bits are cleared: 45
    // bytes for 357 blocks. Bytes past them stay 0xFF, while the three spare bits of the last
    // cleared byte stay 0.
    memset(f.masks[3], 0xFF, kMaskSlotBytes);
    int32_t blocks = kBlockRows * kBlockCols;
    memset(f.masks[3], 0, static_cast<size_t>((blocks + 7) / 8));
    for (int32_t r = 0; r < kBlockRows; ++r)
        for (int32_t c = 0; c < kBlockCols; ++c) {
            int32_t on = 0, all = 0;
            for (int32_t y = 4 * r; y < std::min(4 * r + 4, kExpandedRows); ++y)
                for (int32_t x = 4 * c; x < std::min(4 * c + 4, kExpandedCols); ++x) {
                    on += v->foreground[y * kExpandedCols + x] != 0;
                    ++all;
                }
            // A block counts when at least half of its pixels are foreground: 8 of 16 sets the
            // bit, 7 does not. Because all counts the pixels really visited, a block cut by the
            // frame edge is judged on its own size.
            if (2 * on >= all)
                set_bit(f.masks[3], r * kBlockCols + c);
        }
}

void build_binary(landmark_view* v)
{
    for (int32_t y = 0; y < kExpandedRows; ++y)
        for (int32_t x = 0; x < kExpandedCols; ++x) {
            int32_t sum = 0, n = 0;
            for (int32_t yy = std::max(0, y - kLocalMeanRadius); yy <= std::min(kExpandedRows - 1, y + kLocalMeanRadius); ++yy)
                for (int32_t xx = std::max(0, x - kLocalMeanRadius); xx <= std::min(kExpandedCols - 1, x + kLocalMeanRadius);
                     ++xx) {
                    sum += v->source_pixels[yy * kExpandedCols + xx];
                    ++n;
                }
            int32_t at = y * kExpandedCols + x;
            // The local mean includes background pixels; the foreground decides only whether the
            // result is 122. Multiplying by n avoids a rounded mean: with n = 81 and sum = 8181, a
            // pixel of 100 gives 8100 < 8181 and becomes 255. A pixel equal to its mean becomes 0,
            // so flat areas read as valley.
            if (!v->foreground[at])
                v->binary_pixels[at] = 122;
            else
                v->binary_pixels[at] = v->source_pixels[at] * n < sum ? 255 : 0; // ridges are dark
        }
}

double wrap360(double d)
{
    // fmod keeps the sign of its argument, so -30 stays -30 and needs the added turn to become
    // 330.
    d = std::fmod(d, 360.0);
    return d < 0 ? d + 360.0 : d;
}

// Direction in the window of a master direction, through the linear part of
// the window-to-master map.
double window_direction(const impression_params* p, double master_degrees)
{
    double r = master_degrees * M_PI / 180.0;
    double mx = std::cos(r), my = std::sin(r);
    double a = p->affine[0], b = p->affine[1], c = p->affine[3], d = p->affine[4];
    // Applies the inverse of the 2 x 2 matrix, so det must not be zero. For a = 0, b = -1, c = 1,
    // d = 0 (a quarter turn), master direction 90 gives wx = 1, wy = 0, which is 0 degrees in the
    // window.
    double det = a * d - b * c;
    double wx = (d * mx - b * my) / det;
    double wy = (-c * mx + a * my) / det;
    return wrap360(std::atan2(wy, wx) * 180.0 / M_PI);
}

void flip_bits(uint8_t* bytes, int32_t count, double p, finger_random* rng)
{
    // Draws once per bit whether or not it flips, so a call uses the same number of draws for any
    // p.
    for (int32_t k = 0; k < count * 8; ++k)
        if (random_uniform(rng) < p)
            bytes[k >> 3] ^= static_cast<uint8_t>(0x80u >> (k & 7));
}

void random_bytes(uint8_t* bytes, int32_t count, finger_random* rng)
{
    for (int32_t k = 0; k < count; ++k)
        bytes[k] = static_cast<uint8_t>(random_next(rng));
}

// Leaves the descriptor bits zero for the caller to fill. The ridge flag is read from
// binary_pixels without a bounds check, so x and y must already have passed usable().
feature_point keypoint(const landmark_view* v, int32_t x, int32_t y, double direction)
{
    feature_point p{};
    p.x = static_cast<uint8_t>(x);
    p.y = static_cast<uint8_t>(y);
    // Fractions are cut off, so 359.9 becomes 359. The % 360 is still needed: adding 360 to a tiny
    // negative angle in wrap360 can round to exactly 360.
    p.orientation = static_cast<int16_t>(static_cast<int32_t>(wrap360(direction)) % 360);
    p.ridge = v->binary_pixels[y * kExpandedCols + x] == 255 ? 1 : 0;
    bool far_from_borders = x >= kBorderFree && x < kExpandedCols - kBorderFree && y >= kBorderFree &&
                            y < kExpandedRows - kBorderFree;
    p.sdescr_valid[0] = p.sdescr_valid[1] = far_from_borders ? 0 : 0xFF;
    p.udescr_valid[0] = p.udescr_valid[1] = 0xFF;
    return p;
}

bool usable(const landmark_view* v, int32_t x, int32_t y)
{
    // The bounds come first so that the foreground is never indexed outside the frame. With 68
    // columns, x may run from 3 to 63.
    return x >= kPointMargin && x < kExpandedCols - kPointMargin - 1 && y >= kPointMargin &&
           y < kExpandedRows - kPointMargin - 1 && v->foreground[y * kExpandedCols + x];
}

} // namespace

// The values are matched to the fields by position, so reordering keypoint_noise would silently
// change their meaning.
keypoint_noise default_keypoint_noise(void) { return {0.6, 0.6, 5.0, 0.1, 0.3}; }

void make_landmarks(const finger_master* master, uint64_t seed, finger_landmarks* out)
{
    finger_random rng;
    random_seed(&rng, seed);
    out->count = 0;
    // Positions off the contact region are rejected and redrawn, up to 75000 tries, so a small
    // region can leave count below kMaxLandmarks.
    for (int32_t tries = 0; tries < 50 * kMaxLandmarks && out->count < kMaxLandmarks; ++tries) {
        int32_t x = static_cast<int32_t>(random_uniform(&rng) * kMasterWidth);
        int32_t y = static_cast<int32_t>(random_uniform(&rng) * kMasterHeight);
        if (master->contact[y * kMasterWidth + x] < 200)
            continue;
        finger_landmark& l = out->items[out->count++];
        l.x = x + random_uniform(&rng);
        l.y = y + random_uniform(&rng);
        // Ridge direction (256 units = 180 degrees) and one of its two senses.
        l.direction = master->orientation[y * kMasterWidth + x] * 180.0 / 256.0 + (random_next(&rng) & 1 ? 180 : 0);
        random_bytes(l.main_bits, 16, &rng);
        random_bytes(l.aux_bits, 10, &rng);
    }
}

// The steps depend on each other: the grown image feeds the foreground, and both feed the binary
// image and masks. On failure it returns before the features and view are set. It does not set
// params, which place_synthetic_keypoints reads.
bool build_view_images(const uint8_t* window, landmark_view* out)
{
    if (img_extend_ex(window, kWindowHeight, kWindowWidth, out->source_pixels) != 0)
        return false;
    std::vector<uint32_t> sums((kExpandedCols + 1) * (kExpandedRows + 1));
    foreground_map map{kExpandedCols, kExpandedRows, out->foreground, sums.data(), 0, 0, 0};
    find_foreground(out->source_pixels, kExpandedCols, kExpandedRows, &map);
    // Must come before build_masks, which writes into feats; it also leaves the view with zero
    // points until keypoints are placed.
    memset(&out->feats, 0, sizeof out->feats);
    build_binary(out);
    build_masks(out);
    out->binary = {kExpandedRows, kExpandedCols, 1, 8, out->binary_pixels};
    out->source = {kExpandedRows, kExpandedCols, 1, 8, out->source_pixels};
    // Reads through out->binary, so that header has to be filled in first.
    out->feats.block_count = static_cast<uint16_t>(sample_block_grid(&out->binary, out->feats.blocks, kFeatureBlocks));
    out->feats.quality = 80;
    out->view = {&out->feats, &out->binary, &out->source};
    return true;
}

void place_synthetic_keypoints(const finger_landmarks* landmarks,
                               const keypoint_noise* noise, uint64_t seed, landmark_view* out)
{
    finger_random rng;
    random_seed(&rng, seed);
    std::vector<feature_point> points;
    for (int32_t k = 0; k < landmarks->count; ++k) {
        const finger_landmark& l = landmarks->items[k];
        double wx, wy;
        // A landmark out of view is dropped before the detection draw, so which landmarks are in
        // view shifts the random sequence for those after it.
        if (!master_to_impression(&out->params, l.x, l.y, &wx, &wy) || random_uniform(&rng) >= noise->detect)
            continue;
        // The border offset moves window coordinates into the expanded frame, where the foreground
        // and binary image are indexed.
        int32_t x = static_cast<int32_t>(std::lround(wx + kExpandBorder + noise->jitter * random_gaussian(&rng)));
        int32_t y = static_cast<int32_t>(std::lround(wy + kExpandBorder + noise->jitter * random_gaussian(&rng)));
        if (!usable(out, x, y))
            continue;
        double direction = window_direction(&out->params, l.direction) + noise->orientation * random_gaussian(&rng);
        feature_point p = keypoint(out, x, y, direction);
        memcpy(p.sdescr_bits, l.main_bits, 16);
        memcpy(p.udescr_bits, l.aux_bits, 10);
        // Flips act on the point's copy, so the landmark keeps its bits for other views. At a flip
        // rate of 0.1, two views made with different seeds differ in about 0.18 of the bits, or 23
        // of 128.
        flip_bits(p.sdescr_bits, 16, noise->bit_flip, &rng);
        flip_bits(p.udescr_bits, 10, noise->bit_flip, &rng);
        points.push_back(p);
    }
    // Counted from the points kept, not from the landmarks: 42 points at 0.3 give 12.6, rounded to
    // 13.
    int32_t spurious = static_cast<int32_t>(points.size() * noise->spurious + 0.5);
    // k advances only when a point is placed; the limit on tries ends the loop when little or no
    // usable foreground exists, leaving fewer spurious points.
    for (int32_t k = 0, tries = 0; k < spurious && tries < 100 * (spurious + 1); ++tries) {
        int32_t x = static_cast<int32_t>(random_uniform(&rng) * kExpandedCols);
        int32_t y = static_cast<int32_t>(random_uniform(&rng) * kExpandedRows);
        if (!usable(out, x, y))
            continue;
        feature_point p = keypoint(out, x, y, random_uniform(&rng) * 360.0);
        random_bytes(p.sdescr_bits, 16, &rng);
        random_bytes(p.udescr_bits, 10, &rng);
        // Spurious points fall anywhere in the detection order.
        points.insert(points.begin() + static_cast<int64_t>(random_uniform(&rng) * (points.size() + 1)), p);
        ++k;
    }
    sub_template& f = out->feats;
    // Points beyond the record's capacity are dropped from the end of the list. As spurious points
    // are mixed in, the cut can remove both kinds.
    int32_t n = std::min<int32_t>(static_cast<int32_t>(points.size()), kFeatureKeypoints);
    std::copy(points.begin(), points.begin() + n, f.points);
    f.point_count = static_cast<uint16_t>(n);
}
