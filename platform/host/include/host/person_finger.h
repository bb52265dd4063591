// The synthetic finger the host lays for a person's finger NAME:N: the
// simulated sensor's own finger (no sensor artefacts) whose master is fixed
// by the name, the finger's number and the run's seed (FNV-1a of "NAME:N"
// mixed with the seed), and whose impressions are drawn from the seed plus
// the finger's number. The same person's finger is the same finger on every
// run with that seed, whichever machine lays it.
#pragma once

#include <cstdint>

#include "sensor/finger_sources.h"

// The caller destroys it (sensor_synthetic_finger_destroy).
sensor_synthetic_finger* kv_bio_person_finger(const char* name, unsigned number, uint64_t seed);
