/*
 * ipv6_live_test.cpp - the staged agent watches IPv6 for real, with the
 * eBPF source, in a network namespace of the test's own whose loopback
 * carries unique local addresses (fd00:22::/64): a thousand connections
 * from twenty source addresses are each reported on both sides with the
 * process that made or accepted them; a listener on [::] with IPV6_V6ONLY
 * is reported as ::, one without it as 0.0.0.0, as before; ::1 is dropped;
 * a name that dnsmasq (Debian's, on an address of the namespace) gives in
 * an AAAA answer names the connection to that address in its DNS-query
 * report.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/live/live_support.h"
#include "tests/support/agent_process.h"

namespace {

constexpr const char *kConnSpool = "var/spool/upload2mgr/3.jsonl";
constexpr const char *kDnsSpool = "var/spool/upload2mgr/5.jsonl";
constexpr const char *kServer = "fd00:22::1";
constexpr const char *kDnsmasq = "fd00:22::53";  /* dnsmasq's address */
constexpr const char *kNamed = "fd00:22::7";     /* what its AAAA record says */
constexpr int kSources = 20;
constexpr int kPorts = 50; /* kSources x kPorts connections, each its own report */

std::string source_address(int i)
{
    char text[INET6_ADDRSTRLEN];
    snprintf(text, sizeof text, "fd00:22::%x", 0x100 + i);
    return text;
}

sockaddr_in6 address6(const std::string &text, uint16_t port)
{
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    inet_pton(AF_INET6, text.c_str(), &a.sin6_addr);
    return a;
}

/* An IPv6 TCP socket bound to addr:port (0: any), with IPV6_V6ONLY as
 * given; -1 on failure. */
int socket6(const std::string &addr, uint16_t port, bool v6only)
{
    int s = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return -1;
    int on = v6only ? 1 : 0, reuse = 1;
    setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    sockaddr_in6 a = address6(addr, port);
    if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(s);
        return -1;
    }
    return s;
}

uint16_t port_of(int s)
{
    sockaddr_in6 a{};
    socklen_t n = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &n);
    return ntohs(a.sin6_port);
}

class Ipv6Live : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!kernel_loads_bpf())
            GTEST_SKIP() << "this kernel loads no BPF program at all";
        if (!ns_.ok())
            GTEST_SKIP() << "no network namespace of the test's own: " << ns_.why();
        /* In this namespace only (system forks from this thread, which is
         * in it); nodad: usable at once. */
        std::string add = "ip -6 addr add " + std::string(kServer) + "/128 dev lo nodad";
        for (const char *a : {kDnsmasq, kNamed})
            add += " && ip -6 addr add " + std::string(a) + "/128 dev lo nodad";
        for (int i = 0; i < kSources; i++)
            add += " && ip -6 addr add " + source_address(i) + "/128 dev lo nodad";
        ASSERT_EQ(system(add.c_str()), 0) << add;
        agent_.home().write("config/host_state.ini",
                            "[host_state]\nhost_ip = 192.0.2.10\nip_list = 192.0.2.10\n");
        agent_.home().write("config/etw.ini", "[capture]\nsource = ebpf\nnetns = own\n");
        ASSERT_TRUE(agent_.start()) << agent_.output();
        ASSERT_TRUE(poll_until(
            [&] { return agent_.output().find("etw: capture source ebpf runs") != std::string::npos; }, 30000))
            << agent_.output() << agent_.module_log();
    }

    std::vector<report> reports() { return read_reports(agent_.home().path(kConnSpool)); }

    /* dnsmasq on kDnsmasq:53 of this namespace with one AAAA record; "" or
     * why it cannot run. */
    std::string start_dnsmasq()
    {
        const char *program = "/usr/sbin/dnsmasq";
        if (access(program, X_OK) != 0)
            return "dnsmasq is not installed (scripts/setup.sh installs dnsmasq-base)";
        agent_.home().write("dnsmasq.conf", "port=53\nlisten-address=" + std::string(kDnsmasq) +
                                                "\nbind-interfaces\nno-resolv\nno-hosts\n"
                                                "host-record=v6name.test," + kNamed + "\n");
        std::string conf = "--conf-file=" + agent_.home().path("dnsmasq.conf");
        dnsmasq_ = fork();
        if (dnsmasq_ == 0) {
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            execl(program, program, "--keep-in-foreground", conf.c_str(), "--pid-file=", "--log-facility=-",
                  (char *)nullptr);
            _exit(127);
        }
        if (dnsmasq_ < 0)
            return "fork failed";
        bool up = poll_until([&] { return !ask_aaaa("v6name.test").empty(); }, 5000);
        return up ? "" : "dnsmasq did not answer within 5 s";
    }
    void TearDown() override
    {
        if (dnsmasq_ > 0) {
            kill(dnsmasq_, SIGTERM);
            if (!poll_until([&] { return waitpid(dnsmasq_, nullptr, WNOHANG) == dnsmasq_; }, 5000)) {
                kill(dnsmasq_, SIGKILL);
                waitpid(dnsmasq_, nullptr, 0);
            }
        }
    }

    /* An AAAA question to dnsmasq from the first source address; the
     * answer, or empty after a second. */
    std::vector<uint8_t> ask_aaaa(const std::string &name)
    {
        static uint16_t id = 0x6600;
        std::vector<uint8_t> q = dns_query(name, ++id, 28, 0), answer;
        int u = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in6 from = address6(source_address(0), 0), to = address6(kDnsmasq, 53);
        if (u >= 0 && bind(u, reinterpret_cast<sockaddr *>(&from), sizeof from) == 0 &&
            sendto(u, q.data(), q.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to) == (ssize_t)q.size()) {
            pollfd p{u, POLLIN, 0};
            uint8_t buf[1500];
            ssize_t n = poll(&p, 1, 1000) == 1 ? recv(u, buf, sizeof buf, 0) : -1;
            if (n >= 2 && buf[0] == q[0] && buf[1] == q[1])
                answer.assign(buf, buf + n);
        }
        if (u >= 0)
            close(u);
        return answer;
    }

    uint64_t module_counter(const std::string &name)
    {
        CtlResult r = agent_.ctl({"stats"});
        size_t at = r.output.find(name + ": ");
        return at == std::string::npos ? 0 : strtoull(r.output.c_str() + at + name.size() + 2, nullptr, 10);
    }

    private_netns ns_; /* before the agent: its process is forked into it */
    AgentProcess agent_;
    pid_t dnsmasq_ = -1;
};

/* Accepts and closes whatever comes on the listeners until stopped: a
 * thread blocked in accept() on each, so that the listening process is
 * the one that can accept from them, as the capture sees it. */
class acceptor {
public:
    explicit acceptor(const std::vector<int> &listeners) : listeners_(listeners)
    {
        for (int fd : listeners_)
            threads_.emplace_back([this, fd] { run(fd); });
    }
    ~acceptor()
    {
        stop_.store(true);
        for (int fd : listeners_)
            shutdown(fd, SHUT_RDWR); /* ends the accept() waiting on it */
        for (std::thread &t : threads_)
            t.join();
    }
    int accepted() const { return accepted_.load(); }

private:
    void run(int fd)
    {
        while (!stop_.load()) {
            int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) {
                if (errno != EINTR && errno != ECONNABORTED)
                    return;
                continue;
            }
            accepted_.fetch_add(1);
            close(c);
        }
    }
    std::vector<int> listeners_;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::vector<std::thread> threads_;
};

/* The server: a process of its own, one thread, which alone holds its
 * listeners (so that the capture can tell the accepting process however it
 * watches accepts); it reports their ports, then accepts and closes until
 * its command pipe ends.  System calls only: it is forked from a threaded
 * program. */
void serve_ports(int report_fd, int command_fd)
{
    pollfd p[kPorts + 1];
    for (int j = 0; j < kPorts; j++) {
        int l = socket6(kServer, 0, true);
        if (l < 0 || listen(l, 1024) != 0)
            _exit(5);
        child_report(report_fd, port_of(l));
        p[j] = {l, POLLIN, 0};
    }
    p[kPorts] = {command_fd, POLLIN, 0};
    for (;;) {
        if (poll(p, kPorts + 1, 1000) <= 0)
            continue;
        if (p[kPorts].revents)
            return;
        for (int j = 0; j < kPorts; j++)
            if (p[j].revents & POLLIN) {
                int c = accept4(p[j].fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0)
                    close(c);
            }
    }
}

TEST_F(Ipv6Live, AThousandConnectionsFromTwentyAddressesEachWithItsProcess)
{
    const uint64_t unknown_before = module_counter("get_proc_info_err");
    forked_child server;
    ASSERT_TRUE(server.start(serve_ports));
    std::vector<uint16_t> ports;
    for (int j = 0; j < kPorts; j++) {
        uint32_t port = 0;
        ASSERT_TRUE(server.next(port)) << "the server did not listen";
        ports.push_back((uint16_t)port);
    }

    /* One process per source address, each connecting once to every port;
     * they stay until the reports are read, so that their records can be. */
    std::vector<std::unique_ptr<forked_child>> children;
    std::vector<sockaddr_in6> targets;
    for (uint16_t port : ports)
        targets.push_back(address6(kServer, port));
    for (int i = 0; i < kSources; i++) {
        sockaddr_in6 from = address6(source_address(i), 0);
        auto child = std::make_unique<forked_child>();
        ASSERT_TRUE(child->start([&targets, from](int report_fd, int) {
            uint32_t made = 0;
            for (const sockaddr_in6 &to : targets) {
                int s = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
                if (s >= 0 && bind(s, reinterpret_cast<const sockaddr *>(&from), sizeof from) == 0 &&
                    connect(s, reinterpret_cast<const sockaddr *>(&to), sizeof to) == 0)
                    made++;
                if (s >= 0)
                    close(s);
            }
            child_report(report_fd, made);
        }));
        children.push_back(std::move(child));
    }
    std::map<std::string, pid_t> pid_of_source;
    for (int i = 0; i < kSources; i++) {
        uint32_t made = 0;
        ASSERT_TRUE(children[i]->next(made, 30000)) << "source " << i << " did not finish";
        EXPECT_EQ(made, (uint32_t)kPorts) << "source " << i;
        pid_of_source[source_address(i)] = children[i]->pid;
    }
    const std::set<uint16_t> port_set(ports.begin(), ports.end());
    const size_t want = (size_t)kSources * kPorts;
    auto count = [&](size_t &outbound, size_t &inbound, size_t &listening) {
        outbound = inbound = listening = 0;
        for (const report &r : reports()) {
            if (r.event_id == "LISTENING" && r.src_ip == kServer && port_set.count((uint16_t)r.src_port))
                listening++;
            else if (r.event_id == "NETWORK_CONNECTION" && r.dst_ip == kServer && pid_of_source.count(r.src_ip))
                outbound++;
            else if (r.event_id == "NETWORK_CONNECTION" && r.src_ip == kServer && pid_of_source.count(r.dst_ip))
                inbound++;
        }
    };
    /* Accepts whose process the capture could not prove (pid 0: see
     * below), which the module cannot report. */
    auto unknown = [&] { return (size_t)(module_counter("get_proc_info_err") - unknown_before); };
    size_t outbound = 0, inbound = 0, listening = 0;
    EXPECT_TRUE(poll_until(
        [&] {
            count(outbound, inbound, listening);
            return outbound >= want && inbound + unknown() >= want && listening >= (size_t)kPorts;
        },
        60000))
        << "outbound " << outbound << ", inbound " << inbound << ", listening " << listening << "\n"
        << agent_.ctl({"capture"}).output << agent_.ctl({"stats"}).output;

    size_t right_out = 0, right_in = 0;
    std::set<std::pair<std::string, long long>> outbound_pairs;
    for (const report &r : reports()) {
        if (r.event_id != "NETWORK_CONNECTION")
            continue;
        if (r.dst_ip == kServer && pid_of_source.count(r.src_ip)) {
            EXPECT_EQ(r.process_id, pid_of_source[r.src_ip]) << "outbound from " << r.src_ip;
            right_out += r.process_id == pid_of_source[r.src_ip];
            outbound_pairs.insert({r.src_ip, r.dst_port});
            EXPECT_EQ(r.connect, 0);
        } else if (r.src_ip == kServer && pid_of_source.count(r.dst_ip)) {
            EXPECT_EQ(r.process_id, server.pid) << "accepted from " << r.dst_ip;
            right_in += r.process_id == server.pid;
            EXPECT_TRUE(port_set.count((uint16_t)r.src_port)) << r.src_port;
        }
    }
    EXPECT_EQ(outbound_pairs.size(), want) << "every source and port once";
    EXPECT_EQ(right_out, want);
    /* Where the kernel refuses trampolines the capture names the accepting
     * process only while it can prove that process alone holds the
     * listener, and names nobody otherwise: an accepted side is reported
     * with its own process, or counted as a process not found, never
     * reported with another. */
    EXPECT_EQ(right_in + unknown(), want) << agent_.ctl({"capture"}).output;
    EXPECT_EQ(module_counter("ring_full"), 0u);
    printf("[ figure   ] %zu IPv6 connections from %d addresses: %zu outbound and %zu accepted sides reported "
           "with their own process, %zu accepted with no process the capture could prove (%s)\n",
           want, kSources, right_out, right_in, unknown(),
           agent_.ctl({"capture"}).output.find("trampolines: loading") != std::string::npos ? "no trampolines"
                                                                                          : "trampolines");
    /* The last one first: each child holds the command pipes of those
     * forked before it, which see their end only once it is gone. */
    while (!children.empty())
        children.pop_back();
}

/* [::] with IPV6_V6ONLY is ::, without it 0.0.0.0 as before; ::1 is
 * dropped by the default filter, listener and connection alike. */
TEST_F(Ipv6Live, AnyAddressListenersAndLoopback)
{
    const uint64_t filtered = module_counter("default_filter");
    int only = socket6("::", 0, true), dual = socket6("::", 0, false), loop = socket6("::1", 0, true);
    ASSERT_GE(only, 0);
    ASSERT_GE(dual, 0);
    ASSERT_GE(loop, 0);
    ASSERT_EQ(listen(only, 16), 0);
    ASSERT_EQ(listen(dual, 16), 0);
    ASSERT_EQ(listen(loop, 16), 0);
    const long long only_port = port_of(only), dual_port = port_of(dual), loop_port = port_of(loop);
    {
        acceptor server({loop});
        int c = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in6 to = address6("::1", (uint16_t)loop_port);
        ASSERT_EQ(connect(c, reinterpret_cast<sockaddr *>(&to), sizeof to), 0) << strerror(errno);
        close(c);
        ASSERT_TRUE(poll_until([&] { return server.accepted() == 1; }));
    }
    auto listening = [&](long long port) -> std::string {
        for (const report &r : reports())
            if (r.event_id == "LISTENING" && r.src_port == port)
                return r.src_ip;
        return "";
    };
    EXPECT_TRUE(poll_until([&] { return listening(only_port) != "" && listening(dual_port) != ""; }, 30000))
        << agent_.module_log();
    EXPECT_EQ(listening(only_port), "::");
    EXPECT_EQ(listening(dual_port), "0.0.0.0");
    /* The listener on ::1, the connect and the accept: three drops. */
    EXPECT_TRUE(poll_until([&] { return module_counter("default_filter") >= filtered + 3; }, 30000))
        << agent_.ctl({"stats"}).output;
    EXPECT_EQ(listening(loop_port), "");
    for (const report &r : reports())
        EXPECT_TRUE(r.src_ip != "::1" && r.dst_ip != "::1") << r.event_id << " " << r.src_ip << " " << r.dst_ip;
    close(only);
    close(dual);
    close(loop);
}

/* A name from dnsmasq's AAAA answer, which the agent's DNS listener
 * learns, names the IPv6 connection that follows in its DNS-query report. */
TEST_F(Ipv6Live, DnsmasqAaaaAnswerNamesTheConnection)
{
    std::string why = start_dnsmasq();
    if (why.rfind("dnsmasq is not installed", 0) == 0)
        GTEST_SKIP() << why;
    ASSERT_EQ(why, "");
    dns_reply r = parse_dns_reply(ask_aaaa("v6name.test"));
    ASSERT_TRUE(r.ok);
    ASSERT_EQ(r.answers.size(), 1u);
    EXPECT_EQ(r.answers[0].type, 28);

    int l = socket6(kNamed, 0, true);
    ASSERT_GE(l, 0);
    ASSERT_EQ(listen(l, 16), 0);
    struct closer {
        int fd;
        ~closer() { close(fd); }
    } close_listener{l}; /* after the acceptor, which shuts it down */
    acceptor server({l});
    const std::string from = source_address(1);
    int c = socket6(from, 0, true);
    sockaddr_in6 to = address6(kNamed, port_of(l));
    ASSERT_GE(c, 0);
    ASSERT_EQ(connect(c, reinterpret_cast<sockaddr *>(&to), sizeof to), 0) << strerror(errno);
    report found;
    bool named = poll_until(
        [&] {
            for (const report &x : read_reports(agent_.home().path(kDnsSpool)))
                if (x.event_id == "DNS_QUERY" && x.src_ip == from && x.query_results == kNamed) {
                    found = x;
                    return true;
                }
            return false;
        },
        15000);
    close(c);
    EXPECT_TRUE(named) << agent_.ctl({"capture"}).output << agent_.module_log();
    EXPECT_EQ(found.query_name, "v6name.test");
    EXPECT_EQ(found.process_id, getpid());
}

} // namespace
