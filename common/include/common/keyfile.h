// The key folder and the reader of the protected key file.
#pragma once

#include <cstdint>

#include "platform/windows.h"

#define KEY_TABLE_SIZE 256   // four records of a 32-byte name and 32 bytes of key material
#define KEY_TABLE_RECORDS 4
#define KEY_AREA_SIZE 2048   // the callers' key area (pt_keys)
#define KEY_FILE_NAME "KivrelSeData"
#define KEY_PROTECTION_DESCRIPTOR u"LOCAL=machine"

// Builds "<common application data>\Kivrel\\SeData" into `key_dir_full_path`
// (MAX_PATH bytes) and creates the levels that are missing; SeData is made
// private to its owner. 0 or -1.
int create_key_dir(char* key_dir_full_path);

// Waits for the key file, unprotects it and copies the 256-byte key table to
// the start of `pt_keys` (a zeroed area of KEY_AREA_SIZE bytes). A file
// shorter than a whole key file (the protection of a key table) is still
// being written: while the wait lasts it counts as not there yet.
// 0; -1 for a null area, an untrusted file, a file above 64 KiB, any
// unprotect failure or a secret that is not a key table; -1 at once, and an
// error in the event log that names the folder and what is wrong, when a
// folder from the machine root down to the key folder is not a real folder
// that only root or this account may write, or the key file is a symbolic
// link (kv_path_is_private); -3 when the file
// cannot be opened or read, is not a file on disk (a pipe or a device is
// refused without being read or waited on), or did not appear within the wait.
int Decryptfile(uint8_t* pt_keys);

// How long Decryptfile waits for the key file to appear, and how often it
// looks. Defaults: every 100 ms, for at most 30 s.
void keyfile_set_wait(uint32_t poll_ms, uint32_t limit_ms);

void ReportError(SECURITY_STATUS status);
