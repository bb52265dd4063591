// A matcher library whose new_matcher_vx makes no record, as when the
// algorithm cannot be initialised.
#include <cstdint>

extern "C" __attribute__((visibility("default"))) void* new_matcher_vx(uint8_t, const void*, void*) { return nullptr; }
