// What a packed template holds, read from its stored layout (the layout the
// matcher writes today): its views, the components of its registration
// graph and the graph's edges, and one view cut out alone. For the tools
// that follow a stored template through its updates and the record tools
// that try a touch against each view alone; the layout's constants and
// byte-order helpers come from the matcher's headers, none of its compiled
// code is used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct template_shape {
    bool read = false;
    size_t bytes = 0;
    int32_t views = 0, components = 0, edges = 0;
    size_t largest_view = 0;          // bytes of the largest view record
    size_t view_bytes = 0;            // of all view records
    std::vector<size_t> view_offsets; // where each view record begins in the packed bytes, and where the last ends
    size_t trailer_offset = 0;        // the three trailer words (expanded height, width, reserved)
};

// The shape of a packed template under either mask length the matcher uses
// (180 or 145 bytes; *mask_length receives the one that reads, and may be
// null). `read` is false when the bytes do not walk to their end under
// either.
template_shape template_shape_of(const std::vector<uint8_t>& packed, size_t* mask_length = nullptr);

// A packed template of one view of `packed` alone: its view record as
// stored, one component of that view, no edges, the same version word and
// trailer. Empty when `packed` does not read or has no view `view`. The
// record tools identify a touch against each view of its template this way,
// so that a view the library would try only after another accepted is
// measured too.
std::vector<uint8_t> template_view_alone(const std::vector<uint8_t>& packed, int32_t view);
