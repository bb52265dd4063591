// The impostor sweep (see the header).
#include "impostor_sweep.h"

// An end past the list is cut: with 70 templates, a chunk from 64 to 96 holds only templates 64 to
// 69.
sweep_outcome sweep_chunk(matcher_vx* m, const std::vector<const std::vector<uint8_t>*>& templates, size_t begin,
                          size_t end, const std::vector<touch>& probe, identification* id)
{
    template_store chunk;
    for (size_t k = begin; k < end && k < templates.size(); ++k)
        chunk.records.push_back(*templates[k]);
    *id = identify_touch(m, &chunk, probe);
    // The level stays 0 after a failure too, so failures are sorted out before it is read.
    if (!id->acquired || id->status != 0)
        return SWEEP_FAILED;
    return id->level == 0 ? SWEEP_REJECTED : SWEEP_MATCHED;
}
