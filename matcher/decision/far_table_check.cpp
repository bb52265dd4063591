// The false-accept table checks.
#include "decision/far_table_check.h"

#include "base/alg_state.h"
#include "base/far_tables.h"

namespace {

// Tests a match record against tables of bounds and rejects or demotes its decision when a row
// fits. check_far_tables extracts the features once, picks the reject and demote slots from the
// type and mode, and asks slot_hits about each. That runs IsFitFARCondition over the loaded table,
// where one row fits when far_bound_test holds in every column. The tables come from g_alg, so
// they must be loaded before a check can have an effect.
constexpr int16_t kNoBound = -1;
constexpr int32_t kNoUpperBound = 31000;
constexpr int8_t kNoTable = -1;

// The slots of a type: reject and demote table for each mode byte, and the
// one IC type under which a umode demote table is consulted (0: any).
struct FarTypeSlots {
    int8_t tmode_reject, tmode_demote;
    int8_t umode_reject, umode_demote;
    int8_t umode_demote_ic_type;
};

// Indexed directly by type, so the row order is part of the interface. The last two rows are read
// through tmode_reject alone.
constexpr FarTypeSlots kTypes[kFarTypeCount] = {
    {FAR_ln0_1_tmode_0, FAR_ln0_1_tmode_2, FAR_ln0_1_umode_0, FAR_ln0_1_umode_2, 2},
    {FAR_ln0_2_tmode_0, kNoTable, FAR_ln0_2_umode_0, kNoTable, 0},
    {FAR_ln1_1_tmode_0, FAR_ln1_1_tmode_2, FAR_ln1_1_umode_0, FAR_ln1_1_umode_2, 0},
    {FAR_ln1_2_tmode_0, kNoTable, FAR_ln1_2_umode_0, kNoTable, 0},
    {FAR_ln2_1_tmode_0, kNoTable, FAR_ln2_1_umode_0, kNoTable, 0},
    {FAR_ln2_2_tmode_0, kNoTable, FAR_ln2_2_umode_0, kNoTable, 0},
    {FAR_ln3_1_tmode_0, kNoTable, FAR_ln3_1_umode_0, kNoTable, 0},
    {kNoTable, kNoTable, FAR_ln3_2_umode_0, kNoTable, 0},
    {FAR_ln4_1_tmode_0, FAR_ln4_1_tmode_2, FAR_ln4_1_umode_0, FAR_ln4_1_umode_2, 1},
    {FAR_ln4_2_tmode_0, kNoTable, FAR_ln4_2_umode_0, kNoTable, 0},
    {FAR_ln5_1_tmode_0, FAR_ln5_1_tmode_2, FAR_ln5_1_umode_0, kNoTable, 0},
    {kNoTable, kNoTable, FAR_ln5_2_umode_0, kNoTable, 0},
    {FAR_ln6_2_tmode_0, kNoTable, kNoTable, kNoTable, 0},
    {FAR_ln7_2_tmode_0, kNoTable, kNoTable, kNoTable, 0},
    {FAR_Inlinenum5_coarse_Rematch, kNoTable, FAR_Inlinenum5_coarse_Rematch, kNoTable, 0},
    {FAR_coarse_Rematch, kNoTable, FAR_coarse_Rematch, kNoTable, 0},
};

bool is_lower_bound_column(uint32_t column)
{
    return column == 2 || column == 10 || column == 11 || column == 14 || column == 16;
}

bool slot_hits(int8_t slot, const int32_t features[kMatchFarFeatures])
{
    if (slot == kNoTable)
        return false;
    const FarTableSlot* table = &g_alg.far_tables[slot];
    // A slot whose table has no rows pointer counts as no hit, so the decision stays as it was.
    return table->rows && IsFitFARCondition(&table->rows[0][0], table->count, kFarColumns, features) == 1;
}

} // namespace

int32_t far_bound_test(int32_t value, int32_t bound, uint32_t column)
{
    if (column >= static_cast<uint32_t>(kFarColumns))
        return 1;
    // Lower-bound columns return before the kNoBound substitution, so a bound of -1 here is
    // compared literally as value >= -1.
    if (is_lower_bound_column(column))
        return value >= bound;
    if (bound == kNoBound)
        bound = kNoUpperBound;
    // Column 3 is strict: a value of 12 against a bound of 12 fails there but passes in the other
    // upper-bound columns.
    return column == 3 ? value < bound : value <= bound;
}

int32_t IsFitFARCondition(const int16_t* table, int32_t rows, int32_t columns, const int32_t* values)
{
    if (!table || !values)
        return 0;
    for (int32_t r = 0; r < rows; ++r) {
        const int16_t* row = table + static_cast<int64_t>(r) * columns;
        int32_t c = 0;
        // Stops at the first column that fails; c reaches columns only when the whole row holds.
        while (c < columns && far_bound_test(values[c], row[c], static_cast<uint32_t>(c)))
            ++c;
        if (c == columns)
            return 1;
    }
    return 0;
}

void check_far_tables(const MatchFeatureVector* v, uint32_t type, int32_t mode, int32_t* decision)
{
    if (type >= kFarTypeCount)
        return;
    int32_t features[kMatchFarFeatures];
    match_far_features(v, features);
    const FarTypeSlots* slots = &kTypes[type];
    // These types ignore mode and can only reject, never demote.
    if (type >= 14) {
        if (slot_hits(slots->tmode_reject, features))
            *decision = 0;
        return;
    }
    int8_t reject, demote;
    if (mode == 1) {
        reject = slots->tmode_reject;
        demote = slots->tmode_demote;
    } else if (mode == 0) {
        reject = slots->umode_reject;
        demote = slots->umode_demote;
        if (slots->umode_demote_ic_type != 0 && slots->umode_demote_ic_type != g_alg.ic_type)
            demote = kNoTable;
    } else {
        return;
    }
    if (slot_hits(reject, features))
        *decision = 0;
    // Runs after the reject test, so a decision just set to 0 is not raised back to 2; a 1 becomes
    // 2 and a 2 stays.
    if (*decision > 0 && slot_hits(demote, features))
        *decision = 2;
}
