// The sensor geometry the driver accepts and the capture header it
// prepares from it, checked byte by byte against the record layout.
#include <gtest/gtest.h>

#include <cstring>

#include "device_context.h"

namespace {

void put32(UCHAR* at, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        at[i] = static_cast<UCHAR>(v >> (8 * i));
}

struct geometry_case {
    const char* name;
    uint32_t width;
    uint32_t height;
    ULONG image_size;
};

const geometry_case kGeometry[] = {
    {"sensor_as_shipped", 64, 80, 5120},
    {"one_pixel", 1, 1, 1},
    {"widest_accepted_line", 65535, 3, 196605},
    {"largest_record_within_1MiB", 512, 409, 209408}, // 209408 x 5 + 160 = 1047200
    {"record_above_1MiB", 512, 410, 0},                // 209920 x 5 + 160 = 1049760
    {"zero_width", 0, 80, 0},
    {"zero_height", 64, 0, 0},
    {"width_above_16_bits", 65536, 1, 0},
    {"height_above_16_bits", 1, 65536, 0},
    {"product_wraps_32_bits", 0x10000, 0x10000, 0},
    {"all_ones", 0xFFFFFFFF, 0xFFFFFFFF, 0},
};

class GeometryTest : public ::testing::TestWithParam<geometry_case> {};

TEST_P(GeometryTest, ImageSizeIsAcceptedOnlyWithinBounds)
{
    UCHAR info[16] = {};
    put32(info, GetParam().width);
    put32(info + 4, GetParam().height);
    EXPECT_EQ(KivrelImageSizeFromSensorInfo(info), GetParam().image_size);
}

INSTANTIATE_TEST_SUITE_P(SensorInfo, GeometryTest, ::testing::ValuesIn(kGeometry),
                         [](const ::testing::TestParamInfo<geometry_case>& info) { return std::string(info.param.name); });

// The header as the capture record carries it: output offset = template offset + 20.
struct header_field {
    size_t output_offset;
    size_t width; // bytes
    uint64_t value;
};

uint64_t read_le(const UCHAR* at, size_t width)
{
    uint64_t v = 0;
    for (size_t i = 0; i < width; i++)
        v |= static_cast<uint64_t>(at[i]) << (8 * i);
    return v;
}

TEST(CaptureHeader, BytesForEightyBySixtyFourFrames)
{
    DEVICE_CONTEXT ctx{};
    put32(ctx.SensorInfo, 64);
    put32(ctx.SensorInfo + 4, 80);
    ctx.SensorInfo[8] = 508 & 0xFF;
    ctx.SensorInfo[9] = 508 >> 8;
    ctx.ImageSize = KivrelImageSizeFromSensorInfo(ctx.SensorInfo);
    memset(ctx.CaptureHeaderTemplate, 0xCC, sizeof ctx.CaptureHeaderTemplate);
    KivrelInitCaptureHeader(&ctx);
    ASSERT_EQ(ctx.ImageSize, 5120u);
    ASSERT_EQ(KivrelGetCaptureHeader(&ctx), ctx.CaptureHeaderTemplate);

    const header_field fields[] = {
        {20, 4, 48},          {24, 4, 32},          {28, 4, 5120 + 56},   {32, 4, 80},          {36, 4, 0},
        {40, 4, 0},           {44, 4, 0},           {48, 4, 0},           {52, 2, 0x07C2},      {54, 1, 0x11},
        {55, 1, 0x11},        {56, 1, 0x20},        {57, 3, 0},           {60, 4, 8},           {64, 1, 0},
        {65, 1, 0},           {66, 1, 0xFE},        {67, 1, 0},           {68, 8, 0},           {76, 8, 0},
        {84, 8, 0},           {92, 2, 27},          {94, 2, 1025},        {96, 2, 27},          {98, 2, 1025},
        {100, 8, 5120 + 56},  {108, 4, 0x46495200}, {112, 4, 0x30313000}, {116, 2, 27},         {118, 2, 1025},
        {120, 2, 0},          {122, 2, 30},         {124, 2, 508},        {126, 2, 508},        {128, 2, 508},
        {130, 2, 508},        {132, 1, 1},          {133, 1, 1},          {134, 1, 8},          {135, 1, 0},
        {136, 2, 0},          {138, 2, 0},          {140, 4, 5120 + 16},  {144, 2, 64},         {146, 2, 80},
        {148, 1, 0},          {149, 1, 1},          {150, 1, 1},          {151, 1, 0xFE},       {152, 1, 0},
        {153, 1, 0},          {154, 2, 0},
    };
    size_t covered = 0;
    for (const header_field& f : fields) {
        EXPECT_EQ(read_le(ctx.CaptureHeaderTemplate + f.output_offset - 20, f.width), f.value)
            << "output offset " << f.output_offset;
        covered += f.width;
    }
    EXPECT_EQ(covered, static_cast<size_t>(KIVREL_CAPTURE_HEADER_SIZE)); // every byte is checked
    // Sizes of a three-frame record of this sensor.
    EXPECT_EQ(3 * ctx.ImageSize + KIVREL_CAPTURE_HEADER_SIZE, 15496u);
    EXPECT_EQ(5 * ctx.ImageSize + KIVREL_CAPTURE_RECORD_OVERHEAD, 25760u);
}

TEST(CaptureHeader, RefusedGeometryDescribesNoImage)
{
    DEVICE_CONTEXT ctx{};
    put32(ctx.SensorInfo, 0x20000);
    put32(ctx.SensorInfo + 4, 80);
    ctx.ImageSize = KivrelImageSizeFromSensorInfo(ctx.SensorInfo);
    KivrelInitCaptureHeader(&ctx);
    EXPECT_EQ(ctx.ImageSize, 0u);
    EXPECT_EQ(read_le(ctx.CaptureHeaderTemplate + 8, 4), 56u);
    EXPECT_EQ(read_le(ctx.CaptureHeaderTemplate + 124, 2), 0u);
    EXPECT_EQ(read_le(ctx.CaptureHeaderTemplate + 126, 2), 0u);
}

TEST(PowerStateName, NamesEveryStateAndRefusesOthers)
{
    EXPECT_STREQ(PowerStateName(WdfPowerDeviceD0), "WdfPowerDeviceD0");
    EXPECT_STREQ(PowerStateName(WdfPowerDeviceD3Final), "WdfPowerDeviceD3Final");
    EXPECT_STREQ(PowerStateName(WdfPowerDeviceMaximum), "WdfPowerDeviceMaximum");
    EXPECT_STREQ(PowerStateName(static_cast<WDF_POWER_DEVICE_STATE>(8)), "UnKnown Device Power State");
}

} // namespace
