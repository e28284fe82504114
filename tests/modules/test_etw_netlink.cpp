/*
 * test_etw_netlink.cpp - the live capture sources of the ETW stand-in in
 * this process.  Both live sources report a listener, the outbound
 * connection and the accepted one on loopback, each once, with this host's
 * side as the source and the process that listened, connected or
 * accepted; a dual-stack server on [::] and the IPv4 clients it accepts are
 * reported as IPv4, pure IPv6 only through the IPv6 callback.  The eBPF source keeps the
 * status of a refused connect.  The netlink source finds the process of a
 * new socket however it came: a new process, a new descriptor, or a
 * descriptor slot reused without changing the count.  Bad settings fail the
 * registration.
 *
 * Addresses are in 127.10.0.0/16, which no other test uses; the eBPF source
 * sees the whole host, so every check filters by address.  The eBPF tests
 * run wherever the kernel loads a BPF program at all.
 */
#include <arpa/inet.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/modules/etw/etw_sources.h"
#include "agent/tavbase/tavbase_test.h"
#include "clt_net/etw_record.h"
#include "clt_net/etw_record6.h"
#include "tests/live/live_support.h"
#include "tests/support/test_home.h"

namespace {

using namespace std::chrono_literals;
constexpr auto kBound = 10s;

struct seen_event {
    int32_t type;
    etw_record r;
};

/* What the callback and the log sink saw; filled on the capture thread. */
struct live_seen {
    std::mutex m;
    std::condition_variable cv;
    std::vector<seen_event> events;
    std::vector<std::string> log;
} g_live;

int32_t on_event(int32_t type, void *record)
{
    seen_event e{type, {}};
    memcpy(&e.r, record, sizeof e.r);
    std::lock_guard<std::mutex> lk(g_live.m);
    g_live.events.push_back(e);
    g_live.cv.notify_all();
    return 0;
}

/* What the IPv6 callback saw, when a test registers it. */
struct live_seen6 {
    std::mutex m;
    std::vector<std::pair<int32_t, etw_record6>> events;
} g_live6;

int32_t on_event6(int32_t type, void *record)
{
    etw_record6 r;
    memcpy(&r, record, sizeof r);
    std::lock_guard<std::mutex> lk(g_live6.m);
    g_live6.events.push_back({type, r});
    return 0;
}

void on_log(int, const char *, int, const char *text, void *)
{
    std::lock_guard<std::mutex> lk(g_live.m);
    g_live.log.push_back(text);
}

uint32_t addr(const char *dotted) { return inet_addr(dotted); }

int bound(const char *a)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    inet_pton(AF_INET, a, &sa.sin_addr);
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

/* Field 22 of /proc/PID/stat: the process's start in clock ticks. */
uint64_t start_ticks_of(uint32_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t at = text.rfind(')');
    for (int field = 2; at != std::string::npos && field < 22; field++)
        at = text.find(' ', at + 1);
    return at == std::string::npos ? 0 : strtoull(text.c_str() + at + 1, nullptr, 10);
}

/* The start a record carries, in clock ticks (the eBPF source gives
 * nanoseconds, the netlink source ticks). */
uint64_t carried_ticks(const etw_record &r)
{
    uint64_t v = carry_start(r.carry);
    if (v & kCarryTicks)
        return v & ~kCarryTicks;
    return v / (1000000000ull / (uint64_t)sysconf(_SC_CLK_TCK));
}

uint16_t port_of(int fd) /* network byte order */
{
    sockaddr_in6 sa{};
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
    return sa.sin6_port; /* at the same offset as sin_port */
}

sockaddr_in to4(const char *a, uint16_t port)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = port;
    to.sin_addr.s_addr = addr(a);
    return to;
}

sockaddr_in6 to6(const char *a, uint16_t port)
{
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = port;
    inet_pton(AF_INET6, a, &to.sin6_addr);
    return to;
}

/* A connection over loopback inside this process, kept open until closed. */
struct loop_conn {
    int listener = -1, client = -1, accepted = -1;
    uint16_t lport = 0, cport = 0;
    bool open(const char *laddr, const char *caddr)
    {
        listener = bound(laddr);
        client = bound(caddr);
        if (listener < 0 || client < 0 || listen(listener, 4) != 0)
            return false;
        lport = port_of(listener);
        sockaddr_in to = to4(laddr, lport);
        if (connect(client, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0)
            return false;
        accepted = accept(listener, nullptr, nullptr);
        cport = port_of(client);
        return accepted >= 0;
    }
    ~loop_conn()
    {
        for (int fd : {accepted, client, listener})
            if (fd >= 0)
                close(fd);
    }
};

/* In the child: a listener on `a` (IPv4 text, or "::" for a dual-stack
 * one), reported by its port; -1 on failure. */
int child_listener(const char *a, int report_fd)
{
    bool dual = strcmp(a, "::") == 0;
    int s = socket(dual ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int off = 0;
    if (dual)
        setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 any6 = to6("::", 0);
    sockaddr_in any4 = to4(dual ? "0.0.0.0" : a, 0);
    int rc = dual ? bind(s, reinterpret_cast<sockaddr *>(&any6), sizeof any6)
                  : bind(s, reinterpret_cast<sockaddr *>(&any4), sizeof any4);
    if (rc != 0 || listen(s, 16) != 0)
        _exit(5);
    child_report(report_fd, port_of(s));
    return s;
}

class EtwLive : public ::testing::Test {
protected:
    void SetUp() override
    {
        static void *module = dlopen((home_.bin() + "/zel_etw.2.so").c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(module, nullptr) << dlerror();
        set_cb_ = (etw_set_cb_fn)dlsym(module, "etw_set_cb");
        ASSERT_NE(set_cb_, nullptr);
        tavbase_test_set_log_level(3);
        tavbase_test_set_log_sink(on_log, nullptr);
    }
    void TearDown() override
    {
        if (set_cb_)
            set_cb_(ETW_EVENT_MASK, nullptr);
        tavbase_test_set_log_sink(nullptr, nullptr);
        tavbase_test_set_log_level(-1);
        std::lock_guard<std::mutex> lk(g_live.m);
        g_live.events.clear();
        g_live.log.clear();
    }

    void configure(const std::string &body) { home_.write("config/etw.ini", "[capture]\n" + body); }

    /* Registers with this source; false (and a skip) where the kernel
     * loads no BPF program at all and ebpf is asked for. */
    bool start(const std::string &source)
    {
        if (source == "ebpf" && !kernel_loads_bpf()) {
            skipped_ = true;
            return false;
        }
        configure("source = " + source + "\npoll_ms = 20\n");
        return set_cb_(ETW_EVENT_MASK, on_event) == 0;
    }

    /* Events matching pred seen so far. */
    size_t count(const std::function<bool(const seen_event &)> &pred)
    {
        std::lock_guard<std::mutex> lk(g_live.m);
        size_t n = 0;
        for (const seen_event &e : g_live.events)
            n += pred(e);
        return n;
    }
    bool wait_for(const std::function<bool(const seen_event &)> &pred)
    {
        std::unique_lock<std::mutex> lk(g_live.m);
        return g_live.cv.wait_for(lk, kBound, [&] {
            for (const seen_event &e : g_live.events)
                if (pred(e))
                    return true;
            return false;
        });
    }
    /* The first event matching pred (waiting for it); a zero record on the bound. */
    etw_record first(const std::function<bool(const seen_event &)> &pred)
    {
        wait_for(pred);
        std::lock_guard<std::mutex> lk(g_live.m);
        for (const seen_event &e : g_live.events)
            if (pred(e))
                return e.r;
        return etw_record{};
    }
    bool logged(const std::string &needle)
    {
        std::lock_guard<std::mutex> lk(g_live.m);
        for (const std::string &l : g_live.log)
            if (l.find(needle) != std::string::npos)
                return true;
        return false;
    }

    /* Every event of 127.10.0.0/16 seen, for a failure message. */
    std::string seen_text()
    {
        std::lock_guard<std::mutex> lk(g_live.m);
        std::string out;
        for (const seen_event &e : g_live.events) {
            if ((ntohl(e.r.saddr) >> 16) != 0x7f0a && (ntohl(e.r.daddr) >> 16) != 0x7f0a && e.r.saddr != 0)
                continue;
            char line[160];
            in_addr s{e.r.saddr}, d{e.r.daddr};
            std::string src = inet_ntoa(s);
            snprintf(line, sizeof line, "type %d dir %u pid %u %s:%u -> %s:%u status %u\n", e.type, e.r.direction,
                     e.r.pid, src.c_str(), ntohs(e.r.sport), inet_ntoa(d), ntohs(e.r.dport), e.r.connect_status);
            out += line;
        }
        return out;
    }

    static std::function<bool(const seen_event &)> listen_on(const char *laddr, uint16_t port)
    {
        return [laddr, port](const seen_event &e) {
            return e.type == ETW_EVENT_LISTEN && e.r.saddr == addr(laddr) && e.r.sport == port;
        };
    }
    static std::function<bool(const seen_event &)> outbound(const char *from, uint16_t cport, const char *to,
                                                            uint16_t lport)
    {
        return [=](const seen_event &e) {
            return e.type == ETW_EVENT_NETWORK && e.r.direction == 0 && e.r.saddr == addr(from) &&
                   e.r.sport == cport && e.r.daddr == addr(to) && e.r.dport == lport;
        };
    }
    static std::function<bool(const seen_event &)> inbound(const char *at, uint16_t lport, const char *from,
                                                           uint16_t cport)
    {
        return [=](const seen_event &e) {
            return e.type == ETW_EVENT_NETWORK && e.r.direction == 1 && e.r.saddr == addr(at) &&
                   e.r.sport == lport && e.r.daddr == addr(from) && e.r.dport == cport;
        };
    }

    TestHome home_;
    etw_set_cb_fn set_cb_ = nullptr;
    bool skipped_ = false;
};

TEST_F(EtwLive, NetlinkReportsListenOutboundAndAcceptedOnce)
{
    configure("source = netlink\npoll_ms = 20\n");
    ASSERT_EQ(set_cb_(ETW_EVENT_MASK, on_event), 0);
    EXPECT_TRUE(logged("capture source netlink runs, polling every 20 ms"));

    loop_conn c;
    ASSERT_TRUE(c.open("127.10.0.32", "127.10.0.33"));
    auto lis = listen_on("127.10.0.32", c.lport), out = outbound("127.10.0.33", c.cport, "127.10.0.32", c.lport),
         in = inbound("127.10.0.32", c.lport, "127.10.0.33", c.cport);
    ASSERT_TRUE(wait_for(lis));
    ASSERT_TRUE(wait_for(out));
    ASSERT_TRUE(wait_for(in)) << seen_text();

    /* A second connection, seen only by a later poll, shows that the first
     * one was not reported again by the polls in between. */
    loop_conn later;
    ASSERT_TRUE(later.open("127.10.0.34", "127.10.0.35"));
    ASSERT_TRUE(wait_for(inbound("127.10.0.34", later.lport, "127.10.0.35", later.cport)));
    EXPECT_EQ(count(lis), 1u);
    EXPECT_EQ(count(out), 1u);
    EXPECT_EQ(count(in), 1u);
    auto pid_is_self = [](const seen_event &e) { return e.r.pid == (uint32_t)getpid(); };
    EXPECT_EQ(count([&](const seen_event &e) { return (lis(e) || out(e) || in(e)) && pid_is_self(e); }), 3u);
    EXPECT_EQ(count([&](const seen_event &e) { return out(e) && e.r.connect_status == 0; }), 1u);
    /* Each connection carries the start of the process that holds it. */
    EXPECT_EQ(carried_ticks(first(out)), start_ticks_of((uint32_t)getpid()));
    EXPECT_EQ(carried_ticks(first(in)), start_ticks_of((uint32_t)getpid()));
}

TEST_F(EtwLive, MaskSelectsTheEventTypes)
{
    configure("source = netlink\npoll_ms = 20\n");
    ASSERT_EQ(set_cb_(1u << ETW_EVENT_NETWORK, on_event), 0);
    loop_conn c;
    ASSERT_TRUE(c.open("127.10.0.36", "127.10.0.37"));
    ASSERT_TRUE(wait_for(inbound("127.10.0.36", c.lport, "127.10.0.37", c.cport)));
    EXPECT_EQ(count([](const seen_event &e) { return e.type == ETW_EVENT_LISTEN; }), 0u);
}

TEST_F(EtwLive, AutoRunsEbpfWhereTheKernelLoadsItAndSaysWhy)
{
    configure("source = auto\npoll_ms = 20\n");
    ASSERT_EQ(set_cb_(ETW_EVENT_MASK, on_event), 0);
    if (kernel_loads_bpf()) {
        EXPECT_TRUE(logged("capture source auto: ebpf runs, watching every network namespace with "));
    } else {
        EXPECT_TRUE(logged("capture source auto: netlink runs, polling every 20 ms, because ebpf cannot: "));
    }
    loop_conn c;
    ASSERT_TRUE(c.open("127.10.0.38", "127.10.0.39"));
    EXPECT_TRUE(wait_for(outbound("127.10.0.39", c.cport, "127.10.0.38", c.lport)));
}

TEST_F(EtwLive, BadPollPeriodFailsTheRegistration)
{
    for (const char *value : {"5", "60001", "abc", "-1", ""}) {
        SCOPED_TRACE(value);
        configure(std::string("source = netlink\npoll_ms = ") + value + "\n");
        if (!*value) {
            /* An empty value is the default. */
            EXPECT_EQ(set_cb_(ETW_EVENT_MASK, on_event), 0);
            continue;
        }
        EXPECT_EQ(set_cb_(ETW_EVENT_MASK, on_event), -1);
        EXPECT_TRUE(logged(std::string("poll_ms = ") + value));
    }
}

/* Each live source, on a server of another process listening on [::] with
 * IPV6_V6ONLY off: the listener is 0.0.0.0, both sides of a connection from
 * an IPv4 socket and from an IPv4-mapped IPv6 socket are IPv4, with the
 * connecting and the accepting process; a connection over ::1 is not
 * delivered at all. */
class EtwDualStack : public EtwLive, public ::testing::WithParamInterface<const char *> {};

TEST_P(EtwDualStack, ServerOnAnyIPv6AddressIsReportedAsIPv4)
{
    if (!start(GetParam()) && skipped_)
        GTEST_SKIP() << "this kernel loads no BPF program at all";
    forked_child server;
    ASSERT_TRUE(server.start([](int up, int cmd) {
        int l = child_listener("::", up);
        for (int i = 0; i < 3; i++) {
            int c = accept(l, nullptr, nullptr);
            char b;
            if (c < 0 || read(c, &b, 1) != 1 || write(c, &b, 1) != 1)
                _exit(6);
        }
        child_wait_step(cmd); /* holds the accepted sockets until the parent has seen them */
    }));
    uint32_t port32 = 0;
    ASSERT_TRUE(server.next(port32));
    uint16_t port = (uint16_t)port32;

    auto exchange = [](int s) {
        char b = 'x';
        return write(s, &b, 1) == 1 && read(s, &b, 1) == 1;
    };
    int v4 = bound("127.10.1.2");
    sockaddr_in dst4 = to4("127.10.1.1", port);
    ASSERT_EQ(connect(v4, reinterpret_cast<sockaddr *>(&dst4), sizeof dst4), 0);
    ASSERT_TRUE(exchange(v4));
    int mapped = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 src6 = to6("::ffff:127.10.1.3", 0), dst6 = to6("::ffff:127.10.1.1", port);
    ASSERT_EQ(bind(mapped, reinterpret_cast<sockaddr *>(&src6), sizeof src6), 0);
    ASSERT_EQ(connect(mapped, reinterpret_cast<sockaddr *>(&dst6), sizeof dst6), 0);
    ASSERT_TRUE(exchange(mapped));
    int pure = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 lo6 = to6("::1", port);
    ASSERT_EQ(connect(pure, reinterpret_cast<sockaddr *>(&lo6), sizeof lo6), 0);
    ASSERT_TRUE(exchange(pure));
    uint16_t p4 = port_of(v4), pm = port_of(mapped), p6 = port_of(pure);

    const uint32_t self = (uint32_t)getpid(), child = (uint32_t)server.pid;
    etw_record lis = first([&](const seen_event &e) {
        return e.type == ETW_EVENT_LISTEN && e.r.sport == port && e.r.saddr == 0;
    });
    EXPECT_EQ(lis.pid, child) << "the dual-stack listener on 0.0.0.0\n" << seen_text();
    EXPECT_EQ(first(outbound("127.10.1.2", p4, "127.10.1.1", port)).pid, self) << seen_text();
    EXPECT_EQ(first(outbound("127.10.1.3", pm, "127.10.1.1", port)).pid, self) << seen_text();
    EXPECT_EQ(first(inbound("127.10.1.1", port, "127.10.1.2", p4)).pid, child) << seen_text();
    EXPECT_EQ(first(inbound("127.10.1.1", port, "127.10.1.3", pm)).pid, child) << seen_text();
    EXPECT_EQ(count([&](const seen_event &e) {
                  return e.type == ETW_EVENT_NETWORK && (e.r.sport == p6 || e.r.dport == p6);
              }),
              0u)
        << "the ::1 connection has no IPv4 form";
    for (int fd : {v4, mapped, pure})
        close(fd);
}

/* A listener on [::] with IPV6_V6ONLY on takes no IPv4 connection, so it
 * has no IPv4 form: no listen event is delivered for it, while an IPv4
 * listener opened after it is. */
TEST_P(EtwDualStack, V6OnlyListenerOnAnyIPv6AddressIsNoIPv4Listener)
{
    if (!start(GetParam()) && skipped_)
        GTEST_SKIP() << "this kernel loads no BPF program at all";
    int only6 = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ASSERT_EQ(setsockopt(only6, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on), 0);
    sockaddr_in6 any6 = to6("::", 0);
    ASSERT_EQ(bind(only6, reinterpret_cast<sockaddr *>(&any6), sizeof any6), 0);
    ASSERT_EQ(listen(only6, 4), 0);
    int marker = bound("127.10.1.4");
    ASSERT_EQ(listen(marker, 4), 0);
    uint16_t p6 = port_of(only6), pm = port_of(marker);

    EXPECT_TRUE(wait_for(listen_on("127.10.1.4", pm))) << seen_text();
    /* Some further polls of the netlink source, 20 ms apart. */
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(count([&](const seen_event &e) { return e.type == ETW_EVENT_LISTEN && e.r.sport == p6; }), 0u)
        << "the IPv6-only listener\n" << seen_text();
    close(only6);
    close(marker);
}

/* With an IPv6 callback registered, pure IPv6 reaches it with its 16-byte
 * addresses: a listener on [::1], one on [::] with IPV6_V6ONLY (all zero),
 * and both sides of a connection over ::1, each with this process. */
TEST_P(EtwDualStack, PureIPv6GoesToTheIPv6CallbackWithItsAddresses)
{
    static void *module = dlopen((home_.bin() + "/zel_etw.2.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    auto set_cb6 = (etw_set_cb6_fn)dlsym(module, "etw_set_cb6");
    ASSERT_NE(set_cb6, nullptr);
    {
        std::lock_guard<std::mutex> lk(g_live6.m);
        g_live6.events.clear();
    }
    ASSERT_EQ(set_cb6(ETW_EVENT_MASK, on_event6, nullptr), 0);
    if (!start(GetParam()) && skipped_) {
        set_cb6(ETW_EVENT_MASK, nullptr, nullptr);
        GTEST_SKIP() << "this kernel loads no BPF program at all";
    }
    int on = 1;
    int only6 = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int loop6 = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int client = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(setsockopt(only6, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on), 0);
    sockaddr_in6 any6 = to6("::", 0), lo6 = to6("::1", 0);
    ASSERT_EQ(bind(only6, reinterpret_cast<sockaddr *>(&any6), sizeof any6), 0);
    ASSERT_EQ(bind(loop6, reinterpret_cast<sockaddr *>(&lo6), sizeof lo6), 0);
    ASSERT_EQ(listen(only6, 4), 0);
    ASSERT_EQ(listen(loop6, 4), 0);
    const uint16_t p_any = port_of(only6), p_loop = port_of(loop6);
    sockaddr_in6 to = to6("::1", p_loop);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr *>(&to), sizeof to), 0);
    int accepted = accept(loop6, nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    const uint16_t p_client = port_of(client);

    const uint8_t zero[16] = {}, one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    const uint32_t self = (uint32_t)getpid();
    auto seen = [&](int32_t type, uint32_t direction, uint16_t sport, const uint8_t *saddr,
                    const uint8_t *daddr) {
        std::lock_guard<std::mutex> lk(g_live6.m);
        for (const auto &[t, r] : g_live6.events)
            if (t == type && r.direction == direction && r.sport == sport && r.pid == self &&
                memcmp(r.saddr, saddr, 16) == 0 && memcmp(r.daddr, daddr, 16) == 0)
                return true;
        return false;
    };
    auto all = [&] {
        return seen(ETW_EVENT_LISTEN, 0, p_any, zero, zero) && seen(ETW_EVENT_LISTEN, 0, p_loop, one, zero) &&
               seen(ETW_EVENT_NETWORK, 0, p_client, one, one) && seen(ETW_EVENT_NETWORK, 1, p_loop, one, one);
    };
    EXPECT_TRUE(poll_until(all, 10000));
    EXPECT_TRUE(seen(ETW_EVENT_LISTEN, 0, p_any, zero, zero)) << "the IPv6-only listener on ::";
    EXPECT_TRUE(seen(ETW_EVENT_LISTEN, 0, p_loop, one, zero)) << "the listener on ::1";
    EXPECT_TRUE(seen(ETW_EVENT_NETWORK, 0, p_client, one, one)) << "the outbound side";
    EXPECT_TRUE(seen(ETW_EVENT_NETWORK, 1, p_loop, one, one)) << "the accepted side";
    EXPECT_EQ(count([&](const seen_event &e) { return e.r.sport == p_client || e.r.sport == p_loop; }), 0u)
        << "nothing of it through the IPv4 callback";
    set_cb_(ETW_EVENT_MASK, nullptr);
    set_cb6(ETW_EVENT_MASK, nullptr, nullptr);
    for (int fd : {accepted, client, loop6, only6})
        close(fd);
}

INSTANTIATE_TEST_SUITE_P(Sources, EtwDualStack, ::testing::Values("netlink", "ebpf"));

TEST_F(EtwLive, EbpfNamesTheAcceptingProcessOfAShortConnectionAndKeepsAFailedConnectsStatus)
{
    if (!start("ebpf"))
        GTEST_SKIP() << "this kernel loads no BPF program at all";
    EXPECT_TRUE(logged("capture source ebpf runs, watching every network namespace with "));
    forked_child server;
    ASSERT_TRUE(server.start([](int up, int) {
        int l = child_listener("127.10.2.1", up);
        int c = accept(l, nullptr, nullptr);
        char b;
        if (c < 0 || read(c, &b, 1) != 1 || write(c, &b, 1) != 1)
            _exit(6);
        close(c);
        close(l);
    }));
    uint32_t port32 = 0;
    ASSERT_TRUE(server.next(port32));
    uint16_t port = (uint16_t)port32;
    int s = bound("127.10.2.2");
    sockaddr_in dst = to4("127.10.2.1", port);
    ASSERT_EQ(connect(s, reinterpret_cast<sockaddr *>(&dst), sizeof dst), 0);
    char b = 'x';
    ASSERT_EQ(write(s, &b, 1), 1);
    ASSERT_EQ(read(s, &b, 1), 1);
    uint16_t cport = port_of(s);
    close(s); /* gone long before anyone could poll for it */

    const uint32_t self = (uint32_t)getpid(), child = (uint32_t)server.pid;
    EXPECT_EQ(first(listen_on("127.10.2.1", port)).pid, child);
    etw_record out = first(outbound("127.10.2.2", cport, "127.10.2.1", port));
    EXPECT_EQ(out.pid, self);
    EXPECT_EQ(out.connect_status, 0u);
    EXPECT_EQ(first(inbound("127.10.2.1", port, "127.10.2.2", cport)).pid, child) << seen_text();
    /* Each carries the start of the process it names. */
    EXPECT_EQ(carried_ticks(out), start_ticks_of(self));
    EXPECT_EQ(carried_ticks(first(inbound("127.10.2.1", port, "127.10.2.2", cport))), start_ticks_of(child));

    /* A refused connect ends in CLOSE with the socket's error; by then the
     * kernel has taken the local port back. */
    int closed = bound("127.10.2.3");
    uint16_t nobody = port_of(closed);
    close(closed);
    int r = bound("127.10.2.4");
    sockaddr_in none = to4("127.10.2.3", nobody);
    ASSERT_NE(connect(r, reinterpret_cast<sockaddr *>(&none), sizeof none), 0);
    ASSERT_EQ(errno, ECONNREFUSED);
    close(r);
    etw_record refused = first([&](const seen_event &e) {
        return e.type == ETW_EVENT_NETWORK && e.r.direction == 0 && e.r.saddr == addr("127.10.2.4") &&
               e.r.daddr == addr("127.10.2.3") && e.r.dport == nobody;
    });
    EXPECT_EQ(refused.connect_status, (uint32_t)ECONNREFUSED) << seen_text();
    EXPECT_EQ(refused.pid, self);
}

/* In a network namespace of the test's own, so that every poll with a new
 * socket is one of ours: the owner of each is found however the socket came
 * to its process, and the poll's log line says how far the search went. */
TEST_F(EtwLive, NetlinkFindsTheProcessOfEveryNewSocket)
{
    private_netns ns;
    if (!ns.ok())
        GTEST_SKIP() << "no network namespace of our own: " << ns.why();
    /* A process that exists before the first search and holds no socket. */
    forked_child idle;
    ASSERT_TRUE(idle.start([](int up, int cmd) {
        child_wait_step(cmd);
        child_listener("127.10.6.5", up);
    }));
    ASSERT_TRUE(start("netlink"));
    const uint32_t self = (uint32_t)getpid();
    auto found_by = [&](const char *stage) {
        return logged(std::string("; owners from ") + stage + ", ");
    };
    auto clear_log = [] {
        std::lock_guard<std::mutex> lk(g_live.m);
        g_live.log.clear();
    };

    /* The first search reads every process. */
    int mine = bound("127.10.6.1");
    ASSERT_EQ(listen(mine, 4), 0);
    EXPECT_EQ(first(listen_on("127.10.6.1", port_of(mine))).pid, self);

    /* A process started since: found among the new ones. */
    clear_log();
    forked_child fresh;
    ASSERT_TRUE(fresh.start([](int up, int) { child_listener("127.10.6.2", up); }));
    uint32_t p = 0;
    ASSERT_TRUE(fresh.next(p));
    EXPECT_EQ(first(listen_on("127.10.6.2", (uint16_t)p)).pid, (uint32_t)fresh.pid) << seen_text();
    EXPECT_TRUE(found_by("new processes"));

    /* This process closes its socket and opens the next one in the same
     * descriptor, so its descriptor count and list stay the same: found
     * among the recent owners. */
    clear_log();
    close(mine);
    usleep(50000); /* a poll sees it gone */
    mine = bound("127.10.6.3");
    ASSERT_EQ(listen(mine, 4), 0);
    EXPECT_EQ(first(listen_on("127.10.6.3", port_of(mine))).pid, self);
    EXPECT_TRUE(found_by("recent owners"));

    /* A process that neither is new nor had a socket: only reading every
     * process finds it. */
    clear_log();
    idle.step();
    ASSERT_TRUE(idle.next(p));
    EXPECT_EQ(first(listen_on("127.10.6.5", (uint16_t)p)).pid, (uint32_t)idle.pid) << seen_text();
    EXPECT_TRUE(found_by("every process"));
    close(mine);
}

} // namespace
