#include <ftw.h>
#include <grp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "platform/windows.h"
#include "support/test_support.h"

namespace kvtest {
namespace {
std::string g_root;

int remove_entry(const char* path, const struct stat*, int type, struct FTW*)
{
    // Read-only files and folders made by a test; never through a link,
    // which would change its target outside the root.
    if (type != FTW_SL)
        chmod(path, 0700);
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

std::vector<std::string> child_environment(const std::string& root)
{
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (strncmp(*e, "KIVREL_ROOT=", 12) != 0 && strncmp(*e, "KIVREL_SERVICE=", 15) != 0)
            env.emplace_back(*e);
    env.push_back("KIVREL_ROOT=" + root);
    return env;
}

int spawn_process(std::vector<std::string> args, const std::string& root, unsigned uid, unsigned gid)
{
    std::vector<std::string> env = child_environment(root);
    std::vector<char*> argv, envp;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    if (uid == 0)
        return posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) == 0 ? pid : -1;
    pid = fork();
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)
            _exit(120);
        execve(argv[0], argv.data(), envp.data());
        _exit(121);
    }
    return pid;
}

int child_exit_code(int pid)
{
    if (pid <= 0)
        return -1;
    for (int i = 0; i < 6000; ++i) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        usleep(10'000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}

} // namespace kvtest

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::UnitTest::GetInstance()->listeners().Append(new kvtest::FreshMachine);
    return RUN_ALL_TESTS();
}
