/*
 * Writes a match record as CSV columns from one table of names, byte offsets and types. The header
 * and the value writer walk the same table, so their columns stay in step when a field is added or
 * moved. Neither writes a line end, which lets callers put their own columns around these.
 */
#include "match_record_csv.h"

#include <cstddef>

namespace {

// Selects how the four bytes at a field's offset are read: as int32_t or as float.
enum field_type { INT, FLOAT };

struct record_field {
    const char* name;
    size_t offset;
    field_type type;
};

// The name gives both the column title and the offset, so these two cannot disagree. The type is
// chosen by hand and must match the member: a float 1.0 listed as INT would print 1065353216.
#define INT_FIELD(name) {#name, offsetof(MatchFeatureVector, name), INT}
#define FLOAT_FIELD(name) {#name, offsetof(MatchFeatureVector, name), FLOAT}

// The fields the pair match fills, in record order (the component match's
// sub_id and pair_decision, the dispatcher's path_word and the reserved
// slots are not written by it).
const record_field kFields[] = {
    INT_FIELD(match_count),      INT_FIELD(rematch_count),        INT_FIELD(consensus_count),
    FLOAT_FIELD(score),          FLOAT_FIELD(overlap),            INT_FIELD(fs),
    INT_FIELD(ft),               FLOAT_FIELD(shared_ratio),       INT_FIELD(src),
    INT_FIELD(blk),              INT_FIELD(pnoverlp),             INT_FIELD(num1),
    INT_FIELD(numRe),            INT_FIELD(en),                   INT_FIELD(Wi),
    INT_FIELD(Lhs),              INT_FIELD(rot),                  INT_FIELD(mag),
    INT_FIELD(phi),              INT_FIELD(simin),                INT_FIELD(simre),
    FLOAT_FIELD(ori_sd_probe),   FLOAT_FIELD(ori_sd_enrolled),    FLOAT_FIELD(ori_sd_diff),
    FLOAT_FIELD(ori_entropy_probe), FLOAT_FIELD(ori_entropy_enrolled), FLOAT_FIELD(ori_entropy_diff),
    FLOAT_FIELD(class_ratio_probe), FLOAT_FIELD(class_ratio_enrolled), FLOAT_FIELD(class_ratio_diff),
    INT_FIELD(ridge_probe),      INT_FIELD(ridge_enrolled),       INT_FIELD(ridge_diff),
    INT_FIELD(valley_probe),     INT_FIELD(valley_enrolled),      INT_FIELD(valley_diff),
    INT_FIELD(ori_fold_sd),
};

} // namespace

void match_record_csv_header(FILE* f)
{
    // The comma goes before every column but the first, so the list has no trailing one.
    for (size_t k = 0; k < sizeof kFields / sizeof kFields[0]; ++k)
        fprintf(f, "%s%s", k ? "," : "", kFields[k].name);
}

void match_record_csv_fields(FILE* f, const MatchFeatureVector* v)
{
    // The offsets count bytes, so the record is addressed through a byte pointer before the cast
    // to the field's type.
    const auto* base = reinterpret_cast<const unsigned char*>(v);
    for (size_t k = 0; k < sizeof kFields / sizeof kFields[0]; ++k) {
        const record_field& field = kFields[k];
        if (k)
            fputc(',', f);
        if (field.type == INT)
            fprintf(f, "%d", *reinterpret_cast<const int32_t*>(base + field.offset));
        else
            // 9 significant digits: a float read back is the same float.
            fprintf(f, "%.9g", static_cast<double>(*reinterpret_cast<const float*>(base + field.offset)));
    }
}
