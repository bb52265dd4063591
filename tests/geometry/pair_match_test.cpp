// The pair match's attempt on hand-built pairs whose true transform is
// known: a genuine pair recovers it and fills the record, an impostor whose
// descriptors pair but whose geometry does not stops at few inliers, the
// extension loop replaces an alignment that barely moves the frame, the
// rematch pass goes on only when it gains, and bad arguments and exhausted
// pools give the algorithm's codes without leaking.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "base/alg_state.h"
#include "features/pair_match.h"
#include "geometry_fixture.h"
#include "pair_scene.h"

namespace {

using namespace geotest;

struct FirstAttempt {
    int32_t status;
    pair_attempt out;
    pair_match_state state;
    MatchFeatureVector record;
};

FirstAttempt first_attempt(const Scene& s, int32_t max_pairs = kMaxMatchPairs)
{
    FirstAttempt a{};
    const pair_match_input in = s.input(max_pairs);
    a.status = pair_match_first_attempt(&in, &a.out, &a.state, &a.record);
    return a;
}

// The work storage of a comparison, given back when the case ends.
struct Work {
    pair_match_work w{};
    ~Work() { pair_match_release(&w); }
};

// One comparison driven attempt by attempt, as the full pair match does.
struct Comparison {
    pair_match_input in;
    Work work;
    pair_match_state state{};
    pair_attempt out{};
    MatchFeatureVector record{};
    explicit Comparison(const pair_match_input& input) : in(input) {}
    int32_t setup() { return pair_match_setup(in.probe, in.enrolled, &work.w); }
    int32_t attempt() { return pair_match_attempt(&in, &work.w, &state, &out, &record); }
    int32_t rematch()
    {
        pair_match_prepare_rematch(&in, &work.w);
        state.pass = 1;
        return attempt();
    }
};

bool all_zero(const MatchFeatureVector& v)
{
    const MatchFeatureVector zero{};
    return memcmp(&v, &zero, sizeof v) == 0;
}

class PairMatch : public geotest::GeometryTest {
protected:
    static constexpr int32_t H = geotest::kFrameHeight;
    static constexpr int32_t W = geotest::kFrameWidth;
};

TEST_F(PairMatch, GenuinePairRecoversTheTransformAndFillsTheRecord)
{
    const std::vector<float> truth = rigid(4.0f, 4.0f, -3.0f);
    auto s = std::make_unique<Scene>(H, W);
    s->add_moved(scatter(11, 45, H, W), truth, 4.0f);
    ASSERT_GE(s->probe.point_count, 30);

    FirstAttempt a = first_attempt(*s);
    ASSERT_EQ(a.status, 0);
    ASSERT_EQ(a.out.end, PAIR_ATTEMPT_FILLED);
    EXPECT_GE(a.out.coarse_pairs, 30) << "every point pairs with its mate by descriptor";
    EXPECT_GT(a.out.num1, 20);
    // Keypoints sit on whole pixels: the fit is off by rounding only.
    EXPECT_LE(corner_distance(a.out.transform, truth, H, W), 1.5f);

    const MatchFeatureVector& v = a.record;
    EXPECT_EQ(v.num1, a.out.num1);
    EXPECT_EQ(v.match_count, a.out.num1);
    EXPECT_EQ(v.consensus_count, a.out.num1);
    EXPECT_EQ(v.numRe, a.out.num_re);
    EXPECT_GE(v.numRe, v.num1) << "re-matching keeps the inliers and adds mutual partners";
    EXPECT_EQ(v.score, a.out.score);
    EXPECT_LT(v.score, 0.05f);
    EXPECT_EQ(v.overlap, frame_overlap(&s->binary, a.out.transform));
    EXPECT_GT(v.overlap, 0.8f);
    EXPECT_EQ(v.fs, kProbeQuality);
    EXPECT_EQ(v.ft, kEnrolledQuality);
    EXPECT_NEAR(v.rot, 4, 1);
    EXPECT_NEAR(v.mag, 512, 8);
    EXPECT_LT(v.phi, 2000);
    EXPECT_EQ(v.simin, match_overlap_density(v.num1, v.pnoverlp));
    EXPECT_EQ(v.simre, match_overlap_density(v.numRe, v.pnoverlp));
    EXPECT_GT(v.ridge_probe + v.valley_probe, 20) << "orientation statistics of the common area";
    EXPECT_EQ(v.path_word, 0u) << "the attempt takes no decision";
}

TEST_F(PairMatch, ImpostorWhoseDescriptorsPairStopsAtFewInliers)
{
    auto s = impostor_scene();
    FirstAttempt a = first_attempt(*s);
    ASSERT_EQ(a.status, 0);
    EXPECT_EQ(a.out.end, PAIR_ATTEMPT_FEW_INLIERS);
    EXPECT_GE(a.out.coarse_pairs, 30) << "the descriptors pair; the geometry refuses";
    EXPECT_LE(a.out.num1, 4);
    EXPECT_TRUE(all_zero(a.record)) << "a record is written only when it is filled";
}

TEST_F(PairMatch, SideWithoutPointsIsNoMatch)
{
    auto s = std::make_unique<Scene>(H, W);
    s->add_moved(scatter(14, 20, H, W), rigid(0, 0, 0), 0);
    s->enrolled.point_count = 0;
    FirstAttempt a = first_attempt(*s);
    EXPECT_EQ(a.status, 0);
    EXPECT_EQ(a.out.end, PAIR_ATTEMPT_FEW_INLIERS);
    EXPECT_EQ(a.out.coarse_pairs, 0);
    EXPECT_TRUE(all_zero(a.record));
}

TEST_F(PairMatch, DissimilarAlignmentEndsBeforeTheRecord)
{
    // Enrolled blocks with half their bits set against an all-valley probe.
    auto s = std::make_unique<Scene>(H, W, 0x0F);
    s->add_moved(scatter(15, 45, H, W), rigid(2.0f, 1.0f, 2.0f), 2.0f);
    FirstAttempt a = first_attempt(*s);
    ASSERT_EQ(a.status, 0);
    EXPECT_EQ(a.out.end, PAIR_ATTEMPT_DISSIMILAR);
    EXPECT_GT(a.out.num1, 20);
    EXPECT_FLOAT_EQ(a.out.score, 0.5f);
    EXPECT_TRUE(all_zero(a.record));
}

// Each row breaks one argument of a valid call.
struct BadArgument {
    const char* name;
    void (*spoil)(pair_match_input* in, ImgData* other_size, bool* null_out);
};

TEST_F(PairMatch, BadArgumentsGiveCode2AndWriteNothing)
{
    auto s = std::make_unique<Scene>(H, W);
    s->add_moved(scatter(16, 30, H, W), rigid(0, 0, 0), 0);
    std::vector<uint8_t> small(16 * 16);
    const BadArgument rows[] = {
        {"no probe", [](pair_match_input* in, ImgData*, bool*) { in->probe = nullptr; }},
        {"no enrolled view", [](pair_match_input* in, ImgData*, bool*) { in->enrolled = nullptr; }},
        {"no binary image", [](pair_match_input* in, ImgData*, bool*) { in->binary = nullptr; }},
        {"no source image", [](pair_match_input* in, ImgData*, bool*) { in->source = nullptr; }},
        {"source of another size", [](pair_match_input* in, ImgData* other, bool*) { in->source = other; }},
        {"max_pairs below 0", [](pair_match_input* in, ImgData*, bool*) { in->max_pairs = -1; }},
        {"max_pairs above the pair list", [](pair_match_input* in, ImgData*, bool*) { in->max_pairs = 61; }},
        {"no outputs", [](pair_match_input*, ImgData*, bool* null_out) { *null_out = true; }},
    };
    for (const BadArgument& row : rows) {
        ImgData other = geotest::image_over(small, 16, 16);
        pair_match_input in = s->input();
        bool null_out = false;
        row.spoil(&in, &other, &null_out);
        pair_attempt out;
        pair_match_state state;
        MatchFeatureVector record;
        memset(&out, 0xA5, sizeof out);
        memset(&state, 0xA5, sizeof state);
        memset(&record, 0xA5, sizeof record);
        const MatchFeatureVector before = record;
        EXPECT_EQ(pair_match_first_attempt(&in, null_out ? nullptr : &out, &state, &record), 2) << row.name;
        EXPECT_EQ(memcmp(&record, &before, sizeof record), 0) << row.name;
    }
    pair_match_input no_pixels = s->input();
    ImgData empty = s->binary;
    empty.data = nullptr;
    no_pixels.binary = &empty;
    pair_attempt out{};
    pair_match_state state{};
    MatchFeatureVector record{};
    EXPECT_EQ(pair_match_first_attempt(&no_pixels, &out, &state, &record), 2) << "binary image without pixels";
    EXPECT_EQ(pair_match_first_attempt(nullptr, &out, &state, &record), 2) << "no input";
    EXPECT_EQ(pair_match_first_attempt(&no_pixels, &out, nullptr, &record), 2) << "no state";
    EXPECT_EQ(pair_match_first_attempt(&no_pixels, &out, &state, nullptr), 2) << "no record";

    // An attempt needs work storage that pair_match_setup filled, and knows
    // two passes only.
    Comparison c(s->input());
    EXPECT_EQ(c.attempt(), 2) << "work storage never set up";
    ASSERT_EQ(c.setup(), 0);
    c.state.pass = 2;
    EXPECT_EQ(c.attempt(), 2);
}

// Whatever step runs out of memory, the attempt ends with 0 or 3 and gives
// back every block it took.
TEST_F(PairMatch, RunningOutOfMemoryAtAnyStepLeaksNothing)
{
    auto s = std::make_unique<Scene>(H, W);
    s->add_moved(scatter(17, 45, H, W), rigid(3.0f, 2.0f, 1.0f), 3.0f);
    ASSERT_EQ(first_attempt(*s).out.end, PAIR_ATTEMPT_FILLED);
    const int32_t peak = vx_memory_peak();
    mtest::GuardRecorder guards;
    bool saw_failure = false, saw_success = false;
    for (int32_t size = 1024; size <= peak + (16 << 10); size += 512) {
        shrink_pool(size);
        FirstAttempt a = first_attempt(*s);
        ASSERT_TRUE(a.status == 0 || a.status == 3) << size;
        saw_failure |= a.status == 3;
        saw_success |= a.status == 0 && a.out.end == PAIR_ATTEMPT_FILLED;
        if (a.status == 3) {
            EXPECT_TRUE(all_zero(a.record)) << size;
        }
        EXPECT_EQ(vx_memory_in_use(), 0) << "pool of " << size << " bytes";
    }
    EXPECT_TRUE(saw_failure);
    EXPECT_TRUE(saw_success);
    EXPECT_TRUE(guards.faults().empty());
}

TEST_F(PairMatch, ExtensionLoopReplacesAnAlignmentThatBarelyMoves)
{
    auto s = still_and_moving_scene();
    ASSERT_GE(s->probe.point_count, 35);

    FirstAttempt plain = first_attempt(*s);
    ASSERT_EQ(plain.out.end, PAIR_ATTEMPT_FILLED);
    EXPECT_LE(corner_distance(plain.out.transform, rigid(0, 0, 0), H, W), 0.5f) << "the still group wins";
    EXPECT_EQ(plain.state.extension, 0) << "the loop runs only in the mode g_td asks for";

    g_alg.g_td = 1;
    FirstAttempt extended = first_attempt(*s);
    ASSERT_EQ(extended.status, 0);
    ASSERT_EQ(extended.out.end, PAIR_ATTEMPT_FILLED);
    EXPECT_EQ(extended.state.extension, 2);
    EXPECT_LE(corner_distance(extended.out.transform, rigid(0, 10.0f, 5.0f), H, W), 0.5f)
        << "the moving group is the alternative";
    EXPECT_GE(extended.out.num_re, 10);
    EXPECT_EQ(extended.out.num1, plain.out.num1) << "num1 stays the consensus count";
}

TEST_F(PairMatch, ExtensionLoopWithNoAlternativeKeepsTheAlignment)
{
    // Only the still group: once it is set aside nothing is left to align.
    // A loop that finds no alternative counts as not run: the alignment it
    // started from stands with its count, instead of an all-zero transform
    // with no inliers that would go on to be measured and decided.
    auto s = std::make_unique<Scene>(H, W, 0x03);
    s->add_moved(scatter(19, 30, H, W), rigid(0, 0, 0), 0);
    FirstAttempt plain = first_attempt(*s);
    ASSERT_EQ(plain.out.end, PAIR_ATTEMPT_FILLED);
    g_alg.g_td = 1;
    FirstAttempt a = first_attempt(*s);
    ASSERT_EQ(a.status, 0);
    ASSERT_EQ(a.out.end, PAIR_ATTEMPT_FILLED);
    EXPECT_EQ(a.state.extension, 0);
    EXPECT_EQ(a.out.num_re, plain.out.num_re);
    EXPECT_GT(a.out.num_re, 20);
    EXPECT_EQ(memcmp(a.out.transform, plain.out.transform, sizeof a.out.transform), 0);
    EXPECT_EQ(a.record.numRe, plain.record.numRe);
    EXPECT_EQ(a.record.shared_ratio, plain.record.shared_ratio) << "the pair flags are the alignment's own";
}

TEST_F(PairMatch, RematchGoesOnOnlyWhenItGains)
{
    // ic_type 2 on its 68 x 68 frame: pass 1 may score up to 0.1 worse.
    init_algorithm(68, 68, 2);
    const int32_t h = 68, w = 68;
    const std::vector<float> truth = rigid(3.0f, 2.0f, -2.0f);
    auto s = std::make_unique<Scene>(h, w);
    std::vector<feature_point> points = scatter(21, 34, h, w);
    // The true mates differ in a few bits; half the probe points also have
    // a decoy with their exact descriptor far from the mate, which the
    // descriptor pairing prefers.
    int32_t decoys = 0;
    for (size_t k = 0; k < points.size(); ++k) {
        feature_point mate;
        if (!moved(points[k], truth, 3.0f, h, w, &mate))
            continue;
        mate.udescr_bits[0] ^= 0x81;
        mate.sdescr_bits[3] ^= 0x10;
        s->add(points[k], mate);
        if (k % 2)
            continue;
        feature_point decoy = points[k];
        decoy.x = static_cast<uint8_t>(mate.x < w / 2 ? mate.x + 25 : mate.x - 25);
        s->enrolled.points[s->enrolled.point_count++] = decoy;
        ++decoys;
    }
    ASSERT_GE(decoys, 10);

    Comparison c(s->input());
    ASSERT_EQ(c.setup(), 0);
    ASSERT_EQ(c.attempt(), 0);
    ASSERT_EQ(c.out.end, PAIR_ATTEMPT_FILLED);
    const int32_t first_num1 = c.out.num1;
    EXPECT_EQ(c.state.first_num1, first_num1);
    EXPECT_LT(first_num1, s->probe.point_count - decoys / 2) << "decoys took some of the pairs";

    ASSERT_EQ(c.rematch(), 0);
    ASSERT_EQ(c.out.end, PAIR_ATTEMPT_FILLED);
    EXPECT_GT(c.out.num1, first_num1) << "near the first transform the decoys are out of reach";
    EXPECT_LE(corner_distance(c.out.transform, truth, h, w), 1.5f);
    EXPECT_EQ(c.record.num1, c.out.num1) << "ic_type 2 shows the current counts";

    // A second rematch from this transform finds nothing more: no gain.
    const int32_t second_num1 = c.out.num1;
    c.state.first_num1 = second_num1;
    ASSERT_EQ(c.rematch(), 0);
    EXPECT_EQ(c.out.end, PAIR_ATTEMPT_NO_GAIN);
    EXPECT_EQ(c.out.num1, second_num1);
}

TEST_F(PairMatch, RematchOnIcType1HoldsItsCountsBack)
{
    const std::vector<float> truth = rigid(3.0f, 2.0f, -2.0f);
    auto s = std::make_unique<Scene>(H, W);
    s->add_moved(scatter(22, 45, H, W), truth, 3.0f);
    Comparison c(s->input());
    ASSERT_EQ(c.setup(), 0);
    ASSERT_EQ(c.attempt(), 0);
    ASSERT_EQ(c.out.end, PAIR_ATTEMPT_FILLED);
    EXPECT_EQ(c.state.first_record_num1, c.record.num1);
    EXPECT_EQ(c.state.first_record_numRe, c.record.numRe);

    // Pretend pass 0 found fewer and scored worse, so that pass 1 gains.
    c.state.first_num1 = 5;
    c.state.first_record_num1 = 5;
    c.state.first_record_numRe = 6;
    c.state.first_score = 0.3f;
    ASSERT_EQ(c.rematch(), 0);
    ASSERT_EQ(c.out.end, PAIR_ATTEMPT_FILLED);
    EXPECT_EQ(c.record.num1, 5) << "pass 0's counts while the decision runs";
    EXPECT_EQ(c.record.numRe, 6);
    EXPECT_EQ(c.state.held_num1, c.out.num1);
    EXPECT_EQ(c.state.held_numRe, c.out.num_re);
    EXPECT_EQ(c.record.match_count, c.out.num1) << "only num1 and numRe are held back";
}

} // namespace
