// Stand-in keypoints from ground-truth landmarks, placed on the matcher's own
// view of a touch.
#include "synthetic_features.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace {

// Draws one set of landmarks on a master finger, then maps that set into a touch, disturbs it and
// overwrites the keypoints of the touch's record. make_landmarks has to run first; sharing its
// result between touches gives them points with related descriptor bits. Both entry points seed
// their own generator and the helpers draw from it in sequence, so an added, dropped or reordered
// draw changes what follows for the same seed. Positions go from master pixels to window pixels,
// then kExpandBorder further into the expanded frame.
constexpr int32_t kBorderFree = 24; // main descriptors of points this far from every border stay invalid
constexpr int32_t kPointMargin = 3;
constexpr uint8_t kRidge = 255;

double wrap360(double d)
{
    // fmod keeps the sign of its input, so -30 stays -30 and becomes 330 below.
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
    // Inverts the 2 x 2 part. With a = 0, b = -1, c = 1, d = 0, master direction 90 gives (1, 0),
    // so 0 degrees. A negative det must stay in the division, or the result turns by 180.
    double det = a * d - b * c;
    double wx = (d * mx - b * my) / det;
    double wy = (-c * mx + a * my) / det;
    return wrap360(std::atan2(wy, wx) * 180.0 / M_PI);
}

void flip_bits(uint8_t* bytes, int32_t count, double p, finger_random* rng)
{
    // One draw per bit, flipped or not. Bits count from the top of each byte: k = 10 is mask 0x20
    // of byte 1.
    for (int32_t k = 0; k < count * 8; ++k)
        if (random_uniform(rng) < p)
            bytes[k >> 3] ^= static_cast<uint8_t>(0x80u >> (k & 7));
}

void random_bytes(uint8_t* bytes, int32_t count, finger_random* rng)
{
    for (int32_t k = 0; k < count; ++k)
        bytes[k] = static_cast<uint8_t>(random_next(rng));
}

feature_point keypoint(const synthetic_view* touch, int32_t x, int32_t y, double direction)
{
    feature_point p{};
    p.x = static_cast<uint8_t>(x);
    p.y = static_cast<uint8_t>(y);
    // A tiny negative angle can round up to exactly 360 in wrap360; the remainder brings it back
    // to 0.
    p.orientation = static_cast<int16_t>(static_cast<int32_t>(wrap360(direction)) % 360);
    p.ridge = touch->feature->binary_image->data[y * kExpandedCols + x] == kRidge ? 1 : 0;
    bool far_from_borders = x >= kBorderFree && x < kExpandedCols - kBorderFree && y >= kBorderFree &&
                            y < kExpandedRows - kBorderFree;
    p.sdescr_valid[0] = p.sdescr_valid[1] = far_from_borders ? 0 : 0xFF;
    p.udescr_valid[0] = p.udescr_valid[1] = 0xFF;
    return p;
}

bool usable(const synthetic_view* touch, int32_t x, int32_t y)
{
    // The bounds come first so that the mask is not read outside the frame. keypoint indexes the
    // image unchecked and relies on this test.
    return x >= kPointMargin && x < kExpandedCols - kPointMargin - 1 && y >= kPointMargin &&
           y < kExpandedRows - kPointMargin - 1 && touch->mask[y * kExpandedCols + x];
}

} // namespace

// With 0.1 flips in each of two touches, a landmark's copies differ in 2 * 0.1 * 0.9 = 18 % of
// bits, about 23 of 128.
keypoint_noise default_keypoint_noise(void) { return {0.6, 0.6, 5.0, 0.1, 0.3}; }

void make_landmarks(const finger_master* master, uint64_t seed, finger_landmarks* out)
{
    finger_random rng;
    random_seed(&rng, seed);
    out->count = 0;
    // The cap ends the search on a master with little contact, so count can stay below
    // kMaxLandmarks.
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

void place_synthetic_keypoints(const finger_landmarks* landmarks, const keypoint_noise* noise, uint64_t seed,
                               const synthetic_view* touch, sub_template* feats)
{
    finger_random rng;
    random_seed(&rng, seed);
    std::vector<feature_point> points;
    for (int32_t k = 0; k < landmarks->count; ++k) {
        const finger_landmark& l = landmarks->items[k];
        double wx, wy;
        if (!master_to_impression(&touch->params, l.x, l.y, &wx, &wy) || random_uniform(&rng) >= noise->detect)
            continue;
        int32_t x = static_cast<int32_t>(std::lround(wx + kExpandBorder + noise->jitter * random_gaussian(&rng)));
        int32_t y = static_cast<int32_t>(std::lround(wy + kExpandBorder + noise->jitter * random_gaussian(&rng)));
        if (!usable(touch, x, y))
            continue;
        double direction = window_direction(&touch->params, l.direction) + noise->orientation * random_gaussian(&rng);
        feature_point p = keypoint(touch, x, y, direction);
        memcpy(p.sdescr_bits, l.main_bits, 16);
        memcpy(p.udescr_bits, l.aux_bits, 10);
        // Flips the copy only; the landmark keeps its bits for the next touch.
        flip_bits(p.sdescr_bits, 16, noise->bit_flip, &rng);
        flip_bits(p.udescr_bits, 10, noise->bit_flip, &rng);
        points.push_back(p);
    }
    // Rounds to nearest: 5 points at 0.3 give 2.
    int32_t spurious = static_cast<int32_t>(points.size() * noise->spurious + 0.5);
    for (int32_t k = 0, tries = 0; k < spurious && tries < 100 * (spurious + 1); ++tries) {
        int32_t x = static_cast<int32_t>(random_uniform(&rng) * kExpandedCols);
        int32_t y = static_cast<int32_t>(random_uniform(&rng) * kExpandedRows);
        if (!usable(touch, x, y))
            continue;
        feature_point p = keypoint(touch, x, y, random_uniform(&rng) * 360.0);
        random_bytes(p.sdescr_bits, 16, &rng);
        random_bytes(p.udescr_bits, 10, &rng);
        // Spurious points fall anywhere in the detection order.
        points.insert(points.begin() + static_cast<int64_t>(random_uniform(&rng) * (points.size() + 1)), p);
        ++k;
    }
    // Cuts the tail, where landmarks and spurious points are mixed.
    int32_t n = std::min<int32_t>(static_cast<int32_t>(points.size()), kFeatureKeypoints);
    // Clears extracted points that would otherwise remain beyond n.
    memset(feats->points, 0, sizeof feats->points);
    std::copy(points.begin(), points.begin() + n, feats->points);
    feats->point_count = static_cast<uint16_t>(n);
}
