// A scripted matcher record and a tap between the engine and the storage
// adapter, for the engine's tests.
//
// The tap is a copy of the plug-in's storage table that counts every call
// and can make chosen slots fail, so that a test sees what the engine asked
// of the storage and can break it at one step.
#pragma once

#include <atomic>
#include <vector>

#include "engine_identify.h"
#include "storage_adapter.h"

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
    // identify refuses more records than this (-2, nothing fetched and no
    // answer used), as the matcher refuses more than its g_template_num.
    uint16_t record_limit = 100;
    int32_t accept_status = 0;
    // get_updated_template: the status and the packed template it hands out
    // (its size also with a failed status other than -6, as the matcher's).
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
    int post_identify_calls = 0, update_calls = 0, release_calls = 0, refused_calls = 0;
    std::atomic<bool> busy{false};
    std::atomic<int> overlaps{0};
    std::atomic<bool> update_done{false};
    int32_t commit_result = 0;
};

void scripted_matcher_init(scripted_matcher* m);

// An engine context made by hand around the scripted matcher (process heap,
// as Attach makes it, so that Detach frees it): the identifier, the lock, a
// fixed template key, 64 x 80 three-frame samples at 500 dpi. Null when the
// cipher cannot be keyed.
EngineContext* scripted_engine_context(scripted_matcher* m);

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
    void reset(); // counts, failures and the sub-factor flag
};
extern storage_tap g_tap;
// The plug-in's storage table with every record slot passing the tap.
const WINBIO_STORAGE_INTERFACE* tapped_storage();

// ---- Stored templates ---------------------------------------------------------------------

// A packed template: its length word, then `tag` repeated to `bytes` in all.
std::vector<uint8_t> packed_of(uint8_t tag, size_t bytes = 60);
// The stored blob of a packed template under the context's key (empty on
// failure), and the packed template of a blob (empty when it does not
// decrypt).
std::vector<uint8_t> protect(EngineContext* context, const std::vector<uint8_t>& packed);
std::vector<uint8_t> unprotect(EngineContext* context, const std::vector<uint8_t>& blob);
// Adds a record of guid_identity(who) with the blob as it is, through the
// pipeline's plug-in storage adapter.
HRESULT add_record(PWINBIO_PIPELINE pipeline, uint32_t who, UCHAR sub_factor, const std::vector<uint8_t>& blob,
                   const std::vector<uint8_t>& payload);

// ---- Slot calls with throw-away outputs ------------------------------------------------------
HRESULT identify_slot(PWINBIO_PIPELINE p);
HRESULT verify_slot(PWINBIO_PIPELINE p, uint32_t who);
HRESULT update_enrollment_slot(PWINBIO_PIPELINE p);
HRESULT commit_slot(PWINBIO_PIPELINE p, uint32_t who);
HRESULT extended_status_slot(PWINBIO_PIPELINE p);
HRESULT duplicate_check_slot(PWINBIO_PIPELINE p);

} // namespace adtest
