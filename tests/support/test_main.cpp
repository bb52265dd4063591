/*
 * Runs the tests with a listener that gives each one its own temporary root, and supplies helpers
 * for files and child processes. The listener keeps the root in one global, which the path helpers
 * read; the process helpers take a root as a parameter and hand it on in the child's environment.
 * A started child has to be collected with child_exit_code, or it stays a zombie. With a piped
 * child, drain the output first, since a full pipe blocks the child before it can exit.
 */
#include <fcntl.h>
#include <ftw.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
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
    // A non-zero result stops the nftw walk, leaving the rest of the tree in place.
    return remove(path);
}

// Test start comes before the fixture is constructed and test end after it is destroyed, so
// fixtures can use the root throughout.
class FreshMachine : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override
    {
        // mkdtemp fills in the X characters in place, so this must be a writable array.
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
        // The root is empty when mkdtemp failed. Otherwise FTW_DEPTH visits contents before their
        // folder, which must be empty to be removed, and FTW_PHYS keeps the walk from following
        // links.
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
    // lstat looks at the link itself, so a dangling link counts as existing.
    return lstat(path.c_str(), &st) == 0;
}

unsigned mode_of(const std::string& path)
{
    struct stat st;
    // A missing path gives 0, the same as a file with no permission bits.
    return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

std::vector<std::string> child_environment(const std::string& root)
{
    std::vector<std::string> env;
    // The lengths 12 and 15 include the equals sign, so a variable whose name merely begins alike
    // is kept.
    for (char** e = environ; *e; ++e)
        if (strncmp(*e, "KIVREL_ROOT=", 12) != 0 && strncmp(*e, "KIVREL_SERVICE=", 15) != 0)
            env.emplace_back(*e);
    env.push_back("KIVREL_ROOT=" + root);
    return env;
}

namespace {

// The null-ended array of pointers into `strings` that exec takes.
std::vector<char*> pointers_of(std::vector<std::string>& strings)
{
    // The pointers borrow the strings' storage: the vector must outlive them and stay unchanged.
    std::vector<char*> pointers;
    for (std::string& s : strings)
        pointers.push_back(s.data());
    pointers.push_back(nullptr);
    return pointers;
}

} // namespace

int spawn_process(std::vector<std::string> args, const std::string& root, unsigned uid, unsigned gid)
{
    std::vector<std::string> env = child_environment(root);
    std::vector<char*> argv = pointers_of(args), envp = pointers_of(env);
    pid_t pid = -1;
    if (uid == 0)
        return posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) == 0 ? pid : -1;
    pid = fork();
    if (pid == 0) {
        // Groups go first, because after setuid the process no longer has the privilege to change
        // them.
        if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)
            _exit(120);
        execve(argv[0], argv.data(), envp.data());
        _exit(121);
    }
    return pid;
}

int spawn_process_piped(std::vector<std::string> args, const std::string& root, int* output_fd)
{
    *output_fd = -1;
    int fds[2];
    // Close-on-exec keeps the original descriptors out of the child; the copies made on 1 and 2
    // lack the flag and survive.
    if (pipe2(fds, O_CLOEXEC) != 0)
        return -1;
    std::vector<std::string> env = child_environment(root);
    std::vector<char*> argv = pointers_of(args), envp = pointers_of(env);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    pid_t pid = -1;
    const bool started = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) == 0;
    posix_spawn_file_actions_destroy(&actions);
    // While the parent held this write end, a reader would never see the end of the pipe.
    close(fds[1]);
    if (!started) {
        close(fds[0]);
        return -1;
    }
    *output_fd = fds[0];
    return pid;
}

std::string read_until(int fd, const std::string& text, int seconds)
{
    std::string output;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (text.empty() || output.find(text) == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        // Each poll gets just the time still left, so a child that keeps printing cannot stretch
        // the limit.
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0)
            break;
        char buffer[4096];
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0)
            break;
        output.append(buffer, static_cast<size_t>(n));
    }
    return output;
}

int run_process_output(std::vector<std::string> args, const std::string& root, std::string* output)
{
    int fd = -1;
    const int pid = spawn_process_piped(std::move(args), root, &fd);
    output->clear();
    if (pid < 0)
        return -1;
    *output = read_until(fd, "", 60);
    close(fd);
    return child_exit_code(pid);
}

int child_exit_code(int pid, int seconds)
{
    // To waitpid and kill, 0 and negative ids mean groups of processes, not one child.
    if (pid <= 0)
        return -1;
    // One look every 10 ms: 60 seconds make 6000 rounds.
    for (int i = 0; i < seconds * 100; ++i) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        usleep(10'000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}

bool returns_without_blocking_on_fifo(const std::string& fifo_path, const std::function<void()>& call, int seconds)
{
    // The future's destructor waits for the thread, so the function cannot return while the call
    // is stuck; the loop below has to release it first.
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
