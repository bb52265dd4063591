// Hand-built pairs of feature sets whose true transform is known: keypoints
// with random descriptors scattered over a frame, their images under a
// transform, and the probe's binary and source images. The pair match
// suites build their scenes with these.
#pragma once

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "features/pair_match.h"
#include "geometry_fixture.h"

namespace geotest {

constexpr int32_t kMargin = 6;  // keypoints keep this far from the frame's border
constexpr int32_t kSpacing = 4; // and this far from each other
constexpr uint8_t kProbeQuality = 61;
constexpr uint8_t kEnrolledQuality = 72;

// A keypoint with random descriptor bits, all cells valid.
feature_point random_point(std::mt19937& rng, int32_t x, int32_t y);
// `count` keypoints spread over an h x w frame.
std::vector<feature_point> scatter(uint32_t seed, int32_t count, int32_t h, int32_t w);
// The point t puts p at, rounded, with its orientation turned by `degrees`;
// false when it leaves the frame's margin.
bool moved(const feature_point& p, const std::vector<float>& t, float degrees, int32_t h, int32_t w,
           feature_point* out);
// Largest distance between where two transforms put the corners of an h x w frame.
float corner_distance(const float* a, const std::vector<float>& b, int32_t h, int32_t w);
// Points of the 7-pixel block grid of an h x w frame.
int32_t grid_points(int32_t h, int32_t w);

// A probe and an enrolled view with their images. The probe's binary image
// is all valley; every enrolled block holds `block_byte` in each byte, so
// the block dissimilarity of any alignment that covers the grid is the
// share of set bits in that byte (0 for 0x00, 0.25 for 0x03).
struct Scene {
    int32_t h, w;
    sub_template probe, enrolled;
    std::vector<uint8_t> binary_pixels, source_pixels;
    ImgData binary, source;

    Scene(int32_t height, int32_t width, uint8_t block_byte = 0);
    void add(const feature_point& p, const feature_point& e);
    // Probe points and their images under t; those leaving the frame are dropped.
    void add_moved(const std::vector<feature_point>& points, const std::vector<float>& t, float degrees);
    pair_match_input input(int32_t max_pairs = kMaxMatchPairs) const
    {
        return {&probe, &enrolled, &binary, &source, max_pairs};
    }
};

// A frame that barely moves: one group of points stays where it is (as a
// latent print would), a smaller group moves with the finger by (10, 5).
std::unique_ptr<Scene> still_and_moving_scene();
// An impostor whose descriptors pair: the enrolled view holds the probe's
// descriptors at other places.
std::unique_ptr<Scene> impostor_scene();

} // namespace geotest
