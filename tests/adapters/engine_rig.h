// An engine unit for the enrollment, identification and update tests: the
// plug-in's storage adapter over the system storage adapter (SQLite) on a
// fresh database, a scripted device as the sensor, and an engine context
// either attached for real (key file, DllVxMatcher) or made by hand around
// a scripted matcher record whose answers the test sets.
//
// Between the engine and the storage adapter sits a tap: a copy of the
// storage table that counts every call and can make chosen slots fail, so
// that a test sees what the engine asked of the storage and can break it at
// one step.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "adapter_fixture.h"
#include "engine_identify.h"
#include "storage_adapter.h"
#include "storage_fixture.h"

namespace adtest {

// A matcher record whose operations answer from a script and record what
// they were asked. `busy` is set while any operation runs: an operation that
// finds it set counts an overlap (two threads in the non-re-entrant matcher).
struct scripted_matcher {
    matcher_vx record; // first: the operations get its address

    // identify: one answer per pass, the last repeated; each pass fetches
    // every record (get_cur_rec from index 0, next_rec between them).
    struct pass_answer {
        int32_t status;
        int32_t decision;
        int32_t matched; // index of the match
    };
    std::vector<pass_answer> passes{{0, 0, -1}};
    int32_t accept_status = 0;
    // get_updated_template: the status and the packed template it hands out.
    int32_t update_status = -6;
    std::vector<uint8_t> updated;
    int update_delay_ms = 0;
    // enroll_run: the status of each call, the last repeated.
    std::vector<int32_t> enroll_answers{ST_MORE_DATA};
    std::vector<uint8_t> committed; // the packed template commit_enrollment stores
    int32_t start_status = 0;

    // What the operations saw.
    struct pass_seen {
        uint16_t count;
        uint8_t retry;
        int32_t fetch_status;                      // of the last fetch (0: all fetched)
        std::vector<std::vector<uint8_t>> fetched; // the templates, in fetch order
    };
    std::vector<pass_seen> seen;
    int accept_calls = 0, enroll_calls = 0, commit_calls = 0, finish_calls = 0, start_calls = 0, abort_calls = 0;
    int post_identify_calls = 0, update_calls = 0, release_calls = 0;
    std::atomic<bool> busy{false};
    std::atomic<int> overlaps{0};
    std::atomic<bool> update_done{false};
    int32_t commit_result = 0;
};

void scripted_matcher_init(scripted_matcher* m);

// The storage tap: per slot, calls counted and an optional failure.
enum storage_slot {
    SLOT_ADD,
    SLOT_DELETE,
    SLOT_QUERY_BY_SUBJECT,
    SLOT_QUERY_BY_CONTENT,
    SLOT_GET_RECORD_COUNT,
    SLOT_FIRST,
    SLOT_NEXT,
    SLOT_GET_CURRENT,
    SLOT_CONTROL_PRIVILEGED,
    SLOT_COUNT
};
struct storage_tap {
    std::atomic<int> calls[SLOT_COUNT];
    // A failure answered instead of the call, from the nth call on (1 =
    // the first; 0 = never).
    HRESULT failure[SLOT_COUNT];
    int fail_from[SLOT_COUNT];
    int fail_until[SLOT_COUNT];              // the last call that fails (0: every later call)
    bool ignore_sub_factor_in_subject_query; // QueryBySubject selects every sub-factor
    int total() const;
    void reset_counts();
};
extern storage_tap g_tap;
// The plug-in's storage table with every record slot passing the tap.
const WINBIO_STORAGE_INTERFACE* tapped_storage();

constexpr uint16_t kFrameWidth = 64;
constexpr uint16_t kFrameHeight = 80;

class EngineRig : public AdapterTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // The engine attached for real (sensor type from the scripted device,
    // key file, DllVxMatcher).
    void attach_engine();
    // A context by hand around the scripted matcher, keyed with a fixed key.
    void attach_scripted_engine();

    // A record stored under (who, sub_factor) whose template is the
    // encryption of `packed` (a raw blob with `encrypt` false).
    void store(uint32_t who, UCHAR sub_factor, const std::vector<uint8_t>& packed, bool encrypt = true,
               const std::vector<uint8_t>& payload = {});
    // Stored records of the identity (any sub-factor when 0xFF), as read
    // back through the system adapter below the tap.
    std::vector<storagetest::OwnedRecord> stored(uint32_t who, UCHAR sub_factor = WINBIO_SUBTYPE_ANY);
    size_t stored_count();
    // The packed template of a stored blob, or empty when it does not
    // decrypt under the unit's key.
    std::vector<uint8_t> decrypt(const std::vector<uint8_t>& blob);
    // A packed template the scripted matcher recognises: length word, then
    // `tag` repeated.
    static std::vector<uint8_t> packed_of(uint8_t tag, size_t bytes = 60);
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
