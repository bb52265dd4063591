// An RGB canvas for the tools' charts: lines, markers and text (FreeType
// with the DejaVu Sans font of Debian's fonts-dejavu-core), saved as PNG.
// Coordinates are pixels, x to the right and y down from the top left.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct rgb_colour {
    uint8_t r, g, b;
};

struct picture {
    int width = 0, height = 0;
    std::vector<uint8_t> rgb; // 3 bytes per pixel, row by row
    void* font = nullptr;     // the FreeType library and face; null when no font was found
};

// Filled disc, square and triangle (apex up); a ring; open triangles whose
// apex points left or down.
enum marker_shape { MARKER_DISC, MARKER_SQUARE, MARKER_TRIANGLE, MARKER_RING, MARKER_OPEN_LEFT, MARKER_OPEN_DOWN };
// Where a text's reference point lies on it.
enum text_anchor { ANCHOR_LEFT, ANCHOR_CENTRE, ANCHOR_RIGHT };

// A white canvas. False when the font cannot be loaded (the canvas is still
// made; texts are then left out and picture_text returns false).
bool picture_open(picture* p, int width, int height);
void picture_close(picture* p);

// A line `thickness` pixels wide; `dash` > 0 draws dash pixels on, dash off.
void picture_line(picture* p, int x0, int y0, int x1, int y1, rgb_colour colour, int thickness, int dash);
void picture_marker(picture* p, int x, int y, marker_shape shape, int radius, rgb_colour colour);
// Text of `size` pixels whose baseline starts, centres or ends at (x, y);
// `vertical` turns it a quarter to read upwards (x then runs up the page).
// False when there is no font.
bool picture_text(picture* p, int x, int y, const std::string& text, int size, rgb_colour colour, text_anchor anchor,
                  bool vertical);
// Width in pixels of the text at `size`; 0 without a font.
int picture_text_width(picture* p, const std::string& text, int size);

// 0 on success, -1 when the file cannot be written.
int picture_save(const picture& p, const char* path);
