// The command line of the platform's programs and of every tool and
// benchmark: one parser (CLI11) set up the same way, so that --help prints
// the usage and exits 0 everywhere, a missing or bad value is refused with a
// message that names the option and exit code 2, and options may come in any
// order. Output paths are checked while the options are read, before any
// work starts.
//
// CLI11 reports parse errors by exception; tool_parse is the one place that
// catches them, so the tools themselves stay free of exceptions.
#pragma once

#include <CLI/CLI.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Exit code of a refused command line (the tools' usage error).
constexpr int kToolUsageError = 2;

// Reads the command line. True: go on. False: stop and return *exit_code,
// 0 after --help (the usage is on the standard output), kToolUsageError
// after a refused option (its message, with the tool's name, on the
// standard error).
bool tool_parse(CLI::App& app, int argc, char** argv, int* exit_code);

// A check across options after tool_parse: when !ok, prints "tool: why" and
// the --help hint as a refused option does, sets *exit_code and returns false.
bool tool_check(const CLI::App& app, bool ok, const std::string& why, int* exit_code);

// A whole decimal number: digits only, no sign and no base prefix (CLI11's
// own conversion reads "010" as octal and "-1" as the largest unsigned).
// Leading zeros are dropped.
CLI::Validator tool_decimal();

// A finite real number (CLI11's conversion takes "nan" and "inf", which no
// range check refuses).
CLI::Validator tool_finite();

// A file the tool will write: its folder exists and is writable, and the
// path itself is not a folder. For an output prefix (PREFIX.json and so on)
// the same check holds: the prefix's folder must take new files.
CLI::Validator tool_output_path();

// A folder the tool will write into: an existing writable folder, or a new
// one whose parent folder exists and is writable.
CLI::Validator tool_output_folder_path();

// A whole number option in [min, max]: refused when out of range rather than
// clamped.
template <typename T>
CLI::Option* tool_number(CLI::App& app, const std::string& name, T* value, T min, T max, const std::string& help)
{
    return app.add_option(name, *value, help + " (" + std::to_string(min) + " to " + std::to_string(max) + ")")
        ->check(tool_decimal())
        ->check(CLI::Range(min, max).description(""))
        ->capture_default_str();
}

// A comma-separated list of whole numbers, each in [min, max].
template <typename T>
CLI::Option* tool_numbers(CLI::App& app, const std::string& name, std::vector<T>* values, T min, T max,
                          const std::string& help)
{
    return app.add_option(name, *values, help + " (each " + std::to_string(min) + " to " + std::to_string(max) + ")")
        ->delimiter(',')
        ->check(tool_decimal())
        ->check(CLI::Range(min, max).description(""))
        ->capture_default_str();
}

// A real number option in [min, max].
CLI::Option* tool_real(CLI::App& app, const std::string& name, double* value, double min, double max,
                       const std::string& help);

// The clock options of the programs that play touches on the library's
// clock as a user's days and presses move it (the accuracy benchmark, the
// system records, the host): --hours-after-enrollment H, how far the clock
// moves between enrollment and the first touch to be matched after it (0 to
// 8760, a year), and --press-gap-seconds S, how far it moves before every
// touch to be matched (0 to 86400: no rule of the identify policy looks
// further back than a day).
void tool_press_clock(CLI::App& app, double* hours_after_enrollment, double* press_gap_seconds);

// --seed: any whole decimal number from 0 to 2^64 - 1.
CLI::Option* tool_seed(CLI::App& app, uint64_t* seed, const std::string& help = "seed of the synthetic fingers");

// An output file or prefix, checked by tool_output_path (its default too).
CLI::Option* tool_output(CLI::App& app, const std::string& name, std::string* path, const std::string& help);

// An output folder, checked by tool_output_folder_path.
CLI::Option* tool_output_folder(CLI::App& app, const std::string& name, std::string* path, const std::string& help);

// A range "A-B" of whole numbers (or one number "A") with min <= A <= B <= max.
CLI::Option* tool_range(CLI::App& app, const std::string& name, int* first, int* last, int min, int max,
                        const std::string& help);

// A progress line on the standard error while work of `total` steps runs:
// "what done/total (percent, seconds)", rewritten in place when the
// percentage changes, and wiped when done reaches total, so that the
// results printed next stand alone. Only on a terminal; nothing otherwise.
void tool_progress(const char* what, size_t done, size_t total);
