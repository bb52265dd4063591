#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>

#include "platform/windows.h"
#include "support/test_support.h"

namespace kvtest {
namespace {
std::string g_root;

int remove_entry(const char* path, const struct stat*, int, struct FTW*)
{
    chmod(path, 0700); // read-only files and folders made by a test
    return remove(path);
}

class FreshMachine : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override
    {
        char tmpl[] = "/tmp/kivrel-test-XXXXXX";
        char* dir = mkdtemp(tmpl);
        ASSERT_NE(dir, nullptr);
        g_root = dir;
        kv_set_root(dir);
        kv_clock_use_manual(FALSE);
        kv_trace_reset();
        kv_eventlog_reset();
    }
    void OnTestEnd(const ::testing::TestInfo&) override
    {
        if (!g_root.empty())
            nftw(g_root.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
        g_root.clear();
    }
};
} // namespace

std::string root() { return g_root; }

std::string native(const std::string& windows_path)
{
    char out[KV_PATH_CAPACITY];
    return kv_map_path(windows_path.c_str(), out, sizeof out) ? out : "";
}

void write_file(const std::string& path, const std::vector<unsigned char>& bytes)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<unsigned char> read_file(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

bool exists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

unsigned mode_of(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

bool returns_without_blocking_on_fifo(const std::string& fifo_path, const std::function<void()>& call, int seconds)
{
    auto done = std::async(std::launch::async, call);
    if (done.wait_for(std::chrono::seconds(seconds)) == std::future_status::ready)
        return true;
    // Opening the write end succeeds only once a reader has the FIFO open.
    while (done.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
        int fd = open(fifo_path.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0)
            close(fd);
    }
    return false;
}

} // namespace kvtest

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::UnitTest::GetInstance()->listeners().Append(new kvtest::FreshMachine);
    return RUN_ALL_TESTS();
}
