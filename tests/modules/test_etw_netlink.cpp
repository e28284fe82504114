/*
 * test_etw_netlink.cpp - the live capture sources of the ETW stand-in in
 * this process: the netlink source (and auto, which falls back to it where
 * eBPF may not be loaded) reports a listener, the outbound connection and
 * the accepted one on loopback, each once, with this host's side as the
 * source; bad settings fail the registration.
 */
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/tavbase/tavbase_test.h"
#include "clt_net/etw_record.h"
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

uint16_t port_of(int fd) /* network byte order */
{
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
    return sa.sin_port;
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
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = lport;
        to.sin_addr.s_addr = addr(laddr);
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
    bool logged(const std::string &needle)
    {
        std::lock_guard<std::mutex> lk(g_live.m);
        for (const std::string &l : g_live.log)
            if (l.find(needle) != std::string::npos)
                return true;
        return false;
    }

    /* Every event seen, for a failure message. */
    std::string seen_text()
    {
        std::lock_guard<std::mutex> lk(g_live.m);
        std::string out;
        for (const seen_event &e : g_live.events) {
            char line[160];
            in_addr s{e.r.saddr}, d{e.r.daddr};
            std::string src = inet_ntoa(s);
            snprintf(line, sizeof line, "type %d dir %u pid %u %s:%u -> %s:%u status %u\n", e.type, e.r.direction,
                     e.r.pid, src.c_str(), ntohs(e.r.sport), inet_ntoa(d), ntohs(e.r.dport), e.r.connect_status);
            out += line;
        }
        return out;
    }

    static std::function<bool(const seen_event &)> listen_of(const loop_conn &c, const char *laddr)
    {
        return [&c, laddr](const seen_event &e) {
            return e.type == ETW_EVENT_LISTEN && e.r.saddr == addr(laddr) && e.r.sport == c.lport;
        };
    }
    static std::function<bool(const seen_event &)> outbound_of(const loop_conn &c, const char *laddr,
                                                               const char *caddr)
    {
        return [&c, laddr, caddr](const seen_event &e) {
            return e.type == ETW_EVENT_NETWORK && e.r.direction == 0 && e.r.saddr == addr(caddr) &&
                   e.r.sport == c.cport && e.r.daddr == addr(laddr) && e.r.dport == c.lport;
        };
    }
    static std::function<bool(const seen_event &)> inbound_of(const loop_conn &c, const char *laddr,
                                                              const char *caddr)
    {
        return [&c, laddr, caddr](const seen_event &e) {
            return e.type == ETW_EVENT_NETWORK && e.r.direction == 1 && e.r.saddr == addr(laddr) &&
                   e.r.sport == c.lport && e.r.daddr == addr(caddr) && e.r.dport == c.cport;
        };
    }

    TestHome home_;
    etw_set_cb_fn set_cb_ = nullptr;
};

TEST_F(EtwLive, NetlinkReportsListenOutboundAndAcceptedOnce)
{
    configure("source = netlink\npoll_ms = 20\n");
    ASSERT_EQ(set_cb_(ETW_EVENT_MASK, on_event), 0);
    EXPECT_TRUE(logged("capture source netlink runs, polling every 20 ms"));

    loop_conn c;
    ASSERT_TRUE(c.open("127.0.0.32", "127.0.0.33"));
    auto listen = listen_of(c, "127.0.0.32"), out = outbound_of(c, "127.0.0.32", "127.0.0.33"),
         in = inbound_of(c, "127.0.0.32", "127.0.0.33");
    ASSERT_TRUE(wait_for(listen));
    ASSERT_TRUE(wait_for(out));
    ASSERT_TRUE(wait_for(in)) << seen_text();

    /* A second connection, seen only by a later poll, shows that the first
     * one was not reported again by the polls in between. */
    loop_conn later;
    ASSERT_TRUE(later.open("127.0.0.34", "127.0.0.35"));
    ASSERT_TRUE(wait_for(inbound_of(later, "127.0.0.34", "127.0.0.35")));
    EXPECT_EQ(count(listen), 1u);
    EXPECT_EQ(count(out), 1u);
    EXPECT_EQ(count(in), 1u);
    auto pid_is_self = [](const seen_event &e) { return e.r.pid == (uint32_t)getpid(); };
    EXPECT_EQ(count([&](const seen_event &e) { return (listen(e) || out(e) || in(e)) && pid_is_self(e); }), 3u);
    EXPECT_EQ(count([&](const seen_event &e) { return out(e) && e.r.connect_status == 0; }), 1u);

    std::lock_guard<std::mutex> lk(g_live.m);
    for (const std::string &l : g_live.log)
        if (l.find("etw: netlink: poll of") != std::string::npos)
            printf("[ figure   ] %s\n", l.c_str());
}

TEST_F(EtwLive, MaskSelectsTheEventTypes)
{
    configure("source = netlink\npoll_ms = 20\n");
    ASSERT_EQ(set_cb_(1u << ETW_EVENT_NETWORK, on_event), 0);
    loop_conn c;
    ASSERT_TRUE(c.open("127.0.0.36", "127.0.0.37"));
    ASSERT_TRUE(wait_for(inbound_of(c, "127.0.0.36", "127.0.0.37")));
    EXPECT_EQ(count([](const seen_event &e) { return e.type == ETW_EVENT_LISTEN; }), 0u);
}

TEST_F(EtwLive, AutoSaysWhichSourceRunsAndWhy)
{
    configure("source = auto\npoll_ms = 20\n");
    ASSERT_EQ(set_cb_(ETW_EVENT_MASK, on_event), 0);
    if (logged("capture source auto: ebpf runs")) {
        SUCCEED() << "eBPF is permitted here; the agent tests cover it";
        return;
    }
    EXPECT_TRUE(logged("capture source auto: netlink runs, polling every 20 ms, because ebpf cannot: "));
    loop_conn c;
    ASSERT_TRUE(c.open("127.0.0.38", "127.0.0.39"));
    EXPECT_TRUE(wait_for(outbound_of(c, "127.0.0.38", "127.0.0.39")));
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

} // namespace
