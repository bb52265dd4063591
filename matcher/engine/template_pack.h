// The algorithm interface's template operations: the packed size, packing a
// finger object and unpacking one, with the version rule of stored templates.
#pragma once

#include <cstdint>

#include "matcher/DllVxMatcher.h"

// What the version rule makes of a stored version word against the current one.
enum template_version_verdict {
    TEMPLATE_VERSION_REFUSED = 0,
    TEMPLATE_VERSION_SAME = 1,           // same major and minor byte
    TEMPLATE_VERSION_CHANGE_IGNORED = 2, // a 3.0.39.x or 3.0.57.x template under 4.0.x.x
};
template_version_verdict template_version_check(uint32_t stored, uint32_t current);

int32_t TemplateGetPackedSize(fpObject* templ);
int32_t VornexTemplatePack(fpObject* templ, packed_template* out);
int32_t VornexTemplateUnPack(packed_template* in, int32_t size, fpObject** out);
