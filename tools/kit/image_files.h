// Image files of the tools and the tests: raw, PGM and BMP writers and
// readers, cropping, centring and a PSNR comparison of 8-bit grey images
// stored row by row. Every reader is given the capacity of its destination
// and checks the sizes a file claims against it before it writes anything.
#pragma once

#include <cstddef>
#include <cstdint>

// PGM "P5" with the file's own path as the comment line. Bytes written, or 0.
int write_pgm(const char* path, const uint8_t* image, int height, int width);
// Reads an 8-bit binary PGM (maxval 255); sets height and width. Pixels
// read, or -1. Windows paths go through the platform's file layer, plain
// paths as they are. The header is read by read_pgm_header of the finger
// library (its limits hold here too); the simulated sensor reads PGM with
// read_pgm_image there, which takes height and width in the same order.
int read_pgm(const char* path, uint8_t* destination, size_t capacity, int* height, int* width);

int write_raw_file(const char* path, const void* data, size_t count); // 0 or -1
int write_bytes(const char* path, const void* data, size_t count);    // 0 or 1
// Reads a x b bytes. Bytes read, or -1.
int read_bytes(const char* path, uint8_t* destination, size_t capacity, int a, int b);
// Reads a whole file. Its size, or -1 (also when it exceeds the capacity).
int read_raw_file(const char* path, uint8_t* destination, size_t capacity);
// Reads a x b signed 16-bit values, each widened to 32 bits; at most 40000.
// Values read, or -1.
int read_s16_file(const char* path, int32_t* destination, size_t capacity, int a, int b);
// Reads a 1-, 8-, 24- or 32-bit BMP as grey; sets height and width.
// width x height, or -1.
int read_bmp_gray(const char* path, uint8_t* destination, size_t capacity, int* height, int* width);
// By extension: "img"/"dat" as raw, "bmp" as BMP, anything else 0.
int read_image_file(const char* path, uint8_t* destination, size_t capacity, int* height, int* width);

// Keeps the inner rectangle, packed to the start of the image; at most
// 40000 bytes. 0 or -1.
int crop_in_place(uint8_t* image, int height, int width, int top, int bottom, int left, int right);
// Clears the destination and copies the centred overlap of the two images.
void center_copy(uint8_t* destination, const uint8_t* source, int source_height, int source_width,
                 int destination_height, int destination_width);
double image_psnr(const uint8_t* a, int a_height, int a_width, const uint8_t* b, int b_height, int b_width);

void write_bmp_8bit(const char* path, const uint8_t* image, int height, int width);
void write_bmp_1bit(const char* path, const uint8_t* image, int height, int width);
// Four bytes per pixel, of which the first three are written.
void write_bmp_24bit(const char* path, const uint8_t* image, int height, int width);
