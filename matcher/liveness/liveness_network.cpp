// The shared five-stage network of liveness models A, B and C.
//
// Each stage turns C_in planes of R x Q into C_out planes: per output channel
// a 3x3 convolution over all input planes, batch normalisation (A and B), a
// rectifier and, in stages 1 to 4, 2x2 max pooling. The work buffer holds the
// prepared input, then per stage a convolution plane, a normalised plane, a
// rectified plane and the stage's output planes; the plan is computed first
// and checked against the buffer before anything is written.
//
// The bordered copy and scratch plane of the convolutions are allocated once
// per run (not once per plane) and give the same results.
#include "liveness/liveness_network.h"

#include <cstdlib>
#include <cstring>

#include "base/alg_log.h"
#include "liveness/liveness_layers.h"

namespace {

constexpr int kStages = 5;
constexpr int kKernel = 3;
constexpr int32_t kStageInputs[kStages] = {1, 8, 16, 32, 64};

struct stage_plan {
    int32_t c_in, c_out;
    int32_t rows, cols;           // input plane size
    int32_t out_rows, out_cols;   // output plane size
    size_t in, conv, norm, rect, out; // float offsets in the work buffer
};

struct net_plan {
    stage_plan stages[kStages];
    size_t dense_in;
    size_t classes;
    size_t probabilities;
    size_t total; // floats the plan uses
};

int32_t stage_outputs(const liveness_net_spec* spec, int s)
{
    return s + 1 < kStages ? kStageInputs[s + 1] : spec->stage5_channels;
}

// Offsets of every region; returns false for sizes the network cannot take.
bool plan_network(const liveness_net_spec* spec, int32_t rows, int32_t cols, net_plan* plan)
{
    bool compact = spec->work_bytes == 0;
    size_t cursor = static_cast<size_t>(rows) * cols; // the prepared input at offset 0
    size_t in = 0;
    for (int s = 0; s < kStages; ++s) {
        stage_plan& p = plan->stages[s];
        bool pool = s + 1 < kStages;
        p.c_in = kStageInputs[s];
        p.c_out = stage_outputs(spec, s);
        p.rows = rows;
        p.cols = cols;
        p.out_rows = pool ? rows / 2 : rows;
        p.out_cols = pool ? cols / 2 : cols;
        size_t n = static_cast<size_t>(rows) * cols;
        p.in = in;
        p.conv = cursor;
        cursor += n;
        p.norm = p.conv;
        if (spec->batch_norm) {
            p.norm = cursor;
            cursor += n;
        }
        p.rect = cursor; // stage 5 rectifies straight into its output planes
        if (pool)
            cursor += n;
        p.out = cursor;
        size_t out_floats = static_cast<size_t>(p.c_out) * p.out_rows * p.out_cols;
        cursor += out_floats;
        if (cursor > plan->total)
            plan->total = cursor;
        if (compact && pool) { // outputs move to the start and become the next input
            in = 0;
            cursor = out_floats;
        } else {
            in = p.out;
        }
        rows = p.out_rows;
        cols = p.out_cols;
    }
    if (rows < 1 || cols < 1)
        return false;
    int64_t dense = static_cast<int64_t>(spec->stage5_channels) * rows * cols;
    if (dense != spec->dense_inputs)
        return false;
    plan->dense_in = plan->stages[kStages - 1].out;
    plan->classes = cursor;
    plan->probabilities = cursor + static_cast<size_t>(spec->classes);
    cursor = plan->probabilities + static_cast<size_t>(spec->classes);
    if (cursor > plan->total)
        plan->total = cursor;
    return true;
}

size_t work_floats(const liveness_net_spec* spec, int32_t rows, int32_t cols)
{
    return spec->work_bytes ? spec->work_bytes / sizeof(float) : 5 * static_cast<size_t>(rows) * cols;
}

// Parameter walk: [mean image], [batch normalisation of stages 1..5],
// weights and bias of stages 1..5, dense weights and bias.
struct net_params {
    const float* mean;
    const float* norm[kStages]; // beta, gamma, mean, variance; C_out each
    const float* weights[kStages];
    const float* bias[kStages];
    const float* dense_weights;
    const float* dense_bias;
};

net_params split_params(const liveness_net_spec* spec, const float* p, int32_t plane_values)
{
    net_params np{};
    if (spec->preparation == LIVENESS_SUBTRACT_MEAN) {
        np.mean = p;
        p += plane_values;
    }
    if (spec->batch_norm) {
        for (int s = 0; s < kStages; ++s) {
            np.norm[s] = p;
            p += 4 * stage_outputs(spec, s);
        }
    }
    for (int s = 0; s < kStages; ++s) {
        int32_t c_out = stage_outputs(spec, s);
        np.weights[s] = p;
        p += c_out * kStageInputs[s] * kKernel * kKernel;
        np.bias[s] = p;
        p += c_out;
    }
    np.dense_weights = p;
    np.dense_bias = p + spec->classes * spec->dense_inputs;
    return np;
}

void run_stage(const liveness_net_spec* spec, const net_params* np, int s, const stage_plan* p, float* work,
               float* plane, float* bordered)
{
    int32_t n = p->rows * p->cols;
    int32_t n_out = p->out_rows * p->out_cols;
    const float* in = work + p->in;
    float* conv = work + p->conv;
    float* norm = work + p->norm;
    bool pool = s + 1 < kStages;
    // The border of the copy stays zero for the whole stage.
    std::memset(bordered, 0, sizeof(float) * static_cast<size_t>((p->rows + 2) * (p->cols + 2)));
    for (int32_t o = 0; o < p->c_out; ++o) {
        const float* w = np->weights[s] + o * p->c_in * kKernel * kKernel;
        liveness_conv_layer_bordered(in, w, np->bias[s][o], kKernel, p->c_in, conv, p->rows, p->cols, plane,
                                     bordered);
        if (spec->batch_norm) {
            const float* bn = np->norm[s];
            int32_t c = p->c_out;
            liveness_batch_norm(conv, static_cast<int16_t>(p->rows), static_cast<int16_t>(p->cols), norm, bn[o],
                                bn[c + o], kLivenessEpsilon, bn[2 * c + o], bn[3 * c + o]);
        }
        if (pool) {
            float* rect = work + p->rect;
            liveness_relu(norm, rect, n);
            liveness_max_pool2(rect, static_cast<int16_t>(p->rows), static_cast<int16_t>(p->cols),
                               work + p->out + static_cast<size_t>(o) * n_out);
        } else {
            liveness_relu(norm, work + p->out + static_cast<size_t>(o) * n_out, n);
        }
    }
    bool compact = spec->work_bytes == 0;
    if (compact && pool)
        std::memmove(work, work + p->out, sizeof(float) * static_cast<size_t>(p->c_out) * n_out);
}

} // namespace

int32_t liveness_score_of(float p0) { return static_cast<int32_t>(p0 * 65536.0f); }

int32_t liveness_net_run(const liveness_net_spec* spec, const float* params, const float* plane, int16_t rows,
                         int16_t cols, int32_t* score, float* probabilities)
{
    if (!spec || !params || !plane || !score || rows < 1 || cols < 1)
        return -1;
    if (spec->rows && (rows != spec->rows || cols != spec->cols))
        return -1;
    net_plan plan{};
    if (!plan_network(spec, rows, cols, &plan) || plan.total > work_floats(spec, rows, cols))
        return -1;

    int32_t result = -2;
    size_t n = static_cast<size_t>(rows) * cols;
    float* work = static_cast<float*>(std::malloc(sizeof(float) * work_floats(spec, rows, cols)));
    // One convolution scratch plane and one bordered copy, sized for stage 1.
    float* scratch = static_cast<float*>(std::malloc(sizeof(float) * (n + static_cast<size_t>(rows + 2) * (cols + 2))));
    if (!work || !scratch) {
        if (!work && spec->buffer_failure_text)
            alg_log("%s", spec->buffer_failure_text);
        goto exit;
    }
    {
        net_params np = split_params(spec, params, rows * cols);
        if (spec->preparation == LIVENESS_SUBTRACT_MEAN)
            liveness_subtract_image(plane, np.mean, rows * cols, work);
        else
            liveness_scale_input(plane, rows, cols, work);
        for (int s = 0; s < kStages; ++s)
            run_stage(spec, &np, s, &plan.stages[s], work, scratch, scratch + n);

        float* classes = work + plan.classes;
        float* p = work + plan.probabilities;
        liveness_dense(work + plan.dense_in, spec->dense_inputs, np.dense_weights, np.dense_bias, spec->classes,
                       classes);
        spec->softmax(classes, spec->classes, p);
        if (probabilities)
            std::memcpy(probabilities, p, sizeof(float) * static_cast<size_t>(spec->classes));
        *score = liveness_score_of(p[0]);
        result = 0;
    }
exit:
    std::free(scratch);
    std::free(work);
    return result;
}
