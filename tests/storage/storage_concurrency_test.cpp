// The engine's update thread replaces a template (delete, then add, then a
// re-read of the new record) through the same pipeline while the service's
// thread uses the database: every record read is whole, the other records
// are always there, and the adapter's lock keeps the pipeline's one result
// set whole when both threads replace it.
#include <atomic>
#include <functional>
#include <thread>

#include "plugin_fixture.h"

namespace {

using namespace storagetest;

constexpr int kReplacements = 60;

class Replacement : public PlugIn {
protected:
    void SetUp() override
    {
        PlugIn::SetUp();
        attach();
        ASSERT_EQ(create(), S_OK);
        for (uint32_t who : {1u, 2u, 3u})
            ASSERT_EQ(add(who, 1), S_OK);
    }

    // Runs `replace(round)` for rounds 1..`rounds` on a thread of its own
    // and `read` on this one until that thread is done (at least once).
    // Returns the rounds whose replacement failed.
    int run(int rounds, const std::function<bool(int)>& replace, const std::function<void()>& read)
    {
        std::atomic<bool> done{false};
        std::atomic<int> failures{0};
        std::thread update([&] {
            for (int i = 1; i <= rounds; ++i)
                if (!replace(i))
                    failures++;
            done = true;
        });
        do
            read();
        while (!done);
        update.join();
        return failures;
    }

    // Delete and add record 2 with the round as its version.
    bool replace_two(int round)
    {
        WINBIO_IDENTITY two = guid_identity(2);
        return slots().DeleteRecord(&pipeline, &two, 1) == S_OK && add(2, 1, static_cast<UCHAR>(round)) == S_OK;
    }
};

TEST_F(Replacement, ReadsSeeWholeRecordsAndTheOthersAlways)
{
    int torn = 0, missing_others = 0, failed_calls = 0;
    auto read = [&] {
        SIZE_T count = 0;
        if (slots().QueryByContent(&pipeline, WINBIO_SUBTYPE_ANY, nullptr, 0) != S_OK ||
            slots().GetRecordCount(&pipeline, &count) != S_OK || count < 2 || count > 3) {
            ++failed_calls;
            return;
        }
        int others = 0;
        for (SIZE_T i = 0; i < count; ++i) {
            WINBIO_STORAGE_RECORD r{};
            if (slots().GetCurrentRecord(&pipeline, &r) != S_OK) {
                ++failed_calls;
                return;
            }
            const uint32_t who = r.Identity->Value.TemplateGuid.Data1;
            // Record 2's template carries the version it was written with;
            // all of its bytes must come from one version.
            const UCHAR version = static_cast<UCHAR>(r.TemplateBlob[0] - (who * 31 + 1));
            OwnedRecord want = make_record(who, 1, 64, 8, version);
            torn += same_record(r, want) ? 0 : 1;
            others += who != 2 ? 1 : 0;
            if (i + 1 < count && slots().NextRecord(&pipeline) != S_OK)
                ++failed_calls;
        }
        missing_others += others == 2 ? 0 : 1;
    };
    EXPECT_EQ(run(kReplacements, [&](int round) { return replace_two(round); }, read), 0);
    EXPECT_EQ(torn, 0);
    EXPECT_EQ(missing_others, 0);
    EXPECT_EQ(failed_calls, 0);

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

// Both threads replace the pipeline's result set: the update thread with
// its re-read of the new record, the service's thread with its own queries.
TEST_F(Replacement, RereadAndQueriesShareTheResultSetSafely)
{
    int bad = 0;
    auto reread = [&](int round) {
        WINBIO_IDENTITY two = guid_identity(2);
        WINBIO_STORAGE_RECORD matched{}; // refilled, never read, as the engine does
        return replace_two(round) && slots().QueryBySubject(&pipeline, &two, 1) == S_OK &&
               slots().FirstRecord(&pipeline) == S_OK && slots().GetCurrentRecord(&pipeline, &matched) == S_OK;
    };
    auto read = [&] {
        SIZE_T available = 0, total = 0, count = 0;
        bad += slots().GetDatabaseSize(&pipeline, &available, &total) == S_OK && total >= 2 && total <= 3 ? 0 : 1;
        bad += slots().QueryByContent(&pipeline, WINBIO_SUBTYPE_ANY, nullptr, 0) == S_OK ? 0 : 1;
        // The set may already be the update thread's own (one record).
        bad += slots().GetRecordCount(&pipeline, &count) == S_OK && count >= 1 && count <= 3 ? 0 : 1;
    };
    EXPECT_EQ(run(kReplacements / 2, reread, read), 0);
    EXPECT_EQ(bad, 0);
}

} // namespace
