// Ridge orientation map: half-size image, doubled-angle Sobel terms summed
// over a box, and the angle of the summed vector.
#include <cstddef>

#include "base/alg_log.h"
#include "image/orientation.h"
#include "image/work_buffer.h"

// Turns an image into one ridge direction code per pixel and sorts codes into twelve bins that
// wrap around, so 173 to 179 share bin 0 with 0 to 7. The map is computed on a half-size image:
// gradients become doubled-angle terms, a box sum pools them over a neighbourhood, and the angle
// of the pooled vector becomes the code. Each code is then spread over a 2 x 2 block of the
// full-size map. The doubling has to come before the pooling, because the gradients on the two
// sides of a ridge point in opposite directions and would cancel.
int32_t orientation_bin(uint8_t code) { return ((code + 7) / 15) % 12; }

// Six bins of 15 degrees make the 90 degree turn.
int32_t orientation_bin_across(uint8_t code) { return (orientation_bin(code) + 6) % 12; }

void downsample_u8(const uint8_t* src, int32_t width, int32_t height, uint8_t* dst, int32_t dst_width,
                   int32_t dst_height, int32_t step)
{
    if (src == nullptr || dst == nullptr || width <= 0 || height <= 0 || dst_width <= 0 || dst_height <= 0 ||
        step <= 0)
        return;
    const ptrdiff_t w = width;
    // Interior: source centre (step i, step j) with 1 <= i, step i < height - 2.
    for (int64_t i = 1; i < dst_height && step * i < height - 2; ++i) {
        // The loop limits keep all eight neighbours inside the source. For height 8 and step 2 the
        // interior rows are 1 and 2; row 3 is left to the border pass.
        const uint8_t* c = src + step * i * w;
        uint8_t* out = dst + i * dst_width;
        for (int64_t j = 1; j < dst_width && step * j < width - 2; ++j) {
            const ptrdiff_t x = step * j;
            const int32_t cross = c[x - w] + c[x + w] + c[x + 1] + c[x - 1];
            const int32_t corners = c[x - w - 1] + c[x - w + 1] + c[x + w - 1] + c[x + w + 1];
            // The weights add up to 16, so the shift is a truncating division and the result
            // cannot exceed 255.
            out[j] = static_cast<uint8_t>((2 * cross + corners + 4 * c[x]) >> 4);
        }
    }
    // Border: left and right columns from every sampled source row, then the
    // top and bottom rows from every sampled source column (corners last).
    for (int64_t i = 0; i < dst_height && step * i < height; ++i) {
        dst[i * dst_width] = src[step * i * w];
        // The right column comes from the last source column, whatever the step; the bottom row
        // likewise uses the last source row.
        dst[i * dst_width + dst_width - 1] = src[step * i * w + w - 1];
    }
    for (int64_t j = 0; j < dst_width && step * j < width; ++j) {
        dst[j] = src[step * j];
        dst[static_cast<ptrdiff_t>(dst_height - 1) * dst_width + j] = src[(height - 1) * w + step * j];
    }
}

void sobel_orientation_terms(const uint8_t* src, int32_t* p, int32_t* q, int32_t rows, int32_t cols)
{
    if (src == nullptr || p == nullptr || q == nullptr || rows <= 0 || cols <= 0)
        return;
    const ptrdiff_t w = cols;
    for (ptrdiff_t y = 1; y + 1 < rows; ++y) {
        for (ptrdiff_t x = 1; x + 1 < cols; ++x) {
            const uint8_t* c = src + y * w + x;
            const int32_t gx = (c[-w + 1] + 2 * c[1] + c[w + 1]) - (c[-w - 1] + 2 * c[-1] + c[w - 1]);
            const int32_t gy = (c[w - 1] + 2 * c[w] + c[w + 1]) - (c[-w - 1] + 2 * c[-w] + c[-w + 1]);
            // Negating both gx and gy leaves P and Q unchanged, so opposite edges of a ridge
            // reinforce each other. Each Sobel value is at most 1020 in magnitude, which bounds P
            // by 2080800, well inside int32.
            p[y * w + x] = 2 * gx * gy;
            q[y * w + x] = gx * gx - gy * gy;
        }
    }
}

// Running sums make the cost per pixel independent of the radius. The source is read only while
// the padded copy is filled, so dst may be the same buffer.
int32_t vx_meanboxfilter(const int32_t* src, int32_t rows, int32_t cols, int32_t* dst, int32_t radius)
{
    int32_t result = 3;
    uint32_t* padded = nullptr;
    uint32_t* row_sums = nullptr;
    if (src == nullptr || dst == nullptr || rows <= 0 || cols <= 0 || radius < 0) {
        alg_log("line:%d,func:%s,param err,src=%d,height=%d,width=%d,radius=%d,dst=%d", __LINE__, __func__,
                src != nullptr, rows, cols, radius, dst != nullptr);
        return 3;
    }
    const int64_t window = 2 * static_cast<int64_t>(radius) + 1;
    const int64_t prows = rows + window - 1;
    const int64_t pcols = cols + window - 1;
    // The margin of radius cells on each side must be zero, because it is never written and stands
    // for the values outside the image.
    padded = WORK_CALLOC(uint32_t, prows * pcols);
    // Keeps the padded row count, since the column windows at the top and bottom reach into the
    // margin rows.
    row_sums = WORK_ALLOC(uint32_t, prows * cols);
    if (padded == nullptr || row_sums == nullptr) {
        alg_log("line:%d,func:%s,malloc fail,width=%d,radius=%d,height=%d,", __LINE__, __func__, cols, radius, rows);
        goto exit;
    }
    // Sums are kept in uint32: they wrap at 32 bits like the int32 sums they
    // stand for, without signed overflow.
    for (int64_t y = 0; y < rows; ++y)
        for (int64_t x = 0; x < cols; ++x)
            padded[(y + radius) * pcols + x + radius] = static_cast<uint32_t>(src[y * cols + x]);
    for (int64_t y = 0; y < prows; ++y) {
        const uint32_t* in = padded + y * pcols;
        uint32_t* out = row_sums + y * cols;
        uint32_t sum = 0;
        for (int64_t k = 0; k < window; ++k)
            sum += in[k];
        out[0] = sum;
        for (int64_t x = 1; x < cols; ++x) {
            // Adds the entering value and drops the leaving one. With radius 1, the row 1, 2, 3 is
            // padded to 0, 1, 2, 3, 0 and gives 3, then 3 + 3 - 0 = 6, then 6 + 0 - 1 = 5.
            sum += in[x + window - 1] - in[x - 1];
            out[x] = sum;
        }
    }
    for (int64_t x = 0; x < cols; ++x) {
        uint32_t sum = 0;
        for (int64_t k = 0; k < window; ++k)
            sum += row_sums[k * cols + x];
        dst[x] = static_cast<int32_t>(sum);
        for (int64_t y = 1; y < rows; ++y) {
            sum += row_sums[(y + window - 1) * cols + x] - row_sums[(y - 1) * cols + x];
            dst[y * cols + x] = static_cast<int32_t>(sum);
        }
    }
    result = 0;

exit:
    VX_FREE(row_sums);
    VX_FREE(padded);
    return result;
}

// Takes the arctangent of the smaller magnitude over the larger, so the polynomial sees ratios
// from 0 to 1, then unfolds the result by the signs.
float orientation_angle(int32_t x_term, int32_t y_term)
{
    const float x = static_cast<float>(x_term);
    const float y = static_cast<float>(y_term);
    const float ax = x < 0.0f ? -x : x;
    const float ay = y < 0.0f ? -y : y;
    float a;
    // The ratio and its square in single precision, the polynomial in
    // double; the epsilon keeps 0 / 0 at 0.
    if (ax >= ay) {
        const float c = static_cast<float>(ay / (ax + 2.220446049250313e-16));
        const float c2 = c * c;
        a = static_cast<float>((((-2.53972459 * c2 + 8.91400051) * c2 - 18.6674461) * c2 + 57.2836266) * c);
    } else {
        const float c = static_cast<float>(ax / (ay + 2.220446049250313e-16));
        const float c2 = c * c;
        a = static_cast<float>(90.0 - (((-2.53972459 * c2 + 8.91400051) * c2 - 18.6674461) * c2 + 57.2836266) * c);
    }
    // The x mirror must precede the y mirror: for (-1, -1) about 45 becomes 135, then 225.
    if (x < 0.0f)
        a = static_cast<float>(180.0 - a);
    if (y < 0.0f)
        a = static_cast<float>(360.0 - a);
    return a;
}

uint8_t orientation_code(int32_t x_term, int32_t y_term)
{
    // The angle is never negative, so the cast rounds the halved angle to nearest. A purely
    // horizontal gradient has P = 0 and Q > 0: angle 90, o = 45, code 90, vertical ridges. An
    // angle rounded up to 360 gives o = 180 and code 135, the same as angle 0.
    const int32_t o = static_cast<int32_t>(orientation_angle(x_term, y_term) * 0.5 + 0.5);
    return static_cast<uint8_t>(o <= 135 ? 135 - o : 315 - o);
}

int32_t vx_getOrientMap_BOX(const uint8_t* half, int32_t half_width, int32_t half_height, uint8_t* map,
                            int32_t full_width, int32_t full_height, int32_t radius)
{
    int32_t result = 3;
    int32_t* p = nullptr;
    int32_t* q = nullptr;
    int32_t* x_sums = nullptr;
    int32_t* y_sums = nullptr;
    if (half == nullptr || map == nullptr || half_width <= 0 || half_height <= 0 || full_width <= 0 ||
        full_height <= 0 || radius < 0) {
        alg_log("line:%d,func:%s,param err,w=%d,h=%d,radius=%d", __LINE__, __func__, half_width, half_height, radius);
        return 3;
    }
    const int64_t count = image_area(half_height, half_width);
    // Both planes start zeroed because the Sobel step skips the outermost pixels, which the box
    // sums still read.
    p = WORK_CALLOC(int32_t, count);
    q = WORK_CALLOC(int32_t, count);
    x_sums = WORK_ALLOC(int32_t, count);
    y_sums = WORK_ALLOC(int32_t, count);
    if (p == nullptr || q == nullptr || x_sums == nullptr || y_sums == nullptr) {
        alg_log("line:%d,func:%s,malloc fail,w=%d,h=%d", __LINE__, __func__, half_width, half_height);
        goto exit;
    }
    sobel_orientation_terms(half, p, q, half_height, half_width);
    // A failure here leaves with result still 3 and the map unwritten.
    if (vx_meanboxfilter(p, half_height, half_width, x_sums, radius) != 0 ||
        vx_meanboxfilter(q, half_height, half_width, y_sums, radius) != 0)
        goto exit;

    for (int64_t i = 0; i < half_height; ++i) {
        for (int64_t j = 0; j < half_width; ++j) {
            // The P sum is the abscissa and the Q sum the ordinate; swapping them would give
            // different directions.
            const uint8_t code = orientation_code(x_sums[i * half_width + j], y_sums[i * half_width + j]);
            // An odd full size cuts the last block: with full_width 7, j = 3 writes column 6
            // alone. Map pixels beyond twice the half size keep their old values.
            for (int64_t r = 2 * i; r < 2 * i + 2 && r < full_height; ++r)
                for (int64_t c = 2 * j; c < 2 * j + 2 && c < full_width; ++c)
                    map[r * full_width + c] = code;
        }
    }
    result = 0;

exit:
    VX_FREE(y_sums);
    VX_FREE(x_sums);
    VX_FREE(q);
    VX_FREE(p);
    return result;
}
