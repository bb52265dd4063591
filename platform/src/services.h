// Private parts of the service stand-in: the registrations, and the control
// channel between a running service's dispatcher and the tools that control
// it (one request and one reply per connection on the unix socket
// "<root>/Services/run/<name>.sock", name in lower case).
#pragma once

#include <string>

#include "internal.h"
#include "platform/win_service.h"

namespace kv {

constexpr uint32_t kChannelMagic = 0x4B565343; // "KVSC"
constexpr uint32_t kChannelDataCapacity = 64;

enum ChannelKind : uint32_t { channel_query = 1, channel_control = 2, channel_power = 3 };

struct ChannelRequest {
    uint32_t magic;
    uint32_t kind; // ChannelKind
    uint32_t control;
    uint32_t data_size;
    GUID setting;
    uint8_t data[kChannelDataCapacity];
};

struct ChannelReply {
    uint32_t magic;
    uint32_t result;    // a Win32 error code, NO_ERROR on success
    uint32_t delivered; // power requests: the handler calls made
    SERVICE_STATUS status;
};

// Service names are one plain file-name component: letters, digits, '_',
// '-' and '.', not starting with '.', at most 80 characters.
bool valid_service_name(const char* name);
std::string services_folder();                                    // "<root>/Services"
std::string run_folder();                                         // "<root>/Services/run"
std::string run_file(const std::string& name, const char* suffix); // lower-case name + suffix

// Sends or receives exactly `size` bytes; false when the peer went away or
// the socket's time limit passed.
bool channel_transfer(int fd, void* buffer, size_t size, bool sending);

// Sends one request to the named service and reads its reply. False with
// ERROR_SERVICE_NOT_ACTIVE when no dispatcher answers, or another error
// when the socket cannot be used.
bool channel_call(const std::string& socket_path, const ChannelRequest& request, ChannelReply* reply);

// A registration as CreateServiceA wrote it.
struct ServiceRegistration {
    std::string name; // as registered
    std::string program;
    DWORD start_type;
};
// Finds the registration of `name` (compared without case); false with
// ERROR_SERVICE_DOES_NOT_EXIST when there is none.
bool find_registration(const char* name, ServiceRegistration* registration);

} // namespace kv
