// kivrel_biohost: the biometric service's part on a machine with simulated
// sensors. Installs the driver, the plug-in, the matcher and the system
// storage adapter from beside the program into the machine (KIVREL_ROOT),
// plugs in the sensors, loads the plug-in, attaches one unit per sensor and
// opens its template database; then runs the steps, detaches every unit and
// closes with a verdict.
//
//   kivrel_biohost [--sensors N] status               each sensor's status
//   kivrel_biohost [--seed S] [--strict] [clock] [run] STEP... the steps, in order, on unit 0
//   kivrel_biohost [--seed S] [--strict] [clock] --script FILE the steps of a file (# comments)
//
// Steps (a finger is NAME:N, finger N = 1..10 of the person NAME; its
// number is the sub-factor it is enrolled under):
//   enroll NAME:N   identify NAME:N   verify NAME:N   secure-identify NAME:N
//   delete NAME:N   list   display off|on|dimmed   wait SECONDS
//
// The machine's clock, on which the matcher counts presses and keeps its
// identify policy, runs as the machine's does; a user's days move it
// further: `wait SECONDS` moves it that far on at once (up to 30 days), as
// if the machine had stood idle so long, and the clock options of the
// accuracy benchmark move it before the touches to be matched (identify,
// verify, secure-identify): --hours-after-enrollment H once after the
// enrollments, before the first such touch that follows them, and
// --press-gap-seconds S before every one (clock: [--hours-after-enrollment
// H] [--press-gap-seconds S]).
//
// The finger of NAME:N is a synthetic finger of the simulated sensor, the
// same for the same name, number and seed; every touch lays it anew
// (placement, rotation, pressure, distortion, noise) as a user places it:
// enrollment touches follow the enrollment screen (around the finger's
// centre on a grid of cells, further out for the touches refused), touches to
// be recognised land around the centre.
//
// Exit status (host/run_verdict.h): 0 when the stack ran without a failure,
// whatever the match decisions; 1 on a failure of the stack; 2 on wrong use;
// 3 with --strict when a decision came out wrong.
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "host/accounts.h"
#include "tool_cli.h"
#include "host/bio_host.h"
#include "host/bio_operations.h"
#include "host/person_finger.h"
#include "host/run_verdict.h"
#include "host/sensor_rig.h"
#include "platform/machine.h"
#include "platform/result_names.h"
#include "platform/windows.h"
#include "sensor/finger_sources.h"

namespace {

constexpr const char* kPluginFile = "KivrelTouchEngine.dll";
constexpr const char* kMatcherFile = "DllVxMatcher.dll";
constexpr const char* kKeyFile = "C:\\ProgramData\\Kivrel\\SeData\\KivrelSeData";
constexpr const char* kNoKeyFile = "no key file: run KivrelSrv first";
// The driver's trace provider: its display lines show that the driver took
// a display change.
constexpr GUID kDriverTrace = {0xD23A0C5A, 0xD307, 0x4F0E, {0xAE, 0x8E, 0xE2, 0xA3, 0x55, 0xAD, 0x5D, 0xAB}};
constexpr uint32_t kEnrollAttempts = 40;
constexpr uint32_t kMatchCaptures = 3;
// Records the list step prints; the rest are counted.
constexpr size_t kMaxListed = 128;
constexpr double kMaxWaitSeconds = 30 * 86400.0;

using clock_type = std::chrono::steady_clock;

double elapsed_ms(clock_type::time_point start)
{
    return std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
}

struct finger_ref {
    std::string name;
    unsigned number;
};

// What a kind of step did over the run, for the summary.
struct tally {
    unsigned runs = 0, expected = 0;
    double ms = 0;
};

struct session {
    std::vector<kv_bio_unit*> units;
    kv_sensor_rig* rig;
    uint64_t seed;
    // The clock options, and whether an enrollment ran since the last touch
    // to be matched (the hours after enrollment are then still to come).
    double hours_after_enrollment, press_gap_seconds;
    bool enrollment_pending_hours;
    std::set<std::string> enrolled;        // "SID:n" of every stored record
    std::map<std::string, tally> tallies;  // by step name
    std::vector<std::string> order;        // step names in first-seen order
    kv_run_verdict verdict;
};

// What one step came to: its outcome and, for the verdict, what happened.
struct step_result {
    kv_outcome outcome;
    std::string what;
};

bool parse_finger(const char* text, finger_ref* f)
{
    const char* colon = strrchr(text, ':');
    if (!colon || colon == text)
        return false;
    char* end = nullptr;
    unsigned long n = strtoul(colon + 1, &end, 10);
    if (*end || n < 1 || n > 10 || colon[1] < '0' || colon[1] > '9')
        return false;
    f->name.assign(text, colon);
    f->number = static_cast<unsigned>(n);
    return kv_bio_account_name_valid(f->name.c_str());
}

std::string finger_text(const finger_ref& f) { return f.name + " finger " + std::to_string(f.number); }

// The seconds of a wait step: a decimal number (digits, at most one point)
// from 0 to 30 days.
bool parse_wait(const char* text, double* seconds)
{
    size_t digits = 0, points = 0;
    for (const char* c = text; *c; ++c) {
        if (*c >= '0' && *c <= '9')
            ++digits;
        else if (*c == '.')
            ++points;
        else
            return false;
    }
    if (digits == 0 || points > 1)
        return false;
    *seconds = strtod(text, nullptr);
    return *seconds <= kMaxWaitSeconds;
}

// Moves the machine's clock `seconds` on and says how far it moved, read on
// the clock itself.
void move_clock(double seconds, const char* why)
{
    const ULONGLONG before = kv_clock_now_us();
    kv_clock_skip_ms(static_cast<ULONGLONG>(std::llround(seconds * 1000.0)));
    printf("%s: the clock moved %.3f s on\n", why, static_cast<double>(kv_clock_now_us() - before) / 1e6);
}

// Before a touch to be matched: the hours after the enrollments (once after
// them), and the gap between presses.
void clock_before_touch(session* s)
{
    if (s->enrollment_pending_hours && s->hours_after_enrollment > 0)
        move_clock(s->hours_after_enrollment * 3600.0, "  hours after enrollment");
    s->enrollment_pending_hours = false;
    if (s->press_gap_seconds > 0)
        move_clock(s->press_gap_seconds, "  press gap");
}

std::string sid_text(const WINBIO_IDENTITY* id)
{
    char text[160];
    kv_bio_identity_text(id, text, sizeof text);
    return text;
}

// The key of a stored record: its identity and finger.
std::string record_key(const WINBIO_IDENTITY* id, unsigned sub_factor)
{
    return sid_text(id) + ":" + std::to_string(sub_factor);
}

std::string record_key(const finger_ref& f)
{
    WINBIO_IDENTITY id{};
    kv_bio_identity_from_name(f.name.c_str(), &id);
    return record_key(&id, f.number);
}

// The account's name, or the SID when the machine knows no name for it.
std::string identity_name(const WINBIO_IDENTITY* id)
{
    std::string name;
    return kv_bio_account_lookup(id, &name) ? name : sid_text(id);
}

std::string hresult_text(HRESULT hr) { return kv_hresult_text(hr).text; }

// A failure outside the steps: said at once and kept for the verdict.
void stack_failure(session* s, const std::string& what)
{
    printf("%s\n", what.c_str());
    kv_verdict_failure(&s->verdict, what);
}

bool key_file_missing()
{
    const DWORD attributes = GetFileAttributesA(kKeyFile);
    return attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

void print_step(void*, const kv_bio_enroll_step* step)
{
    if (step->accepted)
        printf("    touch %2u: accepted (%u taken, %u to go)\n", step->attempt, step->accepted_count, step->remaining);
    else
        printf("    touch %2u: refused at %s: %s, reject detail %s (%u to go)\n", step->attempt, step->stage,
               kv_hresult_text(step->result).text, kv_reject_detail_text(step->reject).text, step->remaining);
}

// Runs `op` with the hand that lays `f` on sensor 0 where `placement` puts it.
template <typename Op>
auto with_hand(session* s, const finger_ref& f, sensor_finger_placement placement, Op op)
{
    sensor_synthetic_finger* finger = kv_bio_person_finger(f.name.c_str(), f.number, s->seed);
    sensor_synthetic_finger_place(finger, placement);
    const kv_bio_hand hand{kv_sensor_rig_sensor(s->rig, 0), kv_sensor_rig_channel(s->rig, 0),
                           sensor_synthetic_finger_source(finger)};
    auto result = op(&hand, finger);
    sensor_synthetic_finger_destroy(finger);
    return result;
}

step_result step_enroll(session* s, const finger_ref& f)
{
    WINBIO_IDENTITY id{};
    kv_bio_identity_from_name(f.name.c_str(), &id);
    const std::string what = "enroll " + finger_text(f);
    printf("enroll %s\n", finger_text(f).c_str());
    s->enrollment_pending_hours = true;
    kv_bio_enroll_result r =
        with_hand(s, f, SENSOR_PLACE_ENROLL, [&](const kv_bio_hand* hand, sensor_synthetic_finger*) {
            const kv_bio_progress progress{print_step, nullptr};
            return kv_bio_enroll(s->units[0], hand, &id, static_cast<WINBIO_BIOMETRIC_SUBTYPE>(f.number),
                                 kEnrollAttempts, &progress);
        });
    if (r.duplicate) {
        const std::string other = identity_name(&r.duplicate_of) + " finger " + std::to_string(r.duplicate_sub_factor);
        printf("  refused: the finger is already enrolled as %s\n", other.c_str());
        // Refusing a finger that is stored already is right; taking a new
        // one for a stored one is a false accept of the duplicate check.
        if (record_key(&r.duplicate_of, r.duplicate_sub_factor) == record_key(f))
            return {KV_OUTCOME_RIGHT, what};
        return {KV_OUTCOME_FALSE_ACCEPT, what + ": refused as a duplicate of " + other};
    }
    if (r.result == WINBIO_E_BAD_CAPTURE) {
        printf("  not enrolled: %u touches, %u accepted\n", r.attempts, r.accepted);
        return {KV_OUTCOME_NOT_ENROLLED, what + ": " + std::to_string(r.attempts) + " touches, " +
                                             std::to_string(r.accepted) + " accepted"};
    }
    if (FAILED(r.result)) {
        printf("  failed at %s: %s\n", r.failed_at, hresult_text(r.result).c_str());
        return {KV_OUTCOME_FAILURE, what + ": " + r.failed_at + " answered " + hresult_text(r.result)};
    }
    printf("  enrolled after %u touches (%u accepted)\n", r.attempts, r.accepted);
    if (!kv_bio_account_add(f.name.c_str()))
        printf("  (the name could not be kept in the host's accounts)\n");
    s->enrolled.insert(record_key(f));
    return {KV_OUTCOME_RIGHT, what};
}

// A match result whose error is a decision (nobody matched, every touch
// refused) rather than a failure of the stack.
bool decided_no(HRESULT hr)
{
    return hr == WINBIO_E_UNKNOWN_ID || hr == WINBIO_E_NO_MATCH || hr == WINBIO_E_BAD_CAPTURE ||
           hr == WINBIO_E_NO_CAPTURE_DATA;
}

// Why a match found nobody, in words and with its code.
std::string no_match_text(HRESULT hr)
{
    const bool refused = hr == WINBIO_E_BAD_CAPTURE || hr == WINBIO_E_NO_CAPTURE_DATA;
    return std::string(refused ? "every touch refused, " : "no match, ") + hresult_text(hr);
}

step_result report_match(session* s, const std::string& what, const finger_ref& f, const kv_bio_match& m)
{
    const bool genuine = s->enrolled.count(record_key(f)) != 0;
    if (SUCCEEDED(m.result)) {
        const std::string who = identity_name(&m.identity) + " finger " + std::to_string(m.sub_factor);
        const bool right = genuine && record_key(&m.identity, m.sub_factor) == record_key(f);
        printf("  identified: %s%s\n", who.c_str(), right ? "" : " (wrong)");
        if (right)
            return {KV_OUTCOME_RIGHT, what};
        return {KV_OUTCOME_FALSE_ACCEPT, what + ": taken for " + who};
    }
    printf("  identified: no match at %s: %s%s\n", m.failed_at, hresult_text(m.result).c_str(),
           genuine ? " (an enrolled finger)" : "");
    if (!decided_no(m.result))
        return {KV_OUTCOME_FAILURE, what + ": " + m.failed_at + " answered " + hresult_text(m.result)};
    if (genuine)
        return {KV_OUTCOME_MISS, what + ": " + no_match_text(m.result)};
    return {KV_OUTCOME_RIGHT, what};
}

step_result step_identify(session* s, const finger_ref& f)
{
    printf("identify a touch of %s\n", finger_text(f).c_str());
    clock_before_touch(s);
    kv_bio_match m =
        with_hand(s, f, SENSOR_PLACE_IDENTIFY, [&](const kv_bio_hand* hand, sensor_synthetic_finger*) {
            return kv_bio_identify(s->units[0], hand, kMatchCaptures);
        });
    return report_match(s, "identify " + finger_text(f), f, m);
}

step_result step_verify(session* s, const finger_ref& f)
{
    WINBIO_IDENTITY id{};
    kv_bio_identity_from_name(f.name.c_str(), &id);
    const std::string what = "verify " + finger_text(f);
    printf("verify a touch of %s as %s\n", finger_text(f).c_str(), finger_text(f).c_str());
    clock_before_touch(s);
    kv_bio_match m = with_hand(s, f, SENSOR_PLACE_IDENTIFY, [&](const kv_bio_hand* hand, sensor_synthetic_finger*) {
        return kv_bio_verify(s->units[0], hand, &id, static_cast<WINBIO_BIOMETRIC_SUBTYPE>(f.number), kMatchCaptures);
    });
    const bool genuine = s->enrolled.count(record_key(f)) != 0;
    const bool match = SUCCEEDED(m.result) && m.match;
    printf("  verified: %s%s\n", match ? "match" : "no match", match == genuine ? "" : " (wrong)");
    if (FAILED(m.result))
        printf("  %s answered %s\n", m.failed_at, hresult_text(m.result).c_str());
    if (FAILED(m.result) && !decided_no(m.result))
        return {KV_OUTCOME_FAILURE, what + ": " + m.failed_at + " answered " + hresult_text(m.result)};
    if (match == genuine)
        return {KV_OUTCOME_RIGHT, what};
    if (genuine)
        return {KV_OUTCOME_MISS, what + ": " + (FAILED(m.result) ? no_match_text(m.result) : "no match")};
    return {KV_OUTCOME_FALSE_ACCEPT, what + ": a finger that is not enrolled verified"};
}

step_result step_secure_identify(session* s, const finger_ref& f)
{
    printf("secure-identify a touch of %s (fresh key and nonce)\n", finger_text(f).c_str());
    clock_before_touch(s);
    kv_bio_match m = with_hand(s, f, SENSOR_PLACE_IDENTIFY, [&](const kv_bio_hand* hand, sensor_synthetic_finger*) {
        return kv_bio_secure_identify(s->units[0], hand, kMatchCaptures);
    });
    step_result r = report_match(s, "secure-identify " + finger_text(f), f, m);
    if (SUCCEEDED(m.result)) {
        printf("  authorization ");
        for (SIZE_T i = 0; i < 8; i++)
            printf("%02x", m.authorization[i]);
        printf("...: %s\n", m.authorization_checks_out ? "checks out (recomputed from key, nonce and SID)"
                                                        : "DOES NOT check out");
        if (!m.authorization_checks_out)
            r = {KV_OUTCOME_FAILURE, "secure-identify " + finger_text(f) + ": the authorization does not check out"};
    }
    return r;
}

// Every stored record, however many the database holds. The walk's result.
HRESULT list_records(session* s, std::vector<kv_bio_record>* records)
{
    size_t count = 0;
    HRESULT hr = kv_bio_list(s->units[0], nullptr, 0, &count);
    // Asked again while records come in between (another unit may enroll).
    while (SUCCEEDED(hr) && count > records->size()) {
        records->resize(count);
        hr = kv_bio_list(s->units[0], records->data(), records->size(), &count);
    }
    records->resize(count < records->size() ? count : records->size()); // a failed walk: what it read
    return hr;
}

step_result step_list(session* s)
{
    std::vector<kv_bio_record> records;
    HRESULT hr = list_records(s, &records);
    const size_t count = records.size();
    printf("list: %zu record(s)\n", count);
    for (size_t i = 0; i < count && i < kMaxListed; i++) {
        printf("  %-10s finger %2u  %s  template %zu bytes\n", identity_name(&records[i].identity).c_str(),
               records[i].sub_factor, sid_text(&records[i].identity).c_str(),
               static_cast<size_t>(records[i].template_size));
    }
    if (count > kMaxListed)
        printf("  (%zu more not shown)\n", count - kMaxListed);
    if (FAILED(hr)) {
        printf("  the walk failed: %s\n", hresult_text(hr).c_str());
        return {KV_OUTCOME_FAILURE, "list: the walk answered " + hresult_text(hr)};
    }
    return {KV_OUTCOME_DONE, "list"};
}

step_result step_delete(session* s, const finger_ref& f)
{
    WINBIO_IDENTITY id{};
    kv_bio_identity_from_name(f.name.c_str(), &id);
    HRESULT hr = kv_bio_delete(s->units[0], &id, static_cast<WINBIO_BIOMETRIC_SUBTYPE>(f.number));
    printf("delete %s: %s\n", finger_text(f).c_str(), hresult_text(hr).c_str());
    if (FAILED(hr))
        return {KV_OUTCOME_FAILURE, "delete " + finger_text(f) + ": DeleteRecord answered " + hresult_text(hr)};
    s->enrolled.erase(record_key(f));
    return {KV_OUTCOME_DONE, "delete"};
}

size_t count_traced(const char* text)
{
    size_t n = 0;
    for (const KvTraceRecord& r : kv_trace_captured())
        n += r.text.find(text) != std::string::npos;
    return n;
}

const char* const kDisplayStates[] = {"off", "on", "dimmed"};

// The display state named `value` (0 off, 1 on, 2 dimmed), or 3.
DWORD display_state(const char* value)
{
    DWORD state = 0;
    while (state < 3 && strcmp(value, kDisplayStates[state]) != 0)
        state++;
    return state;
}

// Plays the power manager: a new console display state to every running
// service; the relay service signals the display event and the driver's
// listener takes it (seen in its trace).
step_result step_display(session*, const char* value)
{
    static const char* const kSeen[] = {"===============> Screen OFF", "===============> Screen ON",
                                        "===============> Screen DIMMED"};
    const DWORD state = display_state(value);
    kv_trace_enable(&kDriverTrace, 4, 1);
    const size_t before = count_traced(kSeen[state]);
    DWORD delivered = 0;
    bool taken = false;
    if (kv_power_broadcast_setting(&GUID_CONSOLE_DISPLAY_STATE, &state, sizeof state, &delivered) && delivered) {
        for (int waited = 0; waited < 3000 && !taken; waited += 10) {
            taken = count_traced(kSeen[state]) > before;
            if (!taken)
                usleep(10000);
        }
    }
    kv_trace_disable(&kDriverTrace);
    kv_trace_clear_capture();
    printf("display %s: delivered to %u service(s); the driver %s\n", value, static_cast<unsigned>(delivered),
           taken ? "took it" : "did not see it (is KivrelSrv running?)");
    if (!taken)
        return {KV_OUTCOME_FAILURE, std::string("display ") + value + ": delivered to " + std::to_string(delivered) +
                                        " service(s), the driver did not see it (is KivrelSrv running?)"};
    return {KV_OUTCOME_DONE, "display"};
}

bool finger_step(const std::string& name)
{
    return name == "enroll" || name == "identify" || name == "verify" || name == "secure-identify" ||
           name == "delete";
}

// Runs one step from args[*i] on and advances *i past it. The steps were
// checked before the stack came up.
step_result run_step(session* s, const std::vector<std::string>& args, size_t* i)
{
    const std::string name = args[(*i)++];
    if (name == "list")
        return step_list(s);
    if (name == "display")
        return step_display(s, args[(*i)++].c_str());
    if (name == "wait") {
        double seconds = 0;
        parse_wait(args[(*i)++].c_str(), &seconds);
        move_clock(seconds, ("wait " + args[*i - 1] + " s").c_str());
        return {KV_OUTCOME_DONE, "wait"};
    }
    finger_ref f;
    parse_finger(args[(*i)++].c_str(), &f);
    return name == "enroll"     ? step_enroll(s, f)
           : name == "identify" ? step_identify(s, f)
           : name == "verify"   ? step_verify(s, f)
           : name == "delete"   ? step_delete(s, f)
                                : step_secure_identify(s, f);
}

// Every record the database holds already: the fingers an identification
// should find, also those enrolled by an earlier run.
void load_enrolled(session* s)
{
    std::vector<kv_bio_record> records;
    const HRESULT hr = list_records(s, &records);
    if (FAILED(hr)) {
        stack_failure(s, "the stored records cannot be read: " + hresult_text(hr));
        return;
    }
    for (const kv_bio_record& r : records)
        s->enrolled.insert(record_key(&r.identity, r.sub_factor));
}

void run_steps(session* s, const std::vector<std::string>& args)
{
    load_enrolled(s);
    for (size_t i = 0; i < args.size();) {
        const std::string name = args[i];
        auto start = clock_type::now();
        const step_result r = run_step(s, args, &i);
        const double ms = elapsed_ms(start);
        printf("  (%.0f ms)\n", ms);
        kv_verdict_step(&s->verdict, r.outcome, r.what);
        if (!s->tallies.count(name))
            s->order.push_back(name);
        tally& t = s->tallies[name];
        t.runs++;
        t.expected += r.outcome == KV_OUTCOME_DONE || r.outcome == KV_OUTCOME_RIGHT;
        t.ms += ms;
    }
    printf("\nsummary\n");
    for (const std::string& name : s->order) {
        const tally& t = s->tallies[name];
        printf("  %-16s %2u run, %2u as expected, %8.0f ms in all, %6.0f ms each\n", name.c_str(), t.runs, t.expected,
               t.ms, t.ms / t.runs);
    }
}

void run_status(session* s)
{
    for (size_t i = 0; i < s->units.size(); i++) {
        PWINBIO_PIPELINE p = kv_bio_unit_pipeline(s->units[i]);
        WINBIO_SENSOR_STATUS status = WINBIO_SENSOR_STATUS_UNKNOWN;
        HRESULT hr = p->SensorInterface->QueryStatus(p, &status);
        if (FAILED(hr)) {
            stack_failure(s, "unit " + std::to_string(i) + ": the sensor status query answered " + hresult_text(hr));
            continue;
        }
        printf("unit %zu: sensor status %u (%s)\n", i, static_cast<unsigned>(status),
               status == WINBIO_SENSOR_READY ? "ready" : "not ready");
    }
}

// Checks every step before the stack comes up, so that a typo costs
// nothing. The number of steps, or -1 after saying what is wrong.
int count_steps(const std::vector<std::string>& args)
{
    int steps = 0;
    for (size_t i = 0; i < args.size(); steps++) {
        const std::string& name = args[i++];
        finger_ref f;
        if (name == "list")
            continue;
        double seconds = 0;
        if ((name == "display" && i < args.size() && display_state(args[i].c_str()) < 3) ||
            (name == "wait" && i < args.size() && parse_wait(args[i].c_str(), &seconds)) ||
            (finger_step(name) && i < args.size() && parse_finger(args[i].c_str(), &f))) {
            i++;
            continue;
        }
        fprintf(stderr, "kivrel_biohost: bad step \"%s%s%s\"", name.c_str(), i < args.size() ? " " : "",
                i < args.size() ? args[i].c_str() : "");
        if (name == "display")
            fprintf(stderr, ": display takes off, on or dimmed\n");
        else if (name == "wait")
            fprintf(stderr, ": wait takes seconds, a decimal number from 0 to %.0f (30 days)\n", kMaxWaitSeconds);
        else if (finger_step(name))
            fprintf(stderr, ": %s takes NAME:N (a name of 1 to 64 characters without blanks, finger 1 to 10)\n",
                    name.c_str());
        else
            fprintf(stderr, ": no such step\n");
        return -1;
    }
    return steps;
}


std::string program_folder()
{
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return ".";
    self[n] = 0;
    std::string path(self);
    return path.substr(0, path.find_last_of('/'));
}

bool install_modules(const std::string& here)
{
    return kv_bio_install_module((here + "/KivrelTouchEngine.so").c_str(), kPluginFile) &&
           kv_bio_install_module((here + "/DllVxMatcher.so").c_str(), kMatcherFile) &&
           kv_bio_install_module((here + "/WinBioStorageAdapter.so").c_str(), KV_BIO_SYSTEM_STORAGE_FILE);
}

bool attach_units(kv_bio_service* service, session* s)
{
    for (uint32_t i = 0; i < kv_sensor_rig_count(s->rig); i++) {
        kv_bio_unit* unit = nullptr;
        auto start = clock_type::now();
        HRESULT hr = kv_bio_unit_attach(service, kv_sensor_rig_path(s->rig, i), &unit);
        if (FAILED(hr)) {
            std::string what = "unit " + std::to_string(i) + ": the " + kv_bio_last_attach_step() +
                               " attach answered " + hresult_text(hr);
            if (key_file_missing())
                what += " (" + std::string(kNoKeyFile) + ")";
            stack_failure(s, what);
            return false;
        }
        s->units.push_back(unit);
        hr = kv_bio_open_database(unit);
        if (FAILED(hr)) {
            stack_failure(s, "unit " + std::to_string(i) + ": the template database does not open: " + hresult_text(hr));
            return false;
        }
        printf("unit %u: attached with its database in %.1f ms (%s)\n", i, elapsed_ms(start),
               kv_sensor_rig_path(s->rig, i));
    }
    return true;
}

struct options {
    uint32_t sensors = 1;
    uint64_t seed = 1;
    double hours_after_enrollment = 0, press_gap_seconds = 0;
    bool strict = false;
    bool status = false;
    std::vector<std::string> steps;
};

// Brings the stack up, runs the status query or the steps, takes it down and
// gives the verdict; the exit status.
int run(const options& o, unsigned planned)
{
    session s{};
    s.seed = o.seed;
    s.hours_after_enrollment = o.hours_after_enrollment;
    s.press_gap_seconds = o.press_gap_seconds;
    s.verdict.planned = planned;
    const std::string here = program_folder();
    const std::string driver = here + "/KivrelTouchFP.so";
    kv_sensor_rig_options rig_options = kv_sensor_rig_default_options(driver.c_str());
    rig_options.sensors = o.sensors;
    NTSTATUS nt = STATUS_SUCCESS;
    HRESULT hr = S_OK;
    kv_bio_service* service = nullptr;
    auto start = clock_type::now();
    if (!install_modules(here)) {
        stack_failure(&s, "the plug-in, the matcher and the storage adapter cannot be installed from " + here);
        goto exit;
    }
    // The engine's attach waits for the key file; say so before the wait.
    if (key_file_missing()) {
        fprintf(stderr, "%s\n", kNoKeyFile);
        fprintf(stderr, "  (the engine waits for it up to 30 s, then its attach fails)\n");
    }
    s.rig = kv_sensor_rig_start(&rig_options, &nt);
    if (!s.rig) {
        stack_failure(&s, std::string("the sensors did not start: ") + kv_ntstatus_text(nt).text);
        goto exit;
    }
    service = kv_bio_service_load(kPluginFile, &hr);
    if (!service) {
        stack_failure(&s, std::string("cannot load ") + kPluginFile + ": " + hresult_text(hr));
        goto exit;
    }
    printf("plug-in %s loaded, %u sensor(s) started in %.0f ms\n", kPluginFile, kv_sensor_rig_count(s.rig),
           elapsed_ms(start));
    if (attach_units(service, &s)) {
        if (o.status)
            run_status(&s);
        else
            run_steps(&s, o.steps);
    }
exit:
    for (size_t i = 0; i < s.units.size(); i++) {
        hr = kv_bio_unit_detach(s.units[i]);
        if (SUCCEEDED(hr))
            printf("unit %zu: detached: %s\n", i, hresult_text(hr).c_str());
        else
            stack_failure(&s, "unit " + std::to_string(i) + ": the detach answered " + hresult_text(hr));
    }
    if (service)
        kv_bio_service_unload(service);
    if (s.rig)
        kv_sensor_rig_stop(s.rig);
    if (!o.status)
        kv_verdict_print(stdout, s.verdict, o.strict);
    return kv_verdict_exit_status(s.verdict, o.strict);
}

bool read_script(const char* path, std::vector<std::string>* steps)
{
    std::ifstream in(path);
    if (!in)
        return false;
    std::string line;
    while (std::getline(in, line)) {
        line = line.substr(0, line.find('#'));
        size_t at = 0;
        while ((at = line.find_first_not_of(" \t\r", at)) != std::string::npos) {
            size_t end = line.find_first_of(" \t\r", at);
            steps->push_back(line.substr(at, end == std::string::npos ? std::string::npos : end - at));
            at = end;
        }
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    // Whole lines as they come, also into a pipe: the steps' lines and the
    // messages on standard error stay in order.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    options o;
    std::string script;
    std::vector<std::string> args;
    CLI::App app{"Plays the biometric service on the driver with simulated sensors.", "kivrel_biohost"};
    app.footer("Forms: kivrel_biohost [--sensors N] status\n"
               "       kivrel_biohost [--seed S] [--strict] [CLOCK] [run] STEP...\n"
               "       kivrel_biohost [--seed S] [--strict] [CLOCK] --script FILE\n"
               "Steps: enroll NAME:N, identify NAME:N, verify NAME:N, secure-identify NAME:N, delete NAME:N, list,\n"
               "       display off|on|dimmed, wait SECONDS   (N: finger 1 to 10)\n"
               "Clock: the machine's clock runs on its own; wait SECONDS moves it that far on at once (at most 30\n"
               "       days), --hours-after-enrollment H once after the enrollments, before the first touch to be\n"
               "       matched, --press-gap-seconds S before every touch to be matched (identify, verify,\n"
               "       secure-identify)\n"
               "Exit status: 0 the stack ran without a failure (whatever the decisions), 1 a failure of the stack,\n"
               "       2 wrong use, 3 a wrong decision under --strict");
    tool_number<uint32_t>(app, "--sensors", &o.sensors, 1, 8, "simulated sensors (status)");
    tool_seed(app, &o.seed, "seed of the fingers' touches");
    app.add_flag("--strict", o.strict, "a wrong match decision fails the run too");
    tool_press_clock(app, &o.hours_after_enrollment, &o.press_gap_seconds);
    app.add_option("--script", script, "a file of steps (# starts a comment)")->check(CLI::ExistingFile);
    app.add_option("STEP", args, "status, or the steps to run");
    int exit_code = 0;
    if (!tool_parse(app, argc, argv, &exit_code))
        return exit_code;
    o.status = !args.empty() && args[0] == "status";
    o.steps.assign(args.begin() + (!args.empty() && (o.status || args[0] == "run")), args.end());
    if (!script.empty() && !read_script(script.c_str(), &o.steps)) {
        tool_check(app, false, "--script: cannot read " + script, &exit_code);
        return exit_code;
    }
    if (!tool_check(app, o.status ? o.steps.empty() : !o.steps.empty(),
                    o.status ? "status takes no steps" : "no steps: give status, steps or --script FILE", &exit_code))
        return exit_code;
    const int steps = o.status ? 0 : count_steps(o.steps);
    if (steps < 0) {
        fprintf(stderr, "Run with --help for more information.\n");
        return kKvExitUsage;
    }
    return run(o, static_cast<unsigned>(steps));
}
