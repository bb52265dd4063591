// Trace lines and the thin platform wrappers (heap, sleep, tick) that every
// deliverable links. The matcher links only this part of the library.
#pragma once

#include <cstdint>

#include "platform/windows.h"

// The event-tracing provider a deliverable traces under: the control GUID a
// controller enables it by, and the message GUID every line is sent with.
// Each deliverable defines its own and hands it to trace_register; the
// support library names none.
struct trace_provider {
    GUID control_guid;
    GUID message_guid;
};

// Trace levels.
#define TRACE_ERROR 2
#define TRACE_WARNING 3
#define TRACE_INFO 4
#define TRACE_VERBOSE 5

// One line: "[level][line][function] message", cut to 511 characters.
int trace_log(uint32_t level, uint32_t line, const char* function, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
#define TRACE(level, ...) TRACE_AS(__func__, (level), __VA_ARGS__)
#define TRACE_ENTRY() TRACE_ENTRY_AS(__func__)
#define TRACE_EXIT(status) TRACE_EXIT_AS(__func__, (status))
// The same lines under a name the caller gives: a function that runs the
// operation of a table's slot traces under the slot's name, which its trace
// lines carry whatever the function itself is called.
#define TRACE_AS(function, level, ...) trace_log((level), __LINE__, (function), __VA_ARGS__)
#define TRACE_ENTRY_AS(function) TRACE_AS((function), TRACE_VERBOSE, " -->")
#define TRACE_EXIT_AS(function, status) TRACE_AS((function), TRACE_VERBOSE, " <-- 0X%08X", (unsigned)(status))

// Message number every trace line is sent under.
#define TRACE_MESSAGE_NUMBER 10
ULONG trace_send(TRACEHANDLE logger, USHORT message_number, const GUID* message_guid, const char* text);
ULONG trace_enable_callback(int request_code, PVOID context, ULONG* buffer_size, PVOID buffer);
// Registers `provider`, which must outlive the registration: until
// trace_unregister, the enabled lines go out under its GUIDs. 0, or -1
// for a null provider (nothing is registered then).
int trace_register(const trace_provider* provider);
// Ends the registration; lines are dropped until the next trace_register.
int trace_unregister(void);

// Process-heap memory: not zeroed, null on exhaustion.
void* pt_malloc(uint32_t bytes);
void pt_free(void* memory);
void pt_sleep(int milliseconds);
// Performance-counter reading, and the milliseconds between two readings.
uint64_t pt_get_tick(void);
double pt_elapsed_ms(uint64_t start, uint64_t end);
