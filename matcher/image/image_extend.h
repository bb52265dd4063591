// Border extension of sensor images by block prediction, and quarter turns.
//
// Every sensor image is grown by two pixels on every side before quality,
// coverage, preprocessing and feature extraction see it. Each new border
// pixel is predicted from the 3 x 3 block just inside the edge that best
// matches the block at the edge, so ridges continue across the border.
// Columns are added directly; rows by turning the image a quarter turn,
// adding columns and turning back.
//
// Images are 8-bit grey, row-major, stride = width; sizes are rows x columns.
// Work buffers come from the algorithm's memory pool, sized from the image's
// own rows and columns, and are released before return. Source and
// destination may be the same buffer. Results: 0, 2 for a null pointer or a
// size <= 0 or above 32767, 3 when a work buffer cannot be taken (the destination is then
// untouched).
#pragma once

#include <cstdint>

// Best block of one edge: inward shift 1..3 and row offset -3..3.
struct edge_block_choice {
    int32_t shift;
    int32_t offset;
};

// Sum of absolute differences between the 3 x 3 blocks with top-left corners
// (row_a, col_a) and (row_b, col_b) of an image with `cols` columns.
int32_t edge_block_sad(const uint8_t* image, int32_t cols, int32_t row_a, int32_t col_a, int32_t row_b,
                       int32_t col_b);

// Searches the candidates for the template with top row t at the left
// (right = false) or right edge, shift 1..3 outer, offset -3..3 inner, and
// replaces *choice with the first candidate scoring below the running
// minimum (starting at 1530). Candidates that do not lie wholly inside the
// image are skipped. *choice stays as it was when none scores below 1530.
void edge_block_search(const uint8_t* image, int32_t rows, int32_t cols, int32_t t, bool right,
                       edge_block_choice* choice);

// One predicted column on each side: rows x cols into rows x (cols + 2);
// dst must not overlap src.
void extend_columns_once(const uint8_t* src, int32_t rows, int32_t cols, uint8_t* dst);

// dst = src grown by two columns on the left and two on the right:
// rows x (cols + 4).
int32_t img_extend(const uint8_t* src, int32_t rows, int32_t cols, uint8_t* dst);

// Quarter turn: dst is cols rows x rows columns. Direction 1 clockwise
// (out(i, j) = src(rows - 1 - j, i)), 0 anticlockwise (out(i, j) =
// src(j, cols - 1 - i)); other directions give 2.
int32_t rot_img(const uint8_t* src, int32_t rows, int32_t cols, int32_t direction, uint8_t* dst);

// dst = src grown by two pixels on every side: (rows + 4) x (cols + 4). A
// failed inner step ends the call with its code.
int32_t img_extend_ex(const uint8_t* src, int32_t rows, int32_t cols, uint8_t* dst);

// Algorithm API: the sensor image (height x width) grown into the expanded
// image `dst`, which holds expanded_height x expanded_width bytes. 0; 2 for a
// null pointer, a size <= 0 or an expanded buffer smaller than
// (height + 4) x (width + 4); 3 when the pool cannot serve the work buffers.
int32_t vx_image_extend(const uint8_t* src, int32_t height, int32_t width, int32_t expanded_height,
                        int32_t expanded_width, uint8_t* dst);
