// The file-operations record: file and folder operations behind one object.
// Paths are ANSI texts of at most MAX_PATH - 1 characters; a longer path is
// refused by every operation, never cut.
#pragma once

#include <cstdint>

#include "platform/windows.h"

typedef void (*file_scan_cb)(uint64_t context, const char* directory, const char* name, uint64_t size);

typedef struct file_ext_t file_ext_t;
struct file_ext_t {
    // True when the path exists and is not a folder.
    bool (*file_exists)(file_ext_t* self, const char* path);
    // True when the path, made absolute, is a folder.
    bool (*dir_exists)(file_ext_t* self, const char* path);
    // Creates a folder; an existing folder counts as made. 0 or -1.
    int (*mkdir)(file_ext_t* self, const char* path);
    // Deletes a file, or every file of a folder tree (folders stay).
    // 0, -1 (a file that cannot be deleted), -5 (no such path) or a Win32 error.
    int (*fdelete)(file_ext_t* self, const char* path);
    // The same test as file_exists.
    bool (*is_file)(file_ext_t* self, const char* path);
    // The file's size; 0 when it cannot be read.
    uint64_t (*get_size)(file_ext_t* self, const char* path);
    // Writes `count` bytes to a new or truncated file. 0 or -1.
    int (*write_data_to_file)(file_ext_t* self, const void* data, uint64_t count, const char* path);
    // Reads exactly `count` bytes into `destination`, which holds at least
    // `count` bytes; never writes more. 0, or -1 when fewer were there.
    int (*read_data)(file_ext_t* self, void* destination, uint64_t count, const char* path);
    // Calls `callback` for every entry of the folder that is not a folder.
    void (*sys_file_scan_dir)(file_ext_t* self, const char* directory, uint64_t ignored, uint64_t context,
                              file_scan_cb callback);
    // Frees the record.
    void (*file_release)(file_ext_t* self);
};

file_ext_t* new_file(void);

bool file_exists(file_ext_t* self, const char* path);
bool dir_exists(file_ext_t* self, const char* path);
int create_dir(file_ext_t* self, const char* path);
int fdelete(file_ext_t* self, const char* path);
uint64_t get_size(file_ext_t* self, const char* path);
int write_data_to_file(file_ext_t* self, const void* data, uint64_t count, const char* path);
int read_data(file_ext_t* self, void* destination, uint64_t count, const char* path);
void sys_file_scan_dir(file_ext_t* self, const char* directory, uint64_t ignored, uint64_t context,
                       file_scan_cb callback);
void file_release(file_ext_t* self);

// Empties a folder of its files (and, with `recursive`, its subfolders' files).
// Entries whose names begin with "." and symbolic links are left untouched.
// 0 or a Win32 error code.
int DeleteDirectory(const char* directory, uint8_t recursive);

// Creates a folder that only its owner may open (the key folder). 0 or -1.
int create_private_dir(const char* path);

// Joins two path parts with `separator` into `out` (MAX_PATH bytes).
// False when the result would not fit: the path is refused, not cut.
bool join_path(char out[MAX_PATH], const char* first, const char* separator, const char* second);
