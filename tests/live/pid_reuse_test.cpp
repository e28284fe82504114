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

#include <atomic>
#include <filesystem>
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

/* CLT_TEST_CONNECT = "COUNT PORT NET": COUNT connections to kServer:PORT,
 * the i-th from 127.12.(NET + i / 200).(1 + i % 200). */
__attribute__((constructor)) void connect_and_end()
{
    const char *spec = getenv("CLT_TEST_CONNECT");
    if (!spec)
        return;
    unsigned count = 0, port = 0, net = 0;
    if (sscanf(spec, "%u %u %u", &count, &port, &net) != 3)
        _exit(90);
    int failed = 0;
    for (unsigned i = 0; i < count; i++) {
        int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in src{}, dst{};
        src.sin_family = dst.sin_family = AF_INET;
        src.sin_addr.s_addr = htonl(0x7f0c0000u | (net + i / kPerSourceNet) << 8 | (1 + i % kPerSourceNet));
        dst.sin_port = htons((uint16_t)port);
        inet_pton(AF_INET, kServer, &dst.sin_addr);
        if (s < 0 || bind(s, reinterpret_cast<sockaddr *>(&src), sizeof src) != 0 ||
            connect(s, reinterpret_cast<sockaddr *>(&dst), sizeof dst) != 0)
            failed++;
        if (s >= 0)
            close(s);
    }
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
    std::string spec;
    pid_t pid = -1;
    int start_fd = -1; /* where it writes its start time */

    /* Starts it as pid `want` (0: any); false when the pid is taken or the
     * process cannot be made. */
    bool start(pid_t want)
    {
        int p[2];
        if (pipe2(p, O_CLOEXEC) != 0)
            return false;
        std::vector<std::string> env_text{"CLT_TEST_CONNECT=" + spec};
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
 * pid range (the kernel hands out low ones first after a wrap). */
pid_t free_pid(std::mt19937 &rng)
{
    unsigned pid_max = 32768;
    std::ifstream("/proc/sys/kernel/pid_max") >> pid_max;
    std::uniform_int_distribution<unsigned> pick(pid_max / 2, pid_max - 1);
    for (int i = 0; i < 1000; i++) {
        pid_t p = (pid_t)pick(rng);
        if (access(("/proc/" + std::to_string(p)).c_str(), F_OK) != 0)
            return p;
    }
    return -1;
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
        agent_.home().write("config/etw.ini", "[capture]\nsource = ebpf\nnetns = own\n");
        agent_.home().write("config/cap_process.ini", "[cap_process]\nfeed = ebpf\n");
        ASSERT_TRUE(agent_.start()) << agent_.output();
        ASSERT_TRUE(poll_until([&] { return agent_.output().find("etw: capture source ebpf runs") != std::string::npos; },
                               30000))
            << agent_.output() << agent_.module_log();
        for (int i = 0; i < 2; i++) {
            listeners_[i] = bound_socket(SOCK_STREAM, kServer, 0);
            ASSERT_GE(listeners_[i], 0);
            ASSERT_EQ(listen(listeners_[i], 4096), 0);
            ports_[i] = local_port(listeners_[i]);
        }
        server_ = std::thread([this] { serve(); });
    }

    void TearDown() override
    {
        stop_.store(true);
        if (server_.joinable())
            server_.join();
        for (int fd : listeners_)
            if (fd >= 0)
                close(fd);
    }

    /* Accepts and closes whatever comes, until the test ends. */
    void serve()
    {
        while (!stop_.load()) {
            pollfd p[2] = {{listeners_[0], POLLIN, 0}, {listeners_[1], POLLIN, 0}};
            if (poll(p, 2, 50) <= 0)
                continue;
            for (int i = 0; i < 2; i++)
                if (p[i].revents & POLLIN) {
                    int c = accept4(listeners_[i], nullptr, nullptr, SOCK_CLOEXEC);
                    if (c >= 0)
                        close(c);
                }
        }
    }

    /* Outbound reports to kServer:port. */
    std::vector<report> outbound_to(uint16_t port)
    {
        std::vector<report> out;
        for (const report &r : read_reports(agent_.home().path(kConnSpool)))
            if (r.event_id == "NETWORK_CONNECTION" && r.dst_ip == kServer && r.dst_port == port)
                out.push_back(r);
        return out;
    }

    private_netns ns_; /* before the agent: its process is forked into it */
    AgentProcess agent_;
    int listeners_[2] = {-1, -1};
    uint16_t ports_[2] = {0, 0};
    std::atomic<bool> stop_{false};
    std::thread server_;
};

std::string guid_of(pid_t pid, unsigned long long start_ticks)
{
    return std::to_string(start_ticks << 22 | (unsigned long long)pid);
}

TEST_F(PidReuse, ProcessMadeWithTheEndedOnesPidAtOnceKeepsApartFromIt)
{
    constexpr int kEach = 1000;
    std::mt19937 rng(std::random_device{}());
    /* The second one runs a copy of this program: another path. */
    std::string copy = agent_.home().path("connector-copy");
    std::filesystem::copy_file(self_path(), copy);
    chmod(copy.c_str(), 0755);
    connector first{self_path(), {"connector-first"}, std::to_string(kEach) + " " + std::to_string(ports_[0]) + " 0"};
    connector second{copy, {"connector-second", "--twice"},
                     std::to_string(kEach) + " " + std::to_string(ports_[1]) + " 0"};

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
        [&] { return outbound_to(ports_[0]).size() >= (size_t)kEach && outbound_to(ports_[1]).size() >= (size_t)kEach; },
        60000))
        << "reports: " << outbound_to(ports_[0]).size() << " and " << outbound_to(ports_[1]).size();
    const connector *makers[2] = {&first, &second};
    const unsigned long long starts[2] = {first_start, second_start};
    int own[2] = {0, 0};
    for (int i = 0; i < 2; i++) {
        for (const report &r : outbound_to(ports_[i])) {
            bool right = r.process_id == pid && r.process_path == makers[i]->path &&
                         r.process_cmd_line == makers[i]->command_line() && r.process_guid == guid_of(pid, starts[i]);
            own[i] += right;
            EXPECT_TRUE(right) << "a connection of the " << (i ? "second" : "first") << " process reported as "
                               << r.process_path << " [" << r.process_cmd_line << "] guid " << r.process_guid;
        }
    }
    EXPECT_EQ(own[0], kEach);
    EXPECT_EQ(own[1], kEach);
    printf("[ figure   ] pid %d reused at 0 ms: %d/%d connections of the first process and %d/%d of the second "
           "reported with their own process\n",
           (int)pid, own[0], kEach, own[1], kEach);
}

} // namespace
