// PNG files through libpng: 8-bit grey or RGB images stored row by row.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// 0 on success, -1 when the file cannot be written. `channels` is 1 (grey)
// or 3 (RGB); the pixels hold width x height x channels bytes.
int write_png(const char* path, const uint8_t* pixels, int width, int height, int channels);
inline int write_grey_png(const char* path, const uint8_t* pixels, int width, int height)
{
    return write_png(path, pixels, width, height, 1);
}

// Reads any PNG as 8-bit RGB (palette, grey, 16-bit and alpha converted).
// 0 on success with width, height and 3 x width x height bytes; -1 when the
// file is missing or not a readable PNG (then nothing is set).
int read_png_rgb(const char* path, std::vector<uint8_t>* rgb, int* width, int* height);
