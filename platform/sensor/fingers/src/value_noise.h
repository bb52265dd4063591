// Lattice value noise in [0, 1]: smooth random texture with features of
// about `cell` pixels, a pure function of its key and the point (a hash of
// the lattice corners around it, smoothstep-interpolated).
#pragma once

#include <cstdint>

#include "fingers/fingers.h"

float value_noise(uint64_t key, float x, float y, float cell);
// The same noise over a whole window (x, y = column, row), computing each
// lattice corner once.
void fill_noise_plane(uint64_t key, float cell, float plane[kWindowArea]);
