// The module's load and unload: the system's loader calls DllMain itself;
// here the shared library's constructor and destructor stand in for it.
// Only the shared library carries this file, so that the tests which link
// the adapters' objects start no event log of their own.
#include "plugin.h"

namespace {

__attribute__((constructor)) void module_loaded() { DllMain(nullptr, DLL_PROCESS_ATTACH, nullptr); }
__attribute__((destructor)) void module_unloaded() { DllMain(nullptr, DLL_PROCESS_DETACH, nullptr); }

} // namespace
