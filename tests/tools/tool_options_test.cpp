// Every tool's command line as a user meets it: --help prints the usage and
// exits 0; a missing or bad value is refused (exit 2) with a message that
// names the option, before any work (nothing on the standard output);
// options may come in any order; and the clock options of the system
// records, which decide the mode word its records are collected under.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

struct run_result {
    int code = -1;
    std::string out, err;
};

std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs a tool of the build with its output streams in files of the case's
// machine root. "@" in an argument stands for that root. The tool is killed
// (code -1) when it runs longer than `seconds`.
run_result run_tool(const std::string& tool, std::vector<std::string> args, int seconds = 60)
{
    const std::string root = kvtest::root();
    const std::string out = root + "/stdout.txt", err = root + "/stderr.txt";
    args.insert(args.begin(), std::string(KIVREL_TOOLS_DIR) + "/" + tool);
    for (std::string& a : args)
        for (size_t at; (at = a.find('@')) != std::string::npos;)
            a.replace(at, 1, root);
    std::vector<std::string> env = kvtest::child_environment(root);
    std::vector<char*> argv, envp;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&files, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // In the test's own folder, so that what a tool writes by default (a
    // default output name) lands there and can be looked for.
    posix_spawn_file_actions_addchdir_np(&files, root.c_str());
    pid_t pid = -1;
    run_result r;
    if (posix_spawn(&pid, argv[0], &files, nullptr, argv.data(), envp.data()) == 0)
        r.code = kvtest::child_exit_code(pid, seconds);
    posix_spawn_file_actions_destroy(&files);
    r.out = slurp(out);
    r.err = slurp(err);
    return r;
}

// ---- --help ---------------------------------------------------------------------

class ToolHelp : public ::testing::TestWithParam<const char*> {};

TEST_P(ToolHelp, PrintsTheUsageAndExitsZero)
{
    const run_result r = run_tool(GetParam(), {"--help"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find(std::string("Usage: ") + GetParam()), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
}

INSTANTIATE_TEST_SUITE_P(EveryTool, ToolHelp,
                         ::testing::Values("kivrel_accuracy_bench", "kivrel_biohost", "kivrel_cut_windows",
                                           "kivrel_decision_probe", "kivrel_demo", "kivrel_engine_identify_bench",
                                           "kivrel_enroll_identify_bench", "kivrel_first_week", "kivrel_gate_report",
                                           "kivrel_host_accuracy", "kivrel_keypoint_bench",
                                           "kivrel_liveness_frames", "kivrel_match_geometry_bench",
                                           "kivrel_pair_records", "kivrel_quality_report", "kivrel_sc", "kivrel_speed_bench",
                                           "kivrel_storage_bench", "kivrel_synth_bench", "kivrel_synth_corpus",
                                           "kivrel_synth_firmware", "kivrel_system_records",
                                           "kivrel_template_growth"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

// ---- Wrong uses -----------------------------------------------------------------

struct wrong_use {
    const char* name;
    const char* tool;
    std::vector<std::string> args;
    int code;             // expected exit code
    const char* says;     // the standard error holds this
    const char* says_too; // and this (nullptr: nothing more)
};

const wrong_use kWrongUses[] = {
    {"SeedThatIsNoNumber", "kivrel_accuracy_bench", {"--seed", "abc"}, 2, "--seed", "\"abc\""},
    {"NegativePressGap", "kivrel_accuracy_bench", {"--press-gap-seconds", "-1"}, 2, "--press-gap-seconds", "-1"},
    {"PressGapPastADay", "kivrel_accuracy_bench", {"--press-gap-seconds", "90000"}, 2, "--press-gap-seconds",
     "86400"},
    // The system records take the benchmark's clock options with its checks.
    {"SystemRecordsNegativePressGap", "kivrel_system_records",
     {"synthetic", "--csv", "@/s.csv", "--press-gap-seconds", "-1"}, 2, "--press-gap-seconds", "-1"},
    {"SystemRecordsHoursPastAYear", "kivrel_system_records",
     {"synthetic", "--csv", "@/s.csv", "--hours-after-enrollment", "9000"}, 2, "--hours-after-enrollment", "8760"},
    // The host takes the same clock options with the same checks.
    {"HostPressGapPastADay", "kivrel_biohost", {"--press-gap-seconds", "90000", "list"}, 2, "--press-gap-seconds",
     "86400"},
    {"NegativeSeed", "kivrel_demo", {"--seed", "-1"}, 2, "--seed", "\"-1\""},
    {"FirstWeekOfOneUser", "kivrel_first_week", {"--users", "1"}, 2, "--users", "2 to 500"},
    {"FirstWeekOfNoDays", "kivrel_first_week", {"--days", "0"}, 2, "--days", nullptr},
    {"FirstWeekCompareOfOneFile", "kivrel_first_week", {"--compare", "@/stdout.txt"}, 2, "--compare", nullptr},
    {"FirstWeekScriptsUnderAFile", "kivrel_first_week", {"--host-scripts", "@/stdout.txt/scripts"}, 2,
     "--host-scripts", nullptr},
    {"FirstWeekLibraryMissing", "kivrel_first_week", {"--library", "@/none.so"}, 2, "--library", "@/none.so"},
    {"FirstWeekNoGrownImpostors", "kivrel_first_week", {"--grown-impostors", "0"}, 2, "--grown-impostors",
     "1 to 20000"},
    {"FirstWeekGrownImpostorsWithScripts", "kivrel_first_week", {"--grown-impostors", "--host-scripts", "@/s"}, 2,
     "--grown-impostors", "--host-scripts"},
    {"SeedWithoutValue", "kivrel_biohost", {"list", "--seed"}, 2, "--seed", "missing"},
    {"CountWithoutValueAfterAFlag", "kivrel_match_geometry_bench", {"--fingers", "3", "--no-distortion", "--probes"},
     2, "--probes", "missing"},
    {"CountPastItsLimitIsRefusedNotCut", "kivrel_storage_bench", {"--records", "5000"}, 2, "--records", "1000"},
    {"ListItemPastItsLimit", "kivrel_engine_identify_bench", {"--records", "1,500"}, 2, "--records", "100"},
    {"FramesNotOneThreeOrFive", "kivrel_synth_bench", {"--frames", "2"}, 2, "--frames", nullptr},
    {"UnknownOption", "kivrel_synth_bench", {"--masterz", "3"}, 2, "--masterz", nullptr},
    {"FingerRangeBackwards", "kivrel_gate_report", {"--in", "@", "--fingers", "300-200"}, 2, "--fingers", "300-200"},
    {"InputFolderMissing", "kivrel_quality_report", {"--in", "@/none"}, 2, "--in", "@/none"},
    {"ImagesWithoutTheirResolution", "kivrel_demo", {"--images", "@"}, 2, "--images", "--dpi"},
    {"ResolutionNotANumber", "kivrel_cut_windows", {"--in", "@", "--out", "@/w", "--dpi", "nan"}, 2, "--dpi", nullptr},
    {"ModeMissing", "kivrel_pair_records", {}, 2, "subcommand", nullptr},
    {"ImpostorsNotFewerThanFingers", "kivrel_pair_records",
     {"synthetic", "--csv", "@/p.csv", "--fingers", "3", "--impostors", "3"}, 2, "--impostors", "--fingers"},
    {"PlacementUnknown", "kivrel_pair_records", {"synthetic", "--csv", "@/p.csv", "--placement", "anywhere"}, 2,
     "--placement", "anywhere"},
    {"PositionalNotANumber", "kivrel_liveness_frames", {"synthetic", "1", "x", "3", "@/f.bin"}, 2, "FINGERS", "\"x\""},
    {"UnknownEvaluator", "kivrel_decision_probe", {"probe"}, 2, "EVALUATOR", nullptr},
    {"UnknownStep", "kivrel_biohost", {"enroll", "bob"}, 2, "bad step", nullptr},
    {"NoSteps", "kivrel_biohost", {"--seed", "3"}, 2, "no steps", nullptr},
    {"DisplayStateUnknown", "kivrel_sc", {"display", "bright"}, 2, "STATE", "\"bright\""},
    {"FirmwareVersionMalformed", "kivrel_synth_firmware", {"--out", "@/fw.bin", "--version", "1.2.3"}, 2,
     "--version", nullptr},
    // Output paths are checked while the options are read: the benchmark
    // does no work (and prints nothing) before it is refused.
    {"AccuracyOutputFolderMissing", "kivrel_accuracy_bench", {"--fingers", "2", "--out", "@/none/acc"}, 2, "--out",
     "@/none"},
    {"OutputIsAFolder", "kivrel_host_accuracy", {"--out", "@"}, 2, "--out", "is a folder"},
    {"CsvFolderMissing", "kivrel_quality_report", {"--in", "@", "--csv", "@/none/q.csv"}, 2, "--csv", nullptr},
    {"SpeedOutputFolderMissing", "kivrel_speed_bench", {"--out", "@/none/speed.json"}, 2, "--out", nullptr},
    // This build's own tree as the baseline: its bin/DllVxMatcher.so is the
    // library under test, which dlopen would hand back a second time.
    {"SpeedBaselineIsTheBuildItself", "kivrel_speed_bench", {"--baseline", KIVREL_TOOLS_DIR "/.."}, 2, "--baseline",
     "the library under test itself"},
    {"CorpusFolderUnderAFile", "kivrel_synth_corpus", {"--out", "@/stdout.txt/corpus"}, 2, "--out", nullptr},
};

class ToolWrongUse : public ::testing::TestWithParam<wrong_use> {};

std::string with_root(std::string text)
{
    for (size_t at; (at = text.find('@')) != std::string::npos;)
        text.replace(at, 1, kvtest::root());
    return text;
}

TEST_P(ToolWrongUse, IsRefusedWithAMessageNamingIt)
{
    const wrong_use& w = GetParam();
    const run_result r = run_tool(w.tool, w.args);
    EXPECT_EQ(r.code, w.code) << r.err;
    EXPECT_NE(r.err.find(with_root(w.says)), std::string::npos) << r.err;
    if (w.says_too) {
        EXPECT_NE(r.err.find(with_root(w.says_too)), std::string::npos) << r.err;
    }
    EXPECT_NE(r.err.find(w.tool), std::string::npos) << "the message names the tool: " << r.err;
    EXPECT_EQ(r.out, "") << "nothing ran";
}

INSTANTIATE_TEST_SUITE_P(Table, ToolWrongUse, ::testing::ValuesIn(kWrongUses),
                         [](const ::testing::TestParamInfo<wrong_use>& info) { return info.param.name; });

// ---- The speed bench's baseline ------------------------------------------------

// dlopen hands back a library already loaded for every path that reaches
// the same file, so a baseline reached through a link shares the library
// under test's state and is refused; a copy is another file, loads as an
// instance of its own and runs beside it.
enum class baseline_kind { symlink, hard_link, copy };

struct baseline_case {
    const char* name;
    baseline_kind kind;
    bool refused;
};

class SpeedBenchBaseline : public ::testing::TestWithParam<baseline_case> {};

TEST_P(SpeedBenchBaseline, ThatIsTheLibraryUnderTestIsRefusedACopyRuns)
{
    const baseline_case& c = GetParam();
    const std::string bin = kvtest::root() + "/tree/bin", library = bin + "/DllVxMatcher.so";
    ASSERT_EQ(mkdir((kvtest::root() + "/tree").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(bin.c_str(), 0700), 0);
    switch (c.kind) {
    case baseline_kind::symlink:
        ASSERT_EQ(symlink(KIVREL_MATCHER_LIBRARY, library.c_str()), 0);
        break;
    case baseline_kind::hard_link:
        if (link(KIVREL_MATCHER_LIBRARY, library.c_str()) != 0)
            GTEST_SKIP() << "no hard link from the build tree to the test's folder";
        break;
    case baseline_kind::copy:
        kvtest::write_file(library, kvtest::read_file(KIVREL_MATCHER_LIBRARY));
        break;
    }
    const run_result r = run_tool("kivrel_speed_bench", {"--baseline", "@/tree", "--fingers", "2", "--probes", "1",
                                                         "--rounds", "1", "--out", "@/speed.json"});
    if (c.refused) {
        EXPECT_EQ(r.code, 2) << r.err;
        EXPECT_NE(r.err.find("--baseline names the library under test itself: " + library), std::string::npos)
            << r.err;
        EXPECT_EQ(r.out, "") << "nothing ran";
    } else {
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_NE(r.out.find("identical on both builds"), std::string::npos) << r.out;
    }
}

const baseline_case kBaselines[] = {
    {"SymlinkToTheLibrary", baseline_kind::symlink, true},
    {"HardLinkToTheLibrary", baseline_kind::hard_link, true},
    {"CopyOfTheLibrary", baseline_kind::copy, false},
};

INSTANTIATE_TEST_SUITE_P(Table, SpeedBenchBaseline, ::testing::ValuesIn(kBaselines),
                         [](const ::testing::TestParamInfo<baseline_case>& info) { return info.param.name; });

// ---- Option order ---------------------------------------------------------------

TEST(ToolOptionOrder, DoesNotChangeTheResult)
{
    const run_result a =
        run_tool("kivrel_synth_firmware", {"--out", "@/a.bin", "--seed", "5", "--size", "4096", "--version", "1.2.3.4"});
    const run_result b =
        run_tool("kivrel_synth_firmware", {"--version", "1.2.3.4", "--size", "4096", "--seed", "5", "--out", "@/b.bin"});
    ASSERT_EQ(a.code, 0) << a.err;
    ASSERT_EQ(b.code, 0) << b.err;
    const std::vector<unsigned char> first = kvtest::read_file(kvtest::root() + "/a.bin");
    EXPECT_EQ(first.size(), 4096u);
    EXPECT_EQ(first, kvtest::read_file(kvtest::root() + "/b.bin"));
}

// ---- The system records' clock ---------------------------------------------------

// The mode word column of a records file: every value it holds, and the
// number of lines (an empty set with no lines where the column is missing).
std::set<std::string> mode_words(const std::string& path, size_t* lines)
{
    std::ifstream in(path);
    std::string line;
    std::set<std::string> out;
    *lines = 0;
    if (!std::getline(in, line))
        return out;
    const auto cells = [](const std::string& text) {
        std::vector<std::string> v;
        std::stringstream ss(text);
        for (std::string cell; std::getline(ss, cell, ',');)
            v.push_back(cell);
        return v;
    };
    const std::vector<std::string> header = cells(line);
    const auto at = std::find(header.begin(), header.end(), "mode_word");
    if (at == header.end())
        return out;
    const size_t column = static_cast<size_t>(at - header.begin());
    while (std::getline(in, line)) {
        const std::vector<std::string> v = cells(line);
        out.insert(column < v.size() ? v[column] : "missing");
        ++*lines;
    }
    return out;
}

struct clock_case {
    const char* name;
    std::vector<std::string> clock; // the clock options
    const char* mode_word;          // of every record
};

class SystemRecordsClock : public ::testing::TestWithParam<clock_case> {};

// Right after enrollment the identifications meet the weak-template mode
// (mode word 1), presses spaced out or not; two days later, presses a
// minute apart, the everyday mode (mode word 0).
TEST_P(SystemRecordsClock, RecordsCarryTheModeWordTheClockGives)
{
    const clock_case& c = GetParam();
    std::vector<std::string> args = {"synthetic", "--csv", "@/s.csv", "--fingers", "2",
                                     "--probes", "2", "--impostors", "1", "--seed", "7001"};
    args.insert(args.end(), c.clock.begin(), c.clock.end());
    const run_result r = run_tool("kivrel_system_records", args);
    ASSERT_EQ(r.code, 0) << r.err;
    size_t lines = 0;
    const std::set<std::string> words = mode_words(kvtest::root() + "/s.csv", &lines);
    EXPECT_GT(lines, 0u) << "records reached the decision";
    EXPECT_EQ(words, std::set<std::string>{c.mode_word});
}

const clock_case kClocks[] = {
    {"RightAfterEnrollment", {}, "1"},
    {"PressesAMinuteApartRightAfterEnrollment", {"--press-gap-seconds", "60"}, "1"},
    {"EverydayTwoDaysLaterPressesAMinuteApart", {"--hours-after-enrollment", "48", "--press-gap-seconds", "60"}, "0"},
};

INSTANTIATE_TEST_SUITE_P(Table, SystemRecordsClock, ::testing::ValuesIn(kClocks),
                         [](const ::testing::TestParamInfo<clock_case>& info) { return info.param.name; });

// The rows of a records file without the pair numbers (which run on in the
// order the pair matches ran), as a multiset of lines.
std::multiset<std::string> rows_without_pair(const std::string& path)
{
    std::ifstream in(path);
    std::string header, line;
    std::getline(in, header);
    std::vector<std::string> names;
    std::stringstream hs(header);
    for (std::string cell; std::getline(hs, cell, ',');)
        names.push_back(cell);
    const size_t pair = static_cast<size_t>(std::find(names.begin(), names.end(), "pair") - names.begin());
    std::multiset<std::string> out;
    while (std::getline(in, line)) {
        std::stringstream ls(line);
        std::string kept;
        size_t k = 0;
        for (std::string cell; std::getline(ls, cell, ','); ++k)
            if (k != pair)
                kept += cell + ",";
        out.insert(kept);
    }
    return out;
}

// Impostor attempts made in identifications against several templates at
// once are split back into the attempts of each template: right after
// enrollment (where the policy's feature shift never runs) every row is the
// one the template alone gives, and the attempts counted are the same.
TEST(SystemRecordsSweep, SplitsEachSweepIntoTheAttemptsOfItsTemplates)
{
    const std::vector<std::string> common = {"synthetic", "--fingers", "4", "--probes", "2", "--impostors", "3",
                                             "--seed", "7001"};
    std::vector<std::string> alone = common, sweep = common;
    for (const char* f : {"--csv", "@/alone.csv", "--attempts", "@/alone.json"})
        alone.push_back(f);
    for (const char* f : {"--csv", "@/sweep.csv", "--attempts", "@/sweep.json", "--impostor-sweep"})
        sweep.push_back(f);
    const run_result a = run_tool("kivrel_system_records", alone);
    const run_result b = run_tool("kivrel_system_records", sweep);
    ASSERT_EQ(a.code, 0) << a.err;
    ASSERT_EQ(b.code, 0) << b.err;
    const std::multiset<std::string> rows = rows_without_pair(kvtest::root() + "/alone.csv");
    EXPECT_GT(rows.size(), 0u);
    EXPECT_EQ(rows, rows_without_pair(kvtest::root() + "/sweep.csv"));
    const std::vector<unsigned char> counts = kvtest::read_file(kvtest::root() + "/alone.json");
    const std::string text(counts.begin(), counts.end());
    EXPECT_NE(text.find("\"impostor_attempts\": 21"), std::string::npos) << text;
    EXPECT_EQ(counts, kvtest::read_file(kvtest::root() + "/sweep.json"));
}

// The lines of a records file, each by column name.
std::vector<std::map<std::string, std::string>> record_lines(const std::string& path)
{
    std::ifstream in(path);
    std::string line;
    std::vector<std::map<std::string, std::string>> out;
    std::vector<std::string> names;
    if (!std::getline(in, line))
        return out;
    std::stringstream hs(line);
    for (std::string cell; std::getline(hs, cell, ',');)
        names.push_back(cell);
    while (std::getline(in, line)) {
        std::stringstream ls(line);
        std::map<std::string, std::string> row;
        size_t k = 0;
        for (std::string cell; std::getline(ls, cell, ',') && k < names.size(); ++k)
            row[names[k]] = cell;
        out.push_back(row);
    }
    return out;
}

// The touches each enrollment took, tried again against their own template:
// genuine attempts only, one sample each, and every one matched in both
// modes (the template holds the very view each of them gave). Each touch
// meets every view of its template alone, so its lines hold its own view
// (dissimilarity 0) whatever view would have accepted it first in an
// identification against the whole template; the budget walk refuses values
// that reject them, and this holds the values built in.
TEST(SystemRecordsEnrollmentTouches, AreGenuineOnlyAndAllMatchedInBothModes)
{
    const std::vector<std::vector<std::string>> clocks = {
        {}, {"--hours-after-enrollment", "48", "--press-gap-seconds", "60"}};
    for (const std::vector<std::string>& clock : clocks) {
        std::vector<std::string> args = {
            "synthetic", "--csv", "@/self.csv",  "--attempts", "@/self.json", "--fingers", "2",
            "--probes",  "1",     "--impostors", "1",          "--seed",      "7001",      "--enrollment-touches"};
        args.insert(args.end(), clock.begin(), clock.end());
        // Every touch meets each of its template's views, each identification
        // with its retries: minutes under the sanitizers on a busy machine.
        const run_result r = run_tool("kivrel_system_records", args, 600);
        ASSERT_EQ(r.code, 0) << r.err;
        const std::vector<unsigned char> bytes = kvtest::read_file(kvtest::root() + "/self.json");
        const std::string text(bytes.begin(), bytes.end());
        int genuine = 0, accepted = 0, impostor = 0;
        ASSERT_EQ(sscanf(text.c_str(), "{\"genuine_attempts\": %d, \"genuine_accepted\": %d, \"impostor_attempts\": %d",
                         &genuine, &accepted, &impostor), 3) << text;
        EXPECT_GE(genuine, 2 * 5) << "every finger's stored touches: " << text;
        EXPECT_EQ(impostor, 0) << text;
        EXPECT_EQ(accepted, genuine) << "a touch the enrollment took went unmatched: " << text;

        // touch -> its views tried, and whether a line of its own view was
        // accepted (dissimilarity 0; below 0 on a pass under the policy's
        // feature shift, which the line's record carries)
        std::map<std::string, std::set<std::string>> views;
        std::map<std::string, bool> own_accepted;
        for (const auto& line : record_lines(kvtest::root() + "/self.csv")) {
            const std::string touch = line.at("probe_finger") + "/" + line.at("probe_impression");
            views[touch].insert(line.at("enrolled_impression"));
            own_accepted[touch] |= std::stod(line.at("score")) <= 0 && line.at("decision") != "0";
        }
        EXPECT_EQ(static_cast<int>(views.size()), genuine) << "a touch without a line";
        size_t most_views = 0;
        for (const auto& [touch, seen] : views) {
            most_views = std::max(most_views, seen.size());
            EXPECT_FALSE(seen.count("-1")) << "touch " << touch << ": a line without its view";
            EXPECT_TRUE(own_accepted[touch]) << "touch " << touch << ": no accepted line of its own view";
        }
        EXPECT_GT(most_views, 1u) << "no touch met more than one view";
    }
    const run_result both = run_tool("kivrel_system_records", {"synthetic", "--csv", "@/x.csv", "--enrollment-touches",
                                                                 "--impostor-sweep"});
    EXPECT_NE(both.code, 0) << "--enrollment-touches has no impostors to sweep";
}

// ---- What a filter missed ---------------------------------------------------------

TEST(GateReport, SaysWhichFingersTheFolderHoldsWhenTheFilterMatchesNone)
{
    kvtest::write_file(kvtest::root() + "/101_1_p1.pgm", {'P', '5'});
    kvtest::write_file(kvtest::root() + "/110_2_p1.pgm", {'P', '5'});
    const run_result r = run_tool("kivrel_gate_report", {"--in", "@", "--fingers", "200-300"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("none of the 2 windows"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("fingers 101 to 110"), std::string::npos) << r.err;
}

// ---- Two runs compared -------------------------------------------------------------

// An earlier run's JSON as the benchmark writes it, cut to what --compare
// reads: the rates' counts and the DET points of one run.
void write_run_json(const std::string& path, double far_at_first_pass)
{
    const std::string text = "{\"synthetic\": {\"false_reject\": {\"count\": 2, \"of\": 10},"
                             " \"false_accept\": {\"count\": 1, \"of\": 100}, \"det\": ["
                             "{\"matched_at_pass_level\": 1, \"far\": 0.01, \"frr\": 0.2},"
                             "{\"matched_at_pass_level\": 3, \"far\": " +
                             std::to_string(far_at_first_pass) + ", \"frr\": 0.4}]}}";
    kvtest::write_file(path, std::vector<unsigned char>(text.begin(), text.end()));
}

TEST(AccuracyCompare, PrintsBothRunsAndWithAPrefixDrawsThemOnOnePicture)
{
    write_run_json(kvtest::root() + "/a.json", 0.0);
    write_run_json(kvtest::root() + "/b.json", 0.02);
    const run_result table = run_tool("kivrel_accuracy_bench", {"--compare", "@/a.json", "@/b.json"});
    EXPECT_EQ(table.code, 0) << table.err;
    EXPECT_NE(table.out.find("synthetic.false_accept.of"), std::string::npos) << table.out;
    struct stat st{};
    EXPECT_NE(stat((kvtest::root() + "/cmp_det.png").c_str(), &st), 0) << "drawn without --out";
    EXPECT_NE(stat((kvtest::root() + "/accuracy_det.png").c_str(), &st), 0) << "drawn under the default --out";

    const run_result drawn = run_tool("kivrel_accuracy_bench", {"--out", "@/cmp", "--compare", "@/a.json", "@/b.json"});
    EXPECT_EQ(drawn.code, 0) << drawn.err;
    ASSERT_EQ(stat((kvtest::root() + "/cmp_det.png").c_str(), &st), 0) << drawn.out << drawn.err;
    EXPECT_GT(st.st_size, 1000);
    EXPECT_NE(drawn.out.find("cmp_det.png (A "), std::string::npos) << drawn.out;

    const std::string no_det = "{\"x\": 1}";
    kvtest::write_file(kvtest::root() + "/no_det.json", std::vector<unsigned char>(no_det.begin(), no_det.end()));
    const run_result nothing = run_tool("kivrel_accuracy_bench", {"--out", "@/none", "--compare", "@/a.json", "@/no_det.json"});
    EXPECT_EQ(nothing.code, 1);
    EXPECT_NE(nothing.err.find("no DET points"), std::string::npos) << nothing.err;
}

} // namespace
