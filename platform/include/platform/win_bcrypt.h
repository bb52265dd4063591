// CNG primitives: random bytes from the system's random source (getrandom).
#pragma once

#include "platform/win_status.h"
#include "platform/win_types.h"

typedef void* BCRYPT_ALG_HANDLE;
#define BCRYPT_USE_SYSTEM_PREFERRED_RNG 0x00000002u

// Only the system-preferred generator is known: the algorithm handle must be
// null and the flag set.
PLATFORM_API NTSTATUS BCryptGenRandom(BCRYPT_ALG_HANDLE algorithm, BYTE* buffer, ULONG size, ULONG flags);
