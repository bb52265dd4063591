// Writes the seed corpora of the support library's fuzz targets: small
// images of every depth and format the readers take, and key files sealed
// under the fuzz fixture's machine key.
//   write_common_seeds <image seed folder> <key-file seed folder>
#include <cstdio>
#include <string>
#include <vector>

#include "common/keyfile.h"
#include "fuzz_machine.h"
#include "image_files.h"
#include "support/seed_file.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr int kHeight = 6, kWidth = 8;

Bytes read_file(const std::string& path)
{
    Bytes out;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f)
        return out;
    for (int c; (c = fgetc(f)) != EOF;)
        out.push_back(static_cast<uint8_t>(c));
    fclose(f);
    return out;
}

// Values wrap at 256: with step 13, byte 20 is 260 - 256 = 4. The callers' steps are odd, so no
// value repeats within 256 bytes in a row.
Bytes gradient(size_t count, int step)
{
    Bytes b(count);
    for (size_t i = 0; i < count; ++i)
        b[i] = static_cast<uint8_t>(i * step);
    return b;
}

// Low byte first, as BMP headers store it: 246 becomes F6 00 00 00. The caller makes sure that
// four bytes exist from at onwards.
void put32(Bytes& b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// A 32-bit BMP, which the writers do not make: the 24-bit file's headers
// with four bytes per pixel.
Bytes bmp_32bit(const std::string& scratch)
{
    const Bytes rgbx = gradient(size_t{kHeight} * kWidth * 4, 7);
    write_bmp_24bit(scratch.c_str(), rgbx.data(), kHeight, kWidth);
    Bytes b = read_file(scratch);
    // 54 bytes are the 14-byte file header and the 40-byte info header; anything shorter cannot be
    // patched below.
    if (b.size() < 54)
        return {};
    b.resize(54);
    // Offset 28 holds the bits per pixel, offset 34 the size of the pixels (6 * 8 * 4 = 192) and
    // offset 2 that of the whole file (54 + 192 = 246); unpatched, they would still describe the
    // 24-bit file.
    b[28] = 32;
    put32(b, 34, kHeight * kWidth * 4);
    put32(b, 2, 54 + kHeight * kWidth * 4);
    b.insert(b.end(), rgbx.begin(), rgbx.end());
    return b;
}

bool write_image_seeds(const std::string& folder)
{
    const std::string scratch = fuzzmachine::path_in_root("scratch.bmp");
    const Bytes grey = gradient(size_t{kHeight} * kWidth, 5);
    Bytes bits(grey.size());
    // Runs of three equal pixels against a width of 8 make neighbouring rows differ: 00011100,
    // then 01110001.
    for (size_t i = 0; i < bits.size(); ++i)
        bits[i] = static_cast<uint8_t>((i / 3) & 1);
    const Bytes rgbx = gradient(grey.size() * 4, 3);
    bool ok = true;

    write_bmp_8bit((folder + "/grey_8bit.bmp").c_str(), grey.data(), kHeight, kWidth);
    write_bmp_1bit((folder + "/mono_1bit.bmp").c_str(), bits.data(), kHeight, kWidth);
    write_bmp_24bit((folder + "/colour_24bit.bmp").c_str(), rgbx.data(), kHeight, kWidth);
    // The write stands before "&& ok", so an earlier failure does not keep later seeds from being
    // written.
    ok = seedfile::write(folder + "/colour_32bit.bmp", bmp_32bit(scratch)) && ok;
    // Crop margins are read from an input's last 16 bytes: top 1, bottom 2,
    // left 2, right 1 after a valid image.
    Bytes with_margins = read_file(folder + "/grey_8bit.bmp");
    // Four little-endian words behind the pixels; 6 - 1 - 2 = 3 rows of 8 - 2 - 1 = 5 pixels
    // remain, so these margins fit.
    for (uint32_t margin : {1u, 2u, 2u, 1u})
        for (int i = 0; i < 4; ++i)
            with_margins.push_back(static_cast<uint8_t>(margin >> (8 * i)));
    ok = seedfile::write(folder + "/grey_8bit_with_crop_margins.bmp", with_margins) && ok;
    ok = write_pgm((folder + "/grey.pgm").c_str(), grey.data(), kHeight, kWidth) == kHeight * kWidth && ok;
    const std::string commented = "P5\n# two\n# comments\n4 2\n255\n";
    Bytes pgm(commented.begin(), commented.end());
    const Bytes pixels = gradient(8, 31);
    pgm.insert(pgm.end(), pixels.begin(), pixels.end());
    ok = seedfile::write(folder + "/commented.pgm", pgm) && ok;
    // Little-endian 1, -1, -32768 and 4660. The fuzz target also takes its dimensions from the
    // first two bytes, here 1 + 1 = 2 and 0 + 1 = 1.
    ok = seedfile::write(folder + "/raw_s16_values", Bytes{0x01, 0x00, 0xFF, 0xFF, 0x00, 0x80, 0x34, 0x12}) && ok;
    return ok;
}

bool seal(const std::string& path, const char16_t* descriptor_text, const Bytes& secret)
{
    NCRYPT_DESCRIPTOR_HANDLE descriptor = nullptr;
    if (NCryptCreateProtectionDescriptor(descriptor_text, 0, &descriptor) != 0)
        return false;
    BYTE* blob = nullptr;
    ULONG size = 0;
    const bool sealed = NCryptProtectSecret(descriptor, 0, secret.data(), static_cast<ULONG>(secret.size()), nullptr,
                                            nullptr, &blob, &size) == 0;
    NCryptCloseProtectionDescriptor(descriptor);
    // The result is tested first, so blob and size are used only after a successful call.
    const bool ok = sealed && seedfile::write(path, Bytes(blob, blob + size));
    LocalFree(blob);
    return ok;
}

bool write_key_seeds(const std::string& folder)
{
    const Bytes table = gradient(KEY_TABLE_SIZE, 13);
    // This seed and the next hold exactly KEY_TABLE_SIZE bytes, which the reader must accept; the
    // three after them miss that length and must be refused with -1.
    bool ok = seal(folder + "/key_table", KEY_PROTECTION_DESCRIPTOR, table);
    ok = seal(folder + "/key_table_descriptor_in_capitals", u"local=MACHINE", table) && ok;
    ok = seal(folder + "/secret_one_byte_short", KEY_PROTECTION_DESCRIPTOR, gradient(KEY_TABLE_SIZE - 1, 13)) && ok;
    ok =
        seal(folder + "/secret_larger_than_the_area", KEY_PROTECTION_DESCRIPTOR, gradient(KEY_AREA_SIZE + 1, 13)) && ok;
    ok = seal(folder + "/empty_secret", KEY_PROTECTION_DESCRIPTOR, Bytes()) && ok;
    return ok;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: write_common_seeds <image seed folder> <key-file seed folder>\n");
        return 2;
    }
    fuzzmachine::use_temporary_root();
    // The key seeds must be sealed under the same key the fuzz target installs, or they would not
    // unseal there and would exercise nothing but the refusal.
    if (!fuzzmachine::install_fixed_machine_key()) {
        fprintf(stderr, "write_common_seeds: cannot install the machine key\n");
        return 1;
    }
    bool ok = write_image_seeds(argv[1]);
    ok = write_key_seeds(argv[2]) && ok;
    if (!ok)
        fprintf(stderr, "write_common_seeds: a seed could not be written\n");
    return ok ? 0 : 1;
}
