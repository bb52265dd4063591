// Refinement steps: the least-squares refit and its guards, the lookup
// refit, re-matching under the final transform, transform parameters, and
// the tests of the extension loop.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <vector>

#include "features/transform_refinement.h"
#include "geometry_fixture.h"
#include "vx_memory/vx_memory.h"

namespace {

using geotest::affine;
using geotest::feature_set;
using geotest::point_at;
using geotest::rigid;

// Feeds small hand-placed point sets to the refinement steps and compares transforms, pair lists,
// counts and verdicts with values worked out beforehand. Builder structs hold the parallel arrays
// that each step reads: SlotPairs for the refit, RematchSet for the re-matching, and SuspicionSet
// for both the alignment verdict and the inlier extension. Outputs start from values that a
// correct result would not leave by accident, so a step that wrongly writes, or fails to write, is
// seen. Tests that need the memory pool derive from the geometry fixture, and the out-of-memory
// ones shrink the pool just before the call.
class Refinement : public geotest::GeometryTest {};

// Slot k of p, q and flags describes one pair, so the three vectors must grow together; add is the
// way to keep them in step.
struct SlotPairs {
    std::vector<feature_point> p, q;
    std::vector<int32_t> flags;
    void add(int px, int py, int qx, int qy, int flag = 1)
    {
        p.push_back(point_at(px, py));
        q.push_back(point_at(qx, qy));
        flags.push_back(flag);
    }
    // The number of slots comes from the vectors, while n is the caller's own claim of how many
    // are flagged. Keeping the two apart lets a test pass a claim that disagrees with the flags.
    int32_t refresh(float* t, int32_t n)
    {
        return transRefresh(p.data(), q.data(), static_cast<int32_t>(p.size()), t, flags.data(), n);
    }
};

// Eight probe points spread over the frame, mapped by an integer-exact map.
template <typename Map> SlotPairs mapped(Map map)
{
    SlotPairs s;
    // The points do not lie on one line, so an affine map through them is fully determined.
    const int pts[8][2] = {{10, 12}, {50, 14}, {30, 40}, {12, 70}, {56, 66}, {20, 28}, {44, 50}, {34, 8}};
    for (const auto& xy : pts) {
        int qx, qy;
        map(xy[0], xy[1], &qx, &qy);
        s.add(xy[0], xy[1], qx, qy);
    }
    return s;
}

void expect_transform(const float* t, const std::vector<float>& want, float tolerance)
{
    // A tolerance of 0 demands equality, which is how the tests below show that a transform was
    // not touched.
    for (int k = 0; k < 9; ++k)
        EXPECT_NEAR(t[k], want[k], tolerance) << k;
}

TEST_F(Refinement, RefreshFitsATranslationAndARotation)
{
    SlotPairs s = mapped([](int x, int y, int* qx, int* qy) { *qx = x + 3, *qy = y - 2; });
    // Starting from zeros, a refit that returned 0 without writing would fail on the ones of the
    // diagonal.
    float t[9] = {};
    ASSERT_EQ(s.refresh(t, 8), 0);
    expect_transform(t, affine(1, 0, 3, 0, 1, -2), 1e-3f);

    // A quarter turn: (10, 12) goes to (68, 10). The transform still holds the translation from
    // above, so the refit has to replace all of it and must not build on it.
    SlotPairs r = mapped([](int x, int y, int* qx, int* qy) { *qx = 80 - y, *qy = x; });
    ASSERT_EQ(r.refresh(t, 8), 0);
    expect_transform(t, affine(0, -1, 80, 1, 0, 0), 1e-3f);
}

TEST_F(Refinement, RefreshRecoversAScale)
{
    // alpha / beta carries the root approximation of both sides.
    SlotPairs s = mapped([](int x, int y, int* qx, int* qy) { *qx = 2 * x, *qy = 2 * y; });
    float t[9] = {};
    ASSERT_EQ(s.refresh(t, 8), 0);
    expect_transform(t, affine(2, 0, 0, 0, 2, 0), 0.02f);
}

TEST_F(Refinement, RefreshWithFourPairsLeavesTheTransform)
{
    SlotPairs s = mapped([](int x, int y, int* qx, int* qy) { *qx = x + 3, *qy = y; });
    // The slots stay in place and lose their flags, so the refit sees eight slots with four pairs
    // in use. That is too few for a fit, yet it is not an error: the status is still 0.
    for (size_t k = 4; k < s.flags.size(); ++k)
        s.flags[k] = 0;
    // Nine different values that no pair set here would produce, so any write to the transform
    // shows up.
    float t[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    ASSERT_EQ(s.refresh(t, 4), 0);
    expect_transform(t, {1, 2, 3, 4, 5, 6, 7, 8, 9}, 0);
}

struct DegenerateCase {
    const char* name;
    // One pair per entry, as probe x, probe y, enrolled x, enrolled y. Rows carry five pairs, one
    // more than the count the test above shows to be too few, so that the geometry and not the
    // number is at issue.
    std::vector<std::array<int, 4>> pairs;
};

class RefreshDegenerate : public geotest::GeometryTest, public ::testing::WithParamInterface<DegenerateCase> {};

// Where the fit is undefined the transform stays as it was.
TEST_P(RefreshDegenerate, LeavesTheTransform)
{
    SlotPairs s;
    for (const auto& v : GetParam().pairs)
        s.add(v[0], v[1], v[2], v[3]);
    float t[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    ASSERT_EQ(s.refresh(t, static_cast<int32_t>(s.p.size())), 0);
    expect_transform(t, {1, 2, 3, 4, 5, 6, 7, 8, 9}, 0);
}

// Coincident points have no spread on their side. In the collinear row the probe points all lie on
// x = y, so they say nothing about how the map acts off that line, and many affine maps would
// serve equally well.
INSTANTIATE_TEST_SUITE_P(
    Table, RefreshDegenerate,
    ::testing::Values(
        DegenerateCase{"coincident_probe_points", {{9, 9, 1, 2}, {9, 9, 5, 9}, {9, 9, 30, 7}, {9, 9, 8, 40}, {9, 9, 50, 3}}},
        DegenerateCase{"coincident_enrolled_points",
                       {{1, 2, 9, 9}, {5, 9, 9, 9}, {30, 7, 9, 9}, {8, 40, 9, 9}, {50, 3, 9, 9}}},
        DegenerateCase{"collinear_probe_points",
                       {{10, 10, 1, 2}, {20, 20, 5, 9}, {30, 30, 30, 7}, {40, 40, 8, 40}, {50, 50, 50, 3}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Refinement, RefreshCountsTheFlagsItself)
{
    // The caller's count disagrees with the flags: the fit uses the flags.
    SlotPairs s = mapped([](int x, int y, int* qx, int* qy) { *qx = x + 3, *qy = y - 2; });
    float t[9] = {};
    // The count says 60 while eight flags are set; the result must equal the one for a count of 8.
    ASSERT_EQ(s.refresh(t, 60), 0);
    expect_transform(t, affine(1, 0, 3, 0, 1, -2), 1e-3f);
}

TEST_F(Refinement, RefreshWithoutMemoryFailsAndKeepsTheTransform)
{
    SlotPairs s = mapped([](int x, int y, int* qx, int* qy) { *qx = x + 3, *qy = y - 2; });
    shrink_pool(100);
    float t[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    // Status 3 reports that memory ran out, unlike the degenerate fits, which return 0. In both
    // cases the caller still holds its old transform.
    EXPECT_EQ(s.refresh(t, 8), 3);
    expect_transform(t, {1, 2, 3, 4, 5, 6, 7, 8, 9}, 0);
}

TEST_F(Refinement, LookupGivesTheOverlapToTheLargerIndex)
{
    // Enrolled 0 and 1 are two columns apart, so their squares share column 21. Enrolled 2 sits
    // right on that column but is of the other kind, so it must not be offered to probe 0.
    sub_template e = feature_set({point_at(20, 20), point_at(22, 20), point_at(21, 20, 0, 1)});
    sub_template p = feature_set({point_at(21, 20), point_at(19, 20), point_at(21, 20), point_at(21, 21, 0, 1)});
    // The call is given no buffer size, so the array must be long enough for the pairs found; 200
    // is far above the four probe points here.
    std::vector<refit_pair> pairs(200);
    int32_t count = -1;
    ASSERT_EQ(TransRefit(&p, &e, rigid(0, 0, 0).data(), &count, pairs.data()), 0);
    ASSERT_EQ(count, 3);
    EXPECT_EQ(pairs[0].probe, 0);
    EXPECT_EQ(pairs[0].enrolled, 1) << "(21, 20) lies in both squares; the later point wins";
    EXPECT_EQ(pairs[1].probe, 1);
    EXPECT_EQ(pairs[1].enrolled, 0);
    // Probe 2 falls on the cell probe 0 took; probe 3 finds the ridge point.
    EXPECT_EQ(pairs[2].probe, 3);
    EXPECT_EQ(pairs[2].enrolled, 2);
}

TEST_F(Refinement, LookupSkipsPointsMappedIntoTheMarginAndClipsSquares)
{
    // A square around (0, 0) would reach column -1 and row -1, so it has to be cut at the edge
    // before it is written. The two outer points are there for that and are not expected to be
    // matched.
    sub_template e = feature_set({point_at(0, 0), point_at(67, 83), point_at(5, 40)});
    sub_template p = feature_set({point_at(10, 40), point_at(30, 40)});
    std::vector<refit_pair> pairs(200);
    int32_t count = -1;
    // Probe 0 maps to column 2 (margin), probe 1 to column 22 (nothing there).
    ASSERT_EQ(TransRefit(&p, &e, rigid(0, -8, 0).data(), &count, pairs.data()), 0);
    EXPECT_EQ(count, 0);
    // With this shift probe 0 lands on (5, 40), exactly on enrolled 2, which shows that column 5
    // is already clear of the margin. Probe 1 lands on (25, 40) and again finds nothing.
    ASSERT_EQ(TransRefit(&p, &e, rigid(0, -5, 0).data(), &count, pairs.data()), 0);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(pairs[0].enrolled, 2);
}

TEST_F(Refinement, LookupWithoutMemoryFails)
{
    sub_template e = feature_set({point_at(20, 20)});
    sub_template p = feature_set({point_at(20, 20)});
    shrink_pool(4096);
    std::vector<refit_pair> pairs(200);
    int32_t count = -1;
    EXPECT_EQ(TransRefit(&p, &e, rigid(0, 0, 0).data(), &count, pairs.data()), 3);
    // The count is cleared even on failure: a caller that reads it must not see the -1 from before
    // the call.
    EXPECT_EQ(count, 0);
}

// Inputs of one re-matching run: the two feature sets, the best partner of each point in both
// directions, and the pairs already chosen with their flags. By default no pair is flagged.
struct RematchSet {
    sub_template p, e;
    std::vector<best_partner> pt, et;
    std::vector<match_pair> pairs = std::vector<match_pair>(60);
    int32_t flags[60] = {};
    int32_t run(const std::vector<float>& t)
    {
        int32_t n = -1;
        // EXPECT is used because ASSERT returns without a value and cannot stand in a method that
        // has a result.
        EXPECT_EQ(keypoints_trans_ex(&p, &e, t.data(), 9, nullptr, nullptr, flags, pairs.data(), &n, pt.data(), et.data()),
                  0);
        return n;
    }
};

// n probe points and n enrolled points, point k the mutual best partner of
// point k, the enrolled ones shifted by (dx, 0).
RematchSet mutual_set(int n, int dx)
{
    RematchSet s;
    std::vector<feature_point> pp, ee;
    for (int k = 0; k < n; ++k) {
        // The steps 7 and 11 repeat after 50 and 70 points, so a position recurs only after 350
        // and the hundred points used below are all distinct. Point 8 lies at (5 + 56 % 50, 5 + 88
        // % 70) = (11, 23).
        pp.push_back(point_at(5 + (k * 7) % 50, 5 + (k * 11) % 70));
        ee.push_back(point_at(5 + (k * 7) % 50 + dx, 5 + (k * 11) % 70));
        s.pt.push_back({1, static_cast<int16_t>(k), 9});
        s.et.push_back({1, static_cast<int16_t>(k), 9});
    }
    s.p = feature_set(pp);
    s.e = feature_set(ee);
    return s;
}

TEST_F(Refinement, RematchCountsMutualPartnersBroughtTogether)
{
    RematchSet s = mutual_set(10, 2);
    // Pair (3, 3) is both flagged and a mutual best pair, and must count once. Of the ten points,
    // 5 and 7 are spoiled below, which leaves 1 + 7 = 8; counting point 3 twice would give 9.
    s.pairs[0] = {3, 3, 0, 0, 0};
    s.flags[0] = 1;
    s.pt[5].partner = 6; // 5 -> 6 but 6 -> 6: not mutual
    s.et[7].partner = 2; // 7 -> 7 but 7 <- 2: not mutual
    EXPECT_EQ(s.run(rigid(0, 2, 0)), 8) << "the flagged pair and 7 more mutual partners";
    EXPECT_EQ(s.run(rigid(0, 0, 0)), 1) << "2 pixels apart: only the flagged pair";
}

TEST_F(Refinement, RematchNeverCountsMoreThanSixty)
{
    // With 60 pairs flagged, 40 further mutual partners coincide, so without the limit the count
    // would be 100. Clearing half the flags leaves 30 flagged and 70 mutual pairs, and the limit
    // must hold on that mix too. Sixty is also the length of pairs and flags.
    RematchSet s = mutual_set(100, 0);
    for (int k = 0; k < 60; ++k) {
        s.pairs[k] = {k, k, 0, 0, 0};
        s.flags[k] = 1;
    }
    EXPECT_EQ(s.run(rigid(0, 0, 0)), 60);
    for (int k = 30; k < 60; ++k)
        s.flags[k] = 0;
    EXPECT_EQ(s.run(rigid(0, 0, 0)), 60);
}

struct ParamsCase {
    const char* name;
    std::vector<float> t;
    int32_t rot, phi, mag;
};

class TransformParams : public ::testing::TestWithParam<ParamsCase> {};

TEST_P(TransformParams, RotationSkewAndScale)
{
    const ParamsCase& c = GetParam();
    // Rot and phi start at -1 because the zero-column case expects them to be left alone; mag
    // starts at a value no row expects.
    int32_t rot = -1, phi = -1, mag = 1;
    transform_params(c.t.data(), &rot, &phi, &mag);
    EXPECT_EQ(rot, c.rot);
    EXPECT_EQ(phi, c.phi);
    EXPECT_EQ(mag, c.mag);
}

// Rotations fold into 0 to 90 degrees, so 180 reads 0 and 270 reads 90. Scale is the mean length
// of the two columns with 512 for one: 1.1 gives 563, the shear gives (512 + 572) / 2 = 542, and a
// zero first column gives (0 + 572) / 2 = 286.
INSTANTIATE_TEST_SUITE_P(
    Table, TransformParams,
    ::testing::Values(ParamsCase{"identity", rigid(0, 5, 5), 0, 0, 512},
                      // The angle comes from 8-bit cosine and sine by a 13-step CORDIC and
                      // truncation: 30 and 60 degrees read one degree low.
                      ParamsCase{"rotation_30", rigid(30, 0, 0), 29, 0, 511},
                      ParamsCase{"rotation_60", rigid(60, 0, 0), 59, 0, 511},
                      ParamsCase{"rotation_90", affine(0, -1, 0, 1, 0, 0), 90, 0, 512},
                      ParamsCase{"rotation_120", rigid(120, 0, 0), 60, 0, 511},
                      ParamsCase{"rotation_180", affine(-1, 0, 0, 0, -1, 0), 0, 0, 512},
                      ParamsCase{"rotation_minus_30", rigid(-30, 0, 0), 30, 0, 511},
                      ParamsCase{"rotation_270", affine(0, 1, 0, -1, 0, 0), 90, 0, 512},
                      ParamsCase{"scale_1_1", affine(1.1f, 0, 0, 0, 1.1f, 0), 0, 0, 563},
                      // columns (512, 0) and (256, 512): cos = 131072 / (512 * 572)
                      ParamsCase{"shear", affine(1, 0.5f, 0, 0, 1, 0), 0, 29308, 542},
                      // the first column is zero: rot and phi keep -1
                      ParamsCase{"zero_first_column", affine(0, 0.5f, 0, 0, 1, 0), -1, -1, 286}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TransformParamsHuge, ExtremeTransformsStayInRange)
{
    int32_t rot = -1, phi = -1, mag = 1;
    // The columns (1e9, 1e9) and (-1e9, 1e9) are perpendicular at 45 degrees. Scaled by 512 they
    // reach about 5e11, beyond 32 bits, so an unguarded conversion could spoil the angle or turn
    // the scale negative.
    const float t[9] = {1e9f, -1e9f, 0, 1e9f, 1e9f, 0, 0, 0, 1};
    transform_params(t, &rot, &phi, &mag);
    EXPECT_EQ(rot, 45);
    EXPECT_EQ(phi, 0);
    EXPECT_GT(mag, 0);
}

struct SuspicionSet {
    sub_template p, e;
    std::vector<match_candidate> c;
    std::vector<int32_t> flags;
    void add(int px, int py, int ex, int ey, int32_t flag)
    {
        // The next index is taken from the probe side and used on both, so the sets must start
        // empty and grow only through add. Candidate k then joins point k to point k.
        int32_t k = p.point_count;
        p.points[k] = point_at(px, py);
        e.points[k] = point_at(ex, ey);
        p.point_count = e.point_count = static_cast<uint16_t>(k + 1);
        c.push_back({k, k, 10, k});
        flags.push_back(flag);
    }
    // The inlier count is passed in and not tallied from the flags, so a test can move the
    // threshold without changing the candidates. Being a by-value parameter, it also shields the
    // caller from any write through the pointer.
    int32_t suspicion(const std::vector<float>& t, int32_t count)
    {
        return alignment_suspicion(&p, &e, static_cast<int32_t>(c.size()), t.data(), c.data(), flags.data(), &count);
    }
};

SuspicionSet empty_sets()
{
    SuspicionSet s;
    s.p = feature_set({});
    s.e = feature_set({});
    return s;
}

TEST(AlignmentSuspicion, NearIdentityWithInliersIsSuspect)
{
    // There are no candidates at all, so verdict 1 has to come from the transform and the inlier
    // count alone.
    SuspicionSet s = empty_sets();
    EXPECT_EQ(s.suspicion(rigid(0, 0, 0), 5), 1);
    EXPECT_EQ(s.suspicion(rigid(2, 3, 4), 5), 1) << "fixed point within sqrt(72)";
    EXPECT_EQ(s.suspicion(rigid(0, 0, 0), 0), 0) << "no inliers: nothing to suspect";
    EXPECT_EQ(s.suspicion(rigid(0, 30, 0), 5), 0) << "a real shift";
    EXPECT_EQ(s.suspicion(rigid(45, 0, 0), 5), 0) << "not near an axis";
}

TEST(AlignmentSuspicion, DegenerateOrNanTransformIsNotNearIdentity)
{
    SuspicionSet s = empty_sets();
    EXPECT_EQ(s.suspicion(affine(0, 0, 0, 0, 0, 0), 5), 0);
    // Ordered comparisons with NaN are false, so near identity has to be something that
    // comparisons prove, not what is left when none of them objects.
    EXPECT_EQ(s.suspicion(affine(NAN, 0, 0, 0, 1, 0), 5), 0);
    EXPECT_EQ(s.suspicion(affine(1, 0, NAN, 0, 1, 0), 5), 0);
}

TEST(AlignmentSuspicion, InliersThatStayPutAreSuspect)
{
    // The shift of 20 keeps the near-identity verdict out of the way. The first two inliers move
    // by squared distances of 5 and 10, under 50; the next two move by 400. The last candidate
    // also stays put, and if it were counted, 3 > 0.4 * 5 would break the second expectation.
    SuspicionSet s = empty_sets();
    s.add(10, 10, 11, 12, 1); // stays within sqrt(50)
    s.add(30, 30, 33, 31, 1);
    s.add(50, 20, 70, 20, 1);
    s.add(20, 60, 40, 60, 1);
    s.add(40, 40, 41, 41, 0); // not an inlier
    // 2 of 4 inliers stay put: 2 > 0.4 * 4.
    EXPECT_EQ(s.suspicion(rigid(0, 20, 0), 4), 2);
    EXPECT_EQ(s.suspicion(rigid(0, 20, 0), 5), 0) << "2 is not more than 0.4 * 5";
}

TEST(AlignmentSuspicion, InliersSharingAPointWithAStillCandidateAreSuspect)
{
    // The sharing is by position: add gives each candidate a new index, so the still ones at (10,
    // 10) and (40, 40) are not the same entries as the inliers. Two shared inliers suffice against
    // a count of 3 and fall short against 5, in line with a share of 0.4: 2 > 1.2, but not 2 > 2.
    SuspicionSet s = empty_sets();
    s.add(10, 10, 30, 10, 1);
    s.add(40, 40, 60, 40, 1);
    s.add(25, 70, 45, 70, 0);
    // Candidates that do not move, sharing the inliers' probe points.
    s.add(10, 10, 12, 11, 0);
    s.add(40, 40, 41, 43, 0);
    EXPECT_EQ(s.suspicion(rigid(0, 20, 0), 3), 3);
    EXPECT_EQ(s.suspicion(rigid(0, 20, 0), 5), 0);
}

TEST(ExtendInliers, FlagsCandidatesTheTransformBringsTogether)
{
    SuspicionSet s = empty_sets();
    s.add(10, 10, 13, 11, 0); // 1 pixel off under the shift: extended
    s.add(20, 20, 23, 20, 1); // already flagged
    s.add(30, 30, 40, 30, 0); // 7 pixels off
    s.add(40, 40, 43, 40, 0);
    // The shift would bring this pair together exactly, so the -1 indices alone keep it out. They
    // must be tested before they are used to reach a point.
    s.c[3].probe = s.c[3].enrolled = -1; // removed by the selection
    // The result counts the newly flagged candidates, 1 here, and not the two flags that are set
    // afterwards.
    EXPECT_EQ(extend_inliers(&s.p, &s.e, nullptr, s.c.data(), rigid(0, 3, 0).data(), nullptr, s.flags.data(), 4), 1);
    EXPECT_EQ(s.flags, (std::vector<int32_t>{1, 1, 0, 0}));
}

} // namespace
