// The fuzz target's seeds are real exchanges and replay as far as they went
// when they were recorded: the good ones through the handshake and the whole
// image, so that the fuzzer starts from the image records, not only the
// first handshake message.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "sensor_link.h"

namespace {

struct seed_row {
    const char* name;
    bool keyed;
    bool image;
};

std::vector<uint8_t> load(const std::string& name)
{
    std::ifstream in(std::string(SEED_CORPUS) + "/" + name, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(SensorReplySeeds, ReplayAsFarAsTheyWereRecorded)
{
    const seed_row rows[] = {
        {"one_frame", true, true},
        {"three_frames", true, true},
        {"five_frames", true, true},
        {"private_fetch_three_frames", true, true},
        {"private_fetch_no_finger", true, false},
        {"plain_one_frame", true, true},
        {"alert_on_image", true, false},
        {"legacy_hello_version", false, false},
        {"wrong_key", false, false},
        {"not_ready", false, false},
    };
    for (const seed_row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::vector<uint8_t> seed = load(row.name);
        ASSERT_FALSE(seed.empty());
        tlstest::scripted_sensor script{seed.data(), seed.size(), 1,
                                        (seed[0] & tlstest::SCENARIO_PLAIN) ? 0u : 1u};
        tls_device_io io = tlstest::scripted_io(&script);
        tlstest::fixed_random random{tlstest::kReplaySeed};
        const tlstest::exchange_outcome out = tlstest::run_exchange(&io, seed[0], &random);
        EXPECT_EQ(out.key_exchange == 0, row.keyed);
        EXPECT_EQ(out.fetch == STATUS_SUCCESS, row.image);
        EXPECT_EQ(script.at, script.size); // every recorded reply was asked for again
    }
}

} // namespace
