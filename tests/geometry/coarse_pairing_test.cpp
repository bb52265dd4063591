// Coarse pairing: descriptor cost, candidates from both best-partner tables,
// greedy selection of unique pairs, and the pairing restricted by a known
// transform.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "base/alg_state.h"
#include "base/processor_builds.h"
#include "features/coarse_pairing.h"
#include "features/descriptor_cost.h"
#include "geometry_fixture.h"

namespace {

using geotest::feature_set;
using geotest::point_at;

// A point whose descriptor bits come from `seed`, with the first
// `main_flips` main bits and the first `aux_flips` auxiliary bits inverted:
// two points of one seed differ in exactly the difference of their flips.
feature_point described(int x, int y, uint32_t seed, int main_flips, int aux_flips, uint8_t ridge = 0)
{
    feature_point p = point_at(x, y, 0, ridge);
    uint32_t s = seed * 2654435761u + 12345u;
    auto next = [&s]() {
        s = s * 1103515245u + 12345u;
        return static_cast<uint8_t>(s >> 16);
    };
    for (auto& b : p.sdescr_bits)
        b = next();
    for (auto& b : p.udescr_bits)
        b = next();
    for (int k = 0; k < main_flips; ++k)
        p.sdescr_bits[k / 8] ^= static_cast<uint8_t>(0x80u >> (k % 8));
    for (int k = 0; k < aux_flips; ++k)
        p.udescr_bits[k / 8] ^= static_cast<uint8_t>(0x80u >> (k % 8));
    return p;
}

// The pair match's working records for one probe and one enrolled set.
struct PairingWork {
    std::vector<best_partner> probe_table, enrolled_table;
    std::vector<match_candidate> candidates = std::vector<match_candidate>(kCandidateCapacity);
    std::vector<match_pair> pairs = std::vector<match_pair>(60);
    std::vector<pair_cost> grid;
    class_lists lists{};
    int32_t counts[4] = {};
    int32_t ncand = -1;

    PairingWork(const sub_template& p, const sub_template& e)
        : probe_table(p.point_count, {kNoCost, kNoCost, kNoCost}),
          enrolled_table(e.point_count, {kNoCost, kNoCost, kNoCost})
    {
        for (int k = 0; k < p.point_count; ++k) {
            int c = p.points[k].ridge ? CLASS_PROBE_1 : CLASS_PROBE_0;
            lists.index[c][counts[c]++] = k;
        }
        for (int k = 0; k < e.point_count; ++k) {
            int c = e.points[k].ridge ? CLASS_ENROLLED_1 : CLASS_ENROLLED_0;
            lists.index[c][counts[c]++] = k;
        }
        grid.assign(static_cast<size_t>(pair_cost_grid_size(counts)) + 1, pair_cost{0, 0, -1});
    }
    int32_t pair(const sub_template& p, const sub_template& e, int32_t max_pairs = 60)
    {
        return coarse_match2_trans(&p, &e, max_pairs, pairs.data(), probe_table.data(), enrolled_table.data(),
                                   candidates.data(), &ncand, grid.data(), counts, &lists);
    }
    int32_t rematch(const sub_template& p, const sub_template& e, const std::vector<float>& t)
    {
        for (auto* table : {&probe_table, &enrolled_table})
            for (auto& entry : *table)
                entry = {kNoCost, kNoCost, kNoCost};
        return coarse_match2_trans_rematch(&p, &e, 60, pairs.data(), probe_table.data(), enrolled_table.data(),
                                           candidates.data(), &ncand, t.data(), grid.data(), counts, &lists);
    }
};

class CoarsePairing : public geotest::GeometryTest {};

struct CostCase {
    const char* name;
    feature_point enrolled;
    int32_t aux_limit;
    int32_t cost; // -1: refused
};

class DescriptorCost : public geotest::GeometryTest, public ::testing::WithParamInterface<CostCase> {};

TEST_P(DescriptorCost, CostIsMainTimesAuxiliaryDistance)
{
    const CostCase& c = GetParam();
    feature_point probe = described(10, 10, 1, 0, 0);
    int32_t aux = -1;
    EXPECT_EQ(descriptor_cost(&probe, &c.enrolled, c.aux_limit, &aux), c.cost);
}

feature_point with_valid(feature_point p, uint8_t main0, uint8_t main1, uint8_t aux0, uint8_t aux1)
{
    p.sdescr_valid[0] = main0;
    p.sdescr_valid[1] = main1;
    p.udescr_valid[0] = aux0;
    p.udescr_valid[1] = aux1;
    return p;
}

INSTANTIATE_TEST_SUITE_P(
    Table, DescriptorCost,
    ::testing::Values(
        // 16 valid cells each: t = differing aux bits, o = differing main bits + 1.
        CostCase{"identical", described(0, 0, 1, 0, 0), 28, 0},
        CostCase{"three_main_two_aux", described(0, 0, 1, 3, 2), 28, 4 * 2},
        CostCase{"aux_at_limit_refused", described(0, 0, 1, 0, 28), 28, -1},
        CostCase{"aux_below_limit", described(0, 0, 1, 0, 27), 28, 1 * 27},
        CostCase{"main_distance_48_kept", described(0, 0, 1, 47, 1), 28, 48},
        CostCase{"main_distance_49_refused", described(0, 0, 1, 48, 1), 28, -1},
        // 4 jointly valid main cells is not more than 4.
        CostCase{"four_main_cells_refused", with_valid(described(0, 0, 1, 0, 1), 0xF0, 0, 0xFF, 0xFF), 28, -1},
        CostCase{"four_aux_cells_refused", with_valid(described(0, 0, 1, 0, 1), 0xFF, 0xFF, 0, 0x0F), 28, -1},
        // Five aux cells (0..4, 25 bits): two flips in cell 0 give t = 2 * 16 / 5.
        CostCase{"five_aux_cells", with_valid(described(0, 0, 1, 0, 2), 0xFF, 0xFF, 0xF8, 0), 28, 6},
        // Flips in the invalid cells 8..15 are not counted.
        CostCase{"flips_in_invalid_main_cells", with_valid(described(0, 0, 1, 64, 0), 0, 0xFF, 0xFF, 0xFF), 28, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CoarsePairing, SingleAcceptablePartnerBecomesAPair)
{
    sub_template p = feature_set({described(20, 20, 7, 0, 0)});
    // One near match (cost (3 + 1) * 2 = 8) and one point of another finger.
    sub_template e = feature_set({described(25, 30, 7, 3, 2), described(40, 40, 99, 0, 0)});
    PairingWork w(p, e);
    ASSERT_EQ(w.pair(p, e), 1);
    EXPECT_EQ(w.probe_table[0].best, 8);
    EXPECT_EQ(w.probe_table[0].partner, 0);
    EXPECT_EQ(w.probe_table[0].second, kNoCost) << "8224 * 0.9 > 8: a candidate";
    EXPECT_EQ(w.pairs[0].probe, 0);
    EXPECT_EQ(w.pairs[0].enrolled, 0);
    EXPECT_EQ(w.pairs[0].probe_best, 8);
    EXPECT_EQ(w.pairs[0].enrolled_best, 8);
    // The enrolled table's candidate for the same pair comes later in the
    // list and is removed as a competitor sharing its points.
    EXPECT_EQ(w.pairs[0].competitor, 1);
    EXPECT_EQ(w.ncand, 1);
    EXPECT_EQ(w.candidates[0].sequence, 0);
    EXPECT_EQ(w.grid[0].cost, 8) << "probe 0 against enrolled 0";
    EXPECT_EQ(w.grid[1].cost, -1) << "the other finger's point was refused";
}

TEST_F(CoarsePairing, EqualCostsKeepCreationOrder)
{
    sub_template p = feature_set({described(10, 10, 3, 0, 0), described(30, 30, 4, 0, 0), described(50, 10, 5, 0, 0)});
    sub_template e = feature_set({described(12, 14, 5, 1, 1), described(32, 34, 3, 1, 1), described(52, 14, 4, 1, 1)});
    PairingWork w(p, e);
    ASSERT_EQ(w.pair(p, e), 3);
    // Every pair costs 2 * 1; probe-table candidates come first, in probe order.
    EXPECT_EQ(w.pairs[0].probe, 0);
    EXPECT_EQ(w.pairs[0].enrolled, 1);
    EXPECT_EQ(w.pairs[1].probe, 1);
    EXPECT_EQ(w.pairs[1].enrolled, 2);
    EXPECT_EQ(w.pairs[2].probe, 2);
    EXPECT_EQ(w.pairs[2].enrolled, 0);
}

TEST_F(CoarsePairing, PairAtTheSamePositionsAsASelectedOneIsDropped)
{
    // Probe points 0 and 1 share a place, as do enrolled points 0 and 1.
    sub_template p = feature_set({described(20, 20, 7, 0, 0), described(20, 20, 8, 0, 0)});
    sub_template e = feature_set({described(30, 25, 7, 1, 1), described(30, 25, 8, 2, 2)});
    PairingWork w(p, e);
    EXPECT_EQ(w.pair(p, e), 1);
    EXPECT_EQ(w.pairs[0].probe, 0);
    EXPECT_EQ(w.pairs[0].enrolled, 0);
}

TEST_F(CoarsePairing, MaxPairsLimitsTheSelection)
{
    std::vector<feature_point> pp, ee;
    for (int k = 0; k < 12; ++k) {
        pp.push_back(described(5 + 5 * k, 10, 100 + k, 0, 0));
        ee.push_back(described(5 + 5 * k, 20, 100 + k, 1, 1));
    }
    sub_template p = feature_set(pp), e = feature_set(ee);
    PairingWork w(p, e);
    EXPECT_EQ(w.pair(p, e, 5), 5);
    EXPECT_EQ(w.ncand, 5);
    PairingWork all(p, e);
    EXPECT_EQ(all.pair(p, e), 12);
}

TEST_F(CoarsePairing, PointsPairOnlyWithinTheirClass)
{
    sub_template p = feature_set({described(20, 20, 7, 0, 0, 1)});
    sub_template e = feature_set({described(25, 30, 7, 1, 1, 0)});
    PairingWork w(p, e);
    EXPECT_EQ(w.pair(p, e), 0);
}

TEST_F(CoarsePairing, EnrollVerifyFlagLeavesOnlyClassZero)
{
    sub_template p = feature_set({described(20, 20, 7, 0, 0, 1), described(40, 40, 8, 0, 0, 0)});
    sub_template e = feature_set({described(25, 30, 7, 1, 1, 1), described(45, 50, 8, 1, 1, 1)});
    g_alg.g_enroll_verify_flag = 1;
    PairingWork w(p, e);
    EXPECT_EQ(w.pair(p, e), 0) << "the enrolled side has no class-0 point";
    g_alg.g_enroll_verify_flag = 0;
    PairingWork again(p, e);
    EXPECT_EQ(again.pair(p, e), 1);
}

TEST_F(CoarsePairing, RematchKeepsPartnersNearTheMappedPoint)
{
    // Probe 0's true partner sits 5 pixels from its image under T; probe 1's
    // best descriptor match sits 30 pixels away and is ruled out.
    sub_template p = feature_set({described(20, 20, 7, 0, 0), described(40, 40, 8, 0, 0)});
    sub_template e = feature_set({described(23, 24, 7, 1, 1), described(10, 60, 8, 1, 1)});
    PairingWork w(p, e);
    ASSERT_EQ(w.pair(p, e), 2);
    EXPECT_EQ(w.rematch(p, e, geotest::rigid(0, 0, 0)), 1);
    EXPECT_EQ(w.pairs[0].probe, 0);
    EXPECT_EQ(w.pairs[0].enrolled, 0);
    EXPECT_EQ(w.probe_table[1].best, kNoCost) << "no partner near probe 1's image";
}

TEST_F(CoarsePairing, RematchSkipsProbePointsMappedIntoTheMargin)
{
    sub_template p = feature_set({described(20, 20, 7, 0, 0)});
    sub_template e = feature_set({described(2, 22, 7, 1, 1)});
    PairingWork w(p, e);
    // T moves the probe point to column 2, inside the 3-pixel margin.
    EXPECT_EQ(w.rematch(p, e, geotest::rigid(0, -18, 0)), 0);
    EXPECT_EQ(w.probe_table[0].best, kNoCost) << "the table entry is rewritten only for examined points";
}

TEST_F(CoarsePairing, RematchSurvivesATransformFarOffTheFrame)
{
    sub_template p = feature_set({described(20, 20, 7, 0, 0)});
    sub_template e = feature_set({described(22, 22, 7, 1, 1)});
    PairingWork w(p, e);
    EXPECT_EQ(w.rematch(p, e, geotest::affine(1e9f, 0, 0, 0, 1e9f, 0)), 0);
    EXPECT_EQ(w.rematch(p, e, geotest::affine(NAN, 0, 0, 0, 1, 0)), 0);
}

// A feature set of `count` points whose descriptors are one of a few
// patterns with seeded flips and whose validity bits are seeded too: many
// pairs share too few valid cells, many pass with costs near each other
// (so probe points reach their limit of accepted partners and thresholds
// move), some exceed a limit.
sub_template patterned_set(uint32_t seed, int count)
{
    uint32_t s = seed;
    auto next = [&s]() {
        s = s * 1103515245u + 12345u;
        return s >> 8;
    };
    std::vector<feature_point> points;
    for (int k = 0; k < count; ++k) {
        uint32_t pattern = next() % 6;
        feature_point p = described(static_cast<int>(next() % 80), static_cast<int>(next() % 64), pattern,
                                    static_cast<int>(next() % 24), static_cast<int>(next() % 12),
                                    static_cast<uint8_t>(next() % 2));
        // Validity: mostly full, some bytes sparse, some empty.
        for (uint8_t* v : {&p.sdescr_valid[0], &p.sdescr_valid[1], &p.udescr_valid[0], &p.udescr_valid[1]}) {
            uint32_t r = next();
            *v = r % 4 == 0 ? static_cast<uint8_t>(next() & next()) : (r % 4 == 1 ? 0 : 0xFF);
        }
        points.push_back(p);
    }
    return feature_set(points);
}

TEST_F(CoarsePairing, BothBuildsOfThePairingLoopGiveTheSameResults)
{
    EXPECT_FALSE(processor_builds_use(7)) << "an unknown choice is refused";
    ASSERT_TRUE(processor_builds_use(PROCESSOR_BUILDS_BASELINE));
    EXPECT_FALSE(processor_build_popcount()) << "the baseline builds were asked for";
    ASSERT_TRUE(processor_builds_use(PROCESSOR_BUILDS_BY_PROCESSOR));
    if (!processor_build_popcount())
        GTEST_SKIP() << "this processor has no population-count instruction: only the baseline build can run";
    for (uint32_t seed : {11u, 12u, 13u}) {
        sub_template p = patterned_set(seed, kFeatureKeypoints);
        sub_template e = patterned_set(seed + 100, kFeatureKeypoints - 20);
        PairingWork baseline(p, e), popcount(p, e);
        ASSERT_TRUE(processor_builds_use(PROCESSOR_BUILDS_BASELINE));
        int32_t n_baseline = baseline.pair(p, e);
        ASSERT_TRUE(processor_builds_use(PROCESSOR_BUILDS_BY_PROCESSOR));
        int32_t n_popcount = popcount.pair(p, e);

        int passed = 0, refused = 0;
        for (const pair_cost& g : baseline.grid)
            (g.cost >= 0 ? passed : refused) += 1;
        EXPECT_GT(passed, 300) << "seed " << seed << ": the set must exercise the accepted costs";
        EXPECT_GT(refused, 1000) << "seed " << seed << ": and the refusals (or pairs never examined)";
        EXPECT_GT(n_baseline, 10) << "seed " << seed;

        EXPECT_EQ(n_popcount, n_baseline) << "seed " << seed;
        EXPECT_EQ(popcount.ncand, baseline.ncand) << "seed " << seed;
        auto same_bytes = [](const auto& a, const auto& b) {
            return a.size() == b.size() && memcmp(a.data(), b.data(), sizeof a[0] * a.size()) == 0;
        };
        EXPECT_TRUE(same_bytes(popcount.grid, baseline.grid)) << "seed " << seed;
        EXPECT_TRUE(same_bytes(popcount.probe_table, baseline.probe_table)) << "seed " << seed;
        EXPECT_TRUE(same_bytes(popcount.enrolled_table, baseline.enrolled_table)) << "seed " << seed;
        EXPECT_TRUE(same_bytes(popcount.pairs, baseline.pairs)) << "seed " << seed;
        EXPECT_TRUE(same_bytes(popcount.candidates, baseline.candidates)) << "seed " << seed;
    }
}

} // namespace
