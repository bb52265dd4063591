// Sub-template graph geometry: rigid edge transforms, composition along a
// walked path, the walk itself, and the overlapping views of a component.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "base/finger_object.h"
#include "base/vector.h"
#include "features/sub_template_graph.h"
#include "geometry_fixture.h"

namespace {

using geotest::affine;
using geotest::rigid;

struct RigidCase {
    const char* name;
    std::vector<float> t;
    // In the shear row the averages are c = (1 + 1) / 2 = 1 and s = (0 - 0.5) / 2 = -0.25; divided
    // by their length, about 1.031, they become 0.970 and -0.243, which the low root lifts to 249
    // and -62. A zero linear part has no direction and is expected to become the identity.
    int32_t q[9]; // expected values x 256
};

class RigidifyTransform : public ::testing::TestWithParam<RigidCase> {};

TEST_P(RigidifyTransform, AveragedRotationAndTruncatedTranslation)
{
    // Copied because the parameter is const and rigidify_transform works in place.
    std::vector<float> t = GetParam().t;
    rigidify_transform(t.data());
    // Translations are cut toward zero in steps of 1/256: 10.3 * 256 = 2636.8 gives 2636, and -7.7
    // * 256 = -1971.2 gives -1971. Division by 256 is exact in float, so no tolerance is needed.
    for (int k = 0; k < 9; ++k)
        EXPECT_EQ(t[k], GetParam().q[k] / 256.0f) << k;
}

// The root of c^2 + s^2 comes from the fast inverse square root, which reads
// about 0.2 % low: a unit column comes out as 257/256.
INSTANTIATE_TEST_SUITE_P(
    Table, RigidifyTransform,
    ::testing::Values(RigidCase{"identity", rigid(0, 0, 0), {257, 0, 0, 0, 257, 0, 0, 0, 256}},
                      RigidCase{"uniform_scale_2", affine(2, 0, 0, 0, 2, 0), {257, 0, 0, 0, 257, 0, 0, 0, 256}},
                      RigidCase{"rotation_90", affine(0, -1, 0, 1, 0, 0), {0, -256, 0, 256, 0, 0, 0, 0, 256}},
                      RigidCase{"rotation_30", rigid(30, 10.3f, -7.7f), {223, -128, 2636, 128, 223, -1971, 0, 0, 256}},
                      RigidCase{"zero_linear_part", affine(0, 0, 3, 0, 0, 4), {256, 0, 768, 0, 256, 1024, 0, 0, 256}},
                      // shear averages into a rotation by about -14 degrees
                      RigidCase{"shear", affine(1, 0.5f, 0, 0, 1, 0), {249, 62, 0, -62, 249, 0, 0, 0, 256}},
                      RigidCase{"translation_truncated", affine(1, 0, -2.5f, 0, 1, 3.999f), {257, 0, -640, 0, 257, 1023, 0, 0, 256}}),
    [](const auto& info) { return std::string(info.param.name); });

// Holds the edge list, the walked path and the result list that the graph functions work on. A
// test adds edges first, then derives the next matrix from them or sets a path, and reads the
// vectors back through ids().
class SubTemplateGraph : public geotest::GeometryTest {
protected:
    void SetUp() override
    {
        GeometryTest::SetUp();
        // The item size must match the type pushed and read later: tpl_edge here, int32_t for the
        // other two.
        edges_ = vector_create(__LINE__, __func__, sizeof(tpl_edge), 8);
        path_ = vector_create(__LINE__, __func__, sizeof(int32_t), 8);
        out_ = vector_create(__LINE__, __func__, sizeof(int32_t), 8);
        // A fatal failure in SetUp keeps the test body from running with a null vector.
        ASSERT_TRUE(edges_ && path_ && out_);
    }
    void TearDown() override
    {
        vector_free(__LINE__, __func__, edges_);
        vector_free(__LINE__, __func__, path_);
        vector_free(__LINE__, __func__, out_);
        GeometryTest::TearDown();
    }
    // Stores the transform for travel from a to b; a path that runs from b to a uses its inverse.
    void edge(int a, int b, const std::vector<float>& t)
    {
        tpl_edge e{};
        for (int k = 0; k < 9; ++k)
            e.transform[k] = t[k];
        e.id_a = static_cast<uint8_t>(a);
        e.id_b = static_cast<uint8_t>(b);
        ASSERT_EQ(vector_push_back(__LINE__, __func__, edges_, &e), 0);
    }
    void set_path(std::initializer_list<int32_t> ids)
    {
        // Starting from empty lets one test set several paths in turn.
        vector_clear(path_);
        for (int32_t id : ids)
            ASSERT_EQ(vector_push_back(__LINE__, __func__, path_, &id), 0);
    }
    std::vector<float> compose()
    {
        // The -1 fill makes any element the update leaves unwritten show up in the comparisons.
        std::vector<float> out(9, -1.0f);
        sub_template_graph_update(path_, edges_, out.data(), 9);
        return out;
    }
    static std::vector<int32_t> ids(vector* v)
    {
        std::vector<int32_t> out;
        for (uint64_t k = 0; k < vector_size(v); ++k)
            out.push_back(*vector_item<int32_t>(v, k));
        return out;
    }
    // The shortest-path intermediate matrix of the edges, as the finger
    // object builds it: -1 for neighbours, else the view the path runs through.
    std::vector<int32_t> next_matrix(int32_t capacity)
    {
        // View ids run from 0 to capacity inclusive, so capacity 6 needs a 7 x 7 matrix. The walk
        // must be given the same capacity, as it indexes with it.
        int32_t n = capacity + 1;
        // A distance of 100 means not connected; such a pair keeps 0 in next.
        std::vector<int32_t> dist(n * n, 100), next(n * n, 0);
        for (uint64_t k = 0; k < vector_size(edges_); ++k) {
            const tpl_edge* e = vector_item<tpl_edge>(edges_, k);
            dist[e->id_a * n + e->id_b] = dist[e->id_b * n + e->id_a] = 1;
            next[e->id_a * n + e->id_b] = next[e->id_b * n + e->id_a] = -1;
        }
        // Floyd-Warshall: k has to be the outermost loop, so that paths through lower views are
        // settled before k is tried. The strict comparison keeps the first of two equally short
        // paths.
        for (int k = 0; k < n; ++k)
            for (int i = 0; i < n; ++i)
                for (int j = 0; j < n; ++j)
                    if (i != j && dist[i * n + k] != 100 && dist[k * n + j] != 100 &&
                        dist[i * n + k] + dist[k * n + j] < dist[i * n + j]) {
                        dist[i * n + j] = dist[i * n + k] + dist[k * n + j];
                        next[i * n + j] = k;
                    }
        return next;
    }
    vector* edges_ = nullptr;
    vector* path_ = nullptr;
    vector* out_ = nullptr;
};

void expect_translation(const std::vector<float>& t, float tx, float ty)
{
    // A unit diagonal may read 257/256, as the identity row above shows, which is exactly the
    // limit of this tolerance.
    EXPECT_NEAR(t[0], 1.0f, 1.0f / 256);
    EXPECT_NEAR(t[4], 1.0f, 1.0f / 256);
    EXPECT_NEAR(t[1], 0.0f, 1e-6f);
    EXPECT_NEAR(t[3], 0.0f, 1e-6f);
    // Such a diagonal alone would stretch 10 to about 10.04, which 0.1 still admits.
    EXPECT_NEAR(t[2], tx, 0.1f);
    EXPECT_NEAR(t[5], ty, 0.1f);
    EXPECT_EQ(t[8], 1.0f);
}

TEST_F(SubTemplateGraph, ComposesEdgesInTheDirectionOfTravel)
{
    edge(0, 1, rigid(0, 10, 0));
    edge(1, 2, rigid(0, 0, 5));
    set_path({0, 1, 2});
    expect_translation(compose(), 10, 5);
    // Travelled backwards, each edge by its inverse.
    set_path({2, 1, 0});
    expect_translation(compose(), -10, -5);
}

TEST_F(SubTemplateGraph, MissingEdgeIsSkipped)
{
    edge(0, 1, rigid(0, 10, 0));
    edge(2, 3, rigid(0, 0, 5));
    // No edge joins 1 and 2, so that step adds nothing and the sum is (10, 0) + (0, 5).
    set_path({0, 1, 2, 3});
    expect_translation(compose(), 10, 5);
}

TEST_F(SubTemplateGraph, RotationsCompose)
{
    edge(0, 1, rigid(30, 0, 0));
    edge(1, 2, rigid(60, 0, 0));
    set_path({0, 1, 2});
    std::vector<float> t = compose();
    // 30 + 60 = 90 degrees, so the cosine term is 0 and the sine term 1.
    EXPECT_NEAR(t[0], 0.0f, 0.01f);
    EXPECT_NEAR(t[3], 1.0f, 0.01f);
}

TEST_F(SubTemplateGraph, SingleViewPathIsTheIdentity)
{
    edge(0, 1, rigid(0, 10, 0));
    set_path({0});
    // Compared exactly: the result holds true ones, not the 257/256 of a rigidified matrix.
    EXPECT_EQ(compose(), (std::vector<float>{1, 0, 0, 0, 1, 0, 0, 0, 1}));
}

TEST_F(SubTemplateGraph, WalkFollowsTheShortestPath)
{
    // The edges form a ring 0-1-2-3-4-5. From 0 to 3 both ways take three edges; k = 2 records the
    // way through 1 and 2 first, and the equal one through 5 does not replace it.
    edge(0, 1, rigid(0, 1, 0));
    edge(1, 2, rigid(0, 1, 0));
    edge(2, 3, rigid(0, 1, 0));
    edge(3, 4, rigid(0, 1, 0));
    edge(0, 5, rigid(0, 1, 0));
    edge(5, 4, rigid(0, 1, 0));
    std::vector<int32_t> next = next_matrix(6);
    // The walk appends to the path, so the start view has to be in it beforehand.
    set_path({0});
    ASSERT_EQ(traveUndirectGraph(0, 3, next.data(), 6, path_), 0);
    EXPECT_EQ(ids(path_), (std::vector<int32_t>{0, 1, 2, 3}));
    set_path({3});
    ASSERT_EQ(traveUndirectGraph(3, 5, next.data(), 6, path_), 0);
    EXPECT_EQ(ids(path_), (std::vector<int32_t>{3, 4, 5}));
    set_path({2});
    ASSERT_EQ(traveUndirectGraph(2, 2, next.data(), 6, path_), 0);
    EXPECT_EQ(ids(path_), (std::vector<int32_t>{2}));
}

TEST_F(SubTemplateGraph, WalkOverACorruptMatrixEnds)
{
    // Views 2 and 3 name each other as intermediates for ever; view 9 does not exist.
    std::vector<int32_t> next(5 * 5, 0);
    // Reaching 2 leads through 3, and reaching 3 leads through 2, so the lookup would circle
    // without a limit.
    next[0 * 5 + 2] = 3;
    next[0 * 5 + 3] = 2;
    set_path({0});
    EXPECT_EQ(traveUndirectGraph(0, 2, next.data(), 4, path_), 3);
    next[0 * 5 + 2] = 9;
    EXPECT_EQ(traveUndirectGraph(0, 2, next.data(), 4, path_), 3);
    // Here the goal itself lies beyond the capacity of 4, and the same code 3 is expected.
    EXPECT_EQ(traveUndirectGraph(0, 7, next.data(), 4, path_), 3);
}

TEST_F(SubTemplateGraph, OverlayListsOverlappingViewsOnly)
{
    edge(0, 1, rigid(0, 10, 7));    // overlaps
    // View 2 is reached through view 1, so its shift from the start frame is the sum (210, 7).
    edge(1, 2, rigid(0, 200, 0));   // beside the start frame
    edge(0, 3, rigid(0, -20, -30)); // overlaps
    // Turned a quarter about the frame centre: no corner of either frame lies
    // inside the other, but the turned frame holds the start frame's centre.
    edge(0, 4, affine(0, -1, 75, 1, 0, 8));
    std::vector<int32_t> next = next_matrix(5);
    tpl_path component{};
    const uint8_t members[5] = {2, 0, 1, 3, 4};
    for (uint8_t id : members)
        component.ids[component.count++] = id;
    const std::vector<float> g = rigid(0, 0, 0);
    search_overlay_id(0, g.data(), 9, 5, geotest::kFrameWidth, geotest::kFrameHeight, next.data(), &component, edges_,
                      out_);
    // View 0 is a member too, but the start view is not listed as overlapping itself.
    EXPECT_EQ(ids(out_), (std::vector<int32_t>{1, 3, 4}));
}

} // namespace
