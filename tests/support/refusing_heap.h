// For programs that test running out of memory: linking refusing_heap.cpp
// replaces the platform's HeapAlloc (for everything the program links) with
// one that refuses every block of one chosen size.
#pragma once

#include <atomic>

#include "platform/windows.h"

// The size of the blocks HeapAlloc refuses (0: none), with the last error
// ERROR_NOT_ENOUGH_MEMORY.
extern std::atomic<SIZE_T> g_refused_heap_size;
