// The rows of reject lists B and A that the design shows in full, as it
// writes them, for the suites that check the compiled lists against them.
#pragma once

#include <cstdint>

namespace dtest {

// num1, numRe, score, pnoverlp, src, blk, en, Lhs, |mag - 512| (-1: no mag
// test), phi, simre, fs + ft, |fs - ft|.
struct ShownRow {
    int32_t num1, numRe;
    double score;
    int32_t pnoverlp, src, blk, en, Lhs, magdev, phi, simre, sum, diff;
};

// List B: its first and last row, and the eight rows shown between them;
// the seventh of those lies wholly inside the eighth.
inline constexpr ShownRow kListBFirst = {9, 10, 0.14, 142, 223, 216, 232, 156, 6, 524, 18, 181, 6};
inline constexpr ShownRow kListBLast = {8, 8, 0.28, 118, 117, 214, 211, 93, 24, 2839, 17, 61, 18};
inline constexpr ShownRow kListBShown[] = {
    {15, 18, 0.13, 211, 217, 212, 229, 136, -1, 4049, 22, 183, 6},
    {8, 12, 0.11, 65, 217, 221, 214, 148, 0, 1689, 47, 165, 22},
    {11, 15, 0.15, 150, 225, 204, 225, 134, -1, 5249, 25, 173, 0},
    {17, 19, 0.19, 139, 217, 208, 228, 120, 32, -1, 35, 185, 8},
    {5, 5, 0.27, 12, 194, 209, 201, 156, 96, 60913, 98, 180, 5},
    {14, 16, 0.04, 91, 204, 218, 222, 144, 1, 3809, 45, 190, 1},
    {12, 15, 0.11, 76, 210, 208, 213, 140, 23, 9479, 50, 181, 2},
    {13, 16, 0.11, 80, 210, 209, 216, 155, 19, 2164, 51, 180, 11},
};

// List A: seven rows with their row numbers in the design's table.
struct ShownRowA {
    int index;
    ShownRow row;
};
inline constexpr ShownRowA kListAShown[] = {
    {0, {10, 15, 0.12, 98, 218, 214, 225, 156, 2, 11454, 38, 171, 18}},
    {159, {17, 19, 0.19, 138, 217, 208, 228, 120, 32, -1, 35, 185, 8}},
    {323, {5, 5, 0.27, 11, 194, 209, 201, 156, 96, 60913, 98, 180, 5}},
    {564, {18, 21, 0.16, 112, 207, 213, 221, 152, 0, 969, 47, 177, 0}},
    {823, {20, 34, 0.17, 236, 210, 202, 225, 114, 24, 2584, 37, 178, 3}},
    {1336, {12, 15, 0.08, 65, 215, 212, 222, 152, -1, 8279, 57, 176, 3}},
    {1961, {7, 7, 0.27, 53, 235, 221, 199, 78, 50, 2249, 33, 102, 15}},
};

} // namespace dtest
