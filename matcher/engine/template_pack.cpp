// Packing and unpacking of finger objects for the template database.
#include "engine/template_pack.h"
#include "base/alg_log.h"
#include "base/alg_state.h"
#include "base/byte_order.h"
#include "engine/alg_api.h"
#include "engine/finger_object_ops.h"

namespace {

// Index 0 is the lowest byte: for 0x04000102, index 3 gives 4 and index 0 gives 2.
uint8_t version_byte(uint32_t word, int index) { return static_cast<uint8_t>(word >> (8 * index)); }
constexpr int kMajor = 3, kMinor = 2, kBuild = 1, kPatch = 0; // byte index in the version word

uint32_t current_version(void)
{
    int32_t word = 0;
    vx_alg_version(&word);
    return static_cast<uint32_t>(word);
}

} // namespace

template_version_verdict template_version_check(uint32_t stored, uint32_t current)
{
    if (version_byte(stored, kMajor) == version_byte(current, kMajor) &&
        version_byte(stored, kMinor) == version_byte(current, kMinor))
        return TEMPLATE_VERSION_SAME;
    const uint8_t build = version_byte(stored, kBuild);
    if (version_byte(stored, kMajor) == 3 && version_byte(stored, kMinor) == 0 && (build == 0x27 || build == 0x39) &&
        version_byte(current, kMajor) == 4 && version_byte(current, kMinor) == 0)
        return TEMPLATE_VERSION_CHANGE_IGNORED;
    return TEMPLATE_VERSION_REFUSED;
}

// The extra 4 bytes are the length word that VornexTemplatePack puts in front. Only a missing or
// dead object gives 0; a failed size query still returns 4, so a non-zero result does not prove
// the object can be packed.
int32_t TemplateGetPackedSize(fpObject* templ)
{
    alg_log("line:%d,TemplateGetPackedSize enter", __LINE__);
    // An object of a torn-down pool counts as none: it is not read.
    if (!templ || !finger_object_live(templ)) {
        alg_log("multitemplate get data size wrong, tmplate null");
        return 0;
    }
    uint32_t size = 0;
    if (vx_template_size(templ, &size) != 0) {
        alg_log("line:%d,TemplateGetPackedSize vx_template_size err ", __LINE__);
        size = 0;
    }
    alg_log("return packedsize=%d+4", size);
    return static_cast<int32_t>(size + 4);
}

// Writes a little-endian length word, then the template from byte 4 on. Returns -1 for bad
// arguments or a size over the limit, otherwise the result of vx_write_template.
int32_t VornexTemplatePack(fpObject* templ, packed_template* out)
{
    alg_log("line:%d,TemplatePack enter", __LINE__);
    if (!templ || !out || !finger_object_live(templ)) {
        alg_log("TemplatePack: multitemplate get data size wrong, tmplate null");
        return -1;
    }
    uint32_t size = 0;
    if (vx_template_size(templ, &size) != 0)
        size = 0; // the writer then refuses with 2
    alg_log("packedsize=%d,pack add 4", size);
    auto* bytes = reinterpret_cast<uint8_t*>(out);
    // Stored before the limit test, so a pack refused for its size has already changed the first 4
    // bytes of `out`.
    put_le32(bytes, size);
    // `out` comes without a length, so this is the only bound on what is written. The size
    // excludes the length word and must stay below the limit: with a limit of 1000, 999 passes and
    // fills 1003 bytes, while 1000 is refused.
    if (static_cast<int64_t>(size) >= g_alg.param.max_templates_size) {
        alg_log("line:%d,TemplatePack templatesize exceed !!!", __LINE__);
        return -1;
    }
    int32_t ret = vx_write_template(templ, bytes + 4, static_cast<int32_t>(size));
    if (ret != 0)
        alg_log("line:%d,TemplatePack vx_write_template err ", __LINE__);
    alg_log("line: %d, TemplatePack quit,dst=%d,tpl=%d,size=%d", __LINE__, 1, 1, size);
    return ret;
}

// On success the caller receives a new object through `out` and has to delete it. On every failure
// *out is left as it was.
int32_t VornexTemplateUnPack(packed_template* in, int32_t size, fpObject** out)
{
    alg_log("line:%d,TemplateUnPack enter", __LINE__);
    if (!in || !out) {
        alg_log("TemplateUnPack: input param err");
        return -1;
    }
    // The stored length must fit the buffer it came in, before the version
    // word behind it is read.
    const auto* bytes = reinterpret_cast<const uint8_t*>(in);
    // The signed comparison also stops a negative size, which the unsigned cast below would turn
    // into a huge one.
    if (size < static_cast<int32_t>(kPackedTemplateHeaderBytes))
        return 2;
    const uint32_t length = get_le32(bytes);
    // The length counts the version word, hence the minimum of 4. For a size of 100 it may be 4 to
    // 96; bytes behind the stated length are ignored.
    if (length < 4 || length > static_cast<uint32_t>(size) - 4) {
        alg_log("line: %d,TemplateUnPack vx_load_template err", __LINE__);
        return 2;
    }
    const uint32_t stored = get_le32(bytes + 4);
    const uint32_t current = current_version();
    alg_log("TemplateUnPack: tpl_ver %x-%x-%x-%x vs %x", version_byte(stored, kMajor), version_byte(stored, kMinor),
            version_byte(stored, kBuild), version_byte(stored, kPatch), current);
    // Decided before an object is created, so a refused version leaves nothing to release.
    switch (template_version_check(stored, current)) {
    case TEMPLATE_VERSION_SAME:
        break;
    case TEMPLATE_VERSION_CHANGE_IGNORED:
        alg_log("TemplateUnPack: check template version change ignore");
        break;
    case TEMPLATE_VERSION_REFUSED:
        alg_log("TemplateUnPack: check template version fail");
        return -1;
    }
    fpObject* object = nullptr;
    int32_t ret = vx_create_template(&object);
    if (ret != 0) {
        alg_log("line: %d, TemplateUnPack vx_create_template err", __LINE__);
        return ret;
    }
    // The loader gets the data from the version word on, matching what `length` counts.
    ret = vx_load_template(object, const_cast<uint8_t*>(bytes + 4), static_cast<int32_t>(length));
    if (ret != 0) {
        alg_log("line: %d,TemplateUnPack vx_load_template err", __LINE__);
        // The object has not been handed out yet, so it must be released here or it would leak.
        vx_delete_template(&object);
        return ret;
    }
    *out = object;
    alg_log("line:%d,TemplateUnPack quit", __LINE__);
    return 0;
}
