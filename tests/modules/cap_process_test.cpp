/*
 * cap_process_test.cpp - the process-capture stand-in against this test's
 * own child processes: the fields of a record, the ancestor chain with pop
 * and pick, failing queries and application-type tags; each with the feed
 * the shipped setting picks (auto) and without one (proc), which must give
 * the same answers for running processes.
 */
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "clt_net/proc_info.h"
#include "tests/modules/cap_test_support.h"
#include "tests/support/test_home.h"

namespace {

using namespace std::chrono_literals;

std::string exe_of(pid_t pid)
{
    char buf[PATH_MAX];
    ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, (size_t)n) : std::string();
}

std::string raw_cmdline_of(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

/* Field 22 of /proc/PID/stat. */
uint64_t start_ticks_of(pid_t pid)
{
    return strtoull(stat_field(pid, 22).c_str(), nullptr, 10);
}

/* Children started by a test; each is killed and reaped at its end.  The
 * parameter is the feed setting. */
class CapProcess : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(load_cap(home_, api_)) << dlerror();
        choose_feed(home_, GetParam());
        ASSERT_EQ(api_.init(16), 0);
    }
    void TearDown() override
    {
        for (pid_t pid : children_)
            stop(pid);
        api_.release();
    }

    /* Starts program with args and waits until it runs program's image. */
    pid_t spawn(const std::string &program, const std::vector<std::string> &args)
    {
        pid_t pid = start_program(program, args);
        if (pid < 0)
            return -1;
        children_.push_back(pid);
        /* The image is switched before the new arguments are in place, and
         * both show before execve returns: the exec is complete once both
         * show and the program sleeps in its own code. */
        const std::string image = real_path(program);
        std::string raw_args = program + '\0';
        for (const std::string &a : args)
            raw_args += a + '\0';
        auto ready = [&] {
            return exe_of(pid) == image && raw_cmdline_of(pid) == raw_args && stat_field(pid, 3) == "S";
        };
        for (auto until = std::chrono::steady_clock::now() + 10s;
             std::chrono::steady_clock::now() < until && !ready();)
            std::this_thread::sleep_for(5ms);
        return ready() ? pid : -1;
    }

    void stop(pid_t pid)
    {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        children_.erase(std::remove(children_.begin(), children_.end(), pid), children_.end());
    }

    proc_info *query_one(pid_t pid)
    {
        if (api_.query((uint32_t)pid, 1) != 0)
            return nullptr;
        return api_.pop();
    }

    TestHome home_;
    cap_api api_{};
    std::vector<pid_t> children_;
};

TEST_P(CapProcess, RecordOfAChild)
{
    pid_t child = spawn("/bin/sleep", {"30", "0"});
    ASSERT_GT(child, 0);
    proc_info *r = query_one(child);
    ASSERT_NE(r, nullptr);
    const std::string image = real_path("/bin/sleep");
    EXPECT_EQ(r->pid, child);
    EXPECT_EQ(r->guid_kind, PROC_GUID_PLAIN);
    EXPECT_EQ(std::string(r->path), image);
    EXPECT_EQ(std::string(r->md5), md5_of_file(image));
    EXPECT_EQ(std::string(r->cmd_line), "/bin/sleep 30 0");
    struct passwd *pw = getpwuid(getuid());
    ASSERT_NE(pw, nullptr);
    EXPECT_EQ(std::string(r->user_name), std::string(pw->pw_name).substr(0, 32));
    EXPECT_EQ(std::string(r->app_type), "");

    /* The guid is fixed for the process's life and differs from another's;
     * it is the same whichever way the module learnt of the process. */
    const uint64_t guid = r->guid;
    EXPECT_EQ(guid, guid_of((uint32_t)child, start_ticks_of(child)));
    for (int flag : {0, 1}) {
        ASSERT_EQ(api_.query((uint32_t)child, flag), 0);
        EXPECT_EQ(api_.pop()->guid, guid) << "flag " << flag;
    }
    proc_info *self = query_one(getpid());
    ASSERT_NE(self, nullptr);
    EXPECT_NE(self->guid, guid);
}

TEST_P(CapProcess, LongCommandLineIsCutToFit)
{
    std::string long_arg(3000, 'a');
    pid_t child = spawn("/bin/sh", {"-c", "sleep 30; :", long_arg});
    ASSERT_GT(child, 0);
    proc_info *r = query_one(child);
    ASSERT_NE(r, nullptr);
    std::string want = "/bin/sh -c sleep 30; : " + long_arg;
    EXPECT_EQ(std::string(r->cmd_line), want.substr(0, PROC_CMD_LINE_SIZE - 1));
}

TEST_P(CapProcess, AncestorsInOrderThroughPopAndPick)
{
    pid_t child = spawn("/bin/sleep", {"30"});
    ASSERT_GT(child, 0);
    ASSERT_EQ(api_.query((uint32_t)child, 1), 0);

    std::vector<proc_info *> popped;
    for (proc_info *r; popped.size() < 40 && (r = api_.pop());)
        popped.push_back(r);
    ASSERT_GE(popped.size(), 2u);
    ASSERT_LE(popped.size(), 1u + PROC_TREE_MAX);
    EXPECT_EQ(popped[0]->pid, child);
    EXPECT_EQ(popped[1]->pid, getpid()) << "the child's first ancestor is this test";
    EXPECT_EQ(api_.pop(), nullptr);

    for (size_t i = 1; i < popped.size(); i++) {
        EXPECT_EQ((uint32_t)popped[i]->pid, parent_of(popped[i - 1]->pid)) << i;
        EXPECT_EQ(api_.pick((int)i - 1), popped[i]) << "pick " << i - 1;
    }
    /* The chain ends where the parent is 0, unless the bound ended it. */
    if (popped.size() < 1u + PROC_TREE_MAX) {
        EXPECT_EQ(parent_of(popped.back()->pid), 0u);
    }
    EXPECT_EQ(api_.pick((int)popped.size() - 1), nullptr);
    EXPECT_EQ(api_.pick(-1), nullptr);
}

TEST_P(CapProcess, QueryOfAMissingProcessFails)
{
    const uint32_t pids[] = {0, 1u << 22, 0x80000000u, UINT32_MAX};
    for (uint32_t pid : pids) {
        ASSERT_EQ(api_.query((uint32_t)getpid(), 0), 0);
        EXPECT_EQ(api_.query(pid, 0), -1) << pid;
        EXPECT_EQ(api_.pop(), nullptr) << "the records of the earlier query are gone";
        EXPECT_EQ(api_.pick(0), nullptr);
    }
}

/* Without a feed a process that is no longer in /proc is not answered; a
 * feed keeps its record for a while (cap_feed_test shows how long). */
TEST_P(CapProcess, EndedProcessIsAnsweredOnlyWithAFeed)
{
    pid_t gone = spawn("/bin/sleep", {"30"});
    ASSERT_GT(gone, 0);
    ASSERT_NE(query_one(gone), nullptr);
    stop(gone);
    if (std::string(api_.feed_name()) == "proc") {
        EXPECT_EQ(api_.query((uint32_t)gone, 0), -1);
        EXPECT_EQ(api_.pop(), nullptr);
    } else {
        proc_info *r = query_one(gone);
        ASSERT_NE(r, nullptr) << api_.feed_name();
        EXPECT_EQ(r->pid, gone);
        EXPECT_EQ(std::string(r->path), real_path("/bin/sleep"));
    }
}

TEST_P(CapProcess, AppTypeIsTheLastTag)
{
    pid_t child = spawn("/bin/sleep", {"30"});
    ASSERT_GT(child, 0);
    const std::string long_type(100, 't');
    struct {
        const char *type;
        int len;
        int result;
        std::string want;
    } cases[] = {
        {"other_lp", 8, 0, "other_lp"},
        {"service", 3, 0, "ser"},                       /* only len bytes count */
        {long_type.c_str(), 100, 0, long_type.substr(0, PROC_APP_TYPE_SIZE - 1)},
        {nullptr, 3, -1, long_type.substr(0, PROC_APP_TYPE_SIZE - 1)}, /* kept */
        {"x", -1, -1, long_type.substr(0, PROC_APP_TYPE_SIZE - 1)},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(api_.tag((uint32_t)child, c.type, c.len), c.result);
        proc_info *r = query_one(child);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(std::string(r->app_type), c.want);
    }
    proc_info *self = query_one(getpid());
    ASSERT_NE(self, nullptr);
    EXPECT_EQ(std::string(self->app_type), "") << "tags belong to one process";
    ASSERT_EQ(api_.query((uint32_t)child, 0), 0);
    EXPECT_EQ(std::string(api_.pick(0)->app_type), "");

    pid_t gone = child;
    stop(gone);
    EXPECT_EQ(api_.tag((uint32_t)gone, "other_lp", 8), -1);
}

TEST_P(CapProcess, Md5FollowsTheFileNotItsPath)
{
    /* A copy of sleep that changes between two runs under the same path. */
    const std::string copy = home_.path("bin-copy/sleeper");
    std::filesystem::create_directories(home_.path("bin-copy"));
    std::filesystem::copy_file(real_path("/bin/sleep"), copy);
    std::filesystem::permissions(copy, std::filesystem::perms::owner_all);

    pid_t first = spawn(copy, {"30"});
    ASSERT_GT(first, 0);
    proc_info *r = query_one(first);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(std::string(r->md5), md5_of_file(copy));
    stop(first);

    {
        std::ofstream out(copy, std::ios::binary | std::ios::app);
        out << "trailing bytes that change the digest";
    }
    pid_t second = spawn(copy, {"30"});
    ASSERT_GT(second, 0);
    r = query_one(second);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(std::string(r->md5), md5_of_file(copy));
    EXPECT_EQ(std::string(r->path), real_path(copy));
}

INSTANTIATE_TEST_SUITE_P(Feeds, CapProcess, ::testing::Values("auto", "proc"),
                         [](const ::testing::TestParamInfo<std::string> &info) { return info.param; });

} // namespace
