// The stand-in machine under the support library's fuzz targets and their
// seed writer.
#pragma once

#include <string>

namespace fuzzmachine {

// Points the machine root at a fresh temporary folder, removed at exit. The
// fuzzers call it once (LLVMFuzzerInitialize); the replay tests run in the
// fresh root every test case gets.
void use_temporary_root();

// A native path of `name` in the current machine root.
std::string path_in_root(const char* name);

// Installs a fixed machine key in the current root unless it is there, so
// that blobs sealed by the seed writer unseal in every fuzzing run. The key
// belongs to this fuzz fixture only; the product makes its own at random.
bool install_fixed_machine_key();

} // namespace fuzzmachine
