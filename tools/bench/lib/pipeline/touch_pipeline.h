// The road of one touch through the matcher library, stage by stage, as the
// sample gate and the identification path take it: the frames denoised and
// fused, line removal, the quality judge, the anti-spoof score, wet
// detection on the judge's expanded image and finger mask, the conditioned
// image, feature extraction. Tools and tests drive it to see every stage
// through the stage taps (base/stage_tap.h) and to pin their outputs.
//
// The matcher record's frame choice among unfused frames is not followed
// here: when the frames are not fused, frame 0 (denoised) goes on (the
// identification front end chooses as the record does).
#pragma once

#include <cstdint>

#include "base/finger_object.h"

// The sensor of the road: 80 x 64 frames, alg_select 1, expanded 84 x 68.
constexpr int32_t kTouchRows = 80;
constexpr int32_t kTouchCols = 64;

// What each step returned.
struct touch_result {
    int32_t fusion;      // Multi_Frame_Average (kNoFusion for a single frame)
    int32_t remove_line; // RemoveLine
    int32_t judge;       // imageQualityJudge: verdict, or a negative failure
    int32_t quality;
    int32_t coverage;
    int32_t spoof_score; // anti_spoof_cnn, class-0 probability x 65536
    int32_t wet;         // vx_wet_finger_detect
    int32_t preprocess;  // vx_image_preprocess_1
    int32_t extract;     // vx_extract_feature
    fp_feature* feature; // pool record, or null; release with vx_delete_feature
};
constexpr int32_t kNoFusion = -100;

// Initialises the algorithm for the road's sensor (algInit, alg_select 1,
// the matcher record's default parameters) with a memory pool of
// `pool_mib` MiB. 0, or algInit's failure.
int32_t touch_pipeline_init(int32_t pool_mib);
// The same for another sensor geometry (alg_select 2: 64 x 64 frames,
// expanded 68 x 68); the road itself runs on alg_select 1 only.
int32_t touch_pipeline_init_for(int32_t alg_select, int32_t pool_mib);

// Runs the road on `count` frames (1 to 5) of kTouchRows x kTouchCols bytes,
// back to back; frame 0 is overwritten with the gated image, as the gate
// writes it back into the sample. Every step runs whatever the verdicts
// before it, so that each stage shows its output. False when a step could
// not run at all (no memory, bad arguments); `out` holds what ran.
bool run_touch_pipeline(uint8_t* frames, int32_t count, touch_result* out);

// The road's three parts, for callers that take their own decisions between
// them (the identification front end refuses what the gate refuses and
// chooses among unfused frames).
// Each frame denoised, then fused: Multi_Frame_Average's result; frame 0
// takes the fused image when it is 0.
int32_t touch_fuse(uint8_t* frames, int32_t count);
// Line removal, the quality judge and the anti-spoof score on one frame.
void touch_gate(uint8_t* frame, touch_result* out);
// Wet detection, the conditioned image (into `conditioned`, expanded size)
// and extraction on the judge's expanded image and finger mask. False when
// there is no expanded image or a step could not run.
bool touch_extract(uint8_t* conditioned, touch_result* out);
