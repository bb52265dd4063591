// Ridge-coherence quality of the image gate: the finger separated from the
// white background, the image smoothed and locally normalised (ridges turn
// bright), the coherence of the gradients measured per 4 x 4 block over its
// 7 x 7 block neighbourhood, and the mean coherence over the finger weighted
// by the share of pixels that look like clean straight ridge edges.
#include <cstring>

#include "base/alg_log.h"
#include "base/stage_tap.h"
#include "image/filters.h"
#include "image/image_quality.h"
#include "vx_memory/vx_memory.h"

namespace {

constexpr int32_t kLocalRadius = 12;
constexpr int32_t kBoundSigma = 0xFFFF;  // 16.16; weights 3571, 16004, 26386, 16004, 3571
constexpr int32_t kBlock = 4;
constexpr int32_t kBlockRadius = 3;      // 7 x 7 blocks
constexpr int32_t kBrighterBy = 4;       // a neighbour brighter by more than this is flagged
constexpr int32_t kEdgeClass = 4;        // four brighter neighbours in one arc: a straight edge
constexpr int32_t kNoClass = 9;
constexpr int32_t kShareScaleAtMost = 44;
constexpr int32_t kCoherenceNoScale = 90;
constexpr int32_t kTypeBonus = 10;

struct quality_mats {
    Mat* image16;   // conditioning work image
    Mat* coherence; // 16-bit coherence map
    Mat* smooth;    // 16-bit smoothed image for the edge classes
    Mat* classes;   // 8-bit class map
};

void free_mats(quality_mats* m)
{
    MatFree(&m->classes);
    MatFree(&m->smooth);
    MatFree(&m->coherence);
    MatFree(&m->image16);
}

uint16_t* u16(Mat* m) { return reinterpret_cast<uint16_t*>(m->data); }

// Minimum and maximum over the windows of radius r along each row
// (horizontal) or each column, clipped to the image.
void line_min_max(const uint16_t* image, int32_t rows, int32_t cols, bool along_rows, uint16_t* lo, uint16_t* hi)
{
    const int32_t length = along_rows ? cols : rows;
    const int32_t lines = along_rows ? rows : cols;
    const int32_t step = along_rows ? 1 : cols;
    for (int32_t line = 0; line < lines; ++line) {
        const int32_t base = along_rows ? line * cols : line;
        for (int32_t i = 0; i < length; ++i) {
            const int32_t first = i - kLocalRadius < 0 ? 0 : i - kLocalRadius;
            const int32_t last = i + kLocalRadius >= length ? length - 1 : i + kLocalRadius;
            uint16_t mn = image[base + first * step], mx = mn;
            for (int32_t k = first + 1; k <= last; ++k) {
                const uint16_t v = image[base + k * step];
                mn = v < mn ? v : mn;
                mx = v > mx ? v : mx;
            }
            lo[base + i * step] = mn;
            hi[base + i * step] = mx;
        }
    }
}

// 64-bit coherence of one block of tensor sums, 0..100. The quotient
// (det * 65536) / (m^2 + 1) is taken by long division, so that products of
// high-contrast blocks cannot leave 64 bits.
int32_t block_coherence(int64_t gxx, int64_t gyy, int64_t gxy)
{
    const int64_t m = (gxx + gyy) / 2;
    const int64_t det = gxx * gyy - gxy * gxy;
    if (det <= 0)
        return 100;
    const uint64_t denominator = static_cast<uint64_t>(m * m + 1);
    if (static_cast<uint64_t>(det) >= denominator)
        return 0; // q >= 65536
    uint64_t rest = static_cast<uint64_t>(det), q = 0;
    for (int32_t bit = 0; bit < 16; ++bit) {
        rest <<= 1;
        q <<= 1;
        if (rest >= denominator) {
            rest -= denominator;
            q |= 1;
        }
    }
    const int64_t e = 65536 - static_cast<int64_t>(q);
    return static_cast<int32_t>((e < 0 ? 0 : e) * 100 / 65536);
}

// Class of one pixel: the number of flagged (clearly brighter) neighbours
// when they form one arc (at most two changes around the ring), else 9.
int32_t edge_class(const uint8_t* s, int32_t cols, int32_t i)
{
    const int32_t ring[8] = {-cols - 1, -cols, -cols + 1, 1, cols + 1, cols, cols - 1, -1};
    bool flagged[8];
    int32_t count = 0;
    for (int32_t k = 0; k < 8; ++k) {
        flagged[k] = s[i + ring[k]] - s[i] > kBrighterBy;
        count += flagged[k];
    }
    int32_t changes = 0;
    for (int32_t k = 0; k < 8; ++k)
        changes += flagged[k] != flagged[(k + 1) % 8];
    return changes <= 2 ? count : kNoClass;
}

// Share (percent) of class-4 pixels among the classified pixels of the mask.
int32_t edge_share(const uint8_t* s, const uint8_t* mask, uint8_t* classes, int32_t rows, int32_t cols)
{
    memset(classes, kNoClass, static_cast<size_t>(rows) * static_cast<size_t>(cols));
    for (int32_t y = 1; y < rows - 1; ++y)
        for (int32_t x = 1; x < cols - 1; ++x)
            if (mask[y * cols + x])
                classes[y * cols + x] = static_cast<uint8_t>(edge_class(s, cols, y * cols + x));
    int32_t edges = 0, classified = 0;
    for (int32_t i = 0; i < rows * cols; ++i)
        if (mask[i] && classes[i] != kNoClass) {
            ++classified;
            edges += classes[i] == kEdgeClass;
        }
    return classified ? edges * 100 / classified : 0;
}

// The final score from the conditioned image, the mask and the coherence
// map; -1 when a work image cannot be taken.
int32_t quality_score(const uint8_t* image, const uint8_t* mask, const uint16_t* coherence, int32_t rows,
                      int32_t cols, int32_t type, quality_mats* mats)
{
    const int32_t n_pixels = rows * cols;
    int32_t n = 0, sum = 0;
    for (int32_t i = 0; i < n_pixels; ++i)
        if (mask[i]) {
            ++n;
            sum += coherence[i];
        }
    if (n == 0)
        return 0;
    int32_t m = (n / 2 + sum) / n;

    mats->smooth = MatCreate(cols, rows, 2);
    mats->classes = MatCreate(cols, rows, 1);
    if (!mats->smooth || !mats->classes)
        return -1;
    uint16_t* smooth = u16(mats->smooth);
    for (int32_t i = 0; i < n_pixels; ++i)
        smooth[i] = static_cast<uint16_t>(image[i] * 256);
    if (VXGaussianFilter(smooth, rows, cols, smooth, kKernelMean3, 0, 3, BORDER_REFLECT_101) != 0)
        return -1;
    // The high bytes, packed in place at the front of the same buffer: byte
    // i is written only after the value holding it (i / 2) was read.
    uint8_t* s = reinterpret_cast<uint8_t*>(smooth);
    for (int32_t i = 0; i < n_pixels; ++i)
        s[i] = static_cast<uint8_t>(smooth[i] >> 8);

    const int32_t share = edge_share(s, mask, mats->classes->data, rows, cols);
    if (share <= kShareScaleAtMost && m < kCoherenceNoScale) {
        const int32_t o = share * 256 / 45;
        m = o * (m * o / 256) / 256;
    }
    if (type >= 0 && type <= 2)
        m += kTypeBonus;
    return m < 0 ? 0 : (m > 100 ? 100 : m);
}

} // namespace

int32_t LocalQuantization2(uint16_t* image, uint16_t* range, int32_t rows, int32_t cols)
{
    const uint32_t n = static_cast<uint32_t>(rows) * static_cast<uint32_t>(cols);
    uint16_t* planes = static_cast<uint16_t*>(VX_MALLOC(4 * n * sizeof(uint16_t)));
    if (!planes) {
        alg_log("line:%d,func:%s,malloc fail", __LINE__, __func__);
        return 3;
    }
    uint16_t* row_lo = planes;
    uint16_t* row_hi = planes + n;
    uint16_t* col_lo = planes + 2 * n;
    uint16_t* col_hi = planes + 3 * n;
    line_min_max(image, rows, cols, true, row_lo, row_hi);
    line_min_max(image, rows, cols, false, col_lo, col_hi);
    for (uint32_t i = 0; i < n; ++i) {
        row_hi[i] = col_hi[i] > row_hi[i] ? col_hi[i] : row_hi[i];
        row_lo[i] = col_lo[i] < row_lo[i] ? col_lo[i] : row_lo[i];
    }
    int32_t ret = 3;
    if (VXGaussianFilter(row_hi, rows, cols, row_hi, kKernelComputed, kBoundSigma, 5, BORDER_REFLECT_101) != 0 ||
        VXGaussianFilter(row_lo, rows, cols, row_lo, kKernelComputed, kBoundSigma, 5, BORDER_REFLECT_101) != 0)
        goto exit;
    for (uint32_t i = 0; i < n; ++i) {
        const int32_t upper = row_hi[i], lower = row_lo[i];
        int32_t result = 0;
        if (upper != lower) {
            int32_t d = (image[i] - lower) * 255 / (upper - lower);
            d = d < 0 ? 0 : (d > 255 ? 255 : d);
            result = 255 - d;
        }
        if (range)
            range[i] = static_cast<uint16_t>(upper - lower);
        image[i] = static_cast<uint16_t>(result);
    }
    ret = 0;
exit:
    VX_FREE(planes);
    return ret;
}

int32_t getImageQualityH(const Mat* image, Mat* map)
{
    const int32_t rows = image->rows, cols = image->cols;
    const int32_t brows = rows / kBlock, bcols = cols / kBlock;
    uint16_t* out = u16(map);
    if (brows == 0 || bcols == 0) {
        memset(out, 0, static_cast<size_t>(rows) * static_cast<size_t>(cols) * sizeof *out);
        return 0;
    }
    const uint32_t nb = static_cast<uint32_t>(brows) * static_cast<uint32_t>(bcols);
    int32_t* sums = static_cast<int32_t*>(VX_CALLOC(6 * nb * sizeof(int32_t)));
    if (!sums) {
        alg_log("line:%d,func:%s,malloc fail", __LINE__, __func__);
        return 3;
    }
    int32_t* gxx = sums;
    int32_t* gyy = sums + nb;
    int32_t* gxy = sums + 2 * nb;
    // Block tensor sums of the central-difference gradients (0 on the border).
    const uint8_t* px = image->data;
    for (int32_t y = 1; y < brows * kBlock && y < rows - 1; ++y)
        for (int32_t x = 1; x < bcols * kBlock && x < cols - 1; ++x) {
            const int32_t gx = px[y * cols + x + 1] - px[y * cols + x - 1];
            const int32_t gy = px[(y + 1) * cols + x] - px[(y - 1) * cols + x];
            const int32_t b = (y / kBlock) * bcols + x / kBlock;
            gxx[b] += gx * gx;
            gyy[b] += gy * gy;
            gxy[b] += gx * gy;
        }
    int32_t ret = 3;
    for (int32_t k = 0; k < 3; ++k)
        if (getImageBoxFilter(sums + k * nb, sums + (3 + k) * nb, brows, bcols, kBlockRadius, kBlockRadius) != 0)
            goto exit;
    // Each block's score fills its pixels; the rows and columns beyond the
    // last whole block repeat their neighbours.
    for (int32_t y = 0; y < rows; ++y) {
        const int32_t by = y / kBlock < brows ? y / kBlock : brows - 1;
        for (int32_t x = 0; x < cols; ++x) {
            const int32_t bx = x / kBlock < bcols ? x / kBlock : bcols - 1;
            const int32_t b = by * bcols + bx;
            out[y * cols + x] = static_cast<uint16_t>(block_coherence(sums[3 * nb + b], sums[4 * nb + b], sums[5 * nb + b]));
        }
    }
    ret = 0;
exit:
    VX_FREE(sums);
    return ret;
}

int32_t PreprocessQuality(ST* st, int32_t* quality, int32_t* second)
{
    if (!st || !quality || !second || !st->buffer[0] || !st->buffer[3] || st->border != 0)
        return 2;
    const int32_t rows = st->rows, cols = st->cols;
    const int32_t n = rows * cols;
    uint8_t* input = st->buffer[0];
    uint8_t* conditioned = st->buffer[1];
    for (int32_t i = 0; i < n; ++i) {
        const bool background = input[i] == 255;
        if (background)
            input[i] = 0;
        st->buffer[2][i] = background ? 0 : 255;
    }
    memcpy(st->buffer[3], st->buffer[2], static_cast<size_t>(n));

    quality_mats mats = {MatCreate(cols, rows, 2), MatCreate(cols, rows, 2), nullptr, nullptr};
    int32_t ret = 3, score;
    uint16_t* work;
    if (!mats.image16 || !mats.coherence)
        goto exit;
    work = u16(mats.image16);
    for (int32_t i = 0; i < n; ++i)
        work[i] = input[i];
    if (st->flags & kQualityGaussian) {
        const bool large = rows == 184 && cols == 184;
        if (VXGaussianFilter(work, rows, cols, work, kKernelComputed, large ? 0x30000 : 0x18000, large ? 5 : 3,
                             BORDER_REFLECT_101) != 0)
            goto exit;
    }
    if ((st->flags & kQualityLocalNorm) && LocalQuantization2(work, nullptr, rows, cols) != 0)
        goto exit;
    for (int32_t i = 0; i < n; ++i)
        conditioned[i] = static_cast<uint8_t>(work[i]);
    stage_tap_image_u8("quality.conditioned", conditioned, cols, rows);
    {
        Mat conditioned_mat = {cols, rows, cols, n, 1, conditioned};
        if (getImageQualityH(&conditioned_mat, mats.coherence) != 0)
            goto exit;
    }
    stage_tap("quality.coherence", STAGE_IMAGE_U16, cols, rows, mats.coherence->data);
    score = quality_score(conditioned, st->buffer[3], u16(mats.coherence), rows, cols, st->type, &mats);
    if (score < 0)
        goto exit;
    *quality = score;
    *second = 100;
    ret = 0;
exit:
    free_mats(&mats);
    return ret;
}
