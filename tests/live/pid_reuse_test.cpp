/*
 * pid_reuse_test.cpp - a connection is reported with the process that made
 * it, even when its pid belongs to another process by the time the module
 * asks who made it (eBPF source, eBPF process feed):
 *   - a process makes 1,000 connections and ends, and the next process is
 *     made with the same pid at once (clone3 with set_tid): every report
 *     names its own maker, by path, command line and start time, the
 *     second process's connections as well as the first's;
 *   - a storm of short processes that take each other's pids over and
 *     over while they connect: no report names a process that did not make
 *     the connection (checked by start time).
 *
 * The connecting processes are this program run again with
 * CLT_TEST_CONNECT in its environment: a constructor makes the connections
 * before main, writes the process's start time to descriptor 3 and ends.
 * Each connection comes from a source address of its own, so that the
 * module's repeat suppression keeps every one.  The agent and the
 * processes run in a network namespace of the test's own.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/live/live_support.h"
#include "tests/support/agent_process.h"
#include "tests/support/ipc_client.h"

extern char **environ;

namespace {

constexpr const char *kConnSpool = "var/spool/upload2mgr/3.jsonl";
constexpr const char *kServer = "127.12.255.1";
constexpr int kPerSourceNet = 200; /* source addresses per third octet */

/* The start time of this process in clock ticks (/proc/self/stat field 22). */
unsigned long long own_start_ticks()
{
    char buf[1024];
    int fd = open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
    ssize_t n = fd >= 0 ? read(fd, buf, sizeof buf - 1) : -1;
    if (fd >= 0)
        close(fd);
    if (n <= 0)
        return 0;
    buf[n] = '\0';
    const char *p = strrchr(buf, ')');
    for (int field = 2; p && field < 22; field++)
        p = strchr(p + 1, ' ');
    return p ? strtoull(p + 1, nullptr, 10) : 0;
}

/* The source address of connection `index`: 127.12.(index / 200).(1 + index % 200). */
uint32_t source_of(unsigned index)
{
    return htonl(0x7f0c0000u | (index / kPerSourceNet) << 8 | (1 + index % kPerSourceNet));
}

/* The IPv6 variant: kServer6 on the namespace's loopback, and the
 * sources fd00:12::1:N (N < 65536) from a local route over the whole prefix (bound
 * with IPV6_FREEBIND, as no address of them is on the interface). */
constexpr const char *kServer6 = "fd00:12::1";

sockaddr_in6 source6_of(unsigned index)
{
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    inet_pton(AF_INET6, "fd00:12::1:0", &a.sin6_addr);
    a.sin6_addr.s6_addr[14] = (uint8_t)(index >> 8);
    a.sin6_addr.s6_addr[15] = (uint8_t)index;
    return a;
}

/* One connection from source `index` to the server's PORT; false when it
 * could not be made. */
bool connect_once(bool ipv6, unsigned index, unsigned port)
{
    int s = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage src{}, dst{};
    socklen_t len;
    if (ipv6) {
        int on = 1;
        if (s >= 0)
            setsockopt(s, IPPROTO_IPV6, IPV6_FREEBIND, &on, sizeof on);
        *reinterpret_cast<sockaddr_in6 *>(&src) = source6_of(index);
        auto *d = reinterpret_cast<sockaddr_in6 *>(&dst);
        d->sin6_family = AF_INET6;
        d->sin6_port = htons((uint16_t)port);
        inet_pton(AF_INET6, kServer6, &d->sin6_addr);
        len = sizeof(sockaddr_in6);
    } else {
        auto *from = reinterpret_cast<sockaddr_in *>(&src), *to = reinterpret_cast<sockaddr_in *>(&dst);
        from->sin_family = to->sin_family = AF_INET;
        from->sin_addr.s_addr = source_of(index);
        to->sin_port = htons((uint16_t)port);
        inet_pton(AF_INET, kServer, &to->sin_addr);
        len = sizeof(sockaddr_in);
    }
    bool made = s >= 0 && bind(s, reinterpret_cast<sockaddr *>(&src), len) == 0 &&
                connect(s, reinterpret_cast<sockaddr *>(&dst), len) == 0;
    if (s >= 0)
        close(s);
    return made;
}

/* CLT_TEST_CONNECT = "COUNT PORT FIRST [6]": COUNT connections to
 * kServer:PORT (kServer6 with 6), from the source addresses FIRST,
 * FIRST + 1, ... (source_of, source6_of). */
__attribute__((constructor)) void connect_and_end()
{
    const char *plan = getenv("CLT_TEST_CONNECT");
    if (!plan)
        return;
    unsigned count = 0, port = 0, first = 0, family = 4;
    if (sscanf(plan, "%u %u %u %u", &count, &port, &first, &family) < 3)
        _exit(90);
    int failed = 0;
    for (unsigned i = 0; i < count; i++)
        failed += !connect_once(family == 6, first + i, port);
    unsigned long long start = own_start_ticks();
    if (write(3, &start, sizeof start) != (ssize_t)sizeof start)
        _exit(91);
    _exit(failed ? 92 : 0);
}

/* The kernel's clone3 arguments (include/uapi/linux/sched.h, version 2). */
struct clone3_args {
    uint64_t flags, pidfd, child_tid, parent_tid, exit_signal, stack, stack_size, tls, set_tid, set_tid_size,
        cgroup;
};

/* A connecting process to be started: this program (or a copy of it) with
 * its own command line and CLT_TEST_CONNECT. */
struct connector {
    std::string path;
    std::vector<std::string> args; /* after argv[0], the path */
    std::string plan;
    pid_t pid = -1;
    int start_fd = -1; /* where it writes its start time */

    /* Starts it as pid `want` (0: any); false when the pid is taken or the
     * process cannot be made. */
    bool start(pid_t want)
    {
        int p[2];
        if (pipe2(p, O_CLOEXEC) != 0)
            return false;
        std::vector<std::string> env_text{"CLT_TEST_CONNECT=" + plan};
        for (char **e = environ; *e; e++)
            if (strncmp(*e, "CLT_TEST_CONNECT=", 17) != 0)
                env_text.push_back(*e);
        std::vector<char *> argv{const_cast<char *>(path.c_str())}, envp;
        for (std::string &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        for (std::string &e : env_text)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        pid_t tid = want;
        clone3_args ca{};
        ca.exit_signal = SIGCHLD;
        if (want > 0) {
            ca.set_tid = (uint64_t)(uintptr_t)&tid;
            ca.set_tid_size = 1;
        }
        long r = syscall(SYS_clone3, &ca, sizeof ca);
        if (r == 0) {
            /* Only system calls between clone and exec: the parent has threads. */
            if (dup2(p[1], 3) != 3)
                _exit(93);
            execve(path.c_str(), argv.data(), envp.data());
            _exit(94);
        }
        close(p[1]);
        if (r < 0) {
            close(p[0]);
            return false;
        }
        pid = (pid_t)r;
        start_fd = p[0];
        return true;
    }

    /* Waits for it to end and be reaped; its start time, 0 on failure. */
    unsigned long long finish(int &status)
    {
        unsigned long long start = 0;
        pollfd pf{start_fd, POLLIN, 0};
        if (poll(&pf, 1, 60000) != 1 || read(start_fd, &start, sizeof start) != (ssize_t)sizeof start)
            start = 0;
        close(start_fd);
        start_fd = -1;
        status = -1;
        for (int i = 0; i < 6000 && waitpid(pid, &status, WNOHANG) == 0; i++)
            usleep(10000);
        if (status == -1) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
        return start;
    }

    std::string command_line() const
    {
        std::string text = path;
        for (const std::string &a : args)
            text += " " + a;
        return text;
    }
};

std::string self_path()
{
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/self/exe", ec).string();
}

/* A pid that no process or thread holds now, from the upper half of the
 * pid range (the kernel hands out low ones first after a wrap), and none
 * of `taken`. */
pid_t free_pid(std::mt19937 &rng, const std::vector<pid_t> &taken = {})
{
    unsigned pid_max = 32768;
    std::ifstream("/proc/sys/kernel/pid_max") >> pid_max;
    std::uniform_int_distribution<unsigned> pick(pid_max / 2, pid_max - 1);
    for (int i = 0; i < 1000; i++) {
        pid_t p = (pid_t)pick(rng);
        if (access(("/proc/" + std::to_string(p)).c_str(), F_OK) != 0 &&
            std::find(taken.begin(), taken.end(), p) == taken.end())
            return p;
    }
    return -1;
}

std::string dotted(uint32_t addr)
{
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &addr, text, sizeof text);
    return text;
}

class PidReuse : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!kernel_loads_bpf())
            GTEST_SKIP() << "this kernel loads no BPF program at all";
        if (!ns_.ok())
            GTEST_SKIP() << "no network namespace of the test's own: " << ns_.why();
        agent_.home().write("config/host_state.ini",
                            "[host_state]\nhost_ip = 192.0.2.10\nip_list = 192.0.2.10\n");
        /* Accepts found in the accepting process (this one), so that a
         * process not found is one of the connecting processes. */
        agent_.home().write("config/etw.ini", "[capture]\nsource = ebpf\nnetns = own\naccept_owner = syscall\n");
        agent_.home().write("config/cap_process.ini", "[cap_process]\nfeed = ebpf\n");
        ASSERT_TRUE(agent_.start()) << agent_.output();
        ASSERT_TRUE(poll_until([&] { return agent_.output().find("etw: capture source ebpf runs") != std::string::npos; },
                               30000))
            << agent_.output() << agent_.module_log();
        for (int i = 0; i < kPorts; i++) {
            listeners_[i] = bound_socket(SOCK_STREAM, kServer, 0);
            ASSERT_GE(listeners_[i], 0);
            ASSERT_EQ(listen(listeners_[i], 4096), 0);
            ports_[i] = local_port(listeners_[i]);
        }
        server_ = std::thread([this] { serve(listeners_, kPorts); });
    }

    void TearDown() override
    {
        stop_.store(true);
        if (server_.joinable())
            server_.join();
        if (server6_.joinable())
            server6_.join();
        for (int fd : listeners_)
            if (fd >= 0)
                close(fd);
        for (int fd : listeners6_)
            if (fd >= 0)
                close(fd);
    }

    /* Accepts and closes whatever comes on the N listeners, until the test
     * ends: the accepted sides are records the worker handles too. */
    void serve(const int *listeners, int n)
    {
        while (!stop_.load()) {
            pollfd p[kPorts];
            for (int i = 0; i < n; i++)
                p[i] = {listeners[i], POLLIN, 0};
            if (poll(p, n, 50) <= 0)
                continue;
            for (int i = 0; i < n; i++)
                if (p[i].revents & POLLIN) {
                    int c = accept4(listeners[i], nullptr, nullptr, SOCK_CLOEXEC);
                    if (c >= 0)
                        close(c);
                }
        }
    }

    /* Outbound reports to server:port. */
    std::vector<report> outbound_to(uint16_t port, const char *server = kServer)
    {
        std::vector<report> out;
        for (const report &r : read_reports(agent_.home().path(kConnSpool)))
            if (r.event_id == "NETWORK_CONNECTION" && r.dst_ip == server && r.dst_port == port)
                out.push_back(r);
        return out;
    }

    /* Two listeners on kServer6 in this namespace, served like the IPv4
     * ones. */
    void listen6(uint16_t ports[2])
    {
        std::string add = "ip -6 addr add " + std::string(kServer6) +
                          "/128 dev lo nodad && ip -6 route add local fd00:12::/64 dev lo";
        ASSERT_EQ(system(add.c_str()), 0) << add;
        for (int i = 0; i < 2; i++) {
            int s = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            inet_pton(AF_INET6, kServer6, &a.sin6_addr);
            socklen_t len = sizeof a;
            ASSERT_GE(s, 0);
            listeners6_[i] = s;
            ASSERT_EQ(bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a), 0) << strerror(errno);
            ASSERT_EQ(listen(s, 4096), 0);
            ASSERT_EQ(getsockname(s, reinterpret_cast<sockaddr *>(&a), &len), 0);
            ports[i] = ntohs(a.sin6_port);
        }
        server6_ = std::thread([this] { serve(listeners6_, 2); });
    }

    /* A process connects kEach times, ends and is reaped; a second one is
     * made with its pid at once and connects kEach times too: each
     * connection must be reported with the process that made it. */
    void reuse_at_once(bool ipv6);

    private_netns ns_; /* before the agent: its process is forked into it */
    AgentProcess agent_;
    /* The module reports at most 1,024 connections to one destination in
     * two hours: a test that makes more spreads them over these ports. */
    static constexpr int kPorts = 8;
    int listeners_[kPorts] = {-1, -1, -1, -1, -1, -1, -1, -1};
    int listeners6_[2] = {-1, -1};
    uint16_t ports_[kPorts] = {};
    std::atomic<bool> stop_{false};
    std::thread server_, server6_;
};

std::string guid_of(pid_t pid, unsigned long long start_ticks)
{
    return std::to_string(start_ticks << 22 | (unsigned long long)pid);
}

void counters_note(int right, int wrong, int unknown, size_t connections, int processes, int failed,
                   long long not_found)
{
    printf("[ figure   ] storm: %d processes on reused pids (%d could not run), %zu connections: %d reports "
           "named their own process, %d another, %d of failed runs; %lld processes not found\n",
           processes, failed, connections, right, wrong, unknown, not_found);
}

void PidReuse::reuse_at_once(bool ipv6)
{
    constexpr int kEach = 1000;
    uint16_t ports[2] = {ports_[0], ports_[1]};
    const char *server = ipv6 ? kServer6 : kServer;
    const std::string family = ipv6 ? " 6" : "";
    if (ipv6)
        listen6(ports);
    if (HasFatalFailure())
        return;
    std::mt19937 rng(std::random_device{}());
    /* The second one runs a copy of this program: another path. */
    std::string copy = agent_.home().path("connector-copy");
    std::filesystem::copy_file(self_path(), copy);
    chmod(copy.c_str(), 0755);
    connector first{self_path(), {"connector-first"}, std::to_string(kEach) + " " + std::to_string(ports[0]) + " 0" + family};
    connector second{copy, {"connector-second", "--twice"},
                     std::to_string(kEach) + " " + std::to_string(ports[1]) + " 0" + family};

    pid_t pid = -1;
    for (int i = 0; i < 100 && pid < 0; i++) {
        pid_t want = free_pid(rng);
        if (want > 0 && first.start(want))
            pid = want;
    }
    ASSERT_GT(pid, 0) << "no free pid could be taken with clone3: " << strerror(errno);
    int status = 0;
    unsigned long long first_start = first.finish(status);
    /* Reaped: the pid is free, and goes to the second process at once. */
    ASSERT_TRUE(second.start(pid)) << "clone3 with set_tid " << pid << ": " << strerror(errno);
    EXPECT_EQ(status, 0) << "the first process's connections failed";
    unsigned long long second_start = second.finish(status);
    EXPECT_EQ(status, 0) << "the second process's connections failed";
    ASSERT_NE(first_start, 0u);
    ASSERT_NE(second_start, 0u);

    EXPECT_TRUE(poll_until(
        [&] { return outbound_to(ports[0], server).size() >= (size_t)kEach && outbound_to(ports[1], server).size() >= (size_t)kEach; },
        60000))
        << "reports: " << outbound_to(ports[0], server).size() << " and " << outbound_to(ports[1], server).size();
    const connector *makers[2] = {&first, &second};
    const unsigned long long starts[2] = {first_start, second_start};
    int own[2] = {0, 0};
    for (int i = 0; i < 2; i++) {
        for (const report &r : outbound_to(ports[i], server)) {
            bool right = r.process_id == pid && r.process_path == makers[i]->path &&
                         r.process_cmd_line == makers[i]->command_line() && r.process_guid == guid_of(pid, starts[i]);
            own[i] += right;
            EXPECT_TRUE(right) << "a connection of the " << (i ? "second" : "first") << " process reported as "
                               << r.process_path << " [" << r.process_cmd_line << "] guid " << r.process_guid;
        }
    }
    EXPECT_EQ(own[0], kEach);
    EXPECT_EQ(own[1], kEach);
    printf("[ figure   ] %s: pid %d reused at 0 ms: %d/%d connections of the first process and %d/%d of the second "
           "reported with their own process\n",
           ipv6 ? "IPv6" : "IPv4", (int)pid, own[0], kEach, own[1], kEach);
}

TEST_F(PidReuse, ProcessMadeWithTheEndedOnesPidAtOnceKeepsApartFromIt) { reuse_at_once(false); }

/* IPv6 records reach no handler: the hand-over goes through the capture
 * module's etw_dispatched6, which the module's IPv6 drain calls. */
TEST_F(PidReuse, IPv6ProcessMadeWithTheEndedOnesPidAtOnceKeepsApartFromIt) { reuse_at_once(true); }


/* A storm: 12 loops each start short connecting processes one after the
 * other on a few pids of their own (clone3 with set_tid), so every pid
 * passes from process to process dozens of times while the reports of its
 * earlier holders are still on their way.  Each process has a command
 * line of its own and connects from source addresses of its own; a report
 * must name the process whose source address it carries, by pid, start
 * time and command line, or none. */
TEST_F(PidReuse, StormOfReusedPidsNamesNoProcessThatDidNotConnect)
{
    constexpr int kLoops = 12, kPidsPerLoop = 1, kRounds = 60, kEach = 8;
    std::mt19937 rng(std::random_device{}());
    std::vector<pid_t> pool;
    for (int i = 0; i < kLoops * kPidsPerLoop; i++) {
        pid_t p = free_pid(rng, pool);
        ASSERT_GT(p, 0);
        pool.push_back(p);
    }
    struct made {
        pid_t pid;
        unsigned long long start;
        std::string cmd_line;
    };
    std::mutex lock;
    std::map<std::string, made> by_source; /* source address -> its process */
    std::atomic<int> reused_pids_taken{0}, failed{0};
    std::vector<std::thread> loops;
    for (int l = 0; l < kLoops; l++)
        loops.emplace_back([&, l] {
            for (int round = 0; round < kRounds; round++) {
                const unsigned instance = (unsigned)(l * kRounds + round);
                const pid_t want = pool[(size_t)(l * kPidsPerLoop + round % kPidsPerLoop)];
                connector c{self_path(), {"storm-" + std::to_string(instance)},
                            std::to_string(kEach) + " " + std::to_string(ports_[instance % kPorts]) + " " +
                                std::to_string(instance * kEach)};
                if (!c.start(want)) {
                    failed++; /* the pid was taken meanwhile by someone else */
                    continue;
                }
                reused_pids_taken++;
                int status = 0;
                unsigned long long start = c.finish(status);
                if (status != 0 || start == 0) {
                    failed++;
                    continue;
                }
                std::lock_guard<std::mutex> g(lock);
                for (unsigned i = 0; i < (unsigned)kEach; i++)
                    by_source[dotted(source_of(instance * kEach + i))] = made{want, start, c.command_line()};
            }
        });
    for (std::thread &t : loops)
        t.join();
    const size_t connections = by_source.size();
    ASSERT_GT(connections, 0u);
    auto all_outbound = [&] {
        std::vector<report> out;
        for (uint16_t port : ports_)
            for (report &r : outbound_to(port))
                out.push_back(std::move(r));
        return out;
    };
    /* Every connection is a report or a process that could not be found. */
    auto not_found = [&] {
        std::istringstream in(agent_.ctl({"stats"}).output);
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("get_proc_info_err: ", 0) == 0)
                return std::stoll(line.substr(19));
        return 0ll;
    };
    poll_until([&] { return (long long)all_outbound().size() + not_found() >= (long long)connections; }, 60000);
    int right = 0, wrong = 0, unknown = 0;
    for (const report &r : all_outbound()) {
        auto it = by_source.find(r.src_ip);
        if (it == by_source.end()) {
            unknown++; /* a process whose run failed */
            continue;
        }
        const made &m = it->second;
        bool own = r.process_id == m.pid && r.process_guid == guid_of(m.pid, m.start) &&
                   r.process_cmd_line == m.cmd_line;
        right += own;
        wrong += !own;
        if (!own && wrong <= 5)
            ADD_FAILURE() << r.src_ip << " was " << m.cmd_line << " (pid " << m.pid << ", start " << m.start
                          << "), reported as pid " << r.process_id << " guid " << r.process_guid << " ["
                          << r.process_cmd_line << "]";
    }
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(right + unknown + not_found(), (long long)connections);
    counters_note(right, wrong, unknown, connections, reused_pids_taken.load(), failed.load(), not_found());
}

} // namespace
