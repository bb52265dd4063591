// The false-accept tables' records: the slots that vx_fpalg_init fills for
// the configured IC type (the catalog it fills them from is
// features/far_table_catalog.h).
//
// A table is int16 rows of 18 bounds, one per match feature, -1 meaning "no
// bound". A slot's row count is what the system calls len_reject_fa_<name>
// (for example len_reject_fa_ln0_1_tmode_0); a slot without a table has no
// rows and is never hit.
#pragma once

#include <cstdint>

constexpr int kFarColumns = 18;
typedef int16_t FarRow[kFarColumns];

struct FarTableSlot {
    const FarRow* rows; // null without a table
    int16_t count;      // len_reject_fa_<name>
};

// One slot per table name. "ln" numbers the decision situation, _1/_2 the
// incoming decision (strong/weak), tmode/umode the mode byte of g_td (1/0),
// _0 a reject table and _2 a demote table.
enum FarTableId {
    FAR_ln0_1_tmode_0,
    FAR_ln0_1_tmode_2,
    FAR_ln0_1_umode_0,
    FAR_ln0_1_umode_2, // a table under ic_type 2 only
    FAR_ln0_2_tmode_0,
    FAR_ln0_2_umode_0,
    FAR_ln1_1_tmode_0,
    FAR_ln1_1_tmode_2,
    FAR_ln1_1_umode_0,
    FAR_ln1_1_umode_2,
    FAR_ln1_2_tmode_0,
    FAR_ln1_2_umode_0,
    FAR_ln2_1_tmode_0,
    FAR_ln2_1_umode_0,
    FAR_ln2_2_tmode_0,
    FAR_ln2_2_umode_0,
    FAR_ln3_1_tmode_0,
    FAR_ln3_1_umode_0,
    FAR_ln3_2_umode_0,
    FAR_ln4_1_tmode_0,
    FAR_ln4_1_tmode_2,
    FAR_ln4_1_umode_0,
    FAR_ln4_1_umode_2, // a table under ic_type 1 only
    FAR_ln4_2_tmode_0,
    FAR_ln4_2_umode_0,
    FAR_ln5_1_tmode_0,
    FAR_ln5_1_tmode_2,
    FAR_ln5_1_umode_0,
    FAR_ln5_2_umode_0,
    FAR_ln6_2_tmode_0,
    FAR_ln7_2_tmode_0,
    FAR_Inlinenum5_coarse_Rematch,
    FAR_coarse_Rematch,
    kFarTableSlots
};
static_assert(kFarTableSlots == 33);
