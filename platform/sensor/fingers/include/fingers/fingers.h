// Synthetic fingers for the simulated sensor, and sensor-sized windows cut
// from real fingerprint images.
//
// A master finger is a whole fingertip at 500 dpi, grown from a 64-bit seed.
// An impression is what the 80 x 64 sensor sees of it on one touch: a window
// placed, rotated and elastically distorted over the master, pressed lightly
// or hard, dry or wet, in one, three or five frames of independent sensor
// noise. Its parameters are the ground truth: they map every impression
// pixel to master coordinates and back, so any two impressions of one finger
// have a known point correspondence.
//
// Everything is deterministic: the same seed gives the same bytes on every
// machine (our own random generator and our own elementary functions; no
// library distributions). Images are 8-bit grey stored row by row, ridges
// dark, 255 where nothing touches. Coordinates are pixels with (0, 0) the
// centre of the top-left pixel, x to the right (columns), y down (rows).
//
// Records are plain data; callers own every buffer and pass capacities.
// Nothing here allocates (render_impression keeps about 120 KB of working
// planes on the stack; the filter tables are built once, statically).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// ---------------------------------------------------------------------------
// Sizes
// ---------------------------------------------------------------------------

constexpr int kMasterWidth = 300;  // columns, 15 mm at 500 dpi
constexpr int kMasterHeight = 350; // rows, 17.8 mm
constexpr int kMasterArea = kMasterWidth * kMasterHeight;
constexpr int kWindowWidth = 64;  // sensor columns
constexpr int kWindowHeight = 80; // sensor rows
constexpr int kWindowArea = kWindowWidth * kWindowHeight;
constexpr int kMaxFrames = 5;
constexpr int kDistortionTerms = 7; // per axis: s^2, st, t^2, s^3, s^2t, st^2, t^3

// ---------------------------------------------------------------------------
// Random numbers: xoshiro256** seeded through splitmix64
// ---------------------------------------------------------------------------

struct finger_random {
    uint64_t s[4];
};

void random_seed(finger_random* r, uint64_t seed);
uint64_t random_next(finger_random* r);
double random_uniform(finger_random* r);                  // [0, 1)
double random_range(finger_random* r, double lo, double hi); // [lo, hi)
double random_gaussian(finger_random* r);                 // mean 0, deviation 1
// A seed for the index-th child of a seed (fingers of a corpus, impressions
// of a finger); children of different indices are unrelated.
uint64_t derive_seed(uint64_t seed, uint64_t index);

// ---------------------------------------------------------------------------
// Master fingers
// ---------------------------------------------------------------------------

enum finger_pattern { FINGER_ARCH, FINGER_TENTED_ARCH, FINGER_LEFT_LOOP, FINGER_RIGHT_LOOP, FINGER_WHORL };
const char* finger_pattern_name(finger_pattern pattern);

struct singular_point {
    float x;
    float y;
};

struct finger_master {
    uint64_t seed;
    finger_pattern pattern;
    int core_count; // 0..2
    int delta_count; // 0..2
    singular_point cores[2];
    singular_point deltas[2];
    // Per pixel, row by row, kMasterHeight x kMasterWidth:
    uint8_t orientation[kMasterArea]; // ridge direction, 256 units = 180 degrees, 0 = along x
    uint8_t period[kMasterArea];      // ridge period in tenths of a pixel
    uint8_t ridges[kMasterArea];      // ridge height: 255 on a ridge crest, 0 in a valley bottom
    uint8_t contact[kMasterArea];     // 0 outside the finger, rising to 255 at kContactRamp pixels inside
};
constexpr double kContactRamp = 16.0; // pixels

// Scratch space of master generation (the caller owns it; it may be reused):
// two ridge fields with a margin for the filter taps that reach outside.
constexpr int kGrowMargin = 12; // pixels on every side
constexpr int kGrowStride = kMasterWidth + 2 * kGrowMargin;
constexpr int kGrowArea = kGrowStride * (kMasterHeight + 2 * kGrowMargin);
struct master_workspace {
    float a[kGrowArea];
    float b[kGrowArea];
};

// Grows a master finger from a seed. Deterministic in the seed.
void generate_master(uint64_t seed, finger_master* master, master_workspace* work);
// The master as a whole-finger grey image (kMasterHeight x kMasterWidth), as
// an ideal large sensor would see it: a "real-like" image.
void render_master_image(const finger_master* master, uint8_t* image);

// ---------------------------------------------------------------------------
// Impressions and their ground truth
// ---------------------------------------------------------------------------

enum skin_condition { SKIN_NORMAL, SKIN_DRY, SKIN_WET };
const char* skin_condition_name(skin_condition skin);

struct impression_options {
    int frames;          // 1, 3 or 5; 0 draws one of them
    bool artefacts;      // allow block offsets and column lines
    bool place_at;       // centre the window at (at_x, at_y) instead of anywhere the finger touches
    double at_x, at_y;   // master pixels
};

// Everything that made one impression. The window pixel (x, y) shows the
// master point affine * (x + dx(x, y), y + dy(x, y), 1), where d is the
// elastic displacement (pixels) of the normalised window coordinates
// s = (x - 31.5) / 40, t = (y - 39.5) / 40 over the terms listed at
// kDistortionTerms.
struct impression_params {
    uint64_t seed;        // the impression's own stream (textures and sensor noise)
    uint64_t master_seed;
    double centre_x, centre_y; // master point under the window centre
    double rotation;      // radians, window x axis against master x axis
    double affine[6];     // master x = a0 x + a1 y + a2; master y = a3 x + a4 y + a5
    double distortion_x[kDistortionTerms]; // pixels
    double distortion_y[kDistortionTerms];
    double pressure;      // -1 (light, thin ridges) .. +1 (heavy, thick ridges)
    skin_condition skin;
    double contact_shrink; // pixels inside the finger's outline where this touch's contact begins (light: more)
    double ridge_grey;    // grey of a full ridge
    double valley_grey;   // grey of a valley
    uint64_t sensor_seed; // the sensor unit that took the touch
    double blur;          // passes of a 3 x 3 blur, the fraction mixed in
    double grain;         // grey levels of the blotchy, blurred grain (the unit's amplitude; the pattern is
                          // the touch's own, fixed over its frames)
    double noise;         // deviation of the sensor noise per frame, grey levels
    int frames;           // 1, 3 or 5
    int block_offset_rows; // 0 = none, else rows per block shifted sideways
    int block_offset_max;  // largest shift, pixels
    int column_line_count; // columns brighter or darker than the rest
};

struct impression_frames {
    int frames;
    uint8_t pixels[kMaxFrames][kWindowArea]; // kWindowHeight x kWindowWidth each
};

// Draws the parameters of one touch. Returns false when options are invalid
// or the master has no contact region. The touch is taken by the finger's
// own sensor unit (finger_sensor): every touch of one finger sees the same
// point spread, grain amplitude and noise level, as on one real sensor. The
// finger's skin keeps its usual condition (dry, wet, normal) on most touches
// and is pressed around its owner's usual pressure.
bool draw_impression(const finger_master* master, uint64_t seed, const impression_options* options,
                     impression_params* params);
// The same on a chosen sensor unit: any seed names a unit (its point spread,
// grain amplitude, noise level and gain); touches of different fingers on
// one unit are what one device enrolls and verifies.
bool draw_impression_on_sensor(const finger_master* master, uint64_t seed, uint64_t sensor,
                               const impression_options* options, impression_params* params);
uint64_t finger_sensor(const finger_master* master);
// Turns a drawn touch to another rotation (radians) about its window centre,
// keeping its place and scale (for pairs of a chosen relative rotation).
void turn_impression(impression_params* params, double rotation);
// Renders the frames of a touch. Deterministic in the parameters.
void render_impression(const finger_master* master, const impression_params* params, impression_frames* out);

// Ground truth of the covered area: touching[i] = 1 where the finger touches
// window pixel i (the frames show skin there), 0 where the sensor is bare.
void impression_contact(const finger_master* master, const impression_params* params, uint8_t* touching);

// Ground truth: a window pixel to the master and back. master_to_impression
// returns false when the inversion does not converge (far outside the window).
void impression_to_master(const impression_params* params, double x, double y, double* master_x, double* master_y);
bool master_to_impression(const impression_params* params, double master_x, double master_y, double* x, double* y);
// A pixel of impression a to the same finger point in impression b.
bool impression_to_impression(const impression_params* a, const impression_params* b, double x, double y,
                              double* bx, double* by);

// ---------------------------------------------------------------------------
// Grey images: PGM files and resampling
// ---------------------------------------------------------------------------

enum pgm_status { PGM_OK, PGM_OPEN_FAILED, PGM_BAD_HEADER, PGM_TOO_LARGE, PGM_TRUNCATED, PGM_WRITE_FAILED };
const char* pgm_status_text(pgm_status status);

// Reads a binary PGM header from the start of the stream: "P5", then width,
// height and maxval as decimal tokens of at most 9 digits, separated by
// blanks or comment lines, and the one blank that ends the header. PGM_OK
// with the stream at the first pixel when every value is in range (sides
// 1..16384, maxval 1..65535); PGM_BAD_HEADER otherwise. The one reader of
// PGM headers: the tools' image files (tools/kit/image_files.h) read theirs
// with it too.
pgm_status read_pgm_header(FILE* f, long* width, long* height, long* maxval);
// Reads a binary PGM (P5, maxval 1..65535, scaled to 0..255); sets height
// and width. Checks every header value and the size against the capacity
// before writing anything. The PGM files of the simulated sensor and the
// finger library; the tools' image files (tools/kit/image_files.h) read and
// write with read_pgm and write_pgm, which take height and width in the same
// order.
pgm_status read_pgm_image(const char* path, uint8_t* pixels, size_t capacity, int* height, int* width);
pgm_status write_pgm_image(const char* path, const uint8_t* pixels, int height, int width);

// Bilinear resampling from one resolution to another; averages the source
// when shrinking. Returns false when the result would not fit the capacity.
bool resample_image(const uint8_t* source, int width, int height, double from_dpi, double to_dpi,
                    uint8_t* destination, size_t capacity, int* out_width, int* out_height);

// ---------------------------------------------------------------------------
// Foreground and window placement
// ---------------------------------------------------------------------------

constexpr int kForegroundBlock = 8;          // pixels
constexpr double kForegroundDeviation = 12.0; // grey levels, block deviation that holds ridges
constexpr double kValidForegroundShare = 0.9;

// The foreground of an image: a per-pixel mask (1 = ridges) from the block
// grey-level deviation, closed by one block; its summed-area table; the
// centroid. The caller provides both arrays (width x height bytes for the
// mask, (width + 1) x (height + 1) integers for the table).
struct foreground_map {
    int width;
    int height;
    uint8_t* mask;
    uint32_t* sums;
    double centre_x, centre_y; // centroid of the foreground, pixels
    int64_t count;             // foreground pixels
};

void find_foreground(const uint8_t* image, int width, int height, foreground_map* map);
// Share of foreground pixels in the window with this top-left corner (0 when
// it leaves the image).
double window_foreground_share(const foreground_map* map, int left, int top);
bool window_is_valid(const foreground_map* map, int left, int top);
// The valid top-left corner nearest to (left, top). False when none exists.
bool nearest_valid_window(const foreground_map* map, int left, int top, int* out_left, int* out_top);
// All valid windows on a grid of steps (step_x, step_y) from (0, 0); at most
// capacity corners, returns how many were valid (may exceed capacity).
int valid_windows_on_grid(const foreground_map* map, int step_x, int step_y, int* lefts, int* tops, int capacity);
void copy_window(const uint8_t* image, int width, int left, int top, uint8_t* window);

// Enrollment windows: a grid of 3 columns by 4 rows of window centres
// around the foreground centre, 32 pixels between columns and 40 between
// rows, and the same grid extended by one cell on every side (5 columns by
// 6 rows: columns -1..3, rows -1..4 of the inner grid's numbering) for the
// offers that take the place of refused windows. A cell's window is
// jittered by up to +-8 pixels; a cell that is not valid moves to the
// nearest valid corner.
//
// The enrollment plan numbers a finger's offers: each round of 30 offers
// holds the inner grid's 12 cells in order (column n % 3, row n / 3), then
// the 18 cells of the outer ring in a seeded order. Offers are made in plan
// order (enrollment_next_offer): every inner cell once, so that the centre
// of the finger that later touches land on is enrolled whatever was refused,
// then the ring's cells for the windows refused, then further rounds. (With
// the ring's cells first after a refusal, a refusal early in an enrollment
// left most of the centre out: on a validation seed the fingers so enrolled
// were falsely rejected twice as often.) The cells of row r are cut from
// impression min(max(r, 0), 3) + 1: each inner row from its own impression,
// the rows above and below from the first and the last.
constexpr int kEnrollColumns = 3;
constexpr int kEnrollRows = 4;
constexpr int kEnrollColumnStep = 32;
constexpr int kEnrollRowStep = 40;
constexpr int kEnrollJitter = 8;
constexpr int kEnrollMaxWindows = 30;
constexpr int kEnrollInnerCells = kEnrollColumns * kEnrollRows;           // 12
constexpr int kEnrollPlanCells = (kEnrollColumns + 2) * (kEnrollRows + 2); // 30, one round
constexpr int kEnrollRingCells = kEnrollPlanCells - kEnrollInnerCells;     // 18
constexpr double kProbeSigmaX = 24.0;
constexpr double kProbeSigmaY = 30.0;

// A seeded order of the ring's cells: ring[k] is the ring cell (0..17, the
// outer cells in row order) offered k-th among them.
void enrollment_ring_order(uint64_t seed, int ring[kEnrollRingCells]);
// The seed of that order for a finger of a cut (kivrel_cut_windows --seed
// `seed`, the finger's number in the file names).
uint64_t enrollment_ring_seed(uint64_t seed, uint64_t finger);
// The cell of plan offer n (from 0) under that order: column -1..3, row -1..4.
// False for a negative n.
bool enrollment_plan_cell(int n, const int ring[kEnrollRingCells], int* column, int* row);
// True when plan offer n is one of the inner grid's cells.
bool enrollment_plan_inner(int n);
// The impression (0..3, impression 1..4) the cells of a row are cut from.
int enrollment_row_impression(int row);
// The plan offer to make next among `count` planned offers (plan numbers in
// `plan`, ascending; offered[k] true once plan[k] was offered): the index
// into `plan`, or -1 when none is left.
int enrollment_next_offer(const int* plan, const bool* offered, int count);
// The jittered window of a cell (column -1..3, row -1..4); one draw of the
// jitter stream per axis.
bool enrollment_window(const foreground_map* map, int column, int row, finger_random* jitter, int* left, int* top);
// A probe window: centre drawn from a Gaussian around the foreground centre,
// kept valid and within the region the enrollment grid covers. False after
// 200 draws without such a window.
bool probe_window(const foreground_map* map, finger_random* random, int* left, int* top);
