// Rendering an impression: a straight pipeline from window geometry to the
// sensor's frames.
#include "impression_stages.h"

namespace {

// Keys of the textures, mixed with the master's or the touch's seed.
constexpr uint64_t kDryKey = 0x647279ull;
constexpr uint64_t kWetKey = 0x776574ull;
constexpr uint64_t kInkKey = 0x696E6Bull;
constexpr uint64_t kGrainKey = 0x677261696Eull;
constexpr uint64_t kFrameStream = 0x6672616D6573ull;

constexpr float kInkSoftness = 0.2f;    // ridge height from no ink to full ink: twice this
constexpr float kPressureShift = 0.17f; // ridge-height threshold per unit of pressure
constexpr float kTouchEdge = 2.0f;      // pixels over which contact fades at the touching edge

float clampf(float v, float lo, float hi) { return v < lo ? lo : (v > hi ? hi : v); }

float smoothstep(float lo, float hi, float v)
{
    float t = clampf((v - lo) / (hi - lo), 0.0f, 1.0f);
    return t * t * (3.0f - 2.0f * t);
}

// Bilinear sample of a master plane; 0 outside the master.
float sample(const uint8_t* plane, float x, float y)
{
    if (!(x >= 0.0f && y >= 0.0f && x < kMasterWidth - 1.0f && y < kMasterHeight - 1.0f))
        return 0.0f;
    int ix = static_cast<int>(x), iy = static_cast<int>(y);
    float fx = x - ix, fy = y - iy;
    const uint8_t* p = plane + iy * kMasterWidth + ix;
    float top = p[0] + (p[1] - p[0]) * fx;
    float bottom = p[kMasterWidth] + (p[kMasterWidth + 1] - p[kMasterWidth]) * fx;
    return top + (bottom - top) * fy;
}

// A sum of four 16-bit uniforms, centred and scaled to deviation 1: close
// enough to a Gaussian for sensor noise, at one random draw per pixel.
float noise_sample(finger_random* r)
{
    uint64_t bits = random_next(r);
    int sum = static_cast<int>(bits & 0xFFFF) + static_cast<int>((bits >> 16) & 0xFFFF) +
              static_cast<int>((bits >> 32) & 0xFFFF) + static_cast<int>(bits >> 48);
    return (static_cast<float>(sum) - 131070.0f) * (1.0f / 37837.2f); // sd of the sum: 65536 sqrt(4 / 12)
}

uint8_t to_byte(float v) { return static_cast<uint8_t>(clampf(v, 0.0f, 255.0f) + 0.5f); }

// Shifts the rows of each block sideways by up to `largest` pixels, as a
// sensor whose readout slips between blocks; the edge pixel repeats.
void offset_blocks(finger_random* r, int rows_per_block, int largest, uint8_t* frame)
{
    uint8_t row[kWindowWidth];
    for (int top = 0; top < kWindowHeight; top += rows_per_block) {
        int shift = static_cast<int>(random_next(r) % static_cast<uint64_t>(2 * largest + 1)) - largest;
        for (int y = top; y < top + rows_per_block && y < kWindowHeight; ++y) {
            uint8_t* line = frame + y * kWindowWidth;
            for (int x = 0; x < kWindowWidth; ++x) {
                int from = x - shift;
                row[x] = line[from < 0 ? 0 : (from >= kWindowWidth ? kWindowWidth - 1 : from)];
            }
            for (int x = 0; x < kWindowWidth; ++x)
                line[x] = row[x];
        }
    }
}

// Depth inside the finger's outline (pixels) to the touch fraction 0..1:
// this touch's contact begins contact_shrink pixels inside the outline.
float touch_fraction(const impression_params* p, float depth)
{
    return clampf((depth - static_cast<float>(p->contact_shrink)) / kTouchEdge, 0.0f, 1.0f);
}

} // namespace

void locate_on_master(const impression_params* p, impression_planes* planes)
{
    for (int y = 0; y < kWindowHeight; ++y)
        for (int x = 0; x < kWindowWidth; ++x) {
            double mx, my;
            impression_to_master(p, x, y, &mx, &my);
            planes->master_x[y * kWindowWidth + x] = static_cast<float>(mx);
            planes->master_y[y * kWindowWidth + x] = static_cast<float>(my);
        }
}

// Ridge height 0..1 and the depth inside the finger's outline (pixels).
void sample_master(const finger_master* m, impression_planes* planes)
{
    for (int i = 0; i < kWindowArea; ++i) {
        planes->height[i] = sample(m->ridges, planes->master_x[i], planes->master_y[i]) * (1.0f / 255.0f);
        planes->touch[i] = sample(m->contact, planes->master_x[i], planes->master_y[i]) *
                           static_cast<float>(kContactRamp / 255.0);
    }
}

// Ridge height to ink: pressure moves the threshold (heavy touches flatten
// ridges into wide dark bands), uneven contact makes ink patchy, dry skin
// breaks ridges up, wet skin fills valleys in blots. Also turns the depth
// inside the outline into a touch fraction. These textures change from
// touch to touch, so they live in window coordinates.
void press_ridges(const impression_params* p, impression_planes* planes)
{
    float threshold = 0.5f - kPressureShift * static_cast<float>(p->pressure);
    if (p->skin == SKIN_DRY)
        threshold += 0.06f;
    if (p->skin == SKIN_WET)
        threshold -= 0.08f;
    float* ink = planes->height;
    float* texture = planes->texture;
    fill_noise_plane(p->seed ^ kInkKey, 9.0f, texture);
    for (int i = 0; i < kWindowArea; ++i) {
        ink[i] = smoothstep(threshold - kInkSoftness, threshold + kInkSoftness, planes->height[i]);
        ink[i] *= 0.75f + 0.25f * texture[i];
        planes->touch[i] = touch_fraction(p, planes->touch[i]);
    }
    if (p->skin == SKIN_DRY) {
        fill_noise_plane(p->seed ^ kDryKey, 4.0f, texture);
        for (int i = 0; i < kWindowArea; ++i)
            ink[i] *= 0.9f * smoothstep(0.25f, 0.45f, texture[i]);
    }
    if (p->skin == SKIN_WET) {
        fill_noise_plane(p->seed ^ kWetKey, 7.0f, texture);
        for (int i = 0; i < kWindowArea; ++i)
            ink[i] += (1.0f - ink[i]) * 0.8f * smoothstep(0.45f, 0.75f, texture[i]);
    }
}

// Ink to grey, with the sensor's grain (blotchy noise that the point
// spread blurs); where the finger barely touches, the grey fades to white.
void shade(const impression_params* p, impression_planes* planes)
{
    float valley = static_cast<float>(p->valley_grey);
    float depth = static_cast<float>(p->valley_grey - p->ridge_grey);
    float grain = static_cast<float>(p->grain);
    fill_noise_plane(p->seed ^ kGrainKey, 2.5f, planes->texture);
    for (int i = 0; i < kWindowArea; ++i) {
        float grey = valley - depth * planes->height[i] + grain * (planes->texture[i] - 0.5f);
        planes->grey[i] = 255.0f - (255.0f - grey) * planes->touch[i];
    }
}

// One pass of a 3 x 3 binomial blur from `in` to `out`; border pixels use
// the nearest inside neighbours.
void blur_pass(const float* in, float* out)
{
    for (int y = 0; y < kWindowHeight; ++y) {
        const float* up = in + (y > 0 ? y - 1 : 0) * kWindowWidth;
        const float* mid = in + y * kWindowWidth;
        const float* down = in + (y < kWindowHeight - 1 ? y + 1 : y) * kWindowWidth;
        for (int x = 0; x < kWindowWidth; ++x) {
            int l = x > 0 ? x - 1 : 0, r = x < kWindowWidth - 1 ? x + 1 : x;
            float top = up[l] + 2.0f * up[x] + up[r];
            float centre = mid[l] + 2.0f * mid[x] + mid[r];
            float bottom = down[l] + 2.0f * down[x] + down[r];
            out[y * kWindowWidth + x] = (top + 2.0f * centre + bottom) * (1.0f / 16.0f);
        }
    }
}

// The sensor's point spread: whole blur passes, then the fraction of one
// more mixed in; wet skin blurs more.
void blur_image(const impression_params* p, impression_planes* planes)
{
    float amount = static_cast<float>(p->blur) + (p->skin == SKIN_WET ? 0.5f : 0.0f);
    float* spare = planes->height; // ink is no longer needed
    for (; amount >= 1.0f; amount -= 1.0f) {
        blur_pass(planes->grey, spare);
        for (int i = 0; i < kWindowArea; ++i)
            planes->grey[i] = spare[i];
    }
    if (amount > 0.0f) {
        blur_pass(planes->grey, spare);
        for (int i = 0; i < kWindowArea; ++i)
            planes->grey[i] += amount * (spare[i] - planes->grey[i]);
    }
}

// Each frame: the image plus its own sensor noise, fixed column lines and,
// when drawn, block offsets; exactly 255 where nothing touches.
void capture_frames(const impression_params* p, const impression_planes* planes, impression_frames* out)
{
    finger_random r;
    random_seed(&r, derive_seed(p->seed, kFrameStream));
    float column_offset[kWindowWidth] = {};
    for (int k = 0; k < p->column_line_count; ++k) {
        int column = static_cast<int>(random_next(&r) % kWindowWidth);
        double offset = random_range(&r, 8.0, 25.0); // draws in separate statements: a fixed order
        column_offset[column] = static_cast<float>(random_uniform(&r) < 0.5 ? -offset : offset);
    }
    float noise = static_cast<float>(p->noise);
    out->frames = p->frames;
    for (int f = 0; f < p->frames; ++f) {
        uint8_t* frame = out->pixels[f];
        for (int i = 0; i < kWindowArea; ++i) {
            float v = planes->grey[i] + column_offset[i % kWindowWidth] + noise * noise_sample(&r);
            frame[i] = planes->touch[i] > 0.0f ? to_byte(v) : 255;
        }
        if (p->block_offset_rows > 0)
            offset_blocks(&r, p->block_offset_rows, p->block_offset_max, frame);
    }
}

void render_impression(const finger_master* master, const impression_params* params, impression_frames* out)
{
    impression_planes planes;
    locate_on_master(params, &planes);
    sample_master(master, &planes);
    press_ridges(params, &planes);
    shade(params, &planes);
    blur_image(params, &planes);
    capture_frames(params, &planes, out);
}

void impression_contact(const finger_master* master, const impression_params* params, uint8_t* touching)
{
    impression_planes planes;
    locate_on_master(params, &planes);
    sample_master(master, &planes);
    for (int i = 0; i < kWindowArea; ++i)
        touching[i] = touch_fraction(params, planes.touch[i]) > 0.0f ? 1 : 0;
}
