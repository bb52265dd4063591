// Attach when the process heap refuses one of its two blocks (the context,
// then the pipeline copy): E_OUTOFMEMORY, no context on the pipeline and the
// system adapter not left loaded. This program replaces the platform's
// HeapAlloc with one that refuses blocks of one chosen size.
#include "plugin_fixture.h"
#include "support/refusing_heap.h"

namespace {

using namespace storagetest;

struct Refusal {
    const char* name;
    SIZE_T size;
};

class HeapRefusals : public PlugIn, public ::testing::WithParamInterface<Refusal> {};

TEST_P(HeapRefusals, AttachLeavesNothingBehind)
{
    ASSERT_TRUE(install_system_adapter());
    g_refused_heap_size = GetParam().size;
    const HRESULT hr = StorageAdapterAttach(&pipeline);
    g_refused_heap_size = 0;
    EXPECT_EQ(hr, E_OUTOFMEMORY);
    EXPECT_EQ(pipeline.StorageContext, nullptr);
    EXPECT_EQ(pipeline.StorageHandle, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(system_adapter_loaded());
    EXPECT_EQ(StorageAdapterAttach(&pipeline), S_OK) << "a later attach works";
}

INSTANTIATE_TEST_SUITE_P(Table, HeapRefusals,
                         ::testing::Values(Refusal{"context", sizeof(StorageContext)},
                                           Refusal{"pipeline_copy", sizeof(WINBIO_PIPELINE)}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
