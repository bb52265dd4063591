// The algorithm core's debug log. Every text is dropped without being
// formatted: several of the texts the algorithm hands in do not match their
// arguments, so formatting them would read arguments that were never passed.
#pragma once

inline void alg_log(const char* /*format*/, ...) {}
