// The library as it ships: it loads on its own, exports exactly its entry
// points and works through them.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

#include "matcher/DllVxMatcher.h"

namespace {

const std::set<std::string> kExports = {
    "getIalgorithm", "getIalgorithmVersion",   "getIalgorithmVersionStr", "getIalgorithmInterfaceVersion",
    "getIalgorithmInterfaceVersionStr", "algInit", "algDeInit", "getAuthDetail",
};

class ShippedLibrary : public ::testing::Test {
protected:
    void SetUp() override
    {
        handle = dlopen(DLLVXMATCHER_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle, nullptr) << dlerror();
    }
    void TearDown() override
    {
        if (handle)
            dlclose(handle);
    }
    template <typename F> F entry(const char* name) { return reinterpret_cast<F>(dlsym(handle, name)); }
    void* handle = nullptr;
};

TEST_F(ShippedLibrary, ExportsExactlyTheEntryPoints)
{
    std::set<std::string> defined;
    FILE* nm = popen("nm -D --defined-only " DLLVXMATCHER_PATH, "r");
    ASSERT_NE(nm, nullptr);
    char line[512];
    while (fgets(line, sizeof line, nm)) {
        char type = 0;
        char name[400] = {};
        if (sscanf(line, "%*s %c %399s", &type, name) == 2 && (type == 'T' || type == 'D' || type == 'B'))
            defined.insert(name);
    }
    ASSERT_EQ(pclose(nm), 0);
    EXPECT_EQ(defined, kExports);
    for (const std::string& name : kExports)
        EXPECT_NE(dlsym(handle, name.c_str()), nullptr) << name;
}

TEST_F(ShippedLibrary, InitialisesAndReleasesThroughItsExports)
{
    auto init = entry<int32_t (*)(alg_param*)>("algInit");
    auto deinit = entry<void (*)(void)>("algDeInit");
    auto detail = entry<int32_t (*)(uint8_t*, int32_t)>("getAuthDetail");
    auto version = entry<int32_t (*)(void)>("getIalgorithmVersion");
    ASSERT_TRUE(init && deinit && detail && version);
    EXPECT_EQ(version(), 4001015);
    alg_param p{};
    p.alg_select = 2;
    p.enrolNum = 12;
    p.g_template_num = 1;
    ASSERT_EQ(init(&p), 0);
    uint8_t buffer[128] = {5};
    EXPECT_EQ(detail(buffer, sizeof buffer), 128);
    EXPECT_EQ(buffer[92], 2) << "alg_select in the common block";
    deinit();
    EXPECT_EQ(detail(buffer, sizeof buffer), -1);
}

} // namespace
