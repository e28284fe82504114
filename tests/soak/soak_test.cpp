/*
 * soak_test.cpp - the staged agent through many restarts of the module's
 * worker with events flowing: what a restart takes (descriptors, threads,
 * memory) it gives back.
 *
 * The agent replays var/cache/replay.txt with follow while a writer thread
 * here appends connections of this test process to a small set of
 * destinations (some with a name in the DNS cache file), so every worker
 * replays a growing file from its start and reports its destinations
 * afresh.  The worker is restarted in turn by clt-netctl restart-module and
 * by turning the netinfo and dns switches off and on again, and each new
 * worker is let run until it captures (a worker turns capture on after
 * its first main-loop iteration, which waits up to 5 s for an event that
 * cannot come before, so a cycle takes some 5 s).  After a
 * warm-up, with the writer paused and the replay played out, the agent's
 * open descriptors, threads and resident memory are taken; after the last
 * restart, settled the same way, the descriptors and threads must be the
 * same again and the memory within kRssGrowthBound.
 *
 * Bounded in time, not only in count: restarts go on until kSoakBudget has
 * passed (at least kMinMeasuredRestarts, at most kMaxRestarts), every wait
 * has its own bound, and nothing is asserted about how long anything took.
 * CLT_SOAK_SECONDS=N in the environment sets the budget instead, for a
 * longer soak by hand (some 11 restarts a minute).
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/agent_process.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

/* Restarts before the first measurement, so that every table, cache and
 * thread the agent keeps for good already exists. */
constexpr int kWarmupRestarts = 2;
/* Restarts measured: as many as fit kSoakBudget, within these bounds. */
constexpr int kMinMeasuredRestarts = 4;
constexpr int kMaxRestarts = 1000;
constexpr auto kSoakBudget = 22s;
/* How long a new worker may take to capture. */
constexpr auto kCaptureBound = 20s;
/* What resident memory may grow by from the first measurement to the last:
 * room for the allocator's and the thread-stack cache's ups and downs
 * across worker lives (some 40 KiB in quiet runs), while a leak of a few
 * hundred KiB a restart passes it.  Smaller leaks are LeakSanitizer's,
 * under ASan. */
constexpr long kRssGrowthBound = 2 * 1024; /* KiB */
/* How long the agent may take to settle (replay played out, threads and
 * descriptors of the restart gone). */
constexpr auto kSettleBound = 20s;
/* Appended per writer round, and the pause between rounds: some 200
 * events a second. */
constexpr int kLinesPerRound = 4;
constexpr auto kWriterPause = 20ms;
/* Destinations the writer cycles through; the first kNamedDestinations
 * have a name in the DNS cache file. */
constexpr int kDestinations = 24;
constexpr int kNamedDestinations = 8;

constexpr const char *kReplay = "var/cache/replay.txt";

bool contains(const std::string &text, const std::string &what)
{
    return text.find(what) != std::string::npos;
}

size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size())
        n++;
    return n;
}

/* What the agent holds at one moment. */
struct Holdings {
    std::map<int, std::string> fds; /* descriptor -> what it is open on */
    int threads = 0;
    long rss_kib = 0;
};

/* What the descriptors are open on, without their numbers: a restart
 * that closes and reopens the same objects may get them in another order
 * (libbpf's objects do). */
std::multiset<std::string> open_on(const Holdings &h)
{
    std::multiset<std::string> what;
    for (const auto &entry : h.fds)
        what.insert(entry.second);
    return what;
}

Holdings holdings_of(pid_t pid)
{
    Holdings h;
    std::string proc = "/proc/" + std::to_string(pid);
    if (DIR *d = opendir((proc + "/fd").c_str())) {
        while (dirent *e = readdir(d)) {
            if (e->d_name[0] == '.')
                continue;
            char target[PATH_MAX] = "";
            ssize_t n = readlink((proc + "/fd/" + e->d_name).c_str(), target, sizeof target - 1);
            h.fds[atoi(e->d_name)] = n > 0 ? std::string(target, (size_t)n) : "?";
        }
        closedir(d);
    }
    if (DIR *d = opendir((proc + "/task").c_str())) {
        while (dirent *e = readdir(d))
            h.threads += e->d_name[0] != '.';
        closedir(d);
    }
    if (FILE *f = fopen((proc + "/status").c_str(), "r")) {
        char line[256];
        while (fgets(line, sizeof line, f))
            if (sscanf(line, "VmRSS: %ld kB", &h.rss_kib) == 1)
                break;
        fclose(f);
    }
    return h;
}

std::string describe(const Holdings &h)
{
    std::string s = std::to_string(h.threads) + " threads, " + std::to_string(h.rss_kib) + " KiB, fds:";
    for (const auto &[fd, what] : h.fds)
        s += " " + std::to_string(fd) + "=" + what;
    return s;
}

/* A counter of `clt-netctl stats`, or -1. */
long long stat_of(AgentProcess &agent, const std::string &name)
{
    std::string out = agent.ctl({"stats"}).output;
    size_t at = out.find("\n" + name + ": ");
    return at == std::string::npos ? -1 : atoll(out.c_str() + at + name.size() + 3);
}

/* Appends connections of this process to the replay file while it runs
 * and is not paused. */
class EventWriter {
public:
    explicit EventWriter(TestHome &home) : home_(home), thread_([this] { run(); }) {}
    ~EventWriter()
    {
        stop_ = true;
        thread_.join();
    }
    /* Once pause() returns, nothing more is appended until resume(). */
    void pause()
    {
        paused_ = true;
        while (writing_)
            std::this_thread::sleep_for(1ms);
    }
    void resume() { paused_ = false; }
    long lines() const { return lines_; }

private:
    void run()
    {
        const std::string pid = std::to_string(getpid());
        int n = 0;
        while (!stop_) {
            writing_ = true;
            if (!paused_) {
                std::string text;
                for (int i = 0; i < kLinesPerRound; i++, n++) {
                    int d = n % kDestinations;
                    text += "net 0 " + pid + " 192.0.2.10 " + std::to_string(40000 + d) + " 198.51.100." +
                            std::to_string(d + 1) + " " + std::to_string(8000 + d) + " 0\n";
                }
                text += "listen 0 " + pid + " 0.0.0.0 " + std::to_string(9000 + n % 7) + "\n";
                home_.append(kReplay, text);
                lines_ += kLinesPerRound + 1;
            }
            writing_ = false;
            std::this_thread::sleep_for(kWriterPause);
        }
    }

    TestHome &home_;
    std::atomic<bool> stop_{false}, paused_{false}, writing_{false};
    std::atomic<long> lines_{0};
    std::thread thread_;
};

class Soak : public ::testing::Test {
protected:
    AgentProcess agent;
    int restarts_by_ctl = 0;
    int restarts_by_switch = 0;

    void SetUp() override
    {
        TestHome &home = agent.home();
        home.write_replay_config();
        home.write("config/server.ini", "[config]\naddr = 10.1.2.3\n");
        std::string cache;
        for (int d = 0; d < kNamedDestinations; d++)
            cache += "dst" + std::to_string(d + 1) + ".soak.test A 198.51.100." + std::to_string(d + 1) + "\n";
        home.write("var/cache/dns_cache.txt", cache);
        ASSERT_TRUE(agent.start()) << agent.output();
        ASSERT_TRUE(agent.wait_for_log("etw switch change, old: 0, new: 1", 20000)) << agent.module_log();
    }

    bool module_running() { return agent.ctl({"stats"}).exit_code == 0; }

    /* One restart of the worker, by the given way, and the new worker's
     * first events; false (with the reason recorded) when the worker did
     * not come back or captured nothing. */
    bool restart(bool by_switches)
    {
        if (!stop_and_start(by_switches))
            return false;
        long long captured = stat_of(agent, "total_cap");
        bool flowing = poll([&] { return stat_of(agent, "total_cap") > captured; }, kCaptureBound);
        EXPECT_TRUE(flowing) << "the new worker captured nothing\n" << agent.module_log();
        return flowing;
    }

    bool stop_and_start(bool by_switches)
    {
        if (!by_switches) {
            CtlResult r = agent.ctl({"restart-module"}, 40000);
            EXPECT_EQ(r.exit_code, 0) << r.output;
            restarts_by_ctl += r.exit_code == 0;
            return r.exit_code == 0;
        }
        TestHome &home = agent.home();
        home.write("config/module_switch.ini", "[switch]\nnetinfo = 0\ndns = 0\n");
        bool stopped = poll([&] { return !module_running(); }, 20s);
        EXPECT_TRUE(stopped) << "the worker did not stop with both switches off\n" << agent.module_log();
        home.write("config/module_switch.ini", "[switch]\nnetinfo = 1\ndns = 1\n");
        bool started = poll([&] { return module_running(); }, 20s);
        EXPECT_TRUE(started) << "the host did not start the worker again\n" << agent.module_log();
        restarts_by_switch += stopped && started;
        return stopped && started;
    }

    template <typename Cond> bool poll(Cond cond, Clock::duration bound)
    {
        auto until = Clock::now() + bound;
        while (!cond()) {
            if (Clock::now() > until)
                return false;
            std::this_thread::sleep_for(100ms);
        }
        return true;
    }

    /* With the writer paused: waits until the worker has played the whole
     * file (the capture counter stops moving) and the descriptors and
     * threads stay put (a clt-netctl connection just served, a restart's
     * leftovers on their way out): equal to WANT when given, else the same
     * in two looks in a row. */
    Holdings settle(const Holdings *want)
    {
        long long last = -2;
        poll([&] {
            long long now = stat_of(agent, "total_cap");
            bool still = now >= 0 && now == last;
            last = now;
            return still;
        }, kSettleBound);
        Holdings h = holdings_of(agent.pid());
        poll([&] {
            Holdings previous = h;
            std::this_thread::sleep_for(200ms);
            h = holdings_of(agent.pid());
            const Holdings &like = want ? *want : previous;
            return open_on(h) == open_on(like) && h.threads == like.threads;
        }, kSettleBound);
        return h;
    }
};

TEST_F(Soak, RestartsWithEventsFlowingGiveBackDescriptorsThreadsAndMemory)
{
    EventWriter writer(agent.home());
    int cycle = 0;
    for (; cycle < kWarmupRestarts; cycle++)
        ASSERT_TRUE(restart(cycle % 2 == 1));

    writer.pause();
    Holdings before = settle(nullptr);
    long long captured_before = stat_of(agent, "total_cap");
    writer.resume();

    const char *seconds = getenv("CLT_SOAK_SECONDS");
    auto until = Clock::now() + (seconds && atoi(seconds) > 0 ? std::chrono::seconds(atoi(seconds)) : kSoakBudget);
    int measured = 0;
    while (measured < kMaxRestarts && (measured < kMinMeasuredRestarts || Clock::now() < until)) {
        ASSERT_TRUE(restart(cycle % 2 == 1)) << "restart " << cycle;
        cycle++, measured++;
    }

    writer.pause();
    Holdings after = settle(&before);
    EXPECT_EQ(open_on(after), open_on(before)) << "before: " << describe(before) << "\nafter:  " << describe(after);
    EXPECT_EQ(after.threads, before.threads) << "before: " << describe(before) << "\nafter:  " << describe(after);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    /* A sanitizer keeps freed memory aside for a while and its shadow grows
     * with it: resident memory says nothing here.  Leaks are LeakSanitizer's
     * (the exit status checked below). */
#else
    EXPECT_LE(after.rss_kib - before.rss_kib, kRssGrowthBound)
        << measured << " restarts; before: " << before.rss_kib << " KiB, after: " << after.rss_kib << " KiB";
#endif

    /* Events went on flowing through every worker, and the last one still
     * reports a destination it has not seen. */
    EXPECT_GT(stat_of(agent, "total_cap"), captured_before);
    agent.home().append(kReplay, "net 0 " + std::to_string(getpid()) + " 192.0.2.10 41000 203.0.113.99 4433 0\n");
    EXPECT_TRUE(agent.wait_for_text("var/spool/upload2mgr/3.jsonl", "203.0.113.99", 20000))
        << agent.module_log();
    EXPECT_TRUE(agent.wait_for_text("var/spool/upload2mgr/5.jsonl", ".soak.test", 20000))
        << "the named destinations are reported as DNS names too";

    std::string log = agent.module_log();
    EXPECT_EQ(count_of(log, "start clt net main loop"), (size_t)cycle + 1) << "one worker per restart";
    EXPECT_TRUE(contains(agent.ctl({"status"}).output, "\nmodule_restarts: " + std::to_string(restarts_by_ctl) + "\n"));
    EXPECT_GT(restarts_by_switch, 0);
    printf("soak: %d restarts (%d by restart-module, %d by the switches), %ld lines replayed; "
           "%d threads, %zu descriptors; resident %ld KiB -> %ld KiB\n",
           cycle, restarts_by_ctl, restarts_by_switch, writer.lines(), after.threads, after.fds.size(),
           before.rss_kib, after.rss_kib);
    EXPECT_EQ(agent.stop(), 0) << "a clean exit (and under ASan, no leak report)\n" << agent.output();
}

} // namespace
