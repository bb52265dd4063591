// What the engine adapter reads of a captured sample: the biometric
// information record with an ANSI INCITS 381 image and its frames.
#pragma once

#include <cstdint>

#include "engine_context.h"
#include "platform/win_biometric_sensor.h"

// The image header and the view record before the frames.
constexpr uint64_t kSampleHeadersSize = sizeof(WINBIO_BDB_ANSI_381_HEADER) + sizeof(WINBIO_BDB_ANSI_381_RECORD);

// Where the frames are and what the headers say of them.
struct sample_layout {
    uint16_t width;
    uint16_t height;
    uint16_t horizontal_resolution;
    uint16_t vertical_resolution;
    uint8_t impression_type;
    uint64_t frames_at; // from the start of the record
    uint64_t data_size; // bytes of frames, to the end of the record
};

// Checks a record of `size` bytes for `purpose`: S_OK with *layout, or
// E_INVALIDARG for a format other than ANSI INCITS 381, and
// WINBIO_E_UNSUPPORTED_DATA_FORMAT for a record whose headers lie outside it,
// a pixel depth other than 8, compression, an empty image, or a frame count
// that is not whole, is 0 or does not suit the purpose. Writes the frame
// count (low byte) into the context's NumberOfImages once it is known.
HRESULT check_sample(const uint8_t* bir, uint64_t size, WINBIO_BIR_PURPOSE purpose, EngineContext* context,
                     sample_layout* layout);
