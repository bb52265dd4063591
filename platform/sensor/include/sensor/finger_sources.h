// Finger sources for the simulated sensor: synthetic fingers grown from a
// seed, or fingerprint image files.
#pragma once

#include <cstdint>

#include "sensor/sensor.h"

// A synthetic finger: one master finger, a new impression (placement,
// pressure, distortion, noise) for every capture. Deterministic in the two
// seeds, the touch and the capture numbers. The sensor must have the
// synthetic window size (64 x 80).
struct sensor_synthetic_finger;
sensor_synthetic_finger* sensor_synthetic_finger_create(uint64_t master_seed, uint64_t impression_seed,
                                                        bool artefacts);
void sensor_synthetic_finger_destroy(sensor_synthetic_finger* finger);
sensor_frame_source sensor_synthetic_finger_source(sensor_synthetic_finger* finger);

// Image files (binary PGM): every frame takes the next file of the list, in
// turn. An image of another size is cut around its centre or padded with
// white to the sensor's size. A file that cannot be read fails the capture.
struct sensor_image_files;
sensor_image_files* sensor_image_files_create(const char* const* paths, int count);
void sensor_image_files_destroy(sensor_image_files* files);
sensor_frame_source sensor_image_files_source(sensor_image_files* files);
