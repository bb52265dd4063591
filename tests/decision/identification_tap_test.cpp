// The record tap of an identification (tools/bench/lib/records/full_match_records):
// the decision steps of many pair matches in a row are grouped into one row
// per attempt, rematches joined to their pair match, each row left with the
// decision and the step of its attempt's last step.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "full_match_records.h"

namespace {

struct TapStep {
    bool coarse; // an attempt begins (its coarse pairs)
    int32_t pass, site, decision_out;
};

void feed(identification_tap* tap, const std::vector<TapStep>& steps)
{
    for (const TapStep& s : steps) {
        if (s.coarse) {
            const int32_t pairs[2] = {};
            const stage_output out{"pair.coarse_pairs", STAGE_RECORDS, 8, 1, pairs, 8};
            identification_tap_observe(tap, &out);
            continue;
        }
        pair_decision_tap d{};
        d.site = s.site;
        d.pass = s.pass;
        d.path = 22;
        d.decision_out = s.decision_out;
        d.record.num1 = 100 * s.pass + s.site; // tells the row's first step
        const stage_output out{"pair.decision", STAGE_RECORDS, static_cast<int32_t>(sizeof d), 1, &d,
                               static_cast<uint32_t>(sizeof d)};
        identification_tap_observe(tap, &out);
    }
}

struct ExpectedRow {
    long pair;
    int32_t pass, decision, site, first_num1;
};

struct TapCase {
    const char* what;
    std::vector<TapStep> steps;
    std::vector<ExpectedRow> rows;
};

TEST(IdentificationTap, GroupsAttemptsIntoPairMatches)
{
    const TapCase cases[] = {
        {"two pair matches of one attempt each; the last step of an attempt settles its row",
         {{true, 0, 0, 0}, {false, 0, PAIR_SITE_PRIMARY, 0}, {false, 0, PAIR_SITE_PATH_200, 2},
          {true, 0, 0, 0}, {false, 0, PAIR_SITE_PRIMARY, 1}},
         {{0, 0, 2, PAIR_SITE_PATH_200, PAIR_SITE_PRIMARY}, {1, 0, 1, PAIR_SITE_PRIMARY, PAIR_SITE_PRIMARY}}},
        {"a rematch right after its first attempt joins its pair match",
         {{true, 0, 0, 0}, {false, 0, PAIR_SITE_PRIMARY, 0}, {true, 0, 0, 0}, {false, 1, PAIR_SITE_PRIMARY, 1},
          {false, 1, PAIR_SITE_SECOND_STAGE, 2}},
         {{0, 0, 0, PAIR_SITE_PRIMARY, PAIR_SITE_PRIMARY}, {0, 1, 2, PAIR_SITE_SECOND_STAGE, 100 + PAIR_SITE_PRIMARY}}},
        {"a rematch whose first attempt ended before the decision begins a pair match of its own",
         {{true, 0, 0, 0}, {false, 0, PAIR_SITE_PRIMARY, 0}, {true, 0, 0, 0}, {true, 0, 0, 0},
          {false, 1, PAIR_SITE_PRIMARY, 0}},
         {{0, 0, 0, PAIR_SITE_PRIMARY, PAIR_SITE_PRIMARY}, {1, 1, 0, PAIR_SITE_PRIMARY, 100 + PAIR_SITE_PRIMARY}}},
        {"two direct accepts in a row are two pair matches",
         {{true, 0, 0, 0}, {false, 0, PAIR_SITE_DIRECT, 1}, {true, 0, 0, 0}, {false, 0, PAIR_SITE_DIRECT, 1}},
         {{0, 0, 1, PAIR_SITE_DIRECT, PAIR_SITE_DIRECT}, {1, 0, 1, PAIR_SITE_DIRECT, PAIR_SITE_DIRECT}}},
    };
    for (const TapCase& c : cases) {
        SCOPED_TRACE(c.what);
        identification_tap tap;
        identification_tap_begin(&tap);
        feed(&tap, c.steps);
        ASSERT_EQ(tap.rows.size(), c.rows.size());
        for (size_t k = 0; k < c.rows.size(); ++k) {
            EXPECT_EQ(tap.rows[k].pair, c.rows[k].pair) << k;
            EXPECT_EQ(tap.rows[k].row.pass, c.rows[k].pass) << k;
            EXPECT_EQ(tap.rows[k].row.decision, c.rows[k].decision) << k;
            EXPECT_EQ(tap.rows[k].row.site, c.rows[k].site) << k;
            EXPECT_EQ(tap.rows[k].row.record.num1, c.rows[k].first_num1) << k;
        }
    }
}

TEST(IdentificationTap, IgnoresOtherStagesAndKeepsNumberingAcrossIdentifications)
{
    identification_tap tap;
    identification_tap_begin(&tap);
    feed(&tap, {{true, 0, 0, 0}, {false, 0, PAIR_SITE_PRIMARY, 1}});
    // Another stage, and a record of the wrong size under the decision's name.
    const int32_t value = 5;
    const stage_output other{"pair.consensus_inliers", STAGE_VALUES, 1, 1, &value, 4};
    const stage_output short_record{"pair.decision", STAGE_RECORDS, 4, 1, &value, 4};
    identification_tap_observe(&tap, &other);
    identification_tap_observe(&tap, &short_record);
    ASSERT_EQ(tap.rows.size(), 1u);
    EXPECT_EQ(tap.rows[0].row.decision, 1);

    identification_tap_begin(&tap);
    EXPECT_TRUE(tap.rows.empty());
    feed(&tap, {{true, 0, 0, 0}, {false, 0, PAIR_SITE_PRIMARY, 0}});
    ASSERT_EQ(tap.rows.size(), 1u);
    EXPECT_EQ(tap.rows[0].pair, 1) << "pair numbers run on over identifications";
}

// The end of an identify pass gives the rows of that pass its mode word:
// the weak-template mode's pass and the everyday pass after it keep their
// own, a row whose pass has not ended has none, and a new identification
// starts with none pending.
TEST(IdentificationTap, GivesEachRowTheModeWordOfItsPass)
{
    const auto policy = [](identification_tap* tap, int32_t mode_word) {
        const int32_t values[5] = {mode_word, 0, 1, 0, 0};
        const stage_output out{"identify.policy", STAGE_VALUES, 5, 1, values, sizeof values};
        identification_tap_observe(tap, &out);
    };
    identification_tap tap;
    identification_tap_begin(&tap);
    feed(&tap, {{true, 0, 0, 0}, {false, 0, PAIR_SITE_PRIMARY, 0}, {true, 0, 0, 0}, {false, 0, PAIR_SITE_PRIMARY, 0}});
    policy(&tap, 1);
    feed(&tap, {{true, 0, 0, 0}, {false, 0, PAIR_SITE_PATH_200, 2}});
    ASSERT_EQ(tap.rows.size(), 3u);
    EXPECT_EQ(tap.rows[0].mode_word, 1);
    EXPECT_EQ(tap.rows[1].mode_word, 1);
    EXPECT_EQ(tap.rows[2].mode_word, -1) << "its pass has not ended";
    policy(&tap, 0);
    EXPECT_EQ(tap.rows[1].mode_word, 1) << "an earlier pass keeps its mode word";
    EXPECT_EQ(tap.rows[2].mode_word, 0);

    identification_tap_begin(&tap);
    feed(&tap, {{true, 0, 0, 0}, {false, 0, PAIR_SITE_PRIMARY, 0}});
    policy(&tap, 0);
    ASSERT_EQ(tap.rows.size(), 1u);
    EXPECT_EQ(tap.rows[0].mode_word, 0) << "the first row of a new identification is marked";
}

// An identification against several templates: each row names the
// candidate its pair match compared (as the caller numbered them), and the
// end of each pass gives its rows the policy mode it applied and the pass's
// number, so that a sweep can be split into the attempts of each template
// and a row shifted by the feature adjustment (policy mode 2) is known.
TEST(IdentificationTap, GivesEachRowItsCandidatePolicyModeAndPass)
{
    const auto candidate = [](identification_tap* tap, int32_t index) {
        const stage_output out{"identify.candidate", STAGE_VALUES, 1, 1, &index, sizeof index};
        identification_tap_observe(tap, &out);
    };
    const auto policy = [](identification_tap* tap, int32_t mode_word, int32_t policy_mode) {
        const int32_t values[5] = {mode_word, policy_mode, 1, 0, 0};
        const stage_output out{"identify.policy", STAGE_VALUES, 5, 1, values, sizeof values};
        identification_tap_observe(tap, &out);
    };
    identification_tap tap;
    identification_tap_begin(&tap);
    candidate(&tap, 0);
    feed(&tap, {{true, 0, 0, 0}, {false, 0, PAIR_SITE_PRIMARY, 0}});
    candidate(&tap, 1);
    feed(&tap, {{true, 0, 0, 0}, {false, 0, PAIR_SITE_PRIMARY, 0}, {true, 0, 0, 0}, {false, 0, PAIR_SITE_PRIMARY, 0}});
    policy(&tap, 0, 0);
    candidate(&tap, 1);
    feed(&tap, {{true, 0, 0, 0}, {false, 0, PAIR_SITE_PATH_200, 0}});
    candidate(&tap, 0);
    feed(&tap, {{true, 0, 0, 0}, {false, 0, PAIR_SITE_PRIMARY, 0}});
    policy(&tap, 0, 2);
    ASSERT_EQ(tap.rows.size(), 5u);
    const int32_t candidates[] = {0, 1, 1, 1, 0}, passes[] = {1, 1, 1, 2, 2}, modes[] = {0, 0, 0, 2, 2};
    for (size_t k = 0; k < 5; ++k) {
        EXPECT_EQ(tap.rows[k].candidate, candidates[k]) << "row " << k;
        EXPECT_EQ(tap.rows[k].identify_pass, passes[k]) << "row " << k;
        EXPECT_EQ(tap.rows[k].policy_mode, modes[k]) << "row " << k;
    }

    identification_tap_begin(&tap);
    feed(&tap, {{true, 0, 0, 0}, {false, 0, PAIR_SITE_PRIMARY, 0}});
    policy(&tap, 1, 0);
    ASSERT_EQ(tap.rows.size(), 1u);
    EXPECT_EQ(tap.rows[0].identify_pass, 1) << "a new identification counts its passes from 1";
    EXPECT_EQ(tap.rows[0].candidate, -1) << "no candidate named in this identification";
}

} // namespace
