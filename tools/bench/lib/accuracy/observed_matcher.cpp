// The matcher library as the accuracy benchmark loads it: the shipped
// library's own objects, and one more export through which a tool installs
// the stage observer (base/stage_tap.h) and hears the tapped stages of the
// calls it makes (attempt_account.h). It computes exactly what the shipped
// library computes; without an observer each tap costs one pointer test, as
// there. The shipped DllVxMatcher has no such export.
#include "base/stage_tap.h"

extern "C" __attribute__((visibility("default"))) void kivrel_stage_observer_set(stage_observer_fn observe,
                                                                                  void* context)
{
    stage_tap_set(observe, context);
}
