// The finger object's registration, identification and update operations
// (its _fingerRegister, _fingerIdentify and _fingerIdentify_update slots),
// and the hand-over of a learning identification to its update.
#pragma once

#include <cstdint>

#include "base/finger_object.h"

// Results of _fingerRegister.
enum : int32_t {
    REGISTER_STORED = 1,       // stored (or an inner step failed: see the log)
    REGISTER_SAME_AREA = 100,  // stored, but it lies on an area already enrolled
    REGISTER_SCATTERED = 101,  // as 1, and the store holds 6 or more components none of which it matched
    REGISTER_FIRST = 102,      // the first view: a component of its own
    REGISTER_FULL = 103,       // the store is full (after this view, or already: then nothing is stored)
    REGISTER_FAILED = 3,       // no memory for the match records, or no component match in this build
};

// Adds the probe to the store during enrollment. `ratio` is the same-area
// share: a view that some enrolled view's frame covers beyond it counts as
// the same area. flag 1 compares with every view stored before, otherwise
// only with the last one.
int32_t _fingerRegister(fpObject* object, fp_feature* probe, float ratio, int32_t flag);

// Identifies the probe against the store component by component: 0 (score
// and learn written), 3 on failure. mode -1: during enrollment (nothing is
// learned); -2: releases the hand-over; otherwise the retry count. With
// learn 1 the hand-over is held for _fingerIdentify_update on this object.
int32_t _fingerIdentify(int32_t mode, int32_t press_count, fpObject* object, fp_feature* probe, int32_t* learn,
                        int32_t* score);

// What _fingerIdentify_update did with the probe (*updated).
enum : int32_t {
    UPDATE_NOT_LEARNED = 0, // not learned (a full store may still have taken the dropped view's edges)
    UPDATE_LEARNED = 1,     // the probe is a view of the store now
    UPDATE_FAILED = -3,     // it ran out of memory: the store is exactly as it was before the call
};

// Learns the probe of the learning identification just made on this object
// into the store; *updated tells what happened (above). Returns the score
// of the components scanned here. Without such an identification (no
// hand-over, or one made for another object) nothing happens: updated
// UPDATE_NOT_LEARNED, score 0.
int32_t _fingerIdentify_update(int32_t mode, int32_t press_count, fpObject* object, fp_feature* probe,
                               int32_t* updated);

// True while a learning identification of `object` waits for its update.
bool identify_handover_pending(const fpObject* object);
// Releases the hand-over, if any.
void identify_handover_release(void);
