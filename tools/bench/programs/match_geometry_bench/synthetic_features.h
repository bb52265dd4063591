// Stand-in keypoints of synthetic touches for the geometry benchmark, beside
// the matcher's own extractor. The touch goes through the identification
// front end and the extraction as always (synthetic_views.h): its images,
// masks and blocks are the matcher's own. Only its keypoints are replaced,
// by landmarks fixed on the master finger, each with its own random
// descriptor bits, seen in the touch through the ground truth with detection
// losses, position jitter, orientation noise, descriptor bit flips and
// spurious points. Main descriptors of points 24 pixels or more from every
// border are left invalid, as the extractor leaves them. So the figures
// measure the geometry stages on realistic geometry (placement, rotation,
// elastic distortion) with keypoints of known quality.
#pragma once

#include <cstdint>

#include "base/finger_object.h"
#include "fingers/fingers.h"
#include "synthetic_views.h"

// Noise of the stand-in keypoints.
struct keypoint_noise {
    double detect;        // probability that a landmark in view is found
    double jitter;        // position deviation, pixels
    double orientation;   // orientation deviation, degrees
    double bit_flip;      // probability of each descriptor bit flipping
    double spurious;      // spurious points per found landmark
};
keypoint_noise default_keypoint_noise(void);

constexpr int32_t kMaxLandmarks = 1500;
struct finger_landmark {
    double x, y;          // master pixels
    double direction;     // degrees in master coordinates, 0..360
    uint8_t main_bits[16];
    uint8_t aux_bits[10];
};
struct finger_landmarks {
    int32_t count;
    finger_landmark items[kMaxLandmarks];
};

// Landmarks spread over the master's contact region. Deterministic in the seed.
void make_landmarks(const finger_master* master, uint64_t seed, finger_landmarks* out);

// Replaces the keypoints of `feats` (a copy of the touch's extracted record)
// by stand-ins from the landmarks, placed on the touch's finger mask with
// their class from its binary image.
void place_synthetic_keypoints(const finger_landmarks* landmarks, const keypoint_noise* noise, uint64_t seed,
                               const synthetic_view* touch, sub_template* feats);
