// Layer kernels of the anti-spoof network. The sums of every convolution are
// formed in one fixed order (bias or zero first, then the terms in increasing
// input channel, kernel row and kernel column), so the training tool's
// reference model reproduces them to the bit.
#include "liveness/cnn_layers.h"

#include <cstdint>
#include <cstring>

#include "base/numeric.h"
#include "base/processor_builds.h"

namespace {

// Nearest single-precision value to 1/6, as the hard activations use it.
constexpr float kSixth = 0.16666667f;

// The product is formed in intptr_t, so a channel index times a large stride does not overflow 32
// bits before it reaches the pointer.
float* plane(cnn_tensor t, int32_t c) { return t.data + static_cast<intptr_t>(c) * t.plane_stride; }

// (x k + 0.5) x between -3 and 3, in that order of operations.
float hard_swish_of(float x) { return x < -3.0f ? 0.0f : (x > 3.0f ? x : (x * kSixth + 0.5f) * x); }

// The slope meets both limits: x = -3 gives about 0, x = 0 gives 0.5 and x = 3 gives about 1. A
// NaN fails both comparisons and passes through the middle formula as NaN.
float hard_sigmoid_of(float x) { return x < -3.0f ? 0.0f : (x > 3.0f ? 1.0f : x * kSixth + 0.5f); }

// The height x width values of every plane, in place; plane tails untouched.
void apply_to_values(cnn_tensor t, float (*f)(float))
{
    // Height x width rather than plane_stride, so the padding after each plane is skipped.
    int32_t n = t.height * t.width;
    for (int32_t c = 0; c < t.channels; ++c) {
        float* x = plane(t, c);
        for (int32_t p = 0; p < n; ++p)
            x[p] = f(x[p]);
    }
}

// Gives the convolutions that accumulate with += their starting value, tails included. It
// overwrites the whole output before any input is read, so the output of those convolutions must
// not overlap their input.
void fill_planes_with_bias(cnn_tensor out, const float* bias)
{
    for (int32_t o = 0; o < out.channels; ++o) {
        float b = bias ? bias[o] : 0.0f;
        float* y = plane(out, o);
        for (int32_t p = 0; p < out.plane_stride; ++p)
            y[p] = b;
    }
}

// One 3x3 kernel per channel, with no mixing between channels. The output size drives the loops,
// so the input needs at least stride x (out.height - 1) + 3 rows, and likewise columns. With
// stride 2 and 17 output columns the last window starts at column 32 and needs a bordered width of
// 35.
void dwconv3x3(cnn_tensor in, cnn_tensor out, const float* weights, const float* bias, int32_t stride)
{
    for (int32_t c = 0; c < in.channels; ++c) {
        const float* k = weights + c * 9;
        const float* x = plane(in, c);
        float* y = plane(out, c);
        float b = bias ? bias[c] : 0.0f;
        for (int32_t r = 0; r < out.height; ++r) {
            for (int32_t col = 0; col < out.width; ++col) {
                const float* window = x + (stride * r) * in.width + stride * col;
                float sum = 0.0f;
                for (int32_t ky = 0; ky < 3; ++ky)
                    for (int32_t kx = 0; kx < 3; ++kx)
                        sum += k[ky * 3 + kx] * window[ky * in.width + kx];
                // Here the bias joins after the nine products, unlike the convolutions that start
                // from a plane filled with it; moving it would change the rounding.
                y[r * out.width + col] = b + sum;
            }
        }
    }
}

// Two output channels at a time share the walk over the bordered input.
void conv3x3(cnn_tensor in, cnn_tensor out, const float* weights, const float* bias, int32_t stride)
{
    // Must come first: every input channel below adds its share onto these planes.
    fill_planes_with_bias(out, bias);
    int32_t ci = in.channels;
    for (int32_t i = 0; i < ci; ++i) {
        const float* x = plane(in, i);
        for (int32_t o = 0; o < out.channels; o += 2) {
            bool pair = o + 1 < out.channels;
            // Kernels lie by output, then input, nine floats each: with 16 input channels, output
            // 2 and input 3 start at (2 x 16 + 3) x 9 = 315.
            const float* k0 = weights + (o * ci + i) * 9;
            // With an odd channel count the last output has no partner. k1 then repeats k0 so the
            // inner loop still reads valid weights, and the duplicate sum s1 is dropped.
            const float* k1 = pair ? weights + ((o + 1) * ci + i) * 9 : k0;
            float* y0 = plane(out, o);
            float* y1 = pair ? plane(out, o + 1) : nullptr;
            for (int32_t r = 0; r < out.height; ++r) {
                for (int32_t col = 0; col < out.width; ++col) {
                    const float* window = x + (stride * r) * in.width + stride * col;
                    // The nine products of one input channel are summed from zero and only then
                    // added to the output, so the rounding depends on this grouping.
                    float s0 = 0.0f;
                    float s1 = 0.0f;
                    for (int32_t ky = 0; ky < 3; ++ky) {
                        for (int32_t kx = 0; kx < 3; ++kx) {
                            float v = window[ky * in.width + kx];
                            s0 += k0[ky * 3 + kx] * v;
                            s1 += k1[ky * 3 + kx] * v;
                        }
                    }
                    y0[r * out.width + col] += s0;
                    if (pair)
                        y1[r * out.width + col] += s1;
                }
            }
        }
    }
}

// Forced inline so that the body is compiled inside each wrapper below with that wrapper's
// instruction set. As an ordinary shared function it would exist in one build only.
[[gnu::always_inline]] inline void conv1x1(cnn_tensor in, cnn_tensor out, const float* weights, const float* bias)
{
    fill_planes_with_bias(out, bias);
    int32_t ci = in.channels;
    // Taken from the output and used for the input planes too, so both maps must have the same
    // height and width.
    int32_t n = out.height * out.width;
    int32_t o = 0;
    // Ten output channels run as 0..3 and 4..7 here, leaving 8 and 9 to the single-channel loop.
    for (; o + 4 <= out.channels; o += 4) {
        float* y0 = plane(out, o);
        float* y1 = plane(out, o + 1);
        float* y2 = plane(out, o + 2);
        float* y3 = plane(out, o + 3);
        for (int32_t i = 0; i < ci; ++i) {
            const float* x = plane(in, i);
            float w0 = weights[o * ci + i];
            float w1 = weights[(o + 1) * ci + i];
            float w2 = weights[(o + 2) * ci + i];
            float w3 = weights[(o + 3) * ci + i];
            for (int32_t p = 0; p < n; ++p) {
                float v = x[p];
                y0[p] += w0 * v;
                y1[p] += w1 * v;
                y2[p] += w2 * v;
                y3[p] += w3 * v;
            }
        }
    }
    // Adds the same terms in the same order as the groups of four, so a channel's result does not
    // depend on which loop handles it.
    for (; o < out.channels; ++o) {
        float* y = plane(out, o);
        for (int32_t i = 0; i < ci; ++i) {
            const float* x = plane(in, i);
            float w = weights[o * ci + i];
            for (int32_t p = 0; p < n; ++p)
                y[p] += w * x[p];
        }
    }
}

void conv1x1_baseline(cnn_tensor in, cnn_tensor out, const float* weights, const float* bias)
{
    conv1x1(in, out, weights, bias);
}

// May run only on a processor with AVX; cnn_conv1x1 makes that choice.
PROCESSOR_TARGET("avx") void conv1x1_avx(cnn_tensor in, cnn_tensor out, const float* weights, const float* bias)
{
    conv1x1(in, out, weights, bias);
}

} // namespace

extern "C" {

// Adding 15 and clearing the low four bits rounds up: 33 becomes 48, while 48 stays 48.
int32_t cnn_align16(int32_t value) { return (value + 15) & ~15; }

// Rounds the byte address, not a float count, so the result can lie up to 15 bytes further on and
// the buffer needs that much slack.
float* cnn_align16_address(float* address)
{
    auto a = reinterpret_cast<uintptr_t>(address);
    return reinterpret_cast<float*>((a + 15) & ~static_cast<uintptr_t>(15));
}

// Tails are counted: 16 channels of 17 x 17 have a stride of 304, not 289, and take 4864 floats.
// The product is 32-bit, so the caller must keep maps small enough for it.
int32_t cnn_tensor_size(cnn_tensor t) { return t.channels * t.plane_stride; }

// With strides that are multiples of 16 floats, a tensor placed here keeps the 16-byte alignment
// of the one before it.
float* cnn_tensor_end(cnn_tensor t) { return t.data + cnn_tensor_size(t); }

// Four output channels at a time share each read of an input value; every
// output still adds its terms in increasing input channel order. In two
// builds (base/processor_builds.h): compiled for AVX the compiler works on
// eight values of a plane at once instead of four, each as before.
void cnn_conv1x1(cnn_tensor in, cnn_tensor out, const float* weights, const float* bias)
{
    (processor_build_avx() ? conv1x1_avx : conv1x1_baseline)(in, out, weights, bias);
}

void cnn_dwconv3x3_s1(cnn_tensor bordered, cnn_tensor out, const float* weights, const float* bias)
{
    dwconv3x3(bordered, out, weights, bias, 1);
}

void cnn_dwconv3x3_s2(cnn_tensor bordered, cnn_tensor out, const float* weights, const float* bias)
{
    dwconv3x3(bordered, out, weights, bias, 2);
}

void cnn_conv3x3_s1(cnn_tensor bordered, cnn_tensor out, const float* weights, const float* bias)
{
    conv3x3(bordered, out, weights, bias, 1);
}

void cnn_conv3x3_s2(cnn_tensor bordered, cnn_tensor out, const float* weights, const float* bias)
{
    conv3x3(bordered, out, weights, bias, 2);
}

// Writes the output strictly front to back through one pointer, so it must not overlap the input.
// A 16 x 16 plane with top = left = 1 in an 18 x 18 output gets a row of 18 fills, sixteen rows of
// 1 + 16 + 1, and another row of 18.
void cnn_pad_plane(const float* in, int32_t in_height, int32_t in_width, float* out, int32_t out_height,
                   int32_t out_width, int32_t top, int32_t left, float fill)
{
    float* z = out;
    for (int32_t r = 0; r < top; ++r)
        for (int32_t c = 0; c < out_width; ++c)
            *z++ = fill;
    for (int32_t r = 0; r < in_height; ++r) {
        // The column counter runs on through all three loops, so the right border is whatever
        // remains. out_width must be at least left + in_width, or the following rows would shift.
        int32_t c = 0;
        for (; c < left; ++c)
            *z++ = fill;
        for (int32_t x = 0; x < in_width; ++x, ++c)
            *z++ = in[r * in_width + x];
        for (; c < out_width; ++c)
            *z++ = fill;
    }
    for (int32_t r = top + in_height; r < out_height; ++r)
        for (int32_t c = 0; c < out_width; ++c)
            *z++ = fill;
}

void cnn_pad(cnn_tensor in, cnn_tensor out, int32_t top, int32_t left, float fill)
{
    for (int32_t c = 0; c < in.channels; ++c)
        cnn_pad_plane(plane(in, c), in.height, in.width, plane(out, c), out.height, out.width, top, left, fill);
}

// One flat pass over all planes, possible because changing the tails does no harm. A NaN fails the
// comparison and becomes 0.
void cnn_relu(cnn_tensor t)
{
    int32_t n = cnn_tensor_size(t);
    for (int32_t k = 0; k < n; ++k)
        t.data[k] = t.data[k] > 0.0f ? t.data[k] : 0.0f;
}

void cnn_hard_swish(cnn_tensor t) { apply_to_values(t, hard_swish_of); }

void cnn_hard_sigmoid(cnn_tensor t) { apply_to_values(t, hard_sigmoid_of); }

void cnn_global_pool(cnn_tensor in, cnn_tensor out)
{
    // All output planes are cleared before any input is read, so the two maps must not share data.
    // The clear also zeroes the padding behind each single value.
    for (int32_t c = 0; c < in.channels; ++c)
        std::memset(plane(out, c), 0, sizeof(float) * static_cast<size_t>(out.plane_stride));
    int32_t n = in.height * in.width;
    float count = static_cast<float>(n);
    for (int32_t c = 0; c < in.channels; ++c) {
        const float* x = plane(in, c);
        float sum = 0.0f;
        for (int32_t p = 0; p < n; ++p)
            sum += x[p];
        plane(out, c)[0] = sum / count;
    }
}

// Sharing data works because planes and pixels are visited in increasing order and each result
// lands at or before the window it came from, provided the output stride is no larger than the
// input's. A 5 x 5 plane gives 2 x 2, and its last row and column are never read.
void cnn_max_pool2x2(cnn_tensor in, cnn_tensor out)
{
    for (int32_t c = 0; c < out.channels; ++c) {
        const float* x = plane(in, c);
        float* z = plane(out, c);
        for (int32_t r = 0; r < out.height; ++r) {
            for (int32_t col = 0; col < out.width; ++col) {
                const float* a = x + (2 * r) * in.width + 2 * col;
                float top = a[0] > a[1] ? a[0] : a[1];
                float bottom = a[in.width] > a[in.width + 1] ? a[in.width] : a[in.width + 1];
                z[r * out.width + col] = top > bottom ? top : bottom;
            }
        }
    }
}

// The gate's planes hold one value each but still lie plane_stride apart, hence the lookup through
// plane().
void cnn_scale_channels(cnn_tensor t, cnn_tensor gate)
{
    int32_t n = t.height * t.width;
    for (int32_t c = 0; c < t.channels; ++c) {
        float g = plane(gate, c)[0];
        float* x = plane(t, c);
        for (int32_t p = 0; p < n; ++p)
            x[p] *= g;
    }
}

// Tails are added along with the values, so one loop suffices; this needs equal strides in both
// maps.
void cnn_add(cnn_tensor destination, cnn_tensor source)
{
    int32_t n = cnn_tensor_size(destination);
    for (int32_t k = 0; k < n; ++k)
        destination.data[k] += source.data[k];
}

// Closes the gaps between planes: 48 channels of 1 x 1 lie 16 floats apart in the map but become
// 48 consecutive floats.
void cnn_gather(cnn_tensor t, float* out)
{
    int32_t n = t.height * t.width;
    for (int32_t c = 0; c < t.channels; ++c) {
        const float* x = plane(t, c);
        for (int32_t p = 0; p < n; ++p)
            *out++ = x[p];
    }
}

// Subtracting the largest logit makes the top exponent 0, so its term is about 1 and large logits
// do not overflow. Logits 2 and 0 give terms of about 1 and 0.135, then probabilities of about
// 0.88 and 0.12. n must be at least 1.
void cnn_softmax(const float* logits, int32_t n, float* probabilities)
{
    float m = logits[0];
    for (int32_t i = 1; i < n; ++i)
        if (logits[i] > m)
            m = logits[i];
    for (int32_t i = 0; i < n; ++i) {
        // The difference is rounded in single precision before it is widened; subtracting in
        // double could change the last bits.
        float d = logits[i] - m;
        probabilities[i] = static_cast<float>(math_exp(static_cast<double>(d)));
    }
    float sum = 0.0f;
    for (int32_t i = 0; i < n; ++i)
        sum += probabilities[i];
    for (int32_t i = 0; i < n; ++i)
        probabilities[i] /= sum;
}

} // extern "C"
