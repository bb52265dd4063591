// The liveness models of the matcher: entry points the image-processing
// step and the quality judgement call. Images are 8-bit grey, `height` rows
// of `width` bytes. Scores are class-0 probabilities x 65536 (0 .. 65536),
// written only on success; every model allocates with the standard allocator
// and frees everything before it returns.
#pragma once

#include <cstdint>

extern "C" {

// Anti-spoof network. Always 0. Sides below 33 pixels are refused (score
// left as it was).
int32_t anti_spoof_cnn(const uint8_t* pixels, int32_t width, int32_t height, int32_t* score);

// Model C, the finger judge's model: 0 with the score; -1 for a missing or
// non-positive argument, an image size whose last stage does not hold 20
// values per plane (80 x 64, 160 x 36 and 160 x 32 do), or a missing float
// copy; -2 when the network's memory is short.
int AntiFingerCheck50(const uint8_t* image, int width, int height, int* score);

// Model A, skin model for 36 x 160 images (32 x 160 ones are widened to 36
// columns first). 0 with the score; -1 for a bad argument, another image
// size, or missing memory.
int AntiFingerCheck(const uint8_t* image, int width, int height, int* score);

// Model B, skin model for 32-column images: any image of at least 2 x 2
// pixels, resized to 32 x 128. 0 with the score; -1 for a bad argument, an
// image below 2 x 2, or missing memory.
int anti_finger_check_b(const uint8_t* image, int width, int height, int* score);

// Pieces of the models.
// A copy of the image with white (255) margins; the caller frees *widened.
int ImageExpansion(const uint8_t* image, int* height, int* width, int top, int bottom, int left, int right,
                   uint8_t** widened);
// Every second row counted back from the last, as floats: floor(height/2)
// rows of width values.
int liveness_half_rows(const uint8_t* image, int height, int width, float* plane);
// Bilinear resize with 11-bit fixed-point weights (source at least 2 x 2).
void resize_bilinear_u8(const uint8_t* src, int src_width, int src_height, int dst_width, int dst_height,
                        uint8_t* dst);
// The networks on their float planes: 0 with the score, -1 for a missing
// pointer or a plane size the network does not take, -2 for missing memory.
int liveness_net_a(float* plane, int16_t rows, int16_t cols, int* score);
int liveness_net_b(float* plane, int16_t rows, int16_t cols, int* score);
int liveness_net_c(float* plane, int16_t rows, int16_t cols, int* score);

} // extern "C"
