// kivrel_first_week: simulated users through their first week with the
// matcher library, as the framework plug-in drives it.
//
//   kivrel_first_week [--users 20] [--days 7] [--seed 1] [--unlocks-per-day 20] [--impostors-per-day 10]
//                     [--touches benchmark|host] [--workers 1] [--library PATH] [--out first_week]
//                     [--grown-impostors [N]]
//   kivrel_first_week --compare A.json B.json
//   kivrel_first_week [model options] --host-scripts DIR
//
// Each user runs in a process of its own (the matcher keeps the identify
// policy per process, and a user's machine has its own): the user enrolls
// two or three fingers, then presses through the days as the model says
// (first_week_plan.h: unlocks at seeded times of the waking hours, each a
// press of an enrolled finger, and impostor attempts of other users'
// fingers at their own rate), each press an identification against the
// user's templates with the plug-in's retries, every match learned as the
// plug-in's update thread learns it (first_week_user.h). The touches are
// the benchmark's (touch_sources.h), or with --touches host the simulated
// sensor's fingers as kivrel_biohost lays them for the host scripts. The
// library's clock is stepped to every press's time, so the identify policy
// meets the days as a user lives them: the weak-template mode for a day
// after the last enrollment, the everyday mode after it.
//
// Output: a table per day (false rejects and false accepts with their 95 %
// bounds, the policy modes the presses met, the templates' views, the
// impostors' touches learned and the false accepts by the templates that
// learned one) and PREFIX.json with all of it, every false accept and every
// template's views day by day. --library runs another build of the library
// on the same users and clock (by default the observed build, which
// computes what the shipped one does); --compare prints two runs side by
// side.
// --grown-impostors N then measures the false accepts on the templates as
// the week left them: N impostor fingers' probes (the benchmark's, ten a
// finger, of fingers none of the users has) against every grown template,
// in the weak-template and the everyday mode, without update
// (first_week_grown.h says how each mode is reached); a table per mode and
// the JSON's "grown_templates".
// --host-scripts writes the same users' weeks as kivrel_biohost scripts
// (one per user), which first_week_host.py beside this file runs through
// the whole stack.
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dlfcn.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "first_week_figures.h"
#include "first_week_grown.h"
#include "first_week_plan.h"
#include "first_week_user.h"
#include "json_file.h"
#include "matcher_client.h"
#include "tool_cli.h"

namespace {

constexpr int kSensorType = 4;
constexpr unsigned kPassMs = 20; // the library's clock moves this much per identify pass
// Impostor fingers against the grown templates when --grown-impostors comes
// alone: 6,400 probes, of which the gate takes about 93 %, against the 52
// templates of the default users (seed 1) make over 300,000 attempts per
// mode.
constexpr int kGrownImpostors = 640;
constexpr int kMaxGrownImpostors = 20000;

struct options {
    week_model model;
    bool host_touches = false; // the host's own touches instead of the benchmark's
    int workers = 1;
    int grown_impostors = 0; // impostor fingers against the grown templates after the week (0: none)
    std::string library = DLLVXMATCHER_PATH;
    std::string out = "first_week";
    std::string host_scripts;
    std::vector<std::string> compare;
};

const char* kModel =
    "Each user enrolls 2 or 3 fingers (seeded) from 08:00 of day 0, two minutes apart, the benchmark's enrollment "
    "offers. Every day from 07:00 to 23:00 (day 0: from the end of the enrollments) the user unlocks the machine "
    "--unlocks-per-day times at seeded random times, each a press of one of the enrolled fingers drawn evenly; "
    "--impostors-per-day impostor attempts at seeded random times of the same hours are presses of another user's "
    "finger (user and finger drawn evenly); a finger that did not enroll is not pressed to unlock. Presses are at "
    "least 10 s apart. A press is a touch identified against "
    "all of the user's templates with the plug-in's two retries on further frames of the touch; a touch the gate "
    "refuses is laid again, at most 3 touches. Every match lets the matched template learn the touch, as the "
    "plug-in's update thread does; the next press meets the updated template. Each user runs in a process of its "
    "own on the library's stepped clock. With --grown-impostors, after the last day every grown template meets the "
    "probes of impostor fingers none of the users has, in the weak-template mode (right after an enrollment, "
    "back to back) and in the everyday mode (48 hours after it, presses a minute apart), without update.";

bool parse(int argc, char** argv, options* o, int* exit_code)
{
    CLI::App app{"Simulated users through their first week with the matcher library.", "kivrel_first_week"};
    app.footer(std::string("The model: ") + kModel +
               "\nForms: kivrel_first_week [model] [--touches benchmark|host] [--workers N] [--library PATH] [--out PREFIX]\n"
               "                         [--grown-impostors [N]]\n"
               "       kivrel_first_week --compare A.json B.json\n"
               "       kivrel_first_week [model] --host-scripts DIR   (the users' weeks as kivrel_biohost scripts)");
    tool_number(app, "--users", &o->model.users, 2, 500, "simulated users");
    tool_number(app, "--days", &o->model.days, 1, 30, "days from the enrollment on");
    tool_seed(app, &o->model.seed, "seed of the users, their fingers and their presses");
    tool_number(app, "--unlocks-per-day", &o->model.unlocks_per_day, 1, 500, "genuine presses of a user a day");
    tool_number(app, "--impostors-per-day", &o->model.impostors_per_day, 0, 500,
                "impostor attempts on each user's machine a day");
    tool_number(app, "--workers", &o->workers, 1, 64,
                "users run side by side, each in a process of its own (and each mode's grown-template attempts)");
    CLI::Option* grown =
        tool_number(app, "--grown-impostors", &o->grown_impostors, 1, kMaxGrownImpostors,
                    "after the week, this many impostor fingers' probes (10 each, fingers none of the users has) "
                    "against every grown template in both identify modes, no update (not given: none; given "
                    "alone: " +
                        std::to_string(kGrownImpostors) + ", over 300,000 attempts per mode with the default users)")
            ->expected(0, 1)
            ->default_str(std::to_string(kGrownImpostors));
    app.add_option_function<std::string>(
           "--touches", [o](const std::string& kind) { o->host_touches = kind == "host"; },
           "the benchmark's touches, or the host's own (the simulated sensor's fingers of the host scripts)")
        ->check(CLI::IsMember({"benchmark", "host"}))
        ->default_str("benchmark");
    app.add_option("--library", o->library, "the matcher library to load")->check(CLI::ExistingFile)->capture_default_str();
    tool_output(app, "--out", &o->out, "prefix of PREFIX.json");
    CLI::Option* scripts = tool_output_folder(app, "--host-scripts", &o->host_scripts,
                                              "write the users' weeks as kivrel_biohost scripts into this folder");
    app.add_option("--compare", o->compare, "two JSON files of earlier runs to print side by side")
        ->expected(2)
        ->check(CLI::ExistingFile)
        ->excludes(scripts)
        ->excludes(grown);
    scripts->excludes(grown);
    return tool_parse(app, argc, argv, exit_code);
}

int compare(const options& o)
{
    json_document a, b;
    if (!read_json_file(o.compare[0].c_str(), &a) || !read_json_file(o.compare[1].c_str(), &b)) {
        fprintf(stderr, "kivrel_first_week: cannot read %s or %s as JSON\n", o.compare[0].c_str(), o.compare[1].c_str());
        return 1;
    }
    std::string error;
    if (!week_compare(stdout, a, o.compare[0], b, o.compare[1], &error)) {
        fprintf(stderr, "kivrel_first_week: %s\n", error.c_str());
        return 1;
    }
    return 0;
}

int write_host_scripts(const options& o)
{
    if (mkdir(o.host_scripts.c_str(), 0755) != 0 && errno != EEXIST) {
        fprintf(stderr, "kivrel_first_week: cannot make %s\n", o.host_scripts.c_str());
        return 1;
    }
    json_document users = json_document::array();
    for (int u = 0; u < o.model.users; ++u) {
        const user_plan plan = week_plan(o.model, u);
        char name[32];
        snprintf(name, sizeof name, "user_%02d.txt", u);
        const std::string path = o.host_scripts + "/" + name;
        FILE* f = fopen(path.c_str(), "w");
        const std::string text = week_host_script(o.model, plan);
        const bool written = f && fwrite(text.data(), 1, text.size(), f) == text.size();
        if (!f || fclose(f) != 0 || !written) {
            fprintf(stderr, "kivrel_first_week: cannot write %s\n", path.c_str());
            return 1;
        }
        users.push_back({{"user", u}, {"fingers", plan.fingers}, {"script", name}});
    }
    json_document doc = {{"model", kModel},
                         {"settings",
                          {{"users", o.model.users},
                           {"days", o.model.days},
                           {"seed", o.model.seed},
                           {"unlocks_per_day", o.model.unlocks_per_day},
                           {"impostors_per_day", o.model.impostors_per_day}}},
                         {"users", users}};
    const std::string index = o.host_scripts + "/plan.json";
    if (!write_json_file(index.c_str(), doc)) {
        fprintf(stderr, "kivrel_first_week: cannot write %s\n", index.c_str());
        return 1;
    }
    printf("wrote %d scripts and %s\n", o.model.users, index.c_str());
    return 0;
}

// The library's exports the runner needs besides the record: its clock and
// its detail blocks.
struct loaded_library {
    matcher_library library;
    uint64_t (*now_us)(void) = nullptr;
    int32_t (*auth_detail)(uint8_t*, int32_t) = nullptr;
};

bool load(const std::string& path, loaded_library* out, std::string* error)
{
    if (!matcher_library_open(path.c_str(), &out->library, error) ||
        !matcher_clock_manual(out->library, kPassMs, error))
        return false;
    out->now_us = reinterpret_cast<uint64_t (*)(void)>(dlsym(out->library.handle, "kv_clock_now_us"));
    out->auth_detail = reinterpret_cast<int32_t (*)(uint8_t*, int32_t)>(dlsym(out->library.handle, "getAuthDetail"));
    if (!out->now_us || !out->auth_detail) {
        *error = path + ": no kv_clock_now_us or getAuthDetail export";
        return false;
    }
    return true;
}

// The library loaded in this (forked) process, its record made with the
// policy tap. The record points at the tap: a machine stays where it is.
struct machine {
    loaded_library lib;
    policy_tap tap;
    matcher_vx* m = nullptr;
    machine() = default;
    machine(const machine&) = delete;
    machine& operator=(const machine&) = delete;
    ~machine()
    {
        if (m)
            m->release_matcher(m);
        matcher_library_close(&lib.library);
    }
};

// False with a message naming `who` when the library cannot be loaded.
bool open_machine(const options& o, const std::string& who, machine* out)
{
    std::string error;
    if (!load(o.library, &out->lib, &error)) {
        fprintf(stderr, "\nkivrel_first_week: %s: %s\n", who.c_str(), error.c_str());
        return false;
    }
    out->tap.auth_detail = out->lib.auth_detail;
    const timing_cb timing = policy_tap_callback(&out->tap);
    out->m = out->lib.library.create(kSensorType, &timing, nullptr);
    if (!out->m) {
        fprintf(stderr, "\nkivrel_first_week: %s: the matcher could not be created\n", who.c_str());
        return false;
    }
    return true;
}

// One byte to the parent for every unit of work done.
void report_progress(int progress)
{
    const char byte = 1;
    if (write(progress, &byte, 1) != 1)
        return;
}

// One user's week in this (forked) process: its figures to `json_path`,
// one byte to `progress` for every day done. The exit status.
int run_user(const options& o, int user, const std::string& json_path, int progress)
{
    machine mc;
    if (!open_machine(o, "user " + std::to_string(user), &mc))
        return 1;
    const user_plan plan = week_plan(o.model, user);
    const week_touches touches =
        o.host_touches ? week_host_touches(o.model, user) : week_synthetic_touches(o.model, user);
    const user_week week = run_user_week({mc.m, mc.lib.now_us, &mc.tap}, o.model, plan, touches,
                                         [&](int) { report_progress(progress); });
    return write_json_file(json_path.c_str(), week_user_json(week)) ? 0 : 1;
}

// The grown templates' attempts of one mode by share `share` of `shares`
// (the impostor fingers share, share + shares, ...) in this (forked)
// process: its figures to `json_path`, one byte to `progress` for every
// probe done. The exit status.
int run_grown_share(const options& o, const std::vector<std::vector<uint8_t>>& templates,
                    const grown_setting& setting, grown_mode mode, int share, int shares, const std::string& json_path,
                    int progress)
{
    const std::string who = std::string(grown_mode_name(mode)) + " share " + std::to_string(share);
    machine mc;
    if (!open_machine(o, who, &mc))
        return 1;
    attempt_account account;
    attempt_account_attach(mc.lib.library, &account);
    const uint64_t seed = setting.impostor_seed;
    const int fingers = setting.impostor_fingers;
    const week_touches later = week_later_touches(o.model, o.host_touches);
    grown_touches touches;
    // The process's own finger: a finger of the impostors' seed after
    // theirs, which no probe comes from.
    touches.enroll_own = [&](matcher_vx* m, int k, enrollment* out) {
        enroll_protocol(m, synthetic_finger(seed, fingers + k, kWeekEnrollOffers, 0), kWeekEnrollOffers, out);
    };
    touches.owner_touch = [&](size_t t) {
        week_press p;
        p.genuine = true;
        p.owner = setting.template_user[t];
        p.finger = setting.template_finger[t];
        return later.next_touch(p);
    };
    // The benchmark's probes of each impostor finger (after its thirty
    // enrollment offers, as kivrel_accuracy_bench draws them).
    int finger = share, current = -1;
    std::vector<std::vector<touch>> probes;
    size_t next = 0;
    touches.next_probe = [&](grown_probe* out) {
        while (next >= probes.size()) {
            if (finger >= fingers)
                return false;
            probes = synthetic_finger(seed, finger, kWeekEnrollOffers, kGrownProbesPerFinger).probes;
            current = finger;
            finger += shares;
            next = 0;
        }
        out->impostor = current;
        out->probe = static_cast<int>(next);
        out->samples = probes[next++];
        return true;
    };
    grown_figures figures;
    const bool ran = grown_attempts({mc.m, mc.lib.now_us, &mc.tap}, &account, mode, templates, touches, &figures,
                                    [&] { report_progress(progress); });
    attempt_account_detach(mc.lib.library, &account);
    if (!ran) {
        fprintf(stderr, "\nkivrel_first_week: %s: none of %d fingers of its own enrolled\n", who.c_str(),
                kGrownOwnEnrollTries);
        return 1;
    }
    return write_json_file(json_path.c_str(), grown_share_json(figures)) ? 0 : 1;
}

struct child {
    pid_t pid = -1;
    int pipe = -1;
    int job = -1;
};

// Jobs 0 .. count - 1, each in a process of its own, `workers` at a time:
// `job(k, json_path, progress)` runs in the child (its exit status; it
// writes a byte to `progress` for every one of the `units` of work it
// does), then `collect(k, doc)` in the parent takes the JSON it wrote.
// False when a job's process failed; `what` names the units and `noun` a
// job in the messages.
bool run_in_processes(int count, int workers, const std::string& folder, const char* what, const char* noun,
                      size_t units, const std::function<int(int, const std::string&, int)>& job,
                      const std::function<bool(int, const json_document&)>& collect)
{
    int next = 0, finished = 0;
    size_t done = 0;
    bool ok = true;
    std::vector<child> running;
    auto path_of = [&](int k) { return folder + "/" + noun + "_" + std::to_string(k) + ".json"; };
    const std::string label = std::string("kivrel_first_week: ") + what;
    while (finished < count) {
        while (ok && next < count && static_cast<int>(running.size()) < workers) {
            int fds[2];
            if (pipe(fds) != 0) {
                ok = false;
                break;
            }
            fflush(stdout);
            fflush(stderr);
            const pid_t pid = fork();
            if (pid == 0) {
                close(fds[0]);
                for (const child& c : running)
                    close(c.pipe);
                _exit(job(next, path_of(next), fds[1]));
            }
            close(fds[1]);
            if (pid < 0) {
                close(fds[0]);
                ok = false;
                break;
            }
            running.push_back({pid, fds[0], next++});
        }
        if (running.empty())
            break; // nothing could start
        std::vector<pollfd> polls;
        for (const child& c : running)
            polls.push_back({c.pipe, POLLIN, 0});
        if (poll(polls.data(), polls.size(), 1000) < 0)
            continue;
        for (size_t k = polls.size(); k-- > 0;) {
            if (!(polls[k].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char bytes[64];
            const ssize_t n = read(running[k].pipe, bytes, sizeof bytes);
            if (n > 0) {
                done += static_cast<size_t>(n);
                continue;
            }
            // The job's process is done.
            const child c = running[k];
            running.erase(running.begin() + static_cast<long>(k));
            close(c.pipe);
            int status = 0;
            waitpid(c.pid, &status, 0);
            json_document doc;
            const bool delivered = WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
                                   read_json_file(path_of(c.job).c_str(), &doc) && collect(c.job, doc);
            if (!delivered) {
                fprintf(stderr, "\nkivrel_first_week: %s %d's process failed\n", noun, c.job);
                ok = false;
            }
            ++finished;
        }
        tool_progress(label.c_str(), std::min(done, units), units);
        if (!ok && running.empty())
            break;
    }
    tool_progress(label.c_str(), units, units);
    return ok && finished == count;
}

// Every user in a process of its own, `workers` at a time; their weeks in
// user order. False when a user's process failed.
bool run_users(const options& o, const std::string& folder, std::vector<user_week>* weeks)
{
    weeks->assign(static_cast<size_t>(o.model.users), user_week{});
    return run_in_processes(
        o.model.users, o.workers, folder, "user-days", "user", static_cast<size_t>(o.model.users * o.model.days),
        [&](int u, const std::string& path, int progress) { return run_user(o, u, path, progress); },
        [&](int u, const json_document& doc) { return week_user_from_json(doc, &(*weeks)[static_cast<size_t>(u)]); });
}

// The grown templates' attempts, each mode in --workers processes of its
// own (the impostor fingers shared among them); the figures of the
// processes added up per mode.
bool run_grown(const options& o, const std::string& folder, const std::vector<std::vector<uint8_t>>& templates,
               const grown_setting& setting, grown_figures (&modes)[GROWN_MODES])
{
    const int shares = std::min(o.workers, setting.impostor_fingers);
    const size_t probes = static_cast<size_t>(GROWN_MODES) * setting.impostor_fingers * kGrownProbesPerFinger;
    return run_in_processes(
        GROWN_MODES * shares, o.workers, folder, "grown templates' probes", "grown", probes,
        [&](int k, const std::string& path, int progress) {
            return run_grown_share(o, templates, setting, static_cast<grown_mode>(k / shares), k % shares, shares,
                                   path, progress);
        },
        [&](int k, const json_document& doc) {
            grown_figures share;
            if (!grown_share_from_json(doc, &share))
                return false;
            grown_add(&modes[k / shares], share);
            return true;
        });
}

int run(const options& o)
{
    const auto start = std::chrono::steady_clock::now();
    {
        // The library is loaded here only to refuse a wrong one before any
        // user starts; every user's process loads its own.
        loaded_library lib;
        std::string error;
        const bool loaded = load(o.library, &lib, &error);
        matcher_library_close(&lib.library);
        if (!loaded) {
            fprintf(stderr, "kivrel_first_week: %s\n", error.c_str());
            return 1;
        }
    }
    const std::string folder = make_temporary_folder("kivrel_first_week_");
    if (folder.empty()) {
        fprintf(stderr, "kivrel_first_week: no temporary folder\n");
        return 1;
    }
    std::vector<user_week> weeks;
    bool ran = run_users(o, folder, &weeks);
    // After the last day: the grown templates against the impostors.
    std::vector<std::vector<uint8_t>> templates;
    grown_setting setting;
    grown_figures grown[GROWN_MODES];
    const auto grown_start = std::chrono::steady_clock::now();
    if (ran && o.grown_impostors > 0) {
        grown_templates_of(weeks, &templates, &setting);
        setting.impostor_fingers = o.grown_impostors;
        setting.impostor_seed = grown_impostor_seed(o.model);
        ran = run_grown(o, folder, templates, setting, grown);
    }
    remove_temporary_folder(folder);
    if (!ran)
        return 1;
    const week_figures figures = week_count(weeks, o.model.days);
    const auto end = std::chrono::steady_clock::now();
    const double seconds = std::chrono::duration<double>(end - start).count();
    const double grown_seconds = std::chrono::duration<double>(end - grown_start).count();
    auto tenths = [](double s) { return static_cast<double>(static_cast<long long>(s * 10 + 0.5)) / 10; };
    json_document doc = json_document::object();
    doc["model"] = kModel;
    doc["settings"] = {{"users", o.model.users},
                       {"days", o.model.days},
                       {"seed", o.model.seed},
                       {"unlocks_per_day", o.model.unlocks_per_day},
                       {"impostors_per_day", o.model.impostors_per_day},
                       {"touches", o.host_touches ? "host" : "benchmark"},
                       {"library", o.library},
                       {"workers", o.workers},
                       {"grown_impostors", o.grown_impostors}};
    doc["seconds"] = tenths(seconds);
    const json_document counted = week_figures_json(figures, weeks);
    for (const auto& [key, value] : counted.items())
        doc[key] = value;
    if (o.grown_impostors > 0) {
        doc["grown_templates"] = grown_json(setting, grown);
        doc["grown_templates"]["seconds"] = tenths(grown_seconds);
    }
    const std::string json = o.out + ".json";
    if (!write_json_file(json.c_str(), doc)) {
        fprintf(stderr, "kivrel_first_week: cannot write %s\n", json.c_str());
        return 1;
    }
    printf("%d users (%d fingers, %d enrolled), %d days, %d unlocks and %d impostor attempts a day, seed %llu\n",
           figures.users, figures.fingers, figures.enrolled, o.model.days, o.model.unlocks_per_day,
           o.model.impostors_per_day, static_cast<unsigned long long>(o.model.seed));
    printf("library %s, %s touches\n\n", o.library.c_str(), o.host_touches ? "the host's" : "the benchmark's");
    week_print_table(stdout, figures);
    if (o.grown_impostors > 0) {
        printf("\n");
        grown_print_table(stdout, setting, grown);
        printf("the grown templates' attempts took %.1f s of it\n", grown_seconds);
    }
    printf("\nran in %.1f s\nwrote %s\n", seconds, json.c_str());
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    options o;
    int exit_code = 0;
    if (!parse(argc, argv, &o, &exit_code))
        return exit_code;
    if (o.compare.size() == 2)
        return compare(o);
    if (!o.host_scripts.empty())
        return write_host_scripts(o);
    return run(o);
}
