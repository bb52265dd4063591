// The scale space of the keypoint extractor: blur steps, the Gaussian stack,
// its differences and the gradient images.
#include "base/fast_approx.h"
#include "base/numeric.h"
#include "features/fast_atan2.h"
#include "features/keypoints.h"
#include "image/filters.h"

namespace {

// Computes the blur increments, builds the blurred layers from level 0, turns layers into
// differences and derives gradients from an image. The increments must exist before the stack is
// built, and the differences replace the blurred layers in place, so a blurred layer has to be
// read before that step.
constexpr double kBaseSigma = 1.2;
constexpr double kScaleRatio = 2.8; // blur grows by this over ten layers
constexpr int kDifferenceLevels = 10;

} // namespace

void sigma_table(float sigma[kSigmaSteps])
{
    const double k = math_pow(kScaleRatio, 0.1);
    for (int i = 0; i < kSigmaSteps; ++i) {
        // Variances of successive Gaussian blurs add up, so going from blur e to e * k takes a
        // step of sqrt((e * k)^2 - e^2). For i = 0 that is sqrt(1.769 - 1.44), about 0.574.
        const double e = kBaseSigma * math_pow(k, i);
        const auto f = static_cast<float>((e * k) * (e * k) - e * e);
        sigma[i] = f * fast_inverse_sqrt(f);
    }
}

void buildGaussianPyramidEx(ScaleSpaceLevel levels[kScaleSpaceLevels], const float sigma[kSigmaSteps])
{
    for (int i = 1; i < kScaleSpaceLevels; ++i)
        vx_gaussFilter_f32c1(levels[i - 1].data, levels[i].height, levels[i].width, levels[i].data, sigma[i - 1], 0,
                             BORDER_REFLECT_101);
}

void difference_images(ScaleSpaceLevel levels[kScaleSpaceLevels])
{
    // Ascending order matters: level i + 1 must still be a blurred layer when level i is
    // overwritten.
    for (int i = 0; i < kDifferenceLevels; ++i) {
        const int32_t n = levels[i].width * levels[i].height;
        float* lower = levels[i].data;
        const float* upper = levels[i + 1].data;
        for (int32_t p = 0; p < n; ++p)
            lower[p] = upper[p] - lower[p];
    }
}

void gradient_images(const float* image, int32_t w, int32_t h, float* magnitude, float* orientation)
{
    // The outermost rows and columns lack a neighbour and are not written; they keep what the
    // buffers held.
    for (int32_t r = 1; r < h - 1; ++r) {
        for (int32_t c = 1; c < w - 1; ++c) {
            const int32_t p = r * w + c;
            const float dx = image[p + 1] - image[p - 1];
            const float dy = image[p - w] - image[p + w]; // upward positive
            magnitude[p] = fast_sqrt(dx * dx + dy * dy);
            orientation[p] = fast_atan2_deg(dy, dx) * 0.1f;
        }
    }
}
