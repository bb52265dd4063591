// Canvas warps: an image placed into a growing 8-bit canvas under a 3 x 3
// transform. The finger object keeps such canvases to lay its enrolled views
// side by side (affinewarp2) and to mark each view's footprint
// (addpixwarp2).
//
// The canvas is a pool block of height x width bytes owned by the caller,
// 0 = empty; a transformed image point (x', y') lands at column x' + x
// offset and row y' + y offset. The canvas grows up or left by shifting the
// offsets, but never past 89,999 bytes or a side of 499 (affinewarp2) or 299
// (addpixwarp2): a placement that would is skipped and reported as success.
//
// A grown canvas replaces the old one only once it is complete: on failure
// (result 3) canvas, sizes and offsets are as they were.
#pragma once

#include <cstdint>

constexpr int64_t kCanvasMaxBytes = 89999;
constexpr int32_t kRegistrationCanvasMaxSide = 499;
constexpr int32_t kUpdateCanvasMaxSide = 299;

// Pastes an image of rows x cols bytes: 0 or 3. *new_pixels receives the
// number of image pixels that landed on empty canvas (rows * cols less the
// overlap; 0 when the placement was skipped).
int32_t affinewarp2(const uint8_t* image, int32_t rows, int32_t cols, uint8_t** canvas, int32_t* canvas_height,
                    int32_t* canvas_width, const float* transform, int32_t count, int32_t* x_offset,
                    int32_t* y_offset, int32_t* new_pixels);

// Marks the footprint of a rows x cols frame: empty pixels take the label,
// marked ones become 255. 0 or 3.
int32_t addpixwarp2(int32_t rows, int32_t cols, uint8_t** canvas, int32_t* canvas_height, int32_t* canvas_width,
                    const float* transform, int32_t count, int32_t* x_offset, int32_t* y_offset, uint8_t label);
