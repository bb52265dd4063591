// The matcher's trace provider, registered by new_matcher_vx.
#pragma once

#include "common/trace.h"

extern const trace_provider g_matcher_trace_provider;
