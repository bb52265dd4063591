// Finger coverage: smoothing, an Otsu threshold raised by 8 %, opening and
// closing by box counts on integral images, and the covered share of the
// inner area. The work image holds exactly 0 (finger) and 255 (background),
// so a window sum s counts s / 255 background pixels.
#include <cstring>

#include "base/alg_log.h"
#include "base/numeric.h"
#include "base/stage_tap.h"
#include "image/image_quality.h"
#include "vx_memory/vx_memory.h"

namespace {

constexpr uint8_t kFinger = 0;
constexpr uint8_t kBackground = 255;
constexpr int32_t kFrame = 2;             // outermost rows and columns outside the inner area
constexpr int32_t kOpen5Above = 5354;     // 21 or more background pixels of 25
constexpr int32_t kOpen11Above = 26009;   // 102 or more of 121
constexpr int32_t kClose11AtMost = 28304; // at least 11 finger pixels of 121
constexpr int32_t kClose5AtMost = 6374;   // at least one finger pixel of 25
constexpr int32_t kMinFingerPercent = 10;
constexpr int32_t kFullCoverage = 95;     // from here the coverage is reported as 100

struct coverage_work {
    int32_t rows, cols;
    uint8_t* a;         // the two-valued work image
    uint8_t* kept;      // its copy after binarisation
    uint8_t* smooth_src; // unchanged copy of the image for the 3 x 3 mean
    int32_t* integral;  // (rows + 1) x (cols + 1)
};

// Sum over rows y0..y1 and columns x0..x1 (inclusive).
int32_t box_sum(const int32_t* integral, int32_t cols, int32_t y0, int32_t x0, int32_t y1, int32_t x1)
{
    const int32_t stride = cols + 1;
    return integral[(y1 + 1) * stride + x1 + 1] - integral[y0 * stride + x1 + 1] - integral[(y1 + 1) * stride + x0] +
           integral[y0 * stride + x0];
}

// Every pixel not in the outermost rows and columns becomes the truncated
// mean of its 3 x 3 block of the unchanged image.
void smooth_3x3(coverage_work* w)
{
    integral_image_calc(w->smooth_src, w->cols, w->rows, w->integral);
    for (int32_t y = 1; y < w->rows - 1; ++y)
        for (int32_t x = 1; x < w->cols - 1; ++x)
            w->a[y * w->cols + x] = static_cast<uint8_t>(box_sum(w->integral, w->cols, y - 1, x - 1, y + 1, x + 1) / 9);
}

// Otsu's threshold: the first t of the highest between-class score.
int32_t otsu_threshold(const uint8_t* a, int32_t count)
{
    int32_t histogram[256] = {};
    for (int32_t i = 0; i < count; ++i)
        ++histogram[a[i]];
    float p[256];
    for (int32_t i = 0; i < 256; ++i)
        p[i] = static_cast<float>(histogram[i]) / static_cast<float>(count);
    float best = 0.0f;
    int32_t best_t = 0;
    for (int32_t t = 0; t < 256; ++t) {
        float w0 = 0.0f, m0 = 0.0f, w1 = 0.0f, m1 = 0.0f;
        for (int32_t i = 0; i <= t; ++i) {
            w0 += p[i];
            m0 += static_cast<float>(i) * p[i];
        }
        for (int32_t i = t + 1; i < 256; ++i) {
            w1 += p[i];
            m1 += static_cast<float>(i) * p[i];
        }
        float score = 0.0f;
        if (w0 != 0.0f && w1 != 0.0f) {
            const float mu = m0 + m1;
            const float s1 = w1 * static_cast<float>(math_pow(m1 / w1 - mu, 2.0));
            const float s0 = w0 * static_cast<float>(math_pow(m0 / w0 - mu, 2.0));
            score = s1 + s0;
        }
        if (score > best) {
            best = score;
            best_t = t;
        }
    }
    return best_t;
}

void set_frame(uint8_t* a, int32_t rows, int32_t cols)
{
    for (int32_t y = 0; y < rows; ++y)
        for (int32_t x = 0; x < cols; ++x)
            if (y < kFrame || y >= rows - kFrame || x < kFrame || x >= cols - kFrame)
                a[y * cols + x] = kBackground;
}

// One window test over rows and columns first..last - 1 from the end: every
// pixel whose (2r + 1)^2 window sum, read from a snapshot of A taken before
// the pass, is above `above` (or at most `at_most`) is set to `value`.
struct window_pass {
    int32_t first;     // first row and column; the last is size - 1 - first
    int32_t radius;
    bool test_above;   // true: sum > limit; false: sum <= limit
    int32_t limit;
    uint8_t value;
};

void run_pass(coverage_work* w, const window_pass& pass)
{
    integral_image_calc(w->a, w->cols, w->rows, w->integral);
    for (int32_t y = pass.first; y < w->rows - pass.first; ++y)
        for (int32_t x = pass.first; x < w->cols - pass.first; ++x) {
            const int32_t r = pass.radius;
            const int32_t sum = box_sum(w->integral, w->cols, y - r, x - r, y + r, x + r);
            if (pass.test_above ? sum > pass.limit : sum <= pass.limit)
                w->a[y * w->cols + x] = pass.value;
        }
}

bool large_passes_fit(const coverage_work* w) { return w->rows > 10 && w->cols > 10; }

int32_t inner_finger_count(const coverage_work* w)
{
    int32_t count = 0;
    for (int32_t y = kFrame; y < w->rows - kFrame; ++y)
        for (int32_t x = kFrame; x < w->cols - kFrame; ++x)
            count += w->a[y * w->cols + x] == kFinger;
    return count;
}

int32_t inner_percent(const coverage_work* w, int32_t count)
{
    const double inner = static_cast<double>(w->rows - 2 * kFrame) * (w->cols - 2 * kFrame);
    return static_cast<int32_t>(count / inner * 100.0);
}

// Steps 2 to 8 over the allocated work images: 0 when the mask and the
// coverage were written, 1 for the early exit.
int32_t measure_coverage(coverage_work* w, uint8_t* mask, int32_t* coverage)
{
    const int32_t count = w->rows * w->cols;
    const int32_t t = otsu_threshold(w->a, count);
    const int32_t limit = t * 108 / 100 + 1;
    for (int32_t i = 0; i < count; ++i)
        w->a[i] = w->a[i] <= limit ? kFinger : kBackground;
    set_frame(w->a, w->rows, w->cols);
    memcpy(w->kept, w->a, static_cast<size_t>(count));
    stage_tap_image_u8("coverage.binarised", w->a, w->cols, w->rows);

    // Trial opening: only decides whether there is enough finger to measure.
    run_pass(w, {kFrame, 2, true, kOpen5Above, kBackground});
    set_frame(w->a, w->rows, w->cols);
    if (large_passes_fit(w))
        run_pass(w, {5, 5, true, kOpen11Above, kBackground});
    if (inner_percent(w, inner_finger_count(w)) < kMinFingerPercent)
        return 1;

    // Closing of the binarised image.
    memcpy(w->a, w->kept, static_cast<size_t>(count));
    if (large_passes_fit(w))
        run_pass(w, {5, 5, false, kClose11AtMost, kFinger});
    run_pass(w, {kFrame, 2, false, kClose5AtMost, kFinger});
    stage_tap_image_u8("coverage.closed", w->a, w->cols, w->rows);

    for (int32_t y = kFrame; y < w->rows - kFrame; ++y)
        for (int32_t x = kFrame; x < w->cols - kFrame; ++x)
            mask[y * w->cols + x] = w->a[y * w->cols + x] == kFinger ? 1 : 0;
    const int32_t percent = inner_percent(w, inner_finger_count(w));
    *coverage = percent >= kFullCoverage ? 100 : percent;
    return 0;
}

} // namespace

int32_t integral_image_calc(const uint8_t* src, int32_t width, int32_t height, int32_t* integral)
{
    if (!src || !integral) {
        alg_log("line:%d,func:%s,src=%d,integral=%d", __LINE__, __func__, src != nullptr, integral != nullptr);
        return 3;
    }
    const int32_t stride = width + 1;
    for (int32_t x = 0; x < stride; ++x)
        integral[x] = 0;
    for (int32_t y = 0; y < height; ++y) {
        int32_t row_sum = 0;
        integral[(y + 1) * stride] = 0;
        for (int32_t x = 0; x < width; ++x) {
            row_sum += src[y * width + x];
            integral[(y + 1) * stride + x + 1] = integral[y * stride + x + 1] + row_sum;
        }
    }
    return 0;
}

int32_t calculate_coverage(const uint8_t* image, int32_t height, int32_t width, uint8_t* mask, int32_t* coverage)
{
    if (!image) {
        alg_log("line:%d,func:%s,ucimg=%d", __LINE__, __func__, 0);
        return -1;
    }
    if (height < 9 || width < 9 || height > kQualityMaxSide || width > kQualityMaxSide || !mask || !coverage) {
        alg_log("line:%d,func:%s,h=%d,w=%d", __LINE__, __func__, height, width);
        return -2;
    }
    const uint32_t count = static_cast<uint32_t>(height) * static_cast<uint32_t>(width);
    coverage_work w = {height, width, nullptr, nullptr, nullptr, nullptr};
    w.a = static_cast<uint8_t*>(VX_MALLOC(count));
    w.kept = static_cast<uint8_t*>(VX_MALLOC(count));
    w.smooth_src = static_cast<uint8_t*>(VX_MALLOC(count));
    w.integral = static_cast<int32_t*>(
        VX_MALLOC(static_cast<uint32_t>(height + 1) * static_cast<uint32_t>(width + 1) * sizeof(int32_t)));
    int32_t ret = -3;
    if (!w.a || !w.kept || !w.smooth_src || !w.integral) {
        alg_log("line:%d,func:%s,h=%d,w=%d", __LINE__, __func__, height, width);
        goto exit;
    }
    memcpy(w.a, image, count);
    memcpy(w.smooth_src, image, count);
    smooth_3x3(&w);
    measure_coverage(&w, mask, coverage);
    ret = 0;
exit:
    VX_FREE(w.integral);
    VX_FREE(w.smooth_src);
    VX_FREE(w.kept);
    VX_FREE(w.a);
    return ret;
}
