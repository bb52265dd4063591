// Reads a packed template's views, components and edges (see the header).
#include "template_shape.h"

#include <algorithm>

#include "base/feature_records.h"
#include "engine/template_format.h"

namespace {

uint32_t le32(const uint8_t* p)
{
    // Low byte first: 88, 2, 0, 0 reads as 88 + 512 = 600. The casts come before the shifts so
    // that a top byte of 128 or more does not shift into a signed int's sign bit.
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

uint32_t le16(const uint8_t* p) { return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8; }

// Walks the TemplateInfo behind the length and version words with masks of
// `mask_length` bytes; true when the walk ends exactly at the end.
bool walk(const std::vector<uint8_t>& packed, size_t mask_length, template_shape* out)
{
    *out = template_shape{};
    out->bytes = packed.size();
    const uint8_t* p = packed.data() + 8;
    const uint8_t* end = packed.data() + packed.size();
    auto room = [&](size_t n) { return static_cast<size_t>(end - p) >= n; };
    // The size test has to stay first: room converts a difference to size_t, and a negative one
    // would look like ample space.
    if (packed.size() < 8 || !room(kTemplateInfoHeaderBytes) || p[4] != 0 || p[5] != 1 || p[6] != 1)
        return false; // only the layout written today
    out->views = static_cast<int32_t>(le32(p));
    p += kTemplateInfoHeaderBytes;
    for (int32_t v = 0; v < out->views; ++v) {
        const uint8_t* start = p;
        // A view opens with a 16-bit point count and one more byte, which is skipped.
        if (!room(3))
            return false;
        const size_t points = le16(p);
        p += 3;
        // The extra 2 bytes cover the block count read right after the points.
        if (!room(points * kPointRecordBytes + 2))
            return false;
        p += points * kPointRecordBytes;
        const size_t blocks = le16(p);
        p += 2;
        // The four masks are where the assumed length matters: 180 takes 720 bytes per view and
        // 145 takes 580, so a wrong guess shifts what follows.
        if (!room(blocks * kBlockBytes + 4 * mask_length + 4))
            return false;
        p += blocks * kBlockBytes + 4 * mask_length + 4;
        out->largest_view = std::max(out->largest_view, static_cast<size_t>(p - start));
        out->view_bytes += static_cast<size_t>(p - start);
    }
    if (!room(4))
        return false;
    out->components = static_cast<int32_t>(le32(p));
    p += 4;
    for (int32_t c = 0; c < out->components; ++c) {
        // The length byte must be present before it is read; a component of length 3 then takes 4
        // bytes.
        if (!room(1) || !room(1 + static_cast<size_t>(p[0])))
            return false;
        p += 1 + p[0];
    }
    if (!room(4))
        return false;
    out->edges = static_cast<int32_t>(le32(p));
    p += 4;
    if (!room(static_cast<size_t>(out->edges) * kEdgeRecordBytes + 12))
        return false;
    p += static_cast<size_t>(out->edges) * kEdgeRecordBytes + 12;
    // Leftover bytes also reject the layout, which is what tells the two mask lengths apart.
    out->read = p == end;
    return out->read;
}

} // namespace

template_shape template_shape_of(const std::vector<uint8_t>& packed, size_t* mask_length)
{
    template_shape s;
    // The first length that fits wins. A template with no views has no masks, so it fits both and
    // reports 180.
    for (size_t length : {size_t{180}, size_t{145}})
        if (walk(packed, length, &s)) {
            if (mask_length)
                *mask_length = length;
            return s;
        }
    // Neither length fitted: read is false, mask_length is unchanged, and other fields may hold
    // partial counts from the last walk.
    return s;
}
