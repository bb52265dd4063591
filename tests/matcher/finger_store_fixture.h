// A finger object over a pool of the case, probes with their two images,
// and a scripted component match in place of the object's connect_match_ml
// slot: each component index answers with a designed decision, matched view
// and transform, so that registration, identification and update can be
// driven through tables of designed outcomes.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

#include "base/finger_object.h"
#include "engine/alg_api.h"
#include "engine/finger_graph.h"
#include "engine/finger_object_ops.h"
#include "matcher_test_support.h"

namespace mtest {

constexpr int32_t kFrameRows = 84; // the expanded frame of alg_select 1
constexpr int32_t kFrameCols = 68;

// What the scripted component match answers for one component.
struct ScriptedMatch {
    int32_t decision;   // 0 no match, 1 strong, 2 weak
    int32_t matched_id; // view of the component it names
    float dx, dy;       // the probe's offset from that view (a translation)
    float ratio;        // the match's ratio output (becomes the score)
};

// The script, by component index; components without a row do not match.
struct MatchScript {
    std::map<int32_t, ScriptedMatch> by_component;
    const fpObject* only = nullptr;     // when set, every other object matches nothing
    std::vector<int32_t> calls;         // component indices in call order
    std::vector<const fpObject*> objects; // the object of each call
};
extern MatchScript* g_script;

int32_t scripted_connect_match(sub_template* probe, fpObject* object, int32_t component, ImgData* binary,
                               int32_t max_pairs, int32_t* matched_id, float* ratio, float* transform,
                               int32_t unused0, void* unused1, ImgData* source, void* unused2, float* unused3,
                               void* passed_on);

// The translation by (dx, dy) as a transform.
void translation(float dx, float dy, float* out);

// An edge (id_a, id_b) placing id_a at offset (dx, dy) from id_b.
struct StoreEdge {
    uint8_t a, b;
    float dx, dy;
};

class FingerStoreTest : public PoolTest {
public:
    using Edge = StoreEdge;

protected:
    void SetUp() override;
    void TearDown() override;

    // A new object of `capacity` views whose component match is the script.
    fpObject* new_object(int32_t capacity);
    // A probe with its two frame images; its view's quality byte marks it.
    fp_feature* new_probe(uint8_t marker, uint32_t foreground = kFrameRows * kFrameCols);
    // A store of views 0 .. n - 1 (quality byte 10 + id), the given
    // components and edges.
    void fill_store(fpObject* object, int32_t n, const std::vector<std::vector<uint8_t>>& components,
                    const std::vector<Edge>& edges);

    // The store's view markers, components and edges as plain values.
    static std::vector<int> markers(const fpObject* object);
    static std::vector<std::vector<int>> components(const fpObject* object);
    static std::vector<std::pair<int, int>> edges(const fpObject* object);

    MatchScript script_;
    std::vector<fpObject*> objects_;
    std::vector<fp_feature*> probes_;
};

} // namespace mtest
