// Writes the seed corpus of the template unpacker's fuzz target: packed
// templates of real features, extracted from synthetic impressions and
// joined by their ground-truth transforms, plus a view without points.
//   write_template_seeds <folder>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/alg_api.h"
#include "synthetic_views.h"
#include "template_fixtures.h"

namespace {

bool write_file(const std::string& path, const ftest::Bytes& bytes)
{
    FILE* f = fopen(path.c_str(), "wb");
    if (!f)
        return false;
    const bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // The file is closed even after a short write, and bytes still buffered may fail only at
    // fclose, so both results count.
    return fclose(f) == 0 && ok;
}

// Takes over the object: it is packed first and then released before either return, so the caller
// must not use it again. A null object gives no bytes and ends in the same message as a failed
// pack.
bool write_seed(const std::string& folder, const char* name, fpObject* object)
{
    const ftest::Bytes bytes = object ? ftest::pack(object) : ftest::Bytes();
    vx_delete_template(&object);
    if (bytes.empty() || !write_file(folder + "/" + name, bytes)) {
        fprintf(stderr, "write_template_seeds: cannot write %s\n", name);
        return false;
    }
    return true;
}

// Impressions of each finger in `views_per_finger` become one component: a
// star around its first view, edges from the ground truth.
fpObject* real_object(const std::vector<int>& views_per_finger, uint64_t seed)
{
    fpObject* object = nullptr;
    if (vx_create_template(&object) != 0)
        return nullptr;
    tempInfo* store = object->temp_info;
    bool ok = true;
    for (size_t n = 0; n < views_per_finger.size() && ok; ++n) {
        synthetic_finger finger;
        // Each finger has its own seed: {3, 2} with 7003 makes fingers 7003 and 7004.
        make_finger(seed + n, &finger);
        std::vector<synthetic_view> views(static_cast<size_t>(views_per_finger[n]));
        tpl_path path{};
        // Ids run on from finger to finger: for {3, 2} this is 0, then 3, so the second component
        // is {3, 4} with an edge from 4 to 3.
        const int first = store->count;
        for (size_t k = 0; k < views.size() && ok; ++k) {
            ok = make_view(finger, k, &views[k]);
            if (!ok)
                break;
            const auto id = static_cast<uint8_t>(store->count++);
            store->sub_templates[id] = views[k].feature->feats;
            ok = tpl_path_append(&path, id) == 0;
            tpl_edge edge{};
            // A view without a transform gets no edge while ok stays true; its component is then
            // not connected, which the encoder refuses, so the seed fails when packed.
            if (k > 0 && ok && view_transform(views[k], views[0], edge.transform)) {
                edge.id_a = id;
                edge.id_b = static_cast<uint8_t>(first);
                ok = vector_push_back(__LINE__, __func__, store->edges, &edge) == 0;
            }
        }
        ok = ok && vector_push_back(__LINE__, __func__, store->components, &path) == 0;
        // The store holds its own copies of the features by now. This also runs after a failure.
        for (synthetic_view& v : views)
            release_view(&v);
    }
    if (!ok)
        vx_delete_template(&object);
    return object;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: write_template_seeds <folder>\n");
        return 2;
    }
    const std::string folder = argv[1];
    ftest::algorithm_setup(1, 32);
    bool ok = write_seed(folder, "one_view_no_points", ftest::make_object(1, ftest::star(1), 1, 0, 0));
    // The call stands left of ok, so a failed seed does not keep the later ones from being
    // written.
    ok = write_seed(folder, "one_view", real_object({1}, 7001)) && ok;
    ok = write_seed(folder, "star_of_four", real_object({4}, 7002)) && ok;
    ok = write_seed(folder, "two_components", real_object({3, 2}, 7003)) && ok;
    return ok ? 0 : 1;
}
