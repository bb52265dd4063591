// Dry and wet finger analysis: inside the finger mask, pixels with local
// contrast or above-average brightness are "dry" (usable ridge texture); the
// rest is a flat dark smear typical of a wet finger, unless the unmarked part
// still shows coherent ridge orientation, in which case nothing is wet.
#include <cstring>

#include "base/alg_log.h"
#include "image/filters.h"
#include "image/image_quality.h"
#include "image/orientation.h"
#include "image/work_buffer.h"

namespace {

constexpr double kDrySpread = 0.02;   // stretched variance spread of a textured window
constexpr double kCoherentMean = 0.37; // mean coherence above which nothing counts as wet
constexpr int32_t kOpening = 5;        // 5 x 5 erosion and dilation

struct dry_planes {
    int32_t rows, cols;
    float* n;    // normalised image
    float* s;    // smoothed image
    float* var;  // local variance, then stretched
    float* mean; // local mean
    float* coh;  // coherence
};

// Window of a pixel clipped to the image: rows r - before .. r + after.
struct window {
    int32_t y0, y1, x0, x1;
};

window window_at(const dry_planes& p, int32_t r, int32_t c, int32_t before, int32_t after)
{
    return {r - before < 0 ? 0 : r - before, r + after > p.rows - 1 ? p.rows - 1 : r + after,
            c - before < 0 ? 0 : c - before, c + after > p.cols - 1 ? p.cols - 1 : c + after};
}

// Calls visit(plane value) for the finger pixels of the 4 x 4 window of
// pixel (r, c), row by row.
template <typename Visit>
void for_finger_window(const dry_planes& p, const uint8_t* finger, int32_t r, int32_t c, const float* plane,
                       Visit visit)
{
    const window w = window_at(p, r, c, 2, 1);
    for (int32_t y = w.y0; y <= w.y1; ++y)
        for (int32_t x = w.x0; x <= w.x1; ++x)
            if (finger[y * p.cols + x])
                visit(plane[y * p.cols + x]);
}

// Columns 0, 1 from 3, 2 and the last two from W-4, W-3; then rows alike.
template <typename T> void mirror_frame(T* v, int32_t rows, int32_t cols)
{
    for (int32_t y = 0; y < rows; ++y) {
        T* row = v + y * cols;
        row[0] = row[3];
        row[1] = row[2];
        row[cols - 1] = row[cols - 4];
        row[cols - 2] = row[cols - 3];
    }
    for (int32_t x = 0; x < cols; ++x) {
        v[x] = v[3 * cols + x];
        v[cols + x] = v[2 * cols + x];
        v[(rows - 1) * cols + x] = v[(rows - 4) * cols + x];
        v[(rows - 2) * cols + x] = v[(rows - 3) * cols + x];
    }
}

// The finger mask's two outermost rows and columns copy the third.
void replicate_mask_frame(uint8_t* m, int32_t rows, int32_t cols)
{
    for (int32_t y = 0; y < rows; ++y) {
        uint8_t* row = m + y * cols;
        row[0] = row[1] = row[2];
        row[cols - 1] = row[cols - 2] = row[cols - 3];
    }
    for (int32_t x = 0; x < cols; ++x) {
        m[x] = m[cols + x] = m[2 * cols + x];
        m[(rows - 1) * cols + x] = m[(rows - 2) * cols + x] = m[(rows - 3) * cols + x];
    }
}

// MEAN and VAR over the finger pixels of each finger pixel's 4 x 4 window,
// then VAR stretched over the finger pixels.
void local_statistics(dry_planes& p, const uint8_t* finger)
{
    float lo = 1e8f, hi = -1.0f;
    for (int32_t r = 0; r < p.rows; ++r)
        for (int32_t c = 0; c < p.cols; ++c) {
            const int32_t i = r * p.cols + c;
            if (!finger[i])
                continue;
            float sum = 0.0f, squares = 0.0f;
            int32_t n = 0;
            for_finger_window(p, finger, r, c, p.s, [&](float v) {
                sum += v;
                squares += v * v;
                ++n;
            });
            p.mean[i] = sum / static_cast<float>(n);
            p.var[i] = squares / static_cast<float>(n) - p.mean[i] * p.mean[i];
            lo = p.var[i] < lo ? p.var[i] : lo;
            hi = p.var[i] > hi ? p.var[i] : hi;
        }
    for (int32_t i = 0; i < p.rows * p.cols; ++i)
        if (finger[i])
            p.var[i] = static_cast<float>((p.var[i] - lo) / (hi - lo + 1e-6));
}

void mark_dry(const dry_planes& p, const uint8_t* finger, float mu, uint8_t* dry)
{
    for (int32_t r = 0; r < p.rows; ++r)
        for (int32_t c = 0; c < p.cols; ++c) {
            const int32_t i = r * p.cols + c;
            if (!finger[i])
                continue;
            float mn = 10000.0f, mx = 0.0f;
            for_finger_window(p, finger, r, c, p.var, [&](float v) {
                mn = v < mn ? v : mn;
                mx = v > mx ? v : mx;
            });
            if (static_cast<double>(mx - mn) >= kDrySpread || p.mean[i] > mu)
                dry[i] = 1;
        }
}

// COH = (4 x^2 + (a - b)^2) / (a + b)^2 of the doubled-angle Sobel terms of
// the smoothed image over every pixel's 5 x 5 window. False when the term
// planes cannot be taken.
bool grad_cov(dry_planes& p, uint8_t* d)
{
    const int64_t n = image_area(p.rows, p.cols);
    for (int64_t i = 0; i < n; ++i) {
        const float v = p.s[i] * 255.0f;
        d[i] = v >= 255.0f ? 255 : (v <= 0.0f ? 0 : static_cast<uint8_t>(v));
    }
    int32_t* terms_p = WORK_CALLOC(int32_t, n);
    int32_t* terms_q = WORK_CALLOC(int32_t, n);
    const bool ok = terms_p && terms_q;
    if (!ok) {
        alg_log("line:%d,func:%s, malloc fail, imsize=%d,", __LINE__, __func__, static_cast<int32_t>(n));
    } else {
        sobel_orientation_terms(d, terms_p, terms_q, p.rows, p.cols);
        for (int32_t r = 0; r < p.rows; ++r)
            for (int32_t c = 0; c < p.cols; ++c) {
                const window w = window_at(p, r, c, 2, 2);
                float pp = 0.0f, qq = 0.0f, pq = 0.0f;
                for (int32_t y = w.y0; y <= w.y1; ++y)
                    for (int32_t x = w.x0; x <= w.x1; ++x) {
                        const float tp = static_cast<float>(terms_p[y * p.cols + x]);
                        const float tq = static_cast<float>(terms_q[y * p.cols + x]);
                        pp += tp * tp;
                        qq += tq * tq;
                        pq += tp * tq;
                    }
                const float k = static_cast<float>((w.y1 - w.y0 + 1) * (w.x1 - w.x0 + 1));
                const float a = pp / k, b = qq / k, x = pq / k;
                const float total = (a + b) * (a + b);
                p.coh[r * p.cols + c] = total == 0.0f ? 0.0f : (4.0f * x * x + (a - b) * (a - b)) / total;
            }
    }
    VX_FREE(terms_q);
    VX_FREE(terms_p);
    return ok;
}

// Steps 3 to 11 on the taken planes: false when a filter fails.
bool analyse(dry_planes& p, uint8_t* finger, uint8_t* dry, uint8_t* d, int32_t* cnt)
{
    const int64_t n = image_area(p.rows, p.cols);
    if (vx_gaussFilter_f32c1(p.n, p.rows, p.cols, p.s, 0.5f, 0, BORDER_REPLICATE) != 0)
        return false;
    int32_t count = 0;
    float weighted = 0.0f;
    for (int64_t i = 0; i < n; ++i) {
        count += finger[i];
        weighted += static_cast<float>(finger[i]) * p.n[i];
    }
    const float mu = count ? weighted / static_cast<float>(count) : 0.0f;
    local_statistics(p, finger);
    mark_dry(p, finger, mu, dry);
    const uint8_t element[kOpening * kOpening] = {};
    if (vx_erode_u8(dry, p.rows, p.cols, dry, element, kOpening, kOpening) != 0 ||
        vx_dilate_u8(dry, p.rows, p.cols, dry, element, kOpening, kOpening) != 0 || !grad_cov(p, d))
        return false;
    int32_t unmarked = 0;
    double coherence = 0.0;
    for (int64_t i = 0; i < n; ++i)
        if (!dry[i]) {
            ++unmarked;
            coherence += p.coh[i];
        }
    if (unmarked == 0 || coherence / unmarked > kCoherentMean)
        for (int64_t i = 0; i < n; ++i)
            dry[i] |= finger[i];
    *cnt = count;
    return true;
}

} // namespace

int32_t calculate_dry_coverage_(const uint8_t* image, int32_t height, int32_t width, uint8_t* finger_mask,
                                uint8_t* dry_mask, int32_t* coverage, int32_t* wet_ratio)
{
    if (!image || !finger_mask || !dry_mask || !coverage || !wet_ratio || height < 4 || width < 4 ||
        height > kQualityMaxSide || width > kQualityMaxSide) {
        alg_log("line:%d,func:%s,param error", __LINE__, __func__);
        return -1;
    }
    const int64_t n = image_area(height, width);
    float* planes = WORK_CALLOC(float, 5 * n);
    uint8_t* d = WORK_ALLOC(uint8_t, n);
    int32_t ret = 3, count = 0, dry_count = 0;
    dry_planes p = {height, width, planes, planes + n, planes + 2 * n, planes + 3 * n, planes + 4 * n};
    if (!planes || !d) {
        alg_log("line:%d,func:%s, malloc fail,imsize=%d", __LINE__, __func__, static_cast<int32_t>(n));
        goto exit;
    }
    for (int64_t i = 0; i < n; ++i)
        p.n[i] = static_cast<float>(image[i]) / 255.0f;
    mirror_frame(p.n, height, width);
    replicate_mask_frame(finger_mask, height, width);
    if (!analyse(p, finger_mask, dry_mask, d, &count)) {
        alg_log("line:%d,func:%s,ret =%d", __LINE__, __func__, 3);
        goto exit;
    }
    for (int64_t i = 0; i < n; ++i)
        dry_count += dry_mask[i];
    *coverage = static_cast<int32_t>(count * 100 / n);
    if (count == 0) {
        alg_log("coverage error cnt=%d, no fingerprint detect", count);
        *wet_ratio = 0;
    } else {
        *wet_ratio = 100 - dry_count * 100 / count;
    }
    ret = 0;
exit:
    VX_FREE(d);
    VX_FREE(planes);
    return ret;
}
