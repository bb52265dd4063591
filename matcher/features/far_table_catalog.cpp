// The false-accept tables of each IC type. The bounds are trained data: the
// generated table sources are listed here, slot by slot, when the training
// tool has produced them. Until then every slot is without table and rows,
// so no false-accept check can hit.
#include "features/far_table_catalog.h"

namespace {
const FarTableSlot kIcType1[kFarTableSlots] = {};
const FarTableSlot kIcType2[kFarTableSlots] = {};
} // namespace

const FarTableSlot* far_table_catalog(int32_t ic_type)
{
    switch (ic_type) {
    case 1:
        return kIcType1;
    case 2:
        return kIcType2;
    default:
        return nullptr;
    }
}
