// The store's graph: shortest paths and their refusal between components,
// path transforms, the transform check, adding a view that merges
// components, and removing one with its edges handed on.
#include <gtest/gtest.h>

#include <cmath>

#include "engine/finger_graph.h"
#include "features/sub_template_graph.h"
#include "finger_store_fixture.h"

namespace {

using mtest::FingerStoreTest;
using Edge = mtest::StoreEdge;

// The helpers here build path matrices from whatever edges the store holds at the moment of the
// call. The matrices do not follow later changes to the store, so a test that deletes a view must
// build them first, and each test releases what it built.
class FingerGraph : public FingerStoreTest {
protected:
    // Matrices of the object's current edges.
    graph_matrices graph_of(fpObject* object)
    {
        graph_matrices g{};
        // EXPECT rather than ASSERT: the fatal form returns without a value, which a function
        // returning the matrices cannot do.
        EXPECT_EQ(graph_matrices_create(&g, object->max_sub_templates), 0);
        EXPECT_EQ(createUndirectGraph(object->temp_info->edges, g.next, g.distance, g.max), 0);
        return g;
    }
    // Rows are max + 1 entries wide. With room for 8 views the stride is 9, so the entry from 3 to
    // 0 is at index 27.
    static int32_t at(const graph_matrices& g, int a, int b) { return g.distance[a * (g.max + 1) + b]; }
};

struct PathCase {
    const char* name;
    int from, to;
    // kNoPath also for a view paired with itself, although its transform succeeds; the distance
    // alone does not tell whether a path can be composed.
    int hops;        // distance matrix entry
    int32_t result;  // of graph_path_transform
    float dx, dy;    // the composed transform's translation when it ran
};

// Chain 0 - 1 - 2 - 3 (each view 5 columns right of the one before, then 3
// rows down from 2 to 3) and a separate pair 4 - 5.
const PathCase kPaths[] = {
    {"neighbours", 0, 1, 1, 0, -5, 0},
    {"three_hops", 0, 3, 3, 0, -10, -3},
    {"three_hops_back", 3, 0, 3, 0, 10, 3},
    {"same_view_is_the_identity", 2, 2, kNoPath, 0, 0, 0},
    {"other_component_refused", 0, 4, kNoPath, 2, 0, 0},
    {"other_component_refused_back", 5, 1, kNoPath, 2, 0, 0},
    {"unused_view_refused", 1, 7, kNoPath, 2, 0, 0},
};

TEST_F(FingerGraph, ShortestPathsAndTheirTransforms)
{
    fpObject* object = new_object(8);
    // Each edge names the later view first, so going from 3 to 0 follows the edges as stored and
    // sums to 5 + 5 + 0 = 10 columns and 3 rows. Going from 0 to 3 runs against them, and the same
    // offsets come out negated.
    fill_store(object, 6, {{0, 1, 2, 3}, {4, 5}},
               {{1, 0, 5, 0}, {2, 1, 5, 0}, {3, 2, 0, 3}, {5, 4, 1, 1}});
    // The matrices are sized for 8 views while 6 are stored, so view 7 in the last case is a valid
    // index without any edge, not an index out of range.
    graph_matrices g = graph_of(object);
    for (const PathCase& c : kPaths) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(at(g, c.from, c.to), c.hops);
        float t[9] = {};
        ASSERT_EQ(graph_path_transform(&g, object->temp_info->edges, c.from, c.to, t), c.result);
        if (c.result == 0) {
            // Each step is made rigid with the fast square root: a few
            // hundredths of a pixel per hop.
            EXPECT_NEAR(t[2], c.dx, 0.05 * c.hops);
            EXPECT_NEAR(t[5], c.dy, 0.05 * c.hops);
            EXPECT_NEAR(t[0], 1.0f, 0.01);
        }
    }
    // The next matrix: -1 for neighbours, the view the path runs through
    // otherwise.
    EXPECT_EQ(g.next[0 * 9 + 1], -1);
    // The path from 0 to 2 runs through 1.
    EXPECT_EQ(g.next[0 * 9 + 2], 1);
    graph_matrices_release(&g);
}

TEST_F(FingerGraph, AWalkOverABrokenNextMatrixEndsAndIsRefused)
{
    fpObject* object = new_object(4);
    fill_store(object, 3, {{0, 1, 2}}, {{1, 0, 1, 0}, {2, 1, 1, 0}});
    graph_matrices g = graph_of(object);
    // A next matrix whose entries send the walk round in a circle.
    g.next[0 * 5 + 2] = 1;
    // With the entry above, 0 to 2 goes by way of 1 and 0 to 1 by way of 2, where a neighbour
    // would have -1. Neither leg ever comes down to a stored edge, so the walk has to limit
    // itself.
    g.next[0 * 5 + 1] = 2;
    float t[9];
    // 3 sets a damaged matrix apart from the 2 given for views that are not connected.
    EXPECT_EQ(graph_path_transform(&g, object->temp_info->edges, 0, 2, t), 3);
    graph_matrices_release(&g);
}

TEST_F(FingerGraph, AnEdgeBeyondTheMatricesIsRefused)
{
    fpObject* object = new_object(4);
    // View 9 in rows of 5 entries would land at 9 * 5 + 1 = 46, far outside the rows of views 0 to
    // 4.
    fill_store(object, 3, {{0, 1, 2}}, {{1, 0, 1, 0}, {9, 1, 1, 0}});
    graph_matrices g{};
    // Built by hand because graph_of expects the edges to be accepted.
    ASSERT_EQ(graph_matrices_create(&g, 4), 0);
    EXPECT_EQ(createUndirectGraph(object->temp_info->edges, g.next, g.distance, 4), 2);
    graph_matrices_release(&g);
}

struct CheckCase {
    const char* name;
    float a00, a01, a10, a11;
    bool passes;
};

const CheckCase kChecks[] = {
    {"identity", 1, 0, 0, 1, true},
    {"scale_600_of_512", 600 / 512.0f, 0, 0, 600 / 512.0f, true},
    {"scale_200_of_512", 200 / 512.0f, 0, 0, 200 / 512.0f, false},
    {"rotation_90", 0, -1, 1, 0, true},
    {"collapsed_first_row", 0.1f, 0.1f, 0, 1, false},
    {"collapsed_second_column", 1, 0.1f, 0, 0.1f, false},
    {"term_of_1000_passes", 1000.5f / 512, 0, 0, 1, true},
    {"term_of_1001_fails", 1001.5f / 512, 0, 0, 1, false},
    {"magnitude_811_passes", 811 / 512.0f, 0, 0, 811 / 512.0f, true},
    {"magnitude_812_fails", 812 / 512.0f, 0, 0, 812 / 512.0f, false},
    {"not_a_number", NAN, 0, 0, 1, false},
    {"huge_negative", -1e30f, 0, 0, 1, false},
};

TEST(TransformCheck, AcceptsNearRigidTransformsOnly)
{
    for (const CheckCase& c : kChecks) {
        // The translation is 3 and 4 in every case, so only the four upper-left terms decide the
        // outcome.
        const float q[9] = {c.a00, c.a01, 3, c.a10, c.a11, 4, 0, 0, 1};
        EXPECT_EQ(transform_check(q), c.passes) << c.name;
    }
}

TEST_F(FingerGraph, AddingAViewThatMatchedTwoComponentsMergesThem)
{
    fpObject* object = new_object(8);
    fill_store(object, 4, {{0, 1}, {2}, {3}}, {{1, 0, 4, 0}});
    vector* records = vector_create32(__LINE__, __func__, sizeof(match_record));
    match_record first{}, second{};
    mtest::translation(2, 0, first.transform);
    // The higher component index comes first on purpose: the outcome then shows that record order,
    // not index order, picks the component that survives, and that removing component 0 ahead of
    // it does no harm.
    first.component = 1;
    first.matched_id = 2;
    mtest::translation(0, 2, second.transform);
    second.component = 0;
    second.matched_id = 1;
    ASSERT_EQ(vector_push_back(__LINE__, __func__, records, &first), 0);
    ASSERT_EQ(vector_push_back(__LINE__, __func__, records, &second), 0);
    sub_template view{};
    view.quality = 99;
    // 4 is the id the new view receives, equal to the number of views stored before the call.
    ASSERT_EQ(addInfoToTemp(__LINE__, __func__, &view, 4, records, object->temp_info), 0);
    EXPECT_EQ(markers(object), (std::vector<int>{10, 11, 12, 13, 99}));
    // The first record's component takes the view, then the other's views;
    // the merged component goes.
    EXPECT_EQ(components(object), (std::vector<std::vector<int>>{{2, 4, 0, 1}, {3}}));
    // New edges start at the added view and follow the order of the records.
    EXPECT_EQ(edges(object), (std::vector<std::pair<int, int>>{{1, 0}, {4, 2}, {4, 1}}));
    vector_free(__LINE__, __func__, records);
}

TEST_F(FingerGraph, AViewWithoutMatchesBecomesAComponent)
{
    fpObject* object = new_object(8);
    fill_store(object, 2, {{0, 1}}, {{1, 0, 4, 0}});
    vector* records = vector_create32(__LINE__, __func__, sizeof(match_record));
    sub_template view{};
    ASSERT_EQ(addInfoToTemp(__LINE__, __func__, &view, 2, records, object->temp_info), 0);
    EXPECT_EQ(components(object), (std::vector<std::vector<int>>{{0, 1}, {2}}));
    EXPECT_EQ(edges(object).size(), 1u);
    vector_free(__LINE__, __func__, records);
}

TEST_F(FingerGraph, AMergeBeyondAComponentRecordLeavesTheStoreAsItWas)
{
    // Room for 100 views, so the refusal cannot come from a full store. The merged component would
    // need 80 + 1 + 2 = 83 entries.
    fpObject* object = new_object(100);
    std::vector<uint8_t> big, other;
    std::vector<Edge> chain;
    for (uint8_t id = 0; id < 80; ++id) {
        big.push_back(id);
        if (id)
            chain.push_back({id, static_cast<uint8_t>(id - 1), 1, 0});
    }
    other = {80, 81};
    chain.push_back({81, 80, 1, 0});
    fill_store(object, 82, {big, other}, chain);
    vector* records = vector_create32(__LINE__, __func__, sizeof(match_record));
    match_record a{}, b{};
    mtest::translation(0, 0, a.transform);
    a.component = 0;
    a.matched_id = 5;
    b = a;
    b.component = 1;
    b.matched_id = 80;
    ASSERT_EQ(vector_push_back(__LINE__, __func__, records, &a), 0);
    ASSERT_EQ(vector_push_back(__LINE__, __func__, records, &b), 0);
    // Copies taken before the call, as a refused merge must leave no half-moved views or extra
    // edges.
    const auto comps_before = components(object);
    const auto edges_before = edges(object);
    sub_template view{};
    EXPECT_EQ(addInfoToTemp(__LINE__, __func__, &view, 82, records, object->temp_info), 3);
    EXPECT_EQ(object->temp_info->count, 82);
    EXPECT_EQ(components(object), comps_before);
    EXPECT_EQ(edges(object), edges_before);
    vector_free(__LINE__, __func__, records);
}

struct DeleteCase {
    const char* name;
    int32_t count;
    std::vector<std::vector<uint8_t>> components;
    std::vector<Edge> edges;
    // Both are ids from before the removal; the expected lists below use the ids after it.
    int32_t id, replacement;
    std::vector<int> markers;
    std::vector<std::vector<int>> components_after;
    std::vector<std::pair<int, int>> edges_after;
};

// A re-targeted edge starts at the replacement whichever end the removed view held: with 1
// replaced by 0, both (2,1) and (1,2) become (0,2). Renumbering comes on top, so that edge is
// finally read as (0,1).
const DeleteCase kDeletes[] = {
    // (1,0) loops on the replacement and goes; (2,1) and (3,1) become (0,2)
    // and (0,3); the earlier (0,2) and the re-targeted one are equal: one
    // stays. Ids above 1 move down.
    {"retarget_and_drop_duplicate", 4, {{0, 1, 2, 3}},
     {{1, 0, 5, 0}, {0, 2, 0, 5}, {2, 1, 5, 5}, {3, 1, 0, 9}}, 1, 0,
     {10, 12, 13}, {{0, 1, 2}}, {{0, 1}, {0, 2}}},
    // Three equal edges leave two, the last two.
    {"three_equal_leave_two", 3, {{0, 1, 2}},
     {{0, 2, 1, 0}, {1, 2, 1, 0}, {2, 1, 1, 0}, {1, 0, 1, 0}}, 1, 0,
     {10, 12}, {{0, 1}}, {{0, 1}, {0, 1}}},
    // Reversed ends are not duplicates.
    {"reversed_edge_stays", 3, {{0, 1, 2}},
     {{1, 0, 1, 0}, {0, 2, 1, 0}, {2, 1, 1, 0}}, 1, 2,
     {10, 12}, {{0, 1}}, {{1, 0}, {0, 1}}},
    // The replacement above the removed view moves down too; other
    // components are renumbered.
    {"replacement_above", 5, {{0}, {1, 2, 3}, {4}},
     {{2, 1, 1, 0}, {3, 2, 1, 0}}, 2, 3,
     {10, 11, 13, 14}, {{0}, {1, 2}, {3}}, {{2, 1}}},
};

TEST_F(FingerGraph, DeletingAViewHandsItsEdgesToTheReplacement)
{
    for (const DeleteCase& c : kDeletes) {
        SCOPED_TRACE(c.name);
        fpObject* object = new_object(8);
        fill_store(object, c.count, c.components, c.edges);
        // Built before the removal, because the path from the replacement to a far end may run
        // through the view that goes.
        graph_matrices g = graph_of(object);
        ASSERT_EQ(deleteInfoTemp(c.id, c.replacement, &g, object->temp_info, 8), 0);
        EXPECT_EQ(markers(object), c.markers);
        EXPECT_EQ(components(object), c.components_after);
        EXPECT_EQ(edges(object), c.edges_after);
        graph_matrices_release(&g);
    }
}

TEST_F(FingerGraph, ARetargetedEdgeCarriesThePathTransform)
{
    fpObject* object = new_object(8);
    // 2 sits 7 columns right of 1, 1 sits 5 columns right of 0.
    fill_store(object, 3, {{0, 1, 2}}, {{1, 0, 5, 0}, {2, 1, 7, 0}});
    graph_matrices g = graph_of(object);
    float direct[9];
    // Taken while view 1 still links the two; afterwards view 2 is called 1 and the matrices no
    // longer fit the ids.
    ASSERT_EQ(graph_path_transform(&g, object->temp_info->edges, 0, 2, direct), 0);
    ASSERT_EQ(deleteInfoTemp(1, 0, &g, object->temp_info, 8), 0);
    ASSERT_EQ(edges(object), (std::vector<std::pair<int, int>>{{0, 1}}));
    const tpl_edge* e = vector_item<tpl_edge>(object->temp_info->edges, 0);
    EXPECT_FLOAT_EQ(e->transform[2], direct[2]);
    // From 0 to 2 the path runs against both edges: -(5 + 7) = -12. The tolerance is two hops of
    // 0.05.
    EXPECT_NEAR(e->transform[2], -12.0f, 0.1);
    graph_matrices_release(&g);
}

TEST_F(FingerGraph, DeletingRefusesIdsOutsideTheStore)
{
    fpObject* object = new_object(8);
    fill_store(object, 2, {{0, 1}}, {{1, 0, 5, 0}});
    graph_matrices g = graph_of(object);
    // Three refusals: an id equal to the count, a view meant to replace itself, and a negative
    // replacement.
    EXPECT_EQ(deleteInfoTemp(2, 0, &g, object->temp_info, 8), 2);
    EXPECT_EQ(deleteInfoTemp(1, 1, &g, object->temp_info, 8), 2);
    EXPECT_EQ(deleteInfoTemp(0, -1, &g, object->temp_info, 8), 2);
    EXPECT_EQ(object->temp_info->count, 2);
    graph_matrices_release(&g);
}

} // namespace
