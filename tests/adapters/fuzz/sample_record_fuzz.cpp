// Fuzz target of the samples the engine adapter accepts: the first byte is
// the purpose, the rest the biometric information record, in a buffer of
// exactly its size. A record is either refused before the matcher is called
// or handed on as whole frames that lie inside it and suit the purpose.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine_adapter.h"
#include "fuzz_machine.h"
#include "sample_engine.h"
#include "support/fuzz_target.h"

namespace {

void require(bool condition, const char* what)
{
    if (!condition) {
        fprintf(stderr, "sample record fuzz: %s\n", what);
        abort();
    }
}

bool suits(uint8_t purpose, uint32_t frames)
{
    if (purpose == WINBIO_PURPOSE_IDENTIFY)
        return frames == 3 || frames == 5;
    if (purpose == WINBIO_PURPOSE_ENROLL)
        return frames == 3;
    return frames >= 1;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzzmachine::use_temporary_root();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const uint8_t purpose = data[0];
    std::vector<uint8_t> record(data + 1, data + size);
    const size_t record_size = record.size();
    // The record alone on the heap: a read past its end is caught.
    auto* bir = static_cast<uint8_t*>(malloc(record_size ? record_size : 1));
    if (record_size)
        memcpy(bir, record.data(), record_size);
    static adtest::sample_engine engine;
    adtest::sample_engine_init(&engine, INVALID_HANDLE_VALUE);
    WINBIO_REJECT_DETAIL detail = 99;
    const HRESULT hr = EngineAdapterAcceptSampleData(&engine.pipeline, reinterpret_cast<PWINBIO_BIR>(bir),
                                                     record_size, purpose, &detail);
    if (SUCCEEDED(hr)) {
        const SampleImage& s = engine.seen;
        require(engine.calls == 1, "accepted without the matcher");
        require(s.width > 0 && s.height > 0, "empty image accepted");
        require(s.frames >= bir && s.frames + s.data_size == bir + record_size, "frames not at the record's end");
        require(static_cast<uint64_t>(s.width) * s.height * s.number_of_buffers == s.data_size,
                "frames not whole");
        require(suits(purpose, s.number_of_buffers), "frame count does not suit the purpose");
    } else {
        require(engine.calls == 0, "matcher called for a refused record");
    }
    free(bir);
    return 0;
}
