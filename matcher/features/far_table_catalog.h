// The false-accept tables of each IC type, built into the library.
#pragma once

#include <cstdint>

#include "base/far_tables.h"

// The tables of an IC type (1 or 2), one entry per FarTableId; null for any
// other IC type.
const FarTableSlot* far_table_catalog(int32_t ic_type);
