// One user's first week through the matcher library (see the header).
#include "first_week_user.h"

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "host/person_finger.h"
#include "template_shape.h"

namespace {

// getAuthDetail of type 0: the common block (128 bytes), then the
// authentication block (44 bytes: press count at 24, retry count at 28,
// the weak-template flag at 32, feature adjustment at 36, the policy mode
// at 40).
constexpr int32_t kCommonBytes = 128;
constexpr int32_t kAuthBytes = 44;
constexpr int kSamplesPerTouch = 3; // the sample and the further ones of the plug-in's two retries

int32_t le32(const uint8_t* p) { return static_cast<int32_t>(p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24); }

void read_policy(void* context, const char* label, double)
{
    auto* tap = static_cast<policy_tap*>(context);
    if (!tap->auth_detail || strncmp(label, "identify", 8) != 0)
        return;
    uint8_t block[kCommonBytes + kAuthBytes] = {0}; // first byte 0: the identification's blocks
    if (tap->auth_detail(block, sizeof block) != static_cast<int32_t>(sizeof block))
        return;
    const uint8_t* auth = block + kCommonBytes;
    tap->readings.push_back({le32(auth + 32), le32(auth + 36), le32(auth + 40), le32(auth + 24), le32(auth + 28)});
}

// The synthetic touches' streams, closed with the touches.
struct synthetic_streams {
    week_model model;
    int user = 0;
    std::map<int, synthetic_touch_stream*> own;   // by the user's finger
    std::map<int, synthetic_touch_stream*> other; // by another person's finger (its synthetic index)
    ~synthetic_streams()
    {
        for (auto& [k, s] : own)
            synthetic_stream_close(s);
        for (auto& [k, s] : other)
            synthetic_stream_close(s);
    }
};

// The sensor's fingers of the host's touches, by synthetic index, and the
// touches laid so far on the user's sensor.
struct sensor_fingers {
    week_model model;
    std::map<int, sensor_synthetic_finger*> fingers;
    uint32_t touches = 0;
    ~sensor_fingers()
    {
        for (auto& [k, f] : fingers)
            sensor_synthetic_finger_destroy(f);
    }
    // The next touch of `finger` laid as `placement` says: `samples`
    // captures of three frames each (further frames of the same touch).
    std::vector<touch> lay(sensor_synthetic_finger* finger, sensor_finger_placement placement, int samples)
    {
        sensor_synthetic_finger_place(finger, placement);
        const sensor_frame_source source = sensor_synthetic_finger_source(finger);
        const uint32_t number = ++touches;
        std::vector<touch> out;
        for (int capture = 0; capture < samples; ++capture) {
            touch t;
            t.frames = 3;
            t.pixels.resize(static_cast<size_t>(3 * kTouchArea));
            if (!source.frames(source.ctx, number, static_cast<uint32_t>(capture), 3, t.pixels.data(), kTouchWidth,
                               kTouchHeight))
                t = touch{};
            out.push_back(std::move(t));
        }
        return out;
    }
};

sensor_synthetic_finger* person_finger(const week_model& model, int owner, int finger)
{
    const std::string name = week_finger_name(owner, finger);
    return kv_bio_person_finger(name.substr(0, name.find(':')).c_str(), static_cast<unsigned>(finger + 1), model.seed);
}

// The next touch of the press's finger on the sensor, placed as the host
// places a touch to be recognised.
std::vector<touch> host_press(sensor_fingers* sensor, const week_press& p)
{
    sensor_synthetic_finger*& f = sensor->fingers[week_finger_index(p.owner, p.finger)];
    if (!f)
        f = person_finger(sensor->model, p.owner, p.finger);
    return sensor->lay(f, SENSOR_PLACE_IDENTIFY, kSamplesPerTouch);
}

// The touches of the users' fingers after the week: a stream of their own
// (no week's stream is numbered this high: those of other people's presses
// are 1 + the pressing user).
constexpr uint64_t kLaterTouchesStream = 0x6c61746572ull;

int views_of(const std::vector<uint8_t>& packed)
{
    const template_shape shape = template_shape_of(packed);
    return shape.read ? shape.views : -1;
}

} // namespace

timing_cb policy_tap_callback(policy_tap* tap) { return timing_cb{tap, read_policy}; }

week_touches week_synthetic_touches(const week_model& model, int user)
{
    auto streams = std::make_shared<synthetic_streams>();
    streams->model = model;
    streams->user = user;
    week_touches t;
    t.enroll = [streams](matcher_vx* m, int finger, enrollment* out) {
        finger_touches f;
        synthetic_touch_stream*& s = streams->own[finger];
        if (!s)
            s = synthetic_stream_open(streams->model.seed, week_finger_index(streams->user, finger));
        synthetic_stream_offers(s, kWeekEnrollOffers, &f);
        enroll_protocol(m, f, kWeekEnrollOffers, out);
    };
    t.next_touch = [streams](const week_press& p) {
        const int index = week_finger_index(p.owner, p.finger);
        synthetic_touch_stream*& s = p.owner == streams->user ? streams->own[p.finger] : streams->other[index];
        if (!s) {
            // A finger of the user pressed before its enrollment offers were
            // drawn starts where the benchmark's probes start.
            s = p.owner == streams->user ? synthetic_stream_open(streams->model.seed, index)
                                         : synthetic_stream_open(streams->model.seed, index,
                                                                 1 + static_cast<uint64_t>(streams->user));
            if (p.owner == streams->user) {
                finger_touches skipped;
                synthetic_stream_offers(s, kWeekEnrollOffers, &skipped);
            }
        }
        std::vector<uint32_t> cells;
        return synthetic_stream_probe(s, &cells);
    };
    return t;
}

week_touches week_host_touches(const week_model& model, int user)
{
    auto sensor = std::make_shared<sensor_fingers>();
    sensor->model = model;
    week_touches t;
    t.enroll = [sensor, user](matcher_vx* m, int finger, enrollment* out) {
        // A fresh finger object for the enrollment, as the host lays a new
        // one for every step: its enrollment plan starts at the grid.
        sensor_synthetic_finger* f = person_finger(sensor->model, user, finger);
        enroll_finger(
            m,
            [&](int, touch* next) {
                *next = sensor->lay(f, SENSOR_PLACE_ENROLL, 1)[0];
                return true;
            },
            kWeekHostEnrollTouches, out);
        sensor_synthetic_finger_destroy(f);
    };
    t.next_touch = [sensor](const week_press& p) { return host_press(sensor.get(), p); };
    return t;
}

week_touches week_later_touches(const week_model& model, bool host)
{
    week_touches t;
    if (host) {
        auto sensor = std::make_shared<sensor_fingers>();
        sensor->model = model;
        sensor->touches = kWeekLaterTouch;
        t.next_touch = [sensor](const week_press& p) { return host_press(sensor.get(), p); };
        return t;
    }
    auto streams = std::make_shared<synthetic_streams>();
    streams->model = model;
    t.next_touch = [streams](const week_press& p) {
        const int index = week_finger_index(p.owner, p.finger);
        synthetic_touch_stream*& s = streams->other[index];
        if (!s)
            s = synthetic_stream_open(streams->model.seed, index, kLaterTouchesStream);
        std::vector<uint32_t> cells;
        return synthetic_stream_probe(s, &cells);
    };
    return t;
}

user_week run_user_week(const week_library& library, const week_model& model, const user_plan& plan,
                        const week_touches& touches, const std::function<void(int day)>& day_done)
{
    user_week week;
    week.user = plan.user;
    week.fingers = plan.fingers;
    week.enrolled.assign(static_cast<size_t>(plan.fingers), 0);
    matcher_vx* m = library.m;
    // Time 0 of the plan is now on the library's clock.
    const uint64_t origin_ms = library.now_us() / 1000;
    auto clock_to = [&](int64_t at_ms) {
        const uint64_t target = origin_ms + static_cast<uint64_t>(at_ms), now = library.now_us() / 1000;
        if (target > now)
            matcher_clock_advance(target - now);
    };

    template_store store;           // the user's templates, in enrollment order
    std::vector<int> finger_of;     // the finger of each stored template
    for (int k = 0; k < plan.fingers; ++k) {
        clock_to(plan.enroll_at_ms[static_cast<size_t>(k)]);
        enrollment e;
        touches.enroll(m, k, &e);
        if (!e.enrolled)
            continue;
        week.enrolled[static_cast<size_t>(k)] = 1;
        store.records.push_back(e.packed);
        finger_of.push_back(k);
    }
    auto views_now = [&] {
        std::vector<int> v(static_cast<size_t>(plan.fingers), 0);
        for (size_t t = 0; t < store.records.size(); ++t)
            v[static_cast<size_t>(finger_of[t])] = views_of(store.records[t]);
        return v;
    };
    week.views.push_back(views_now());
    // The impostors' fingers each template learned (synthetic indices).
    std::vector<std::set<int>> learned_from(store.records.size());

    int day = 0;
    auto finish_days_before = [&](int next_day) {
        for (; day < next_day && day < model.days; ++day) {
            week.views.push_back(views_now());
            if (day_done)
                day_done(day);
        }
    };
    for (const week_press& p : plan.presses) {
        finish_days_before(p.day);
        press_outcome o;
        o.press = p;
        // A finger that did not enroll is not pressed to unlock: such a
        // press compares nothing (and is not counted).
        const bool pressed = !p.genuine || week.enrolled[static_cast<size_t>(p.finger)];
        o.templates = pressed ? static_cast<int>(store.records.size()) : 0;
        if (o.templates > 0) {
            clock_to(p.at_ms);
            identification id;
            for (int k = 0; k < kWeekTouches && !o.acquired; ++k) {
                const std::vector<touch> samples = touches.next_touch(p);
                const std::vector<std::vector<uint8_t>> before = store.records;
                if (library.tap)
                    library.tap->readings.clear();
                id = identify_touch(m, &store, samples, true);
                ++o.touches;
                o.acquired = id.acquired;
                if (id.acquired && library.tap && !library.tap->readings.empty())
                    o.policy = library.tap->readings.front();
                if (id.decision && id.index >= 0 && static_cast<size_t>(id.index) < store.records.size())
                    o.learned = store.records[static_cast<size_t>(id.index)] != before[static_cast<size_t>(id.index)];
            }
            if (id.decision && id.index >= 0 && static_cast<size_t>(id.index) < store.records.size()) {
                const size_t t = static_cast<size_t>(id.index);
                o.level = id.level;
                o.matched = finger_of[t];
                if (!p.genuine) {
                    const int impostor = week_finger_index(p.owner, p.finger);
                    o.after_learned_impostor = !learned_from[t].empty();
                    o.same_impostor = learned_from[t].count(impostor) != 0;
                    if (o.learned) {
                        learned_from[t].insert(impostor);
                        week.learned.push_back({p.at_ms, p.day, finger_of[t], p.owner, p.finger});
                    }
                }
            }
        }
        week.presses.push_back(o);
    }
    finish_days_before(model.days);
    week.grown.assign(static_cast<size_t>(plan.fingers), {});
    for (size_t t = 0; t < store.records.size(); ++t)
        week.grown[static_cast<size_t>(finger_of[t])] = store.records[t];
    return week;
}
