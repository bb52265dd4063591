// The scripted component match and the finger-store fixture.
#include "finger_store_fixture.h"

#include "engine/finger_operations.h"

namespace mtest {

// Puts real finger objects under a component match that is a table lookup. new_object plugs
// scripted_connect_match into each object it creates; the match finds its table through g_script,
// which SetUp points at the fixture's script_ and TearDown clears, because a plain function slot
// has no room for a fixture pointer. fill_store writes views, components and edges straight into
// an object's store, and three readers turn them back into plain values for comparison. Objects
// and probes are listed as they are made, so TearDown can free them before it requires the pool to
// be empty.
MatchScript* g_script = nullptr;

void translation(float dx, float dy, float* out)
{
    // Row-major 3 x 3 matrix with the offset in its last column: (10, 5) gives {1, 0, 10, 0, 1, 5,
    // 0, 0, 1}. out must have room for nine floats.
    const float t[9] = {1, 0, dx, 0, 1, dy, 0, 0, 1};
    memcpy(out, t, sizeof t);
}

int32_t scripted_connect_match(sub_template*, fpObject* object, int32_t component, ImgData*, int32_t,
                               int32_t* matched_id, float* ratio, float* transform, int32_t, void*, ImgData*, void*,
                               float*, void*)
{
    // Recorded before the decision, so calls and objects also list the attempts that answer no
    // match. On a 0 result the output parameters stay as the caller left them.
    g_script->calls.push_back(component);
    g_script->objects.push_back(object);
    auto row = g_script->by_component.find(component);
    if ((g_script->only && g_script->only != object) || row == g_script->by_component.end() ||
        row->second.decision == 0)
        return 0;
    *matched_id = row->second.matched_id;
    *ratio = row->second.ratio;
    translation(row->second.dx, row->second.dy, transform);
    return row->second.decision;
}

void FingerStoreTest::SetUp()
{
    PoolTest::SetUp();
    init_pool(16 << 20);
    g_alg.expanded_height = kFrameRows;
    g_alg.expanded_width = kFrameCols;
    g_alg.mask_length = 180;
    g_script = &script_;
}

void FingerStoreTest::TearDown()
{
    identify_handover_release();
    for (fp_feature*& p : probes_)
        vx_delete_feature(&p);
    for (fpObject*& o : objects_)
        vx_delete_template(&o);
    // Checked after the two lists are freed, so a pool block that a test took and left on neither
    // list shows up as usage above 0.
    EXPECT_EQ(vx_memory_in_use(), 0) << "pool usage back at its baseline";
    g_script = nullptr;
    PoolTest::TearDown();
}

fpObject* FingerStoreTest::new_object(int32_t capacity)
{
    // vx_create_template takes no size; the capacity reaches it through this global, which
    // therefore has to be set first.
    g_alg.g_max_sub_template_number = capacity;
    fpObject* object = nullptr;
    EXPECT_EQ(vx_create_template(&object), 0);
    if (object) {
        object->connect_match_ml = scripted_connect_match;
        objects_.push_back(object);
    }
    return object;
}

fp_feature* FingerStoreTest::new_probe(uint8_t marker, uint32_t foreground)
{
    // The allocation is zeroed, so fields not set below are 0. The probe goes on probes_ and is
    // deleted by TearDown.
    auto* probe = static_cast<fp_feature*>(VX_CALLOC(sizeof(fp_feature)));
    probe->binary_image = createImage(kFrameRows, kFrameCols, 1, 8);
    probe->source_image = createImage(kFrameRows, kFrameCols, 1, 8);
    probe->feats.point_count = 1;
    probe->feats.points[0].x = 10;
    probe->feats.points[0].y = 10;
    probe->feats.quality = marker;
    probe->foreground_count = foreground;
    probes_.push_back(probe);
    return probe;
}

void FingerStoreTest::fill_store(fpObject* object, int32_t n, const std::vector<std::vector<uint8_t>>& comps,
                                 const std::vector<Edge>& edge_list)
{
    tempInfo* store = object->temp_info;
    for (int32_t id = 0; id < n; ++id) {
        store->sub_templates[id] = sub_template{};
        store->sub_templates[id].point_count = 1;
        store->sub_templates[id].points[0].x = 10;
        store->sub_templates[id].points[0].y = 10;
        // View 3 carries 13, so markers() tells which view sits in which slot after an operation
        // has moved or replaced views.
        store->sub_templates[id].quality = static_cast<uint8_t>(10 + id);
    }
    store->count = n;
    vector_clear(store->components);
    vector_clear(store->edges);
    for (const auto& ids : comps) {
        tpl_path path{};
        for (uint8_t id : ids)
            path.ids[path.count++] = id;
        ASSERT_EQ(vector_push_back(__LINE__, __func__, store->components, &path), 0);
    }
    for (const Edge& e : edge_list) {
        tpl_edge edge{};
        translation(e.dx, e.dy, edge.transform);
        edge.id_a = e.a;
        edge.id_b = e.b;
        ASSERT_EQ(vector_push_back(__LINE__, __func__, store->edges, &edge), 0);
    }
}

std::vector<int> FingerStoreTest::markers(const fpObject* object)
{
    std::vector<int> out;
    for (int32_t id = 0; id < object->temp_info->count; ++id)
        out.push_back(object->temp_info->sub_templates[id].quality);
    return out;
}

std::vector<std::vector<int>> FingerStoreTest::components(const fpObject* object)
{
    std::vector<std::vector<int>> out;
    for (uint64_t c = 0; c < vector_size(object->temp_info->components); ++c) {
        const tpl_path* p = vector_item<tpl_path>(object->temp_info->components, c);
        out.emplace_back(p->ids, p->ids + p->count);
    }
    return out;
}

std::vector<std::pair<int, int>> FingerStoreTest::edges(const fpObject* object)
{
    std::vector<std::pair<int, int>> out;
    for (uint64_t k = 0; k < vector_size(object->temp_info->edges); ++k) {
        const tpl_edge* e = vector_item<tpl_edge>(object->temp_info->edges, k);
        out.emplace_back(e->id_a, e->id_b);
    }
    return out;
}

} // namespace mtest
