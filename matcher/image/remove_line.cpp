// Column line removal for 64-wide frames. The sensor reads its 64 columns
// out as four blocks of 16; every block and every column parity carries its
// own offset, and single columns can stand out as vertical lines. Working
// values are grey x 256 in 32-bit signed ints; arrays are 64 x h, row-major.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "base/stage_tap.h"
#include "frame_cleanup.h"

namespace {

constexpr int W = kLineWidth;
constexpr int kBlockWidth = 16; // columns per read-out block
constexpr int kGroups = 8;      // one per block and column parity
constexpr int kDilateRadius = 3;

size_t at(int y, int x) { return static_cast<size_t>(y) * W + static_cast<size_t>(x); }
bool saturated(int32_t v) { return v >= kLevelSaturated; }
bool valid(int32_t v) { return v >= kLevelValidLow && v <= kLevelSaturated; }
int group_of(int x) { return 2 * (x / kBlockWidth) + x % 2; }
int group_base(int g) { return kBlockWidth * (g / 2) + g % 2; }

// Insertion sort: the lists are at most eight values long.
void sort_descending(int32_t* v, int count)
{
    for (int i = 1; i < count; ++i) {
        const int32_t key = v[i];
        int j = i - 1;
        for (; j >= 0 && v[j] < key; --j)
            v[j + 1] = v[j];
        v[j + 1] = key;
    }
}

// ---- saturation mask ----

// One edge scan over `lines` lines; line i starts at origin + i * line_step
// and its position j lies j * position_step further. The edge pixel is
// marked when saturated and otherwise passed over; from the second position
// on, the scan of the line stops at the first unsaturated pixel. No further
// line is visited after one whose run (positions before the stop) is <= 1.
void edge_scan(const int32_t* a, int32_t* m, ptrdiff_t origin, ptrdiff_t line_step, int lines,
               ptrdiff_t position_step, int length)
{
    for (int i = 0; i < lines; ++i) {
        const ptrdiff_t start = origin + i * line_step;
        int run = length;
        if (saturated(a[start]))
            m[start] = kMaskBackground;
        for (int j = 1; j < length; ++j) {
            const ptrdiff_t p = start + j * position_step;
            if (!saturated(a[p])) {
                run = j;
                break;
            }
            m[p] = kMaskBackground;
        }
        if (run <= 1)
            break;
    }
}

bool grows(const int32_t* a, const int32_t* m, int y, int x)
{
    const size_t i = at(y, x);
    return m[i] == 0 && saturated(a[i])
        && (m[i - 1] == kMaskBackground || m[i + 1] == kMaskBackground || m[i - W] == kMaskBackground
            || m[i + W] == kMaskBackground);
}

// Marks saturated pixels next to marked ones, forward then backward, until
// a cycle marks nothing. Rows 1..h-2, columns 1..62.
void grow_mask(const int32_t* a, int32_t* m, int h)
{
    bool marked = true;
    while (marked) {
        marked = false;
        for (int y = 1; y <= h - 2; ++y) {
            for (int x = 1; x <= W - 2; ++x) {
                if (grows(a, m, y, x)) {
                    m[at(y, x)] = kMaskBackground;
                    marked = true;
                }
            }
        }
        for (int y = h - 2; y >= 1; --y) {
            for (int x = W - 2; x >= 1; --x) {
                if (grows(a, m, y, x)) {
                    m[at(y, x)] = kMaskBackground;
                    marked = true;
                }
            }
        }
    }
}

} // namespace

void saturation_mask(const int32_t* a, int32_t* m, int h)
{
    memset(m, 0, static_cast<size_t>(W) * static_cast<size_t>(h) * sizeof *m);
    const ptrdiff_t top_left = 0;
    const ptrdiff_t top_right = W - 1;
    const ptrdiff_t bottom_left = static_cast<ptrdiff_t>(at(h - 1, 0));
    const ptrdiff_t bottom_right = static_cast<ptrdiff_t>(at(h - 1, W - 1));
    edge_scan(a, m, top_left, W, h, 1, W);          // rows from the top, from the left edge
    edge_scan(a, m, bottom_left, -W, h, 1, W);      // rows from the bottom, from the left edge
    edge_scan(a, m, top_right, W, h, -1, W);        // rows from the top, from the right edge
    edge_scan(a, m, bottom_right, -W, h, -1, W);    // rows from the bottom, from the right edge
    edge_scan(a, m, top_left, 1, W, W, h);          // columns from the left, from the top edge
    edge_scan(a, m, top_right, -1, W, W, h);        // columns from the right, from the top edge
    edge_scan(a, m, bottom_left, 1, W, -W, h);      // columns from the left, from the bottom edge
    edge_scan(a, m, bottom_right, -1, W, -W, h);    // columns from the right, from the bottom edge

    grow_mask(a, m, h);

    // Gaps of one pixel between marked pixels, whatever their value.
    for (int y = 1; y <= h - 2; ++y) {
        for (int x = 1; x <= W - 2; ++x) {
            const size_t i = at(y, x);
            if (m[i] == 0 && m[i - 1] == kMaskBackground && m[i + 1] == kMaskBackground)
                m[i] = kMaskBackground;
        }
    }
    for (int x = 0; x < W; ++x) {
        if (m[at(1, x)] == kMaskBackground)
            m[at(0, x)] = kMaskBackground;
        if (m[at(h - 2, x)] == kMaskBackground)
            m[at(h - 1, x)] = kMaskBackground;
    }
}

void dilate_mask(int32_t* m, int h, int radius)
{
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < W; ++x) {
            if (m[at(y, x)] != kMaskBackground)
                continue;
            for (int yy = std::max(0, y - radius); yy <= std::min(h - 1, y + radius); ++yy) {
                for (int xx = std::max(0, x - radius); xx <= std::min(W - 1, x + radius); ++xx) {
                    if (m[at(yy, xx)] != kMaskBackground)
                        m[at(yy, xx)] = kMaskMargin;
                }
            }
        }
    }
}

void sort_by_level(int32_t* samples, int count)
{
    int32_t bins[256] = {}; // per call: nothing is shared between calls
    for (int i = 0; i < count; ++i)
        ++bins[samples[i] / 256];
    int i = 0;
    for (int level = 255; level >= 0; --level) {
        for (int32_t c = 0; c < bins[level]; ++c)
            samples[i++] = level * 256;
    }
}

namespace {

// Per-column levels from the unmasked pixels that are valid or have a valid
// horizontal neighbour, rows 1..h-2; the brightest quarter is dropped.
struct column_levels {
    int32_t mean[W];  // -1 where a column has fewer than h / 8 samples
    int32_t count[W];
};

void measure_columns(const int32_t* a, const int32_t* m, int h, int32_t* samples, column_levels& c)
{
    for (int x = 0; x < W; ++x) {
        int n = 0;
        for (int y = 1; y <= h - 2; ++y) {
            const size_t i = at(y, x);
            if (m[i] == 0 && (valid(a[i]) || (x > 0 && valid(a[i - 1])) || (x < W - 1 && valid(a[i + 1]))))
                samples[n++] = a[i];
        }
        c.count[x] = n;
        if (n < h / 8) {
            c.mean[x] = -1;
            continue;
        }
        sort_by_level(samples, n);
        const int drop = n / 4;
        long long sum = 0;
        for (int i = drop; i < n; ++i)
            sum += samples[i];
        c.mean[x] = static_cast<int32_t>(sum / (n - drop));
    }
}

// Level of group g: the trimmed mean of its well-sampled columns (those
// with at least half the second largest count, so never fewer than two).
int32_t group_level(const column_levels& c, int g)
{
    const int base = group_base(g);
    int32_t counts[8];
    for (int j = 0; j < 8; ++j)
        counts[j] = c.count[base + 2 * j];
    sort_descending(counts, 8);
    const int32_t cut = counts[1] / 2;
    int32_t means[8];
    int v = 0;
    for (int j = 0; j < 8; ++j) {
        if (c.count[base + 2 * j] >= cut)
            means[v++] = c.mean[base + 2 * j];
    }
    sort_descending(means, v);
    const int t = (v + 1) / 4;
    long long sum = 0;
    for (int i = t; i <= v - t - 1; ++i)
        sum += means[i];
    return static_cast<int32_t>(sum / (v - 2 * t));
}

// Offset of position p within every group, against position 2: the mean of
// the four middle differences over the eight groups.
int32_t position_phase(const column_levels& c, int p)
{
    int32_t differences[kGroups];
    for (int g = 0; g < kGroups; ++g)
        differences[g] = c.mean[group_base(g) + 2 * p] - c.mean[group_base(g) + 4];
    sort_descending(differences, kGroups);
    return (differences[2] + differences[3] + differences[4] + differences[5] + 2) / 4;
}

// True when the pixel and every 4-neighbour inside the image are above the
// saturation level.
bool saturated_patch(const int32_t* a, int h, int y, int x)
{
    const size_t i = at(y, x);
    return a[i] > kLevelSaturated && (x == 0 || a[i - 1] > kLevelSaturated)
        && (x == W - 1 || a[i + 1] > kLevelSaturated) && (y == 0 || a[i - W] > kLevelSaturated)
        && (y == h - 1 || a[i + W] > kLevelSaturated);
}

} // namespace

void column_level_correction(const int32_t* a, const int32_t* m, int32_t* b, int h, int32_t* samples)
{
    column_levels c;
    measure_columns(a, m, h, samples, c);
    long long weighted = 0;
    long long total = 0;
    for (int x = 0; x < W; ++x) {
        if (c.mean[x] >= 0) {
            weighted += static_cast<long long>(c.mean[x]) * c.count[x];
            total += c.count[x];
        }
    }
    if (total == 0) {
        memcpy(b, a, static_cast<size_t>(W) * static_cast<size_t>(h) * sizeof *b);
        return;
    }
    const int32_t global = static_cast<int32_t>(weighted / total);
    for (int x = 0; x < W; ++x) {
        if (c.mean[x] < 0)
            c.mean[x] = global;
    }
    int32_t level[kGroups];    // per group
    int32_t phase[kGroups];    // per position within a group
    for (int g = 0; g < kGroups; ++g)
        level[g] = group_level(c, g);
    for (int p = 0; p < kGroups; ++p)
        phase[p] = position_phase(c, p);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < W; ++x) {
            const size_t i = at(y, x);
            const int32_t v = a[i];
            if (m[i] == kMaskBackground)
                b[i] = kLevelMasked;
            else if (saturated_patch(a, h, y, x))
                b[i] = v;
            else if (valid(v))
                b[i] = v - level[group_of(x)] - phase[(x / 2) % 8] + global;
            else
                b[i] = v - (level[2 * (x / kBlockWidth)] + level[2 * (x / kBlockWidth) + 1]) / 2 + global;
        }
    }
}

void block_step_equalise(int32_t* b, const int32_t* m, int h)
{
    int32_t step[3];
    for (int k = 0; k < 3; ++k) {
        const int left = kBlockWidth * k + kBlockWidth - 1;
        long long sum = 0;
        int rows = 0;
        for (int y = 0; y < h; ++y) {
            const size_t i = at(y, left);
            if (m[i] == 0 && m[i + 1] == 0 && (valid(b[i]) || valid(b[i + 1]))) {
                sum += b[i] - b[i + 1];
                ++rows;
            }
        }
        step[k] = rows == 0 ? 0 : static_cast<int32_t>(sum / rows);
    }
    int32_t offset[4] = {-step[0] - step[1] / 2, -(step[1] / 2), step[1] / 2, step[2] + step[1] / 2};
    const int32_t centre = (offset[0] + offset[1] + offset[2] + offset[3] + 2) / 4;
    for (int32_t& o : offset)
        o -= centre;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < W; ++x) {
            if (b[at(y, x)] <= kLevelSaturated)
                b[at(y, x)] += offset[x / kBlockWidth];
        }
    }
}

namespace {

// Strength of a vertical line at each pixel: the magnitude of the horizontal
// second difference, a missing neighbour at the left or right edge replaced
// by the other one. Returns the sum over the image.
long long line_strengths(const int32_t* b, int32_t* d, int h)
{
    long long total = 0;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < W; ++x) {
            const size_t i = at(y, x);
            const long long left = x > 0 ? b[i - 1] : b[i + 1];
            const long long right = x < W - 1 ? b[i + 1] : b[i - 1];
            const long long v = left + right - 2LL * b[i];
            d[i] = static_cast<int32_t>(v < 0 ? -v : v);
            total += d[i];
        }
    }
    return total;
}

// Mean of the lower half of the line strengths of column x in rows y - 1
// to y + 1.
int32_t local_strength(const int32_t* d, int h, int y, int x)
{
    int32_t v[3];
    int k = 0;
    for (int yy = std::max(0, y - 1); yy <= std::min(h - 1, y + 1); ++yy)
        v[k++] = d[at(yy, x)];
    sort_descending(v, k);
    long long sum = 0;
    for (int i = k / 2; i < k; ++i)
        sum += v[i];
    return static_cast<int32_t>(sum / (k - k / 2));
}

} // namespace

void adaptive_line_smooth(const int32_t* b, int32_t* a, int32_t* scratch, int h)
{
    const long long average = line_strengths(b, scratch, h) / (static_cast<long long>(W) * h);
    const long long hi = 2 * average;
    const long long lo = average / 2;
    if (hi - lo <= 0) {
        memcpy(a, b, static_cast<size_t>(W) * static_cast<size_t>(h) * sizeof *a);
        return;
    }
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < W; ++x) {
            const size_t i = at(y, x);
            const int t = x % kBlockWidth;
            // Neighbours across a block edge are mirrored inside the block.
            const long long o = b[i];
            const long long left = t == 0 ? b[i + 1] : b[i - 1];
            const long long right = t == kBlockWidth - 1 ? b[i - 1] : b[i + 1];
            const long long s = (2 * o + left + right + 2) / 4;
            const long long v = local_strength(scratch, h, y, x);
            long long out;
            if (v >= hi)
                out = s;
            else if (v <= lo)
                out = o;
            else
                out = ((hi - v) * o + (v - lo) * s) / (hi - lo);
            a[i] = static_cast<int32_t>(out);
        }
    }
}

int remove_line_worker(uint8_t* image, int w, int h, int step_flag)
{
    if (w != W || h < 64)
        return -2;
    if (image == nullptr)
        return -1;
    const size_t count = static_cast<size_t>(W) * static_cast<size_t>(h);
    int result = -1;
    // The column samples are allocated with the arrays so that no step can
    // fail once the image is being worked on.
    int32_t* a = static_cast<int32_t*>(calloc(count, sizeof(int32_t)));
    int32_t* m = static_cast<int32_t*>(calloc(count, sizeof(int32_t)));
    int32_t* b = static_cast<int32_t*>(calloc(count, sizeof(int32_t)));
    int32_t* samples = static_cast<int32_t*>(calloc(static_cast<size_t>(h), sizeof(int32_t)));
    if (a == nullptr || m == nullptr || b == nullptr || samples == nullptr)
        goto exit;

    for (size_t i = 0; i < count; ++i)
        a[i] = image[i] * 256;
    saturation_mask(a, m, h);
    dilate_mask(m, h, kDilateRadius);
    stage_tap("gate.remove_line_mask", STAGE_IMAGE_S32, W, h, m);
    column_level_correction(a, m, b, h, samples);
    if (step_flag)
        block_step_equalise(b, m, h);
    stage_tap("gate.remove_line_levels", STAGE_IMAGE_S32, W, h, b);
    adaptive_line_smooth(b, a, m, h);
    for (size_t i = 0; i < count; ++i) {
        const int32_t v = (a[i] + 128) / 256;
        image[i] = static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
    }
    memcpy(image, image + W, W);
    stage_tap_image_u8("gate.remove_line", image, W, h);
    result = 0;

exit:
    free(a);
    free(m);
    free(b);
    free(samples);
    return result;
}

DLLVXMATCHER_API int RemoveLine(uint8_t* image, int w, int h)
{
    return remove_line_worker(image, w, h, 1);
}
