// kivrel_biohost: the biometric service's part on a machine with simulated
// sensors. Installs the driver, the plug-in, the matcher and the system
// storage adapter from beside the program into the machine (KIVREL_ROOT),
// plugs in the sensors, loads the plug-in, attaches one unit per sensor and
// opens its template database; then runs the steps and detaches every unit.
//
//   kivrel_biohost [--sensors N] status     each sensor's status
//   kivrel_biohost [--seed S] [run] STEP... the steps, in order, on unit 0
//   kivrel_biohost [--seed S] --script FILE the steps of a file (# comments)
//
// Steps (a finger is NAME:N, finger N = 1..10 of the person NAME; its
// number is the sub-factor it is enrolled under):
//   enroll NAME:N   identify NAME:N   verify NAME:N   secure-identify NAME:N
//   delete NAME:N   list   display off|on|dimmed
// The finger of NAME:N is a synthetic finger of the simulated sensor, the
// same for the same name, number and seed; every touch lays it anew
// (placement, rotation, pressure, distortion, noise) as a user places it:
// enrollment touches follow the enrollment screen (around the finger's
// centre on a grid of cells, further out after a refused touch), touches to
// be recognised land around the centre.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "host/bio_host.h"
#include "host/bio_operations.h"
#include "host/sensor_rig.h"
#include "platform/windows.h"
#include "sensor/finger_sources.h"

namespace {

constexpr const char* kPluginFile = "KivrelTouchEngine.dll";
constexpr const char* kMatcherFile = "DllVxMatcher.dll";
constexpr const char* kKeyFile = "C:\\ProgramData\\Kivrel\\SeData\\KivrelSeData";
// The driver's trace provider: its display lines show that the driver took
// a display change.
constexpr GUID kDriverTrace = {0xD23A0C5A, 0xD307, 0x4F0E, {0xAE, 0x8E, 0xE2, 0xA3, 0x55, 0xAD, 0x5D, 0xAB}};
constexpr uint32_t kEnrollAttempts = 40;
constexpr uint32_t kMatchCaptures = 3;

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
    std::map<std::string, bool> enrolled;  // "name:n" -> committed in this run
    std::map<std::string, tally> tallies;  // by step name
    std::vector<std::string> order;        // step names in first-seen order
};

bool parse_finger(const char* text, finger_ref* f)
{
    const char* colon = strrchr(text, ':');
    if (!colon || colon == text)
        return false;
    char* end = nullptr;
    unsigned long n = strtoul(colon + 1, &end, 10);
    if (*end || n < 1 || n > 10)
        return false;
    f->name.assign(text, colon);
    f->number = static_cast<unsigned>(n);
    return true;
}

std::string key_of(const finger_ref& f) { return f.name + ":" + std::to_string(f.number); }

// The master seed of a person's finger: FNV-1a of "name:n", mixed with the run's seed.
uint64_t master_seed(const finger_ref& f, uint64_t seed)
{
    uint64_t h = 1469598103934665603ull ^ seed;
    for (char c : key_of(f))
        h = (h ^ static_cast<uint8_t>(c)) * 1099511628211ull;
    return h;
}

std::string identity_name(const session* s, const WINBIO_IDENTITY* id)
{
    for (const auto& [key, committed] : s->enrolled) {
        WINBIO_IDENTITY known{};
        kv_bio_identity_from_name(key.substr(0, key.rfind(':')).c_str(), &known);
        if (committed && kv_bio_identity_equal(&known, id))
            return key.substr(0, key.rfind(':'));
    }
    char text[160];
    kv_bio_identity_text(id, text, sizeof text);
    return text;
}

// A refused enrollment touch also tells the finger: the enrollment screen
// asks the user to move it outwards.
void print_step(void* finger, const kv_bio_enroll_step* step)
{
    if (!step->accepted)
        sensor_synthetic_finger_refused(static_cast<sensor_synthetic_finger*>(finger));
    if (step->accepted)
        printf("    touch %2u: accepted (%u taken, %u to go)\n", step->attempt, step->accepted_count, step->remaining);
    else
        printf("    touch %2u: refused at %s: 0x%08X, reject detail %u (%u to go)\n", step->attempt, step->stage,
               static_cast<unsigned>(step->result), static_cast<unsigned>(step->reject), step->remaining);
}

// Runs `op` with the hand that lays `f` on sensor 0 where `placement` puts it.
template <typename Op>
auto with_hand(session* s, const finger_ref& f, sensor_finger_placement placement, Op op)
{
    sensor_synthetic_finger* finger = sensor_synthetic_finger_create(master_seed(f, s->seed), s->seed + f.number, false);
    sensor_synthetic_finger_place(finger, placement);
    const kv_bio_hand hand{kv_sensor_rig_sensor(s->rig, 0), kv_sensor_rig_channel(s->rig, 0),
                           sensor_synthetic_finger_source(finger)};
    auto result = op(&hand, finger);
    sensor_synthetic_finger_destroy(finger);
    return result;
}

bool step_enroll(session* s, const finger_ref& f)
{
    WINBIO_IDENTITY id{};
    kv_bio_identity_from_name(f.name.c_str(), &id);
    printf("enroll %s finger %u\n", f.name.c_str(), f.number);
    kv_bio_enroll_result r =
        with_hand(s, f, SENSOR_PLACE_ENROLL, [&](const kv_bio_hand* hand, sensor_synthetic_finger* finger) {
            const kv_bio_progress progress{print_step, finger};
            return kv_bio_enroll(s->units[0], hand, &id, static_cast<WINBIO_BIOMETRIC_SUBTYPE>(f.number),
                                 kEnrollAttempts, &progress);
        });
    if (r.duplicate)
        printf("  refused: the finger is already enrolled as %s finger %u\n", identity_name(s, &r.duplicate_of).c_str(),
               r.duplicate_sub_factor);
    else if (FAILED(r.result))
        printf("  failed at %s: 0x%08X\n", r.failed_at, static_cast<unsigned>(r.result));
    else
        printf("  enrolled after %u touches (%u accepted)\n", r.attempts, r.accepted);
    if (SUCCEEDED(r.result))
        s->enrolled[key_of(f)] = true;
    return SUCCEEDED(r.result);
}

bool report_match(session* s, const char* what, const finger_ref& f, const kv_bio_match& m)
{
    const bool genuine = s->enrolled.count(key_of(f)) != 0;
    bool expected;
    if (SUCCEEDED(m.result)) {
        const std::string who = identity_name(s, &m.identity);
        expected = genuine && who == f.name && m.sub_factor == f.number;
        printf("  %s: %s finger %u%s\n", what, who.c_str(), m.sub_factor, expected ? "" : " (wrong)");
    } else {
        expected = !genuine && (m.result == WINBIO_E_UNKNOWN_ID || m.result == WINBIO_E_NO_MATCH);
        printf("  %s: no match at %s: 0x%08X%s\n", what, m.failed_at, static_cast<unsigned>(m.result),
               genuine ? " (an enrolled finger)" : "");
    }
    return expected;
}

bool step_identify(session* s, const finger_ref& f)
{
    printf("identify a touch of %s finger %u\n", f.name.c_str(), f.number);
    kv_bio_match m =
        with_hand(s, f, SENSOR_PLACE_IDENTIFY, [&](const kv_bio_hand* hand, sensor_synthetic_finger*) {
            return kv_bio_identify(s->units[0], hand, kMatchCaptures);
        });
    return report_match(s, "identified", f, m);
}

bool step_verify(session* s, const finger_ref& f)
{
    WINBIO_IDENTITY id{};
    kv_bio_identity_from_name(f.name.c_str(), &id);
    printf("verify a touch of %s finger %u as %s finger %u\n", f.name.c_str(), f.number, f.name.c_str(), f.number);
    kv_bio_match m = with_hand(s, f, SENSOR_PLACE_IDENTIFY, [&](const kv_bio_hand* hand, sensor_synthetic_finger*) {
        return kv_bio_verify(s->units[0], hand, &id, static_cast<WINBIO_BIOMETRIC_SUBTYPE>(f.number), kMatchCaptures);
    });
    const bool genuine = s->enrolled.count(key_of(f)) != 0;
    const bool match = SUCCEEDED(m.result) && m.match;
    printf("  verified: %s%s\n", match ? "match" : "no match", match == genuine ? "" : " (wrong)");
    if (FAILED(m.result))
        printf("  %s answered 0x%08X\n", m.failed_at, static_cast<unsigned>(m.result));
    return match == genuine;
}

bool step_secure_identify(session* s, const finger_ref& f)
{
    printf("secure-identify a touch of %s finger %u (fresh key and nonce)\n", f.name.c_str(), f.number);
    kv_bio_match m = with_hand(s, f, SENSOR_PLACE_IDENTIFY, [&](const kv_bio_hand* hand, sensor_synthetic_finger*) {
        return kv_bio_secure_identify(s->units[0], hand, kMatchCaptures);
    });
    bool expected = report_match(s, "identified", f, m);
    if (SUCCEEDED(m.result)) {
        printf("  authorization ");
        for (SIZE_T i = 0; i < 8; i++)
            printf("%02x", m.authorization[i]);
        printf("...: %s\n", m.authorization_checks_out ? "checks out (recomputed from key, nonce and SID)"
                                                        : "DOES NOT check out");
        expected = expected && m.authorization_checks_out;
    }
    return expected;
}

bool step_list(session* s)
{
    kv_bio_record records[128];
    size_t count = 0;
    HRESULT hr = kv_bio_list(s->units[0], records, 128, &count);
    printf("list: %zu record(s)\n", count);
    for (size_t i = 0; i < count && i < 128; i++) {
        char sid[160];
        kv_bio_identity_text(&records[i].identity, sid, sizeof sid);
        printf("  %-10s finger %2u  %s  template %zu bytes\n", identity_name(s, &records[i].identity).c_str(),
               records[i].sub_factor, sid, static_cast<size_t>(records[i].template_size));
    }
    if (FAILED(hr))
        printf("  the walk failed: 0x%08X\n", static_cast<unsigned>(hr));
    return SUCCEEDED(hr);
}

bool step_delete(session* s, const finger_ref& f)
{
    WINBIO_IDENTITY id{};
    kv_bio_identity_from_name(f.name.c_str(), &id);
    HRESULT hr = kv_bio_delete(s->units[0], &id, static_cast<WINBIO_BIOMETRIC_SUBTYPE>(f.number));
    printf("delete %s finger %u: 0x%08X\n", f.name.c_str(), f.number, static_cast<unsigned>(hr));
    if (SUCCEEDED(hr))
        s->enrolled.erase(key_of(f));
    return SUCCEEDED(hr);
}

size_t count_traced(const char* text)
{
    size_t n = 0;
    for (const KvTraceRecord& r : kv_trace_captured())
        n += r.text.find(text) != std::string::npos;
    return n;
}

// Plays the power manager: a new console display state to every running
// service; the relay service signals the display event and the driver's
// listener takes it (seen in its trace).
bool step_display(session*, const char* value)
{
    static const char* const kStates[] = {"off", "on", "dimmed"};
    static const char* const kSeen[] = {"===============> Screen OFF", "===============> Screen ON",
                                        "===============> Screen DIMMED"};
    DWORD state = 0;
    while (state < 3 && strcmp(value, kStates[state]) != 0)
        state++;
    if (state == 3) {
        printf("display takes off, on or dimmed\n");
        return false;
    }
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
    return taken;
}

bool finger_step(const std::string& name)
{
    return name == "enroll" || name == "identify" || name == "verify" || name == "secure-identify" ||
           name == "delete";
}

// Runs one step from args[*i] on; advances *i past it. -1: a usage error.
int run_step(session* s, const std::vector<std::string>& args, size_t* i)
{
    const std::string name = args[(*i)++];
    finger_ref f;
    auto finger_arg = [&]() {
        if (*i >= args.size() || !parse_finger(args[*i].c_str(), &f)) {
            fprintf(stderr, "%s takes NAME:N (finger 1 to 10)\n", name.c_str());
            return false;
        }
        ++*i;
        return true;
    };
    bool ok;
    if (name == "list") {
        ok = step_list(s);
    } else if (name == "display") {
        if (*i >= args.size())
            return -1;
        ok = step_display(s, args[(*i)++].c_str());
    } else if (finger_step(name)) {
        if (!finger_arg())
            return -1;
        ok = name == "enroll"     ? step_enroll(s, f)
             : name == "identify" ? step_identify(s, f)
             : name == "verify"   ? step_verify(s, f)
             : name == "delete"   ? step_delete(s, f)
                                  : step_secure_identify(s, f);
    } else {
        fprintf(stderr, "unknown step %s\n", name.c_str());
        return -1;
    }
    return ok ? 1 : 0;
}

int run_steps(session* s, const std::vector<std::string>& args)
{
    int unexpected = 0;
    for (size_t i = 0; i < args.size();) {
        const std::string name = args[i];
        auto start = clock_type::now();
        int r = run_step(s, args, &i);
        if (r < 0)
            return 2;
        const double ms = elapsed_ms(start);
        printf("  (%.0f ms)\n", ms);
        if (!s->tallies.count(name))
            s->order.push_back(name);
        tally& t = s->tallies[name];
        t.runs++;
        t.expected += static_cast<unsigned>(r);
        t.ms += ms;
        unexpected += r == 0;
    }
    printf("\nsummary\n");
    for (const std::string& name : s->order) {
        const tally& t = s->tallies[name];
        printf("  %-16s %2u run, %2u as expected, %8.0f ms in all, %6.0f ms each\n", name.c_str(), t.runs, t.expected,
               t.ms, t.ms / t.runs);
    }
    return unexpected ? 1 : 0;
}

int run_status(session* s)
{
    int failures = 0;
    for (size_t i = 0; i < s->units.size(); i++) {
        PWINBIO_PIPELINE p = kv_bio_unit_pipeline(s->units[i]);
        WINBIO_SENSOR_STATUS status = WINBIO_SENSOR_STATUS_UNKNOWN;
        HRESULT hr = p->SensorInterface->QueryStatus(p, &status);
        if (FAILED(hr)) {
            printf("unit %zu: sensor status query failed: 0x%08X\n", i, static_cast<unsigned>(hr));
            failures++;
            continue;
        }
        printf("unit %zu: sensor status %u (%s)\n", i, static_cast<unsigned>(status),
               status == WINBIO_SENSOR_READY ? "ready" : "not ready");
    }
    return failures ? 1 : 0;
}

// Checks every step before the stack comes up, so that a typo costs nothing.
bool valid_steps(const std::vector<std::string>& args)
{
    for (size_t i = 0; i < args.size();) {
        const std::string& name = args[i++];
        finger_ref f;
        if (name == "list")
            continue;
        if ((name == "display" && i < args.size()) ||
            (finger_step(name) && i < args.size() && parse_finger(args[i].c_str(), &f))) {
            i++;
            continue;
        }
        fprintf(stderr, "kivrel_biohost: bad step \"%s%s%s\"\n", name.c_str(), i < args.size() ? " " : "",
                i < args.size() ? args[i].c_str() : "");
        return false;
    }
    return true;
}

void usage()
{
    fprintf(stderr, "usage: kivrel_biohost [--sensors N] status\n"
                    "       kivrel_biohost [--seed S] [run] STEP...\n"
                    "       kivrel_biohost [--seed S] --script FILE\n"
                    "steps: enroll NAME:N, identify NAME:N, verify NAME:N, secure-identify NAME:N,\n"
                    "       delete NAME:N, list, display off|on|dimmed   (N: finger 1 to 10)\n");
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
            printf("unit %u: %s attach failed: 0x%08X\n", i, kv_bio_last_attach_step(), static_cast<unsigned>(hr));
            return false;
        }
        s->units.push_back(unit);
        hr = kv_bio_open_database(unit);
        if (FAILED(hr)) {
            printf("unit %u: the template database does not open: 0x%08X\n", i, static_cast<unsigned>(hr));
            return false;
        }
        printf("unit %u: attached with its database in %.1f ms (%s)\n", i, elapsed_ms(start),
               kv_sensor_rig_path(s->rig, i));
    }
    return true;
}

int run(bool status, const std::vector<std::string>& steps, uint32_t sensors, uint64_t seed)
{
    const std::string here = program_folder();
    if (!install_modules(here)) {
        fprintf(stderr, "cannot install the plug-in, the matcher and the storage adapter from %s\n", here.c_str());
        return 1;
    }
    if (GetFileAttributesA(kKeyFile) == INVALID_FILE_ATTRIBUTES)
        printf("no key file yet: the engine waits for it (run KivrelSrv once to write it)\n");

    const std::string driver = here + "/KivrelTouchFP.so";
    kv_sensor_rig_options options = kv_sensor_rig_default_options(driver.c_str());
    options.sensors = sensors;
    NTSTATUS nt = STATUS_SUCCESS;
    auto start = clock_type::now();
    session s{};
    s.seed = seed;
    s.rig = kv_sensor_rig_start(&options, &nt);
    if (!s.rig) {
        fprintf(stderr, "the sensors did not start: 0x%08X\n", static_cast<unsigned>(nt));
        return 1;
    }
    int result = 1;
    HRESULT hr = S_OK;
    kv_bio_service* service = kv_bio_service_load(kPluginFile, &hr);
    if (!service) {
        fprintf(stderr, "cannot load %s: 0x%08X\n", kPluginFile, static_cast<unsigned>(hr));
        goto exit;
    }
    printf("plug-in %s loaded, %u sensor(s) started in %.0f ms\n", kPluginFile, kv_sensor_rig_count(s.rig),
           elapsed_ms(start));
    if (attach_units(service, &s))
        result = status ? run_status(&s) : run_steps(&s, steps);
exit:
    for (size_t i = 0; i < s.units.size(); i++) {
        hr = kv_bio_unit_detach(s.units[i]);
        printf("unit %zu: detached: 0x%08X\n", i, static_cast<unsigned>(hr));
        if (FAILED(hr))
            result = 1;
    }
    kv_bio_service_unload(service);
    kv_sensor_rig_stop(s.rig);
    return result;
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
    uint32_t sensors = 1;
    uint64_t seed = 1;
    bool status = false;
    std::vector<std::string> steps;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--sensors") == 0 && i + 1 < argc) {
            int n = atoi(argv[++i]);
            if (n < 1 || n > 8) {
                fprintf(stderr, "--sensors takes 1 to 8\n");
                return 2;
            }
            sensors = static_cast<uint32_t>(n);
        } else if (strcmp(argv[i], "--seed") == 0 && i + 1 < argc) {
            seed = strtoull(argv[++i], nullptr, 10);
        } else if (strcmp(argv[i], "--script") == 0 && i + 1 < argc) {
            if (!read_script(argv[++i], &steps)) {
                fprintf(stderr, "cannot read %s\n", argv[i]);
                return 2;
            }
        } else if (strcmp(argv[i], "status") == 0 && steps.empty()) {
            status = true;
        } else if (strcmp(argv[i], "run") != 0 || !steps.empty()) {
            steps.push_back(argv[i]);
        }
    }
    if (status == !steps.empty() || !valid_steps(steps)) {
        usage();
        return 2;
    }
    return run(status, steps, sensors, seed);
}
