// CNG stand-in.
#include "internal.h"
#include "platform/win_bcrypt.h"

NTSTATUS BCryptGenRandom(BCRYPT_ALG_HANDLE algorithm, BYTE* buffer, ULONG size, ULONG flags)
{
    if (algorithm || !(flags & BCRYPT_USE_SYSTEM_PREFERRED_RNG) || (!buffer && size))
        return STATUS_INVALID_PARAMETER;
    return kv::random_bytes(buffer, size) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}
