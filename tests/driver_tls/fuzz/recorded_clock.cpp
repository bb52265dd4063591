// The clock of recorded exchanges. The TLS server puts the current time
// into the first four bytes of its hello random; a recorded handshake can
// only be replayed when the server sees the time it was recorded at, so the
// programs that record or replay the fuzz seeds read this fixed time instead
// of the system's (the definition takes the place of the C library's).
#include <ctime>

namespace {
constexpr time_t kRecordedTime = 1796000000; // 2026-12-01
}

extern "C" __attribute__((visibility("default"))) time_t time(time_t* out)
{
    if (out)
        *out = kRecordedTime;
    return kRecordedTime;
}
