// Sensor-sized windows on a foreground map: validity (at least 90 % of the
// window's pixels are foreground), the enrollment grid and probe windows.
#include <cmath>

#include "fingers/fingers.h"

// Measures sensor windows against a summed-area table of the foreground and chooses where they go.
// The scans, the enrollment windows and the probes all test candidates through window_is_valid,
// which rejects a window reaching off the map because its share is 0. For enrollment, a plan
// number becomes a grid cell, with the outer ring visited in a seeded order that must be filled in
// first; the cell then becomes a jittered window, moved to the nearest valid one if need be.
// Probes are drawn at random around the foreground centre instead.
double window_foreground_share(const foreground_map* map, int left, int top)
{
    if (left < 0 || top < 0 || left + kWindowWidth > map->width || top + kWindowHeight > map->height)
        return 0.0;
    // The table has one more column than the map: entry (x, y) must count the foreground pixels in
    // columns below x and rows below y.
    int stride = map->width + 1;
    const uint32_t* t = map->sums;
    // The area above and left of the window is subtracted twice, so it is added back once. The
    // 64-bit first term keeps the subtractions from wrapping as unsigned numbers.
    int64_t inside = static_cast<int64_t>(t[(top + kWindowHeight) * stride + left + kWindowWidth]) -
                     t[top * stride + left + kWindowWidth] - t[(top + kWindowHeight) * stride + left] +
                     t[top * stride + left];
    return static_cast<double>(inside) / kWindowArea;
}

bool window_is_valid(const foreground_map* map, int left, int top)
{
    return window_foreground_share(map, left, top) >= kValidForegroundShare;
}

bool nearest_valid_window(const foreground_map* map, int left, int top, int* out_left, int* out_top)
{
    int64_t best = -1;
    for (int y = 0; y + kWindowHeight <= map->height; ++y)
        for (int x = 0; x + kWindowWidth <= map->width; ++x) {
            int64_t d = static_cast<int64_t>(x - left) * (x - left) + static_cast<int64_t>(y - top) * (y - top);
            // The cheap distance test runs first. Being strict, it keeps the earlier window in row
            // order on a tie: of two equally near in one row, the left one wins.
            if ((best < 0 || d < best) && window_is_valid(map, x, y)) {
                best = d;
                *out_left = x;
                *out_top = y;
            }
        }
    return best >= 0;
}

int valid_windows_on_grid(const foreground_map* map, int step_x, int step_y, int* lefts, int* tops, int capacity)
{
    if (step_x < 1 || step_y < 1)
        return 0;
    int found = 0;
    for (int y = 0; y + kWindowHeight <= map->height; y += step_y)
        for (int x = 0; x + kWindowWidth <= map->width; x += step_x)
            if (window_is_valid(map, x, y)) {
                if (found < capacity) {
                    lefts[found] = x;
                    tops[found] = y;
                }
                // Counting goes on past the capacity, so the result can exceed the entries
                // written: 14 valid windows with room for 10 return 14 and fill 10.
                ++found;
            }
    return found;
}

void copy_window(const uint8_t* image, int width, int left, int top, uint8_t* window)
{
    // Nothing is clipped here, so the window must lie wholly inside the image.
    for (int y = 0; y < kWindowHeight; ++y)
        for (int x = 0; x < kWindowWidth; ++x)
            window[y * kWindowWidth + x] = image[(top + y) * width + left + x];
}

void enrollment_ring_order(uint64_t seed, int ring[kEnrollRingCells])
{
    finger_random r;
    random_seed(&r, seed);
    for (int k = 0; k < kEnrollRingCells; ++k)
        ring[k] = k;
    // A Fisher-Yates shuffle: swaps alone keep every cell number in the ring exactly once.
    for (int k = kEnrollRingCells - 1; k > 0; --k) {
        const int j = static_cast<int>(random_next(&r) % static_cast<uint64_t>(k + 1));
        const int t = ring[k];
        ring[k] = ring[j];
        ring[j] = t;
    }
}

uint64_t enrollment_ring_seed(uint64_t seed, uint64_t finger)
{
    constexpr uint64_t kRingStream = 100; // a finger's impressions take 1-8
    return derive_seed(derive_seed(seed, finger), kRingStream);
}

// The sign test matters because -1 % kEnrollPlanCells is -1, which would pass the comparison.
bool enrollment_plan_inner(int n) { return n >= 0 && n % kEnrollPlanCells < kEnrollInnerCells; }

bool enrollment_plan_cell(int n, const int ring[kEnrollRingCells], int* column, int* row)
{
    if (n < 0)
        return false;
    // The plan repeats after kEnrollPlanCells numbers, and each round takes the inner cells first,
    // in row order.
    const int at = n % kEnrollPlanCells;
    if (at < kEnrollInnerCells) {
        *column = at % kEnrollColumns;
        *row = at / kEnrollColumns;
        return true;
    }
    // Ring cell c: the c-th cell of the 5 x 6 grid, in row order, that is
    // not an inner cell.
    const int c = ring[at - kEnrollInnerCells];
    for (int y = -1, seen = 0; y <= kEnrollRows; ++y)
        for (int x = -1; x <= kEnrollColumns; ++x) {
            if (x >= 0 && x < kEnrollColumns && y >= 0 && y < kEnrollRows)
                continue;
            // Only ring cells advance the count. With three inner columns, c = 0 to 4 fill row -1,
            // c = 5 is (-1, 0) and c = 6 is (3, 0).
            if (seen++ == c) {
                *column = x;
                *row = y;
                return true;
            }
        }
    return false;
}

// Ring rows borrow the nearest inner row: -1 becomes 0, and kEnrollRows becomes kEnrollRows - 1.
int enrollment_row_impression(int row) { return row < 0 ? 0 : row >= kEnrollRows ? kEnrollRows - 1 : row; }

int enrollment_next_offer(const int* plan, const bool* offered, int count, bool refused)
{
    // Before a refusal: plan order. After one: by round, the ring's cells
    // before the inner grid's, then plan order.
    int best = -1;
    auto key = [&](int k) {
        const int round = plan[k] / kEnrollPlanCells;
        // After a refusal, round 0 gives 0 for ring cells and 1 for inner ones, and round 1 gives
        // 2 and 3, so a later round never overtakes an earlier one.
        return static_cast<int64_t>(round) * 2 + (refused && enrollment_plan_inner(plan[k]) ? 1 : 0);
    };
    for (int k = 0; k < count; ++k) {
        if (offered[k] || plan[k] < 0)
            continue;
        if (!refused)
            return k;
        // The strict comparison leaves equal keys in plan order; -1 remains when nothing is left
        // to offer.
        if (best < 0 || key(k) < key(best))
            best = k;
    }
    return best;
}

// The cell's window centre sits at the foreground centre plus
// (32 (column - 1), 40 (row - 1.5)).
bool enrollment_window(const foreground_map* map, int column, int row, finger_random* jitter, int* left, int* top)
{
    if (column < -1 || column > kEnrollColumns || row < -1 || row > kEnrollRows)
        return false;
    double centre_x = map->centre_x + kEnrollColumnStep * (column - (kEnrollColumns - 1) / 2.0);
    double centre_y = map->centre_y + kEnrollRowStep * (row - (kEnrollRows - 1) / 2.0);
    // The remainder runs from 0 to 2 * kEnrollJitter, so the shift centres it on zero. Both draws
    // come before the validity test, so the stream advances equally whether or not the window
    // fits.
    int jx = static_cast<int>(random_next(jitter) % (2 * kEnrollJitter + 1)) - kEnrollJitter;
    int jy = static_cast<int>(random_next(jitter) % (2 * kEnrollJitter + 1)) - kEnrollJitter;
    // Floor after adding 0.5 rounds to the nearest pixel below zero too: -3.7 gives -4, where
    // truncation would give -3.
    int x = static_cast<int>(std::floor(centre_x - kWindowWidth / 2.0 + 0.5)) + jx;
    int y = static_cast<int>(std::floor(centre_y - kWindowHeight / 2.0 + 0.5)) + jy;
    if (window_is_valid(map, x, y)) {
        *left = x;
        *top = y;
        return true;
    }
    return nearest_valid_window(map, x, y, left, top);
}

// The enrolled region is the area the grid's windows tile: window centres
// within +-32 pixels across and +-60 down of the foreground centre.
bool probe_window(const foreground_map* map, finger_random* random, int* left, int* top)
{
    constexpr int kDraws = 200;
    constexpr double kReachX = kEnrollColumnStep * (kEnrollColumns - 1) / 2.0;
    constexpr double kReachY = kEnrollRowStep * (kEnrollRows - 1) / 2.0;
    for (int i = 0; i < kDraws; ++i) {
        double dx = kProbeSigmaX * random_gaussian(random);
        double dy = kProbeSigmaY * random_gaussian(random);
        // Offsets beyond the reach are redrawn, not clamped, which would pile probes up on the
        // border.
        if (std::fabs(dx) > kReachX || std::fabs(dy) > kReachY)
            continue;
        int x = static_cast<int>(std::floor(map->centre_x + dx - kWindowWidth / 2.0 + 0.5));
        int y = static_cast<int>(std::floor(map->centre_y + dy - kWindowHeight / 2.0 + 0.5));
        if (window_is_valid(map, x, y)) {
            *left = x;
            *top = y;
            return true;
        }
    }
    // No nearest-window fallback here: when the draws run out, the outputs stay untouched.
    return false;
}
