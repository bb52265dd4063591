// One view of a packed template cut out alone: the record tools identify a
// touch against each view of its template this way. A template that does
// not read, or a view it does not have, gives nothing.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "template_shape.h"

namespace {

constexpr size_t kMask = 180; // a mask slot's bytes as the 80 x 64 sensor stores them

void put32(std::vector<uint8_t>* b, uint32_t v)
{
    for (int k = 0; k < 4; ++k)
        b->push_back(static_cast<uint8_t>(v >> (8 * k)));
}

// A view record of `points` points and `blocks` blocks, every byte `fill`.
std::vector<uint8_t> view_record(uint16_t points, uint16_t blocks, uint8_t fill)
{
    std::vector<uint8_t> v = {static_cast<uint8_t>(points), 0, 77};
    v.insert(v.end(), points * 35u, fill);
    v.push_back(static_cast<uint8_t>(blocks));
    v.push_back(0);
    v.insert(v.end(), blocks * 8u + 4 * kMask, fill);
    put32(&v, 0);
    return v;
}

// A packed template of the given views in one component, with `edges`
// edges (from view 0 to the last).
std::vector<uint8_t> packed_of(const std::vector<std::vector<uint8_t>>& views, uint32_t edges)
{
    std::vector<uint8_t> b;
    put32(&b, 0);
    put32(&b, 0x04000A0F);
    put32(&b, static_cast<uint32_t>(views.size()));
    b.insert(b.end(), {0, 1, 1});
    for (const auto& v : views)
        b.insert(b.end(), v.begin(), v.end());
    put32(&b, 1);
    b.push_back(static_cast<uint8_t>(views.size()));
    for (size_t k = 0; k < views.size(); ++k)
        b.push_back(static_cast<uint8_t>(k));
    put32(&b, edges);
    for (uint32_t e = 0; e < edges; ++e) {
        b.insert(b.end(), 36, 0x5A);
        b.push_back(0);
        b.push_back(static_cast<uint8_t>(views.size() - 1));
    }
    put32(&b, 64);
    put32(&b, 80);
    put32(&b, 0);
    const uint32_t length = static_cast<uint32_t>(b.size() - 4);
    for (int k = 0; k < 4; ++k)
        b[static_cast<size_t>(k)] = static_cast<uint8_t>(length >> (8 * k));
    return b;
}

const std::vector<std::vector<uint8_t>> kViews = {view_record(3, 2, 0x11), view_record(5, 1, 0x22),
                                                  view_record(1, 4, 0x33)};

TEST(TemplateViewAlone, IsTheViewRecordAloneInOneComponentWithoutEdges)
{
    const std::vector<uint8_t> packed = packed_of(kViews, 2);
    ASSERT_TRUE(template_shape_of(packed).read);
    for (size_t v = 0; v < kViews.size(); ++v) {
        const std::vector<uint8_t> alone = template_view_alone(packed, static_cast<int32_t>(v));
        EXPECT_EQ(alone, packed_of({kViews[v]}, 0)) << "view " << v;
        const template_shape s = template_shape_of(alone);
        EXPECT_TRUE(s.read && s.views == 1 && s.components == 1 && s.edges == 0) << "view " << v;
    }
}

TEST(TemplateViewAlone, GivesNothingForAViewTheTemplateLacksOrBytesThatDoNotRead)
{
    const std::vector<uint8_t> packed = packed_of(kViews, 1);
    std::vector<uint8_t> short_by_one = packed;
    short_by_one.pop_back();
    std::vector<uint8_t> old_layout = packed;
    old_layout[12] = 1;
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
        int32_t view;
    } cases[] = {
        {"a view before the first", packed, -1},
        {"a view past the last", packed, 3},
        {"bytes cut short", short_by_one, 0},
        {"the older layout", old_layout, 0},
        {"no bytes", {}, 0},
    };
    for (const auto& c : cases)
        EXPECT_TRUE(template_view_alone(c.bytes, c.view).empty()) << c.name;
}

} // namespace
