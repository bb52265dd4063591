/*
 * Turns the store of a finger object into plain records and the records into the bytes of a stored
 * template, without calling the encoder. A test takes the records from record_of, changes a field
 * if it wants a malformed one, and passes them through write_info and then wrap. Counts are
 * written as the records state them and not taken from the vectors, so a count can disagree with
 * its data. The mask length comes from g_alg, so the algorithm must be set up before record_of.
 */
#include "template_builder.h"

#include <cstring>

#include "base/alg_state.h"
#include "engine/alg_api.h"

namespace ftest {

namespace {

void put(Bytes& out, const void* p, size_t n)
{
    const auto* b = static_cast<const uint8_t*>(p);
    out.insert(out.end(), b, b + n);
}
// Low byte first, and bits above 16 are dropped: 0x0155 becomes 55 01.
void u16(Bytes& out, uint32_t v)
{
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}
void u32(Bytes& out, uint32_t v)
{
    u16(out, v & 0xFFFF);
    u16(out, v >> 16);
}

} // namespace

InfoRecord record_of(fpObject* object)
{
    const tempInfo* store = object->temp_info;
    // A mask slot may be longer than this; the bytes past mask_length are not part of the format.
    const int32_t L = g_alg.mask_length;
    InfoRecord info;
    info.count = store->count;
    for (int32_t id = 0; id < store->count; ++id) {
        const sub_template& s = store->sub_templates[id];
        ViewRecord v;
        v.point_count = s.point_count;
        v.quality = s.quality;
        for (int i = 0; i < s.point_count; ++i) {
            PointRecord p;
            memcpy(p.part1, s.points[i].sdescr_bits, 18);
            memcpy(p.part2, s.points[i].udescr_bits, 12);
            p.orientation = s.points[i].orientation;
            p.x = s.points[i].x;
            p.y = s.points[i].y;
            p.ridge = s.points[i].ridge;
            v.points.push_back(p);
        }
        v.block_count = s.block_count;
        // Blocks lie one after another, 8 bytes each, so 3 blocks are one run of 24 bytes.
        v.blocks.assign(&s.blocks[0][0], &s.blocks[0][0] + 8 * s.block_count);
        for (int m = 0; m < 4; ++m)
            v.masks.insert(v.masks.end(), s.masks[m], s.masks[m] + L);
        info.views.push_back(v);
    }
    info.component_count = static_cast<int32_t>(vector_size(store->components));
    for (uint64_t c = 0; c < vector_size(store->components); ++c) {
        const tpl_path* p = vector_item<tpl_path>(store->components, c);
        info.components.emplace_back(p->ids, p->ids + p->count);
    }
    info.edge_count = static_cast<int32_t>(vector_size(store->edges));
    for (uint64_t e = 0; e < vector_size(store->edges); ++e) {
        const tpl_edge* t = vector_item<tpl_edge>(store->edges, e);
        EdgeRecord r;
        memcpy(r.transform, t->transform, sizeof r.transform);
        r.id_a = t->id_a;
        r.id_b = t->id_b;
        info.edges.push_back(r);
    }
    info.height = store->expanded_height;
    info.width = store->expanded_width;
    info.reserved = store->reserved;
    return info;
}

Bytes write_info(const InfoRecord& info)
{
    Bytes out;
    u32(out, static_cast<uint32_t>(info.count));
    out.push_back(info.old_layout);
    put(out, info.old_records.data(), info.old_records.size());
    out.push_back(info.part1);
    out.push_back(info.part2);
    for (const ViewRecord& v : info.views) {
        u16(out, static_cast<uint32_t>(v.point_count));
        out.push_back(v.quality);
        for (const PointRecord& p : v.points) {
            // A part whose flag is 0 is left out of each point: a point takes 35 bytes with both
            // parts and 23 without the second.
            if (info.part1)
                put(out, p.part1, 18);
            if (info.part2)
                put(out, p.part2, 12);
            // The cast keeps the bit pattern, so a test's orientation of -1 is written as FF FF.
            u16(out, static_cast<uint16_t>(p.orientation));
            out.push_back(p.x);
            out.push_back(p.y);
            out.push_back(p.ridge);
        }
        u16(out, static_cast<uint32_t>(v.block_count));
        put(out, v.blocks.data(), v.blocks.size());
        put(out, v.masks.data(), v.masks.size());
        // Only the length is written; no extra bytes follow it, whatever it says.
        u32(out, static_cast<uint32_t>(v.extra_length));
    }
    u32(out, static_cast<uint32_t>(info.component_count));
    for (const Bytes& ids : info.components) {
        out.push_back(static_cast<uint8_t>(ids.size()));
        put(out, ids.data(), ids.size());
    }
    u32(out, static_cast<uint32_t>(info.edge_count));
    for (const EdgeRecord& e : info.edges) {
        for (float t : e.transform) {
            // The float's bits go through an integer, so they come out little-endian on any host.
            uint32_t bits;
            memcpy(&bits, &t, 4);
            u32(out, bits);
        }
        out.push_back(e.id_a);
        out.push_back(e.id_b);
    }
    u32(out, static_cast<uint32_t>(info.height));
    u32(out, static_cast<uint32_t>(info.width));
    u32(out, static_cast<uint32_t>(info.reserved));
    put(out, info.trailing.data(), info.trailing.size());
    return out;
}

Bytes wrap(const Bytes& info, uint32_t version)
{
    Bytes out;
    // The length word counts the version word but not itself: 758 bytes of info give 762, in 766
    // bytes altogether.
    u32(out, static_cast<uint32_t>(info.size() + 4));
    u32(out, version);
    out.insert(out.end(), info.begin(), info.end());
    return out;
}

} // namespace ftest
