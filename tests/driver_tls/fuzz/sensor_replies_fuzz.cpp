// Fuzz target of everything the driver's TLS channel reads from the sensor:
// the answers of the channel's commands (TLS on, key identifier), the bulk
// reads as they reach the receive callback (record headers and bodies of
// the handshake and of the image records), the touch and cancel states of
// the private fetch and the byte counts and statuses of every transfer.
// The input is a scenario byte and the sensor's replies in order
// (sensor_link.h); the seeds are recorded exchanges with the simulated sensor.
#include <cstddef>
#include <cstdint>

#include "sensor_link.h"
#include "support/fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const uint8_t scenario = data[0];
    tlstest::scripted_sensor script{data, size, 1, (scenario & tlstest::SCENARIO_PLAIN) ? 0u : 1u};
    tls_device_io io = tlstest::scripted_io(&script);
    tlstest::fixed_random random{tlstest::kReplaySeed};
    tlstest::run_exchange(&io, scenario, &random);
    return 0;
}
