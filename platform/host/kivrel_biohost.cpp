// kivrel_biohost: the biometric service's part on a machine with simulated
// sensors. Installs the driver, the plug-in, the matcher and the system
// storage adapter from beside the program into the machine (KIVREL_ROOT),
// plugs in the sensors, loads the plug-in and attaches one unit per sensor;
// then runs the command and detaches every unit.
//
//   kivrel_biohost [--sensors N] status    attach, report each sensor's status, detach
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/bio_host.h"
#include "host/sensor_rig.h"
#include "platform/windows.h"

namespace {

constexpr const char* kPluginFile = "KivrelTouchEngine.dll";
constexpr const char* kMatcherFile = "DllVxMatcher.dll";
constexpr const char* kKeyFile = "C:\\ProgramData\\Kivrel\\SeData\\KivrelSeData";

struct session {
    std::vector<kv_bio_unit*> units;
};

// One command: runs on the attached units; 0 on success.
struct command {
    const char* name;
    const char* help;
    int (*run)(session* s);
};

const char* status_name(WINBIO_SENSOR_STATUS status)
{
    switch (status) {
    case WINBIO_SENSOR_ACCEPT: return "accept";
    case WINBIO_SENSOR_REJECT: return "reject";
    case WINBIO_SENSOR_READY: return "ready";
    case WINBIO_SENSOR_BUSY: return "busy";
    case WINBIO_SENSOR_NOT_CALIBRATED: return "not calibrated";
    case WINBIO_SENSOR_FAILURE: return "failure";
    default: return "unknown";
    }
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
        printf("unit %zu: sensor status %u (%s)\n", i, static_cast<unsigned>(status), status_name(status));
    }
    return failures ? 1 : 0;
}

const command kCommands[] = {
    {"status", "attach every unit, report each sensor's status, detach", run_status},
};

void usage()
{
    fprintf(stderr, "usage: kivrel_biohost [--sensors N] COMMAND\n");
    for (const command& c : kCommands)
        fprintf(stderr, "  %-10s %s\n", c.name, c.help);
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

double elapsed_ms(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

int run(const command& c, uint32_t sensors)
{
    const std::string here = program_folder();
    if (!kv_bio_install_module((here + "/KivrelTouchEngine.so").c_str(), kPluginFile) ||
        !kv_bio_install_module((here + "/DllVxMatcher.so").c_str(), kMatcherFile) ||
        !kv_bio_install_module((here + "/WinBioStorageAdapter.so").c_str(), KV_BIO_SYSTEM_STORAGE_FILE)) {
        fprintf(stderr, "cannot install the plug-in, the matcher and the storage adapter from %s\n", here.c_str());
        return 1;
    }
    if (GetFileAttributesA(kKeyFile) == INVALID_FILE_ATTRIBUTES)
        printf("no key file yet: the engine waits for it (run KivrelSrv once to write it)\n");

    const std::string driver = here + "/KivrelTouchFP.so";
    kv_sensor_rig_options options = kv_sensor_rig_default_options(driver.c_str());
    options.sensors = sensors;
    NTSTATUS status = STATUS_SUCCESS;
    kv_sensor_rig* rig = kv_sensor_rig_start(&options, &status);
    if (!rig) {
        fprintf(stderr, "the sensors did not start: 0x%08X\n", static_cast<unsigned>(status));
        return 1;
    }
    int result = 1;
    session s;
    HRESULT hr = S_OK;
    kv_bio_service* service = kv_bio_service_load(kPluginFile, &hr);
    if (!service) {
        fprintf(stderr, "cannot load %s: 0x%08X\n", kPluginFile, static_cast<unsigned>(hr));
        goto exit;
    }
    printf("plug-in %s loaded%s\n", kPluginFile, kv_bio_service_storage(service) ? "" : " (no storage adapter)");
    for (uint32_t i = 0; i < kv_sensor_rig_count(rig); i++) {
        kv_bio_unit* unit = nullptr;
        auto start = std::chrono::steady_clock::now();
        hr = kv_bio_unit_attach(service, kv_sensor_rig_path(rig, i), &unit);
        if (FAILED(hr)) {
            printf("unit %u: %s attach failed: 0x%08X\n", i, kv_bio_last_attach_step(), static_cast<unsigned>(hr));
            goto exit;
        }
        printf("unit %u: attached in %.1f ms (%s)\n", i, elapsed_ms(start), kv_sensor_rig_path(rig, i));
        s.units.push_back(unit);
    }
    result = c.run(&s);
exit:
    for (size_t i = 0; i < s.units.size(); i++) {
        auto start = std::chrono::steady_clock::now();
        hr = kv_bio_unit_detach(s.units[i]);
        printf("unit %zu: detached in %.1f ms: 0x%08X\n", i, elapsed_ms(start), static_cast<unsigned>(hr));
        if (FAILED(hr))
            result = 1;
    }
    kv_bio_service_unload(service);
    kv_sensor_rig_stop(rig);
    return result;
}

} // namespace

int main(int argc, char** argv)
{
    uint32_t sensors = 1;
    const command* chosen = nullptr;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--sensors") == 0 && i + 1 < argc) {
            int n = atoi(argv[++i]);
            if (n < 1 || n > 8) {
                fprintf(stderr, "--sensors takes 1 to 8\n");
                return 2;
            }
            sensors = static_cast<uint32_t>(n);
            continue;
        }
        for (const command& c : kCommands)
            if (strcmp(argv[i], c.name) == 0)
                chosen = &c;
        if (!chosen) {
            usage();
            return 2;
        }
    }
    if (!chosen) {
        usage();
        return 2;
    }
    return run(*chosen, sensors);
}
