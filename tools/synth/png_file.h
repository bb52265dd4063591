// Writes 8-bit grey PNG files (zlib compression), for pictures in reports.
#pragma once

#include <cstdint>

// 0 on success, -1 when the file cannot be written.
int write_grey_png(const char* path, const uint8_t* pixels, int width, int height);
