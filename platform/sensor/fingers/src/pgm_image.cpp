// PGM files: binary grey maps ("P5"). A header is magic, width, height and
// maxval as decimal tokens separated by blanks or comment lines, then one
// blank and the pixels, one byte each (maxval < 256) or two, most
// significant first.
#include <cctype>
#include <cstdio>

#include "fingers/fingers.h"

namespace {

constexpr long kMaxSide = 16384; // pixels; no fingerprint image comes near it

// Closes the stream on every path.
struct stream {
    FILE* f;
    ~stream()
    {
        if (f)
            fclose(f);
    }
};

// Reads the next header token. Refuses more than 9 digits, a token glued to
// anything but a blank, and the end of the file.
bool read_token(FILE* f, long* value)
{
    int c = fgetc(f);
    for (;;) {
        while (c != EOF && isspace(c))
            c = fgetc(f);
        if (c != '#')
            break;
        while (c != EOF && c != '\n')
            c = fgetc(f);
    }
    if (c == EOF || !isdigit(c))
        return false;
    long v = 0;
    int digits = 0;
    while (c != EOF && isdigit(c)) {
        if (++digits > 9)
            return false;
        v = v * 10 + (c - '0');
        c = fgetc(f);
    }
    *value = v;
    return c != EOF && isspace(c);
}

} // namespace

pgm_status read_pgm_header(FILE* f, long* width, long* height, long* maxval)
{
    long w = 0, h = 0, m = 0;
    if (!f || fgetc(f) != 'P' || fgetc(f) != '5' || !read_token(f, &w) || !read_token(f, &h) || !read_token(f, &m))
        return PGM_BAD_HEADER;
    if (w < 1 || h < 1 || w > kMaxSide || h > kMaxSide || m < 1 || m > 65535)
        return PGM_BAD_HEADER;
    *width = w;
    *height = h;
    *maxval = m;
    return PGM_OK;
}

const char* pgm_status_text(pgm_status status)
{
    switch (status) {
    case PGM_OK: return "ok";
    case PGM_OPEN_FAILED: return "cannot open the file";
    case PGM_BAD_HEADER: return "not a binary PGM header";
    case PGM_TOO_LARGE: return "image larger than the buffer";
    case PGM_TRUNCATED: return "fewer pixels than the header claims";
    case PGM_WRITE_FAILED: return "cannot write the file";
    }
    return "unknown";
}

pgm_status read_pgm_image(const char* path, uint8_t* pixels, size_t capacity, int* height, int* width)
{
    if (!path || !pixels || !width || !height)
        return PGM_OPEN_FAILED;
    stream s{fopen(path, "rb")};
    if (!s.f)
        return PGM_OPEN_FAILED;
    long w = 0, h = 0, maxval = 0;
    if (read_pgm_header(s.f, &w, &h, &maxval) != PGM_OK)
        return PGM_BAD_HEADER;
    size_t area = static_cast<size_t>(w) * static_cast<size_t>(h);
    if (area > capacity)
        return PGM_TOO_LARGE;
    // A short file is refused before the caller's buffer is touched.
    int bytes = maxval < 256 ? 1 : 2;
    long start = ftell(s.f);
    if (start < 0 || fseek(s.f, 0, SEEK_END) != 0)
        return PGM_TRUNCATED;
    long end = ftell(s.f);
    if (end < start || static_cast<size_t>(end - start) < area * bytes || fseek(s.f, start, SEEK_SET) != 0)
        return PGM_TRUNCATED;
    uint8_t row[2 * kMaxSide];
    for (long y = 0; y < h; ++y) {
        if (fread(row, static_cast<size_t>(bytes), static_cast<size_t>(w), s.f) != static_cast<size_t>(w))
            return PGM_TRUNCATED;
        for (long x = 0; x < w; ++x) {
            long v = bytes == 1 ? row[x] : (row[2 * x] << 8 | row[2 * x + 1]);
            v = v > maxval ? maxval : v;
            pixels[y * w + x] = static_cast<uint8_t>((v * 255 + maxval / 2) / maxval);
        }
    }
    *width = static_cast<int>(w);
    *height = static_cast<int>(h);
    return PGM_OK;
}

pgm_status write_pgm_image(const char* path, const uint8_t* pixels, int height, int width)
{
    if (!path || !pixels || width < 1 || height < 1 || width > kMaxSide || height > kMaxSide)
        return PGM_WRITE_FAILED;
    stream s{fopen(path, "wb")};
    if (!s.f)
        return PGM_WRITE_FAILED;
    size_t area = static_cast<size_t>(width) * static_cast<size_t>(height);
    if (fprintf(s.f, "P5\n%d %d\n255\n", width, height) < 0 || fwrite(pixels, 1, area, s.f) != area)
        return PGM_WRITE_FAILED;
    FILE* f = s.f;
    s.f = nullptr;
    return fclose(f) == 0 ? PGM_OK : PGM_WRITE_FAILED;
}
