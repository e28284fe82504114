/*
 * bench_host_cost.cpp - what watching costs the host's own work, each
 * figure beside its reference from the same run:
 *
 *   - a null system call (getppid) and a process start (posix_spawn of
 *     /bin/true and its wait), without the agent and with it, once with
 *     accepts found the listener way (accept_owner = auto, nothing at
 *     system calls where trampolines are refused) and once the system-call
 *     way (accept_owner = syscall, a program at every system call's exit);
 *     the three are measured in turn, round after round (each round
 *     starting with the next one), so that the load of the moment falls on
 *     all of them alike; the figure is the ratio of the least disturbed
 *     rounds (the minimums: other builds on this machine only ever add
 *     time), the ratio of the medians is shown beside it;
 *   - a fork (fork, _exit and its wait) of a process that listens on
 *     kListening sockets, without the agent and with it: the listener
 *     way's fork program looks at the accept queues of the forking
 *     process's listening sockets, the reference is the same fork without
 *     the agent (no goal: a fork-per-connection server pays it);
 *   - the kernel's time per run of each of the agent's programs (BPF
 *     run-time statistics) over the process starts;
 *   - the agent's CPU per connection at 1,000 and 10,000 short loopback
 *     connections a second, beside the connection loop's own CPU without
 *     the agent, and per process start at 1,000 starts a second, beside
 *     the starting loop's own CPU.  The agent's process feed sees every
 *     process of the host, so its CPU is divided by the execs its program
 *     saw, not by ours alone, and the connection figures leave its thread
 *     (cap_feed) out.
 *
 * The agents run in a network namespace of their own and their capture
 * watches only it.  Needs root.  Prints figures; asserts nothing.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/bench_host.h"
#include "tests/live/live_support.h"
#include "tests/support/agent_process.h"

extern char **environ;

namespace {

using namespace bench_host;

constexpr int kRounds = 7;           /* of each A/B/C comparison */
constexpr long kSyscalls = 500000;   /* getppid calls per measurement */
constexpr int kStarts = 500;         /* process starts per measurement */
constexpr int kStartRate = 1000;     /* starts a second for the agent's CPU */
constexpr int kForks = 500;          /* forks of a listening process per measurement */
constexpr int kListening = 4;        /* listening sockets of that process */
constexpr int kRateSeconds = 3;      /* of each CPU window */

enum setup { kAlone, kListenerWay, kSyscallWay, kSetups };
const char *const kSetupNames[kSetups] = {"without the agent", "agent, accept_owner = auto", "agent, accept_owner = syscall"};

/* ns per getppid(). */
double syscall_ns()
{
    uint64_t start = mono_ns();
    for (long i = 0; i < kSyscalls; i++)
        benchmark::DoNotOptimize(syscall(SYS_getppid));
    return (double)(mono_ns() - start) / (double)kSyscalls;
}

/* One start of /bin/true to its end; false if it failed. */
bool start_true()
{
    static char arg0[] = "/bin/true";
    char *argv[] = {arg0, nullptr};
    pid_t pid;
    if (posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ) != 0)
        return false;
    int status = 0;
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

/* us of wall time per start, over kStarts in a row; -1 on a failure. */
double start_us()
{
    uint64_t t0 = mono_ns();
    for (int i = 0; i < kStarts; i++)
        if (!start_true())
            return -1;
    return (double)(mono_ns() - t0) / 1e3 / kStarts;
}

/* us of wall time per fork, _exit and wait of this process while it
 * listens on kListening loopback sockets; -1 on a failure. */
double listening_fork_us()
{
    int fds[kListening];
    int n = 0;
    for (; n < kListening; n++) {
        fds[n] = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fds[n] < 0 || bind(fds[n], reinterpret_cast<sockaddr *>(&at), sizeof at) != 0 || listen(fds[n], 16) != 0) {
            if (fds[n] >= 0)
                close(fds[n]);
            break;
        }
    }
    double us = -1;
    if (n == kListening) {
        uint64_t t0 = mono_ns();
        int i = 0;
        for (; i < kForks; i++) {
            pid_t pid = fork();
            if (pid == 0)
                _exit(0);
            if (pid < 0 || waitpid(pid, nullptr, 0) != pid)
                break;
        }
        if (i == kForks)
            us = (double)(mono_ns() - t0) / 1e3 / kForks;
    }
    for (int k = 0; k < n; k++)
        close(fds[k]);
    return us;
}

/* rate starts a second for `seconds`, paced; the CPU this process and its
 * children took, in us per start. */
double paced_starts_cpu_us(int rate, int seconds, double *took_s)
{
    rusage self0, kids0, self1, kids1;
    getrusage(RUSAGE_SELF, &self0);
    getrusage(RUSAGE_CHILDREN, &kids0);
    uint64_t t0 = mono_ns();
    const int total = rate * seconds;
    for (int i = 0; i < total; i++) {
        sleep_until(t0 + (uint64_t)i * 1000000000u / (uint64_t)rate);
        if (!start_true())
            return -1;
    }
    *took_s = (double)(mono_ns() - t0) / 1e9;
    getrusage(RUSAGE_SELF, &self1);
    getrusage(RUSAGE_CHILDREN, &kids1);
    auto us = [](const rusage &u) {
        return (double)(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 + (double)(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
    };
    return (us(self1) - us(self0) + us(kids1) - us(kids0)) / total;
}

/* An agent of the staged tree, capturing with eBPF in a namespace of its
 * own; null with the reason in `why`. */
std::unique_ptr<AgentProcess> start_agent(const char *owner, std::string &why, std::string &source_line)
{
    auto agent = std::make_unique<AgentProcess>();
    agent->home().write("config/etw.ini", std::string("[capture]\nsource = ebpf\nnetns = own\naccept_owner = ") +
                                              owner + "\n");
    agent->home().write("config/host_state.ini", "[host_state]\nhost_ip = 192.0.2.10\nip_list = 192.0.2.10\n");
    if (!agent->start()) {
        why = "the agent did not start: " + agent->output();
        return nullptr;
    }
    const char *runs = "etw: capture source ebpf runs";
    if (!poll_until([&] { return agent->output().find(runs) != std::string::npos; }, 30000) ||
        !poll_until([&] { return agent->output().find("cap_process: process feed auto: ebpf runs") != std::string::npos; }, 30000)) {
        why = "the eBPF capture or process feed did not run: " + agent->output();
        return nullptr;
    }
    size_t at = agent->output().find(runs);
    source_line = agent->output().substr(at, agent->output().find('\n', at) - at);
    return agent;
}

double median(std::vector<double> v)
{
    if (v.empty())
        return -1;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct figures {
    std::vector<double> syscall[kSetups], start[kSetups], listening_fork[kSetups];
    prog_table programs;     /* over the process starts, listener way */
    uint64_t starts_measured = 0;
    std::string source_line[kSetups];
    double loop_cpu_alone[3] = {-1, -1, -1}, loop_took_alone[3] = {0, 0, 0};
    double agent_cpu_conn[3] = {-1, -1, -1}, loop_took_watched[3] = {0, 0, 0};
    double start_cpu_alone = -1, agent_cpu_start = -1, execs_seen = 0, start_rate_alone = 0, start_rate_watched = 0;
    double agent_idle_us_per_s = 0;
    prog_table conn_programs[3]; /* the agent's programs over each connection loop */
    std::string error;
} g_fig;

/* The connection loops: their rates, and whether the server's accept()
 * asks for the peer's address (the listener way's exact path, its hook
 * inside accept) or not (the verdict, reported at the socket's release). */
constexpr int kConnLoops = 3;
constexpr int kConnRates[kConnLoops] = {1000, 10000, 1000};
constexpr bool kConnAddress[kConnLoops] = {false, false, true};

const char *accept_kind(int r)
{
    return kConnAddress[r] ? "accept() asks for the address" : "accept() without the address";
}

/* The agent's CPU over fn(), and over as long a time just before it in
 * which nothing of ours ran; without the process feed's thread (`skip`),
 * which takes in every exec of the host, as many as others run. */
template <typename Fn>
double agent_cpu_over(pid_t agent, const char *skip, Fn fn, double *took_s, double *idle_us_per_s)
{
    double i0 = scheduled_cpu_us(agent, skip);
    uint64_t t0 = mono_ns();
    sleep(kRateSeconds);
    *idle_us_per_s = (scheduled_cpu_us(agent, skip) - i0) / ((double)(mono_ns() - t0) / 1e9);
    double a0 = scheduled_cpu_us(agent, skip);
    fn(took_s);
    return scheduled_cpu_us(agent, skip) - a0;
}

void measure_rates(pid_t agent)
{
    sleep(2); /* a fresh agent reads /proc and hashes executables for a while */
    for (int r = 0; r < kConnLoops; r++) {
        int rate = kConnRates[r];
        double idle = 0;
        bpf_stats_on stats;
        prog_table p0 = programs_of(agent);
        double cpu = agent_cpu_over(
            agent, "cap_feed", [&](double *took) { connection_loop(rate, kRateSeconds, took, kConnAddress[r]); },
            &g_fig.loop_took_watched[r], &idle);
        g_fig.conn_programs[r] = programs_since(p0, programs_of(agent));
        g_fig.agent_idle_us_per_s = std::max(g_fig.agent_idle_us_per_s, idle);
        g_fig.agent_cpu_conn[r] = (cpu - idle * g_fig.loop_took_watched[r]) / (rate * kRateSeconds);
    }
    bpf_stats_on stats;
    prog_table p0 = programs_of(agent);
    double idle = 0;
    double cpu = agent_cpu_over(
        agent, nullptr, [&](double *took) { paced_starts_cpu_us(kStartRate, kRateSeconds, took); },
        &g_fig.start_rate_watched, &idle);
    prog_table seen = programs_since(p0, programs_of(agent));
    g_fig.execs_seen = (double)seen["on_exec"].run_cnt;
    g_fig.agent_cpu_start = g_fig.execs_seen > 0 ? cpu / g_fig.execs_seen : -1;
    g_fig.start_rate_watched = kStartRate * kRateSeconds / g_fig.start_rate_watched;
}

void measure_alone_rates()
{
    for (int r = 0; r < kConnLoops; r++) {
        double before = self_cpu_us();
        connection_loop(kConnRates[r], kRateSeconds, &g_fig.loop_took_alone[r], kConnAddress[r]);
        g_fig.loop_cpu_alone[r] = (self_cpu_us() - before) / (kConnRates[r] * kRateSeconds);
    }
    double took = 0;
    g_fig.start_cpu_alone = paced_starts_cpu_us(kStartRate, kRateSeconds, &took);
    g_fig.start_rate_alone = kStartRate * kRateSeconds / took;
}

void BM_HostCost(benchmark::State &state)
{
    private_netns ns;
    if (!ns.ok())
        return state.SkipWithError("no network namespace of our own");
    if (!kernel_loads_bpf())
        return state.SkipWithError("this kernel loads no BPF program at all");
    for (auto _ : state) {
        for (int round = 0; round < kRounds; round++) {
            /* Each round starts with another setup, so that a drift of the
             * load does not always fall on the same one. */
            for (int k = 0; k < kSetups; k++) {
                const int s = (k + round) % kSetups;
                std::unique_ptr<AgentProcess> agent;
                if (s != kAlone) {
                    agent = start_agent(s == kListenerWay ? "auto" : "syscall", g_fig.error, g_fig.source_line[s]);
                    if (!agent)
                        return state.SkipWithError(g_fig.error.c_str());
                }
                g_fig.syscall[s].push_back(syscall_ns());
                if (s == kListenerWay) {
                    bpf_stats_on stats;
                    prog_table p0 = programs_of(agent->pid());
                    g_fig.start[s].push_back(start_us());
                    prog_table d = programs_since(p0, programs_of(agent->pid()));
                    for (const auto &[name, f] : d) {
                        g_fig.programs[name].run_cnt += f.run_cnt;
                        g_fig.programs[name].run_time_ns += f.run_time_ns;
                    }
                } else {
                    g_fig.start[s].push_back(start_us());
                }
                g_fig.listening_fork[s].push_back(listening_fork_us());
                if (round == 0 && s == kAlone)
                    measure_alone_rates();
                if (round == 0 && s == kListenerWay)
                    measure_rates(agent->pid());
            }
        }
        state.SetIterationTime(1);
    }
}

BENCHMARK(BM_HostCost)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

double least(const std::vector<double> &v) { return v.empty() ? -1 : *std::min_element(v.begin(), v.end()); }

void print_row(const char *what, const std::vector<double> &v)
{
    printf("    %-32s", what);
    for (double x : v)
        printf(" %7.1f", x);
    printf("   min %7.1f  median %7.1f\n", least(v), median(v));
}

void print_ratio(const char *what, const std::vector<double> &with, const std::vector<double> &without, double goal)
{
    double r = least(with) / least(without);
    printf("    %-32s %.3fx (medians %.3fx)", what, r, median(with) / median(without));
    if (goal > 0)
        printf("  goal at most %.2fx: %s", goal, r <= goal ? "met" : "MISSED");
    printf("\n");
}

void print_figures()
{
    if (g_fig.syscall[kAlone].empty())
        return;
    printf("\n%s\n", g_fig.source_line[kListenerWay].c_str());
    printf("%s\n", g_fig.source_line[kSyscallWay].c_str());
    printf("\nnull system call (getppid), ns, %d rounds in turn:\n", kRounds);
    for (int s = 0; s < kSetups; s++)
        print_row(kSetupNames[s], g_fig.syscall[s]);
    print_ratio("auto / without", g_fig.syscall[kListenerWay], g_fig.syscall[kAlone], 1.10);
    print_ratio("syscall / without", g_fig.syscall[kSyscallWay], g_fig.syscall[kAlone], 0);
    printf("\nprocess start (posix_spawn /bin/true + wait), us, %d starts a round:\n", kStarts);
    for (int s = 0; s < kSetups; s++)
        print_row(kSetupNames[s], g_fig.start[s]);
    print_ratio("auto / without", g_fig.start[kListenerWay], g_fig.start[kAlone], 1.03);
    print_ratio("syscall / without", g_fig.start[kSyscallWay], g_fig.start[kAlone], 0);
    printf("\nfork + _exit + wait of a process listening on %d sockets, us, %d forks a round:\n", kListening, kForks);
    for (int s = 0; s < kSetups; s++)
        print_row(kSetupNames[s], g_fig.listening_fork[s]);
    print_ratio("auto / without", g_fig.listening_fork[kListenerWay], g_fig.listening_fork[kAlone], 0);
    print_ratio("syscall / without", g_fig.listening_fork[kSyscallWay], g_fig.listening_fork[kAlone], 0);
    printf("\nin the kernel, per program run over the starts (runs per start; goal at most 2000 ns):\n");
    const double starts = (double)kRounds * kStarts;
    for (const auto &[name, f] : g_fig.programs)
        if (f.run_cnt)
            printf("    %-16s %6.0f ns  (%.2f)%s\n", name.c_str(), (double)f.run_time_ns / (double)f.run_cnt,
                   (double)f.run_cnt / starts,
                   (double)f.run_time_ns / (double)f.run_cnt <= 2000 ? "" : "  over 2000 ns");
    for (int r = 0; r < kConnLoops; r++) {
        printf("\nin the kernel, per program run at %d connections/s, %s (runs per connection):\n",
               kConnRates[r], accept_kind(r));
        const double conns = (double)kConnRates[r] * kRateSeconds;
        for (const auto &[name, f] : g_fig.conn_programs[r])
            if (f.run_cnt)
                printf("    %-16s %6.0f ns  (%.3f)\n", name.c_str(), (double)f.run_time_ns / (double)f.run_cnt,
                       (double)f.run_cnt / conns);
    }
    printf("\nthe agent's CPU (accept_owner = auto; for connections without the process feed's thread, and "
           "less the CPU of a quiet window as long just before, at most %.0f us/s):\n",
           g_fig.agent_idle_us_per_s);
    for (int r = 0; r < kConnLoops; r++)
        printf("    %5d connections/s, %s: %.1f us per connection (%.0f/s reached), beside the loop's own "
               "%.1f us alone (%.0f/s): %.2fx\n",
               kConnRates[r], accept_kind(r), g_fig.agent_cpu_conn[r], kConnRates[r] * kRateSeconds / g_fig.loop_took_watched[r],
               g_fig.loop_cpu_alone[r], kConnRates[r] * kRateSeconds / g_fig.loop_took_alone[r],
               g_fig.agent_cpu_conn[r] / g_fig.loop_cpu_alone[r]);
    printf("    %5d starts/s: %.1f us per exec seen, all the agent did in the window (%.0f execs on the host, "
           "%.0f/s of ours reached), beside the starting loop's own %.1f us per start alone (%.0f/s): %.2fx\n",
           kStartRate, g_fig.agent_cpu_start, g_fig.execs_seen, g_fig.start_rate_watched, g_fig.start_cpu_alone,
           g_fig.start_rate_alone, g_fig.agent_cpu_start / g_fig.start_cpu_alone);
}

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    print_figures();
    benchmark::Shutdown();
    return 0;
}
