// Features of synthetic impressions for the geometry benchmark.
//
// The matcher's own front end and keypoint extractor are not part of the
// library yet. Until they are, the benchmark builds each view from the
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
// (placement, rotation, elastic distortion), not the extractor.
#pragma once

#include <cstdint>

#include "fingers/fingers.h"
#include "pair_alignment.h"

constexpr int32_t kViewRows = kWindowHeight + 4; // expanded frame
constexpr int32_t kViewCols = kWindowWidth + 4;
constexpr int32_t kViewArea = kViewRows * kViewCols;
constexpr int32_t kViewBorder = 2; // expanded pixel (x, y) is window pixel (x - 2, y - 2)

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

// A view with the storage its images point into. Not copyable (the images
// point into the record itself).
struct bench_view {
    view_features view;
    uint8_t source_pixels[kViewArea];
    uint8_t binary_pixels[kViewArea];
    uint8_t foreground[kViewArea];
    impression_params params;
    int32_t finger;
    int32_t impression;
    bench_view() = default;
    bench_view(const bench_view&) = delete;
    bench_view& operator=(const bench_view&) = delete;
};

// Builds images, masks and blocks of a rendered window (kWindowHeight x
// kWindowWidth). False when the expansion cannot get memory.
bool build_view_images(const uint8_t* window, bench_view* out);
// Fills the keypoints of a view whose images are built.
void place_synthetic_keypoints(const finger_landmarks* landmarks,
                               const keypoint_noise* noise, uint64_t seed, bench_view* out);
