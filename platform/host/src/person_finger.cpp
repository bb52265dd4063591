// The synthetic finger of a person's finger (see the header).
#include "host/person_finger.h"

#include <string>

sensor_synthetic_finger* kv_bio_person_finger(const char* name, unsigned number, uint64_t seed)
{
    uint64_t master = 1469598103934665603ull ^ seed;
    for (char c : std::string(name) + ":" + std::to_string(number))
        master = (master ^ static_cast<uint8_t>(c)) * 1099511628211ull;
    return sensor_synthetic_finger_create(master, seed + number, false);
}
