// Diagnostic image files.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "fingers/fingers.h"
#include "image_files.h"
#include "platform/windows.h"

namespace {

// Largest height times width that the two functions named here accept; a larger request is refused
// with -1, not cut down to fit.
constexpr int kWorkAreaLimit = 40000; // bytes of crop_in_place, values of read_s16_file
constexpr uint32_t kBmpFileHeader = 14;
constexpr uint32_t kBmpInfoHeader = 40;

// Closes the stream on every path.
struct Stream {
    FILE* f;
    // Takes ownership of the handle. Null is accepted, so callers fold a bad argument and a failed
    // open into one test. Their argument checks come before the open, so a refused write leaves an
    // existing file as it was.
    explicit Stream(FILE* file) : f(file) {}
    ~Stream()
    {
        if (f)
            fclose(f);
    }
    explicit operator bool() const { return f != nullptr; }
};

// width x height as a byte count when both are positive and the product
// fits `capacity`; otherwise 0.
size_t checked_area(long long height, long long width, size_t capacity)
{
    // Both factors are held to 2^31 - 1 before they are multiplied, so the 64-bit product cannot
    // wrap.
    if (height <= 0 || width <= 0 || height > INT32_MAX || width > INT32_MAX)
        return 0;
    unsigned long long area = static_cast<unsigned long long>(height) * static_cast<unsigned long long>(width);
    // Several callers return the area as an int, hence the second limit, which still holds when
    // the capacity is SIZE_MAX.
    if (area > capacity || area > static_cast<unsigned long long>(std::numeric_limits<int>::max()))
        return 0;
    return static_cast<size_t>(area);
}

// Little-endian byte by byte, so the stored layout depends neither on the machine's byte order nor
// on alignment: 1078 (0x0436) is stored as 36 04.
void put16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t* p, uint32_t v)
{
    put16(p, static_cast<uint16_t>(v));
    put16(p + 2, static_cast<uint16_t>(v >> 16));
}
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t get32(const uint8_t* p) { return get16(p) | (static_cast<uint32_t>(get16(p + 2)) << 16); }

// Bytes of one stored row, padded to a multiple of 4. In 64 bits: a width of
// 2^27 pixels or more at 32 bits per pixel overflows 32 bits.
uint64_t row_stride(int width, int bits) { return ((static_cast<uint64_t>(width) * bits + 31) / 32) * 4; }

// Writes the two BMP headers; the palette and pixels follow.
bool write_bmp_headers(FILE* f, int height, int width, int bits, uint32_t offset)
{
    // bmp_size_ok bounds the pixels to 2^28, so the pixel data of any depth
    // fits the header's 32-bit fields.
    auto image_size = static_cast<uint32_t>(row_stride(width, bits) * static_cast<uint64_t>(height));
    // Bytes not set below stay zero, which in the info header stands for uncompressed pixels and
    // the depth's full palette.
    uint8_t h[kBmpFileHeader + kBmpInfoHeader] = {'B', 'M'};
    // For 80 x 64 at 8 bits the stride is 80, so 5120 pixel bytes follow an offset of 1078 and the
    // file size is 6198.
    put32(h + 2, offset + image_size);
    put32(h + 10, offset);
    put32(h + 14, kBmpInfoHeader);
    put32(h + 18, static_cast<uint32_t>(width));
    // A positive height declares bottom-up rows, which is why the writers run y from height - 1
    // down to 0.
    put32(h + 22, static_cast<uint32_t>(height));
    put16(h + 26, 1);
    put16(h + 28, static_cast<uint16_t>(bits));
    put32(h + 34, image_size);
    return fwrite(h, 1, sizeof h, f) == sizeof h;
}

// Seeks to `position` and tells whether the file holds at least `needed`
// bytes from there; a reader checks this before it allocates or writes.
bool holds_from(FILE* f, uint64_t position, uint64_t needed)
{
    if (fseek(f, 0, SEEK_END) != 0)
        return false;
    const long size = ftell(f);
    // The position is compared first, so the subtraction cannot wrap below zero. On success the
    // stream stands at `position` and the caller can read straight on.
    return size >= 0 && position <= static_cast<uint64_t>(size) && needed <= static_cast<uint64_t>(size) - position &&
           fseek(f, static_cast<long>(position), SEEK_SET) == 0;
}

// The worst case is 4 bytes per pixel, at 32 bits or at width 1, where padding fills the row: 2^28
// pixels then take 2^30 bytes.
bool bmp_size_ok(int height, int width) { return checked_area(height, width, 1u << 28) != 0; }

} // namespace

int write_pgm(const char* path, const uint8_t* image, int height, int width)
{
    size_t area = checked_area(height, width, SIZE_MAX);
    Stream s(path && image && area ? kv_fopen(path, "wb") : nullptr);
    if (!s)
        return 0;
    if (fprintf(s.f, "P5\n#%s\n%d %d\n255\n", path, width, height) < 0)
        return 0;
    // The count leaves out the header: an 80 x 64 image returns 5120.
    return fwrite(image, 1, area, s.f) == area ? static_cast<int>(area) : 0;
}

int read_pgm(const char* path, uint8_t* destination, size_t capacity, int* height, int* width)
{
    Stream s(path && destination && height && width ? kv_fopen(path, "rb") : nullptr);
    if (!s)
        return -1;
    // The header as the finger library reads it; only 8-bit grey is taken.
    long w = 0, h = 0, maxval = 0;
    // The header reader hands back the width first, the reverse of the height, width order used in
    // this file.
    if (read_pgm_header(s.f, &w, &h, &maxval) != PGM_OK || maxval != 255)
        return -1;
    size_t area = checked_area(h, w, capacity);
    // The pixels start where the header reader stopped, so the position is taken before holds_from
    // seeks to the end and back.
    const long pixels_at = ftell(s.f);
    if (!area || pixels_at < 0 || !holds_from(s.f, static_cast<uint64_t>(pixels_at), area) ||
        fread(destination, 1, area, s.f) != area)
        return -1;
    *height = static_cast<int>(h);
    *width = static_cast<int>(w);
    return static_cast<int>(area);
}

int write_raw_file(const char* path, const void* data, size_t count)
{
    // With a count of 0 the data may be null; the result is an empty file.
    Stream s(path && (data || !count) ? kv_fopen(path, "wb") : nullptr);
    if (!s)
        return -1;
    return fwrite(data, 1, count, s.f) == count ? 0 : -1;
}

// Works like write_raw_file but reports failure as 1, so a test for a negative result does not
// catch it.
int write_bytes(const char* path, const void* data, size_t count)
{
    Stream s(path && (data || !count) ? kv_fopen(path, "wb") : nullptr);
    if (!s)
        return 1;
    return fwrite(data, 1, count, s.f) == count ? 0 : 1;
}

int read_bytes(const char* path, uint8_t* destination, size_t capacity, int a, int b)
{
    size_t wanted = checked_area(a, b, capacity);
    Stream s(path && destination && wanted ? kv_fopen(path, "rb") : nullptr);
    if (!s)
        return -1;
    // A file shorter than a x b is not an error: the count tells how much arrived and the rest of
    // the destination is left alone. Asking for 80 x 64 from a 3000-byte file returns 3000.
    return static_cast<int>(fread(destination, 1, wanted, s.f));
}

int read_raw_file(const char* path, uint8_t* destination, size_t capacity)
{
    Stream s(path && destination ? kv_fopen(path, "rb") : nullptr);
    if (!s || fseek(s.f, 0, SEEK_END) != 0)
        return -1;
    long size = ftell(s.f);
    // The size is settled before the read, so a file that does not fit leaves the destination
    // untouched. An empty file passes and returns 0.
    if (size < 0 || static_cast<unsigned long>(size) > capacity || size > std::numeric_limits<int>::max() ||
        fseek(s.f, 0, SEEK_SET) != 0)
        return -1;
    if (fread(destination, 1, static_cast<size_t>(size), s.f) != static_cast<size_t>(size))
        return -1;
    return static_cast<int>(size);
}

int read_s16_file(const char* path, int32_t* destination, size_t capacity, int a, int b)
{
    size_t wanted = checked_area(a, b, capacity < kWorkAreaLimit ? capacity : kWorkAreaLimit);
    Stream s(path && destination && wanted ? kv_fopen(path, "rb") : nullptr);
    if (!s)
        return -1;
    size_t n = 0;
    uint8_t v[2];
    // An early end gives a smaller count, and a single trailing byte is dropped. The cast to
    // int16_t before widening restores the sign: bytes FE FF read as 65534 and become -2.
    while (n < wanted && fread(v, 1, 2, s.f) == 2)
        destination[n++] = static_cast<int16_t>(get16(v));
    return static_cast<int>(n);
}

int read_bmp_gray(const char* path, uint8_t* destination, size_t capacity, int* height, int* width)
{
    Stream s(path && destination && height && width ? kv_fopen(path, "rb") : nullptr);
    uint8_t h[kBmpFileHeader + kBmpInfoHeader];
    // The field offsets used below belong to the 40-byte info header, so other header sizes are
    // refused.
    if (!s || fread(h, 1, sizeof h, s.f) != sizeof h || h[0] != 'B' || h[1] != 'M' ||
        get32(h + 14) != kBmpInfoHeader)
        return -1;
    uint32_t offset = get32(h + 10);
    auto w = static_cast<int32_t>(get32(h + 18));
    auto ht = static_cast<int32_t>(get32(h + 22));
    int bits = get16(h + 28);
    if (bits != 1 && bits != 8 && bits != 24 && bits != 32)
        return -1;
    // Rows are stored bottom-up; a negative height (top-down) is refused.
    size_t area = checked_area(ht, w, capacity);
    // An offset below 54 would point into the headers themselves. A palette lying between headers
    // and pixels is skipped unread, so 1-bit and 8-bit pixels come out as their palette indices.
    if (!area || !bmp_size_ok(ht, w) || offset < sizeof h)
        return -1;
    // The file must hold every row it claims before a byte is allocated for
    // them; sizes in 64 bits, so that no width can wrap the row length.
    const uint64_t stride = row_stride(w, bits);
    const uint64_t pixel_bytes = stride * static_cast<uint64_t>(ht);
    if (!holds_from(s.f, offset, pixel_bytes))
        return -1;
    // All pixel rows are read before the destination is touched, so a file
    // that shrinks meanwhile changes nothing.
    std::vector<uint8_t> rows(static_cast<size_t>(pixel_bytes));
    if (fread(rows.data(), 1, rows.size(), s.f) != rows.size())
        return -1;
    for (int y = 0; y < ht; ++y) {
        // Turns the image over: destination row 0 comes from the last stored row.
        const uint8_t* in = rows.data() + static_cast<size_t>(ht - 1 - y) * stride;
        uint8_t* out = destination + static_cast<size_t>(y) * static_cast<size_t>(w);
        for (int x = 0; x < w; ++x) {
            switch (bits) {
            // The leftmost pixel sits in the highest bit. The result is 0 or 1, not 0 or 255.
            case 1: out[x] = (in[x / 8] >> (7 - x % 8)) & 1; break;
            case 8: out[x] = in[x]; break;
            default: {
                const uint8_t* p = in + x * (bits / 8); // blue, green, red
                // The weights add up to 0.9999, so white gives 254.97, plus 0.5 for rounding, and
                // stays at 255. Pure red gives 76. At 32 bits the fourth byte is ignored.
                out[x] = static_cast<uint8_t>(static_cast<int>(0.2989 * p[2] + 0.587 * p[1] + 0.114 * p[0] + 0.5));
            }
            }
        }
    }
    *height = ht;
    *width = w;
    return static_cast<int>(area);
}

int read_image_file(const char* path, uint8_t* destination, size_t capacity, int* height, int* width)
{
    // Cleared first because only the BMP branch fills them: after a raw file or an unknown
    // extension the caller finds 0 x 0.
    if (height)
        *height = 0;
    if (width)
        *width = 0;
    // The last dot in the whole path counts, even one in a folder name: "a.b/file" yields
    // "b/file", which matches no extension and returns 0.
    const char* dot = path ? strrchr(path, '.') : nullptr;
    if (!dot)
        return 0;
    std::string ext(dot + 1);
    // tolower is undefined for negative values, which a plain char may hold, hence the cast to
    // unsigned char.
    for (char& c : ext)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    if (ext == "img" || ext == "dat")
        return read_raw_file(path, destination, capacity);
    if (ext == "bmp")
        return read_bmp_gray(path, destination, capacity, height, width);
    return 0;
}

int crop_in_place(uint8_t* image, int height, int width, int top, int bottom, int left, int right)
{
    if (!image || height < 0 || width < 0 || top < 0 || bottom < 0 || left < 0 || right < 0)
        return -1;
    if (static_cast<long long>(height) * width > kWorkAreaLimit)
        return -1;
    // In 64 bits: margins near INT_MAX would wrap a 32-bit difference back
    // into a plausible size.
    const int64_t inner_height = int64_t{height} - top - bottom;
    const int64_t inner_width = int64_t{width} - left - right;
    // Margins that meet exactly leave an empty rectangle, which succeeds and moves nothing. A 4 x
    // 5 image with margins of 1 keeps 2 x 3: row 0 moves from offset 6 to 0 and row 1 from 11 to
    // 3, so the caller must go on with a width of 3.
    if (inner_height < 0 || inner_width < 0)
        return -1;
    // Rows move toward the start, so a forward copy never overwrites a
    // source byte before it is read.
    for (int64_t y = 0; y < inner_height; ++y)
        memmove(image + y * inner_width, image + (y + top) * width + left, static_cast<size_t>(inner_width));
    return 0;
}

void center_copy(uint8_t* destination, const uint8_t* source, int source_height, int source_width,
                 int destination_height, int destination_width)
{
    if (!destination || !source || source_height < 0 || source_width < 0 || destination_height < 0 ||
        destination_width < 0)
        return;
    // Makes the border around a smaller source 0. The two buffers must not overlap, since this
    // clears the destination before the source is read.
    memset(destination, 0, static_cast<size_t>(destination_height) * static_cast<size_t>(destination_width));
    // Handles one axis, so an image can be cropped in height and padded in width. Odd differences
    // round down: 5 into 8 starts at 1, leaving 1 before and 2 after; 8 into 5 skips 1 and drops 2
    // at the end.
    auto place = [](int src, int dst, int& src_start, int& dst_start, int& count) {
        if (dst < src) {
            src_start = (src - dst) / 2;
            dst_start = 0;
            count = dst;
        } else {
            src_start = 0;
            dst_start = (dst - src) / 2;
            count = src;
        }
    };
    int sy, dy, rows, sx, dx, cols;
    place(source_height, destination_height, sy, dy, rows);
    place(source_width, destination_width, sx, dx, cols);
    for (int y = 0; y < rows; ++y)
        memcpy(destination + static_cast<size_t>(dy + y) * destination_width + dx,
               source + static_cast<size_t>(sy + y) * source_width + sx, static_cast<size_t>(cols));
}

double image_psnr(const uint8_t* a, int a_height, int a_width, const uint8_t* b, int b_height, int b_width)
{
    if (a_height != b_height || a_width != b_width) {
        printf("Cannot compare images of different sizes (%dx%d and %dx%d)\n", a_width, a_height, b_width, b_height);
        return 0;
    }
    size_t area = checked_area(a_height, a_width, SIZE_MAX);
    // As with unequal sizes, 0 here means that nothing was compared.
    if (!a || !b || !area)
        return 0;
    double sum = 0;
    for (size_t i = 0; i < area; ++i) {
        double d = static_cast<double>(a[i]) - b[i];
        sum += d * d;
    }
    // If all pixels differ by 1 the mean square error is 1 and the result 20 log10(255), about
    // 48.1 dB.
    double mse = sum / static_cast<double>(area);
    return 20.0 * log10(255.0 / sqrt(mse)); // +inf for identical images
}

void write_bmp_8bit(const char* path, const uint8_t* image, int height, int width)
{
    Stream s(path && image && bmp_size_ok(height, width) ? kv_fopen(path, "wb") : nullptr);
    if (!s) {
        printf("save file error!\n");
        return;
    }
    constexpr uint32_t offset = kBmpFileHeader + kBmpInfoHeader + 256 * 4; // 1078
    write_bmp_headers(s.f, height, width, 8, offset);
    // A grey ramp maps index i to grey i, so the pixel bytes can be stored as they are, and
    // read_bmp_gray gets the greys back without the palette.
    for (int i = 0; i < 256; ++i) {
        uint8_t entry[4] = {static_cast<uint8_t>(i), static_cast<uint8_t>(i), static_cast<uint8_t>(i), 0};
        fwrite(entry, 1, 4, s.f);
    }
    // From 0 to 3 bytes, so the three-character literal below is long enough: width 5 has a stride
    // of 8 and needs 3.
    auto padding = static_cast<size_t>(row_stride(width, 8) - static_cast<uint64_t>(width));
    for (int y = height - 1; y >= 0; --y) {
        fwrite(image + static_cast<size_t>(y) * width, 1, static_cast<size_t>(width), s.f);
        fwrite("000", 1, padding, s.f);
    }
}

void write_bmp_1bit(const char* path, const uint8_t* image, int height, int width)
{
    Stream s(path && image && bmp_size_ok(height, width) ? kv_fopen(path, "wb") : nullptr);
    if (!s) {
        printf("save file error!\n");
        return;
    }
    constexpr uint32_t offset = kBmpFileHeader + kBmpInfoHeader + 2 * 4; // 62
    write_bmp_headers(s.f, height, width, 1, offset);
    // Two entries of blue, green, red and a reserved byte: index 0 is black, index 1 white, so
    // nonzero pixels show white.
    const uint8_t palette[8] = {0, 0, 0, 0, 255, 255, 255, 0};
    fwrite(palette, 1, sizeof palette, s.f);
    std::string row(static_cast<size_t>(row_stride(width, 1)), '\0');
    for (int y = height - 1; y >= 0; --y) {
        // The loop only sets bits, so those of the previous row must go first. Pixel 10 sets 0x20
        // in byte 1.
        row.assign(row.size(), '\0');
        for (int x = 0; x < width; ++x)
            if (image[static_cast<size_t>(y) * width + x])
                row[x / 8] = static_cast<char>(row[x / 8] | (0x80 >> (x % 8)));
        fwrite(row.data(), 1, row.size(), s.f);
    }
}

void write_bmp_24bit(const char* path, const uint8_t* image, int height, int width)
{
    Stream s(path && image && bmp_size_ok(height, width) ? kv_fopen(path, "wb") : nullptr);
    if (!s) {
        printf("save file error!\n");
        return;
    }
    write_bmp_headers(s.f, height, width, 24, kBmpFileHeader + kBmpInfoHeader);
    auto padding = static_cast<size_t>(row_stride(width, 24) - static_cast<uint64_t>(width) * 3);
    // BMP stores blue, green, red, and the bytes pass through unchanged, so the image must hold
    // its pixels in that order.
    for (int y = height - 1; y >= 0; --y) {
        for (int x = 0; x < width; ++x)
            fwrite(image + (static_cast<size_t>(y) * width + x) * 4, 1, 3, s.f);
        fwrite("000", 1, padding, s.f);
    }
}
