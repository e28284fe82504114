/*
 * cap_feed_test.cpp - the process-capture stand-in with its live feeds on
 * this host: a child that exits at once is still answered with its image
 * and parent; the feed thread lives from _init_process_info to
 * _free_process_info; and a query for a process the cache knows makes no
 * system call, counted by a tracer process that follows this test's thread
 * from one marker system call to another.
 *
 * The eBPF feed needs root and a kernel with BTF, the netlink feed root in
 * the host's network namespace; where one cannot run, its tests skip and
 * say why.
 */
#include <dirent.h>
#include <errno.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/modules/cap_test_support.h"
#include "tests/support/config_values.h"

namespace {

/* Starts program with args and waits for its end; its pid, or -1. */
pid_t run_to_end(const std::string &program, const std::vector<std::string> &args)
{
    pid_t pid = start_program(program, args);
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return pid;
}

size_t thread_count()
{
    size_t n = 0;
    if (DIR *d = opendir("/proc/self/task")) {
        while (struct dirent *e = readdir(d))
            n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

std::string my_user()
{
    struct passwd *pw = getpwuid(getuid());
    return pw ? std::string(pw->pw_name).substr(0, 32) : std::to_string(getuid());
}

class CapFeed : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(load_cap(home_, api_)) << dlerror(); }
    void TearDown() override { api_.release(); }

    /* Starts the module with feed; false (and the reason) when that feed
     * cannot run here. */
    bool start_with(const std::string &feed)
    {
        choose_feed(home_, feed);
        if (api_.init(16) != 0)
            return false;
        return api_.feed_name() == feed;
    }

    TestHome home_;
    cap_api api_{};
};

TEST_F(CapFeed, ProcessThatExitedAtOnceIsAnsweredWithItsRecord)
{
    if (!start_with("ebpf"))
        GTEST_SKIP() << "the eBPF feed cannot run here (needs root and kernel BTF; the log says why)";
    const std::string image = real_path("/bin/true");
    pid_t child = run_to_end("/bin/true", {"x", "y z"});
    ASSERT_GT(child, 0);
    ASSERT_EQ(access(("/proc/" + std::to_string(child)).c_str(), F_OK), -1) << "the child is gone";

    ASSERT_EQ(api_.query((uint32_t)child, 1), 0);
    proc_info *r = api_.pop();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->pid, child);
    EXPECT_EQ(std::string(r->path), image);
    EXPECT_EQ(std::string(r->md5), md5_of_file(image));
    EXPECT_EQ(std::string(r->cmd_line), "/bin/true x y z");
    EXPECT_EQ(std::string(r->user_name), my_user());
    proc_info *parent = api_.pick(0);
    ASSERT_NE(parent, nullptr);
    EXPECT_EQ(parent->pid, getpid());
    EXPECT_EQ(std::string(parent->path), real_path("/proc/self/exe"));
}

TEST_F(CapFeed, NetlinkFeedFollowsExecAndExit)
{
    if (!start_with("netlink"))
        GTEST_SKIP() << "the netlink feed cannot run here (needs root in the host's network namespace)";
    pid_t child = run_to_end("/bin/sleep", {"0.3"});
    ASSERT_GT(child, 0);
    ASSERT_EQ(api_.query((uint32_t)child, 1), 0);
    proc_info *r = api_.pop();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(std::string(r->path), real_path("/bin/sleep"));
    EXPECT_EQ(std::string(r->cmd_line), "/bin/sleep 0.3");
    ASSERT_NE(api_.pick(0), nullptr);
    EXPECT_EQ(api_.pick(0)->pid, getpid());
}

TEST_F(CapFeed, FeedThreadRunsFromInitToFree)
{
    start_with("auto");
    if (std::string(api_.feed_name()) == "proc")
        GTEST_SKIP() << "no feed can run here";
    const size_t with_feed = thread_count();
    api_.release();
    EXPECT_EQ(thread_count(), with_feed - 1);
    ASSERT_EQ(api_.init(16), 0);
    EXPECT_EQ(thread_count(), with_feed);
}

/* A feed value runs the feed that writing the value the table of keys
 * says is used would run: an unknown or empty value is auto. */
TEST_F(CapFeed, TheFeedIsTheOneTheTableSays)
{
    const config_key &k = config_key_of("cap_process.ini", "cap_process", "feed");
    auto runs = [&](const std::string &ini) {
        api_.release();
        home_.write("config/cap_process.ini", ini);
        EXPECT_EQ(api_.init(16), 0);
        return std::string(api_.feed_name());
    };
    for (const auto &v : config_values_for(k)) {
        SCOPED_TRACE("feed = " + config_shown(v));
        std::string got = runs("[cap_process]\n" + config_line("feed", v));
        EXPECT_EQ(got, runs("[cap_process]\nfeed = " + config_read(k, v).text + "\n"));
    }
}

/* ---- system calls of a cached query ------------------------------------- */

constexpr long MARK_BEGIN = 100001; /* no such system calls: markers only */
constexpr long MARK_END = 100002;
constexpr int QUERIES = 1000;

struct syscall_tally {
    int error;          /* errno of a failed attach, -1 when the markers were not seen */
    unsigned count;     /* system calls between the markers, futex aside */
    unsigned waits;     /* futex calls: waits for a lock the feed thread holds */
    long first[8];      /* the first of them */
};

/* In a child process: follows thread tid of its parent from MARK_BEGIN to
 * MARK_END and writes the tally to out.  Only system calls are used, as a
 * child of a threaded process may. */
[[noreturn]] void trace_thread(pid_t tid, int ready, int out)
{
    syscall_tally t{};
    if (ptrace(PTRACE_SEIZE, tid, 0, PTRACE_O_TRACESYSGOOD) != 0) {
        t.error = errno;
        (void)!write(out, &t, sizeof t);
        (void)!write(ready, "x", 1);
        _exit(0);
    }
    int status = 0;
    ptrace(PTRACE_INTERRUPT, tid, 0, 0);
    waitpid(tid, &status, __WALL);
    (void)!write(ready, "r", 1);
    bool counting = false;
    t.error = -1;
    int signal = 0;
    for (int stops = 0; stops < 10 * QUERIES + 1000; stops++) {
        if (ptrace(PTRACE_SYSCALL, tid, 0, signal) != 0 || waitpid(tid, &status, __WALL) != tid ||
            !WIFSTOPPED(status))
            break;
        signal = 0;
        if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
            if (status >> 16 != PTRACE_EVENT_STOP && WSTOPSIG(status) != SIGTRAP)
                signal = WSTOPSIG(status);
            continue;
        }
        __ptrace_syscall_info info{};
        if (ptrace(PTRACE_GET_SYSCALL_INFO, tid, sizeof info, &info) <= 0 || info.op != PTRACE_SYSCALL_INFO_ENTRY)
            continue;
        long nr = (long)info.entry.nr;
        if (nr == MARK_BEGIN) {
            counting = true;
        } else if (nr == MARK_END) {
            t.error = 0;
            break;
        } else if (counting && nr == SYS_futex) {
            t.waits++;
        } else if (counting) {
            if (t.count < 8)
                t.first[t.count] = nr;
            t.count++;
        }
    }
    ptrace(PTRACE_DETACH, tid, 0, 0);
    (void)!write(out, &t, sizeof t);
    _exit(0);
}

/* The system calls this thread makes in QUERIES rounds of query, pop and
 * three picks for pid. */
syscall_tally count_syscalls(const cap_api &api, uint32_t pid)
{
    int ready[2], out[2];
    if (pipe(ready) != 0 || pipe(out) != 0)
        return syscall_tally{errno, 0, 0, {}};
    pid_t self = gettid();
    fflush(nullptr); /* nothing buffered is written twice */
    pid_t tracer = fork();
    if (tracer == 0)
        trace_thread(self, ready[1], out[1]);
    char c;
    (void)!read(ready[0], &c, 1);
    int failures = 0;
    syscall(MARK_BEGIN);
    for (int i = 0; i < QUERIES; i++) {
        failures += api.query(pid, 1) != 0 || !api.pop();
        for (int k = 0; k < 3; k++)
            failures += !api.pick(k);
    }
    syscall(MARK_END);
    syscall_tally t{};
    (void)!read(out[0], &t, sizeof t);
    waitpid(tracer, nullptr, 0);
    for (int fd : {ready[0], ready[1], out[0], out[1]})
        close(fd);
    EXPECT_EQ(failures, 0);
    return t;
}

std::string numbers(const syscall_tally &t)
{
    std::string s;
    for (unsigned i = 0; i < t.count && i < 8; i++)
        s += std::to_string(t.first[i]) + " ";
    return s;
}

/* A chain of three processes below this test, so that a query has at
 * least three ancestors to pick. */
class Depth3 {
public:
    Depth3()
    {
        /* this test -> sh -> sh -> sleep: each sh has more to do after its
         * child, so it forks instead of exec'ing. */
        top_ = start_program("/bin/sh", {"-c", "/bin/sh -c '/bin/sleep 30; :'; :"});
    }
    ~Depth3()
    {
        if (top_ > 0) {
            kill_tree(top_);
            waitpid(top_, nullptr, 0);
        }
    }
    /* The sleep at the bottom, once it runs. */
    pid_t leaf()
    {
        for (int i = 0; i < 400 && top_ > 0; i++) {
            pid_t p = only_child_of(top_);
            pid_t q = p > 0 ? only_child_of(p) : -1;
            if (q > 0 && real_path("/proc/" + std::to_string(q) + "/exe") == real_path("/bin/sleep"))
                return q;
            usleep(5000);
        }
        return -1;
    }

private:
    static pid_t only_child_of(pid_t pid)
    {
        std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
        pid_t child = -1;
        in >> child;
        return child;
    }
    static void kill_tree(pid_t pid)
    {
        pid_t child = only_child_of(pid);
        if (child > 0)
            kill_tree(child);
        kill(pid, SIGKILL);
    }
    pid_t top_ = -1;
};

/* What a query for a known process with three ancestors costs in system
 * calls, per feed.  With the eBPF feed a query also takes in what the feed
 * read from the kernel meanwhile (other processes on this host fork and
 * exec all the time): that is memory work, but storing it may now and then
 * make the allocator ask the kernel for memory.  A query that finds the
 * cache held by the feed thread waits on a futex: no I/O, counted apart
 * (a loaded host forks a lot and makes it more likely). */
TEST_F(CapFeed, SystemCallsOfAQueryForAKnownProcess)
{
    Depth3 tree;
    pid_t leaf = tree.leaf();
    ASSERT_GT(leaf, 0);
    const struct {
        const char *feed;
        bool fake; /* records learnt from /proc once, then trusted */
        unsigned at_least, at_most;
    } cases[] = {
        {"proc", true, 0, 0},
        {"ebpf", false, 0, QUERIES / 100},
        {"proc", false, QUERIES, 3 * QUERIES}, /* one small read of /proc/PID/stat */
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.feed) + (c.fake ? " (test feed)" : ""));
        api_.release();
        if (!start_with(c.feed)) {
            printf("skipped: the %s feed cannot run here\n", c.feed);
            continue;
        }
        if (c.fake)
            api_.use_fake_feed();
        ASSERT_EQ(api_.query((uint32_t)leaf, 1), 0);
        syscall_tally t = count_syscalls(api_, (uint32_t)leaf);
        if (t.error > 0)
            GTEST_SKIP() << "cannot trace this thread: " << strerror(t.error);
        ASSERT_EQ(t.error, 0) << "the tracer did not see both markers";
        EXPECT_GE(t.count, c.at_least);
        EXPECT_LE(t.count, c.at_most) << "system calls: " << numbers(t);
        printf("%s%s feed: %u system calls and %u lock waits in %d queries of a known process\n", c.feed,
               c.fake ? " (test)" : "", t.count, t.waits, QUERIES);
    }
}

} // namespace
