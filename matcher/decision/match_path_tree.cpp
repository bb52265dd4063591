// The pair match's path tree: which decision path a filled attempt takes,
// from its counts, dissimilarity, overlap, shared ratio and qualities. The
// first rule that holds gives the path; blocks H1 to H9 are the tree's inner
// nodes. Single-precision values are widened to double and compared with
// the decimal constants as doubles.
#include "decision/match_decision.h"

namespace {

enum TreeBlock { H1, H2, H3, H4, H5, H6, H7, H8, H9 };

struct TreeInputs {
    int32_t n, r;
    double s, ov, sr;
    int32_t qp, qe;
};

TreeBlock entry_block(const TreeInputs& t)
{
    const int32_t n = t.n, r = t.r;
    const double s = t.s;
    if (s < 0.15 && n >= 15)
        return H1;
    if (s < 0.16 && n >= 19)
        return H2;
    if (s < 0.17 && n >= 20)
        return H3;
    if (s < 0.18 && n >= 21)
        return H2;
    if (s < 0.2 && r >= 23)
        return H1;
    if ((s < 0.2 && n > 8) || (s < 0.12 && n > 6) || (s < 0.2 && r > 12))
        return H7;
    return H8;
}

// Block H7: path 200 when the pair looks like a partial or doubtful
// alignment, else path 22.
int32_t block_h7(const TreeInputs& t)
{
    const int32_t n = t.n;
    const double s = t.s, ov = t.ov, sr = t.sr;
    const bool fallback =
        (n <= 13 && ov > 0.9) || (s > 0.13 && n <= 9) || (s > 0.14 && n <= 10 && (ov > 0.3 || s > 0.17)) ||
        (s > 0.16 && n <= 11 && ov > 0.3) || (s > 0.18 && n <= 12 && ov > 0.4) ||
        (n <= 9 && s > 0.11 && ov > 0.65 && t.qp > 60 && t.qe > 60) || (n <= 11 && s > 0.13 && ov > 0.7 && sr < 0.31) ||
        (n <= 12 && s > 0.12 && ov > 0.8 && sr < 0.7) || (n <= 12 && s > 0.17 && ov > 0.7) ||
        (n == 13 && s > 0.17 && ov > 0.8) || (n <= 15 && s > 0.18 && ov > 0.98 && sr < 0.81) ||
        (n <= 15 && s > 0.12 && ov > 0.95 && sr < 0.61) || (n <= 18 && s > 0.17 && ov > 0.95 && sr < 0.85) ||
        (n <= 14 && s > 0.13 && ov > 0.8 && sr < 0.25);
    return fallback ? MATCH_PATH_200 : MATCH_PATH_22;
}

// Blocks H1 to H6, H8 and H9, walked from the entry block.
int32_t walk(const TreeInputs& t, TreeBlock block)
{
    const int32_t n = t.n, r = t.r;
    const double s = t.s, ov = t.ov;
    for (;;) {
        switch (block) {
        case H1:
            if (n >= 18)
                block = H2;
            else if ((n <= 16 && ov > 0.95 && s > 0.12) || (n == 17 && ov > 0.95 && s > 0.16))
                return MATCH_PATH_6;
            else
                block = H4;
            break;
        case H2:
            block = n > 19 ? H3 : H4;
            break;
        case H3:
            if (n <= 20)
                block = H5;
            else if (n > 22)
                return MATCH_PATH_3;
            else
                block = H6;
            break;
        case H4:
            if (ov > 0.9 && s > 0.13)
                return MATCH_PATH_6;
            block = H5;
            break;
        case H5:
            if (ov > 0.8 && s > 0.16)
                return MATCH_PATH_6;
            block = H6;
            break;
        case H6:
            if (ov > 0.9 && s > 0.17)
                return MATCH_PATH_6;
            if (n > 20 || ov <= 0.94)
                return MATCH_PATH_3;
            return s > 0.13 ? MATCH_PATH_6 : MATCH_PATH_3;
        case H7:
            return block_h7(t);
        case H8:
            if ((s <= 0.29 && n > 18) || r > 26)
                block = H9;
            else
                return s < 0.2 || r <= 16 ? MATCH_PATH_200 : MATCH_PATH_4;
            break;
        case H9:
            // The pair match reduces both counts by 4 here before it decides.
            if (ov <= 0.95)
                return MATCH_PATH_1;
            if (s <= 0.22 && static_cast<int64_t>(n) - 4 > 18)
                return kMatchDirectAccept;
            return static_cast<int64_t>(r) - 4 <= 26 ? MATCH_PATH_5 : kMatchDirectAccept;
        }
    }
}

} // namespace

int32_t match_path_tree(int32_t n, int32_t r, float s, float ov, float sr, int32_t qp, int32_t qe)
{
    const TreeInputs t = {n, r, s, ov, sr, qp, qe};
    if (n == 5 && r == 5 && t.s > 0.05)
        return MATCH_PATH_200;
    if (t.s < 0.1)
        return n <= 11 && r <= 18 ? MATCH_PATH_21 : MATCH_PATH_2;
    return walk(t, entry_block(t));
}
