/*
 * Builds synthetic pairs of feature sets whose true relation is known in advance. Seeded positions
 * from scatter get random descriptors, moved maps them into the enrolled view, and Scene collects
 * both sides index by index; the two builders at the end chain these steps. A Scene hands out
 * addresses of its own members through input(), so it has to outlive the match input taken from
 * it.
 */
#include "pair_scene.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace geotest {

feature_point random_point(std::mt19937& rng, int32_t x, int32_t y)
{
    feature_point p = point_at(x, y, static_cast<int16_t>(rng() % 360), static_cast<uint8_t>(rng() & 1));
    for (uint8_t& b : p.sdescr_bits)
        b = static_cast<uint8_t>(rng());
    for (uint8_t& b : p.udescr_bits)
        b = static_cast<uint8_t>(rng());
    return p;
}

std::vector<feature_point> scatter(uint32_t seed, int32_t count, int32_t h, int32_t w)
{
    std::mt19937 rng(seed);
    std::vector<feature_point> points;
    // Gives up after 100 tries per wanted point, so a crowded frame yields fewer than count.
    for (int tries = 0; tries < 100 * count && static_cast<int32_t>(points.size()) < count; ++tries) {
        // Draws from kMargin to w - kMargin - 1, the range moved accepts, so an identity transform
        // drops none of these points. Both w and h must exceed 2 * kMargin = 12; at 12 the modulo
        // would divide by zero.
        int32_t x = kMargin + static_cast<int32_t>(rng() % static_cast<uint32_t>(w - 2 * kMargin));
        int32_t y = kMargin + static_cast<int32_t>(rng() % static_cast<uint32_t>(h - 2 * kMargin));
        bool apart = std::all_of(points.begin(), points.end(), [&](const feature_point& p) {
            // Distance on one axis is enough: next to (10, 10), (13, 14) is accepted but (13, 13)
            // is not.
            return std::abs(p.x - x) >= kSpacing || std::abs(p.y - y) >= kSpacing;
        });
        if (apart)
            points.push_back(random_point(rng, x, y));
    }
    return points;
}

bool moved(const feature_point& p, const std::vector<float>& t, float degrees, int32_t h, int32_t w,
           feature_point* out)
{
    int32_t x = static_cast<int32_t>(std::lround(t[0] * p.x + t[1] * p.y + t[2]));
    int32_t y = static_cast<int32_t>(std::lround(t[3] * p.x + t[4] * p.y + t[5]));
    // Must precede the casts to uint8_t, which would wrap a negative coordinate to a large one. On
    // false, *out stays untouched.
    if (x < kMargin || x >= w - kMargin || y < kMargin || y >= h - kMargin)
        return false;
    *out = p;
    out->x = static_cast<uint8_t>(x);
    out->y = static_cast<uint8_t>(y);
    // Adding 360 keeps the remainder from going negative: 10 - 30 + 360 = 340.
    out->orientation = static_cast<int16_t>((p.orientation + static_cast<int32_t>(std::lround(degrees)) + 360) % 360);
    return true;
}

float corner_distance(const float* a, const std::vector<float>& b, int32_t h, int32_t w)
{
    float worst = 0;
    // The difference of two affine maps is affine too, so its length peaks at a corner and four
    // samples cover the frame.
    for (float x : {0.0f, w - 1.0f})
        for (float y : {0.0f, h - 1.0f})
            worst = std::max(worst, std::hypot((a[0] - b[0]) * x + (a[1] - b[1]) * y + (a[2] - b[2]),
                                               (a[3] - b[3]) * x + (a[4] - b[4]) * y + (a[5] - b[5])));
    return worst;
}

int32_t grid_points(int32_t h, int32_t w)
{
    return ((h - kBlockStep - 1) / kBlockStep) * ((w - kBlockStep - 1) / kBlockStep);
}

Scene::Scene(int32_t height, int32_t width, uint8_t block_byte) : h(height), w(width)
{
    probe = feature_set({});
    enrolled = feature_set({});
    probe.quality = kProbeQuality;
    enrolled.quality = kEnrolledQuality;
    memset(enrolled.blocks, block_byte, sizeof enrolled.blocks);
    enrolled.block_count = static_cast<uint16_t>(grid_points(height, width));
    binary_pixels.assign(static_cast<size_t>(h * w), 0);
    source_pixels.assign(static_cast<size_t>(h * w), 128);
    binary = image_over(binary_pixels, h, w);
    source = image_over(source_pixels, h, w);
}

void Scene::add(const feature_point& p, const feature_point& e)
{
    probe.points[probe.point_count++] = p;
    enrolled.points[enrolled.point_count++] = e;
}

void Scene::add_moved(const std::vector<feature_point>& points, const std::vector<float>& t, float degrees)
{
    for (const feature_point& p : points) {
        feature_point e;
        // Dropping the point from both sets keeps index k a matching pair.
        if (moved(p, t, degrees, h, w, &e))
            add(p, e);
    }
}

std::unique_ptr<Scene> still_and_moving_scene()
{
    // Blocks a quarter set: dissimilarity 0.25, which lets the extension
    // loop examine an alignment that covers the whole frame.
    auto s = std::make_unique<Scene>(kFrameHeight, kFrameWidth, 0x03);
    std::vector<feature_point> points = scatter(18, 40, kFrameHeight, kFrameWidth);
    // Needs at least 25 points from scatter; if all 40 are placed, 15 are left to move.
    std::vector<feature_point> still(points.begin(), points.begin() + 25);
    std::vector<feature_point> moving(points.begin() + 25, points.end());
    s->add_moved(still, rigid(0, 0, 0), 0);
    s->add_moved(moving, rigid(0, 10.0f, 5.0f), 0);
    return s;
}

std::unique_ptr<Scene> impostor_scene()
{
    std::vector<feature_point> points = scatter(12, 45, kFrameHeight, kFrameWidth);
    std::vector<feature_point> places = scatter(13, 45, kFrameHeight, kFrameWidth);
    auto s = std::make_unique<Scene>(kFrameHeight, kFrameWidth);
    for (size_t k = 0; k < std::min(points.size(), places.size()); ++k) {
        // Descriptors and orientation stay equal on both sides; only the position is replaced, by
        // one from a different seed.
        feature_point e = points[k];
        e.x = places[k].x;
        e.y = places[k].y;
        s->add(points[k], e);
    }
    return s;
}

} // namespace geotest
