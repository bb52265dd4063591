// Reader of the stored template store (layout in template_format.h).
//
// The bytes come from a database and are trusted in nothing: the reader
// parses everything once without writing, checking every count, id and
// length against its limits and the buffer, and only then fills the store
// in a second pass over the same code.
#include <cstring>

#include "base/alg_log.h"
#include "base/alg_state.h"
#include "base/byte_order.h"
#include "engine/template_format.h"
#include "engine/template_store_check.h"

namespace {

constexpr int32_t kTrailerBytes = 12; // expanded height, width, reserved

// Bounds-checked cursor: a read past the end marks the reader failed and
// yields zeros.
struct Reader {
    const uint8_t* p;
    const uint8_t* end;
    bool ok;

    const uint8_t* take(uint64_t n)
    {
        if (!ok || n > static_cast<uint64_t>(end - p)) {
            ok = false;
            return nullptr;
        }
        const uint8_t* at = p;
        p += n;
        return at;
    }
    uint8_t u8()
    {
        const uint8_t* at = take(1);
        return at ? *at : 0;
    }
    uint16_t u16()
    {
        const uint8_t* at = take(2);
        return at ? get_le16(at) : 0;
    }
    int32_t i32()
    {
        const uint8_t* at = take(4);
        return at ? static_cast<int32_t>(get_le32(at)) : 0;
    }
};

struct Layout {
    bool part1; // points carry feature_point bytes 0..17
    bool part2; // points carry bytes 18..29
    int32_t mask_length;
    int32_t height; // the frame of the views, from the trailer
    int32_t width;
};

// Reads one point into `out` when given. False when the record runs past the
// buffer, its orientation or ridge class is out of range, or it lies where
// the feature step never puts a point in the frame.
bool read_point(Reader* r, const Layout& layout, feature_point* out)
{
    auto* raw = reinterpret_cast<uint8_t*>(out);
    if (layout.part1) {
        const uint8_t* part = r->take(kPointPart1Bytes);
        if (part && out)
            memcpy(raw, part, kPointPart1Bytes);
    }
    if (layout.part2) {
        const uint8_t* part = r->take(kPointPart2Bytes);
        if (part && out)
            memcpy(raw + kPointPart1Bytes, part, kPointPart2Bytes);
    }
    const auto orientation = static_cast<int16_t>(r->u16());
    const uint8_t x = r->u8();
    const uint8_t y = r->u8();
    const uint8_t ridge = r->u8();
    if (!r->ok || !point_fields_valid(orientation, ridge) || !point_position_valid(x, y, layout.height, layout.width))
        return false;
    if (out) {
        out->orientation = orientation;
        out->x = x;
        out->y = y;
        out->ridge = ridge;
    }
    return true;
}

// Reads one view record into `out` when given; parts of a point the record
// lacks keep what the slot held.
bool read_view(Reader* r, const Layout& layout, sub_template* out)
{
    const uint16_t points = r->u16();
    const uint8_t quality = r->u8();
    if (!r->ok || points > kFeatureKeypoints)
        return false;
    for (int i = 0; i < points; ++i)
        if (!read_point(r, layout, out ? &out->points[i] : nullptr))
            return false;
    const uint16_t blocks = r->u16();
    if (!r->ok || blocks > kFeatureBlocks)
        return false;
    const uint8_t* block_bytes = r->take(uint64_t{kBlockBytes} * blocks);
    const uint8_t* mask_bytes = r->take(uint64_t{kFeatureMasks} * static_cast<uint64_t>(layout.mask_length));
    const int32_t extra_length = r->i32();
    if (!r->ok || extra_length != 0)
        return false;
    if (out) {
        out->point_count = points;
        out->quality = quality;
        out->block_count = blocks;
        memcpy(out->blocks, block_bytes, static_cast<size_t>(kBlockBytes) * blocks);
        for (int m = 0; m < kFeatureMasks; ++m)
            memcpy(out->masks[m], mask_bytes + m * layout.mask_length, static_cast<size_t>(layout.mask_length));
        out->extra_length = 0;
    }
    return true;
}

// Reads components and edges, checking them against the store rules; fills
// the store's vectors when given. 0, 2 (malformed) or 3 (a vector cannot grow).
int32_t read_graph(Reader* r, int32_t count, tempInfo* out)
{
    store_graph_check check;
    if (!graph_check_begin(&check, count))
        return 2;
    const int32_t components = r->i32();
    if (!r->ok || components < 0 || components > count)
        return 2;
    for (int32_t c = 0; c < components; ++c) {
        const uint8_t n = r->u8();
        const uint8_t* ids = r->take(n);
        if (!r->ok || !graph_check_component(&check, ids, n))
            return 2;
        if (out) {
            tpl_path path{};
            memcpy(path.ids, ids, n);
            path.count = n;
            if (vector_push_back(__LINE__, __func__, out->components, &path) != 0) {
                alg_log("line:%d,func:%s, ret err", __LINE__, __func__);
                return 3;
            }
        }
    }
    const int32_t edges = r->i32();
    if (!r->ok || edges < 0 || static_cast<uint64_t>(edges) * kEdgeRecordBytes > static_cast<uint64_t>(r->end - r->p))
        return 2;
    for (int32_t e = 0; e < edges; ++e) {
        tpl_edge edge{};
        const uint8_t* bytes = r->take(kEdgeRecordBytes);
        if (!bytes)
            return 2;
        for (int k = 0; k < 9; ++k)
            edge.transform[k] = get_le_float(bytes + 4 * k);
        edge.id_a = bytes[36];
        edge.id_b = bytes[37];
        if (!graph_check_edge(&check, edge.id_a, edge.id_b, edge.transform))
            return 2;
        if (out && vector_push_back(__LINE__, __func__, out->edges, &edge) != 0) {
            alg_log("line:%d,func:%s, ret err", __LINE__, __func__);
            return 3;
        }
    }
    return graph_check_end(&check) ? 0 : 2;
}

// Skips the image records of the older layout: count x (H x W + 16) bytes.
bool skip_old_records(Reader* r, int32_t count)
{
    const int32_t h = g_alg.expanded_height;
    const int32_t w = g_alg.expanded_width;
    if (h < 0 || w < 0)
        return false;
    const uint64_t each = static_cast<uint64_t>(h) * static_cast<uint64_t>(w) + kOldLayoutRecordExtra;
    for (int32_t i = 0; i < count && r->ok; ++i)
        r->take(each);
    return r->ok;
}

// One pass over the whole TemplateInfo. With a null store it only checks;
// otherwise it writes the views, components, edges and trailer.
int32_t read_template_info(const uint8_t* buffer, int32_t length, int32_t capacity, tempInfo* out)
{
    Reader r{buffer, buffer + length, true};
    const int32_t count = r.i32();
    const uint8_t old_layout = r.u8();
    if (!r.ok || count < 0 || count > capacity)
        return 2;
    if (old_layout != 0 && !skip_old_records(&r, count))
        return 2;
    Layout layout;
    layout.part1 = r.u8() != 0;
    layout.part2 = r.u8() != 0;
    layout.mask_length = g_alg.mask_length;
    // The trailer closes the record: the views' frame is known, and each of
    // its fields checked, before the views are read.
    if (!r.ok || length < kTrailerBytes)
        return 2;
    layout.height = static_cast<int32_t>(get_le32(buffer + length - kTrailerBytes));
    layout.width = static_cast<int32_t>(get_le32(buffer + length - kTrailerBytes + 4));
    if (!store_frame_valid(layout.height, layout.width) || get_le32(buffer + length - kTrailerBytes + 8) != 0)
        return 2;
    for (int32_t id = 0; id < count; ++id)
        if (!read_view(&r, layout, out ? &out->sub_templates[id] : nullptr))
            return 2;
    if (out) {
        out->count = count;
        vector_clear(out->components);
        vector_clear(out->edges);
    }
    int32_t ret = read_graph(&r, count, out);
    if (ret != 0)
        return ret;
    const int32_t height = r.i32();
    const int32_t width = r.i32();
    const int32_t reserved = r.i32();
    // Nothing may follow the trailer: the length must be the record's own.
    if (!r.ok || reserved != 0 || r.p != r.end)
        return 2;
    if (out) {
        out->expanded_height = height;
        out->expanded_width = width;
        out->reserved = reserved;
    }
    return 0;
}

} // namespace

int32_t decodeTemplateInfo(const uint8_t* buffer, int32_t length, fpObject* object)
{
    if (!buffer || length <= 0 || !object || !object->temp_info) {
        alg_log("line:%d,func:%s,param error,infoBuf=%d,fobject=%d,len=%d", __LINE__, __func__, buffer != nullptr,
                object != nullptr, length);
        return 2;
    }
    tempInfo* store = object->temp_info;
    const int32_t capacity = object->max_sub_templates;
    int32_t ret = read_template_info(buffer, length, capacity, nullptr);
    if (ret == 0)
        ret = read_template_info(buffer, length, capacity, store);
    if (ret == 2)
        alg_log("line:%d,func:%s,param error", __LINE__, __func__);
    return ret;
}
