// An engine unit for the enrollment, identification and update tests: the
// plug-in's storage adapter over the system storage adapter (SQLite) on a
// fresh database, a scripted device as the sensor, and an engine context
// either attached for real (key file, DllVxMatcher) or made by hand around
// a scripted matcher record whose answers the test sets.
// Between the engine and the storage adapter sits the storage tap
// (scripted_matcher.h).
#pragma once

#include <string>
#include <vector>

#include "adapter_fixture.h"
#include "scripted_matcher.h"
#include "storage_fixture.h"

namespace adtest {

constexpr uint16_t kFrameWidth = 64;
constexpr uint16_t kFrameHeight = 80;

class EngineRig : public AdapterTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // The engine attached for real (sensor type from the scripted device,
    // key file, DllVxMatcher).
    void attach_engine();
    // A context by hand around the scripted matcher, keyed with a fixed key,
    // and the pass over the records that Attach ends with.
    void attach_scripted_engine();

    // A record stored under (who, sub_factor) whose template is the
    // encryption of `packed` (a raw blob with `encrypt` false).
    void store(uint32_t who, UCHAR sub_factor, const std::vector<uint8_t>& packed, bool encrypt = true,
               const std::vector<uint8_t>& payload = {});
    // Stored records of the identity (any sub-factor when 0xFF), as read
    // back through the system adapter below the tap.
    std::vector<storagetest::OwnedRecord> stored(uint32_t who, UCHAR sub_factor = WINBIO_SUBTYPE_ANY);
    size_t stored_count();
    // The packed template of a stored record (of a guid_identity), or empty
    // when it does not decrypt under the unit's key bound to that record.
    std::vector<uint8_t> decrypt(const storagetest::OwnedRecord& record);
    // Requests with a code that the device saw.
    size_t requests_with(DWORD code);

    // A trace line of the plug-in holding `text`; an event-log entry of
    // `type` holding it.
    static bool traced(const std::string& text);
    static bool event_logged(WORD type, const std::string& text);

    // Identification through the slot; the identity/sub-factor/payload out.
    HRESULT identify(WINBIO_IDENTITY* identity = nullptr, WINBIO_BIOMETRIC_SUBTYPE* sub_factor = nullptr,
                     PUCHAR* payload = nullptr, SIZE_T* payload_size = nullptr);

    scripted_matcher script;
};

} // namespace adtest
