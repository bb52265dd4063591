// Seeded random numbers: xoshiro256** with its state filled by splitmix64.
// Both are fixed integer recipes, so a seed gives the same stream on every
// machine; doubles come from the top 53 bits, Gaussians from Box-Muller over
// our own logarithm and sine.
#include "fingers/fingers.h"
#include "det_math.h"

namespace {

uint64_t splitmix64(uint64_t* state)
{
    uint64_t z = (*state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

} // namespace

void random_seed(finger_random* r, uint64_t seed)
{
    uint64_t state = seed;
    for (uint64_t& word : r->s)
        word = splitmix64(&state);
}

uint64_t random_next(finger_random* r)
{
    uint64_t* s = r->s;
    uint64_t result = rotl(s[1] * 5, 7) * 9;
    uint64_t t = s[1] << 17;
    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];
    s[2] ^= t;
    s[3] = rotl(s[3], 45);
    return result;
}

double random_uniform(finger_random* r) { return static_cast<double>(random_next(r) >> 11) * 0x1.0p-53; }

double random_range(finger_random* r, double lo, double hi) { return lo + (hi - lo) * random_uniform(r); }

double random_gaussian(finger_random* r)
{
    double u = 1.0 - random_uniform(r); // (0, 1], so the logarithm is finite
    double v = random_uniform(r);
    return det_sqrt(-2.0 * det_log(u)) * det_cos(2.0 * kPi * v);
}

uint64_t derive_seed(uint64_t seed, uint64_t index)
{
    uint64_t state = seed ^ (index * 0xD1B54A32D192ED03ull);
    splitmix64(&state);
    return splitmix64(&state);
}
