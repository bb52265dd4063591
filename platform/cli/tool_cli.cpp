/*
 * Declares command-line options on a CLI11 app and refuses bad values while they are parsed, so a
 * tool stops before it starts work. The option helpers bind a caller's variable and attach
 * validators, which return an empty string to accept a value and a message to refuse it. A tool
 * declares its options first, then calls tool_parse, then tool_check for rules that span options.
 * Bound variables must outlive the parse, and their values at declaration become the defaults
 * shown in the help. The progress line is separate and keeps its state in static variables between
 * calls.
 */
#include "tool_cli.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {

// Works on the text alone: "out/a.json" gives "out", "a.json" gives "." and "/a.json" gives "/",
// where a plain cut at the slash would leave an empty name.
std::string folder_of(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Strict "A" or "A-B" with decimal digits only.
bool parse_range(const std::string& text, long* first, long* last)
{
    // Splits at the first dash: "3-9" gives 3 and 9, and "7" gives 7 twice. "-5" fails on its
    // empty first part, "1-2-3" on the dash left in its second.
    const size_t dash = text.find('-');
    const std::string a = text.substr(0, dash);
    const std::string b = dash == std::string::npos ? a : text.substr(dash + 1);
    auto whole = [](const std::string& s, long* out) {
        // Nine digits at most keep the value below 2^31, so strtol cannot overflow and the
        // callers' casts to int lose nothing.
        if (s.empty() || s.size() > 9 || s.find_first_not_of("0123456789") != std::string::npos)
            return false;
        *out = strtol(s.c_str(), nullptr, 10);
        return true;
    };
    return whole(a, first) && whole(b, last);
}

// Empty when new files can be made in `folder` (named as the folder of `path`).
std::string writable_folder(const std::string& folder, const std::string& path)
{
    struct stat st {};
    if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return "the folder " + folder + " of " + path + " does not exist";
    // Making an entry in a folder takes search permission as well as write permission.
    if (access(folder.c_str(), W_OK | X_OK) != 0)
        return "the folder " + folder + " of " + path + " is not writable";
    return std::string();
}

} // namespace

bool tool_parse(CLI::App& app, int argc, char** argv, int* exit_code)
{
    const std::string name = app.get_name();
    // Must be set before parsing, because exit uses it to build the text of a refusal.
    app.failure_message([name](const CLI::App* a, const CLI::Error& e) {
        return name + ": " + CLI::FailureMessage::simple(a, e);
    });
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // exit prints the help or the error and returns 0 for help, else CLI11's own code for the
        // error, such as 105 for a failed validator. Those all become kToolUsageError.
        const int code = app.exit(e);
        *exit_code = code == 0 ? 0 : kToolUsageError;
        return false;
    }
    return true;
}

bool tool_check(const CLI::App& app, bool ok, const std::string& why, int* exit_code)
{
    if (ok)
        return true;
    // Ends with the same hint that CLI11's simple failure message adds, so both kinds of refusal
    // look alike.
    fprintf(stderr, "%s: %s\nRun with --help for more information.\n", app.get_name().c_str(), why.c_str());
    *exit_code = kToolUsageError;
    return false;
}

CLI::Validator tool_decimal()
{
    return CLI::Validator(
        [](std::string& text) {
            if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
                return "Value \"" + text + "\" is not a whole decimal number";
            const size_t first = text.find_first_not_of('0');
            text = first == std::string::npos ? "0" : text.substr(first);
            return std::string();
        },
        "");
}

CLI::Validator tool_finite()
{
    return CLI::Validator(
        [](std::string& text) {
            char* end = nullptr;
            const double v = strtod(text.c_str(), &end);
            // Empty text needs its own test: strtod reads nothing and leaves end at the
            // terminator, which looks like a complete number. "5x" stops at the x, and "1e999"
            // overflows to infinity.
            if (text.empty() || *end || !std::isfinite(v))
                return "Value \"" + text + "\" is not a number";
            return std::string();
        },
        "");
}

CLI::Validator tool_output_path()
{
    return CLI::Validator(
        [](std::string& path) {
            if (path.empty())
                return std::string("an empty output path");
            struct stat st {};
            // A failed stat is no refusal here, since the file may not exist yet; the folder check
            // then decides.
            if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
                return path + " is a folder, not a file to write";
            return writable_folder(folder_of(path), path);
        },
        "PATH");
}

CLI::Validator tool_output_folder_path()
{
    return CLI::Validator(
        [](std::string& path) {
            if (path.empty())
                return std::string("an empty output folder");
            struct stat st {};
            if (stat(path.c_str(), &st) == 0) {
                if (!S_ISDIR(st.st_mode))
                    return path + " is a file, not a folder";
                // An existing folder must itself take new files. For a missing one the parent is
                // tested, so just the last part of the path may be new.
                return access(path.c_str(), W_OK | X_OK) == 0 ? std::string() : path + " is not writable";
            }
            return writable_folder(folder_of(path), path);
        },
        "DIR");
}

CLI::Option* tool_real(CLI::App& app, const std::string& name, double* value, double min, double max,
                       const std::string& help)
{
    char range[64];
    // The bounds go into the help text here, so the Range check's own description is blanked to
    // avoid showing them twice.
    snprintf(range, sizeof range, " (%g to %g)", min, max);
    return app.add_option(name, *value, help + range)
        ->check(tool_finite())
        ->check(CLI::Range(min, max).description(""))
        ->capture_default_str();
}

void tool_press_clock(CLI::App& app, double* hours_after_enrollment, double* press_gap_seconds)
{
    tool_real(app, "--hours-after-enrollment", hours_after_enrollment, 0, 24 * 365,
              "hours the library's clock moves between enrollment and the touches to be matched");
    tool_real(app, "--press-gap-seconds", press_gap_seconds, 0, 86400,
              "seconds the library's clock moves before every touch to be matched, each then a press of its own "
              "(0: back to back)");
}

CLI::Option* tool_seed(CLI::App& app, uint64_t* seed, const std::string& help)
{
    return app.add_option("--seed", *seed, help)->check(tool_decimal())->capture_default_str();
}

CLI::Option* tool_output(CLI::App& app, const std::string& name, std::string* path, const std::string& help)
{
    // An empty default stays unchecked, because tool_output_path refuses empty text and leaving
    // the option out would then be an error.
    CLI::Option* option = app.add_option(name, *path, help)->check(tool_output_path())->capture_default_str();
    // A default output (e.g. accuracy.json in the working folder) is checked
    // as well, as if it had been given.
    if (!path->empty())
        option->force_callback();
    return option;
}

CLI::Option* tool_output_folder(CLI::App& app, const std::string& name, std::string* path, const std::string& help)
{
    // A default folder is not checked when the option is left out, unlike the default path in
    // tool_output.
    return app.add_option(name, *path, help)->check(tool_output_folder_path())->capture_default_str();
}

CLI::Option* tool_range(CLI::App& app, const std::string& name, int* first, int* last, int min, int max,
                        const std::string& help)
{
    return app
        .add_option_function<std::string>(
            name,
            [first, last](const std::string& text) {
                long a = 0, b = 0;
                // The result can be ignored: CLI11 runs the check below before this callback, so
                // the text is known to parse and fit. Without the option, both targets keep their
                // values.
                parse_range(text, &a, &b);
                *first = static_cast<int>(a);
                *last = static_cast<int>(b);
            },
            help)
        ->type_name("A-B")
        ->check(CLI::Validator(
            [min, max](std::string& text) {
                long a = 0, b = 0;
                if (!parse_range(text, &a, &b))
                    return "Value \"" + text + "\" is not a range A-B of whole numbers";
                if (a > b || a < min || b > max)
                    return "Range " + text + " is not within " + std::to_string(min) + "-" + std::to_string(max) +
                           " with A <= B";
                return std::string();
            },
            ""));
}

void tool_progress(const char* what, size_t done, size_t total)
{
    static int shown = -1; // percentage on the line; -1: no line
    static int width = 0;
    static std::chrono::steady_clock::time_point start;
    static const bool terminal = isatty(STDERR_FILENO) != 0;
    if (!terminal)
        return;
    // Comes before the percentage so that a total of 0 never reaches the division.
    if (done >= total) {
        if (shown >= 0)
            fprintf(stderr, "\r%*s\r", width, "");
        // Makes the next job start its own clock and line.
        shown = -1;
        fflush(stderr);
        return;
    }
    // Rounds down: 37 of 250 gives 14. Calls that leave the percentage unchanged print nothing.
    const int percent = static_cast<int>(done * 100 / total);
    if (shown < 0)
        start = std::chrono::steady_clock::now();
    else if (percent == shown)
        return;
    shown = percent;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The leading carriage return takes no column, so it is left out of the width that the final
    // wipe fills with blanks.
    width = fprintf(stderr, "\r%s %zu/%zu (%d %%, %.0f s)  ", what, done, total, percent, seconds) - 1;
    fflush(stderr);
}
