// Stand-in features of synthetic impressions for the geometry benchmark,
// beside the matcher's own extractor (synthetic_views.h). They separate the
// geometry stages from the extractor: each view is built from the
// impression and its ground truth:
//  - images: the window grown to the 84 x 68 expanded frame (img_extend_ex),
//    a binary ridge image by a local-mean threshold, the foreground from
//    the block grey-level deviation, the four masks and the binary blocks
//    by the rules of the feature record;
//  - keypoints: landmarks fixed on the master finger, each with its own
//    random descriptor bits, seen in the impression through the ground
//    truth with detection losses, position jitter, orientation noise,
//    descriptor bit flips and spurious points. Main descriptors of points
//    24 pixels or more from every border are left invalid, as the
//    extractor leaves them.
// So the figures measure the geometry stages on realistic geometry
// (placement, rotation, elastic distortion) with keypoints of known quality.
#pragma once

#include <cstdint>

#include "base/finger_object.h"
#include "fingers/fingers.h"
#include "synthetic_views.h"

constexpr int32_t kExpandedArea = kExpandedRows * kExpandedCols;

// One view as the pair match reads it: its feature set and its two images.
struct view_features {
    const sub_template* feats;
    const ImgData* binary; // binary ridge image (255 ridge, 0 valley, 122 outside)
    const ImgData* source; // the grey image the features came from
};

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

// A stand-in view with the storage its feature set and images live in. Not
// copyable (the view points into the record itself).
struct landmark_view {
    view_features view;
    sub_template feats;
    ImgData binary, source;
    uint8_t source_pixels[kExpandedArea];
    uint8_t binary_pixels[kExpandedArea];
    uint8_t foreground[kExpandedArea];
    impression_params params;
    landmark_view() = default;
    landmark_view(const landmark_view&) = delete;
    landmark_view& operator=(const landmark_view&) = delete;
};

// Builds images, masks and blocks of a rendered window (kWindowHeight x
// kWindowWidth). False when the expansion cannot get memory.
bool build_view_images(const uint8_t* window, landmark_view* out);
// Fills the keypoints of a view whose images are built (out->params holds
// its impression).
void place_synthetic_keypoints(const finger_landmarks* landmarks, const keypoint_noise* noise, uint64_t seed,
                               landmark_view* out);
