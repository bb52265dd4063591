// Finger sources for the simulated sensor: synthetic fingers grown from a
// seed, or fingerprint image files.
#pragma once

#include <cstdint>

#include "sensor/sensor.h"

// A synthetic finger: one master finger, a new impression (placement,
// rotation, pressure, distortion, noise) for every touch; a further capture
// of the same touch (the engine's retry frames) shows the finger where it
// lies, in new frames. Deterministic in the two seeds, the placement, the
// touch and the capture numbers. The sensor must have the synthetic window
// size (64 x 80).
struct sensor_synthetic_finger;
sensor_synthetic_finger* sensor_synthetic_finger_create(uint64_t master_seed, uint64_t impression_seed,
                                                        bool artefacts);
void sensor_synthetic_finger_destroy(sensor_synthetic_finger* finger);
sensor_frame_source sensor_synthetic_finger_source(sensor_synthetic_finger* finger);

// Where a touch lays the finger: anywhere it touches (the default); as a
// user follows the enrollment screen (the small-sensor protocol's plan: the
// 3 x 4 grid's cells around the finger's centre in order, and after a
// refused touch the ring that extends the grid, see fingers.h); or as a
// user touches to be recognised (around the centre, within the grid's
// area).
enum sensor_finger_placement { SENSOR_PLACE_ANYWHERE, SENSOR_PLACE_ENROLL, SENSOR_PLACE_IDENTIFY };
void sensor_synthetic_finger_place(sensor_synthetic_finger* finger, sensor_finger_placement placement);
// The last enrollment touch was refused: the next ones move outwards.
void sensor_synthetic_finger_refused(sensor_synthetic_finger* finger);
// The master point under the window centre of the touch under way; false
// before the first touch.
bool sensor_synthetic_finger_touch_centre(const sensor_synthetic_finger* finger, double* x, double* y);

// Image files (binary PGM): every frame takes the next file of the list, in
// turn. An image of another size is cut around its centre or padded with
// white to the sensor's size. A file that cannot be read fails the capture.
struct sensor_image_files;
sensor_image_files* sensor_image_files_create(const char* const* paths, int count);
void sensor_image_files_destroy(sensor_image_files* files);
sensor_frame_source sensor_image_files_source(sensor_image_files* files);
