// The trace provider of the test programs that trace through the support
// library on their own (test_trace_provider.cpp, a source of those programs).
#pragma once

#include "common/trace.h"

extern const trace_provider g_test_trace_provider;
