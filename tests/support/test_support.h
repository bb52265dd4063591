// Helpers every test suite may use. Each test case runs under a fresh
// machine root (a temporary folder), with a real clock, no trace loggers and
// an empty event log; the root is removed when the case ends.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace kvtest {

// The current case's machine root (a native path).
std::string root();
// Native path of a Windows path under the current root.
std::string native(const std::string& windows_path);

void write_file(const std::string& native_path, const std::vector<unsigned char>& bytes);
std::vector<unsigned char> read_file(const std::string& native_path);
bool exists(const std::string& native_path);
unsigned mode_of(const std::string& native_path);

// This program's environment for a child on the machine `root`: KIVREL_ROOT
// set to it, KIVREL_SERVICE removed (a child is no service unless started
// as one).
std::vector<std::string> child_environment(const std::string& root);
// Starts a program with that environment; its process id, or -1. With a
// user id other than 0 (root only) the child runs as that user in the one
// group `gid`; exit code 120 when it cannot become them, 121 when the program
// does not start.
int spawn_process(std::vector<std::string> args, const std::string& root, unsigned uid = 0, unsigned gid = 0);
// Starts a program as spawn_process does, with its standard
// output and standard error into one pipe whose read end is *output_fd (the
// caller closes it). Its process id, or -1.
int spawn_process_piped(std::vector<std::string> args, const std::string& root, int* output_fd);
// Reads from `fd` until `text` has come (an empty text: until the end of the
// pipe) or `seconds` have passed; everything read.
std::string read_until(int fd, const std::string& text, int seconds);
// Runs a program to its end with its standard output and standard error,
// in the order written, in *output; its exit code, or -1.
int run_process_output(std::vector<std::string> args, const std::string& root, std::string* output);
// Waits for a child: its exit code, or -1 when it ended abnormally or did
// not end within `seconds` (it is then killed).
int child_exit_code(int pid, int seconds = 60);

// Runs `call` on a thread of its own and tells whether it returned within
// `seconds`. When it did not, the FIFO at `fifo_path` is opened for writing,
// which lets a call stuck in opening it go on, so that a test fails instead
// of hanging.
bool returns_without_blocking_on_fifo(const std::string& fifo_path, const std::function<void()>& call,
                                      int seconds = 30);

} // namespace kvtest
