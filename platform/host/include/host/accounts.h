// The host's accounts: the name behind each identity that the host made
// from a name (kv_bio_identity_from_name). A SID cannot be turned back into
// its name, so the host keeps the names in the machine, one line "SID name"
// each in "C:\ProgramData\KivrelHost\accounts", as a machine's account
// database does; a later process names the owner of a stored record from it.
#pragma once

#include <cstddef>
#include <string>

#include "platform/win_biometric.h"

// A name is 1 to 64 printable characters without blanks.
bool kv_bio_account_name_valid(const char* name);
// Records the account of `name` unless it is there already. False when the
// name is not valid or the accounts file cannot be written.
bool kv_bio_account_add(const char* name);
// The name of the account of `identity`; false when no account has it.
bool kv_bio_account_lookup(const WINBIO_IDENTITY* identity, std::string* name);
