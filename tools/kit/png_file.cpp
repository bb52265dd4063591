// Through libpng's simplified interface: no long jumps, errors come back as
// return values with a message in the image record.
#include "png_file.h"

#include <png.h>

#include <cstring>

int write_png(const char* path, const uint8_t* pixels, int width, int height, int channels)
{
    if (!path || !pixels || width <= 0 || height <= 0 || (channels != 1 && channels != 3))
        return -1;
    png_image image;
    memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(width);
    image.height = static_cast<png_uint_32>(height);
    image.format = channels == 1 ? PNG_FORMAT_GRAY : PNG_FORMAT_RGB;
    const int ok = png_image_write_to_file(&image, path, 0, pixels, 0, nullptr);
    png_image_free(&image);
    return ok ? 0 : -1;
}

int read_png_rgb(const char* path, std::vector<uint8_t>* rgb, int* width, int* height)
{
    if (!path || !rgb || !width || !height)
        return -1;
    png_image image;
    memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path))
        return -1;
    image.format = PNG_FORMAT_RGB; // whatever is stored, rows come out as 8-bit RGB
    std::vector<uint8_t> pixels(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) {
        png_image_free(&image);
        return -1;
    }
    *rgb = std::move(pixels);
    *width = static_cast<int>(image.width);
    *height = static_cast<int>(image.height);
    return 0;
}
