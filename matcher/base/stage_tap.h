// Stage taps: one optional observer that sees the output of every named
// stage of the image gate, the preprocessing and feature extraction (and of
// any other pipeline that taps its stages), in the order the stages run.
//
// The observer is for tests and tools: it is set through stage_tap_set, an
// internal call that no exported entry reaches, so the shipped library runs
// with none. Without an observer a tap costs one pointer test and nothing
// else: taps never allocate, copy or compute for the observer's sake.
//
// A stage hands over a small tagged record that points at its own buffer.
// The observer may read it, never write it, and must not keep the pointer
// or call back into the library: the buffer belongs to the stage and may be
// a work buffer released right after the tap. The observer runs on the
// caller's thread inside the call being observed; like every setting of the
// algorithm, the observer is process-global and the caller serialises calls.
//
// Stage names are "<pipeline>.<stage>", static texts, for example
// "judge.expanded" or "keypoints.candidates"; a stage that runs several
// times in one call (the denoise of each frame) taps once per run. The
// stages of a touch and their order are listed, with the hashes of their
// outputs, in tests/matcher/golden/stage_hashes.txt. The record types a
// stage may hand over as STAGE_RECORDS hold no pointer and no padding, so
// that their bytes are the same on every run and build.
#pragma once

#include <cstddef>
#include <cstdint>

// What the bytes of a stage are. Every kind is `width` x `height` elements
// of one size (stage_element_bytes), rows back to back.
enum stage_kind : int32_t {
    STAGE_IMAGE_U8 = 1, // image pixels, row-major, stride = width
    STAGE_IMAGE_S16 = 2,
    STAGE_IMAGE_U16 = 3,
    STAGE_IMAGE_S32 = 4,
    STAGE_IMAGE_F32 = 5,
    STAGE_VALUES = 6,  // 32-bit signed values (scores, counts, results), height 1
    STAGE_FLOATS = 7,  // single-precision values that are not an image: a descriptor per row
    STAGE_BYTES = 8,   // bytes that are not an image: packed bit masks, cell flags
    STAGE_RECORDS = 9, // `height` records of `width` bytes, of the record type the stage documents
};

struct stage_output {
    const char* name; // "<pipeline>.<stage>", static
    stage_kind kind;
    int32_t width;  // elements per row (STAGE_RECORDS: bytes per record)
    int32_t height; // rows (STAGE_RECORDS: records)
    const void* data;
    uint32_t bytes; // width x height x stage_element_bytes(kind)
};

// Called after each tapped stage with its output; `context` is the one
// given to stage_tap_set.
typedef void (*stage_observer_fn)(void* context, const stage_output* stage);

struct stage_tap_state {
    stage_observer_fn observe; // null: no observer (the default)
    void* context;
};
extern stage_tap_state g_stage_tap;

// Installs the observer (null removes it). alg_state_reset removes it too.
void stage_tap_set(stage_observer_fn observe, void* context);

// Bytes of one element of a kind; 0 for a kind this build does not know.
int32_t stage_element_bytes(stage_kind kind);
// True when an image kind (a picture of width x height pixels).
bool stage_is_image(stage_kind kind);
// Short name of a kind: "u8", "s16", "u16", "s32", "f32", "values",
// "floats", "bytes", "records"; "?" for a kind this build does not know.
const char* stage_kind_name(stage_kind kind);

// Builds the record and calls the observer; only reached through the taps.
void stage_tap_emit(const char* name, stage_kind kind, int32_t width, int32_t height, const void* data);

// For a stage that must prepare its output before tapping it (pack a list,
// gather a few values): prepare only when this is true.
inline bool stage_tap_on(void) { return g_stage_tap.observe != nullptr; }

// The taps: after a stage, with its name, its kind, its dimensions and its
// buffer. A negative dimension is handed over as 0.
inline void stage_tap(const char* name, stage_kind kind, int32_t width, int32_t height, const void* data)
{
    if (g_stage_tap.observe)
        stage_tap_emit(name, kind, width, height, data);
}
inline void stage_tap_image_u8(const char* name, const uint8_t* image, int32_t width, int32_t height)
{
    if (g_stage_tap.observe)
        stage_tap_emit(name, STAGE_IMAGE_U8, width, height, image);
}
inline void stage_tap_values(const char* name, const int32_t* values, int32_t count)
{
    if (g_stage_tap.observe)
        stage_tap_emit(name, STAGE_VALUES, count, 1, values);
}
// `count` records of type T, which must hold no padding and no pointer (the
// caller states it with a static_assert on the record's size).
template <typename T> inline void stage_tap_records(const char* name, const T* records, int32_t count)
{
    if (g_stage_tap.observe)
        stage_tap_emit(name, STAGE_RECORDS, static_cast<int32_t>(sizeof(T)), count, records);
}
