// Trace provider of the test programs.
#include "common/trace.h"

const GUID g_trace_control_guid = {0x7E570000, 0x0001, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 1}};
const GUID g_trace_message_guid = {0x7E570000, 0x0002, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 2}};
