// Writes a synthetic sensor firmware image: the image the driver carries as
// its resource and the tests write to the simulated sensor. No real firmware
// is involved; the simulated sensor takes the image's version from its header.
//
//   kivrel_synth_firmware --out FILE [--version 2.0.4.0] [--size 131440] [--seed 4720]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sensor/sensor_update.h"

namespace {

// "a.b.c.d" into the bytes GET_FW_VERSION answers (byte 3 first in the text).
bool parse_version(const char* text, uint8_t out[4])
{
    unsigned parts[4];
    char tail = 0;
    if (sscanf(text, "%u.%u.%u.%u%c", &parts[0], &parts[1], &parts[2], &parts[3], &tail) != 4)
        return false;
    for (int i = 0; i < 4; i++) {
        if (parts[i] > 255)
            return false;
        out[3 - i] = static_cast<uint8_t>(parts[i]);
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    const char* out = nullptr;
    const char* version = "2.0.4.0";
    unsigned long size = 131440;
    unsigned long seed = 4720;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string flag = argv[i];
        if (flag == "--out")
            out = argv[i + 1];
        else if (flag == "--version")
            version = argv[i + 1];
        else if (flag == "--size")
            size = strtoul(argv[i + 1], nullptr, 10);
        else if (flag == "--seed")
            seed = strtoul(argv[i + 1], nullptr, 10);
    }
    uint8_t bytes[4];
    if (!out || !parse_version(version, bytes) || size < kSensorFirmwareHeader || size > kSensorFirmwareFlash) {
        fprintf(stderr, "usage: kivrel_synth_firmware --out FILE [--version a.b.c.d] [--size %u..%u] [--seed N]\n",
                kSensorFirmwareHeader, kSensorFirmwareFlash);
        return 2;
    }
    std::vector<uint8_t> image = sensor_make_firmware_image(bytes, static_cast<uint32_t>(size),
                                                            static_cast<uint32_t>(seed));
    FILE* f = fopen(out, "wb");
    bool written = f && fwrite(image.data(), 1, image.size(), f) == image.size();
    if (f && fclose(f) != 0)
        written = false;
    if (!written) {
        fprintf(stderr, "cannot write %s\n", out);
        return 1;
    }
    printf("%s: %zu bytes, version %s, seed %lu\n", out, image.size(), version, seed);
    return 0;
}
