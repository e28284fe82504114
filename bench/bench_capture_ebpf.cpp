/*
 * bench_capture_ebpf.cpp - what the eBPF capture source costs: in the
 * kernel, per run of each of its programs, and in the agent, at 1,000
 * short loopback connections per second (connect, one byte each way,
 * close), against the same connection loop without the agent.
 *
 *   - kernel: run_time_ns / run_cnt of each program the agent loaded, from
 *     the kernel's BPF run-time statistics (enabled for the measured
 *     window), and how many runs one connection causes;
 *   - agent: utime + stime of the agent process over the window (from
 *     /proc/PID/stat), per connection, beside the CPU the loop itself
 *     takes with and without the agent;
 *   - system calls: the sys_exit program (where trampolines are refused)
 *     runs at the end of every system call of the host; a loop of getppid
 *     with and without the agent shows what that adds to each.
 *
 * The staged agent and the loop run in a network namespace of their own
 * and the program watches only that one, so nothing else is counted.
 * Other agents on this host may have programs of their own attached; they
 * are there in both halves of every comparison.  Needs root.  Prints
 * figures; asserts nothing.
 */
#include <arpa/inet.h>
#include <dirent.h>
#include <linux/bpf.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "bench/bench_host.h"
#include "tests/live/live_support.h"
#include "tests/support/agent_process.h"

namespace {

constexpr int kRate = 1000;      /* connections per second */
constexpr int kSeconds = 3;      /* of each measured window */
constexpr long kSyscalls = 2000000;

using namespace bench_host;

double capture_thread_cpu_us(pid_t pid) { return thread_cpu_us(pid, "etw_capture"); }

bool connection_loop() { return bench_host::connection_loop(kRate, kSeconds); }

/* ns per getppid() over kSyscalls calls. */
double syscall_ns()
{
    uint64_t start = mono_ns();
    for (long i = 0; i < kSyscalls; i++)
        benchmark::DoNotOptimize(syscall(SYS_getppid));
    return (double)(mono_ns() - start) / (double)kSyscalls;
}

/* ---- the figures --------------------------------------------------------- */

struct figures {
    double loop_us_per_conn_alone = -1, loop_us_per_conn_watched = -1, agent_us_per_conn = -1;
    double capture_us_per_conn = -1; /* of the agent's: its capture thread */
    double agent_idle_us_per_s = -1;
    double syscall_ns_alone = -1, syscall_ns_watched = -1;
    std::map<std::string, prog_figures> programs; /* over the watched window */
    std::string source;
} g_fig;

/* The agent, started by the first benchmark that needs it. */
struct watched_host {
    private_netns ns;
    std::unique_ptr<AgentProcess> agent;
    std::string error;

    bool start()
    {
        if (!ns.ok())
            return fail("no network namespace of our own: " + ns.why());
        if (!kernel_loads_bpf())
            return fail("this kernel loads no BPF program at all");
        agent = std::make_unique<AgentProcess>();
        agent->home().write("config/etw.ini", "[capture]\nsource = ebpf\nnetns = own\n");
        agent->home().write("config/host_state.ini", "[host_state]\nhost_ip = 192.0.2.10\nip_list = 192.0.2.10\n");
        if (!agent->start())
            return fail("the agent did not start: " + agent->output());
        bool runs = poll_until([&] { return agent->output().find("etw: capture source ebpf runs") != std::string::npos; },
                               30000);
        if (!runs)
            return fail("the eBPF source did not run: " + agent->output());
        size_t at = agent->output().find("etw: capture source ebpf runs");
        g_fig.source = agent->output().substr(at, agent->output().find('\n', at) - at);
        return true;
    }
    bool fail(const std::string &why)
    {
        error = why;
        return false;
    }
    static watched_host &get()
    {
        static watched_host host;
        static bool started = host.start();
        (void)started;
        return host;
    }
};

void BM_ConnectionLoopWithoutTheAgent(benchmark::State &state)
{
    private_netns ns;
    if (!ns.ok())
        return state.SkipWithError("no network namespace of our own");
    for (auto _ : state) {
        double before = self_cpu_us();
        if (!connection_loop())
            return state.SkipWithError("a connection failed");
        double cpu = self_cpu_us() - before;
        state.SetIterationTime(cpu / 1e6);
        g_fig.loop_us_per_conn_alone = cpu / (kRate * kSeconds);
    }
    state.counters["loop_us_per_conn"] = g_fig.loop_us_per_conn_alone;
}

void BM_GetppidWithoutTheAgent(benchmark::State &state)
{
    for (auto _ : state) {
        g_fig.syscall_ns_alone = syscall_ns();
        state.SetIterationTime(g_fig.syscall_ns_alone * kSyscalls / 1e9);
    }
    state.counters["ns_per_call"] = g_fig.syscall_ns_alone;
}

void BM_ConnectionLoopWatchedByTheAgent(benchmark::State &state)
{
    watched_host &host = watched_host::get();
    if (!host.error.empty())
        return state.SkipWithError(host.error.c_str());
    pid_t agent = host.agent->pid();
    /* What the agent costs doing nothing, for comparison. */
    double idle0 = process_cpu_us(agent);
    sleep(1);
    g_fig.agent_idle_us_per_s = process_cpu_us(agent) - idle0;
    for (auto _ : state) {
        bpf_stats_on stats;
        auto progs0 = programs_of(agent);
        double agent0 = process_cpu_us(agent), capture0 = capture_thread_cpu_us(agent), self0 = self_cpu_us();
        if (!connection_loop())
            return state.SkipWithError("a connection failed");
        double self = self_cpu_us() - self0;
        /* The worker may still be reporting the last events. */
        poll_until([&] { return false; }, 500);
        double agent_cpu = process_cpu_us(agent) - agent0 - g_fig.agent_idle_us_per_s * 0.5;
        g_fig.capture_us_per_conn = (capture_thread_cpu_us(agent) - capture0) / (kRate * kSeconds);
        auto progs1 = programs_of(agent);
        for (const auto &[name, f] : progs1) {
            prog_figures d;
            d.run_time_ns = f.run_time_ns - progs0[name].run_time_ns;
            d.run_cnt = f.run_cnt - progs0[name].run_cnt;
            g_fig.programs[name] = d;
        }
        g_fig.loop_us_per_conn_watched = self / (kRate * kSeconds);
        g_fig.agent_us_per_conn = agent_cpu / (kRate * kSeconds);
        state.SetIterationTime(agent_cpu / 1e6);
    }
    state.counters["agent_us_per_conn"] = g_fig.agent_us_per_conn;
    state.counters["capture_us_per_conn"] = g_fig.capture_us_per_conn;
    state.counters["loop_us_per_conn"] = g_fig.loop_us_per_conn_watched;
    for (const auto &[name, f] : g_fig.programs)
        if (f.run_cnt)
            state.counters[name + "_ns"] = (double)f.run_time_ns / (double)f.run_cnt;
}

void BM_GetppidWithTheAgent(benchmark::State &state)
{
    watched_host &host = watched_host::get();
    if (!host.error.empty())
        return state.SkipWithError(host.error.c_str());
    for (auto _ : state) {
        g_fig.syscall_ns_watched = syscall_ns();
        state.SetIterationTime(g_fig.syscall_ns_watched * kSyscalls / 1e9);
    }
    state.counters["ns_per_call"] = g_fig.syscall_ns_watched;
}

BENCHMARK(BM_ConnectionLoopWithoutTheAgent)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetppidWithoutTheAgent)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConnectionLoopWatchedByTheAgent)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetppidWithTheAgent)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    const double conns = kRate * kSeconds;
    printf("\n%s\n", g_fig.source.c_str());
    printf("%d connections/s for %d s (connect, one byte each way, close):\n", kRate, kSeconds);
    printf("  the loop's own CPU: %.1f us per connection alone, %.1f us watched (%.2fx)\n",
           g_fig.loop_us_per_conn_alone, g_fig.loop_us_per_conn_watched,
           g_fig.loop_us_per_conn_watched / g_fig.loop_us_per_conn_alone);
    printf("  the agent's CPU: %.1f us per connection (%.1f%% of a core at this rate; %.0f us/s idle), "
           "%.2fx the loop's own; of it the capture thread %.1f us (%.2fx the loop's own), the rest is the "
           "module's worker reporting\n",
           g_fig.agent_us_per_conn, g_fig.agent_us_per_conn * kRate / 1e4, g_fig.agent_idle_us_per_s,
           g_fig.agent_us_per_conn / g_fig.loop_us_per_conn_alone, g_fig.capture_us_per_conn,
           g_fig.capture_us_per_conn / g_fig.loop_us_per_conn_alone);
    printf("  in the kernel, per program run (runs per connection):\n");
    for (const auto &[name, f] : g_fig.programs)
        if (f.run_cnt)
            printf("    %-16s %6.0f ns  (%.1f)\n", name.c_str(), (double)f.run_time_ns / (double)f.run_cnt,
                   (double)f.run_cnt / conns);
    printf("  getppid(): %.0f ns alone, %.0f ns with the programs attached (+%.0f ns a system call)\n",
           g_fig.syscall_ns_alone, g_fig.syscall_ns_watched, g_fig.syscall_ns_watched - g_fig.syscall_ns_alone);
    benchmark::Shutdown();
    return 0;
}
