// Security descriptors for named objects, written in the descriptor string
// language ("D:P(A;;GA;;;SY)(A;;0x1F0003;;;LS)"): a DACL of access-allowed
// entries, each an access mask (hex, or GA/GR/GW/GX) for one well-known
// account. Known accounts and what they stand for on Linux:
//   SY  local system  - the account services run as: the object's owner (the
//                       creating process), and root
//   BA  administrators - root (who passes every file mode anyway)
//   LS  local service  - the group the driver host runs in: the group named by
//                       KIVREL_LOCAL_SERVICE_GROUP (a name or a number), by
//                       default the creating process's group
//   WD  everyone       - every account
// Named objects record the granted access per owner, group and others and
// get the matching file bits: read and write for a class with any access,
// nothing otherwise. A descriptor that names nobody but SY gives 0600.
#pragma once

#include "platform/win_base.h"
#include "platform/win_types.h"

typedef void* PSECURITY_DESCRIPTOR;
#define SDDL_REVISION_1 1

// The descriptor comes from LocalAlloc; free it with LocalFree. FALSE with
// ERROR_INVALID_PARAMETER for text outside the language above (other entry
// types, flags, owner or group parts, unknown accounts or rights), or
// ERROR_UNKNOWN_REVISION for another revision.
PLATFORM_API BOOL ConvertStringSecurityDescriptorToSecurityDescriptorA(LPCSTR text, DWORD revision,
                                                                       PSECURITY_DESCRIPTOR* descriptor,
                                                                       PULONG size);
