// The stage observer and the record handed to it.
#include "base/stage_tap.h"

stage_tap_state g_stage_tap = {nullptr, nullptr};

void stage_tap_set(stage_observer_fn observe, void* context)
{
    g_stage_tap.observe = observe;
    g_stage_tap.context = observe ? context : nullptr;
}

int32_t stage_element_bytes(stage_kind kind)
{
    switch (kind) {
    case STAGE_IMAGE_U8:
    case STAGE_BYTES:
    case STAGE_RECORDS: return 1;
    case STAGE_IMAGE_S16:
    case STAGE_IMAGE_U16: return 2;
    case STAGE_IMAGE_S32:
    case STAGE_IMAGE_F32:
    case STAGE_VALUES:
    case STAGE_FLOATS: return 4;
    }
    return 0;
}

bool stage_is_image(stage_kind kind) { return kind >= STAGE_IMAGE_U8 && kind <= STAGE_IMAGE_F32; }

const char* stage_kind_name(stage_kind kind)
{
    switch (kind) {
    case STAGE_IMAGE_U8: return "u8";
    case STAGE_IMAGE_S16: return "s16";
    case STAGE_IMAGE_U16: return "u16";
    case STAGE_IMAGE_S32: return "s32";
    case STAGE_IMAGE_F32: return "f32";
    case STAGE_VALUES: return "values";
    case STAGE_FLOATS: return "floats";
    case STAGE_BYTES: return "bytes";
    case STAGE_RECORDS: return "records";
    }
    return "?";
}

void stage_tap_emit(const char* name, stage_kind kind, int32_t width, int32_t height, const void* data)
{
    if (!g_stage_tap.observe)
        return;
    stage_output stage;
    stage.name = name;
    stage.kind = kind;
    stage.width = width > 0 ? width : 0;
    stage.height = height > 0 ? height : 0;
    const uint64_t bytes = static_cast<uint64_t>(stage.width) * static_cast<uint64_t>(stage.height) *
                           static_cast<uint64_t>(stage_element_bytes(kind));
    // A stage without a buffer, or one whose size does not fit the record
    // (a tapping fault), is handed over as empty rather than as a size the
    // observer would read past.
    if (!data || bytes == 0 || bytes > UINT32_MAX) {
        stage.width = stage.height = 0;
        stage.data = nullptr;
        stage.bytes = 0;
    } else {
        stage.data = data;
        stage.bytes = static_cast<uint32_t>(bytes);
    }
    g_stage_tap.observe(g_stage_tap.context, &stage);
}
