// Frames from fingerprint image files.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "fingers/fingers.h"
#include "sensor/finger_sources.h"

// Serves sensor frames from PGM files in rotation: each frame reads the next path, wrapping after
// the last, and is cut or padded to the requested window. The position is kept in the object
// behind the source's ctx, so it carries over between calls, and that object must outlive the
// source.
struct sensor_image_files {
    std::vector<std::string> paths;
    size_t next = 0;
};

namespace {

constexpr size_t kLargestImage = 4096 * 4096;

// Cuts (or pads with white) the centre of an image to width x height.
void centre_window(const uint8_t* image, int w, int h, uint8_t* out, int width, int height)
{
    // Negative when the image is narrower than the window: w = 60 and width = 64 give left = -2,
    // so columns 0, 1, 62 and 63 come out white.
    int left = (w - width) / 2;
    int top = (h - height) / 2;
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++) {
            int sx = x + left, sy = y + top;
            bool inside = sx >= 0 && sy >= 0 && sx < w && sy < h;
            out[static_cast<size_t>(y) * width + x] = inside ? image[static_cast<size_t>(sy) * w + sx] : 255;
        }
}

bool file_frames(void* ctx, uint32_t, uint32_t, int count, uint8_t* out, uint16_t width, uint16_t height)
{
    auto* files = static_cast<sensor_image_files*>(ctx);
    if (files->paths.empty())
        return false;
    std::vector<uint8_t> image(kLargestImage);
    for (int i = 0; i < count; i++) {
        const std::string& path = files->paths[files->next];
        // Moves on before the read, so a failing file is not retried by the next call.
        files->next = (files->next + 1) % files->paths.size();
        int w = 0, h = 0;
        // The reader takes height before width.
        if (read_pgm_image(path.c_str(), image.data(), image.size(), &h, &w) != PGM_OK)
            return false;
        centre_window(image.data(), w, h, out + static_cast<size_t>(i) * width * height, width, height);
    }
    return true;
}

} // namespace

sensor_image_files* sensor_image_files_create(const char* const* paths, int count)
{
    auto* files = new sensor_image_files;
    for (int i = 0; i < count; i++)
        if (paths[i])
            files->paths.emplace_back(paths[i]);
    return files;
}

void sensor_image_files_destroy(sensor_image_files* files) { delete files; }

sensor_frame_source sensor_image_files_source(sensor_image_files* files)
{
    return sensor_frame_source{file_frames, files};
}
