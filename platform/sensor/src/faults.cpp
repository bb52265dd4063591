// The fault script and the log of the transfers the sensor saw.
#include <algorithm>
#include <cstring>

#include "sensor_internal.h"

const sensor_fault* sensor_match_fault(sensor* s, sensor_step step, uint8_t request)
{
    const sensor_fault* hit = nullptr;
    for (fault_row& row : s->faults) {
        const sensor_fault& f = row.fault;
        if (f.step != SENSOR_STEP_ANY && f.step != step)
            continue;
        if (step == SENSOR_STEP_CONTROL && f.request >= 0 && f.request != request)
            continue;
        row.matched++;
        // Every row counts its matches, so a row's occurrence does not depend
        // on whether an earlier row fired on the same transfer.
        if (!hit && (f.occurrence == 0 || f.occurrence == row.matched))
            hit = &f;
    }
    return hit;
}

void sensor_log_step(sensor* s, sensor_step step, const kv_usb_transfer* t, bool faulted)
{
    sensor_log_entry e{};
    e.step = step;
    e.endpoint = t->endpoint;
    e.setup = t->setup;
    e.length = t->length;
    bool out = step == SENSOR_STEP_BULK_OUT || (step == SENSOR_STEP_CONTROL && !(t->setup.bmRequestType & USB_DIR_IN));
    if (out && t->buffer) {
        e.data_length = std::min<uint32_t>(t->length, sizeof e.data);
        memcpy(e.data, t->buffer, e.data_length);
    }
    e.faulted = faulted;
    s->log.push_back(e);
}

void sensor_add_fault(sensor* s, const sensor_fault* fault)
{
    sensor_entry entry(s);
    if (fault)
        s->faults.push_back({*fault, 0});
}

void sensor_clear_faults(sensor* s)
{
    sensor_entry entry(s);
    s->faults.clear();
}

size_t sensor_log(sensor* s, sensor_log_entry* out, size_t capacity)
{
    sensor_entry entry(s);
    if (out)
        std::copy_n(s->log.begin(), std::min(capacity, s->log.size()), out);
    return s->log.size();
}

void sensor_clear_log(sensor* s)
{
    sensor_entry entry(s);
    s->log.clear();
}
