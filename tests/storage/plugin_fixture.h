// The plug-in's storage adapter on a framework pipeline, with the system
// adapter installed in the machine folder and the plug-in's trace lines
// captured.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dyn_update_thread.h"
#include "engine_context.h"
#include "storage_adapter.h"
#include "storage_fixture.h"

namespace storagetest {

class PlugIn : public ::testing::Test {
public:
    // The captured trace texts.
    static std::vector<std::string> lines();

protected:
    void SetUp() override;
    void TearDown() override;

    void attach();
    HRESULT create();
    HRESULT add(uint32_t who, UCHAR sub_factor, UCHAR version = 0);
    const WINBIO_STORAGE_INTERFACE& slots() const { return *pipeline.StorageInterface; }
    PWINBIO_PIPELINE lower() const { return pipeline.StorageContext->PipelineForLowerAdapter; }
    WINBIO_PIPELINE pipeline{};
    // The unit's engine context, as far as the storage adapter sees it: the
    // handle of its update thread.
    EngineContext engine{};
};

} // namespace storagetest
