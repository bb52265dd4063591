// A stand-in machine of its own for a benchmark: a fresh folder under
// $TMPDIR (or /tmp) as the machine root, with the built system storage
// adapter linked into its biometric plug-in folder.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/machine.h"

// The root, or "" when it cannot be made. `name` goes into the folder name.
inline std::string bench_machine(const char* name, const char* system_storage_adapter)
{
    const char* tmp = getenv("TMPDIR");
    std::string root = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + name + "-XXXXXX";
    if (!mkdtemp(root.data()) || !kv_set_root(root.c_str()))
        return "";
    std::error_code error;
    const std::string folder = root + "/Windows/System32/WinBioPlugIns";
    std::filesystem::create_directories(folder, error);
    std::filesystem::create_symlink(system_storage_adapter, folder + "/WinBioStorageAdapter.dll", error);
    if (error) {
        std::filesystem::remove_all(root, error);
        return "";
    }
    return root;
}
