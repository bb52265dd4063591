/*
 * Makes the test data of the template tests and drives the packer and unpacker on it. A StoreShape
 * says which views form components and which edges join them; make_object fills the views and edge
 * transforms from a seed, so equal arguments under the same setup give equal contents. Frame size
 * and mask length are read from g_alg, so algorithm_setup has to run before any view is filled.
 */
#include "template_fixtures.h"

#include <cstring>

#include "base/alg_state.h"
#include "engine/alg_api.h"
#include "engine/template_pack.h"
#include "synthetic_views.h"

namespace ftest {

namespace {

// xorshift32: small, deterministic, enough for test data.
uint32_t next(uint32_t* s)
{
    // A zero state would stay zero through the shifts, so it is replaced by a constant.
    uint32_t x = *s ? *s : 0x9E3779B9u;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    *s = x;
    return x;
}

} // namespace

void algorithm_setup(int32_t ic_type, int32_t pool_mib) { algorithm_setup_for(ic_type, pool_mib); }

void fill_view(sub_template* view, uint32_t seed, int points, int blocks)
{
    uint32_t s = seed * 2654435761u + 1;
    // Whatever is not filled below stays 0, extra_length included, so views can be compared byte
    // by byte.
    memset(view, 0, sizeof *view);
    const int h = g_alg.expanded_height, w = g_alg.expanded_width;
    for (int i = 0; i < points; ++i) {
        feature_point* p = &view->points[i];
        // Fills both descriptor parts, 18 and 12 bytes, which lie at the start of the point.
        for (int b = 0; b < 30; ++b)
            reinterpret_cast<uint8_t*>(p)[b] = static_cast<uint8_t>(next(&s));
        p->orientation = static_cast<int16_t>(next(&s) % 360);
        // Keeps the margin the reader demands: with a width of 68 x runs from 3 to 64, and 2 or 65
        // would be refused.
        p->x = static_cast<uint8_t>(3 + next(&s) % static_cast<uint32_t>(w - 6));
        p->y = static_cast<uint8_t>(3 + next(&s) % static_cast<uint32_t>(h - 6));
        p->ridge = static_cast<uint8_t>(next(&s) & 1);
    }
    view->point_count = static_cast<uint16_t>(points);
    for (int b = 0; b < blocks; ++b)
        for (int k = 0; k < 8; ++k)
            view->blocks[b][k] = static_cast<uint8_t>(next(&s));
    view->block_count = static_cast<uint16_t>(blocks);
    view->quality = static_cast<uint8_t>(next(&s) % 101);
    for (int m = 0; m < kFeatureMasks; ++m)
        for (int k = 0; k < kMaskSlotBytes; ++k)
            view->masks[m][k] = k < g_alg.mask_length ? static_cast<uint8_t>(next(&s)) : 0;
    // With 180 mask bytes the last 135 become 0xFF; with 45 or fewer nothing is set.
    memset(view->masks[3] + 45, 0xFF, static_cast<size_t>(g_alg.mask_length > 45 ? g_alg.mask_length - 45 : 0));
}

// star(3) gives the component {0, 1, 2} and the edges 1-0 and 2-0; star(1) has no edge.
StoreShape star(int n)
{
    StoreShape shape;
    shape.components.push_back({});
    for (int i = 0; i < n; ++i) {
        shape.components[0].push_back(static_cast<uint8_t>(i));
        if (i > 0)
            shape.edges.push_back({static_cast<uint8_t>(i), 0});
    }
    return shape;
}

fpObject* make_object(int32_t count, const StoreShape& shape, uint32_t seed, int points, int blocks)
{
    fpObject* object = nullptr;
    if (vx_create_template(&object) != 0)
        return nullptr;
    tempInfo* store = object->temp_info;
    // View id uses seed + id, so view 1 of seed 5 equals view 0 of seed 6.
    for (int32_t id = 0; id < count; ++id)
        fill_view(&store->sub_templates[id], seed + static_cast<uint32_t>(id), points, blocks);
    store->count = count;
    for (const auto& ids : shape.components) {
        tpl_path path{};
        for (uint8_t id : ids)
            tpl_path_append(&path, id);
        vector_push_back(__LINE__, __func__, store->components, &path);
    }
    uint32_t s = seed;
    for (const auto& [a, b] : shape.edges) {
        tpl_edge edge{};
        const float angle = static_cast<float>(next(&s) % 628) / 100.0f;
        // The angle runs from 0 to 6.27; entry 0 is 1 - angle * angle / 2, so 2.00 gives -1.
        edge.transform[0] = 1.0f - angle * angle / 2.0f;
        edge.transform[1] = angle;
        edge.transform[2] = static_cast<float>(next(&s) % 41) - 20.0f;
        edge.transform[3] = -angle;
        edge.transform[4] = edge.transform[0];
        edge.transform[5] = static_cast<float>(next(&s) % 41) - 20.0f;
        edge.transform[8] = 1.0f;
        edge.id_a = a;
        edge.id_b = b;
        vector_push_back(__LINE__, __func__, store->edges, &edge);
    }
    return object;
}

// A size below the header or a refusal by the packer both come back as an empty vector.
Bytes pack(fpObject* object)
{
    const int32_t size = TemplateGetPackedSize(object);
    Bytes bytes(static_cast<size_t>(size > 0 ? size : 0));
    if (bytes.size() < kPackedTemplateHeaderBytes ||
        VornexTemplatePack(object, reinterpret_cast<packed_template*>(bytes.data())) != 0)
        return {};
    return bytes;
}

int32_t unpack(const Bytes& bytes, fpObject** out)
{
    Bytes copy = bytes; // the interface may be handed any buffer; keep the caller's intact
    return VornexTemplateUnPack(reinterpret_cast<packed_template*>(copy.data()), static_cast<int32_t>(copy.size()),
                                out);
}

} // namespace ftest
