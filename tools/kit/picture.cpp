/*
 * Draws into an RGB byte buffer in memory and hands it to the PNG writer at the end. Lines,
 * markers and glyphs all reach the pixels through one blending routine, which also clips, so
 * shapes may run over the edge. Text is laid out by one shared routine that serves both measuring
 * and drawing. The canvas comes from picture_open, and saving must come before picture_close,
 * which empties the pixels.
 */
#include "picture.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "png_file.h"

namespace {

// Debian's places of DejaVu Sans (fonts-dejavu-core, and the older layout).
const char* const kFontPaths[] = {
    "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
    "/usr/share/fonts/dejavu/DejaVuSans.ttf",
};

// Reached through the untyped `font` pointer of picture, which keeps FreeType's types out of the
// header. The face belongs to the library, so it is released first.
struct font_handles {
    FT_Library library = nullptr;
    FT_Face face = nullptr;
};

void blend(picture* p, int x, int y, rgb_colour c, int alpha)
{
    if (x < 0 || y < 0 || x >= p->width || y >= p->height || alpha <= 0)
        return;
    uint8_t* px = &p->rgb[(static_cast<size_t>(y) * p->width + x) * 3];
    // Alpha 0 keeps the old pixel and 255 replaces it; black at 128 over white gives 255 * 127 /
    // 255 = 127.
    const int a = std::min(alpha, 255);
    px[0] = static_cast<uint8_t>((px[0] * (255 - a) + c.r * a) / 255);
    px[1] = static_cast<uint8_t>((px[1] * (255 - a) + c.g * a) / 255);
    px[2] = static_cast<uint8_t>((px[2] * (255 - a) + c.b * a) / 255);
}

// Lays out the text on one line (no kerning) and hands every glyph's
// coverage to `put` at pen offsets from the start of the baseline.
template <class Put>
int lay_out(font_handles* font, const std::string& text, int size, Put&& put)
{
    if (!font || FT_Set_Pixel_Sizes(font->face, 0, static_cast<FT_UInt>(size)) != 0)
        return 0;
    int pen = 0;
    // One byte is one character code; unsigned, so that codes above 127 do not turn negative. A
    // glyph that fails to load is left out and takes no width.
    for (unsigned char c : text) {
        if (FT_Load_Char(font->face, c, FT_LOAD_RENDER) != 0)
            continue;
        const FT_GlyphSlot g = font->face->glyph;
        // bitmap_top counts upwards from the baseline while y runs down, so rows above the
        // baseline get negative offsets.
        for (unsigned row = 0; row < g->bitmap.rows; ++row)
            for (unsigned col = 0; col < g->bitmap.width; ++col)
                put(pen + g->bitmap_left + static_cast<int>(col), static_cast<int>(row) - g->bitmap_top,
                    g->bitmap.buffer[row * static_cast<unsigned>(g->bitmap.pitch) + col]);
        // The advance is in 1/64 pixel; the shift drops the fraction.
        pen += static_cast<int>(g->advance.x >> 6);
    }
    return pen;
}

} // namespace

bool picture_open(picture* p, int width, int height)
{
    p->width = width;
    p->height = height;
    p->rgb.assign(static_cast<size_t>(width) * height * 3, 255);
    auto* font = new font_handles;
    bool ok = FT_Init_FreeType(&font->library) == 0;
    for (const char* path : kFontPaths) {
        if (ok && FT_New_Face(font->library, path, 0, &font->face) == 0)
            break;
        // Resets the face after a failed attempt, so the test below sees null unless a path
        // worked.
        font->face = nullptr;
    }
    if (!ok || !font->face) {
        if (font->library)
            FT_Done_FreeType(font->library);
        delete font;
        p->font = nullptr;
        return false;
    }
    p->font = font;
    return true;
}

void picture_close(picture* p)
{
    auto* font = static_cast<font_handles*>(p->font);
    if (font) {
        FT_Done_Face(font->face);
        FT_Done_FreeType(font->library);
        delete font;
    }
    p->font = nullptr;
    p->rgb.clear();
}

void picture_line(picture* p, int x0, int y0, int x1, int y1, rgb_colour colour, int thickness, int dash)
{
    // One step per pixel of the longer axis leaves no gaps. A single point has 0 steps and is
    // drawn once, without the division.
    const int steps = std::max(std::abs(x1 - x0), std::abs(y1 - y0));
    // The brush is a square: thickness 3 covers -1 to 1, thickness 2 covers 0 to 1, one pixel more
    // to the right and below.
    const int lo = -(thickness - 1) / 2, hi = thickness / 2;
    for (int i = 0; i <= steps; ++i) {
        if (dash > 0 && (i / dash) % 2)
            continue;
        const int x = steps ? x0 + (x1 - x0) * i / steps : x0, y = steps ? y0 + (y1 - y0) * i / steps : y0;
        for (int d = lo; d <= hi; ++d)
            for (int e = lo; e <= hi; ++e)
                blend(p, x + d, y + e, colour, 255);
    }
}

void picture_marker(picture* p, int x, int y, marker_shape shape, int radius, rgb_colour colour)
{
    if (shape == MARKER_OPEN_LEFT || shape == MARKER_OPEN_DOWN) {
        const int r = radius;
        const int v[3][2] = {{-r, 0}, {r, -r}, {r, r}}; // apex left; turned a quarter for down
        // For the down shape (a, b) becomes (b, -a), which takes the apex from (-r, 0) to (0, r),
        // below the centre.
        for (int i = 0; i < 3; ++i) {
            const int* a = v[i];
            const int* b = v[(i + 1) % 3];
            if (shape == MARKER_OPEN_LEFT)
                picture_line(p, x + a[0], y + a[1], x + b[0], y + b[1], colour, 2, 0);
            else
                picture_line(p, x + a[1], y - a[0], x + b[1], y - b[0], colour, 2, 0);
        }
        return;
    }
    for (int dy = -radius; dy <= radius; ++dy)
        for (int dx = -radius; dx <= radius; ++dx) {
            const double r = std::sqrt(static_cast<double>(dx * dx + dy * dy));
            bool in = false;
            switch (shape) {
            case MARKER_DISC: in = r <= radius + 0.5; break;
            case MARKER_SQUARE: in = true; break;
            // The width grows by one pixel to each side every two rows: with radius 4 the top row
            // has dx = 0 alone, the bottom row -4 to 4.
            case MARKER_TRIANGLE: in = 2 * std::abs(dx) <= dy + radius; break; // apex up
            case MARKER_RING: in = r <= radius + 0.5 && r >= radius - 1.5; break;
            default: break;
            }
            if (in)
                blend(p, x + dx, y + dy, colour, 255);
        }
}

int picture_text_width(picture* p, const std::string& text, int size)
{
    return lay_out(static_cast<font_handles*>(p->font), text, size, [](int, int, int) {});
}

bool picture_text(picture* p, int x, int y, const std::string& text, int size, rgb_colour colour, text_anchor anchor,
                  bool vertical)
{
    auto* font = static_cast<font_handles*>(p->font);
    if (!font)
        return false;
    // The text is laid out twice, because its width must be known before the first glyph can be
    // shifted. Centred text 40 pixels wide starts 20 before the reference point.
    const int width = picture_text_width(p, text, size);
    const int shift = anchor == ANCHOR_LEFT ? 0 : anchor == ANCHOR_CENTRE ? width / 2 : width;
    lay_out(font, text, size, [&](int along, int down, int coverage) {
        if (vertical)
            blend(p, x + down, y - (along - shift), colour, coverage);
        else
            blend(p, x + along - shift, y + down, colour, coverage);
    });
    return true;
}

int picture_save(const picture& p, const char* path)
{
    return write_png(path, p.rgb.data(), p.width, p.height, 3);
}
