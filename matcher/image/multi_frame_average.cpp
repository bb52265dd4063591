// Multi-frame fusion: every frame is denoised in place, votes block by block
// where the denoising changed it little, frames far from the others in
// brightness or contrast are dropped, and the voting frames are averaged
// pixel by pixel.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "base/stage_tap.h"
#include "frame_cleanup.h"

namespace {

constexpr int kMaxFrames = 8; // one bit per frame in a vote cell

// Denoise thresholds of `Multi_Frame_Average`: the first-frame decision and
// the per-frame step.
constexpr int kDecisionThreshold = 50000;
constexpr int kFrameThreshold = 500;
// First-frame measures below these need no fusion, or are handled one by one.
constexpr int kQuietMeasure = 1000;
constexpr int kModerateMeasure = 2000;

struct fusion_work {
    int n, w, h;
    size_t size;        // w * h, bytes of one frame
    int block;          // block length of the vote cells
    size_t cells;       // vote cells per row: the last, partial block has its own
    uint8_t* kept;      // a frame before denoising (size bytes)
    uint8_t* denoise;   // work image of the denoise passes (size bytes)
    uint8_t* votes;     // cells * h bytes, bit k for frame k
};

void release(fusion_work& f)
{
    free(f.kept);
    free(f.denoise);
    free(f.votes);
}

// Checks the arguments and allocates every buffer, so that nothing can fail
// once a frame has been touched. false leaves nothing allocated.
bool prepare(fusion_work& f, const uint8_t* out, const uint8_t* frames, int n, int w, int h)
{
    f = fusion_work{};
    if (out == nullptr || frames == nullptr || n < 2 || n > kMaxFrames || w < 1 || h <= 0)
        return false;
    f.n = n;
    f.w = w;
    f.h = h;
    f.size = static_cast<size_t>(w) * static_cast<size_t>(h);
    f.block = anti_noise_geometry(w, h).length;
    f.cells = static_cast<size_t>(w / f.block + (w % f.block != 0));
    f.kept = static_cast<uint8_t*>(malloc(f.size));
    f.denoise = static_cast<uint8_t*>(calloc(f.size, 1));
    f.votes = static_cast<uint8_t*>(calloc(f.cells, static_cast<size_t>(h)));
    if (f.kept == nullptr || f.denoise == nullptr || f.votes == nullptr) {
        release(f);
        return false;
    }
    return true;
}

uint8_t* frame_at(const fusion_work& f, uint8_t* frames, int k) { return frames + static_cast<size_t>(k) * f.size; }

// Sets bit k in every cell whose first pixel the denoising moved by at most
// a quarter of its value.
void vote(const fusion_work& f, const uint8_t* denoised, int k)
{
    for (int y = 0; y < f.h; ++y) {
        const size_t row = static_cast<size_t>(y) * f.w;
        for (size_t c = 0; c < f.cells; ++c) {
            const size_t i = row + c * f.block;
            const int change = std::abs(denoised[i] - f.kept[i]);
            if (4 * change <= f.kept[i])
                f.votes[static_cast<size_t>(y) * f.cells + c] |= static_cast<uint8_t>(1u << k);
        }
    }
}

void frame_statistics(const fusion_work& f, const uint8_t* frame, double* mean, double* variance)
{
    unsigned long long sum = 0;
    unsigned long long squares = 0;
    for (size_t i = 0; i < f.size; ++i) {
        sum += frame[i];
        squares += static_cast<unsigned long long>(frame[i]) * frame[i];
    }
    *mean = static_cast<double>(sum) / static_cast<double>(f.size);
    *variance = static_cast<double>(squares) / static_cast<double>(f.size) - *mean * *mean;
}

// Bits of the frames whose brightness or contrast is far from the others'.
unsigned rejected_frames(int n, const double* means, const double* variances)
{
    double mean_all = 0;
    double variance_all = 0;
    for (int k = 0; k < n; ++k) {
        mean_all += means[k];
        variance_all += variances[k];
    }
    mean_all /= n;
    variance_all /= n;
    unsigned rejected = 0;
    for (int k = 0; k < n; ++k) {
        if (std::fabs(mean_all - means[k]) > 0.4 * mean_all || variance_all - variances[k] > 0.4 * variance_all
            || means[k] > 220)
            rejected |= 1u << k;
    }
    return rejected;
}

// Output pixel: the truncated average of the frames that voted in its cell,
// or of all frames when none did.
void average_votes(const fusion_work& f, uint8_t* out, uint8_t* frames)
{
    for (int y = 0; y < f.h; ++y) {
        const size_t row = static_cast<size_t>(y) * f.w;
        const uint8_t* cells = f.votes + static_cast<size_t>(y) * f.cells;
        for (int x = 0; x < f.w; ++x) {
            const unsigned voters = cells[x / f.block] != 0 ? cells[x / f.block] : (1u << f.n) - 1;
            int sum = 0;
            int count = 0;
            for (int k = 0; k < f.n; ++k) {
                if (voters & (1u << k)) {
                    sum += frame_at(f, frames, k)[row + x];
                    ++count;
                }
            }
            out[row + x] = static_cast<uint8_t>(sum / count);
        }
    }
}

// Denoises every frame in place with the given thresholds and fuses them.
void fuse(const fusion_work& f, uint8_t* out, uint8_t* frames, int th1, int th2)
{
    double means[kMaxFrames];
    double variances[kMaxFrames];
    for (int k = 0; k < f.n; ++k) {
        uint8_t* frame = frame_at(f, frames, k);
        memcpy(f.kept, frame, f.size);
        anti_noise_run(frame, f.denoise, f.w, f.h, th1, th2);
        vote(f, frame, k);
        frame_statistics(f, frame, &means[k], &variances[k]);
    }
    const uint8_t keep = static_cast<uint8_t>(~rejected_frames(f.n, means, variances));
    const size_t cell_count = f.cells * static_cast<size_t>(f.h);
    for (size_t i = 0; i < cell_count; ++i)
        f.votes[i] &= keep;
    average_votes(f, out, frames);
}

} // namespace

DLLVXMATCHER_API int Multi_Frame_Average(uint8_t* out, uint8_t* frames, int n, int w, int h)
{
    fusion_work f;
    if (!prepare(f, out, frames, n, w, h))
        return -1;
    int result = 0;
    const int first = anti_noise_run(frames, f.denoise, w, h, kDecisionThreshold, kDecisionThreshold).decisive;
    if (first < kModerateMeasure) {
        for (int k = 0; k < n; ++k)
            anti_noise_run(frame_at(f, frames, k), f.denoise, w, h, kFrameThreshold, kFrameThreshold);
        memcpy(out, frames, f.size);
        result = first < kQuietMeasure ? 1 : 2;
    } else {
        fuse(f, out, frames, kFrameThreshold, kFrameThreshold);
    }
    // The frames stay denoised whatever the result; `out` holds the fused
    // image, or frame 0 when there was nothing to fuse.
    stage_tap("gate.fusion_frames", STAGE_IMAGE_U8, w, n * h, frames);
    stage_tap_image_u8("gate.fused", out, w, h);
    // The per-frame measures of frames 0 to 2 would go to the debug log here.
    release(f);
    return result;
}

DLLVXMATCHER_API int MultiAntiNoise(uint8_t* out, uint8_t* frames, int n, int w, int h, int th1, int th2)
{
    fusion_work f;
    if (!prepare(f, out, frames, n, w, h))
        return -1;
    fuse(f, out, frames, th1, th2);
    release(f);
    return 0;
}
