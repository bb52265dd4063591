// The match record: everything the decision knows about one comparison of a
// probe sub-template with one enrolled sub-template. The pair match fills
// it; the decision models, the rule lists, the false-accept tables and the
// component match read it. Fields a path does not write keep 0.
//
// The record is 188 bytes. The slots marked reserved are never written;
// they keep the offsets the decision stage's rule lists and the orientation
// statistics are defined on (simre at 0x5C, ori_sd_probe at 0x7C).
#pragma once

#include <cstddef>
#include <cstdint>

struct MatchFeatureVector {
    int32_t match_count;      // consensus inliers; less 4 before paths 5, 6 and the direct accept
    int32_t rematch_count;    // numRe as handed back; less 4 together with match_count
    int32_t consensus_count;  // consensus inliers, never adjusted
    float score;              // block dissimilarity (similar_score): 0 identical, 0.5 too few blocks
    float overlap;            // share of the probe frame the transform keeps inside the frame
    int32_t sub_id;           // enrolled sub-template compared
    int32_t pair_decision;    // the comparison's decision when non-zero
    int32_t fs;               // quality byte of the probe sub-template
    int32_t ft;               // quality byte of the enrolled sub-template
    float shared_ratio;       // share of inlier pairs that won against a competing candidate
    int32_t src;              // binary similarity, pass 1 score
    int32_t blk;              // larger agreement of passes 1 and 2
    int32_t pnoverlp;         // overlap of pass 1, 1/256 of the half-size frame
    int32_t num1;             // consensus inliers
    int32_t numRe;            // matched keypoints after re-matching under the final transform
    int32_t en;               // pass 2 score
    int32_t Wi;               // pass 3 score
    int32_t Lhs;              // pass 3 agreement
    int32_t rot;              // rotation, whole degrees 0..90; -1 for a zero first column
    int32_t mag;              // mean column length of the linear part, 512 = 1.0
    int32_t phi;              // |cos| of the angle between the columns x 65536; -1 for a zero first column
    int32_t simin;            // (num1 * 256 + pnoverlp / 2) / (pnoverlp + 1)
    int32_t reserved_58;
    int32_t simre;            // (numRe * 256 + pnoverlp / 2) / (pnoverlp + 1)
    uint32_t path_word;       // stage level << 16 | path id before a dispatcher call, its decision after
    int32_t reserved_64[6];
    float ori_sd_probe;       // spread of the half-turn orientations of probe points inside the enrolled frame
    float ori_sd_enrolled;    // the same for enrolled points inside the probe frame
    float ori_sd_diff;
    float ori_entropy_probe;  // entropy in bits of the 18-bin orientation histogram
    float ori_entropy_enrolled;
    float ori_entropy_diff;
    float class_ratio_probe;  // non-ridge / ridge points inside
    float class_ratio_enrolled;
    float class_ratio_diff;
    int32_t ridge_probe;      // ridge points inside
    int32_t ridge_enrolled;
    int32_t ridge_diff;
    int32_t valley_probe;     // non-ridge points inside
    int32_t valley_enrolled;
    int32_t valley_diff;
    int32_t ori_fold_sd;      // integer part of the spread of orientations folded to their distance from horizontal
};
static_assert(sizeof(MatchFeatureVector) == 188);
static_assert(offsetof(MatchFeatureVector, score) == 0x0C);
static_assert(offsetof(MatchFeatureVector, fs) == 0x1C);
static_assert(offsetof(MatchFeatureVector, src) == 0x28);
static_assert(offsetof(MatchFeatureVector, num1) == 0x34);
static_assert(offsetof(MatchFeatureVector, Lhs) == 0x44);
static_assert(offsetof(MatchFeatureVector, mag) == 0x4C);
static_assert(offsetof(MatchFeatureVector, phi) == 0x50);
static_assert(offsetof(MatchFeatureVector, simre) == 0x5C);
static_assert(offsetof(MatchFeatureVector, ori_sd_probe) == 0x7C);
static_assert(offsetof(MatchFeatureVector, valley_diff) == 0xB4);

// Count per overlap: (count * 256 + pnoverlp / 2) / (pnoverlp + 1); simin
// from num1, simre from numRe. pnoverlp is never negative.
int32_t match_overlap_density(int32_t count, int32_t pnoverlp);

// The 18 false-accept features of a record, in table column order: num1,
// numRe, score x 1000, overlap x 1000, pnoverlp, src, blk, en, Wi, Lhs, rot,
// phi, simin, simre, |mag - 512|, blk + Wi, fs + ft, |fs - ft|.
constexpr int kMatchFarFeatures = 18;
void match_far_features(const MatchFeatureVector* v, int32_t out[kMatchFarFeatures]);
