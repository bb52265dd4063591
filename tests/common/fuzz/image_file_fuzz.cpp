// Fuzz target of the diagnostic image readers: any bytes, stored as a file
// and read as raw bytes, signed 16-bit values, PGM and BMP, directly and by
// the file name's extension. Whatever a reader accepts must fit what it
// says, and a refused file must leave the destination as it was; an accepted
// image must survive writing and reading back, and a crop with margins drawn
// from the input must keep exactly the inner rectangle.
#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_machine.h"
#include "image_files.h"
#include "support/fuzz_target.h"

namespace {

// The destination is as large as the biggest image a BMP may claim (2^28
// pixels), so that every size a header can state reaches the reader's own
// checks; it is mapped once and only what a reader writes is touched.
constexpr size_t kCapacity = size_t{1} << 28;
constexpr size_t kGuardBytes = 4096;
constexpr size_t kSentinelBytes = 64;
constexpr size_t kRoundTripLimit = 1u << 16; // pixels of an image written back
constexpr int kCropLimit = 40000;            // bytes crop_in_place works on

void require(bool condition, const char* what)
{
    if (!condition) {
        fprintf(stderr, "image file fuzz: %s\n", what);
        abort();
    }
}

// Mapped rather than allocated, so that the leak checker does not scan
// 256 MiB after every input; an inaccessible page right after it stands in
// for the allocator's bounds check.
uint8_t* map_destination()
{
    void* p = mmap(nullptr, kCapacity + kGuardBytes, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    require(p != MAP_FAILED, "no destination");
    auto* buffer = static_cast<uint8_t*>(p);
    require(mprotect(buffer + kCapacity, kGuardBytes, PROT_NONE) == 0, "no guard page");
    return buffer;
}

uint8_t* destination()
{
    static uint8_t* buffer = map_destination();
    return buffer;
}

void mark_destination() { memset(destination(), 0xA7, kSentinelBytes); }

bool destination_untouched()
{
    for (size_t i = 0; i < kSentinelBytes; ++i)
        if (destination()[i] != 0xA7)
            return false;
    return true;
}

bool store(const std::string& path, const uint8_t* data, size_t size)
{
    FILE* f = fopen(path.c_str(), "wb");
    if (!f)
        return false;
    const bool ok = fwrite(data, 1, size, f) == size;
    return fclose(f) == 0 && ok;
}

int32_t le32(const uint8_t* p) { return static_cast<int32_t>(p[0] | p[1] << 8 | p[2] << 16 | uint32_t{p[3]} << 24); }

// The accepted image is written back in the reader's own format and must
// read back unchanged.
void check_round_trip(bool as_pgm, const std::vector<uint8_t>& image, int height, int width)
{
    const std::string path = fuzzmachine::path_in_root(as_pgm ? "again.pgm" : "again.bmp");
    if (as_pgm)
        require(write_pgm(path.c_str(), image.data(), height, width) == height * width, "PGM write-back failed");
    else
        write_bmp_8bit(path.c_str(), image.data(), height, width);
    std::vector<uint8_t> back(image.size());
    int h = 0, w = 0;
    const int n = as_pgm ? read_pgm(path.c_str(), back.data(), back.size(), &h, &w)
                         : read_bmp_gray(path.c_str(), back.data(), back.size(), &h, &w);
    require(n == height * width && h == height && w == width && back == image, "write-back reads back differently");
}

// Margins from the input's last 16 bytes; the crop keeps the inner rectangle
// or refuses and changes nothing.
void check_crop(const std::vector<uint8_t>& image, int height, int width, const uint8_t* data, size_t size)
{
    if (size < 16 || static_cast<long long>(height) * width > kCropLimit)
        return;
    const uint8_t* m = data + size - 16;
    const int top = le32(m), bottom = le32(m + 4), left = le32(m + 8), right = le32(m + 12);
    std::vector<uint8_t> cropped = image;
    const int r = crop_in_place(cropped.data(), height, width, top, bottom, left, right);
    const long long inner_h = static_cast<long long>(height) - top - bottom;
    const long long inner_w = static_cast<long long>(width) - left - right;
    const bool fits = top >= 0 && bottom >= 0 && left >= 0 && right >= 0 && inner_h >= 0 && inner_w >= 0;
    require(r == (fits ? 0 : -1), "crop result does not match its margins");
    if (!fits) {
        require(cropped == image, "a refused crop changed the image");
        return;
    }
    for (long long y = 0; y < inner_h; ++y)
        require(memcmp(cropped.data() + y * inner_w, image.data() + (y + top) * width + left,
                       static_cast<size_t>(inner_w)) == 0,
                "the crop moved the wrong bytes");
}

// A PGM or BMP reader's answer: -1 with the destination untouched, or an
// image of the size it reports, inside the capacity.
void check_image_reader(bool as_pgm, const std::string& path, const uint8_t* data, size_t size)
{
    mark_destination();
    int h = 0, w = 0;
    const int n = as_pgm ? read_pgm(path.c_str(), destination(), kCapacity, &h, &w)
                         : read_bmp_gray(path.c_str(), destination(), kCapacity, &h, &w);
    if (n < 0) {
        require(n == -1 && destination_untouched(), "a refused image wrote the destination");
        return;
    }
    require(h > 0 && w > 0 && static_cast<long long>(h) * w == n && static_cast<size_t>(n) <= kCapacity,
            "an accepted image's size does not add up");
    if (static_cast<size_t>(n) > kRoundTripLimit)
        return;
    std::vector<uint8_t> image(destination(), destination() + n);
    check_round_trip(as_pgm, image, h, w);
    check_crop(image, h, w, data, size);
}

void check_raw_readers(const std::string& path, const uint8_t* data, size_t size)
{
    mark_destination();
    require(read_raw_file(path.c_str(), destination(), kCapacity) == static_cast<int>(size) &&
                (size == 0 || memcmp(destination(), data, size) == 0),
            "a raw file read back differently");
    if (size < 2)
        return;
    // Dimensions of the 16-bit and byte reads from the first two bytes.
    const int a = data[0] % 64 + 1, b = data[1] % 64 + 1;
    std::vector<int32_t> values(static_cast<size_t>(a) * b);
    const int n = read_s16_file(path.c_str(), values.data(), values.size(), a, b);
    require(n == static_cast<int>(std::min(values.size(), size / 2)), "a 16-bit read gave a wrong count");
    require(read_bytes(path.c_str(), destination(), kCapacity, a, b) == static_cast<int>(std::min(values.size(), size)),
            "a byte read gave a wrong count");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzzmachine::use_temporary_root();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > (1u << 20))
        return 0;
    const std::string bmp = fuzzmachine::path_in_root("input.bmp");
    const std::string raw = fuzzmachine::path_in_root("input.img");
    require(store(bmp, data, size) && store(raw, data, size), "cannot store the input");
    check_raw_readers(raw, data, size);
    check_image_reader(false, bmp, data, size);
    check_image_reader(true, bmp, data, size);

    // By extension: "img" reads the whole file, "bmp" as read_bmp_gray.
    int h = -1, w = -1;
    require(read_image_file(raw.c_str(), destination(), kCapacity, &h, &w) == static_cast<int>(size) && h == 0 &&
                w == 0,
            "an img file read by extension differs");
    int bh = 0, bw = 0;
    const int direct = read_bmp_gray(bmp.c_str(), destination(), kCapacity, &bh, &bw);
    require(read_image_file(bmp.c_str(), destination(), kCapacity, &h, &w) == direct,
            "a bmp read by extension differs");
    return 0;
}
