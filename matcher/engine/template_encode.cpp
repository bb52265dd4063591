// Size and writer of the stored template store (layout in template_format.h).
#include <cstring>

#include "base/alg_log.h"
#include "base/alg_state.h"
#include "base/byte_order.h"
#include "engine/template_format.h"
#include "engine/template_store_check.h"

namespace {

// Bounds-free writer: the caller has checked the buffer against the size.
struct Writer {
    // Next byte to write. Every method moves it past exactly what it wrote, so the order of calls
    // is the stored order of the fields.
    uint8_t* p;
    void bytes(const void* src, size_t n)
    {
        memcpy(p, src, n);
        p += n;
    }
    void u8(uint8_t v) { *p++ = v; }
    void u16(uint16_t v)
    {
        put_le16(p, v);
        p += 2;
    }
    void i32(int32_t v)
    {
        put_le32(p, static_cast<uint32_t>(v));
        p += 4;
    }
};

// The first 30 bytes are copied straight from memory, so the layout of feature_point up to byte 29
// is part of the stored form: moving a member there changes what existing templates mean. The last
// five bytes go field by field.
void write_point(Writer* w, const feature_point* point)
{
    const auto* raw = reinterpret_cast<const uint8_t*>(point);
    w->bytes(raw, kPointPart1Bytes + kPointPart2Bytes); // bytes 0..29
    w->u16(static_cast<uint16_t>(point->orientation));
    w->u8(point->x);
    w->u8(point->y);
    w->u8(point->ridge);
}

// Each count goes ahead of its items because the reader needs it to know how many follow. Only the
// used points and blocks are written, not the whole arrays. A view carries no id: its position is
// the id that components and edges refer to.
void write_view(Writer* w, const sub_template* view, int32_t mask_length)
{
    w->u16(view->point_count);
    w->u8(view->quality);
    for (int i = 0; i < view->point_count; ++i)
        write_point(w, &view->points[i]);
    w->u16(view->block_count);
    w->bytes(view->blocks, static_cast<size_t>(view->block_count) * kBlockBytes);
    // The mask length is not stored. The reader takes it from its own g_alg, so both sides must be
    // configured with the same value or every later field shifts.
    for (int m = 0; m < kFeatureMasks; ++m)
        w->bytes(view->masks[m], static_cast<size_t>(mask_length));
    w->i32(view->extra_length);
}

// Components must come before edges, since the reader checks each edge against the component its
// two views were already placed in.
void write_graph(Writer* w, tempInfo* store)
{
    w->i32(static_cast<int32_t>(vector_size(store->components)));
    for (uint64_t c = 0; c < vector_size(store->components); ++c) {
        const tpl_path* path = vector_item<tpl_path>(store->components, c);
        w->u8(path->count);
        w->bytes(path->ids, path->count);
    }
    w->i32(static_cast<int32_t>(vector_size(store->edges)));
    for (uint64_t e = 0; e < vector_size(store->edges); ++e) {
        const tpl_edge* edge = vector_item<tpl_edge>(store->edges, e);
        for (float t : edge->transform) {
            put_le_float(w->p, t);
            w->p += 4;
        }
        w->u8(edge->id_a);
        w->u8(edge->id_b);
    }
}

} // namespace

// Adds up what the writer will emit without writing, so any change to a write function needs the
// same change here. One view with 10 points, 2 blocks and 100-byte masks, in one component without
// edges, gives 27 + (9 + 350 + 16 + 400) + 2 = 804.
int32_t getTemplateInfoSize(uint32_t* size, tempInfo* store)
{
    if (!size || !store || (store->count > 0 && !store->sub_templates))
        return 2;
    const uint64_t mask_bytes = uint64_t{kFeatureMasks} * g_alg.mask_length;
    uint64_t total = kTemplateInfoFixedBytes;
    for (int32_t id = 0; id < store->count; ++id) {
        const sub_template* view = &store->sub_templates[id];
        total += kViewFixedBytes + uint64_t{kPointRecordBytes} * view->point_count +
                 uint64_t{kBlockBytes} * view->block_count + mask_bytes;
    }
    for (uint64_t c = 0; c < vector_size(store->components); ++c)
        total += vector_item<tpl_path>(store->components, c)->count + 1u;
    total += uint64_t{kEdgeRecordBytes} * vector_size(store->edges);
    // The sum is kept in 64 bits so it cannot wrap before this test. The limit is the signed
    // maximum because encoder and decoder take lengths as int32_t. On refusal *size keeps its old
    // value.
    if (total > INT32_MAX)
        return 2;
    *size = static_cast<uint32_t>(total);
    return 0;
}

int32_t encodeTemplateInfo(uint8_t* buffer, int32_t length, tempInfo* store)
{
    uint32_t size = 0;
    if (!buffer || !store || length <= 0 || store->count <= 0) {
        alg_log("line:%d,func:%s,param error,infoBuf=%d,tempInfo=%d,len=%d", __LINE__, __func__, buffer != nullptr,
                store != nullptr, length);
        return 2;
    }
    // A store the reader would refuse is never written, and the buffer must
    // hold all of it.
    if (getTemplateInfoSize(&size, store) != 0 || size > static_cast<uint32_t>(length) ||
        store->reserved != 0 || !template_store_consistent(store)) {
        alg_log("line:%d,func:%s,param error", __LINE__, __func__);
        return 2;
    }
    // Nothing below can fail or checks a bound. Only `size` bytes are written, so a longer buffer
    // keeps its old tail, which must not be passed to the decoder as part of the length.
    Writer w{buffer};
    w.i32(store->count);
    w.u8(0); // current layout
    w.u8(1); // points carry part 1
    w.u8(1); // points carry part 2
    for (int32_t id = 0; id < store->count; ++id)
        write_view(&w, &store->sub_templates[id], g_alg.mask_length);
    write_graph(&w, store);
    // The trailer has to stay last: the reader finds the frame size 12 bytes before the end, ahead
    // of parsing the views.
    w.i32(store->expanded_height);
    w.i32(store->expanded_width);
    w.i32(store->reserved);
    return 0;
}
