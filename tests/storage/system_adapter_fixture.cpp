/*
 * Loads the installed adapter by its Windows path, gets its table of slots from the exported
 * function and attaches it to the fixture's pipeline before each test. The helpers build arguments
 * and return the slot's own result unchanged. TearDown detaches while the module is still mapped,
 * then frees it.
 */
#include "system_adapter_fixture.h"

namespace storagetest {

void SystemAdapter::SetUp()
{
    ASSERT_TRUE(install_system_adapter());
    module = LoadLibraryA("C:\\Windows\\System32\\WinBioPlugIns\\WinBioStorageAdapter.dll");
    ASSERT_NE(module, nullptr);
    auto query_interface =
        reinterpret_cast<PIBIO_QUERY_STORAGE_INTERFACE_FN>(GetProcAddress(module, "WbioQueryStorageInterface"));
    ASSERT_NE(query_interface, nullptr);
    ASSERT_EQ(query_interface(&s), S_OK);
    pipeline.SensorHandle = pipeline.EngineHandle = pipeline.StorageHandle = INVALID_HANDLE_VALUE;
    pipeline.StorageInterface = s;
    ASSERT_EQ(s->Attach(&pipeline), S_OK);
}

void SystemAdapter::TearDown()
{
    // TearDown also runs after an assertion stopped SetUp, when the table or the module may still
    // be null.
    if (s) {
        EXPECT_EQ(s->Detach(&pipeline), S_OK);
    }
    if (module)
        FreeLibrary(module);
}

HRESULT SystemAdapter::create(size_t index_elements)
{
    GUID id = kDatabaseId, format = kFormat;
    return s->CreateDatabase(&pipeline, &id, WINBIO_TYPE_FINGERPRINT, &format, nullptr, nullptr, index_elements, 0);
}

HRESULT SystemAdapter::open()
{
    GUID id = kDatabaseId;
    return s->OpenDatabase(&pipeline, &id, nullptr, nullptr);
}

HRESULT SystemAdapter::add(uint32_t who, UCHAR sub_factor)
{
    OwnedRecord r = make_record(who, sub_factor);
    WINBIO_STORAGE_RECORD v = r.view();
    return s->AddRecord(&pipeline, &v);
}

HRESULT SystemAdapter::query(uint32_t who, UCHAR sub_factor)
{
    WINBIO_IDENTITY id = who ? guid_identity(who) : wildcard_identity();
    return s->QueryBySubject(&pipeline, &id, sub_factor);
}

void SystemAdapter::expect_current(uint32_t who, UCHAR sub_factor)
{
    // A failed ASSERT leaves this helper only; the calling test goes on.
    WINBIO_STORAGE_RECORD got{};
    ASSERT_EQ(s->GetCurrentRecord(&pipeline, &got), S_OK);
    OwnedRecord want = make_record(who, sub_factor);
    EXPECT_TRUE(same_record(got, want)) << "expected the record of " << who << "/" << int{sub_factor};
}

} // namespace storagetest
