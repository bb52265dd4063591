// The 136-byte head of the capture record (the biometric information
// record with its ANSI INCITS 381 headers), prepared once per hardware
// preparation from the sensor's geometry. Offsets below count from the
// start of the head, which sits at offset 20 of the capture record; all
// values are little-endian.
#include <cstring>

#include "device_context.h"
#include "le_bytes.h"

namespace {

constexpr uint16_t kFormatOwner = 27;   // ANSI INCITS 381 owner
constexpr uint16_t kFormatType = 1025;  // ANSI INCITS 381 type
constexpr ULONG kBirHeaderSize = 48;
constexpr ULONG kBirHeaderOffset = 32;
constexpr ULONG kStandardBlockOffset = 80;
constexpr ULONG kAnsiHeadersSize = 56; // general header (40) + view record header (16)

} // namespace

ULONG KivrelImageSizeFromSensorInfo(const UCHAR info[16])
{
    ULONG width = get_le32(info);
    ULONG height = get_le32(info + 4);
    if (width < 1 || width > 0xFFFF || height < 1 || height > 0xFFFF)
        return 0;
    uint64_t size = static_cast<uint64_t>(width) * height;
    if (size * 5 + KIVREL_CAPTURE_RECORD_OVERHEAD > KIVREL_MAX_CAPTURE_RECORD)
        return 0;
    return static_cast<ULONG>(size);
}

void KivrelInitCaptureHeader(PDEVICE_CONTEXT ctx)
{
    UCHAR* h = ctx->CaptureHeaderTemplate;
    memset(h, 0, KIVREL_CAPTURE_HEADER_SIZE);
    ULONG image = ctx->ImageSize;
    // A refused geometry leaves the line lengths 0, like the image size.
    uint16_t width = image ? static_cast<uint16_t>(get_le32(ctx->SensorInfo)) : 0;
    uint16_t height = image ? static_cast<uint16_t>(get_le32(ctx->SensorInfo + 4)) : 0;
    uint16_t dpi = static_cast<uint16_t>(ctx->SensorInfo[8] | (ctx->SensorInfo[9] << 8));

    // WINBIO_BIR: the header, standard, vendor and signature blocks.
    put_le32(h + 0, kBirHeaderSize);
    put_le32(h + 4, kBirHeaderOffset);
    put_le32(h + 8, image + kAnsiHeadersSize);
    put_le32(h + 12, kStandardBlockOffset);
    // WINBIO_BIR_HEADER at 32.
    put_le16(h + 32, 0x07C2);
    h[34] = 0x11;
    h[35] = 0x11;
    h[36] = 0x20; // raw data
    put_le32(h + 40, 8); // fingerprint
    h[46] = 0xFE;     // data quality -2
    put_le16(h + 72, kFormatOwner);
    put_le16(h + 74, kFormatType);
    put_le16(h + 76, kFormatOwner);
    put_le16(h + 78, kFormatType);
    // WINBIO_BDB_ANSI_381_HEADER at 80.
    put_le32(h + 80, image + kAnsiHeadersSize); // 64-bit record length, high half 0
    put_le32(h + 88, 0x46495200);
    put_le32(h + 92, 0x30313000);
    put_le16(h + 96, kFormatOwner);
    put_le16(h + 98, kFormatType);
    put_le16(h + 102, 30);
    for (int i = 0; i < 4; i++)
        put_le16(h + 104 + 2 * i, dpi);
    h[112] = 1;
    h[113] = 1;
    h[114] = 8;
    // WINBIO_BDB_ANSI_381_RECORD at 120.
    put_le32(h + 120, image + 16);
    put_le16(h + 124, width);
    put_le16(h + 126, height);
    h[129] = 1;
    h[130] = 1;
    h[131] = 0xFE;
}

PUCHAR KivrelGetCaptureHeader(PDEVICE_CONTEXT ctx) { return ctx->CaptureHeaderTemplate; }
