// The matcher library driven the way the framework plug-in drives it (see
// the header).
#include "matcher_client.h"

#include <dlfcn.h>

#include <chrono>
#include <cstring>

namespace {

constexpr uint32_t kPurposeEnroll = 0;
constexpr uint32_t kPurposeIdentify = 2;
constexpr int32_t kGateQuality = 20;
constexpr int32_t kGateCoverage = 70;

// The library's clock while a tool steps it (matcher_clock_manual); null: the
// clock runs on its own.
void (*g_clock_use_manual)(int32_t) = nullptr;
void (*g_clock_advance_ms)(uint64_t) = nullptr;
unsigned g_pass_ms = 0;
uint64_t g_press_ms = 0; // more before the first pass of an identification

double since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// A status of 0 is no refusal, and only a bad capture is explained from its figures, coverage
// before quality. A capture with coverage 60 and quality 10 is thus reported as low coverage; one
// with coverage 80 and quality 25 passes both gates, which leaves the judge as the reason.
refusal why_refused(int32_t status, int32_t quality, int32_t coverage)
{
    if (status == 0)
        return REFUSED_NONE;
    if (status == ST_SPOOF)
        return REFUSED_SPOOF;
    if (status != ST_BAD_CAPTURE)
        return REFUSED_OTHER;
    if (coverage == 0)
        return REFUSED_NO_FINGER;
    if (coverage <= kGateCoverage)
        return REFUSED_LOW_COVERAGE;
    if (quality < kGateQuality)
        return REFUSED_LOW_QUALITY;
    return REFUSED_QUALITY_JUDGE;
}

// The storage cursor of one identification over a template store.
struct cursor {
    template_store* store;
    size_t at;
};

// Points the caller straight at the bytes in the store, without a copy. The pointer holds only
// while that record is neither resized nor replaced; learn replaces a record only after the last
// pass.
int get_cur_rec(void* context, uint8_t, packed_template** data, uint64_t* size)
{
    auto* c = static_cast<cursor*>(context);
    if (c->at >= c->store->records.size())
        return static_cast<int>(0x80098003); // unknown identity: no record at the cursor
    std::vector<uint8_t>& record = c->store->records[c->at];
    *data = reinterpret_cast<packed_template*>(record.data());
    *size = record.size();
    return 0;
}

// Moves first and tests afterwards: with two records the first call returns 0 at record 1, the
// second returns the end code and leaves the cursor at 2, where get_cur_rec finds nothing.
int next_rec(void* context)
{
    auto* c = static_cast<cursor*>(context);
    return ++c->at < c->store->records.size() ? 0 : static_cast<int>(0xFFFFA005);
}

int store_packed(void* context, packed_template* packed, uint32_t size)
{
    auto* out = static_cast<std::vector<uint8_t>*>(context);
    const auto* bytes = reinterpret_cast<const uint8_t*>(packed);
    out->assign(bytes, bytes + size);
    return 0;
}

// One pass of identify over the whole store.
int32_t identify_pass(matcher_vx* m, template_store* store, uint8_t retry, identification* out)
{
    cursor c{store, 0};
    stor_cb callbacks{get_cur_rec, next_rec};
    // The clock moves before the call, so the pass runs at the new time. With a press gap of 7000
    // and a pass of 50, pass 0 moves it 7050 ms and each retry 50.
    if (g_clock_advance_ms)
        g_clock_advance_ms(retry == 0 ? g_press_ms + g_pass_ms : g_pass_ms);
    const auto start = std::chrono::steady_clock::now();
    const int32_t status = m->identify(m, static_cast<uint16_t>(store->records.size()), retry, &c, &callbacks,
                                       &out->index, &out->decision);
    out->identify_ms.push_back(since(start));
    ++out->passes;
    out->status = status;
    return status;
}

// Replaces the matched record with the template the matcher has updated. If there is none, or the
// index lies outside the store, the record stays as it was.
void learn(matcher_vx* m, template_store* store, int32_t index)
{
    packed_template* packed = nullptr;
    int32_t size = 0;
    if (m->get_updated_template(m, nullptr, &packed, &size) == 0 && packed && size > 0 && index >= 0 &&
        static_cast<size_t>(index) < store->records.size()) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(packed);
        store->records[static_cast<size_t>(index)].assign(bytes, bytes + size);
    }
}

} // namespace

// The names stand in the order of the refusal values; a new value needs its name at the same
// place, or the later names shift.
const char* refusal_name(refusal why)
{
    static const char* const names[REFUSAL_KINDS] = {
        "none", "no_finger", "low_quality", "low_coverage", "quality_judge", "spoof", "refused_by_algorithm",
        "same_area", "other"};
    return why >= 0 && why < REFUSAL_KINDS ? names[why] : "other";
}

bool matcher_library_open(const char* path, matcher_library* out, std::string* error)
{
    *out = matcher_library{};
    // Resolving every symbol now makes a missing function fail here and not in the middle of a
    // run; RTLD_LOCAL keeps the library's symbols out of the lookups of libraries loaded later.
    out->handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!out->handle) {
        *error = dlerror();
        return false;
    }
    out->create = reinterpret_cast<new_matcher_fn>(dlsym(out->handle, "new_matcher_vx"));
    if (!out->create) {
        *error = std::string(path) + ": no export new_matcher_vx";
        matcher_library_close(out);
        return false;
    }
    return true;
}

bool matcher_clock_manual(const matcher_library& library, unsigned pass_ms, std::string* error)
{
    using use_manual_fn = void (*)(int32_t);
    using advance_fn = void (*)(uint64_t);
    // The handle's lookup covers the libraries it loaded, so these are the
    // very functions behind the library's own clock readings.
    auto use_manual = reinterpret_cast<use_manual_fn>(library.handle ? dlsym(library.handle, "kv_clock_use_manual")
                                                                     : nullptr);
    auto advance = reinterpret_cast<advance_fn>(library.handle ? dlsym(library.handle, "kv_clock_advance_ms")
                                                               : nullptr);
    if (!use_manual || !advance) {
        *error = "the library's platform layer has no manual clock (kv_clock_use_manual, kv_clock_advance_ms)";
        return false;
    }
    matcher_clock_manual_linked(use_manual, advance, pass_ms);
    return true;
}

void matcher_clock_manual_linked(void (*use_manual)(int32_t), void (*advance)(uint64_t), unsigned pass_ms)
{
    use_manual(1);
    g_clock_use_manual = use_manual;
    g_clock_advance_ms = advance;
    g_pass_ms = pass_ms;
}

void matcher_clock_advance(uint64_t ms)
{
    if (g_clock_advance_ms)
        g_clock_advance_ms(ms);
}

void matcher_clock_press_gap(uint64_t press_ms) { g_press_ms = press_ms; }

void matcher_library_close(matcher_library* library)
{
    // The clock functions may lie in the library being unloaded, so they are called and forgotten
    // before dlclose. The pass length can stay, since it is read only while the advance pointer is
    // set.
    if (g_clock_use_manual)
        g_clock_use_manual(0); // the clock runs on its own again
    g_clock_use_manual = nullptr;
    g_clock_advance_ms = nullptr;
    g_press_ms = 0;
    if (library->handle)
        dlclose(library->handle);
    *library = matcher_library{};
}

sample_outcome accept_touch(matcher_vx* m, const touch& t, uint32_t purpose)
{
    std::vector<uint8_t> frames = t.pixels; // the matcher writes frame 0 back
    SampleImage s{};
    s.width = kTouchWidth;
    s.height = kTouchHeight;
    s.vertical_resolution = 500;
    s.horizontal_resolution = 500;
    s.frames = frames.data();
    s.data_size = static_cast<uint32_t>(frames.size());
    s.number_of_buffers = static_cast<uint8_t>(t.frames);
    sample_outcome o;
    o.status = m->accept_sample_data(m, 0, &s, purpose, &o.detail);
    o.quality = s.quality;
    o.coverage = s.coverage;
    o.why = why_refused(o.status, o.quality, o.coverage);
    return o;
}

// Each offer yields one step: a refused sample ends there with its reason, an accepted one goes on
// to enroll_run, whose status then replaces the sample's. Refused offers count towards max_offers
// too.
void enroll_finger(matcher_vx* m, const std::function<bool(int, touch*)>& next, int max_offers, enrollment* out,
                   const std::function<void(const enroll_step&)>& on_step)
{
    *out = enrollment{};
    if (m->start_enrollment(m) != 0)
        return;
    touch t;
    // The order of the tests matters: next is called last, so no further touch is drawn once the
    // enrollment is complete or the limit is reached.
    for (int k = 0; k < max_offers && !out->enrolled && next(k, &t); ++k) {
        const auto start = std::chrono::steady_clock::now();
        const sample_outcome sample = accept_touch(m, t, kPurposeEnroll);
        enroll_step step{sample.status, sample.why, m->progress, 0};
        if (sample.status == 0) {
            int32_t detail = 0;
            uint8_t coverage = 0;
            step.status = m->enroll_run(m, &detail, &coverage);
            // A request for more data means the enrollment goes on and is no refusal, so it is
            // passed as 0 here; step.status keeps the original value.
            step.why = step.status == -7   ? REFUSED_SAME_AREA
                       : step.status == -1 ? REFUSED_BY_ALGORITHM
                                           : why_refused(step.status == ST_MORE_DATA ? 0 : step.status,
                                                         m->quality, m->coverage);
            step.progress = m->progress;
            out->enrolled = step.status == 0;
        }
        step.ms = since(start);
        out->steps.push_back(step);
        if (on_step)
            on_step(step);
    }
    if (out->enrolled) {
        // Only a committed template counts: when the commit fails, enrolled is taken back and any
        // bytes already stored are dropped.
        out->commit_status = m->commit_enrollment(m, &out->packed, store_packed);
        if (out->commit_status != 0) {
            out->enrolled = false;
            out->packed.clear();
        }
    }
    m->finish_enrollment(m);
}

void enroll_touches(matcher_vx* m, const std::vector<touch>& offers, int max_offers, enrollment* out,
                    const std::function<void(const enroll_step&)>& on_step)
{
    enroll_finger(
        m,
        [&](int k, touch* t) {
            if (k >= static_cast<int>(offers.size()))
                return false;
            *t = offers[static_cast<size_t>(k)];
            return true;
        },
        max_offers, out, on_step);
}

identification identify_touch(matcher_vx* m, template_store* store, const std::vector<touch>& samples, bool update)
{
    identification out;
    const auto start = std::chrono::steady_clock::now();
    if (samples.empty())
        return out;
    const sample_outcome first = accept_touch(m, samples[0], kPurposeIdentify);
    out.acquired = first.status == 0;
    out.why = first.why;
    if (!out.acquired) {
        out.ms = since(start);
        return out;
    }
    identify_pass(m, store, 0, &out);
    if (out.status == 0 && out.decision)
        out.level = 3;
    // The plug-in retries a three-frame sample that found no match, on up to
    // two further samples; a retry whose sample is refused is used up.
    uint8_t retry = 1;
    // k counts samples and retry counts the passes made, so they part when a sample is refused:
    // with the second sample refused and a match on the third, identify gets retry number 1 and
    // the level is 2. An identify that fails ends the loop too.
    for (size_t k = 1; k < samples.size() && k <= 2 && samples[0].frames == 3 && out.status == 0 && !out.decision;
         ++k) {
        if (accept_touch(m, samples[k], 0).status != 0)
            continue;
        identify_pass(m, store, retry, &out);
        if (out.status == 0 && out.decision)
            out.level = 3 - retry;
        ++retry;
    }
    // A failed identify, or one without a match, may leave values in decision and index; they are
    // reset so that callers see 0 and -1.
    if (!(out.status == 0 && out.decision)) {
        out.decision = 0;
        out.index = -1;
    } else if (update) {
        learn(m, store, out.index);
    }
    // Comes after learn, which fetches the updated template of this identification.
    m->post_identify(m);
    out.ms = since(start);
    return out;
}
