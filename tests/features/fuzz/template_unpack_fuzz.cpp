// Fuzz target of the template unpacker: any bytes, handed over as a packed
// template of that size. Whatever happens, no object may leak into the pool;
// whatever the reader accepts, the writer must write and the reader read
// back to the same bytes.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/alg_api.h"
#include "engine/template_pack.h"
#include "support/fuzz_target.h"
#include "template_fixtures.h"
#include "vx_memory/vx_memory.h"

namespace {

void require(bool condition, const char* what)
{
    if (!condition) {
        fprintf(stderr, "template unpack fuzz: %s\n", what);
        abort();
    }
}

void check_round_trip(fpObject* object)
{
    // The reader takes a store without views (its layout allows one); the
    // writer never writes one.
    if (object->temp_info->count == 0) {
        require(ftest::pack(object).empty(), "an empty store was written");
        return;
    }
    const ftest::Bytes packed = ftest::pack(object);
    require(!packed.empty(), "an accepted template cannot be packed again");
    fpObject* again = nullptr;
    require(ftest::unpack(packed, &again) == 0, "a repacked template is refused");
    require(ftest::pack(again) == packed, "repacking is not stable");
    vx_delete_template(&again);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool ready = (ftest::algorithm_setup(1), true);
    (void)ready;
    if (size > 1u << 24)
        return 0;
    const int32_t before = vx_memory_in_use();
    const uint32_t refused_before = vx_memory_refused();
    // A copy of exactly the input, so that a read past the end is caught.
    auto* copy = static_cast<uint8_t*>(malloc(size ? size : 1));
    if (size)
        memcpy(copy, data, size);
    fpObject* object = nullptr;
    const int32_t ret =
        VornexTemplateUnPack(reinterpret_cast<packed_template*>(copy), static_cast<int32_t>(size), &object);
    free(copy);
    if (ret == 0) {
        require(object != nullptr, "success without an object");
        check_round_trip(object);
        vx_delete_template(&object);
    } else {
        require(object == nullptr, "an object handed out on failure");
        // 1 and 3 say the pool could not hold the object (the capacity is
        // configured in range here): legitimate only when it refused a request.
        const bool out_of_memory = vx_memory_refused() != refused_before;
        require(ret == 2 || ret == -1 || ((ret == 1 || ret == 3) && out_of_memory), "an unexpected failure code");
    }
    require(vx_memory_in_use() == before, "the pool holds more than before");
    return 0;
}
