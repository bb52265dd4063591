// Which slots of the two operation records this build fills: the algorithm
// interface the plug-in takes from getIalgorithm, and the operations of a
// finger object. Callers test the others for null before calling them, so a
// slot that becomes filled or empty must change these tables on purpose.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>

#include "base/finger_object.h"
#include "engine/alg_api.h"
#include "engine/finger_object_ops.h"
#include "engine/finger_operations.h"
#include "engine/interface_ops.h"
#include "engine/quality_judge.h"
#include "engine/template_pack.h"
#include "features/pair_match.h"
#include "matcher/DllVxMatcher.h"
#include "matcher_test_support.h"

namespace {

typedef void (*any_fn)(void);

struct Slot {
    const char* name;
    size_t offset;
    bool filled;
    any_fn function; // the function the slot must hold; null where it has no name outside the library
};

template <typename F> any_fn as_any(F f) { return reinterpret_cast<any_fn>(f); }

any_fn slot_value(const void* record, size_t offset)
{
    any_fn value;
    memcpy(&value, static_cast<const uint8_t*>(record) + offset, sizeof value);
    return value;
}

void expect_slots(const void* record, const Slot* slots, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        const Slot& s = slots[i];
        const any_fn value = slot_value(record, s.offset);
        EXPECT_EQ(value != nullptr, s.filled) << s.name;
        if (s.function) {
            EXPECT_EQ(value, s.function) << s.name;
        }
    }
}

#define IALG_SLOT(slot, filled, function) Slot{#slot, offsetof(Ialgorithm, slot), filled, function}
const Slot kIalgorithmSlots[] = {
    IALG_SLOT(EnrolStart, true, as_any(EnrolStart)),
    IALG_SLOT(EnrolAddImage, true, as_any(EnrolAddImage)),
    IALG_SLOT(EnrolGetTemplate, true, as_any(VornexEnrolGetTemplate)),
    IALG_SLOT(EnrolFinish, true, as_any(EnrolFinish)),
    IALG_SLOT(IdentifyImage, true, as_any(VornexIdentifyImage)),
    IALG_SLOT(UpdateTemplate, true, as_any(VornexUpdateTemplate)),
    IALG_SLOT(TemplateGetPackedSize, true, as_any(TemplateGetPackedSize)),
    IALG_SLOT(TemplatePack, true, as_any(VornexTemplatePack)),
    IALG_SLOT(TemplateUnPack, true, as_any(VornexTemplateUnPack)),
    IALG_SLOT(TemplateDelete, true, nullptr),
    IALG_SLOT(imageQualityJudge, true, as_any(imageQualityJudge)),
};
static_assert(sizeof kIalgorithmSlots / sizeof kIalgorithmSlots[0] == sizeof(Ialgorithm) / sizeof(void*),
              "every slot of Ialgorithm has a row");

#define OBJECT_SLOT(slot, filled, function) Slot{#slot, offsetof(fpObject, slot), filled, function}
const Slot kFingerObjectSlots[] = {
    OBJECT_SLOT(connect_match_ml, true, as_any(connect_match_ml)),
    OBJECT_SLOT(feature_match_80x64_ml, true, as_any(feature_match_80x64_ml)),
    OBJECT_SLOT(_getFeature, true, as_any(_getFeature)),
    OBJECT_SLOT(feature_release, true, as_any(feature_release)),
    OBJECT_SLOT(_fingerRegister, true, as_any(_fingerRegister)),
    OBJECT_SLOT(_fingerIdentify, true, as_any(_fingerIdentify)),
    OBJECT_SLOT(_fingerIdentify_update, true, as_any(_fingerIdentify_update)),
    OBJECT_SLOT(_emptySlot, true, as_any(_emptySlot)),
    OBJECT_SLOT(_tempDestroy, true, as_any(_tempDestroy)),
};
// The operations are the record's last nine members, one pointer each.
static_assert(offsetof(fpObject, _tempDestroy) - offsetof(fpObject, connect_match_ml) ==
                  (sizeof kFingerObjectSlots / sizeof kFingerObjectSlots[0] - 1) * sizeof(void*),
              "every operation of fpObject has a row");

TEST(OperationSlots, AlgorithmInterfaceFillsExactlyItsSlots)
{
    // A table full of garbage: the empty slots must be written null, not left.
    Ialgorithm table;
    memset(&table, 0xA5, sizeof table);
    getIalgorithm(&table);
    expect_slots(&table, kIalgorithmSlots, std::size(kIalgorithmSlots));
}

using FingerObjectSlots = mtest::PoolTest;

TEST_F(FingerObjectSlots, ConstructionFillsExactlyItsSlots)
{
    init_pool(2 << 20);
    g_alg.g_max_sub_template_number = 4;
    fpObject* object = nullptr;
    ASSERT_EQ(vx_create_template(&object), 0);
    expect_slots(object, kFingerObjectSlots, std::size(kFingerObjectSlots));
    EXPECT_EQ(object->image, nullptr);
    EXPECT_EQ(object->max_sub_templates, 4);
    ASSERT_EQ(vx_delete_template(&object), 0);
    EXPECT_EQ(vx_memory_in_use(), 0);
}

} // namespace
