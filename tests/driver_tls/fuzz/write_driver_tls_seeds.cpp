// Records the fuzz target's seeds: real exchanges between the driver's TLS
// channel and the simulated sensor, one file per scenario, each the
// scenario byte and the sensor's replies in order (not a test):
//   write_driver_tls_seeds tests/driver_tls/fuzz/sensor_replies/corpus
#include <cstdio>
#include <string>

#include "sensor_rig.h"
#include "support/seed_file.h"

namespace {

struct seed_case {
    // Also the file name in the corpus, by which the seed depth test loads it.
    const char* name;
    // The frame bits select the count through scenario_frames: 0 gives one frame, 1 three and 2
    // five. The flags are added on top.
    uint8_t scenario;
    sensor_channel_config channel;
    bool touch;
};

const seed_case kCases[] = {
    {"one_frame", 0, {}, false},
    {"three_frames", 1, {}, false},
    {"five_frames", 2, {}, false},
    {"private_fetch_three_frames", 1 | tlstest::SCENARIO_PRIVATE_FETCH, {}, true},
    {"private_fetch_no_finger", 1 | tlstest::SCENARIO_PRIVATE_FETCH, {}, false},
    {"plain_one_frame", 0 | tlstest::SCENARIO_PLAIN, {}, true},
    {"alert_on_image", 1, {.alert_on_image = true}, false},
    {"legacy_hello_version", 1, {.legacy_hello_version = true}, false},
    {"wrong_key", 1, {.wrong_key = true}, false},
    {"not_ready", 1, {.not_ready = true}, false},
};

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
        return 2;
    }
    int failures = 0;
    for (const seed_case& c : kCases) {
        // A new rig for each case starts with no recorded replies and no session from the case
        // before.
        tlstest::sensor_rig rig;
        if (!tlstest::rig_start(&rig, c.channel)) {
            fprintf(stderr, "%s: the sensor did not arrive\n", c.name);
            return 1;
        }
        if (c.touch) {
            const sensor_frame_source source = tlstest::numbered_frames();
            sensor_touch(rig.s, &source);
        }
        // Must match the detect mode that the replay derives from the same flag, or the replay
        // would ask for other replies than those recorded.
        rig.link.detect_mode = (c.scenario & tlstest::SCENARIO_PLAIN) ? 0 : 1;
        // Switched on only after the start and the touch, so that the seed holds just the replies
        // run_exchange asks for.
        rig.link.recording = true;
        tls_device_io io = tlstest::link_io(&rig.link);
        // The replay uses the same seed; with other random values the recorded handshake replies
        // would no longer fit.
        tlstest::fixed_random random{tlstest::kReplaySeed};
        tlstest::exchange_outcome out = tlstest::run_exchange(&io, c.scenario, &random);
        rig.link.recording = false;
        const std::string path = std::string(argv[1]) + "/" + c.name;
        // Written even when the exchange failed, since several cases are meant to fail. A write
        // error is counted and the remaining cases still run.
        if (!seedfile::write(path, tlstest::seed_bytes(c.scenario, rig.link.replies))) {
            fprintf(stderr, "%s: cannot write\n", path.c_str());
            failures++;
        }
        printf("%-28s key exchange %d (%d), fetch 0x%08X, %zu replies\n", c.name, out.key_exchange, out.key_error,
               static_cast<unsigned>(out.fetch), rig.link.replies.size());
        tlstest::rig_stop(&rig);
    }
    return failures ? 1 : 0;
}
