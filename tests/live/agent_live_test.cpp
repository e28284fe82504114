/*
 * agent_live_test.cpp - the staged agent watches this host for real: a
 * process listens, another one connects to it over loopback, and the spool
 * holds the listening report, the outbound report of the connecting process
 * and the inbound report of the accepting one, each naming its process.
 *
 * Addresses in 127.10.0.0/16 (not 127.0.0.1, which the module drops by
 * design, and a range no other test uses) keep these connections apart
 * from everything else; each test uses its own addresses, as the module
 * suppresses repeats.  The ebpf tests skip only where the kernel loads no
 * BPF program at all; anywhere else the source must run.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/live/live_support.h"
#include "tests/support/agent_process.h"
#include "tests/support/notify_listener.h"

namespace {

constexpr const char *kConnSpool = "var/spool/upload2mgr/3.jsonl";
constexpr const char *kDnsSpool = "var/spool/upload2mgr/5.jsonl";

std::string exe_path(pid_t pid)
{
    char buf[4096];
    ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

std::string cmd_line(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    while (!all.empty() && all.back() == '\0')
        all.pop_back();
    for (char &c : all)
        if (c == '\0')
            c = ' ';
    return all;
}

std::string md5_of(const std::string &path)
{
    std::string out;
    FILE *p = popen(("md5sum '" + path + "'").c_str(), "r");
    if (!p)
        return out;
    char buf[64] = {};
    if (fgets(buf, sizeof buf, p))
        out.assign(buf, strnlen(buf, 32));
    pclose(p);
    return out;
}

/* A child process that connects from `from` to `to`:port, exchanges a
 * byte, and then waits for the parent to say "close" on a pipe, with its
 * socket still open (hold) or closed at once.  It stays alive until then,
 * so that its process record can be read for its reports.  Only
 * async-signal-safe calls happen in the child. */
struct child_conn {
    pid_t pid = -1;
    int release_fd = -1; /* write end: one byte lets the child close */

    bool start(const char *from, const char *to, uint16_t port, bool hold)
    {
        int fds[2];
        if (pipe(fds) != 0)
            return false;
        int s = bound_socket(SOCK_STREAM, from, 0);
        if (s < 0)
            return false;
        pid = fork();
        if (pid == 0) {
            close(fds[1]);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(port);
            inet_pton(AF_INET, to, &a.sin_addr);
            char b = 'x';
            if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || write(s, &b, 1) != 1 ||
                read(s, &b, 1) != 1)
                _exit(1);
            if (!hold)
                close(s);
            if (read(fds[0], &b, 1) < 0)
                _exit(2);
            _exit(0);
        }
        close(fds[0]);
        close(s);
        release_fd = fds[1];
        return pid > 0;
    }
    /* Lets the child close and waits for it; its exit status. */
    int finish()
    {
        if (pid <= 0)
            return -1;
        char b = 'c';
        /* A child that failed is gone already: no SIGPIPE for that. */
        signal(SIGPIPE, SIG_IGN);
        if (write(release_fd, &b, 1) != 1) {
        }
        close(release_fd);
        int status = 0;
        waitpid(pid, &status, 0);
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    ~child_conn()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            finish();
        }
    }
};

/* Accepts one connection and answers its byte; the accepted socket, or -1. */
int serve_one(int listener)
{
    int c = accept(listener, nullptr, nullptr);
    if (c < 0)
        return -1;
    char b;
    if (read(c, &b, 1) != 1 || write(c, &b, 1) != 1) {
        close(c);
        return -1;
    }
    return c;
}

class AgentLive : public ::testing::Test {
protected:
    AgentProcess agent;

    /* Starts the agent with this capture source; false (with skip) when
     * the source cannot run here. */
    bool start_with(const std::string &source)
    {
        agent.home().write("config/etw.ini",
                           "[capture]\nsource = " + source + "\npoll_ms = 100\n");
        if (!agent.start()) {
            ADD_FAILURE() << "the agent did not start: " << agent.output();
            return false;
        }
        /* The capture runs once the source says so in the agent's log. */
        return true;
    }

    std::vector<report> reports(const char *spool) { return read_reports(agent.home().path(spool)); }

    bool has(const char *spool, const std::function<bool(const report &)> &match)
    {
        for (const report &r : reports(spool))
            if (match(r))
                return true;
        return false;
    }

    /* Waits for a report in the spool that match accepts; false on the bound. */
    bool wait_report(const char *spool, const std::function<bool(const report &)> &match, int timeout_ms = 10000)
    {
        return poll_until([&] { return has(spool, match); }, timeout_ms);
    }

    /* Checks the reports of one listen, connect and accept between a
     * listener of this process on laddr:lport and a child on caddr. */
    void expect_conversation(const char *laddr, uint16_t lport, const char *caddr, pid_t child, bool hold,
                             const std::function<void()> &close_child)
    {
        pid_t self = getpid();
        std::string path = exe_path(self), md5 = md5_of(path);
        EXPECT_TRUE(wait_report(kConnSpool, [&](const report &r) {
            return r.event_id == "LISTENING" && r.src_ip == laddr && r.src_port == lport;
        })) << "no listening report for " << laddr << ":" << lport;
        EXPECT_TRUE(wait_report(kConnSpool, [&](const report &r) {
            return r.event_id == "NETWORK_CONNECTION" && r.src_ip == caddr && r.dst_ip == laddr && r.dst_port == lport;
        })) << "no outbound report from " << caddr;
        EXPECT_TRUE(wait_report(kConnSpool, [&](const report &r) {
            return r.event_id == "NETWORK_CONNECTION" && r.src_ip == laddr && r.src_port == lport && r.dst_ip == caddr;
        })) << "no inbound report to " << laddr << ":" << lport;
        (void)hold;
        close_child();

        for (const report &r : reports(kConnSpool)) {
            if (r.event_id == "LISTENING" && r.src_ip == laddr && r.src_port == lport) {
                EXPECT_EQ(r.process_id, self);
                EXPECT_EQ(r.process_path, path);
                EXPECT_EQ(r.process_cmd_line, cmd_line(self));
            } else if (r.event_id == "NETWORK_CONNECTION" && r.src_ip == caddr && r.dst_ip == laddr) {
                EXPECT_EQ(r.process_id, child) << "outbound report names the wrong process";
                EXPECT_EQ(r.process_path, path); /* a fork of this program */
                EXPECT_EQ(r.process_md5, md5);
                EXPECT_EQ(r.connect, 0);
                EXPECT_GT(r.src_port, 0);
            } else if (r.event_id == "NETWORK_CONNECTION" && r.src_ip == laddr && r.src_port == lport) {
                EXPECT_EQ(r.process_id, self) << "inbound report names the wrong process";
                EXPECT_EQ(r.process_md5, md5);
                EXPECT_EQ(r.process_cmd_line, cmd_line(self));
            }
        }
    }

    void conversation(const std::string &source, const char *laddr, const char *caddr, bool hold)
    {
        int listener = bound_socket(SOCK_STREAM, laddr, 0);
        ASSERT_GE(listener, 0);
        ASSERT_EQ(listen(listener, 16), 0);
        uint16_t lport = local_port(listener);
        child_conn child;
        ASSERT_TRUE(child.start(caddr, laddr, lport, hold));
        int accepted = serve_one(listener);
        ASSERT_GE(accepted, 0);
        if (!hold)
            close(accepted);
        pid_t child_pid = child.pid;
        expect_conversation(laddr, lport, caddr, child_pid, hold, [&] { EXPECT_EQ(child.finish(), 0); });
        if (hold)
            close(accepted);
        close(listener);
        (void)source;
    }

    /* Waits until the capture module says whether `source` runs: "" when
     * it does, the reason when it cannot, "unknown" on the bound, "no bpf"
     * (at once) for ebpf where the kernel loads no BPF program at all. */
    std::string source_state(const std::string &source)
    {
        if (source == "ebpf" && !kernel_loads_bpf())
            return "no bpf";
        std::string ok = "capture source " + source + " runs", bad = "capture source " + source + " cannot run";
        std::string out;
        bool said = poll_until([&] {
            out = agent.output() + agent.module_log();
            return out.find(ok) != std::string::npos || out.find(bad) != std::string::npos;
        });
        if (!said)
            return "unknown";
        size_t at = out.find(bad);
        if (at == std::string::npos)
            return "";
        return out.substr(at, out.find('\n', at) - at);
    }
};

TEST_F(AgentLive, NetlinkReportsListenerConnectionAndAccept)
{
    ASSERT_TRUE(start_with("netlink"));
    /* The connection stays open across two polls before the child closes it. */
    conversation("netlink", "127.10.40.2", "127.10.40.3", true);
}

TEST_F(AgentLive, EbpfReportsAShortConnection)
{
    ASSERT_TRUE(start_with("ebpf"));
    std::string state = source_state("ebpf");
    if (state == "no bpf")
        GTEST_SKIP() << "this kernel loads no BPF program at all";
    ASSERT_EQ(state, "") << agent.output();
    conversation("ebpf", "127.10.41.12", "127.10.41.13", false);
}

/* Capture starts with the module: a short connection made half a second
 * after the agent says it is ready (READY=1 to the service manager's
 * socket) is seen, where the worker's first wait on the empty ring used to
 * leave the first 5 seconds uncaptured. */
TEST_F(AgentLive, EbpfReportsAConnectionHalfASecondAfterReady)
{
    if (!kernel_loads_bpf())
        GTEST_SKIP() << "this kernel loads no BPF program at all";
    int listener = bound_socket(SOCK_STREAM, "127.10.45.2", 0);
    ASSERT_GE(listener, 0);
    ASSERT_EQ(listen(listener, 16), 0);
    uint16_t lport = local_port(listener);
    NotifyListener notify(agent.home().path("notify.sock"));
    ASSERT_TRUE(notify.ok());
    setenv("NOTIFY_SOCKET", notify.path().c_str(), 1);
    bool started = start_with("ebpf");
    unsetenv("NOTIFY_SOCKET");
    ASSERT_TRUE(started);
    ASSERT_TRUE(notify.wait_for("READY=1")) << notify.received();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    child_conn child;
    ASSERT_TRUE(child.start("127.10.45.3", "127.10.45.2", lport, false));
    int accepted = serve_one(listener);
    ASSERT_GE(accepted, 0);
    close(accepted);
    EXPECT_EQ(child.finish(), 0);
    close(listener);
    ASSERT_EQ(source_state("ebpf"), "") << agent.output();
    EXPECT_TRUE(wait_report(kConnSpool, [&](const report &r) {
        return r.event_id == "NETWORK_CONNECTION" && r.src_ip == "127.10.45.3" && r.dst_ip == "127.10.45.2" &&
               r.dst_port == lport;
    })) << agent.module_log();
}

TEST_F(AgentLive, EbpfReportsAHundredFastConnections)
{
    ASSERT_TRUE(start_with("ebpf"));
    std::string state = source_state("ebpf");
    if (state == "no bpf")
        GTEST_SKIP() << "this kernel loads no BPF program at all";
    ASSERT_EQ(state, "") << agent.output();
    int listener = bound_socket(SOCK_STREAM, "127.10.42.22", 0);
    ASSERT_GE(listener, 0);
    ASSERT_EQ(listen(listener, 128), 0);
    uint16_t lport = local_port(listener);
    /* Each connection from an address of its own, so that the module's
     * repeat suppression keeps every one. */
    std::vector<uint16_t> ports;
    for (int i = 0; i < 100; i++) {
        std::string from = "127.10.43." + std::to_string(i + 1);
        int s = bound_socket(SOCK_STREAM, from.c_str(), 0);
        ASSERT_GE(s, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(lport);
        inet_pton(AF_INET, "127.10.42.22", &a.sin_addr);
        ASSERT_EQ(connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        int c = accept(listener, nullptr, nullptr);
        ASSERT_GE(c, 0);
        close(c);
        close(s);
    }
    close(listener);
    auto outbound = [&] {
        size_t n = 0;
        for (const report &r : reports(kConnSpool))
            n += r.event_id == "NETWORK_CONNECTION" && r.dst_ip == "127.10.42.22" && r.dst_port == lport;
        return n;
    };
    EXPECT_TRUE(poll_until([&] { return outbound() == 100; }, 20000)) << "outbound reports: " << outbound();
}

/* The addresses of the DNS test, 127.10.N.LAST, and its name: N comes
 * from the process id, so that runs side by side (other checkouts on the
 * same host) do not take each other's port 53 nor learn each other's
 * answers. */
std::string dns_run_address(int last)
{
    return "127.10." + std::to_string(100 + getpid() % 100) + "." + std::to_string(last);
}

/* A responder on 127.10.N.2:53 answers probe.rN.test with 127.10.N.3; a
 * child asks, then connects to 127.10.N.3 from 127.10.N.4.  The agent
 * reports the connection and, having learnt the answer, the DNS query. */
TEST_F(AgentLive, ResolvedNameGivesADnsQueryReport)
{
    const std::string responder_ip = dns_run_address(2), server_ip = dns_run_address(3),
                      client_ip = dns_run_address(4), asker_ip = dns_run_address(5);
    const std::string name = "probe.r" + std::to_string(100 + getpid() % 100) + ".test";
    int responder = bound_socket(SOCK_DGRAM, responder_ip.c_str(), 53);
    ASSERT_GE(responder, 0) << "cannot bind " << responder_ip << ":53";
    ASSERT_TRUE(start_with("auto"));
    /* The module loads the DNS client (and so starts its listener) before
     * it enables the capture: once a source runs, answers are watched. */
    ASSERT_TRUE(poll_until([&] { return agent.module_log().find("capture source auto: ") != std::string::npos; }))
        << agent.module_log();
    int listener = bound_socket(SOCK_STREAM, server_ip.c_str(), 0);
    ASSERT_GE(listener, 0);
    ASSERT_EQ(listen(listener, 16), 0);
    uint16_t lport = local_port(listener);

    /* The question, from the child's side of things, with the id the
     * answer carries (the listener takes only the answer to its query). */
    int asker = bound_socket(SOCK_DGRAM, asker_ip.c_str(), 0);
    ASSERT_GE(asker, 0);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(53);
    inet_pton(AF_INET, responder_ip.c_str(), &server.sin_addr);
    std::vector<uint8_t> q = dns_query(name, 0x4242);
    ASSERT_EQ(sendto(asker, q.data(), q.size(), 0, reinterpret_cast<sockaddr *>(&server), sizeof server),
              (ssize_t)q.size());
    uint8_t buf[512];
    sockaddr_in from{};
    socklen_t flen = sizeof from;
    ASSERT_GT(recvfrom(responder, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &flen), 0);
    std::vector<uint8_t> a = dns_answer(name, {{name, 1, 300, server_ip}});
    ASSERT_EQ(sendto(responder, a.data(), a.size(), 0, reinterpret_cast<sockaddr *>(&from), flen), (ssize_t)a.size());
    ASSERT_GT(recv(asker, buf, sizeof buf, 0), 0);
    close(asker);
    close(responder);

    child_conn child;
    ASSERT_TRUE(child.start(client_ip.c_str(), server_ip.c_str(), lport, true));
    int accepted = serve_one(listener);
    ASSERT_GE(accepted, 0);
    pid_t child_pid = child.pid;
    EXPECT_TRUE(wait_report(kConnSpool, [&](const report &r) {
        return r.event_id == "NETWORK_CONNECTION" && r.src_ip == client_ip && r.dst_ip == server_ip &&
               r.dst_port == lport;
    })) << agent.module_log();
    EXPECT_TRUE(wait_report(kDnsSpool, [&](const report &r) {
        return r.event_id == "DNS_QUERY" && r.query_name == name && r.query_results == server_ip &&
               r.process_id == child_pid;
    })) << agent.module_log();
    EXPECT_EQ(child.finish(), 0);
    close(accepted);
    close(listener);
}

} // namespace
