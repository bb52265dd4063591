// A tiny module for the module-loading tests: one export and two resources.
extern "C" __attribute__((visibility("default"))) int test_module_answer() { return 42; }
