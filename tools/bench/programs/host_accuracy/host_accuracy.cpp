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
// touches the protocol's (enroll_protocol: the grid's cells in order, the
// ring's for the touches refused), up to thirty. Then each probe, one touch
// per attempt, is compared with every enrolled finger's identity in finger
// order (the benchmark's attempts against one template at a time: a touch
// captured for identification, three frames, then VerifyFeatureSet, which
// compares it with that identity's template alone) and identified against all of them
// (IdentifyFeatureSet, as the main command identifies: the benchmark's
// gallery attempt). The engine's retries fetch the probe's two further
// samples as further frames of the touch, and a match lets the engine's
// update thread learn the probe, as the benchmark does with --update. A
// probe whose first sample the stack refuses is a failure to acquire and
// makes no attempt. (A verification as the service captures it takes one
// frame and no retries; the figures here are those of the identification
// path.)
//
// --touches host lays the same fingers (the same master fingers) as
// kivrel_biohost lays them: the simulated sensor's own synthetic finger,
// enrollment touches on the enrollment screen's cells (the ring's for the
// touches refused), touches to be recognised around the centre, a new touch
// for every attempt (a refused touch is a failure to acquire of that
// attempt); --touches anywhere lays every touch anywhere on the finger, as
// the host did before. The figures to compare:
//
//   kivrel_accuracy_bench --fingers N --probes K --seed S --workers 1 --update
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
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench_stats.h"
#include "json_file.h"
#include "fingers/fingers.h"
#include "host/bio_host.h"
#include "host/bio_operations.h"
#include "host/sensor_rig.h"
#include "platform/windows.h"
#include "sensor/finger_sources.h"
#include "touch_sources.h"
#include "tool_cli.h"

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

bool parse(int argc, char** argv, options* o, int* exit_code)
{
    CLI::App app{"The accuracy benchmark's attempts through the whole stack (host, driver, adapters, matcher).",
                 "kivrel_host_accuracy"};
    tool_number(app, "--fingers", &o->fingers, 2, 200, "synthetic fingers");
    tool_number(app, "--probes", &o->probes, 1, 10000, "probes per finger");
    tool_seed(app, &o->seed);
    tool_output(app, "--out", &o->out, "the JSON figures to write");
    const std::map<std::string, touch_kind> kinds = {
        {"benchmark", TOUCHES_BENCHMARK}, {"host", TOUCHES_HOST}, {"anywhere", TOUCHES_ANYWHERE}};
    app.add_option("--touches", o->touches, "how touches are laid: as the benchmark, as the host, or anywhere")
        ->transform(CLI::CheckedTransformer(kinds))
        ->default_str("benchmark");
    return tool_parse(app, argc, argv, exit_code);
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
                                                static_cast<int>(f.offer_plan.size()));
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

// Sets the rate in the document and prints it.
void rate(json_document& doc, const char* name, int k, int n)
{
    const json_document r = json_rate(k, n);
    doc[name] = r;
    printf("%-20s %5d of %6d  %.4g  (95 %%: %.3g - %.3g)\n", name, k, n, r["rate"].get<double>(),
           r["ci95_low"].get<double>(), r["ci95_high"].get<double>());
}

struct attempt {
    int finger, probe, enrolled; // enrolled -1: against all (identification)
    bool matched;
    int matched_finger; // identification: the finger it named, -1 none
};

enum compare_result { NOT_ACQUIRED, NO_MATCH, MATCH };

// A touch captured for identification (three frames, the retries' further
// frames), compared with the templates of one identity.
compare_result verify_touch(kv_bio_unit* unit, const kv_bio_hand* hand, const WINBIO_IDENTITY* identity)
{
    PWINBIO_PIPELINE p = kv_bio_unit_pipeline(unit);
    p->SensorInterface->ClearContext(p);
    p->EngineInterface->ClearContext(p);
    WINBIO_REJECT_DETAIL reject = 0;
    compare_result r = NOT_ACQUIRED;
    HRESULT hr = kv_bio_capture(unit, hand, WINBIO_PURPOSE_IDENTIFY, kKvBioCaptureTimeoutMs, &reject);
    if (SUCCEEDED(hr))
        hr = p->SensorInterface->PushDataToEngine(p, WINBIO_PURPOSE_IDENTIFY, 0, &reject);
    if (SUCCEEDED(hr)) {
        WINBIO_IDENTITY id = *identity;
        BOOLEAN match = FALSE;
        PUCHAR payload = nullptr, hash = nullptr;
        SIZE_T payload_size = 0, hash_size = 0;
        hr = p->EngineInterface->VerifyFeatureSet(p, &id, 1, &match, &payload, &payload_size, &hash, &hash_size,
                                                  &reject);
        r = hr == S_OK && match ? MATCH : NO_MATCH;
    }
    kv_bio_lift(hand);
    p->SensorInterface->ClearContext(p);
    p->EngineInterface->ClearContext(p);
    return r;
}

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
        impostor = 0, accepts = 0, touches = 0, refused_touches = 0, gallery = 0, gallery_right = 0,
        gallery_wrong = 0;
    const auto start = std::chrono::steady_clock::now();
    json_document doc;
    json_document list = json_document::array();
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
        player.offered.clear();
        const kv_bio_hand hand = hand_of(k, SENSOR_PLACE_ENROLL);
        const kv_bio_enroll_result r = kv_bio_enroll(unit, &hand, &identity[k], 1, kMaxOffers, nullptr);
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
                const compare_result c = verify_touch(unit, &hand, &identity[g]);
                if (c == NOT_ACQUIRED) {
                    ++refused_touches;
                    if (own.empty()) {
                        acquired = false; // the stack refused the probe's first sample: no attempt
                        break;
                    }
                    continue; // a touch of its own: that attempt is not made
                }
                const bool matched = c == MATCH;
                attempts.push_back({static_cast<int>(fi), static_cast<int>(p), static_cast<int>(g), matched, -1});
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
                continue;
            }
            // The probe against all enrolled fingers at once.
            const kv_bio_match m = kv_bio_identify(unit, &hand, 1);
            ++touches;
            if (strcmp(m.failed_at, "capture") == 0 || strcmp(m.failed_at, "accept") == 0) {
                ++refused_touches;
                continue;
            }
            int named = -1;
            for (size_t g = 0; SUCCEEDED(m.result) && g < fingers.size(); ++g)
                if (enrolled[g] && kv_bio_identity_equal(&identity[g], &m.identity))
                    named = static_cast<int>(g);
            attempts.push_back({static_cast<int>(fi), static_cast<int>(p), -1, named >= 0, named});
            if (enrolled[fi]) {
                ++gallery;
                gallery_right += named == static_cast<int>(fi);
                gallery_wrong += named >= 0 && named != static_cast<int>(fi);
            }
        }
    fputc('\n', stderr);
    doc["source"] = "synthetic seed " + std::to_string(o.seed) + " through the whole stack, " +
                    (o.touches == TOUCHES_BENCHMARK ? "the benchmark's"
                     : o.touches == TOUCHES_HOST    ? "the host's"
                                                    : "anywhere") +
                    " touches";
    doc["fingers"] = fingers.size();
    doc["duplicates_not_committed"] = duplicates;
    rate(doc, "failure_to_enroll", static_cast<int>(fingers.size()) - enrolled_count, static_cast<int>(fingers.size()));
    rate(doc, "failure_to_acquire", refused_probes, probes);
    rate(doc, "touches_refused", refused_touches, touches);
    rate(doc, "false_reject", rejects, genuine);
    rate(doc, "false_accept", accepts, impostor);
    rate(doc, "identification_not_right", gallery - gallery_right, gallery);
    rate(doc, "identification_wrong", gallery_wrong, gallery);
    // Tenths of a second, as the figure was always written.
    doc["seconds"] =
        std::round(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() * 10) / 10;
    for (const attempt& a : attempts)
        list.push_back({{"finger", a.finger}, {"probe", a.probe}, {"enrolled_finger", a.enrolled}, {"matched", a.matched ? 1 : 0},
                        {"identified_finger", a.matched_finger}});
    doc["attempts"] = list;
    if (!write_json_file(o.out.c_str(), doc)) {
        fprintf(stderr, "kivrel_host_accuracy: cannot write %s\n", o.out.c_str());
        goto exit;
    }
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
    int exit_code = 0;
    if (!parse(argc, argv, &o, &exit_code))
        return exit_code;
    return run(o);
}
