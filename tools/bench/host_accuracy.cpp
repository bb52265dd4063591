// The accuracy benchmark's attempts through the whole stack: the host that
// plays the biometric service (platform/host) on the driver with a
// simulated sensor, the plug-in's sensor, storage and engine adapters, the
// TLS channel, the template database and the matcher, fed the very touches
// kivrel_accuracy_bench makes of the same synthetic fingers.
//
//   kivrel_host_accuracy [--fingers 20] [--probes 10] [--seed S] [--touches benchmark|host|anywhere]
//                        [--out FILE.json]
//
// Each finger is enrolled as the host enrolls (capture, PushDataToEngine and
// UpdateEnrollment per touch, CheckForDuplicate, CommitEnrollment), its
// touches the protocol's (enroll_protocol: the grid in order, the ring after
// a refused touch), up to thirty. Then every probe is verified, one touch
// each, against every enrolled finger's identity in finger order, as the
// benchmark's attempts against one template at a time: the engine's retries
// fetch the probe's two further samples as further frames of the touch, and
// a match lets the engine's update thread learn the probe, as the benchmark
// does with --update. A probe whose first sample the stack refuses is a
// failure to acquire and makes no attempt.
//
// --touches host lays the same fingers (the same master fingers) as
// kivrel_biohost lays them: the simulated sensor's own synthetic finger,
// enrollment touches on the enrollment screen's cells (the ring after a
// refused touch), touches to be recognised around the centre, a new touch
// for every attempt (a refused touch is a failure to acquire of that
// attempt); --touches anywhere lays every touch anywhere on the finger, as
// the host did before. The figures to compare:
//
//   kivrel_accuracy_bench --fingers N --probes K --seed S --no-gallery --workers 1 --update
//
// The machine is KIVREL_ROOT (a fresh folder is best, its key file written
// by KivrelSrv first); the driver, the plug-in, the matcher and the storage
// adapter are installed from beside the program.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench_stats.h"
#include "fingers/fingers.h"
#include "host/bio_host.h"
#include "host/bio_operations.h"
#include "host/sensor_rig.h"
#include "platform/windows.h"
#include "sensor/finger_sources.h"
#include "touch_sources.h"

namespace {

constexpr const char* kPluginFile = "KivrelTouchEngine.dll";
constexpr const char* kKeyFile = "C:\\ProgramData\\Kivrel\\SeData\\KivrelSeData";
constexpr uint32_t kMaxOffers = 30;

enum touch_kind { TOUCHES_BENCHMARK, TOUCHES_HOST, TOUCHES_ANYWHERE };

struct options {
    int fingers = 20, probes = 10;
    uint64_t seed = 9103;
    touch_kind touches = TOUCHES_BENCHMARK;
    std::string out = "host_accuracy.json";
};

bool parse(int argc, char** argv, options* o)
{
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string k = argv[i];
        const char* v = argv[i + 1];
        if (k == "--fingers")
            o->fingers = atoi(v);
        else if (k == "--probes")
            o->probes = atoi(v);
        else if (k == "--seed")
            o->seed = strtoull(v, nullptr, 10);
        else if (k == "--out")
            o->out = v;
        else if (k == "--touches" && (!strcmp(v, "benchmark") || !strcmp(v, "host") || !strcmp(v, "anywhere")))
            o->touches = !strcmp(v, "benchmark") ? TOUCHES_BENCHMARK
                         : !strcmp(v, "host")    ? TOUCHES_HOST
                                                 : TOUCHES_ANYWHERE;
        else
            return false;
    }
    return argc % 2 == 1 && o->fingers >= 2 && o->fingers <= 200 && o->probes >= 1;
}

// The touches the sensor plays: the samples of the touch under way, one per
// capture of it (the touch's first frames, then the further frames of the
// engine's retries); and during an enrollment, the protocol's choice of the
// next offer, made when the sensor asks for a new touch.
struct touch_player {
    const std::vector<touch>* samples = nullptr;
    // Enrollment.
    const finger_touches* enrolling = nullptr;
    std::unique_ptr<bool[]> used;
    bool refused = false;
    uint32_t last_touch = 0;
    std::vector<int> offered; // plan numbers, in order
    std::vector<touch> one;   // the offer under way

    static bool frames(void* ctx, uint32_t touch_number, uint32_t capture, int count, uint8_t* out, uint16_t width,
                       uint16_t height)
    {
        auto* p = static_cast<touch_player*>(ctx);
        if (p->enrolling && touch_number != p->last_touch) {
            p->last_touch = touch_number;
            const finger_touches& f = *p->enrolling;
            const int k = enrollment_next_offer(f.offer_plan.data(), p->used.get(),
                                                static_cast<int>(f.offer_plan.size()), p->refused);
            p->samples = nullptr;
            if (k >= 0) {
                p->used[static_cast<size_t>(k)] = true;
                p->offered.push_back(f.offer_plan[static_cast<size_t>(k)]);
                p->one = {f.offers[static_cast<size_t>(k)]};
                p->samples = &p->one;
            }
        }
        if (!p->samples || p->samples->empty() || width != kTouchWidth || height != kTouchHeight)
            return false;
        const touch& t = (*p->samples)[std::min<size_t>(capture, p->samples->size() - 1)];
        if (count < 1 || count > t.frames)
            return false;
        memcpy(out, t.pixels.data(), static_cast<size_t>(count) * kTouchArea);
        return true;
    }
    static void step(void* ctx, const kv_bio_enroll_step* s)
    {
        auto* p = static_cast<touch_player*>(ctx);
        p->refused = p->refused || !s->accepted;
        if (p->sensor_finger && !s->accepted)
            sensor_synthetic_finger_refused(p->sensor_finger);
    }
    // --touches host and anywhere: the simulated sensor's own finger.
    sensor_synthetic_finger* sensor_finger = nullptr;
};

std::string program_folder_of_self()
{
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return ".";
    self[n] = 0;
    const std::string path(self);
    return path.substr(0, path.find_last_of('/'));
}

void rate(FILE* f, const char* name, int k, int n, const char* tail)
{
    double lo = 0, hi = 1;
    clopper_pearson(k, n, &lo, &hi);
    fprintf(f, "  \"%s\": {\"count\": %d, \"of\": %d, \"rate\": %.6g, \"ci95_low\": %.6g, \"ci95_high\": %.6g}%s\n", name,
            k, n, n ? static_cast<double>(k) / n : 0.0, lo, hi, tail);
    printf("%-20s %5d of %6d  %.4g  (95 %%: %.3g - %.3g)\n", name, k, n, n ? static_cast<double>(k) / n : 0.0, lo, hi);
}

struct attempt {
    int finger, probe, enrolled;
    bool matched;
};

int run(const options& o)
{
    const std::string here = program_folder_of_self();
    if (!kv_bio_install_module((here + "/KivrelTouchEngine.so").c_str(), kPluginFile) ||
        !kv_bio_install_module((here + "/DllVxMatcher.so").c_str(), "DllVxMatcher.dll") ||
        !kv_bio_install_module((here + "/WinBioStorageAdapter.so").c_str(), KV_BIO_SYSTEM_STORAGE_FILE)) {
        fprintf(stderr, "kivrel_host_accuracy: cannot install the modules from %s\n", here.c_str());
        return 1;
    }
    if (GetFileAttributesA(kKeyFile) == INVALID_FILE_ATTRIBUTES) {
        fprintf(stderr, "kivrel_host_accuracy: no key file in the machine: run KivrelSrv once to write it\n");
        return 1;
    }
    std::vector<finger_touches> fingers;
    for (int f = 0; f < o.fingers; ++f) {
        fprintf(stderr, "\rmaking synthetic finger %d/%d   ", f + 1, o.fingers);
        fingers.push_back(synthetic_finger(o.seed, f, static_cast<int>(kMaxOffers), o.probes));
    }
    fputc('\n', stderr);

    const std::string driver = here + "/KivrelTouchFP.so";
    kv_sensor_rig_options rig_options = kv_sensor_rig_default_options(driver.c_str());
    NTSTATUS nt = STATUS_SUCCESS;
    kv_sensor_rig* rig = kv_sensor_rig_start(&rig_options, &nt);
    if (!rig) {
        fprintf(stderr, "kivrel_host_accuracy: the sensor did not start: 0x%08X\n", static_cast<unsigned>(nt));
        return 1;
    }
    HRESULT hr = S_OK;
    kv_bio_service* service = kv_bio_service_load(kPluginFile, &hr);
    kv_bio_unit* unit = nullptr;
    int result = 1;
    touch_player player;
    const kv_bio_hand played{kv_sensor_rig_sensor(rig, 0), kv_sensor_rig_channel(rig, 0),
                             sensor_frame_source{touch_player::frames, &player}};
    // The sensor's own fingers, grown from the benchmark's fingers' masters.
    std::vector<sensor_synthetic_finger*> own;
    if (o.touches != TOUCHES_BENCHMARK)
        for (int k = 0; k < o.fingers; ++k)
            own.push_back(sensor_synthetic_finger_create(derive_seed(o.seed, static_cast<uint64_t>(k)),
                                                         derive_seed(o.seed ^ 0x686f7374ull, static_cast<uint64_t>(k)),
                                                         false));
    auto hand_of = [&](size_t k, sensor_finger_placement placement) {
        if (own.empty())
            return played;
        sensor_synthetic_finger_place(own[k], o.touches == TOUCHES_HOST ? placement : SENSOR_PLACE_ANYWHERE);
        player.sensor_finger = own[k];
        return kv_bio_hand{kv_sensor_rig_sensor(rig, 0), kv_sensor_rig_channel(rig, 0),
                           sensor_synthetic_finger_source(own[k])};
    };
    std::vector<WINBIO_IDENTITY> identity(fingers.size());
    std::vector<bool> enrolled(fingers.size(), false);
    std::vector<attempt> attempts;
    int enrolled_count = 0, duplicates = 0, probes = 0, refused_probes = 0, genuine = 0, rejects = 0,
        impostor = 0, accepts = 0, touches = 0, refused_touches = 0;
    const auto start = std::chrono::steady_clock::now();
    FILE* f = nullptr;
    if (!service || FAILED(kv_bio_unit_attach(service, kv_sensor_rig_path(rig, 0), &unit)) ||
        FAILED(kv_bio_open_database(unit))) {
        fprintf(stderr, "kivrel_host_accuracy: the unit does not attach (%s)\n", kv_bio_last_attach_step());
        goto exit;
    }
    for (size_t k = 0; k < fingers.size(); ++k) {
        fprintf(stderr, "\renroll %zu/%zu   ", k + 1, fingers.size());
        const std::string name = "finger_" + std::to_string(o.seed) + "_" + std::to_string(k);
        kv_bio_identity_from_name(name.c_str(), &identity[k]);
        player.enrolling = &fingers[k];
        player.used.reset(new bool[fingers[k].offer_plan.size() + 1]());
        player.refused = false;
        player.offered.clear();
        const kv_bio_progress progress{touch_player::step, &player};
        const kv_bio_hand hand = hand_of(k, SENSOR_PLACE_ENROLL);
        const kv_bio_enroll_result r = kv_bio_enroll(unit, &hand, &identity[k], 1, kMaxOffers, &progress);
        player.enrolling = nullptr;
        enrolled[k] = r.result == S_OK && !r.duplicate;
        enrolled_count += enrolled[k];
        duplicates += r.duplicate;
    }
    for (size_t fi = 0; fi < fingers.size(); ++fi)
        for (size_t p = 0; p < fingers[fi].probes.size(); ++p) {
            fprintf(stderr, "\rprobes of finger %zu/%zu  genuine %d  impostor %d   ", fi + 1, fingers.size(), genuine,
                    impostor);
            ++probes;
            player.samples = &fingers[fi].probes[p];
            const kv_bio_hand hand = hand_of(fi, SENSOR_PLACE_IDENTIFY);
            bool acquired = true;
            for (size_t g = 0; g < fingers.size() && acquired; ++g) {
                if (!enrolled[g])
                    continue;
                ++touches;
                const kv_bio_match m = kv_bio_verify(unit, &hand, &identity[g], 1, 1);
                if (strcmp(m.failed_at, "capture") == 0 || strcmp(m.failed_at, "accept") == 0) {
                    ++refused_touches;
                    if (own.empty()) {
                        acquired = false; // the stack refused the probe's first sample: no attempt
                        break;
                    }
                    continue; // a touch of its own: that attempt is not made
                }
                const bool matched = m.result == S_OK && m.match;
                attempts.push_back({static_cast<int>(fi), static_cast<int>(p), static_cast<int>(g), matched});
                if (g == fi) {
                    ++genuine;
                    rejects += !matched;
                } else {
                    ++impostor;
                    accepts += matched;
                }
            }
            if (!acquired) {
                ++refused_probes;
                while (!attempts.empty() && attempts.back().finger == static_cast<int>(fi) &&
                       attempts.back().probe == static_cast<int>(p)) {
                    const attempt& a = attempts.back();
                    if (a.enrolled == a.finger) {
                        --genuine;
                        rejects -= !a.matched;
                    } else {
                        --impostor;
                        accepts -= a.matched;
                    }
                    attempts.pop_back();
                }
            }
        }
    fputc('\n', stderr);
    f = fopen(o.out.c_str(), "w");
    if (!f) {
        fprintf(stderr, "kivrel_host_accuracy: cannot write %s\n", o.out.c_str());
        goto exit;
    }
    fprintf(f, "{\n  \"source\": \"synthetic seed %llu through the whole stack, %s touches\",\n  \"fingers\": %zu,\n",
            static_cast<unsigned long long>(o.seed),
            o.touches == TOUCHES_BENCHMARK ? "the benchmark's" : o.touches == TOUCHES_HOST ? "the host's" : "anywhere",
            fingers.size());
    fprintf(f, "  \"duplicates_not_committed\": %d,\n", duplicates);
    rate(f, "failure_to_enroll", static_cast<int>(fingers.size()) - enrolled_count, static_cast<int>(fingers.size()),
         ",");
    rate(f, "failure_to_acquire", refused_probes, probes, ",");
    rate(f, "touches_refused", refused_touches, touches, ",");
    rate(f, "false_reject", rejects, genuine, ",");
    rate(f, "false_accept", accepts, impostor, ",");
    fprintf(f, "  \"seconds\": %.1f,\n  \"attempts\": [",
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    for (size_t k = 0; k < attempts.size(); ++k)
        fprintf(f, "%s\n    {\"finger\": %d, \"probe\": %d, \"enrolled_finger\": %d, \"matched\": %d}", k ? "," : "",
                attempts[k].finger, attempts[k].probe, attempts[k].enrolled, attempts[k].matched ? 1 : 0);
    fprintf(f, "]\n}\n");
    fclose(f);
    printf("wrote %s\n", o.out.c_str());
    result = 0;
exit:
    if (unit)
        kv_bio_unit_detach(unit);
    kv_bio_service_unload(service);
    kv_sensor_rig_stop(rig);
    for (sensor_synthetic_finger* finger : own)
        sensor_synthetic_finger_destroy(finger);
    return result;
}

} // namespace

int main(int argc, char** argv)
{
    options o;
    if (!parse(argc, argv, &o)) {
        fprintf(stderr, "usage: %s [--fingers N] [--probes K] [--seed S] [--touches benchmark|host|anywhere] [--out FILE]\n",
                argv[0]);
        return 2;
    }
    return run(o);
}
