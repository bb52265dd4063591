// A process killed while it replaces templates loses none: a child process
// runs template updates over the storage adapters (SQLite) in a loop and is
// killed with SIGKILL at random moments; after each kill the database holds
// exactly one record for the identity and sub-factor, and it decrypts to a
// whole template (the old one or a new one), while the other record is
// untouched.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <vector>

#include "engine_identify.h"
#include "engine_rig.h"
#include "storage_adapter.h"
#include "storage_fixture.h"
#include "template_protection.h"

namespace adtest {
namespace {

using storagetest::guid_identity;

constexpr int kKills = 16;

// A pipeline with the plug-in's storage adapter on the database and an
// engine context keyed with a fixed key around a scripted matcher.
struct Unit {
    WINBIO_PIPELINE pipeline{};
    EngineContext context{};
    scripted_matcher script;

    bool open(bool create)
    {
        pipeline.SensorHandle = INVALID_HANDLE_VALUE;
        pipeline.EngineHandle = INVALID_HANDLE_VALUE;
        pipeline.StorageHandle = INVALID_HANDLE_VALUE;
        pipeline.StorageInterface = &StorageAdapterInterface;
        pipeline.EngineContext = &context;
        context.id = CONTEXT_ID;
        for (uint32_t i = 0; i < sizeof context.templateKey; ++i)
            context.templateKey[i] = static_cast<uint8_t>(i * 13 + 5);
        scripted_matcher_init(&script);
        context.matcherRecord = &script.record;
        if (template_cipher_setup(&context) != 0 || StorageAdapterAttach(&pipeline) != S_OK)
            return false;
        GUID id = storagetest::kDatabaseId, format = storagetest::kFormat;
        return create ? StorageAdapterCreateDatabase(&pipeline, &id, WINBIO_TYPE_FINGERPRINT, &format, u"", u"", 0,
                                                     16) == S_OK
                      : StorageAdapterOpenDatabase(&pipeline, &id, u"", u"") == S_OK;
    }
    void close()
    {
        StorageAdapterDetach(&pipeline);
        mbedtls_gcm_free(&context.gcmContext);
    }
    HRESULT add(uint32_t who, const std::vector<uint8_t>& packed)
    {
        const std::vector<uint8_t> blob = protect(&context, packed, who, 1);
        return blob.empty() ? E_FAIL : add_record(&pipeline, who, 1, blob, {static_cast<uint8_t>(who), 0x99});
    }
    // The identity's records of sub-factor 1, decrypted (an empty template
    // for one that does not decrypt).
    std::vector<std::vector<uint8_t>> templates(uint32_t who, std::vector<std::vector<uint8_t>>* payloads)
    {
        std::vector<std::vector<uint8_t>> out;
        WINBIO_IDENTITY identity = guid_identity(who);
        if (StorageAdapterQueryBySubject(&pipeline, &identity, 1) != S_OK)
            return out;
        StorageAdapterFirstRecord(&pipeline);
        do {
            WINBIO_STORAGE_RECORD r{};
            if (StorageAdapterGetCurrentRecord(&pipeline, &r) != S_OK)
                break;
            out.push_back(
                unprotect(&context, std::vector<uint8_t>(r.TemplateBlob, r.TemplateBlob + r.TemplateBlobSize), who, 1));
            payloads->emplace_back(r.PayloadBlob, r.PayloadBlob + r.PayloadBlobSize);
        } while (StorageAdapterNextRecord(&pipeline) == S_OK);
        return out;
    }
};

// A whole tagged template: its length word and one tag throughout.
bool whole(const std::vector<uint8_t>& p, uint8_t* tag)
{
    if (p.size() < 8)
        return false;
    uint32_t length;
    memcpy(&length, p.data(), 4);
    if (length + 4 != p.size())
        return false;
    for (size_t i = 5; i < p.size(); ++i)
        if (p[i] != p[4])
            return false;
    *tag = p[4];
    return true;
}

// The child: replaces record 1's template again and again, each time with
// a new tag and size (tags of its own, so that the parent sees whether it
// got anything done), until it is killed. Says when it has finished its
// first replacement, so that the kill falls among replacements however
// slowly a busy machine runs the child.
[[noreturn]] void update_until_killed(int ready, uint32_t first_tag)
{
    Unit unit;
    if (!unit.open(false))
        _exit(2);
    unit.script.update_status = 0;
    for (uint32_t round = 1;; ++round) {
        unit.script.updated = packed_of(static_cast<uint8_t>(1 + (first_tag + round) % 200), 64 + (round % 9) * 40);
        WINBIO_IDENTITY identity = guid_identity(1);
        WINBIO_STORAGE_RECORD matched{};
        if (StorageAdapterQueryBySubject(&unit.pipeline, &identity, 1) != S_OK ||
            StorageAdapterFirstRecord(&unit.pipeline) != S_OK ||
            StorageAdapterGetCurrentRecord(&unit.pipeline, &matched) != S_OK)
            _exit(3);
        if (fingerprint_dynamic_update(&unit.pipeline, &matched, 0) != S_OK)
            _exit(4);
        const char updated = 'u';
        if (round == 1 && write(ready, &updated, 1) != 1)
            _exit(2);
    }
}

TEST(UpdateKilled, LosesNoTemplate)
{
    ASSERT_TRUE(storagetest::install_system_adapter());
    {
        Unit unit;
        ASSERT_TRUE(unit.open(true));
        ASSERT_EQ(unit.add(1, packed_of(0xF0, 100)), S_OK);
        ASSERT_EQ(unit.add(2, packed_of(0xF2, 80)), S_OK);
        unit.close();
    }
    std::mt19937 random(20261215);
    std::uniform_int_distribution<int> delay_us(0, 80000);
    int changed = 0;
    uint8_t last = 0xF0;
    for (int kill_round = 0; kill_round < kKills; ++kill_round) {
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(ready[0]);
            update_until_killed(ready[1], static_cast<uint32_t>(kill_round) * 37);
        }
        close(ready[1]);
        char go = 0;
        ASSERT_EQ(read(ready[0], &go, 1), 1) << "the child replaced the template once";
        close(ready[0]);
        usleep(static_cast<useconds_t>(delay_us(random)));
        ASSERT_EQ(kill(child, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the child stopped on its own: " << WEXITSTATUS(status);

        Unit check;
        ASSERT_TRUE(check.open(false));
        std::vector<std::vector<uint8_t>> payloads;
        const auto one = check.templates(1, &payloads);
        ASSERT_EQ(one.size(), 1u) << "round " << kill_round << ": exactly one record for the identity";
        uint8_t tag = 0;
        EXPECT_TRUE(whole(one[0], &tag)) << "round " << kill_round << ": it decrypts to a whole template";
        EXPECT_EQ(payloads[0], (std::vector<uint8_t>{1, 0x99})) << "the payload went with it";
        changed += tag != last;
        last = tag;
        payloads.clear();
        const auto two = check.templates(2, &payloads);
        ASSERT_EQ(two.size(), 1u);
        EXPECT_EQ(two[0], packed_of(0xF2, 80)) << "the other record is untouched";
        check.close();
    }
    EXPECT_GT(changed, kKills / 2) << "the children replaced the template between the kills";
}

} // namespace
} // namespace adtest
