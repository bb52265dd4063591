// All process-global state of the algorithm, in one record.
//
// The algorithm is not re-entrant: one matcher record per process drives it
// and its callers serialise every call. algInit and vx_fpalg_init set this
// state up, vx_set_parameter and the identification steps change it, and
// algDeInit frees its buffers. Tests call alg_state_reset between cases.
// The memory pool keeps its part in a record of its own (vx_memory.h): the
// pool sits below everything else and sees nothing of this record.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/far_tables.h"
#include "base/fp_algo_param.h"
#include "base/vector.h"
#include "matcher/DllVxMatcher.h"

struct fp_feature;
struct fpObject;

// Allocation from the general-purpose heap (zeroed when `zero` is set); the
// algorithm state's buffers are freed with free().
typedef void* (*alg_heap_alloc_fn)(size_t bytes, int zero);
// A millisecond clock in place of the performance counter (tests step it).
typedef int64_t (*alg_clock_fn)(void);

// What a learning identification hands to the template update that follows
// it: pool blocks, all null when nothing is held.
struct identify_handover {
    const fpObject* object; // the finger object the identification learned for
    vector* records;        // match records (transform, component, matched id)
    int32_t* next;          // the graph's next and distance matrices, (capacity + 1)^2
    int32_t* distance;
    int32_t last_component; // the last component at which a match was recorded, -1 before any
};

// The identify policy's input record, filled by IdentifyImage.
struct cl_input {
    uint64_t enroll_finished_ms; // time of the last finished enrollment, 0 until one finished
    int32_t retry;               // 0 for the first attempt of a press
    int32_t matched;
    int32_t learn;
    int32_t score;
    int32_t coverage;
    int32_t flags; // g_dy_fast: the components enabled
};

// The identify policy's history.
struct identify_policy_state {
    // Weak-template mode.
    int32_t wtm;
    int32_t press_counter;
    int64_t press_ring[10];
    int64_t press_time;
    int64_t wtm_trigger; // 0 = never
    // The current press's attempts, slot = retry modulo 4.
    int32_t matched_window[4];
    int32_t learn_window[4];
    int32_t rr_counter;
    int32_t rr_ring[15];
    int32_t rr_flag;
    int32_t ar_counter50, ar_counter40, ar_counter20;
    int32_t ar_ring50[50], ar_ring40[40], ar_ring20[20];
    int32_t ar;
    int32_t force_flag, force_armed, force_holdoff;
    int32_t fa_counter;
    int32_t fa_ring[60];
    int32_t fa_result;
    int32_t ae_counter;
    int32_t ae_ring[15];
    int32_t ae_flag;
    int32_t fail_counter;
    int32_t low_coverage_counter;
};

struct AlgState {
    // ---- Interface state, set by algInit ----------------------------------------
    // The parameters as taken over; the fields algInit does not read hold the
    // fixed values it uses instead, g_template_num its effective value.
    alg_param param{};
    int32_t skin_threshold = 0;
    int32_t artificial_threshold = 0;
    int32_t g_segment = 0;
    int32_t g_water_finger_detect = 0;
    int32_t g_enroll_artificial_enable = 0;
    int32_t g_update_disable = 0; // g_check_samearea_OnOff >> 2
    // Threshold words from which each identification derives its own.
    uint8_t base_identify_threshold[4]{};
    uint8_t base_update_threshold[4]{};
    int32_t expand_rows = 0; // expanded image size by alg_select
    int32_t expand_cols = 0;
    fp_algo_param algo_param{};
    uint32_t version_word = 0; // read by getIalgorithmVersion

    // Buffers of the general-purpose heap, owned here, taken through
    // alg_heap_alloc. A test may put an allocator that fails in `heap_alloc`.
    alg_heap_alloc_fn heap_alloc = nullptr; // null: malloc / calloc
    uint8_t* pool_buffer = nullptr; // the memory pool's buffer; null while no pool exists
    int32_t pool_buffer_size = 0;
    uint8_t* image_mask = nullptr;     // expand_rows x expand_cols
    uint8_t* expanded_image = nullptr; // expand_rows x expand_cols
    uint8_t* g_out_detail_common = nullptr; // 128 bytes
    uint8_t* g_out_detail_enroll = nullptr; // 36 bytes
    uint8_t* g_out_detail_auth = nullptr;   // 44 bytes
    int32_t* index_register = nullptr;      // g_template_num entries
    int32_t last_quality = 0;  // of the last imageQualityJudge
    int32_t last_coverage = 0;
    alg_clock_fn clock_ms = nullptr; // null: the performance counter

    // ---- Enrollment and identification of the interface ----------------------
    int32_t enroll_flag = 0;
    int32_t enroll_index = 0;
    int32_t same_area_total = 0;
    int32_t same_area_run = 0;
    int32_t successive_rejects = 0;
    int32_t total_rejects = 0;
    int32_t skin_score = 65536; // no skin model has run
    // The probe of the current sample (a pool record); kept past
    // IdentifyImage only while its update is pending.
    fp_feature* probe_feature = nullptr;
    int32_t press_count = 0;
    int32_t retry_count = 0;
    int64_t last_identify_ms = 0;
    int32_t last_candidate_count = 0;
    int32_t last_matched_index = 0;
    int32_t policy_mode = 0;
    int32_t g_update_flag = 0;
    cl_input policy_input{};
    identify_policy_state policy{};
    identify_handover handover{nullptr, nullptr, nullptr, nullptr, -1};

    // ---- Algorithm API settings (vx_*) -------------------------------------------
    int32_t g_verify_th = 30;  // percent
    int32_t g_update_th = 20;  // percent
    int32_t g_stage0_th = 90;
    int32_t g_stage1_th = 96;
    int32_t g_stage2_th = 100;
    int32_t g_max_sub_template_number = 60;
    int32_t multitemplate_size = 600000;
    int32_t g_td = 0;
    uint8_t g_rety = 0;
    int32_t g_feature_adj = 0;
    int32_t mask_zone_shift_detect = 0; // MaskZoneShiftDetect value
    int32_t g_enroll_verify_flag = 0;
    int32_t expanded_height = 0; // as given to vx_fpalg_init
    int32_t expanded_width = 0;
    int32_t ic_type = 0;
    uint8_t mask_length = 0;        // bytes used of each mask slot of a sub_template
    uint32_t expand_image_size = 0; // bytes of the expanded image
    uint8_t g_save_rotate_enable = 0;
    uint8_t g_path3_check_enable = 0;
    int32_t g_water_flag = 0;
    int32_t watsum = 0;
    int32_t watercnt = 5;
    int32_t g_water_threshold = 20;
    // Save-rotate cycle of the match decision (ic_type 1): while a path-200
    // call of a steeply rotated pair holds g_stage1_th at 75, g_rotate_lowered
    // is 1 and g_saved_stage1_th keeps the value to restore at the start of
    // the next decision. An accept in that state sets g_save_rotate_succ_flag,
    // which the template update reads and clears.
    int32_t g_rotate_lowered = 0;
    int32_t g_saved_stage1_th = 0;
    int32_t g_save_rotate_succ_flag = 0;
    // Set by the component match before each comparison when
    // g_save_rotate_enable is set: the enrolled sub-template compared and the
    // number of sub-templates of the finger.
    int32_t g_matched_sub_id = 0;
    int32_t g_sub_tmp_total_cnt = 0;
    // Written by the pair match and read by nothing that decides: each
    // decision path stores its own id into its slot just before its
    // dispatcher call (slot order: paths 1, 2, 3, 4, 5, 6, 21, 22, 200; 0
    // before first use), and the code of the false-accept check last run.
    int32_t g_path_ids[9]{};
    int32_t g_far_stage_code = 0;
    int32_t finger_template_size_up_limit = 0; // of the last finger object constructed
    bool version_logged = false;
    // Two identical banks of five rows that turn a short code held in some bits
    // of the index into an 8-bit pattern.
    uint8_t mask_expand_table[2][5][256]{};
    // The same patterns laid out as the auxiliary descriptor's bytes: entry v
    // of bank b holds, at bits 8 x row, row `row`'s pattern for validity byte
    // v (the coarse pairing's descriptor cost masks five bytes at once).
    uint64_t aux_mask_words[2][256]{};
    FarTableSlot far_tables[kFarTableSlots]{};
};

extern AlgState g_alg;

// Heap memory for the algorithm state's buffers; null when none is left.
void* alg_heap_alloc(size_t bytes, int zero);
// Frees the heap buffers of the algorithm state (the pool's buffer included)
// and forgets the pool laid over it.
void alg_state_free_buffers(void);
// Frees everything and returns every field to its initial value; removes
// the stage observer (base/stage_tap.h).
void alg_state_reset(void);
