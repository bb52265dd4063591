/*
 * Runs geometry cases over a memory pool the fixture owns and builds small inputs by hand. SetUp
 * allocates the buffer and starts the algorithm on it, shrink_pool restarts only the pool over a
 * shorter part, and TearDown demands that every block came back. The builders are free functions
 * that keep no state.
 */
#include "geometry_fixture.h"

#include <cmath>
#include <cstring>

#include "engine/alg_api.h"
#include "vx_memory/vx_memory.h"

namespace geotest {

namespace {
// 4 MiB, the upper limit for shrink_pool.
constexpr int32_t kPoolBytes = 4 << 20;
}

void GeometryTest::SetUp()
{
    mtest::MatcherState::SetUp();
    // Must precede the init, which keeps using this storage. Words of 64 bits align the pool to 8
    // bytes.
    buffer_.assign(kPoolBytes / 8 + 1, 0);
    init_algorithm(kFrameHeight, kFrameWidth, 1);
}

void GeometryTest::init_algorithm(int32_t height, int32_t width, int32_t ic_type)
{
    fp_algo_param param{};
    ASSERT_EQ(vx_get_parameter(&param), 0);
    ASSERT_EQ(vx_fpalg_init(height, width, ic_type, reinterpret_cast<uint8_t*>(buffer_.data()), kPoolBytes, &param),
              0);
}

void GeometryTest::TearDown()
{
    EXPECT_EQ(vx_memory_in_use(), 0) << "every work buffer is released";
    mtest::MatcherState::TearDown();
}

// The buffer keeps its length. Call it with no block in use, since the pool starts counting
// afresh.
void GeometryTest::shrink_pool(int32_t size)
{
    ASSERT_LE(size, kPoolBytes);
    ASSERT_EQ(vx_memory_init(reinterpret_cast<uint8_t*>(buffer_.data()), size), 0);
}

// Coordinates are cut to 8 bits, so 300 would become 44.
feature_point point_at(int32_t x, int32_t y, int16_t orientation, uint8_t ridge)
{
    feature_point p{};
    p.sdescr_valid[0] = p.sdescr_valid[1] = 0xFF;
    p.udescr_valid[0] = p.udescr_valid[1] = 0xFF;
    p.x = static_cast<uint8_t>(x);
    p.y = static_cast<uint8_t>(y);
    p.orientation = orientation;
    p.ridge = ridge;
    return p;
}

sub_template feature_set(const std::vector<feature_point>& points)
{
    sub_template s;
    memset(&s, 0, sizeof s);
    for (size_t k = 0; k < points.size() && k < kFeatureKeypoints; ++k)
        s.points[k] = points[k];
    s.point_count = static_cast<uint16_t>(points.size());
    return s;
}

// Borrows the pixels: the vector must outlive the image and not be resized.
ImgData image_over(std::vector<uint8_t>& pixels, int32_t height, int32_t width)
{
    ImgData image{};
    image.height = height;
    image.width = width;
    image.channels = 1;
    image.bits = 8;
    image.data = pixels.data();
    return image;
}

std::vector<float> rigid(float degrees, float tx, float ty)
{
    double r = degrees * M_PI / 180.0;
    float c = static_cast<float>(std::cos(r));
    float s = static_cast<float>(std::sin(r));
    return {c, -s, tx, s, c, ty, 0.0f, 0.0f, 1.0f};
}

std::vector<float> affine(float a, float b, float c, float d, float e, float f) { return {a, b, c, d, e, f, 0, 0, 1}; }

} // namespace geotest
