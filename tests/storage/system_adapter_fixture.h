// The system storage adapter loaded from the machine's plug-in folder, as
// the plug-in loads it, and attached to a pipeline of its own.
#pragma once

#include <gtest/gtest.h>

#include "storage_fixture.h"

namespace storagetest {

class SystemAdapter : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    HRESULT create(size_t index_elements = 0);
    HRESULT open();
    HRESULT add(uint32_t who, UCHAR sub_factor);
    HRESULT query(uint32_t who, UCHAR sub_factor); // who 0: any identity
    // The current record, checked against make_record(who, sub_factor).
    void expect_current(uint32_t who, UCHAR sub_factor);

    HMODULE module = nullptr;
    PWINBIO_STORAGE_INTERFACE s = nullptr;
    WINBIO_PIPELINE pipeline{};
};

} // namespace storagetest
