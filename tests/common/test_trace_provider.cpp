// The trace provider of the test programs that trace through the support
// library on their own.
#include "common/test_trace_provider.h"

const trace_provider g_test_trace_provider = {
    .control_guid = {0x7E570000, 0x0001, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 1}},
    .message_guid = {0x7E570000, 0x0002, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 2}},
};
