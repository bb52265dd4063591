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
#include "tool_cli.h"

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
    std::string out;
    std::string version = "2.0.4.0";
    uint32_t size = 131440;
    uint32_t seed = 4720;
    uint8_t bytes[4];
    CLI::App app{"Writes a synthetic sensor firmware image.", "kivrel_synth_firmware"};
    tool_output(app, "--out", &out, "the image file to write")->required();
    app.add_option("--version", version, "the image's version a.b.c.d (each 0 to 255)")
        ->capture_default_str()
        ->check(CLI::Validator(
            [](std::string& text) {
                uint8_t parsed[4];
                return parse_version(text.c_str(), parsed) ? std::string() : "Value \"" + text + "\" is not a.b.c.d";
            },
            "a.b.c.d"));
    tool_number<uint32_t>(app, "--size", &size, kSensorFirmwareHeader, kSensorFirmwareFlash, "image size in bytes");
    tool_number<uint32_t>(app, "--seed", &seed, 0, UINT32_MAX, "seed of the image's body");
    int exit_code = 0;
    if (!tool_parse(app, argc, argv, &exit_code))
        return exit_code;
    parse_version(version.c_str(), bytes);
    std::vector<uint8_t> image = sensor_make_firmware_image(bytes, size, seed);
    FILE* f = fopen(out.c_str(), "wb");
    bool written = f && fwrite(image.data(), 1, image.size(), f) == image.size();
    if (f && fclose(f) != 0)
        written = false;
    if (!written) {
        fprintf(stderr, "cannot write %s\n", out.c_str());
        return 1;
    }
    printf("%s: %zu bytes, version %s, seed %u\n", out.c_str(), image.size(), version.c_str(), seed);
    return 0;
}
