// Finger quantisation: every pixel stretched between the darkest and the
// brightest value found along two 9-tap lines through it, one along the
// ridge direction of its 16 x 16 block and one across it, so that ridges and
// valleys span 0..255 wherever the finger is, whatever the pressure.
#include <cstring>

#include "base/alg_log.h"
#include "image/filters.h"
#include "image/image_quality.h"
#include "image/pixel_transforms.h"
#include "image/svd.h"
#include "image/work_buffer.h"

namespace {

constexpr int32_t kBlock = 16;
constexpr int32_t kTaps = 4;       // taps on each side of the pixel
constexpr int32_t kPad = 9;        // padding of the quantised copies
constexpr int16_t kLevelTop = 1024; // above every quantised value
constexpr double kSvdTolerance = 1.1920928955078125e-07;

struct quantisation_work {
    int32_t rows, cols;
    float* f;        // ridge-enhanced image, then the smoothed minimum
    float* a;        // Gaussian, then Gx, then the smoothed maximum
    float* b;        // Laplacian, then Gy, then float copies of MIN / MAX
    float* dir;      // two floats per block
    int16_t* q;      // quantised values
    int16_t* lo_pad; // Q padded with 0
    int16_t* hi_pad; // Q padded with 1024
    int16_t* mn;     // oriented cross minimum
    int16_t* mx;     // oriented cross maximum
};

int32_t blocks_of(int32_t size) { return (size + kBlock - 1) / kBlock; }

void release(quantisation_work* w)
{
    VX_FREE(w->mx);
    VX_FREE(w->mn);
    VX_FREE(w->hi_pad);
    VX_FREE(w->lo_pad);
    VX_FREE(w->q);
    VX_FREE(w->dir);
    VX_FREE(w->b);
    VX_FREE(w->a);
    VX_FREE(w->f);
}

bool take(quantisation_work* w)
{
    const int64_t n = image_area(w->rows, w->cols);
    const int64_t padded = image_area(w->rows + 2 * kPad, w->cols + 2 * kPad);
    w->f = WORK_ALLOC(float, n);
    w->a = WORK_ALLOC(float, n);
    w->b = WORK_ALLOC(float, n);
    w->dir = WORK_ALLOC(float, 2 * image_area(blocks_of(w->rows), blocks_of(w->cols)));
    w->q = WORK_ALLOC(int16_t, n);
    w->lo_pad = WORK_ALLOC(int16_t, padded);
    w->hi_pad = WORK_ALLOC(int16_t, padded);
    w->mn = WORK_ALLOC(int16_t, n);
    w->mx = WORK_ALLOC(int16_t, n);
    return w->f && w->a && w->b && w->dir && w->q && w->lo_pad && w->hi_pad && w->mn && w->mx;
}

// F = Gauss(Gauss9(src) - Laplacian9(src)) normalised into 0..1023, then its
// gradients into a (x) and b (y).
bool enhance_ridges(const int16_t* src, quantisation_work* w)
{
    const int64_t n = image_area(w->rows, w->cols);
    for (int64_t i = 0; i < n; ++i)
        w->f[i] = static_cast<float>(src[i]);
    if (vx_gaussFilter_f32c1(w->f, w->rows, w->cols, w->a, 1.0f, 9, BORDER_REFLECT_101) != 0 ||
        vx_laplacianf(w->f, w->rows, w->cols, w->b, 9, 1.0f) != 0)
        return false;
    add_weighted_f32(w->a, w->rows, w->cols, 1.0, w->b, -1.0, 0.0, w->f);
    if (vx_gaussFilter_f32c1(w->f, w->rows, w->cols, w->f, 1.0f, 3, BORDER_REFLECT_101) != 0)
        return false;
    normalize_f32(w->f, w->rows, w->cols, w->f, 0.0, 1023.0);
    gradient_x_f32(w->f, w->rows, w->cols, w->a);
    gradient_y_f32(w->f, w->rows, w->cols, w->b);
    return true;
}

// The block (i, j): its first row and column and its size.
struct block_area {
    int32_t y0, x0, rows, cols;
};

block_area block_at(const quantisation_work* w, int32_t i, int32_t j)
{
    const int32_t y0 = kBlock * i < w->rows - 1 ? kBlock * i : w->rows - 1;
    const int32_t x0 = kBlock * j < w->cols - 1 ? kBlock * j : w->cols - 1;
    const int32_t y1 = kBlock * (i + 1) < w->rows ? kBlock * (i + 1) : w->rows;
    const int32_t x1 = kBlock * (j + 1) < w->cols ? kBlock * (j + 1) : w->cols;
    return {y0, x0, y1 - y0, x1 - x0};
}

int16_t quantise(float v)
{
    const double r = v < 0 ? static_cast<double>(v) - 0.5 : static_cast<double>(v) + 0.5;
    if (r >= 32767.0)
        return 32767;
    if (r <= -32768.0)
        return -32768;
    return static_cast<int16_t>(r);
}

// MAX and MIN over the 18 taps of every pixel of one block, through the
// padded copies (row stride cols + 2 * kPad).
void cross_extremes(quantisation_work* w, const block_area& blk, float a, float b)
{
    const int32_t stride = w->cols + 2 * kPad;
    int32_t offsets[2 * (2 * kTaps + 1)];
    int32_t k = 0;
    for (int32_t l = -kTaps; l <= kTaps; ++l) {
        const int32_t c = static_cast<int32_t>(l * a + blk.x0 + 0.5) - blk.x0;
        const int32_t r = static_cast<int32_t>(l * b + blk.y0 + 0.5) - blk.y0;
        const int32_t c_across = static_cast<int32_t>(-l * b + blk.x0 + 0.5) - blk.x0;
        const int32_t r_across = static_cast<int32_t>(l * a + blk.y0 + 0.5) - blk.y0;
        offsets[k++] = r * stride + c;
        offsets[k++] = r_across * stride + c_across;
    }
    for (int32_t y = blk.y0; y < blk.y0 + blk.rows; ++y)
        for (int32_t x = blk.x0; x < blk.x0 + blk.cols; ++x) {
            const int32_t centre = (y + kPad) * stride + x + kPad;
            int16_t mx = 0, mn = kLevelTop;
            for (int32_t t = 0; t < k; ++t) {
                const int16_t hi = w->lo_pad[centre + offsets[t]];
                const int16_t lo = w->hi_pad[centre + offsets[t]];
                mx = hi > mx ? hi : mx;
                mn = lo < mn ? lo : mn;
            }
            w->mx[y * w->cols + x] = mx;
            w->mn[y * w->cols + x] = mn;
        }
}

bool oriented_bounds(quantisation_work* w)
{
    const int64_t n = image_area(w->rows, w->cols);
    for (int64_t i = 0; i < n; ++i)
        w->q[i] = quantise(w->f[i]);
    if (vx_expandImage_s16Ex(w->q, w->rows, w->cols, w->lo_pad, w->rows + 2 * kPad, w->cols + 2 * kPad, 0, 0) != 0 ||
        vx_expandImage_s16Ex(w->q, w->rows, w->cols, w->hi_pad, w->rows + 2 * kPad, w->cols + 2 * kPad, 0,
                             kLevelTop) != 0)
        return false;
    const int32_t block_cols = blocks_of(w->cols);
    for (int32_t i = 0; i < blocks_of(w->rows); ++i)
        for (int32_t j = 0; j < block_cols; ++j) {
            const block_area blk = block_at(w, i, j);
            float* dir = w->dir + 2 * (i * block_cols + j);
            const int32_t first = blk.y0 * w->cols + blk.x0;
            block_ridge_direction(w->a + first, w->b + first, blk.rows, blk.cols, w->cols, dir);
            cross_extremes(w, blk, dir[0], dir[1]);
        }
    return true;
}

// Smin into f, Smax into a (9 x 9 means of float copies).
bool smooth_bounds(quantisation_work* w)
{
    const int64_t n = image_area(w->rows, w->cols);
    for (int64_t i = 0; i < n; ++i)
        w->b[i] = static_cast<float>(w->mn[i]);
    if (vx_boxfilter_32fc1(w->b, w->rows, w->cols, w->f, 9) != 0)
        return false;
    for (int64_t i = 0; i < n; ++i)
        w->b[i] = static_cast<float>(w->mx[i]);
    return vx_boxfilter_32fc1(w->b, w->rows, w->cols, w->a, 9) == 0;
}

uint8_t stretch(int32_t v, int32_t lo, int32_t hi)
{
    if (v < lo)
        return 0;
    if (v > hi)
        return 255;
    if (hi == lo)
        return 0;
    return static_cast<uint8_t>(static_cast<int32_t>((v - lo) * 255.0 / (hi - lo)));
}

} // namespace

void block_ridge_direction(const float* gx, const float* gy, int32_t rows, int32_t cols, int32_t stride,
                           float out[2])
{
    double sxx = 0, syy = 0, sxy = 0;
    for (int32_t y = 0; y < rows; ++y)
        for (int32_t x = 0; x < cols; ++x) {
            const float dx = gx[y * stride + x], dy = gy[y * stride + x];
            sxx += dx * dx;
            syy += dy * dy;
            sxy += dx * dy;
        }
    double a[4] = {sxx, sxy, sxy, syy};
    double u[4], v[4];
    svd_decompose(a, 2, 2, u, v, kSvdTolerance);
    // Columns of U: (u[0], u[2]) and (u[1], u[3]); the smaller singular
    // value's vector points along the ridges.
    const int32_t column = a[0] > a[3] ? 1 : 0;
    out[0] = static_cast<float>(u[column]);
    out[1] = static_cast<float>(u[2 + column]);
}

int32_t vx_fingerQuantationAndSegCC_test(const int16_t* src, int32_t width, int32_t height, int32_t /*unused*/,
                                         uint8_t* dst, const uint8_t* mask)
{
    if (!src || !dst || !mask || width <= 0 || height <= 0 || width > kQualityMaxSide || height > kQualityMaxSide) {
        alg_log("line:%d,func:%s, para err, data=%d,dst=%d,mask=%d", __LINE__, __func__, src != nullptr,
                dst != nullptr, mask != nullptr);
        return 3;
    }
    quantisation_work w = {};
    w.rows = height;
    w.cols = width;
    int32_t ret = 3;
    if (!take(&w)) {
        alg_log("line:%d,func:%s, malloc fail, h=%d,w=%d", __LINE__, __func__, height, width);
        goto exit;
    }
    if (!enhance_ridges(src, &w) || !oriented_bounds(&w) || !smooth_bounds(&w)) {
        alg_log("line:%d,func:%s,ret =%d", __LINE__, __func__, 3);
        goto exit;
    }
    for (int64_t i = 0; i < image_area(height, width); ++i)
        dst[i] = mask[i] ? stretch(w.q[i], static_cast<int32_t>(w.f[i]), static_cast<int32_t>(w.a[i])) : 0;
    ret = 0;
exit:
    release(&w);
    return ret;
}
