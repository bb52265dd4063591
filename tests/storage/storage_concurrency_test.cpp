// The engine's update thread replaces a template (delete, then add) through
// the same pipeline while the service's thread reads the database: every
// read sees whole records, and the other records are always there.
#include <atomic>
#include <thread>

#include "plugin_fixture.h"

namespace {

using namespace storagetest;

constexpr int kReplacements = 60;

TEST_F(PlugIn, UpdateThreadReplacesWhileAnotherThreadReads)
{
    attach();
    ASSERT_EQ(create(), S_OK);
    for (uint32_t who : {1u, 2u, 3u})
        ASSERT_EQ(add(who, 1), S_OK);

    std::atomic<bool> done{false};
    std::atomic<int> writer_failures{0};
    std::thread update([&] {
        WINBIO_IDENTITY two = guid_identity(2);
        for (int i = 1; i <= kReplacements; ++i) {
            if (slots().DeleteRecord(&pipeline, &two, 1) != S_OK ||
                add(2, 1, static_cast<UCHAR>(i)) != S_OK)
                writer_failures++;
        }
        done = true;
    });

    int reads = 0, torn = 0, missing_others = 0;
    while (!done || reads == 0) {
        ++reads;
        ASSERT_EQ(slots().QueryByContent(&pipeline, WINBIO_SUBTYPE_ANY, nullptr, 0), S_OK);
        SIZE_T count = 0;
        ASSERT_EQ(slots().GetRecordCount(&pipeline, &count), S_OK);
        ASSERT_TRUE(count == 2 || count == 3) << count;
        int others = 0;
        for (SIZE_T i = 0; i < count; ++i) {
            WINBIO_STORAGE_RECORD r{};
            ASSERT_EQ(slots().GetCurrentRecord(&pipeline, &r), S_OK);
            const uint32_t who = r.Identity->Value.TemplateGuid.Data1;
            // Record 2's template carries the version it was written with;
            // all of its bytes must come from one version.
            const UCHAR version = static_cast<UCHAR>(r.TemplateBlob[0] - (who * 31 + 1));
            OwnedRecord want = make_record(who, 1, 64, 8, version);
            if (!same_record(r, want))
                ++torn;
            if (who != 2)
                ++others;
            if (i + 1 < count) {
                ASSERT_EQ(slots().NextRecord(&pipeline), S_OK);
            }
        }
        if (others != 2)
            ++missing_others;
    }
    update.join();
    EXPECT_EQ(writer_failures, 0);
    EXPECT_EQ(torn, 0);
    EXPECT_EQ(missing_others, 0);

    WINBIO_IDENTITY two = guid_identity(2);
    ASSERT_EQ(slots().QueryBySubject(&pipeline, &two, 1), S_OK);
    SIZE_T count = 0;
    ASSERT_EQ(slots().GetRecordCount(&pipeline, &count), S_OK);
    EXPECT_EQ(count, 1u) << "exactly one record after the replacements";
    WINBIO_STORAGE_RECORD r{};
    ASSERT_EQ(slots().GetCurrentRecord(&pipeline, &r), S_OK);
    OwnedRecord last = make_record(2, 1, 64, 8, kReplacements);
    EXPECT_TRUE(same_record(r, last));
}

} // namespace
