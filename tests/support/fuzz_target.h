// The entry point of a fuzz target as libFuzzer calls it: every fuzz source
// defines it, and the replay suite (fuzz_replay_test.cpp) calls it with each
// kept seed. 0 when the input was handled; a fault aborts.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
