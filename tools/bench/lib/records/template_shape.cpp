// Reads a packed template's views, components and edges (see the header).
#include "template_shape.h"

#include <algorithm>
#include <cstring>

#include "base/byte_order.h"
#include "base/feature_records.h"
#include "engine/template_format.h"

namespace {

// Walks the TemplateInfo behind the length and version words with masks of
// `mask_length` bytes; true when the walk ends exactly at the end.
bool walk(const std::vector<uint8_t>& packed, size_t mask_length, template_shape* out)
{
    *out = template_shape{};
    out->bytes = packed.size();
    const uint8_t* p = packed.data() + 8;
    const uint8_t* end = packed.data() + packed.size();
    auto room = [&](size_t n) { return static_cast<size_t>(end - p) >= n; };
    if (packed.size() < 8 || !room(kTemplateInfoHeaderBytes) || p[4] != 0 || p[5] != 1 || p[6] != 1)
        return false; // only the layout written today
    out->views = static_cast<int32_t>(get_le32(p));
    p += kTemplateInfoHeaderBytes;
    for (int32_t v = 0; v < out->views; ++v) {
        const uint8_t* start = p;
        out->view_offsets.push_back(static_cast<size_t>(p - packed.data()));
        if (!room(3))
            return false;
        const size_t points = get_le16(p);
        p += 3;
        if (!room(points * kPointRecordBytes + 2))
            return false;
        p += points * kPointRecordBytes;
        const size_t blocks = get_le16(p);
        p += 2;
        if (!room(blocks * kBlockBytes + 4 * mask_length + 4))
            return false;
        p += blocks * kBlockBytes + 4 * mask_length + 4;
        out->largest_view = std::max(out->largest_view, static_cast<size_t>(p - start));
        out->view_bytes += static_cast<size_t>(p - start);
    }
    out->view_offsets.push_back(static_cast<size_t>(p - packed.data()));
    if (!room(4))
        return false;
    out->components = static_cast<int32_t>(get_le32(p));
    p += 4;
    for (int32_t c = 0; c < out->components; ++c) {
        if (!room(1) || !room(1 + static_cast<size_t>(p[0])))
            return false;
        p += 1 + p[0];
    }
    if (!room(4))
        return false;
    out->edges = static_cast<int32_t>(get_le32(p));
    p += 4;
    if (!room(static_cast<size_t>(out->edges) * kEdgeRecordBytes + 12))
        return false;
    p += static_cast<size_t>(out->edges) * kEdgeRecordBytes;
    out->trailer_offset = static_cast<size_t>(p - packed.data());
    p += 12;
    out->read = p == end;
    return out->read;
}

} // namespace

template_shape template_shape_of(const std::vector<uint8_t>& packed, size_t* mask_length)
{
    template_shape s;
    for (size_t length : {size_t{180}, size_t{145}})
        if (walk(packed, length, &s)) {
            if (mask_length)
                *mask_length = length;
            return s;
        }
    return s;
}

std::vector<uint8_t> template_view_alone(const std::vector<uint8_t>& packed, int32_t view)
{
    const template_shape s = template_shape_of(packed);
    if (!s.read || view < 0 || view >= s.views)
        return {};
    const size_t from = s.view_offsets[static_cast<size_t>(view)];
    const size_t record = s.view_offsets[static_cast<size_t>(view) + 1] - from;
    const size_t trailer = packed.size() - s.trailer_offset;
    // length, version, the TemplateInfo header, the view, one component of
    // one view, the edge count, the trailer
    std::vector<uint8_t> out(8 + kTemplateInfoHeaderBytes + record + 4 + 2 + 4 + trailer);
    uint8_t* p = out.data();
    put_le32(p, static_cast<uint32_t>(out.size() - 4));
    memcpy(p + 4, packed.data() + 4, 4);                              // the version word
    put_le32(p + 8, 1);                                               // one view
    memcpy(p + 12, packed.data() + 12, kTemplateInfoHeaderBytes - 4); // the layout flags
    p += 8 + kTemplateInfoHeaderBytes;
    memcpy(p, packed.data() + from, record);
    p += record;
    put_le32(p, 1);     // one component,
    p[4] = 1;           // of one view,
    p[5] = 0;           // view 0
    put_le32(p + 6, 0); // no edges
    memcpy(p + 10, packed.data() + s.trailer_offset, trailer);
    return out;
}
