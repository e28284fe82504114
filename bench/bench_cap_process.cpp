/*
 * bench_cap_process.cpp - what the process-capture stand-in costs the
 * connection pipeline per report: _query_process_info, _pop_process_info
 * and three _pick_process_info for a running process with three ancestors
 * (sleep -> sh -> sh -> init), answered
 *   - from the cache kept by the eBPF feed (the shipped setting as root),
 *   - from the cache with a start-time check in /proc per query (no feed),
 *   - without the cache: every record read from /proc afresh (user names
 *     too; md5 texts stay cached per file, as they always were),
 * all in one run, with the ratios printed at the end.  Asserts nothing.
 *
 * Run as root for the eBPF feed: build/default/bench/bench_cap_process
 */
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "tests/modules/cap_test_support.h"
#include "tests/support/test_home.h"

namespace {

TestHome *g_home = nullptr;
cap_api g_api{};
pid_t g_leaf = -1;
int g_depth = 0; /* ancestors of the leaf */

/* Starts sleep -> sh -> sh, the upper sh orphaned at once so that init
 * adopts it; the pid of the sleep, or -1. */
pid_t start_tree()
{
    const std::string dir = g_home->path("tree");
    g_home->write("tree/a.sh", "/bin/sh " + dir + "/b.sh\n:\n");
    g_home->write("tree/b.sh", "/bin/sh " + dir + "/c.sh\n:\n");
    g_home->write("tree/c.sh", "echo $$ > " + dir + "/leaf.pid\nexec /bin/sleep 600\n");
    std::string launch = "/bin/sh " + dir + "/a.sh & exit 0";
    if (system(("/bin/sh -c '" + launch + "'").c_str()) != 0)
        return -1;
    for (int i = 0; i < 400; i++) {
        std::ifstream in(dir + "/leaf.pid");
        pid_t leaf = -1;
        if (in >> leaf && leaf > 0 && parent_of(leaf) != 0)
            return leaf;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return -1;
}

void stop_tree()
{
    for (pid_t p = g_leaf; p > 1;) {
        pid_t up = (pid_t)parent_of(p);
        kill(p, SIGKILL);
        p = up;
    }
}

/* Starts the module afresh with feed, the test clock past the time for
 * which ended processes are kept (so the orphan's first parent, ended, is
 * no longer in the chain); fake: learn from /proc once, then trust. */
bool restart(const char *feed, bool fake)
{
    g_api.release();
    choose_feed(*g_home, feed);
    g_api.set_clock(0);
    if (g_api.init(16) != 0 || std::string(g_api.feed_name()) != feed)
        return false;
    if (fake)
        g_api.use_fake_feed();
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    g_api.set_clock((uint64_t)ts.tv_sec * 1000 + 120000);
    return g_api.query((uint32_t)g_leaf, 1) == 0;
}

int one_report()
{
    int found = g_api.query((uint32_t)g_leaf, 1) == 0 && g_api.pop();
    for (int i = 0; i < 3; i++)
        found += g_api.pick(i) != nullptr;
    return found;
}

void run(benchmark::State &state, const char *feed, bool fake, bool uncached)
{
    if (!restart(feed, fake)) {
        state.SkipWithError((std::string("the ") + feed + " feed cannot run here").c_str());
        return;
    }
    int found = 0;
    for (auto _ : state) {
        if (uncached)
            g_api.forget();
        found += one_report();
        benchmark::DoNotOptimize(found);
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["depth"] = g_depth;
    if (found != 4 * (int)state.iterations())
        state.SkipWithError("a record was missing");
}

void BM_QueryCachedEbpfFeed(benchmark::State &state) { run(state, "ebpf", false, false); }
void BM_QueryCachedProcCheck(benchmark::State &state) { run(state, "proc", false, false); }
void BM_QueryUncachedProc(benchmark::State &state) { run(state, "proc", true, true); }

BENCHMARK(BM_QueryCachedEbpfFeed);
BENCHMARK(BM_QueryCachedProcCheck);
BENCHMARK(BM_QueryUncachedProc);

/* Keeps each benchmark's CPU time per iteration for the ratios. */
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &r : runs)
            if (!r.error_occurred && r.iterations > 0)
                ns[r.benchmark_name()] = r.GetAdjustedCPUTime();
    }
    std::map<std::string, double> ns;
};

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    TestHome home;
    g_home = &home;
    if (!load_cap(home, g_api)) {
        fprintf(stderr, "cannot load zel_cap_process.4.so: %s\n", dlerror());
        return 1;
    }
    g_leaf = start_tree();
    if (g_leaf <= 0) {
        fprintf(stderr, "cannot start the process tree\n");
        return 1;
    }
    for (pid_t p = g_leaf; (p = (pid_t)parent_of(p)) != 0;)
        g_depth++;
    printf("process tree: pid %d with %d ancestors\n", g_leaf, g_depth);

    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    g_api.release();
    g_api.set_clock(0);
    stop_tree();

    auto ratio = [&](const char *slow, const char *fast) {
        if (reporter.ns.count(slow) && reporter.ns.count(fast) && reporter.ns[fast] > 0)
            printf("%-26s / %-24s = %8.1fx\n", slow, fast, reporter.ns[slow] / reporter.ns[fast]);
    };
    printf("\nquery + pop + 3 picks, CPU time per report (same run):\n");
    for (const auto &[name, t] : reporter.ns)
        printf("  %-26s %10.0f ns  (%.0f reports/s per core)\n", name.c_str(), t, 1e9 / t);
    ratio("BM_QueryUncachedProc", "BM_QueryCachedEbpfFeed");
    ratio("BM_QueryUncachedProc", "BM_QueryCachedProcCheck");
    ratio("BM_QueryCachedProcCheck", "BM_QueryCachedEbpfFeed");
    benchmark::Shutdown();
    return 0;
}
