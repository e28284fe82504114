/*
 * capture_live_test.cpp - the staged agent capturing this host with its
 * live sources, counted through its statistics ("clt_hdl stats" for the
 * module, "etw_hdl stats" for the capture module):
 *   - the shipped configuration (source = auto) runs the eBPF source here
 *     and says so on the agent's output;
 *   - ten thousand short-lived loopback connections by a child process are
 *     each counted once outbound and once accepted, with nothing lost to
 *     the module's full ring, and every report names its process: the
 *     child for the outbound side, the server for the accepted side;
 *   - a dual-stack server on [::] and the IPv4 clients it accepts are
 *     reported as IPv4, by either live source;
 *   - who an accepted connection names by each way of finding out where
 *     trampolines are refused (accept_owner): the listener way names the
 *     process that listened while it alone holds the socket, its threads
 *     waiting in accept() included, and no process otherwise; the
 *     system-call way names the accepting process.
 *
 * Each test runs the agent and its processes in a network namespace of
 * its own, and the eBPF program watches only that namespace (netns = own),
 * so the counts are exact whatever else runs on the host.  The processes
 * stay alive until their reports are checked.  The eBPF tests skip only
 * where the kernel loads no BPF program at all.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <thread>
#include <vector>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/live/live_support.h"
#include "tests/support/agent_process.h"
#include "tests/support/ipc_client.h"

namespace {

constexpr const char *kConnSpool = "var/spool/upload2mgr/3.jsonl";

using counters = std::map<std::string, long long>;

/* "key: value" lines with a number as value. */
counters parse_counters(const std::string &text)
{
    counters out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        size_t at = line.find(": ");
        if (at == std::string::npos || at + 2 >= line.size() || !isdigit((unsigned char)line[at + 2]))
            continue;
        out[line.substr(0, at)] = std::stoll(line.substr(at + 2));
    }
    return out;
}

std::string exe_path(pid_t pid)
{
    char buf[4096];
    ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

sockaddr_in ipv4(const std::string &a, uint16_t port)
{
    sockaddr_in s{};
    s.sin_family = AF_INET;
    s.sin_port = htons(port);
    inet_pton(AF_INET, a.c_str(), &s.sin_addr);
    return s;
}

/* In a child: one byte each way on a connected socket. */
bool exchange(int s, bool first)
{
    char b = 'x';
    if (first)
        return write(s, &b, 1) == 1 && read(s, &b, 1) == 1;
    return read(s, &b, 1) == 1 && write(s, &b, 1) == 1;
}

class CaptureLive : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!ns_.ok())
            GTEST_SKIP() << "no network namespace of the test's own: " << ns_.why();
        /* A namespace of our own has no address but loopback to take the
         * host header from. */
        agent_.home().write("config/host_state.ini",
                            "[host_state]\nhost_ip = 192.0.2.10\nip_list = 192.0.2.10\n");
    }

    /* Starts the agent with this etw.ini body (none: the shipped one). */
    void start(const std::string &etw_ini)
    {
        if (!etw_ini.empty())
            agent_.home().write("config/etw.ini", "[capture]\n" + etw_ini);
        ASSERT_TRUE(agent_.start()) << agent_.output();
        ASSERT_TRUE(poll_until([&] { return agent_.output().find("etw: capture source ") != std::string::npos; },
                               30000))
            << agent_.output() << agent_.module_log();
    }

    counters module_stats() { return parse_counters(agent_.ctl({"stats"}).output); }
    std::string capture_reply() { return ipc_ask(agent_.home().path("var/run/ipc.sock"), "etw_hdl stats"); }
    counters capture_stats() { return parse_counters(capture_reply()); }
    std::vector<report> reports() { return read_reports(agent_.home().path(kConnSpool)); }

    /* Waits until the module has taken everything offered and the reports
     * stop growing. */
    void wait_until_settled(long long delivered)
    {
        long long last = -1;
        bool settled = poll_until(
            [&] {
                counters m = module_stats();
                long long done = m["upload_count"] + m["upload_merge"];
                bool same = done == last && capture_stats()["delivered"] >= delivered;
                last = done;
                return same;
            },
            120000);
        EXPECT_TRUE(settled) << capture_reply();
    }

    private_netns ns_; /* before the agent: its process is forked into it */
    AgentProcess agent_;
};

TEST_F(CaptureLive, ShippedConfigurationRunsTheEbpfSourceAndSaysSo)
{
    if (!kernel_loads_bpf())
        GTEST_SKIP() << "this kernel loads no BPF program at all";
    start("");
    EXPECT_NE(agent_.output().find("etw: capture source auto: ebpf runs, watching every network namespace with "),
              std::string::npos)
        << agent_.output();
    std::string reply = capture_reply();
    EXPECT_NE(reply.find("source: ebpf\n"), std::string::npos) << reply;
    EXPECT_NE(reply.find("backpressure: on, paced by a handler in "), std::string::npos) << reply;
}

/* connect, one byte each way, close: ten thousand times, from 20 source
 * addresses (the module reports one outbound connection per source and
 * destination), to one server that accepts them all. */
TEST_F(CaptureLive, TenThousandShortConnectionsAreEachCountedOnceAndNamed)
{
    if (!kernel_loads_bpf())
        GTEST_SKIP() << "this kernel loads no BPF program at all";
    constexpr int kConnections = 10000, kSources = 20;
    start("source = ebpf\nnetns = own\n");
    counters before = module_stats();

    forked_child server;
    ASSERT_TRUE(server.start([](int up, int) {
        int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in at = ipv4("127.10.20.1", 0);
        if (bind(l, reinterpret_cast<sockaddr *>(&at), sizeof at) != 0 || listen(l, 1024) != 0)
            _exit(5);
        socklen_t len = sizeof at;
        getsockname(l, reinterpret_cast<sockaddr *>(&at), &len);
        child_report(up, ntohs(at.sin_port));
        for (int i = 0; i < kConnections; i++) {
            int c = accept(l, nullptr, nullptr);
            if (c < 0 || !exchange(c, false))
                _exit(6);
            close(c);
        }
    }));
    uint32_t port = 0;
    ASSERT_TRUE(server.next(port));

    forked_child client;
    ASSERT_TRUE(client.start([port](int up, int) {
        char from[32];
        for (int i = 0; i < kConnections; i++) {
            snprintf(from, sizeof from, "127.10.21.%d", 1 + i % kSources);
            int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in src = ipv4(from, 0), dst = ipv4("127.10.20.1", (uint16_t)port);
            if (bind(s, reinterpret_cast<sockaddr *>(&src), sizeof src) != 0 ||
                connect(s, reinterpret_cast<sockaddr *>(&dst), sizeof dst) != 0 || !exchange(s, true))
                _exit(7);
            close(s);
        }
        child_report(up, kConnections);
    }));
    uint32_t done = 0;
    ASSERT_TRUE(client.next(done, 120000)) << "the client did not finish its connections";

    const long long n = kConnections;
    bool counted = poll_until(
        [&] {
            counters m = module_stats();
            return m["tcp_cnt_cap"] - before["tcp_cnt_cap"] >= n && m["tcp_act_cap"] - before["tcp_act_cap"] >= n;
        },
        60000);
    wait_until_settled(2 * n + 1);
    counters m = module_stats(), c = capture_stats();
    EXPECT_TRUE(counted);
    EXPECT_EQ(m["tcp_cnt_cap"] - before["tcp_cnt_cap"], n);
    EXPECT_EQ(m["tcp_act_cap"] - before["tcp_act_cap"], n);
    EXPECT_EQ(m["tcp_lis_cap"] - before["tcp_lis_cap"], 1);
    EXPECT_EQ(m["ring_full"], 0);
    EXPECT_EQ(c["outbound"], n);
    EXPECT_EQ(c["accepted"], n);
    EXPECT_EQ(c["lost_own_buffer"], 0);
    EXPECT_EQ(c["lost_ring_full"], 0);
    EXPECT_EQ(c["offered_again"], 0) << "the pacing let the module's ring overflow";

    const std::string path = exe_path(getpid());
    std::map<std::string, int> outbound_by_source;
    long long inbound = 0, wrong = 0;
    for (const report &r : reports()) {
        if (r.event_id == "NETWORK_CONNECTION" && r.dst_ip == "127.10.20.1" && r.dst_port == (long long)port) {
            outbound_by_source[r.src_ip]++;
            wrong += r.process_id != client.pid || r.process_path != path;
        } else if (r.event_id == "NETWORK_CONNECTION" && r.src_ip == "127.10.20.1") {
            inbound++;
            wrong += r.process_id != server.pid || r.process_path != path || r.src_port != (long long)port;
        } else if (r.event_id == "LISTENING" && r.src_ip == "127.10.20.1") {
            wrong += r.process_id != server.pid;
        }
    }
    EXPECT_EQ(wrong, 0) << "reports naming the wrong process";
    EXPECT_EQ(outbound_by_source.size(), (size_t)kSources);
    for (const auto &[source, count] : outbound_by_source)
        EXPECT_EQ(count, 1) << source;
    /* Every accepted connection has a destination port of its own, so it
     * is a report unless the kernel reused a client port. */
    EXPECT_GE(inbound + m["upload_merge"], n);
    printf("[ figure   ] %lld connections: %lld outbound and %lld accepted counted, %lld accepted reports "
           "(%lld merged, %lld of a process not found), %lld events held back for room, ring_full %lld\n",
           n, m["tcp_cnt_cap"] - before["tcp_cnt_cap"], m["tcp_act_cap"] - before["tcp_act_cap"], inbound,
           m["upload_merge"], m["get_proc_info_err"] - before["get_proc_info_err"], c["held_back"], m["ring_full"]);
}

/* A server listening on [::] with IPV6_V6ONLY off accepts an IPv4 client
 * and an IPv4-mapped IPv6 client: the listening report says 0.0.0.0, and
 * both sides of both connections are reported as IPv4, named after their
 * processes. */
class CaptureDualStack : public CaptureLive, public ::testing::WithParamInterface<const char *> {};

TEST_P(CaptureDualStack, ServerOnAnyIPv6AddressIsReportedAsIPv4)
{
    if (std::string(GetParam()) == "ebpf" && !kernel_loads_bpf())
        GTEST_SKIP() << "this kernel loads no BPF program at all";
    start(std::string("source = ") + GetParam() + "\nnetns = own\npoll_ms = 50\n");

    forked_child server;
    ASSERT_TRUE(server.start([](int up, int cmd) {
        int l = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int off = 0;
        setsockopt(l, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        sockaddr_in6 any{};
        any.sin6_family = AF_INET6;
        if (bind(l, reinterpret_cast<sockaddr *>(&any), sizeof any) != 0 || listen(l, 16) != 0)
            _exit(5);
        socklen_t len = sizeof any;
        getsockname(l, reinterpret_cast<sockaddr *>(&any), &len);
        child_report(up, ntohs(any.sin6_port));
        for (int i = 0; i < 2; i++) {
            /* The second asks for the peer's address: an IPv6 socket's
             * accept hook, for the listener way. */
            sockaddr_in6 peer{};
            socklen_t plen = sizeof peer;
            int c = i == 0 ? accept(l, nullptr, nullptr) : accept(l, reinterpret_cast<sockaddr *>(&peer), &plen);
            if (c < 0 || !exchange(c, false))
                _exit(6);
        }
        child_wait_step(cmd); /* the accepted sockets stay open for a poll */
    }));
    uint32_t port = 0;
    ASSERT_TRUE(server.next(port));

    forked_child client;
    ASSERT_TRUE(client.start([port](int up, int cmd) {
        int v4 = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in src = ipv4("127.10.30.2", 0), dst = ipv4("127.10.30.1", (uint16_t)port);
        if (bind(v4, reinterpret_cast<sockaddr *>(&src), sizeof src) != 0 ||
            connect(v4, reinterpret_cast<sockaddr *>(&dst), sizeof dst) != 0 || !exchange(v4, true))
            _exit(7);
        int mapped = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in6 from6{}, to6{};
        from6.sin6_family = to6.sin6_family = AF_INET6;
        inet_pton(AF_INET6, "::ffff:127.10.30.3", &from6.sin6_addr);
        inet_pton(AF_INET6, "::ffff:127.10.30.1", &to6.sin6_addr);
        to6.sin6_port = htons((uint16_t)port);
        if (bind(mapped, reinterpret_cast<sockaddr *>(&from6), sizeof from6) != 0 ||
            connect(mapped, reinterpret_cast<sockaddr *>(&to6), sizeof to6) != 0 || !exchange(mapped, true))
            _exit(8);
        child_report(up, 1);
        child_wait_step(cmd);
    }));
    uint32_t connected = 0;
    ASSERT_TRUE(client.next(connected));

    auto has = [&](const std::function<bool(const report &)> &match) {
        return poll_until([&] {
            for (const report &r : reports())
                if (match(r))
                    return true;
            return false;
        });
    };
    const long long lport = port;
    EXPECT_TRUE(has([&](const report &r) {
        return r.event_id == "LISTENING" && r.src_ip == "0.0.0.0" && r.src_port == lport &&
               r.process_id == server.pid;
    })) << agent_.module_log();
    for (const char *from : {"127.10.30.2", "127.10.30.3"}) {
        SCOPED_TRACE(from);
        EXPECT_TRUE(has([&](const report &r) {
            return r.event_id == "NETWORK_CONNECTION" && r.src_ip == from && r.dst_ip == "127.10.30.1" &&
                   r.dst_port == lport && r.process_id == client.pid;
        })) << "outbound";
        EXPECT_TRUE(has([&](const report &r) {
            return r.event_id == "NETWORK_CONNECTION" && r.src_ip == "127.10.30.1" && r.src_port == lport &&
                   r.dst_ip == from && r.process_id == server.pid;
        })) << "accepted";
    }
    EXPECT_EQ(module_stats()["ring_full"], 0);
}

INSTANTIATE_TEST_SUITE_P(Sources, CaptureDualStack, ::testing::Values("ebpf", "netlink"));

/* The lowercase md5 of a file, as md5sum prints it. */
std::string md5_of(const std::string &path)
{
    std::string out;
    if (FILE *p = popen(("md5sum " + path).c_str(), "r")) {
        char buf[64] = {};
        if (fgets(buf, sizeof buf, p))
            out.assign(buf, strnlen(buf, 32));
        pclose(p);
    }
    return out;
}

/* Like curl: a process that connects and exits at once, long before the
 * module's worker asks for its process record.  Its report still carries
 * its path, md5, command line and its parent (this test program): the
 * process-capture stand-in recorded them when the process started. */
TEST_F(CaptureLive, AProcessThatConnectsAndExitsAtOnceIsReportedWithItsRecord)
{
    if (!kernel_loads_bpf())
        GTEST_SKIP() << "this kernel loads no BPF program at all";
    start("source = ebpf\nnetns = own\n");

    forked_child server;
    ASSERT_TRUE(server.start([](int up, int down) {
        int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in at = ipv4("127.10.30.1", 0);
        if (bind(l, reinterpret_cast<sockaddr *>(&at), sizeof at) != 0 || listen(l, 16) != 0)
            _exit(5);
        socklen_t len = sizeof at;
        getsockname(l, reinterpret_cast<sockaddr *>(&at), &len);
        child_report(up, ntohs(at.sin_port));
        int c = accept(l, nullptr, nullptr);
        char b;
        if (read(down, &b, 1) < 0 || c < 0)
            _exit(6);
    }));
    uint32_t port = 0;
    ASSERT_TRUE(server.next(port));

    /* bash cannot choose its source address, and the kernel would take
     * 127.0.0.1, which the module drops: in this namespace of ours, the
     * server's addresses are reached from 127.10.30.9. */
    ASSERT_EQ(system("ip route add local 127.10.30.0/24 dev lo src 127.10.30.9 table local"), 0);
    /* bash opens the connection for its redirection and, with nothing
     * left to run, exits. */
    const std::string script = "exec 3<>/dev/tcp/127.10.30.1/" + std::to_string(port);
    pid_t quick = fork();
    if (quick == 0) {
        execl("/bin/bash", "/bin/bash", "-c", script.c_str(), (char *)nullptr);
        _exit(127);
    }
    ASSERT_GT(quick, 0);
    int status = 0;
    ASSERT_EQ(waitpid(quick, &status, 0), quick);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "bash could not connect";

    const report *found = nullptr;
    std::vector<report> all;
    poll_until(
        [&] {
            all = reports();
            for (const report &r : all)
                if (r.event_id == "NETWORK_CONNECTION" && r.process_id == quick && r.dst_ip == "127.10.30.1")
                    found = &r;
            return found != nullptr;
        },
        30000);
    ASSERT_NE(found, nullptr) << agent_.module_log() << agent_.home().read(kConnSpool) << capture_reply();
    char *real = realpath("/bin/bash", nullptr);
    const std::string bash = real ? real : "";
    free(real);
    EXPECT_EQ(found->process_path, bash);
    EXPECT_EQ(found->process_md5, md5_of(bash));
    EXPECT_EQ(found->process_cmd_line, "/bin/bash -c " + script);
    EXPECT_EQ(found->parent_id, getpid());
    EXPECT_EQ(found->parent_path, exe_path(getpid()));
    EXPECT_EQ(found->dst_port, (long long)port);
}

/* A client resets each of its connections (SO_LINGER 0) before the server
 * accepts it: accept() still hands each one out, closed, and each is
 * reported with the server's port and the reset (ECONNRESET), not dropped
 * as a connection without a port, by the system-call way and by the
 * listener way, which reports a connection once it is accepted. */
class CaptureResetBeforeAccept : public CaptureLive, public ::testing::WithParamInterface<const char *> {};

TEST_P(CaptureResetBeforeAccept, ConnectionsResetBeforeAcceptAreReportedWithTheirPorts)
{
    if (!kernel_loads_bpf())
        GTEST_SKIP() << "this kernel loads no BPF program at all";
    constexpr int kConnections = 100;
    start(std::string("source = ebpf\nnetns = own\naccept_owner = ") + GetParam() + "\n");
    int l = bound_socket(SOCK_STREAM, "127.10.60.1", 0);
    ASSERT_GE(l, 0);
    ASSERT_EQ(listen(l, kConnections), 0);
    const uint16_t port = local_port(l);

    forked_child client;
    ASSERT_TRUE(client.start([port, l](int up, int) {
        /* Not a process that could accept: the listener way names the
         * server where it alone holds the socket. */
        close(l);
        char from[32];
        for (int i = 0; i < kConnections; i++) {
            snprintf(from, sizeof from, "127.10.61.%d", 1 + i);
            int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in src = ipv4(from, 0), dst = ipv4("127.10.60.1", port);
            linger hard{1, 0};
            if (bind(s, reinterpret_cast<sockaddr *>(&src), sizeof src) != 0 ||
                connect(s, reinterpret_cast<sockaddr *>(&dst), sizeof dst) != 0 ||
                setsockopt(s, SOL_SOCKET, SO_LINGER, &hard, sizeof hard) != 0)
                _exit(7);
            close(s);
        }
        child_report(up, kConnections);
    }));
    uint32_t done = 0;
    ASSERT_TRUE(client.next(done, 60000));
    int accepted = 0;
    for (int i = 0; i < kConnections; i++) {
        pollfd p{l, POLLIN, 0};
        if (poll(&p, 1, 5000) != 1)
            break;
        int c = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0)
            break;
        accepted++;
        close(c);
    }
    close(l);
    ASSERT_EQ(accepted, kConnections) << "accept() no longer hands out reset connections";

    auto inbound = [&] {
        std::vector<report> out;
        for (const report &r : reports())
            if (r.event_id == "NETWORK_CONNECTION" && r.src_ip == "127.10.60.1")
                out.push_back(r);
        return out;
    };
    EXPECT_TRUE(poll_until([&] { return inbound().size() >= (size_t)kConnections; }, 30000))
        << inbound().size() << " reports; " << capture_reply();
    int right = 0;
    for (const report &r : inbound())
        right += r.src_port == port && r.dst_ip.rfind("127.10.61.", 0) == 0 && r.dst_port > 0 && r.connect == 104;
    EXPECT_EQ(right, kConnections);
    EXPECT_EQ(module_stats()["default_filter"], 0);
    printf("[ figure   ] %d connections reset before accept: %d reported with the server's port and ECONNRESET\n",
           kConnections, right);
}

INSTANTIATE_TEST_SUITE_P(Ways, CaptureResetBeforeAccept, ::testing::Values("syscall", "listener"));

/* The listener way reports a connection when it is accepted: ones whose
 * handshake ended but that no process accepted before their listening
 * socket closed are not reported, and nothing of them stays behind; the
 * one accepted afterwards is. */
TEST_F(CaptureLive, ListenerWayReportsNoConnectionThatWasNeverAccepted)
{
    if (!kernel_loads_bpf())
        GTEST_SKIP() << "this kernel loads no BPF program at all";
    constexpr int kConnections = 20;
    start("source = ebpf\nnetns = own\naccept_owner = listener\n");
    int ignored = bound_socket(SOCK_STREAM, "127.10.64.1", 0);
    int served = bound_socket(SOCK_STREAM, "127.10.64.2", 0);
    ASSERT_GE(ignored, 0);
    ASSERT_GE(served, 0);
    ASSERT_EQ(listen(ignored, kConnections), 0);
    ASSERT_EQ(listen(served, 4), 0);
    std::vector<int> clients;
    for (int i = 0; i < kConnections; i++) {
        int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in dst = ipv4("127.10.64.1", local_port(ignored));
        ASSERT_EQ(connect(s, reinterpret_cast<sockaddr *>(&dst), sizeof dst), 0);
        clients.push_back(s);
    }
    usleep(100000); /* a few of the reader's release walks */
    close(ignored);
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in dst = ipv4("127.10.64.2", local_port(served));
    ASSERT_EQ(connect(s, reinterpret_cast<sockaddr *>(&dst), sizeof dst), 0);
    int c = accept4(served, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(c, 0);
    close(c);
    close(s);
    EXPECT_TRUE(poll_until([&] { return capture_stats()["accepted"] >= 1; }, 30000)) << capture_reply();
    usleep(100000);
    for (int fd : clients)
        close(fd);
    EXPECT_EQ(capture_stats()["accepted"], 1) << capture_reply();
    close(served);
}

/* Many threads connect at once while others exec: every connection the
 * kernel made is delivered, or counted as a loss; an outbound one is
 * delivered even when the kernel skipped the program where its handshake
 * ended. */
TEST_F(CaptureLive, EveryConnectionIsDeliveredOrCountedLost)
{
    if (!kernel_loads_bpf())
        GTEST_SKIP() << "this kernel loads no BPF program at all";
    constexpr int kThreads = 16, kEach = 2000;
    start("source = ebpf\nnetns = own\n");
    int l = bound_socket(SOCK_STREAM, "127.10.62.1", 0);
    ASSERT_GE(l, 0);
    ASSERT_EQ(listen(l, 4096), 0);
    const uint16_t port = local_port(l);
    std::atomic<bool> stop{false};
    std::thread server([&] {
        while (!stop.load()) {
            pollfd p{l, POLLIN, 0};
            if (poll(&p, 1, 20) == 1) {
                int c = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0)
                    close(c);
            }
        }
    });
    std::atomic<long long> made{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < kThreads; t++)
        clients.emplace_back([&, t] {
            sockaddr_in dst = ipv4("127.10.62.1", port);
            for (int i = 0; i < kEach; i++) {
                int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_in src = ipv4("127.10.63." + std::to_string(1 + t), 0);
                if (bind(s, reinterpret_cast<sockaddr *>(&src), sizeof src) == 0 &&
                    connect(s, reinterpret_cast<sockaddr *>(&dst), sizeof dst) == 0)
                    made++;
                close(s);
            }
        });
    for (std::thread &c : clients)
        c.join();
    /* What the server has not accepted yet is still counted when it is. */
    poll_until([&] { return capture_stats()["accepted"] >= made.load(); }, 10000);
    stop.store(true);
    server.join();
    close(l);
    wait_until_settled(0);
    counters c = capture_stats();
    /* A connect whose end the kernel skipped is reported at its close, so
     * no outbound one hides in the skipped runs (counted for every
     * namespace, thousands here when the host is busy). */
    EXPECT_GE(c["outbound"] + c["lost_own_buffer"], made.load()) << capture_reply();
    const long long lost = c["lost_own_buffer"] + c["lost_kernel_skipped"];
    EXPECT_GE(c["accepted"] + lost, made.load()) << capture_reply();
    printf("[ figure   ] %lld connections by %d threads: %lld outbound and %lld accepted delivered, "
           "lost_own_buffer %lld, lost_kernel_skipped %lld\n",
           made.load(), kThreads, c["outbound"], c["accepted"], c["lost_own_buffer"], c["lost_kernel_skipped"]);
}

} // namespace

/* Who accepted a connection, by each way of finding out where trampolines
 * are refused (accept_owner): the listener way names the accepting
 * process where accept() asks for the peer's address, otherwise the
 * process that listened only while it alone could have accepted, and
 * never a process that did not accept; the system-call way names the
 * accepting process even when it shares the socket.  A socket that
 * listened before the agent started is known to both. */
enum class fork_at {
    never,    /* the server accepts */
    listen,   /* the server forks once it listens; the child accepts */
    queued,   /* the server forks once the connection waits in its queue (told by the test, so
                 that it waits in nothing on the socket meanwhile); the child accepts */
    accepted, /* the server accepts, then forks a handler for the connection */
    files,    /* the server makes a process that shares its descriptor table (clone with
                 CLONE_FILES, no thread) once it listens; that process accepts after a while, so
                 that at the handshake it holds no reference of its own to the socket */
};

struct accept_case {
    const char *name;
    const char *owner;    /* accept_owner */
    bool listen_first;    /* the server listens before the agent starts */
    fork_at fork;
    bool with_address;    /* accept() asks for the peer's address */
    bool names_acceptor;  /* the report names the accepting process (else no process of ours) */
    bool polls = false;   /* the acceptor waits in poll() for the connection (which holds a reference
                             to the listening socket's file while it waits) */
};

/* In the server: accepts as the case says, and reports who accepted. */
void serve_once(const accept_case &t, int l, int up, int cmd)
{
    if (t.fork == fork_at::queued)
        child_wait_step(cmd);
    pid_t other = t.fork == fork_at::listen || t.fork == fork_at::queued ? fork() : 0;
    if (t.fork == fork_at::files)
        other = (pid_t)syscall(SYS_clone, CLONE_FILES | SIGCHLD, nullptr, nullptr, nullptr, nullptr);
    if (other > 0) {
        child_wait_step(cmd); /* keeps its copy of the listening socket */
        kill(other, SIGKILL);
        waitpid(other, nullptr, 0);
        _exit(0);
    }
    child_report(up, (uint32_t)getpid());
    if (t.fork == fork_at::files)
        usleep(500000); /* the client's handshake ends meanwhile; a later one only makes the case easier */
    pollfd ready{l, POLLIN, 0};
    if (t.polls && poll(&ready, 1, 30000) != 1)
        _exit(8);
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    int c = t.with_address ? accept(l, reinterpret_cast<sockaddr *>(&peer), &len) : accept(l, nullptr, nullptr);
    if (c < 0)
        _exit(6);
    pid_t handler = t.fork == fork_at::accepted ? fork() : 0;
    if (handler > 0) {
        close(c);
        child_wait_step(cmd);
        kill(handler, SIGKILL);
        waitpid(handler, nullptr, 0);
        _exit(0);
    }
    if (!exchange(c, false))
        _exit(6);
    child_wait_step(cmd);
    _exit(0);
}

class CaptureAcceptOwner : public CaptureLive, public ::testing::WithParamInterface<accept_case> {};

TEST_P(CaptureAcceptOwner, ReportNamesTheAcceptingProcessOrNone)
{
    if (!kernel_loads_bpf())
        GTEST_SKIP() << "this kernel loads no BPF program at all";
    const accept_case &t = GetParam();
    const std::string ini = std::string("source = ebpf\nnetns = own\naccept_owner = ") + t.owner + "\n";
    if (!t.listen_first)
        start(ini);

    forked_child server;
    ASSERT_TRUE(server.start([&t](int up, int cmd) {
        int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in at = ipv4("127.10.40.1", 0);
        if (bind(l, reinterpret_cast<sockaddr *>(&at), sizeof at) != 0 || listen(l, 16) != 0)
            _exit(5);
        socklen_t len = sizeof at;
        getsockname(l, reinterpret_cast<sockaddr *>(&at), &len);
        child_report(up, ntohs(at.sin_port));
        serve_once(t, l, up, cmd);
    }));
    uint32_t port = 0, acceptor = 0;
    ASSERT_TRUE(server.next(port));
    if (t.listen_first)
        start(ini);

    forked_child client;
    ASSERT_TRUE(client.start([port](int up, int cmd) {
        int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in src = ipv4("127.10.40.2", 0), dst = ipv4("127.10.40.1", (uint16_t)port);
        if (bind(s, reinterpret_cast<sockaddr *>(&src), sizeof src) != 0 ||
            connect(s, reinterpret_cast<sockaddr *>(&dst), sizeof dst) != 0)
            _exit(7);
        child_report(up, 1);
        if (!exchange(s, true))
            _exit(7);
        child_wait_step(cmd);
    }));
    uint32_t connected = 0;
    ASSERT_TRUE(client.next(connected, 30000));
    if (t.fork == fork_at::queued) {
        usleep(20000); /* the server's side of the handshake ends in the client's packet */
        server.step();
    }
    ASSERT_TRUE(server.next(acceptor, 30000));

    /* A connection whose process is not known is counted, and the module
     * reports it as it does any process it cannot find: it is not
     * reported, and get_proc_info_err counts it. */
    const report *accepted = nullptr;
    std::vector<report> all;
    bool seen = poll_until(
        [&] {
            all = reports();
            accepted = nullptr;
            for (const report &r : all)
                if (r.event_id == "NETWORK_CONNECTION" && r.src_ip == "127.10.40.1" && r.src_port == (long long)port)
                    accepted = &r;
            return accepted != nullptr || module_stats()["get_proc_info_err"] > 0;
        },
        30000);
    ASSERT_TRUE(seen) << agent_.module_log() << capture_reply();
    EXPECT_EQ(capture_stats()["accepted"], 1) << capture_reply();
    EXPECT_NE(capture_reply().find(std::string("accepts: the ") +
                                   (std::string(t.owner) == "syscall" ? "system-call" : "listener") + " way"),
              std::string::npos)
        << capture_reply();
    if (t.names_acceptor) {
        ASSERT_NE(accepted, nullptr) << agent_.module_log();
        EXPECT_EQ(accepted->process_id, (long long)acceptor);
        EXPECT_EQ(accepted->process_path, exe_path(getpid()));
    } else {
        EXPECT_EQ(accepted, nullptr) << "named process " << accepted->process_id << ", which did not accept";
        EXPECT_EQ(module_stats()["get_proc_info_err"], 1);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Ways, CaptureAcceptOwner,
    ::testing::Values(
        accept_case{"ListenerWayOwnListener", "auto", false, fork_at::never, false, true},
        accept_case{"ListenerWayListenedBeforeTheAgent", "auto", true, fork_at::never, false, true},
        accept_case{"ListenerWayOwnListenerWithAddress", "auto", false, fork_at::never, true, true},
        accept_case{"ListenerWayOwnListenerWaitingInPoll", "auto", false, fork_at::never, false, true, true},
        accept_case{"ListenerWayChildOfTheListenerAccepts", "auto", false, fork_at::listen, false, false},
        accept_case{"ListenerWayChildOfTheListenerAcceptsWithAddress", "auto", false, fork_at::listen, true, true},
        accept_case{"ListenerWayChildAcceptsAQueuedConnection", "auto", false, fork_at::queued, false, false},
        accept_case{"ListenerWayChildAcceptsAQueuedConnectionWithAddress", "auto", false, fork_at::queued, true,
                    true},
        accept_case{"ListenerWayChildOfAListenerOlderThanTheAgentAcceptsAQueuedConnection", "auto", true,
                    fork_at::queued, false, false},
        accept_case{"ListenerWayProcessSharingTheDescriptorTableAccepts", "auto", false, fork_at::files, false,
                    false},
        accept_case{"ListenerWayServerAcceptsThenForksAHandler", "auto", false, fork_at::accepted, false, true},
        accept_case{"ListenerWayServerAcceptsWithAddressThenForksAHandler", "auto", false, fork_at::accepted, true,
                    true},
        accept_case{"SystemCallWayListenedBeforeTheAgent", "syscall", true, fork_at::never, false, true},
        accept_case{"SystemCallWayChildOfTheListenerAccepts", "syscall", false, fork_at::listen, false, true}),
    [](const ::testing::TestParamInfo<accept_case> &i) { return std::string(i.param.name); });

/* The listener way and a server of several threads, each waiting in
 * accept() on the one listening socket (each holds a reference to its
 * file while it waits): every connection is still named after the server.
 * The clients are bash processes, which do not keep the listening socket
 * (close-on-exec) past their exec. */
TEST_F(CaptureLive, ListenerWayNamesAServerWhoseThreadsWaitInAccept)
{
    if (!kernel_loads_bpf())
        GTEST_SKIP() << "this kernel loads no BPF program at all";
    constexpr int kThreads = 4, kEach = 3;
    start("source = ebpf\nnetns = own\naccept_owner = listener\n");
    int l = bound_socket(SOCK_STREAM, "127.10.50.1", 0);
    ASSERT_GE(l, 0);
    ASSERT_EQ(listen(l, 64), 0);
    const uint16_t port = local_port(l);
    std::atomic<int> accepted{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([&] {
            for (int i = 0; i < kEach; i++) {
                int c = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0)
                    return;
                accepted++;
                close(c);
            }
        });
    /* bash cannot choose its source address; the kernel would take
     * 127.0.0.1, which the module drops. */
    ASSERT_EQ(system("ip route add local 127.10.50.0/24 dev lo src 127.10.50.9 table local"), 0);
    const std::string script = "exec 3<>/dev/tcp/127.10.50.1/" + std::to_string(port);
    int connected = 0;
    for (int i = 0; i < kThreads * kEach; i++) {
        /* Each connects once the threads wait again: the count of waiters
         * is what the way checks. */
        poll_until([&] { return accepted.load() >= i; }, 5000);
        usleep(20000);
        connected += system(("/bin/bash -c '" + script + "'").c_str()) == 0;
    }
    shutdown(l, SHUT_RDWR);
    for (std::thread &t : threads)
        t.join();
    close(l);
    ASSERT_EQ(connected, kThreads * kEach);

    auto named = [&] {
        int n = 0;
        for (const report &r : reports())
            n += r.event_id == "NETWORK_CONNECTION" && r.src_ip == "127.10.50.1" && r.src_port == (long long)port &&
                 r.process_id == getpid();
        return n;
    };
    EXPECT_TRUE(poll_until([&] { return named() >= kThreads * kEach; }, 30000))
        << named() << " named; " << module_stats()["get_proc_info_err"] << " not found; " << capture_reply();
}
