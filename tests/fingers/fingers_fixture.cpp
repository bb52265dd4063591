/*
 * Grows masters and turns them into rendered touches: press draws parameters and renders them, and
 * render repeats only the second step after a caller edits them.
 */
#include "fingers_fixture.h"

#include <map>
#include <memory>

namespace fingertest {

const finger_master& master(uint64_t seed)
{
    static std::map<uint64_t, std::unique_ptr<finger_master>> grown;
    // Indexing inserts a null pointer for a new seed, so null means not grown yet. Masters live on
    // the heap, and references to them survive later insertions.
    auto& slot = grown[seed];
    if (!slot) {
        slot = std::make_unique<finger_master>();
        auto work = std::make_unique<master_workspace>();
        generate_master(seed, slot.get(), work.get());
    }
    return *slot;
}

uint64_t fnv1a(const uint8_t* bytes, size_t count, uint64_t hash)
{
    for (size_t i = 0; i < count; ++i) {
        hash ^= bytes[i];
        hash *= 0x100000001B3ull;
    }
    return hash;
}

touch press(const finger_master& m, uint64_t seed, int frames, bool artefacts)
{
    touch t{};
    impression_options options = {frames, artefacts, false, 0, 0};
    draw_impression(&m, seed, &options, &t.params);
    render_impression(&m, &t.params, &t.frames);
    return t;
}

void render(const finger_master& m, touch* t) { render_impression(&m, &t->params, &t->frames); }

} // namespace fingertest
