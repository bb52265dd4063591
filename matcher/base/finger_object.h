// The finger object: the algorithm's template of one finger, a store of
// sub-templates organised as a graph of views, and its table of operations.
// Objects, stores and images are pool blocks. These are the records; the
// operations that build, fill and release them are in engine/finger_object_ops.h.
#pragma once

#include <cstdint>

#include "base/feature_records.h"
#include "base/vector.h"

struct MatchFeatureVector;
struct fpObject;

// The algorithm core's image: one channel of `bits` bits per sample, rows back
// to back (stride = width).
struct ImgData {
    int32_t height;
    int32_t width;
    int32_t channels;
    int32_t bits;
    uint8_t* data; // height x width x channels x bits / 8 bytes, zeroed at creation
};

// One connected component of the sub-template graph.
constexpr int kPathCapacity = 81;
struct tpl_path {
    uint8_t ids[kPathCapacity];
    uint8_t count; // ids in use
};
static_assert(sizeof(tpl_path) == 82);

// An edge of the graph: the transform found when id_a was matched against
// id_b (3 x 3, row-major, third row 0 0 1, mapping a probe point x = column,
// y = row into the enrolled view); used in both directions.
struct tpl_edge {
    float transform[9];
    uint8_t id_a;
    uint8_t id_b;
};
static_assert(sizeof(tpl_edge) == 40);

// The template store (log name "ft").
struct tempInfo {
    sub_template* sub_templates; // capacity + 1 slots; slot i holds id i
    vector* components;          // of tpl_path (log name "cc")
    vector* edges;               // of tpl_edge
    int32_t count;               // sub-templates stored: ids 0 .. count - 1
    int32_t expanded_height;     // as given to vx_fpalg_init
    int32_t expanded_width;
    int32_t reserved;            // 0; kept in the stored template's trailer
};

// The operations of a finger object: a record of function pointers filled
// by init_fpObject with designated initialisers. The algorithm API calls
// them through the object, with the object as argument where they take one,
// only while the pool the object lives in is set up, and one call at a time
// (the library's callers serialise every call). Arguments stay the caller's
// unless a slot says otherwise. A slot marked "null in this build" is not
// part of the library yet and must be tested before it is called; the
// others are always filled (a test pins which).
typedef int32_t (*connect_match_fn)(sub_template* probe, fpObject* object, int32_t component, ImgData* binary,
                                    int32_t max_pairs, int32_t* matched_id, float* ratio, float* transform,
                                    int32_t unused0, void* unused1, ImgData* source, void* unused2, float* unused3,
                                    void* passed_on);
typedef int32_t (*feature_match_fn)(sub_template* probe, sub_template* enrolled, fpObject* unused, ImgData* binary,
                                    int32_t max_pairs, int32_t* num_re, float* transform, int32_t t, float* score,
                                    ImgData* source, int32_t unused1, MatchFeatureVector* record);
typedef int32_t (*get_feature_fn)(ImgData* image, fp_feature* feature, uint8_t* finger_mask,
                                  uint32_t* foreground_count);
typedef void (*feature_release_fn)(fp_feature* feature);
typedef int32_t (*finger_register_fn)(fpObject* object, fp_feature* probe, float ratio, int32_t flag);
typedef int32_t (*finger_identify_fn)(int32_t mode, int32_t press_count, fpObject* object, fp_feature* probe,
                                      int32_t* learn, int32_t* score);
typedef int32_t (*finger_identify_update_fn)(int32_t mode, int32_t press_count, fpObject* object,
                                             fp_feature* probe, int32_t* updated);
typedef void (*empty_slot_fn)(void);
typedef int32_t (*temp_destroy_fn)(fpObject* object);

struct fpObject {
    tempInfo* temp_info;        // the template store; owned
    ImgData* image;             // optional image owned by the object; null after construction
    int32_t max_sub_templates;  // g_max_sub_template_number at construction
    float verify_threshold;     // g_verify_th / 100 at construction
    float update_threshold;     // g_update_th / 100 at construction
    // Matches a probe against the views of one component of this object's
    // store; the matched id, ratio and transform go to the outputs. Returns
    // the decision (0 reject, 1 strong, 2 weak accept; 3 failure). Always
    // filled.
    connect_match_fn connect_match_ml;
    // Matches a probe sub-template against one enrolled sub-template and
    // fills the caller's match record; returns the pair's decision (0, 1 or
    // 2; every failure is 0). Always filled.
    feature_match_fn feature_match_80x64_ml;
    // The feature step of one image (mask 0 or 1 per pixel) into the caller's
    // feature record, whose two images it creates when missing; they then
    // belong to the record until feature_release. 0; 3 for lack of memory;
    // another non-zero code of a failed inner step. Always filled.
    get_feature_fn _getFeature;
    // Releases the two images of a feature record and clears its point
    // count; the record itself stays the caller's. Always filled.
    feature_release_fn feature_release;
    // Adds a probe's features to the store during enrollment
    // (engine/finger_operations.h). Always filled.
    finger_register_fn _fingerRegister;
    // Identifies a probe against the store; writes learn and score. Always
    // filled.
    finger_identify_fn _fingerIdentify;
    // Learns a matched probe into the store; writes whether it changed.
    // Always filled.
    finger_identify_update_fn _fingerIdentify_update;
    // Does nothing. Always filled.
    empty_slot_fn _emptySlot;
    // Releases the store and the object's image, not the record itself
    // (vx_delete_template frees that): 1, or 0 when the object had no store.
    // Always filled.
    temp_destroy_fn _tempDestroy;
    // The pool generation the object was made in (vx_memory_generation): an
    // object of a torn-down pool is refused by the entries that take one.
    uint32_t pool_generation;
};

// Largest capacity: sub-template ids are 8-bit, slots 0 .. capacity.
constexpr int32_t kMaxSubTemplateCapacity = 255;
