// The writer of the protected key file.
#pragma once

#include <cstdint>

#include "common/keyfile.h"

// One record of the key table: a zero-terminated name and its key material.
struct KeyTableRecord {
    char name[32];
    uint8_t key[32];
};
struct KeyTable {
    KeyTableRecord records[KEY_TABLE_RECORDS];
};
static_assert(sizeof(KeyTable) == KEY_TABLE_SIZE);

// Fills a key table from the system's random source: each name is 31
// random letters and digits and a terminating zero, each key 32 random
// bytes. The engine derives the template key and its IV from names and
// keys alike, so every byte that it reads is unpredictable. False when the
// random source fails.
bool make_key_table(KeyTable* table);

// Writes the key file once: when no file of that name exists, a new table is
// made, protected for this machine and written to a private temporary file
// (only its owner may read or write it), which then takes the key file's name
// in one step, never over an existing key file: a reader sees the whole file
// or none. An existing file is left alone.
// 0 when the file exists or was written, -1 otherwise.
int Encryptfile(void);
