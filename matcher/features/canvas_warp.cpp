// Canvas warps: placing an image into a growing canvas under a transform.
#include <cstring>

#include "base/alg_log.h"
#include "base/numeric.h"
#include "features/canvas_warp.h"
#include "features/match_geometry.h"
#include "vx_memory/vx_memory.h"

namespace {

// Where the image's bounding box lands and how the canvas must grow.
struct Placement {
    int64_t top, left;          // box origin in transformed coordinates
    int64_t box_h, box_w;
    int64_t bx, by;             // box origin in the grown canvas
    int64_t dx, dy;             // growth to the left and upward
    int64_t new_h, new_w;
};

int64_t corner_coordinate(float v, bool round) { return math_trunc_i32(static_cast<double>(round ? v + 0.5f : v)); }

Placement plan(int32_t rows, int32_t cols, const float* t, bool round, int32_t canvas_h, int32_t canvas_w,
               int32_t x_offset, int32_t y_offset)
{
    // Rounding is monotonic, so the rounded bounds are the bounds of the
    // rounded corners.
    FrameBounds b = warped_frame_bounds(t, rows, cols);
    Placement p{};
    p.top = corner_coordinate(b.min_y, round);
    p.left = corner_coordinate(b.min_x, round);
    p.box_h = corner_coordinate(b.max_y, round) - p.top + 1;
    p.box_w = corner_coordinate(b.max_x, round) - p.left + 1;
    p.bx = p.left + x_offset;
    p.by = p.top + y_offset;
    p.dy = p.by < 0 ? -p.by : 0;
    p.by = p.by < 0 ? 0 : p.by;
    p.dx = p.bx < 0 ? -p.bx : 0;
    p.bx = p.bx < 0 ? 0 : p.bx;
    int64_t h1 = p.by + p.box_h, h2 = p.dy + canvas_h;
    int64_t w1 = p.bx + p.box_w, w2 = p.dx + canvas_w;
    p.new_h = h1 > h2 ? h1 : h2;
    p.new_w = w1 > w2 ? w1 : w2;
    return p;
}

bool within_limits(const Placement& p, int32_t max_side)
{
    return p.new_h <= max_side && p.new_w <= max_side && p.new_h * p.new_w <= kCanvasMaxBytes;
}

// A zeroed buffer of the grown size holding the old canvas at (dy, dx).
uint8_t* grown_copy(const Placement& p, const uint8_t* canvas, int32_t canvas_h, int32_t canvas_w)
{
    auto* work = static_cast<uint8_t*>(VX_CALLOC(static_cast<uint32_t>(p.new_h * p.new_w)));
    if (!work || !canvas)
        return work;
    for (int32_t r = 0; r < canvas_h; ++r)
        memcpy(work + (p.dy + r) * p.new_w + p.dx, canvas + static_cast<int64_t>(r) * canvas_w,
               static_cast<size_t>(canvas_w));
    return work;
}

// Visits every box pixel whose inverse-mapped source lies inside the image:
// visit(canvas byte, source row, source column).
template <typename Visit>
void for_each_source(const Placement& p, const float* t, bool round, int32_t rows, int32_t cols, uint8_t* work,
                     Visit visit)
{
    float local[9];
    memcpy(local, t, sizeof local);
    local[2] -= static_cast<float>(p.left);
    local[5] -= static_cast<float>(p.top);
    float ti[9];
    mat3_inverse(local, ti);
    for (int64_t i = 0; i < p.box_h; ++i) {
        float fi = static_cast<float>(i);
        float sx = ti[1] * fi + ti[2];
        float sy = ti[4] * fi + ti[5];
        uint8_t* line = work + (p.by + i) * p.new_w + p.bx;
        for (int64_t j = 0; j < p.box_w; ++j) {
            float vx = round ? sx + 0.5f : sx;
            float vy = round ? sy + 0.5f : sy;
            if (truncates_into(vx, cols) && truncates_into(vy, rows))
                visit(line[j], static_cast<int32_t>(vy), static_cast<int32_t>(vx));
            sx += ti[0];
            sy += ti[3];
        }
    }
}

// Plans the placement and takes the grown buffer: 0 with *work set, 0 with
// *work null when the placement exceeds the limits (nothing changes), or 3.
int32_t begin_placement(int32_t rows, int32_t cols, const float* t, bool round, int32_t max_side, uint8_t* canvas,
                        int32_t canvas_h, int32_t canvas_w, int32_t x_offset, int32_t y_offset, Placement* p,
                        uint8_t** work)
{
    *work = nullptr;
    *p = plan(rows, cols, t, round, canvas_h, canvas_w, x_offset, y_offset);
    if (!within_limits(*p, max_side)) {
        alg_log("DISTORTION,new_w=%d,new_h=%d,dy=%d,th=%d,dx=%d,tw=%d,up=%d,high=%d,left=%d,width=%d",
                static_cast<int32_t>(p->new_w), static_cast<int32_t>(p->new_h), static_cast<int32_t>(p->dy), canvas_h,
                static_cast<int32_t>(p->dx), canvas_w, static_cast<int32_t>(p->by), static_cast<int32_t>(p->box_h),
                static_cast<int32_t>(p->bx), static_cast<int32_t>(p->box_w));
        return 0;
    }
    *work = grown_copy(*p, canvas, canvas_h, canvas_w);
    if (!*work) {
        alg_log("line:%d,new_w=%d,new_h=%d,", __LINE__, static_cast<int32_t>(p->new_w), static_cast<int32_t>(p->new_h));
        return 3;
    }
    return 0;
}

// Hands the grown canvas over; the old one is released only now.
void commit(const Placement& p, uint8_t* work, uint8_t** canvas, int32_t* canvas_h, int32_t* canvas_w,
            int32_t* x_offset, int32_t* y_offset)
{
    *y_offset += static_cast<int32_t>(p.dy);
    *x_offset += static_cast<int32_t>(p.dx);
    VX_FREE(*canvas);
    *canvas = work;
    *canvas_h = static_cast<int32_t>(p.new_h);
    *canvas_w = static_cast<int32_t>(p.new_w);
}

} // namespace

int32_t affinewarp2(const uint8_t* image, int32_t rows, int32_t cols, uint8_t** canvas, int32_t* canvas_height,
                    int32_t* canvas_width, const float* transform, int32_t, int32_t* x_offset, int32_t* y_offset,
                    int32_t* new_pixels)
{
    *new_pixels = 0;
    Placement p;
    uint8_t* work;
    int32_t ret = begin_placement(rows, cols, transform, true, kRegistrationCanvasMaxSide, *canvas, *canvas_height,
                                  *canvas_width, *x_offset, *y_offset, &p, &work);
    if (!work)
        return ret;
    int32_t overlap = 0;
    for_each_source(p, transform, true, rows, cols, work, [&](uint8_t& pixel, int32_t r, int32_t c) {
        if (pixel)
            ++overlap;
        pixel = image[static_cast<int64_t>(r) * cols + c];
    });
    commit(p, work, canvas, canvas_height, canvas_width, x_offset, y_offset);
    *new_pixels = rows * cols - overlap;
    return 0;
}

int32_t addpixwarp2(int32_t rows, int32_t cols, uint8_t** canvas, int32_t* canvas_height, int32_t* canvas_width,
                    const float* transform, int32_t, int32_t* x_offset, int32_t* y_offset, uint8_t label)
{
    Placement p;
    uint8_t* work;
    int32_t ret = begin_placement(rows, cols, transform, false, kUpdateCanvasMaxSide, *canvas, *canvas_height,
                                  *canvas_width, *x_offset, *y_offset, &p, &work);
    if (!work)
        return ret;
    for_each_source(p, transform, false, rows, cols, work,
                    [&](uint8_t& pixel, int32_t, int32_t) { pixel = pixel == 0 ? label : 255; });
    commit(p, work, canvas, canvas_height, canvas_width, x_offset, y_offset);
    return 0;
}
