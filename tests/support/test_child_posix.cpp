/*
 * test_child_posix.cpp - test_child.h on Linux: posix_spawn in a process
 * group of its own, killed as a group.
 */
#include "tests/support/test_child.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

// Each child is started as the leader of a new process group, so its pid is also the group's id
// and is all that has to be kept. The destructors kill that whole group, which takes a shell's
// background sleep along with the shell. A failed start leaves the pid at 0, and cleanup then does
// nothing.
extern char **environ;

namespace {

pid_t spawn_group(const std::vector<std::string> &argv)
{
    std::vector<char *> args;
    // The pointers borrow the strings of ARGV, which must outlive the spawn call; the list has to
    // end with a null pointer.
    for (const auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t pid = -1;
    if (posix_spawn(&pid, args[0], nullptr, &attr, args.data(), environ) != 0)
        pid = -1;
    posix_spawnattr_destroy(&attr);
    return pid;
}

void kill_group(uint32_t pid)
{
    if (pid > 0) {
        // A negative pid addresses the group. Only the leader is our own child, so it alone is
        // waited for.
        kill(-(pid_t)pid, SIGKILL);
        waitpid((pid_t)pid, nullptr, 0);
    }
}

} // namespace

std::string test_sleeper_name()
{
    return "sleep";
}

TestSleeper::TestSleeper(const std::string &copy)
{
    std::string exe = "/bin/sleep";
    if (!copy.empty()) {
        std::filesystem::create_directories(std::filesystem::path(copy).parent_path());
        std::filesystem::copy_file(exe, copy, std::filesystem::copy_options::overwrite_existing);
        std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
        exe = copy;
    }
    std::string seconds = std::to_string(kTestChildSeconds);
    pid_t pid = spawn_group({exe, seconds});
    pid_ = pid > 0 ? (uint32_t)pid : 0;
    cmd_line_ = exe + " " + seconds;
    path_ = exe;
    file_name_ = std::filesystem::path(exe).filename().string();
}

TestSleeper::~TestSleeper()
{
    kill_group(pid_);
}

TestFamily::TestFamily(const std::string &pid_file)
{
    pid_t pid = spawn_group({"/bin/sh", "-c",
                             "sleep " + std::to_string(kTestChildSeconds) + " & echo $! > " + pid_file + "; wait"});
    parent_ = pid > 0 ? (uint32_t)pid : 0;
    // Tries up to 1000 times, 10 ms apart, about ten seconds in all. A file that is absent or
    // still empty leaves child_ at 0, which means try again.
    for (int i = 0; i < 1000 && child_ == 0 && parent_; i++) {
        std::ifstream in(pid_file);
        in >> child_;
        if (child_ == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

TestFamily::~TestFamily()
{
    kill_group(parent_);
}
