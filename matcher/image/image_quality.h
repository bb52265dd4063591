// Image quality and coverage of the algorithm core: finger quantisation and
// local contrast normalisation, finger coverage and its mask, dry and wet
// finger analysis, the finger quality score of a feature record, the
// ridge-coherence quality of the image gate, and the three algorithm-API
// image steps built on them.
//
// Images are 8-bit grey, one channel, row-major, stride = width; dark pixels
// are ridges and contact, 255 is bare sensor. Every work buffer comes from
// the algorithm's memory pool and is released before the function returns.
// Nothing here is re-entrant: the wet-frame counter and the stage thresholds
// are process globals (g_alg).
#pragma once

#include <cstdint>

// Largest side of an image these functions take: window sums of 8-bit
// values over a whole image then stay within 32 bits.
constexpr int32_t kQualityMaxSide = 1024;

// ---- Finger quantisation and local contrast normalisation -------------------

// `dst` (W x H bytes): every pixel stretched between the smoothed minimum and
// maximum found along a 9-tap line along and across the ridge direction of
// its 16 x 16 block; pixels whose mask byte is 0 give 0. `src` holds values
// in 0..1024. `unused` is not consulted. 0, or 3 for a null pointer, a size
// <= 0, a work buffer the pool cannot give or a failed filter step (dst is
// then not written).
int32_t vx_fingerQuantationAndSegCC_test(const int16_t* src, int32_t width, int32_t height, int32_t unused,
                                         uint8_t* dst, const uint8_t* mask);

// Ridge direction (a along the columns, b along the rows) of one block of
// gradients with the given row stride: the left singular vector of the
// smaller singular value of the block's structure tensor, or the first one
// when both are equal (a flat block gives (1, 0)).
void block_ridge_direction(const float* gx, const float* gy, int32_t rows, int32_t cols, int32_t stride,
                           float out[2]);

// ---- Finger coverage and coverage mask --------------------------------------

// Covered share (percent of the inner area, rows 2..H-3 and columns 2..W-3;
// 95 or more is reported as 100) and the finger mask (1 finger, 0 not; only
// the inner area is written). 0 on success, also on the early exit for an
// image with less than 10 % finger, which writes neither mask nor coverage:
// callers preset both. -1 null image, -2 a side below 9 or above kQualityMaxSide (or null outputs),
// -3 a work buffer the pool cannot give.
int32_t calculate_coverage(const uint8_t* image, int32_t height, int32_t width, uint8_t* mask, int32_t* coverage);

// Integral image: (H + 1) x (W + 1) entries, row 0 and column 0 zero. 0, or
// 3 for a null pointer.
int32_t integral_image_calc(const uint8_t* src, int32_t width, int32_t height, int32_t* integral);

// ---- Dry and wet finger analysis ---------------------------------------------

// Marks the dry (textured) pixels of the finger mask in `dry_mask` (passed
// zeroed) and reports the mask's coverage (percent of all pixels) and the wet
// ratio (percent of finger pixels not marked dry). Replicates the finger
// mask's two outermost rows and columns from the third. 0 (also for an empty
// mask); -1 for a null pointer or a side below 4 or above kQualityMaxSide; 3 when a work buffer cannot
// be taken or a filter fails (results not written).
int32_t calculate_dry_coverage_(const uint8_t* image, int32_t height, int32_t width, uint8_t* finger_mask,
                                uint8_t* dry_mask, int32_t* coverage, int32_t* wet_ratio);

// ---- Finger quality score ----------------------------------------------------

// Quality 0..97 of an image: the mean ridge coherence of 25 x 25 blocks,
// scaled down when the valid (non-white) area clearly exceeds the textured
// area. Without `valid_mask` the function builds the mask and its own
// gradient planes (gx and gy are then not used); with one, gx and gy are
// W x H planes of the caller and *textured must hold the valid percentage on
// entry. *textured receives the textured percentage.
// 0; 2 for a null pointer or a size outside 24 <= H, W > 0, W x H < 32768;
// 3 when a work buffer cannot be taken (nothing written).
int32_t finger_score(const uint8_t* image, uint8_t* valid_mask, int16_t* gx, int16_t* gy, int32_t width,
                     int32_t height, int32_t* quality, int32_t* textured);

// Textured percentage 0..100 (share of pixels whose 15 x 15 mean Sobel
// magnitude exceeds 264), using the caller's two W x H planes as scratch;
// kSegFailed when the mean filter cannot take its buffer.
constexpr int32_t kSegFailed = -1;
int32_t fp_image_seg(const uint8_t* image, uint16_t* gradient, uint16_t* mean, int32_t width, int32_t height);

// Share of pixels that are not 255, to the nearest percent; `mask` receives
// 1 for those pixels, 0 for the others, and single holes are filled. An
// empty image gives 0.
int32_t valid_area_percent(const uint8_t* image, uint8_t* mask, int32_t width, int32_t height);

// Mean coherence 5..100 of the 25 x 25 blocks (step 8) holding more than 311
// gradient pixels inside the mask; 5 when no block counts (also for images
// of fewer than 25 rows). gx and gy receive the gradients.
int32_t ridge_coherence_score(const uint8_t* image, const uint8_t* mask, int16_t* gx, int16_t* gy, int32_t width,
                              int32_t height);

// Mean over the k x k window clipped to the image (the count is that of the
// pixels inside). 0, or 3 when the work array cannot be taken.
int32_t mean_filteru16(const uint16_t* src, uint16_t* dst, int32_t width, int32_t height, int32_t k);

// ---- Ridge-coherence quality score -------------------------------------------

// Flag bits of the quality state.
constexpr uint32_t kQualityFlags = 0xC0000942u;
constexpr uint32_t kQualityGaussian = 0x100u; // Gaussian pre-smoothing
constexpr uint32_t kQualityLocalNorm = 0x40u; // local contrast normalisation

// The quality state: the input image, the conditioned image and the
// foreground mask with its copy, rows x cols bytes each.
struct ST {
    uint32_t flags;
    int32_t type;   // 0, 1 and 2 add 10 to the final score
    int32_t border; // margin cut from each side before conditioning
    int32_t rows;
    int32_t cols;
    uint8_t* buffer[4]; // 0 input (written by the caller), 1 conditioned, 2 mask, 3 mask copy
};

// 0, or -1 when the pool refuses a buffer (nothing is then held) or a
// pointer or size is bad.
int32_t ProcessInitForQuality(ST* st, int32_t rows, int32_t cols, int32_t type);
void DestroyST(ST* st);
// Writes the quality (0..100) and 100 into `second`. 0; 3 when a work buffer
// cannot be taken (the outputs are then not written).
int32_t PreprocessQuality(ST* st, int32_t* quality, int32_t* second);

// Image matrix of the quality module: header and data in one pool block.
constexpr int32_t kMatBits = 8; // element type of one bit per element
struct Mat {
    int32_t cols;
    int32_t rows;
    int32_t step;   // cols x element size, -1 for bit images
    int32_t length; // data bytes
    int32_t type;   // bytes per element 1, 2 or 4, or kMatBits
    uint8_t* data;  // right after the header
};
Mat* MatCreate(int32_t cols, int32_t rows, int32_t type);
int32_t MatFree(Mat** mat);

// Local contrast normalisation (radius 12) of a 16-bit image in place:
// ridges bright, 0..255. `range` (optional) receives the smoothed spread.
// 0, or 3 when a work buffer cannot be taken (the image is then unchanged).
int32_t LocalQuantization2(uint16_t* image, uint16_t* range, int32_t rows, int32_t cols);

// Coherence 0..100 of every 4 x 4 block over its 7 x 7 block neighbourhood,
// expanded to pixels. `image` is 8-bit, `map` 16-bit, both rows x cols.
// 0, or 3 when a work buffer cannot be taken.
int32_t getImageQualityH(const Mat* image, Mat* map);

// Sums (not means) over the (2 ry + 1) x (2 rx + 1) window clipped to the
// image. 0, or 3 when the work buffer cannot be taken.
int32_t getImageBoxFilter(const int32_t* src, int32_t* dst, int32_t rows, int32_t cols, int32_t ry, int32_t rx);

// Kernel selectors of VXGaussianFilter.
constexpr int32_t kKernelComputed = -1;
constexpr int32_t kKernelMean3 = 6; // three taps of 21845
// Separable Gaussian in 16.16 fixed point: rows through the border type,
// columns reflect-101, each pass >> 16 in unsigned 32-bit arithmetic, the
// low 16 bits kept. Sizes below 2 copy. Source and destination may be the
// same. 0; 2 for a bad pointer, size or kernel; 3 when the work image cannot
// be taken.
int32_t VXGaussianFilter(const uint16_t* src, int32_t rows, int32_t cols, uint16_t* dst, int32_t kernel,
                         int32_t sigma, int32_t size, int32_t border_type);
// Gaussian weights in 16.16 summing to about 65536 (size <= kMaxFixedKernel).
constexpr int32_t kMaxFixedKernel = 31;
void gaussian_kernel_fixed(int32_t size, int32_t sigma, uint32_t* weights);
// e^x in 16.16 for x >= 0 in 16.16.
uint64_t fixed_exp(uint32_t x);

// ---- Algorithm API image steps ------------------------------------------------

// Dry/wet analysis of the expanded image in `finger_mask`; counts wet frames
// and, after `watercnt` of them (with the g_td gate open), loosens the stage
// thresholds and replaces the finger mask by the dry mask. 0; 2 for a null
// pointer; 3 when the analysis cannot run (the wet state is then unchanged).
int32_t vx_wet_finger_detect(const uint8_t* image, uint8_t height, uint8_t width, uint8_t* finger_mask);

// Quality (preset 90) and coverage with its finger mask (preset to 0 and
// cleared, so that an image without finger reports 0 and an empty mask).
// 0; 2 for a null pointer; 3 when the quality state cannot be built (the
// quality then keeps 90, the coverage is measured all the same).
int32_t vx_image_quality_coverage(const uint8_t* image, uint8_t height, uint8_t width, int32_t* quality,
                                  int32_t* coverage, void* unused1, void* unused2, uint8_t* finger_mask);

// The conditioned image of the feature front end: normalised into 0..1024,
// quantised between the local ridge bounds, smoothed along the ridges.
// 0; 2 for a null pointer or a size <= 0; 3 when a work buffer cannot be
// taken or quantisation fails (`out` is then not usable).
int32_t vx_image_preprocess_1(const uint8_t* image, int32_t height, int32_t width, uint8_t* out);
