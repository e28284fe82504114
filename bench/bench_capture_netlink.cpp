/*
 * bench_capture_netlink.cpp - what one poll of the netlink capture source
 * costs on a busy host: 3,000 idle processes and 5,000 loopback
 * connections (10,000 established sockets), of which a poll finds one new
 * socket, opened by a process that already existed or by a new one.
 *
 * The figure is the CPU time of the poll as the source measures it on its
 * own thread (the socket tables, finding the new socket's process), read
 * from its log line, which also says how far the search for the owner
 * went: a process that closed a socket since (a server going on to its
 * next connection), a process started since, or, the worst case, a process
 * that neither is new nor ever had a socket.  The references, run in the
 * same process: the bare walk of every /proc/PID/fd that the source used
 * to make for each poll with a new socket, and the bare dump of the socket
 * tables, which every poll pays whatever it finds.  It runs in this host's
 * network namespace, where the kernel's process events reach the source
 * (other sockets of the host are in the table too).  Needs root (process
 * events, reading every process's descriptors).  Prints figures; asserts
 * nothing.
 */
#include <arpa/inet.h>
#include <dirent.h>
#include <dlfcn.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "agent/tavbase/tavbase_test.h"
#include "clt_net/etw_record.h"
#include "tests/support/test_home.h"

namespace {

constexpr int kProcesses = 3000;
constexpr int kConnections = 5000;
constexpr int kConnectionsPerProcess = 2; /* so 2,500 of the processes hold both ends of two */
constexpr int kIdleOpeners = 5;           /* idle processes told to open a socket, one per iteration */

/* ---- what the source tells ------------------------------------------------ */

struct observed {
    std::mutex m;
    std::condition_variable cv;
    uint64_t events = 0;
    std::vector<uint16_t> listen_ports; /* network order */
    std::string last_poll;              /* the last "poll of" log line with new sockets */
} g_seen;

/* The poll that found a socket: its CPU time and how far its search went. */
struct poll_figure {
    double cpu_us = -1;
    double tables_us = -1; /* of which the dump of the socket tables */
    std::string stage;
    std::string line;
};

int32_t on_event(int32_t type, void *record)
{
    etw_record r;
    memcpy(&r, record, sizeof r);
    std::lock_guard<std::mutex> lk(g_seen.m);
    g_seen.events++;
    if (type == ETW_EVENT_LISTEN)
        g_seen.listen_ports.push_back(r.sport);
    g_seen.cv.notify_all();
    return 0;
}

void on_log(int, const char *, int, const char *text, void *)
{
    if (!strstr(text, "etw: netlink: poll of"))
        return;
    std::lock_guard<std::mutex> lk(g_seen.m);
    g_seen.last_poll = text;
}

/* "... N us of CPU (owners from STAGE, ..." of a poll line. */
poll_figure figure_of(const std::string &line)
{
    poll_figure f;
    f.line = line;
    size_t at = line.find(" us of CPU");
    if (at == std::string::npos)
        return f;
    size_t start = line.rfind(' ', at - 1);
    f.cpu_us = atof(line.c_str() + start + 1);
    size_t tables = line.find("(tables ");
    if (tables != std::string::npos)
        f.tables_us = atof(line.c_str() + tables + 8);
    size_t from = line.find("owners from ");
    if (from != std::string::npos) {
        from += 12;
        f.stage = line.substr(from, line.find(',', from) - from);
    }
    return f;
}

uint64_t thread_cpu_ns()
{
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

sockaddr_in loopback(const char *a, uint16_t port_n)
{
    sockaddr_in s{};
    s.sin_family = AF_INET;
    s.sin_port = port_n;
    inet_pton(AF_INET, a, &s.sin_addr);
    return s;
}

int new_listener(uint16_t &port_n);

/* ---- the busy host ---------------------------------------------------------- */

struct busy_host {
    std::unique_ptr<TestHome> home;
    etw_set_cb_fn set_cb = nullptr;
    std::vector<pid_t> children;
    int hold_w = -1; /* closing it lets every idle child exit */
    struct opener {
        int command = -1, port = -1; /* a byte on command: it listens and writes the port */
    } openers[kIdleOpeners];
    int next_opener = 0;
    std::string error;
    poll_figure first_poll;

    bool spawn_idle(int hold_r, const std::vector<int> &keep)
    {
        pid_t pid = fork();
        if (pid < 0)
            return false;
        if (pid == 0) {
            for (int fd = 3; fd < 64 + 4 * kConnectionsPerProcess; fd++) {
                bool kept = fd == hold_r;
                for (int k : keep)
                    kept |= fd == k;
                if (!kept)
                    close(fd);
            }
            char b;
            while (read(hold_r, &b, 1) > 0) {
            }
            _exit(0);
        }
        children.push_back(pid);
        return true;
    }

    /* Idle processes that hold no socket until told to open one. */
    bool spawn_openers()
    {
        for (opener &o : openers) {
            int cmd[2], port[2];
            if (pipe(cmd) != 0 || pipe(port) != 0)
                return false;
            pid_t pid = fork();
            if (pid < 0)
                return false;
            if (pid == 0) {
                /* Only its own pipes: a copy of another's would keep that
                 * one from seeing its end. */
                for (int fd = 3; fd < 256; fd++)
                    if (fd != cmd[0] && fd != port[1])
                        close(fd);
                char b;
                if (read(cmd[0], &b, 1) != 1)
                    _exit(0);
                uint16_t p = 0;
                int l = new_listener(p);
                if (l < 0 || write(port[1], &p, sizeof p) != sizeof p)
                    _exit(1);
                while (read(cmd[0], &b, 1) > 0) {
                }
                _exit(0);
            }
            close(cmd[0]);
            close(port[1]);
            o.command = cmd[1];
            o.port = port[0];
            children.push_back(pid);
        }
        return true;
    }

    bool build()
    {
        rlimit lim{65536, 65536};
        setrlimit(RLIMIT_NOFILE, &lim);
        int hold[2];
        if (pipe(hold) != 0)
            return fail("pipe");
        hold_w = hold[1];
        int l = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in at = loopback("127.10.50.1", 0);
        socklen_t len = sizeof at;
        if (bind(l, (sockaddr *)&at, sizeof at) != 0 || listen(l, 64) != 0 || getsockname(l, (sockaddr *)&at, &len))
            return fail("listener");
        int made = 0;
        for (int p = 0; p < kProcesses; p++) {
            std::vector<int> keep;
            for (int c = 0; c < kConnectionsPerProcess && made < kConnections; c++, made++) {
                int s = socket(AF_INET, SOCK_STREAM, 0);
                if (connect(s, (sockaddr *)&at, sizeof at) != 0)
                    return fail("connect");
                keep.push_back(s);
                keep.push_back(accept(l, nullptr, nullptr));
            }
            if (!spawn_idle(hold[0], keep))
                return fail("fork");
            for (int fd : keep)
                close(fd);
        }
        close(hold[0]);
        close(l);
        if (!spawn_openers())
            return fail("fork");
        return start_source();
    }

    bool start_source()
    {
        home = std::make_unique<TestHome>();
        home->write("config/etw.ini", "[capture]\nsource = netlink\npoll_ms = 10\n");
        void *module = dlopen((home->bin() + "/zel_etw.2.so").c_str(), RTLD_NOW | RTLD_LOCAL);
        set_cb = module ? (etw_set_cb_fn)dlsym(module, "etw_set_cb") : nullptr;
        if (!set_cb)
            return fail(std::string("zel_etw.2.so: ") + dlerror());
        tavbase_test_set_log_level(3);
        tavbase_test_set_log_sink(on_log, nullptr);
        if (set_cb(ETW_EVENT_MASK, on_event) != 0)
            return fail("the netlink source did not start");
        /* The first poll reports every connection of the table. */
        std::unique_lock<std::mutex> lk(g_seen.m);
        if (!g_seen.cv.wait_for(lk, std::chrono::seconds(60), [] { return g_seen.events >= 2 * kConnections; }))
            return fail("the first poll did not report the table");
        first_poll = figure_of(g_seen.last_poll);
        return true;
    }

    bool fail(const std::string &why)
    {
        error = why;
        return false;
    }

    ~busy_host()
    {
        if (set_cb)
            set_cb(ETW_EVENT_MASK, nullptr);
        tavbase_test_set_log_sink(nullptr, nullptr);
        if (hold_w >= 0)
            close(hold_w);
        for (opener &o : openers)
            if (o.command >= 0)
                close(o.command);
        for (pid_t pid : children)
            waitpid(pid, nullptr, 0);
    }

    static busy_host &get()
    {
        static busy_host host;
        static bool built = host.build();
        (void)built;
        return host;
    }
};

/* Waits for the listen event of this port: the poll that found it (its
 * line is logged before its events are delivered); cpu_us -1 on the
 * bound. */
poll_figure poll_that_found(uint16_t port_n)
{
    std::unique_lock<std::mutex> lk(g_seen.m);
    bool seen = g_seen.cv.wait_for(lk, std::chrono::seconds(10), [&] {
        for (uint16_t p : g_seen.listen_ports)
            if (p == port_n)
                return true;
        return false;
    });
    return seen ? figure_of(g_seen.last_poll) : poll_figure{};
}

int new_listener(uint16_t &port_n)
{
    int l = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at = loopback("127.10.50.2", 0);
    socklen_t len = sizeof at;
    if (bind(l, (sockaddr *)&at, sizeof at) != 0 || listen(l, 4) != 0 || getsockname(l, (sockaddr *)&at, &len)) {
        close(l);
        return -1;
    }
    port_n = at.sin_port;
    return l;
}

struct result {
    double cpu_us = -1, tables_us = -1;
    std::string stage;
} g_recent, g_started, g_idle;
double g_walk_us = -1, g_dump_us = -1;

/* Runs one measured poll per iteration; next() makes the new socket and
 * gives its port, done() takes it away again. */
template <typename Next, typename Done>
void measure(benchmark::State &state, result &out, Next next, Done done)
{
    busy_host &host = busy_host::get();
    if (!host.error.empty())
        return state.SkipWithError(host.error.c_str());
    double sum = 0, tables = 0;
    for (auto _ : state) {
        uint16_t port = 0;
        if (!next(port))
            return state.SkipWithError("could not open the socket");
        poll_figure f = poll_that_found(port);
        done();
        if (f.cpu_us < 0)
            return state.SkipWithError("no poll found the new socket");
        state.SetIterationTime(f.cpu_us / 1e6);
        sum += f.cpu_us;
        tables += f.tables_us;
        out.stage = f.stage;
        usleep(30000); /* whatever done() closed is a poll of its own */
    }
    out.cpu_us = sum / (double)state.iterations();
    out.tables_us = tables / (double)state.iterations();
    state.counters["cpu_us"] = out.cpu_us;
    state.counters["tables_us"] = out.tables_us;
    state.SetLabel("owner from " + out.stage);
}

/* This process, which closed the socket of the previous iteration, opens
 * the next (a warm-up iteration makes it a recent owner first). */
void BM_PollFindsTheNewSocketOfARecentOwner(benchmark::State &state)
{
    int l = -1;
    uint16_t warm = 0;
    l = new_listener(warm);
    poll_that_found(warm);
    close(l);
    usleep(30000);
    measure(
        state, g_recent, [&](uint16_t &port) { return (l = new_listener(port)) >= 0; }, [&] { close(l); });
}

/* A process started just before opens the socket. */
void BM_PollFindsTheNewSocketOfANewProcess(benchmark::State &state)
{
    pid_t pid = -1;
    int release = -1;
    measure(
        state, g_started,
        [&](uint16_t &port) {
            int ports[2], hold[2];
            if (pipe(ports) != 0 || pipe(hold) != 0)
                return false;
            pid = fork();
            if (pid == 0) {
                close(ports[0]);
                close(hold[1]);
                close(busy_host::get().hold_w);
                uint16_t p = 0;
                int l = new_listener(p);
                char b;
                if (l < 0 || write(ports[1], &p, sizeof p) != sizeof p || read(hold[0], &b, 1) < 0)
                    _exit(1);
                _exit(0);
            }
            close(ports[1]);
            close(hold[0]);
            release = hold[1];
            bool ok = read(ports[0], &port, sizeof port) == sizeof port;
            close(ports[0]);
            return ok;
        },
        [&] {
            close(release);
            waitpid(pid, nullptr, 0);
        });
}

/* One of the idle processes, which never held a socket, opens one: only a
 * walk of every process finds it. */
void BM_PollFindsTheNewSocketOfAnIdleProcess(benchmark::State &state)
{
    busy_host &host = busy_host::get();
    measure(
        state, g_idle,
        [&](uint16_t &port) {
            if (host.next_opener >= kIdleOpeners)
                return false;
            busy_host::opener &o = host.openers[host.next_opener++];
            char b = 'l';
            return write(o.command, &b, 1) == 1 && read(o.port, &port, sizeof port) == sizeof port;
        },
        [] {});
}

/* The reference: every descriptor of every process read for one inode. */
void BM_ReferenceWalkOfEveryProcessForOneInode(benchmark::State &state)
{
    busy_host &host = busy_host::get();
    if (!host.error.empty())
        return state.SkipWithError(host.error.c_str());
    double sum = 0;
    for (auto _ : state) {
        uint64_t start = thread_cpu_ns();
        unsigned found = 0;
        DIR *proc = opendir("/proc");
        char path[64], link[64];
        while (dirent *p = readdir(proc)) {
            if (p->d_name[0] < '0' || p->d_name[0] > '9')
                continue;
            snprintf(path, sizeof path, "/proc/%.20s/fd", p->d_name);
            DIR *fds = opendir(path);
            if (!fds)
                continue;
            while (dirent *f = readdir(fds)) {
                if (f->d_name[0] == '.')
                    continue;
                snprintf(path, sizeof path, "/proc/%.20s/fd/%.20s", p->d_name, f->d_name);
                ssize_t n = readlink(path, link, sizeof link - 1);
                found += n > 0 && strncmp(link, "socket:[4294967295]", (size_t)n) == 0;
            }
            closedir(fds);
        }
        closedir(proc);
        benchmark::DoNotOptimize(found);
        double us = (double)(thread_cpu_ns() - start) / 1e3;
        state.SetIterationTime(us / 1e6);
        sum += us;
    }
    g_walk_us = sum / (double)state.iterations();
    state.counters["cpu_us"] = g_walk_us;
}

/* The second reference: the four dumps every poll makes (IPv4 and IPv6,
 * connected and listening), nothing else. */
void BM_ReferenceDumpOfTheSocketTables(benchmark::State &state)
{
    busy_host &host = busy_host::get();
    if (!host.error.empty())
        return state.SkipWithError(host.error.c_str());
    int nl = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    const uint32_t connected = (1u << TCP_ESTABLISHED) | (1u << TCP_CLOSE_WAIT) | (1u << TCP_FIN_WAIT1) |
                               (1u << TCP_FIN_WAIT2) | (1u << TCP_CLOSING) | (1u << TCP_LAST_ACK);
    uint32_t seq = 0;
    size_t sockets = 0;
    double sum = 0;
    for (auto _ : state) {
        uint64_t start = thread_cpu_ns();
        sockets = 0;
        for (uint32_t states : {connected, 1u << TCP_LISTEN})
            for (uint8_t family : {AF_INET, AF_INET6}) {
                struct {
                    nlmsghdr nlh;
                    inet_diag_req_v2 req;
                } msg{};
                msg.nlh.nlmsg_len = sizeof msg;
                msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
                msg.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
                msg.nlh.nlmsg_seq = ++seq;
                msg.req.sdiag_family = family;
                msg.req.sdiag_protocol = IPPROTO_TCP;
                msg.req.idiag_states = states;
                sockaddr_nl kernel{};
                kernel.nl_family = AF_NETLINK;
                sendto(nl, &msg, sizeof msg, 0, (sockaddr *)&kernel, sizeof kernel);
                alignas(nlmsghdr) static char buf[65536];
                for (bool done = false; !done;) {
                    ssize_t n = recv(nl, buf, sizeof buf, 0);
                    if (n <= 0)
                        break;
                    size_t len = (size_t)n;
                    for (nlmsghdr *h = (nlmsghdr *)buf; NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
                        if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR)
                            done = true;
                        else
                            sockets++;
                    }
                }
            }
        double us = (double)(thread_cpu_ns() - start) / 1e3;
        state.SetIterationTime(us / 1e6);
        sum += us;
    }
    close(nl);
    g_dump_us = sum / (double)state.iterations();
    state.counters["cpu_us"] = g_dump_us;
    state.counters["sockets"] = (double)sockets;
}

BENCHMARK(BM_PollFindsTheNewSocketOfARecentOwner)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PollFindsTheNewSocketOfANewProcess)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PollFindsTheNewSocketOfAnIdleProcess)
    ->UseManualTime()
    ->Iterations(kIdleOpeners)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReferenceWalkOfEveryProcessForOneInode)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReferenceDumpOfTheSocketTables)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    busy_host &host = busy_host::get();
    if (host.error.empty()) {
        printf("\n%d idle processes, %d connections; the first poll (the whole table): %.0f us of CPU\n  %s\n",
               kProcesses, kConnections, host.first_poll.cpu_us, host.first_poll.line.c_str());
        printf("a poll that finds one new socket, us of CPU (bound 10000):\n");
        for (const auto &[what, r] : {std::pair<const char *, const result &>{"recent owner", g_recent},
                                      {"new process", g_started},
                                      {"idle process", g_idle}})
            printf("  %-13s %7.0f, of which the tables %.0f and the rest %.0f (owner from %s; the old walk of "
                   "every process alone costs %.1fx the whole poll)%s\n",
                   what, r.cpu_us, r.tables_us, r.cpu_us - r.tables_us, r.stage.c_str(), g_walk_us / r.cpu_us,
                   r.cpu_us <= 10000 ? "" : "  over the bound");
        printf("references: walk of every /proc/PID/fd %.0f us, dump of the socket tables %.0f us\n", g_walk_us,
               g_dump_us);
    }
    benchmark::Shutdown();
    return 0;
}
