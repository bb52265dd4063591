// Biometric information records as the driver builds them for a capture:
// the record head, the header block with the data format, the ANSI INCITS
// 381 image header and view record, and the frames one after another. Each
// field can be set to any value, so that tests can build the records the
// driver never sends.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/win_biometric_sensor.h"

namespace adtest {

struct sample_spec {
    uint16_t width = 80;
    uint16_t height = 64;
    uint32_t frames = 3;
    uint16_t owner = WINBIO_ANSI_381_FORMAT_OWNER;
    uint16_t type = WINBIO_ANSI_381_FORMAT_TYPE;
    uint8_t pixel_depth = 8;
    uint8_t compression = 0;
    uint16_t resolution = 500;
    uint8_t impression_type = 8;
    int64_t extra_bytes = 0; // added to (or, negative, cut from) the frames
};

// The record's layout: head at 0, header block at 32, standard block after it.
constexpr uint32_t kSampleHeaderAt = sizeof(WINBIO_BIR);
constexpr uint32_t kSampleStandardAt = kSampleHeaderAt + sizeof(WINBIO_BIR_HEADER);
constexpr uint32_t kSampleFramesAt =
    kSampleStandardAt + sizeof(WINBIO_BDB_ANSI_381_HEADER) + sizeof(WINBIO_BDB_ANSI_381_RECORD);

inline std::vector<uint8_t> sample_record(const sample_spec& s)
{
    const int64_t data = static_cast<int64_t>(s.width) * s.height * s.frames + s.extra_bytes;
    std::vector<uint8_t> r(kSampleFramesAt + static_cast<size_t>(data > 0 ? data : 0));
    WINBIO_BIR bir{};
    bir.HeaderBlock = {sizeof(WINBIO_BIR_HEADER), kSampleHeaderAt};
    bir.StandardDataBlock = {static_cast<ULONG>(r.size() - kSampleStandardAt), kSampleStandardAt};
    memcpy(r.data(), &bir, sizeof bir);
    WINBIO_BIR_HEADER header{};
    header.BiometricDataFormat = {s.owner, s.type};
    memcpy(r.data() + kSampleHeaderAt, &header, sizeof header);
    WINBIO_BDB_ANSI_381_HEADER ansi{};
    ansi.HorizontalImageResolution = s.resolution;
    ansi.VerticalImageResolution = s.resolution;
    ansi.PixelDepth = s.pixel_depth;
    ansi.ImageCompressionAlg = s.compression;
    memcpy(r.data() + kSampleStandardAt, &ansi, sizeof ansi);
    WINBIO_BDB_ANSI_381_RECORD view{};
    view.HorizontalLineLength = s.width;
    view.VerticalLineLength = s.height;
    view.ImpressionType = s.impression_type;
    memcpy(r.data() + kSampleStandardAt + sizeof ansi, &view, sizeof view);
    for (size_t i = kSampleFramesAt; i < r.size(); i++)
        r[i] = static_cast<uint8_t>(i * 7);
    return r;
}

// Sets a 32-bit field of a record.
inline void put32(std::vector<uint8_t>& r, size_t at, uint32_t value) { memcpy(r.data() + at, &value, sizeof value); }

} // namespace adtest
