// The access that a named object's security descriptor grants, in the terms
// the file system can enforce: one mask per file class.
#pragma once

#include <sys/types.h>

#include "platform/win_base.h"
#include "platform/win_sync.h"

namespace kv {

struct ObjectAccess {
    ACCESS_MASK owner; // the creating account, standing for the local system account
    ACCESS_MASK group; // the local service account's group
    ACCESS_MASK other; // everyone else
    bool set_group;    // the file's group must become `group_id`
    gid_t group_id;
};

// Reads the creator's security attributes (null: the creator alone).
// False with ERROR_INVALID_SECURITY_DESCR for a descriptor the platform did
// not make, or ERROR_NONE_MAPPED when the local service group is unknown.
bool object_access_from(LPSECURITY_ATTRIBUTES sa, ObjectAccess* access);
// Read and write for each class that is granted anything.
unsigned file_mode_of(const ObjectAccess& access);
// Generic rights turned into event rights.
ACCESS_MASK map_event_access(ACCESS_MASK mask);

} // namespace kv
