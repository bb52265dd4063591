// The impostor sweep of the tools that make many impostor attempts (the
// accuracy benchmark, the first week's grown templates): a probe's attempts
// against many templates made in identifications against up to kSweepChunk
// of them at once, several times cheaper than one identification per
// template.
//
// The library compares the candidates of a pass one after the other under
// the same state and stops at the first match, so a chunk that matches none
// at any pass means that each of its templates alone would have rejected
// the probe too: they count as rejected impostor attempts. A chunk that
// matches, or whose identification fails, counts nothing itself: the caller
// tries its templates alone, so that each false accept is counted at its own
// template and pass.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "matcher_client.h"

constexpr size_t kSweepChunk = 32; // templates per identification (the library takes at most 100 records)

enum sweep_outcome {
    SWEEP_REJECTED, // no template of the chunk matched at any pass
    SWEEP_MATCHED,  // one did: try them alone
    SWEEP_FAILED,   // the probe was not acquired or the identification failed: try them alone
};

// One identification of `probe` against the templates [begin, end) of
// `templates` at once, with the plug-in's retries and without update (the
// templates stay as they are); `id` receives it.
sweep_outcome sweep_chunk(matcher_vx* m, const std::vector<const std::vector<uint8_t>*>& templates, size_t begin,
                          size_t end, const std::vector<touch>& probe, identification* id);
