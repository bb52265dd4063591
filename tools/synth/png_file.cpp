// PNG writer: signature, IHDR, one IDAT of zlib-compressed rows (filter
// byte 0 before each row), IEND. Chunk lengths and CRCs are big-endian.
#include "png_file.h"

#include <zlib.h>

#include <cstdio>
#include <vector>

namespace {

// Takes the high byte first, so the result does not depend on the host's byte order: 0x01020304 is
// appended as 01 02 03 04.
void put_be32(std::vector<uint8_t>& out, uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<uint8_t>(v >> shift));
}

void put_chunk(std::vector<uint8_t>& out, const char* type, const std::vector<uint8_t>& data)
{
    // The length counts the data alone, while the CRC covers type and data. That is why start is
    // taken after the length has been written.
    put_be32(out, static_cast<uint32_t>(data.size()));
    size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    uLong crc = crc32(0L, out.data() + start, static_cast<uInt>(out.size() - start));
    put_be32(out, static_cast<uint32_t>(crc));
}

} // namespace

int write_grey_png(const char* path, const uint8_t* pixels, int width, int height)
{
    if (!path || !pixels || width <= 0 || height <= 0)
        return -1;
    std::vector<uint8_t> raw;
    raw.reserve(static_cast<size_t>(width + 1) * height);
    for (int y = 0; y < height; ++y) {
        raw.push_back(0); // filter: none
        raw.insert(raw.end(), pixels + static_cast<size_t>(y) * width, pixels + static_cast<size_t>(y + 1) * width);
    }
    // compressBound gives the largest size the result can need. compress2 reads packed_size as the
    // room available and overwrites it with the bytes used, so the later resize must come after
    // the call.
    uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
    std::vector<uint8_t> packed(packed_size);
    if (compress2(packed.data(), &packed_size, raw.data(), static_cast<uLong>(raw.size()), 9) != Z_OK)
        return -1;
    packed.resize(packed_size);

    std::vector<uint8_t> file = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<uint8_t> header;
    put_be32(header, static_cast<uint32_t>(width));
    put_be32(header, static_cast<uint32_t>(height));
    header.insert(header.end(), {8, 0, 0, 0, 0}); // 8-bit grey, deflate, adaptive filtering, no interlace
    put_chunk(file, "IHDR", header);
    put_chunk(file, "IDAT", packed);
    put_chunk(file, "IEND", {});

    FILE* f = fopen(path, "wb");
    if (!f)
        return -1;
    bool ok = fwrite(file.data(), 1, file.size(), f) == file.size();
    // fclose stands first in the expression so that the file is closed even after a short write.
    // It also flushes buffered bytes, so its result counts towards success.
    ok = fclose(f) == 0 && ok;
    return ok ? 0 : -1;
}
