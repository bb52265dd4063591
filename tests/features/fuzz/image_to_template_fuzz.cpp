// Fuzz target of the exported path from a sensor frame to a stored template:
// any bytes as one 80 x 64 frame (cut, or padded with zeros), judged through
// the algorithm interface's imageQualityJudge, whose expanded image and
// finger mask go through feature extraction into a finger object, packed by
// TemplatePack. Registration is not in the library yet, so the target places
// the extracted view in a new object as the only view of one component,
// where a first registration puts it. Whatever the frame: the judge gives a
// verdict or a failure; extraction gives a record that keeps its invariants
// or fails for want of memory only; the template unpacks and packs again to
// the same bytes; and nothing stays in the pool.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/alg_state.h"
#include "base/finger_object.h"
#include "base/vector.h"
#include "engine/alg_api.h"
#include "matcher/DllVxMatcher.h"
#include "support/fuzz_target.h"
#include "vx_memory/vx_memory.h"

namespace {

constexpr int32_t kRows = 80, kColumns = 64; // the sensor (alg_select 1)

void require(bool condition, const char* what)
{
    if (!condition) {
        fprintf(stderr, "image to template fuzz: %s\n", what);
        abort();
    }
}

// algInit for this sensor, once per process, with what the path reads: the
// judge's thresholds, the capacity of a finger object and the packed-size
// limit (the match thresholds play no part).
const Ialgorithm& algorithm()
{
    static Ialgorithm table = [] {
        alg_param p{};
        p.alg_select = 1;
        p.enrolNum = 12;
        p.max_templates = 60;
        p.max_templates_size = 600000;
        p.quality_threshold = 19;
        p.coverage_threshold = 70;
        p.g_water_detect_threshold = 40;
        p.g_template_num = 8;
        require(algInit(&p) == 0, "algInit failed");
        Ialgorithm t{};
        getIalgorithm(&t);
        require(t.imageQualityJudge && t.TemplateGetPackedSize && t.TemplatePack && t.TemplateUnPack &&
                    t.TemplateDelete,
                "a slot of the path is empty");
        return t;
    }();
    return table;
}

// What every extracted record keeps, whatever the image. The foreground is
// the finger mask after extraction closed it (holes filled), which the
// binary image shows: 122 outside, 0 or 255 inside.
void check_record(const fp_feature* f, int32_t height, int32_t width)
{
    const sub_template& s = f->feats;
    require(s.point_count <= kFeatureKeypoints, "more keypoints than the record holds");
    require(s.block_count <= kFeatureBlocks, "more blocks than the record holds");
    require(s.extra_length == 0, "an extra length");
    require(s.quality <= 100 && f->quality == s.quality, "quality out of range");
    for (int i = 0; i < s.point_count; ++i) {
        const feature_point& p = s.points[i];
        require(p.x < width && p.y < height, "a keypoint off the image");
        const uint8_t binary = f->binary_image->data[p.y * width + p.x];
        require(binary != 122, "a keypoint off the finger");
        require(p.ridge == (binary == 255), "a keypoint's ridge flag differs from the binary image");
        require(p.orientation >= 0 && p.orientation < 360, "a keypoint's orientation out of range");
    }
}

using Bytes = std::vector<uint8_t>;

Bytes pack(const Ialgorithm& alg, fpObject* object)
{
    const int32_t size = alg.TemplateGetPackedSize(object);
    require(size >= static_cast<int32_t>(kPackedTemplateHeaderBytes), "no packed size");
    Bytes out(static_cast<size_t>(size));
    require(alg.TemplatePack(object, reinterpret_cast<packed_template*>(out.data())) == 0, "the view cannot be packed");
    return out;
}

// The view as the only view of a new object, packed; unpacked and packed
// again it must give the same bytes.
void check_template(const Ialgorithm& alg, const fp_feature* f)
{
    fpObject* object = nullptr;
    require(vx_create_template(&object) == 0, "no finger object");
    tempInfo* store = object->temp_info;
    store->sub_templates[0] = f->feats;
    store->count = 1;
    tpl_path path{};
    path.count = 1;
    require(vector_push_back(__LINE__, __func__, store->components, &path) == 0, "no component");
    const Bytes packed = pack(alg, object);
    alg.TemplateDelete(object);

    Bytes copy = packed;
    fpObject* back = nullptr;
    require(alg.TemplateUnPack(reinterpret_cast<packed_template*>(copy.data()), static_cast<int32_t>(copy.size()),
                               &back) == 0,
            "a packed view is refused");
    require(pack(alg, back) == packed, "unpacking and packing again changes the template");
    alg.TemplateDelete(back);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const Ialgorithm& alg = algorithm();
    Bytes frame(kRows * kColumns, 0);
    if (size)
        memcpy(frame.data(), data, size < frame.size() ? size : frame.size());
    const int32_t in_use = vx_memory_in_use();
    const uint32_t refused = vx_memory_refused();

    int32_t quality = -1, coverage = -1;
    const int32_t verdict = alg.imageQualityJudge(frame.data(), kRows, kColumns, 0, 0, &quality, &coverage);
    require(verdict >= -3 && verdict <= 4, "a verdict out of range");
    if (verdict >= 0) {
        require(coverage >= 0 && coverage <= 100, "coverage out of range");
        const int32_t h = g_alg.expand_rows, w = g_alg.expand_cols;
        fp_feature* feature = nullptr;
        const int32_t ret = vx_extract_feature(g_alg.expanded_image, h, w, &feature, g_alg.image_mask);
        if (ret == 0) {
            require(feature != nullptr, "success without a record");
            check_record(feature, h, w);
            if (feature->feats.point_count > 0)
                check_template(alg, feature);
            vx_delete_feature(&feature);
        } else {
            require(ret == 3 && feature == nullptr && vx_memory_refused() != refused,
                    "extraction failed with the pool's memory free");
        }
    }
    require(vx_memory_in_use() == in_use, "the pool holds more than before");
    return 0;
}
