/*
 * etw_stats_test.cpp - the ETW stand-in's own statistics, asked through
 * the IPC library as an operator's client asks ("etw_hdl stats"), and the
 * offers behind them: what a replay found by kind, IPv4 carried by IPv6
 * addresses, pure IPv6 counted and not delivered, and how a refusal for
 * room (ERROR_BUSY) differs from a refusal by the callback's filter.
 *
 * The callback lives in this test program, which has no handler list, so
 * the pacing handler cannot be placed: what remains is the re-offer after
 * ERROR_BUSY, which these tests pin down.  (The pacing itself is in
 * etw_pace_test.cpp and, through the real module, in the live tests.)
 */
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <string.h>

#include <atomic>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "clt_net/etw_record.h"
#include "clt_net/etw_record6.h"
#include "platform/win32.h"
#include "tests/live/live_support.h"
#include "tests/support/config_values.h"
#include "tests/support/ipc_client.h"
#include "tests/support/test_home.h"

namespace {

using stats_map = std::map<std::string, std::string>;

/* What the callback does, by pid: 0 accepts; a refusal for room the first
 * `busy` times; a refusal by the filter for the pid in `filtered`. */
struct script {
    std::mutex m;
    std::map<uint32_t, int> calls; /* by pid */
    std::map<uint32_t, int> busy;  /* refusals for room still to give, by pid */
    uint32_t filtered = 0;
    uint32_t leaves_busy = 0;      /* accepts, but leaves ERROR_BUSY behind */
    std::vector<etw_record> accepted;
} g_script;

int32_t scripted(int32_t, void *record)
{
    etw_record r;
    memcpy(&r, record, sizeof r);
    std::lock_guard<std::mutex> lk(g_script.m);
    g_script.calls[r.pid]++;
    auto b = g_script.busy.find(r.pid);
    if (b != g_script.busy.end() && b->second > 0) {
        b->second--;
        SetLastError(ERROR_BUSY);
        return -1;
    }
    if (r.pid == g_script.filtered)
        return -1; /* the last error stays as the offer found it */
    if (r.pid == g_script.leaves_busy)
        SetLastError(ERROR_BUSY);
    g_script.accepted.push_back(r);
    return 0;
}

/* The IPv6 callback: takes every record, keeps it whole. */
struct script6 {
    std::mutex m;
    std::vector<std::pair<int32_t, etw_record6>> accepted;
} g_script6;

int32_t scripted6(int32_t type, void *record)
{
    etw_record6 r;
    memcpy(&r, record, sizeof r);
    std::lock_guard<std::mutex> lk(g_script6.m);
    g_script6.accepted.push_back({type, r});
    return 0;
}

/* The room of the IPv6 ring as the module would answer it: none for the
 * first `full_looks` questions. */
std::atomic<int> g_full_looks{0};
uint32_t scripted_room6()
{
    return g_full_looks.fetch_sub(1) > 0 ? 0 : 1;
}

class EtwStats : public ::testing::Test {
protected:
    void SetUp() override
    {
        static void *module = dlopen((home_.bin() + "/zel_etw.2.so").c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(module, nullptr) << dlerror();
        set_cb_ = (etw_set_cb_fn)dlsym(module, "etw_set_cb");
        set_cb6_ = (etw_set_cb6_fn)dlsym(module, "etw_set_cb6");
        /* The IPC server comes with the IPC library the stand-in links. */
        auto start = (int (*)(const char *))dlsym(module, "tav_ipc_server_start");
        stop_ = (void (*)())dlsym(module, "tav_ipc_server_stop");
        ASSERT_TRUE(set_cb_ && set_cb6_ && start && stop_);
        socket_ = home_.path("var/run/ipc.sock");
        ASSERT_EQ(start(socket_.c_str()), 0);
        std::lock_guard<std::mutex> lk(g_script.m);
        g_script.calls.clear();
        g_script.busy.clear();
        g_script.accepted.clear();
        g_script.filtered = g_script.leaves_busy = 0;
    }
    void TearDown() override
    {
        if (set_cb_)
            set_cb_(ETW_EVENT_MASK, nullptr);
        if (set_cb6_)
            set_cb6_(ETW_EVENT_MASK, nullptr, nullptr);
        if (stop_)
            stop_();
    }

    /* Plays the lines to the end (follow off) and unregisters. */
    void play(const std::string &lines, const std::string &settings = "")
    {
        home_.write("config/etw.ini", "[capture]\nsource = replay\nreplay_file = var/cache/replay.txt\n" + settings);
        home_.write("var/cache/replay.txt", lines);
        ASSERT_EQ(set_cb_(ETW_EVENT_MASK, scripted), 0);
        /* A final marker line: once it arrived, everything before it was offered. */
        for (int i = 0; i < 500 && calls(1) == 0; i++)
            usleep(10000);
        ASSERT_EQ(calls(1), 1) << "the play did not reach its end";
        set_cb_(ETW_EVENT_MASK, nullptr);
    }
    int calls(uint32_t pid)
    {
        std::lock_guard<std::mutex> lk(g_script.m);
        return g_script.calls.count(pid) ? g_script.calls[pid] : 0;
    }

    std::string ask(const std::string &request) { return ipc_ask(socket_, request); }
    stats_map stats()
    {
        stats_map out;
        std::istringstream in(ask("etw_hdl stats"));
        std::string line;
        while (std::getline(in, line)) {
            size_t at = line.find(": ");
            if (at != std::string::npos)
                out[line.substr(0, at)] = line.substr(at + 2);
        }
        return out;
    }
    /* How much each counter grew between two answers. */
    static std::map<std::string, long long> grown(const stats_map &before, const stats_map &after)
    {
        std::map<std::string, long long> d;
        for (const auto &[key, value] : after)
            if (!value.empty() && isdigit((unsigned char)value[0]) && before.count(key))
                d[key] = std::stoll(value) - std::stoll(before.at(key));
        return d;
    }

    TestHome home_;
    etw_set_cb_fn set_cb_ = nullptr;
    etw_set_cb6_fn set_cb6_ = nullptr;
    void (*stop_)() = nullptr;
    std::string socket_;
};

constexpr const char *kEnd = "listen 0 1 10.0.0.1 1\n";

TEST_F(EtwStats, CountsWhatTheSourceFoundByKindAndWhatItCouldNotCarry)
{
    g_script.filtered = 9;
    stats_map before = stats();
    ASSERT_EQ(before["source"], "none");
    play("net 0 42 10.0.0.1 1000 10.0.0.2 80 0\n"
         "net 1 42 10.0.0.1 80 10.0.0.3 2000 0\n"
         "listen 0 42 0.0.0.0 80\n"
         "net 0 43 ::ffff:10.0.0.4 1001 ::ffff:10.0.0.2 80 0\n"
         "listen 0 43 ::ffff:10.0.0.4 81\n"
         "net 0 44 2001:db8::1 1002 2001:db8::2 80 0\n"
         "net 1 44 2001:db8::1 80 2001:db8::3 2000 0\n"
         "listen 0 44 :: 8080\n"
         "net 0 9 10.0.0.1 1003 10.0.0.9 80 0\n" +
         std::string(kEnd));
    auto d = grown(before, stats());
    std::map<std::string, long long> want = {
        {"outbound", 3}, {"accepted", 1},      {"listen", 3},        {"delivered", 6},
        {"refused", 1},  {"ipv6_outbound", 1}, {"ipv6_accepted", 1}, {"ipv6_listen", 1},
        {"not_tcp", 0},  {"held_back", 0},     {"offered_again", 0}, {"lost_ring_full", 0},
        {"lost_own_buffer", 0}, {"lost_kernel_skipped", 0}, {"ipv6_skipped", 3}};
    for (const auto &[key, n] : want)
        EXPECT_EQ(d[key], n) << key;

    /* IPv4 on IPv6 addresses is delivered as plain IPv4; IPv6 never is
     * without an IPv6 callback. */
    std::lock_guard<std::mutex> lk(g_script.m);
    EXPECT_EQ(g_script.calls.count(44), 0u);
    bool mapped = false, mapped_listen = false;
    for (const etw_record &r : g_script.accepted) {
        mapped |= r.pid == 43 && r.saddr == inet_addr("10.0.0.4") && r.daddr == inet_addr("10.0.0.2");
        mapped_listen |= r.pid == 43 && r.saddr == inet_addr("10.0.0.4") && r.sport == htons(81);
    }
    EXPECT_TRUE(mapped);
    EXPECT_TRUE(mapped_listen);
}

/* With an IPv6 callback registered, IPv6 lines reach it as etw_record6s
 * and count as delivered; IPv4 and IPv4-mapped lines still go to the IPv4
 * callback.  Once it is unregistered they are skipped again. */
TEST_F(EtwStats, IPv6EventsGoToTheIPv6CallbackWhenOneIsRegistered)
{
    {
        std::lock_guard<std::mutex> lk(g_script6.m);
        g_script6.accepted.clear();
    }
    ASSERT_EQ(set_cb6_(ETW_EVENT_MASK, scripted6, nullptr), 0);
    stats_map before = stats();
    const std::string lines = "net 0 44 fd00::1 1002 2001:db8::2 80 3 0102030405060708\n"
                              "net 1 45 fd00::1 80 fd00::3 2000 0\n"
                              "listen 0 46 :: 8080\n"
                              "net 0 47 ::ffff:10.0.0.4 1001 ::ffff:10.0.0.2 80 0\n"
                              "net 0 48 fd00::1 1003 10.0.0.2 80 0\n"; /* two families: skipped */
    play(lines + kEnd);
    auto d = grown(before, stats());
    std::map<std::string, long long> want = {
        {"outbound", 1}, {"listen", 1}, {"delivered", 5}, {"ipv6_outbound", 1},
        {"ipv6_accepted", 1}, {"ipv6_listen", 1}, {"ipv6_skipped", 0}};
    for (const auto &[key, n] : want)
        EXPECT_EQ(d[key], n) << key;
    {
        std::lock_guard<std::mutex> lk(g_script6.m);
        ASSERT_EQ(g_script6.accepted.size(), 3u);
        const auto &[type, out] = g_script6.accepted[0];
        EXPECT_EQ(type, ETW_EVENT_NETWORK);
        EXPECT_EQ(out.direction, 0u);
        EXPECT_EQ(out.pid, 44u);
        in6_addr want_s, want_d;
        inet_pton(AF_INET6, "fd00::1", &want_s);
        inet_pton(AF_INET6, "2001:db8::2", &want_d);
        EXPECT_EQ(memcmp(out.saddr, &want_s, 16), 0);
        EXPECT_EQ(memcmp(out.daddr, &want_d, 16), 0);
        EXPECT_EQ(out.sport, htons(1002));
        EXPECT_EQ(out.dport, htons(80));
        EXPECT_EQ(out.connect_status, 3u);
        EXPECT_EQ(memcmp(out.carry, "\x01\x02\x03\x04\x05\x06\x07\x08", 8), 0);
        EXPECT_EQ(g_script6.accepted[1].second.direction, 1u);
        EXPECT_EQ(g_script6.accepted[2].first, ETW_EVENT_LISTEN);
        EXPECT_EQ(g_script6.accepted[2].second.sport, htons(8080));
        g_script6.accepted.clear();
    }
    EXPECT_EQ(calls(47), 1) << "IPv4-mapped is IPv4";
    EXPECT_EQ(calls(44), 0);

    ASSERT_EQ(set_cb6_(ETW_EVENT_MASK, nullptr, nullptr), 0);
    {
        std::lock_guard<std::mutex> lk(g_script.m);
        g_script.calls.clear(); /* the end marker again */
    }
    before = stats();
    play(lines + kEnd);
    d = grown(before, stats());
    EXPECT_EQ(d["ipv6_skipped"], 3);
    EXPECT_EQ(d["delivered"], 2);
    std::lock_guard<std::mutex> lk(g_script6.m);
    EXPECT_TRUE(g_script6.accepted.empty());
}

/* A listener, a connection and its accepted side over loopback, of FAMILY
 * (AF_INET6: ::1) and PROTOCOL; false when this system cannot make them. */
bool loop_connection(int family, int protocol)
{
    int l = socket(family, SOCK_STREAM | SOCK_CLOEXEC, protocol);
    int c = socket(family, SOCK_STREAM | SOCK_CLOEXEC, protocol);
    sockaddr_storage at{};
    socklen_t len;
    if (family == AF_INET6) {
        auto *a = reinterpret_cast<sockaddr_in6 *>(&at);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_loopback;
        len = sizeof *a;
    } else {
        auto *a = reinterpret_cast<sockaddr_in *>(&at);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = inet_addr("127.10.2.1");
        len = sizeof *a;
    }
    bool ok = l >= 0 && c >= 0 && bind(l, reinterpret_cast<sockaddr *>(&at), len) == 0 && listen(l, 4) == 0 &&
              getsockname(l, reinterpret_cast<sockaddr *>(&at), &len) == 0 &&
              connect(c, reinterpret_cast<sockaddr *>(&at), len) == 0;
    int a = ok ? accept(l, nullptr, nullptr) : -1;
    for (int fd : {a, c, l})
        if (fd >= 0)
            close(fd);
    return a >= 0;
}

/* The eBPF source counts what it cannot carry by why: a connection over
 * ::1 in the IPv6 counters of each kind, one of MPTCP (where the kernel
 * has it) in not_tcp.  The rest of the host may add to either, so each
 * must grow by at least ours. */
TEST_F(EtwStats, EbpfCountsIPv6AndOtherProtocolsApart)
{
    if (!kernel_loads_bpf())
        GTEST_SKIP() << "this kernel loads no BPF program at all";
    home_.write("config/etw.ini", "[capture]\nsource = ebpf\n");
    ASSERT_EQ(set_cb_(ETW_EVENT_MASK, scripted), 0);
    stats_map before = stats();
    ASSERT_EQ(before["source"], "ebpf") << before["source_reason"];
    /* Three of IPv6 against one of MPTCP, so that counts sent to the
     * wrong counter fall short. */
    for (int i = 0; i < 3; i++)
        ASSERT_TRUE(loop_connection(AF_INET6, 0));
    constexpr int kMptcp = 262; /* IPPROTO_MPTCP */
    bool mptcp = loop_connection(AF_INET, kMptcp);
    std::map<std::string, long long> want = {
        {"ipv6_outbound", 3}, {"ipv6_accepted", 3}, {"ipv6_listen", 3}, {"not_tcp", mptcp ? 1 : 0}};
    std::map<std::string, long long> d;
    auto all_there = [&] {
        d = grown(before, stats());
        for (const auto &[key, n] : want)
            if (d[key] < n)
                return false;
        return true;
    };
    for (int i = 0; i < 200 && !all_there(); i++)
        usleep(50000);
    for (const auto &[key, n] : want)
        EXPECT_GE(d[key], n) << key;
}

/* While the room function says the IPv6 ring is full, an IPv6 event waits
 * (held_back) and is then delivered once; it is never refused for room. */
TEST_F(EtwStats, AnIPv6EventWaitsForRoomInTheModulesRing)
{
    {
        std::lock_guard<std::mutex> lk(g_script6.m);
        g_script6.accepted.clear();
    }
    g_full_looks = 20;
    ASSERT_EQ(set_cb6_(ETW_EVENT_MASK, scripted6, scripted_room6), 0);
    stats_map before = stats();
    play("net 0 44 fd00::1 1002 2001:db8::2 80 0\n" + std::string(kEnd));
    auto d = grown(before, stats());
    EXPECT_EQ(d["held_back"], 1);
    EXPECT_EQ(d["delivered"], 2);
    EXPECT_EQ(d["offered_again"], 0);
    EXPECT_LE(g_full_looks.load(), 0) << "it asked until there was room";
    std::lock_guard<std::mutex> lk(g_script6.m);
    EXPECT_EQ(g_script6.accepted.size(), 1u);
}

TEST_F(EtwStats, SaysWhichSourceRunsAndHowTheBackpressureWorks)
{
    home_.write("config/etw.ini", "[capture]\nsource = replay\nreplay_file = var/cache/replay.txt\nfollow = 1\n");
    home_.write("var/cache/replay.txt", "");
    ASSERT_EQ(set_cb_(ETW_EVENT_MASK, scripted), 0);
    stats_map s = stats();
    EXPECT_EQ(s["source"], "replay");
    EXPECT_EQ(s["source_reason"], "configured; playing " + home_.path("bin/../var/cache/replay.txt"));
    EXPECT_EQ(s["backpressure"].rfind("on, without a pacing handler: ", 0), 0u) << s["backpressure"];

    std::string status = ask("etw_hdl status");
    EXPECT_NE(status.find("source: replay\n"), std::string::npos) << status;
    EXPECT_NE(status.find("result: 0 recv_succ\n"), std::string::npos) << status;
    EXPECT_NE(ask("etw_hdl stats").find("result: 0 recv_succ\n"), std::string::npos);
    EXPECT_EQ(ask("etw_hdl cmd 1"), "result: 1 no handler\n");

    set_cb_(ETW_EVENT_MASK, nullptr);
    EXPECT_EQ(stats()["source"], "none");
    home_.write("config/etw.ini", "[capture]\nsource = replay\nfollow = 1\nbackpressure = 0\n");
    ASSERT_EQ(set_cb_(ETW_EVENT_MASK, scripted), 0);
    EXPECT_EQ(stats()["backpressure"], "off");
}

TEST_F(EtwStats, ARefusalForRoomIsOfferedOnceMoreAFilterRefusalNever)
{
    {
        std::lock_guard<std::mutex> lk(g_script.m);
        g_script.busy[20] = 1;  /* room after one refusal */
        g_script.busy[21] = 2;  /* no room twice: lost */
        g_script.leaves_busy = 22;
        g_script.filtered = 23; /* right after 22 left ERROR_BUSY behind */
    }
    stats_map before = stats();
    play("net 0 20 10.0.0.1 1000 10.0.0.2 80 0\n"
         "net 0 21 10.0.0.1 1001 10.0.0.2 80 0\n"
         "net 0 22 10.0.0.1 1002 10.0.0.2 80 0\n"
         "net 0 23 10.0.0.1 1003 10.0.0.2 80 0\n" +
         std::string(kEnd));
    EXPECT_EQ(calls(20), 2);
    EXPECT_EQ(calls(21), 2) << "one re-offer only: each offer counts in the module";
    EXPECT_EQ(calls(22), 1);
    EXPECT_EQ(calls(23), 1) << "a stale last error made a filter refusal look like a full ring";
    auto d = grown(before, stats());
    EXPECT_EQ(d["offered_again"], 2);
    EXPECT_EQ(d["lost_ring_full"], 1);
    EXPECT_EQ(d["refused"], 1);
    EXPECT_EQ(d["delivered"], 3);
}

TEST_F(EtwStats, WithBackpressureOffARefusalForRoomIsLostAtOnce)
{
    {
        std::lock_guard<std::mutex> lk(g_script.m);
        g_script.busy[20] = 1;
    }
    stats_map before = stats();
    play("net 0 20 10.0.0.1 1000 10.0.0.2 80 0\n" + std::string(kEnd), "backpressure = 0\n");
    EXPECT_EQ(calls(20), 1);
    auto d = grown(before, stats());
    EXPECT_EQ(d["offered_again"], 0);
    EXPECT_EQ(d["lost_ring_full"], 1);
}

TEST_F(EtwStats, BadBackpressureNetnsOrAcceptOwnerFailsTheRegistration)
{
    for (const char *line : {"backpressure = yes\n", "netns = host\n", "accept_owner = exact\n"}) {
        SCOPED_TRACE(line);
        home_.write("config/etw.ini", std::string("[capture]\nsource = replay\nfollow = 1\n") + line);
        EXPECT_EQ(set_cb_(ETW_EVENT_MASK, scripted), -1);
    }
}

/* Each etw.ini setting as the table of keys reads it: a value the table
 * refuses fails the registration, any other starts the capture, and the
 * backpressure is the one the table says is used.  (Source: the replay
 * one, the others would watch this host.) */
TEST_F(EtwStats, EachSettingIsTakenOrRefusedAsTheTableSays)
{
    home_.write("var/cache/replay.txt", "");
    for (const char *key : {"poll_ms", "follow", "backpressure", "netns", "accept_owner"}) {
        const config_key &k = config_key_of("etw.ini", "capture", key);
        for (const auto &v : config_values_for(k)) {
            SCOPED_TRACE(std::string(key) + " = " + config_shown(v));
            std::string follow = std::string(key) == "follow" ? "" : "follow = 1\n";
            home_.write("config/etw.ini", "[capture]\nsource = replay\n" + follow + config_line(key, v));
            key_reading want = config_read(k, v);
            ASSERT_EQ(set_cb_(ETW_EVENT_MASK, scripted), want.refused ? -1 : 0);
            if (!want.refused && std::string(key) == "backpressure")
                EXPECT_EQ(stats()["backpressure"] == "off", want.number == 0) << stats()["backpressure"];
            set_cb_(ETW_EVENT_MASK, nullptr);
        }
    }
}

} // namespace
