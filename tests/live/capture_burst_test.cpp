/*
 * capture_burst_test.cpp - a burst of ten thousand events played at once
 * by the replay source of the staged agent.  With backpressure (the
 * shipped setting) the capture module holds the burst back while the
 * module's ring is full: nothing is lost to ring_full and every event is
 * a report or a repeat.  With backpressure = 0 the module's full-ring path
 * runs as it always has: what its ring refuses is counted in ring_full,
 * and by the capture module as lost.
 */
#include <unistd.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/live/live_support.h"
#include "tests/support/agent_process.h"
#include "tests/support/ipc_client.h"

namespace {

constexpr const char *kReplay = "var/cache/replay.txt";
constexpr long long kBurst = 10000;
constexpr long long kLongBurst = 20000;

std::map<std::string, long long> counters_of(const std::string &text)
{
    std::map<std::string, long long> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        size_t at = line.find(": ");
        if (at != std::string::npos && at + 2 < line.size() && isdigit((unsigned char)line[at + 2]))
            out[line.substr(0, at)] = std::stoll(line.substr(at + 2));
    }
    return out;
}

/* Outbound connections of this (living) process, each one a connection
 * of its own, so that each is a report. */
std::string burst(long long n = kBurst)
{
    std::string text;
    const std::string pid = std::to_string(getpid());
    for (long long i = 0; i < n; i++)
        text += "net 0 " + pid + " 10.8." + std::to_string(i % 200) + "." + std::to_string(1 + i / 200) + " " +
                std::to_string(20000 + i % 1000) + " 10.9." + std::to_string(i % 40) + ".1 " +
                std::to_string(1000 + i % 300) + " 0\n";
    return text;
}

class CaptureBurst : public ::testing::Test {
protected:
    /* Starts the agent on an empty replay file, waits for capture, then
     * appends the whole burst at once; returns when every event was
     * offered and the module has dealt with what it took. */
    void play_burst(const std::string &backpressure)
    {
        TestHome &home = agent_.home();
        home.write("config/etw.ini", std::string("[capture]\nsource = replay\nreplay_file = ") + kReplay +
                                         "\nfollow = 1\n" + backpressure);
        home.write("config/server.ini", "[config]\naddr = 10.1.2.3\n");
    /* Names from the cache file alone: DNS answers the shared host receives
     * must not fill the module's table and slow it down. */
    home.write("config/dns_client.ini", "[dns_client]\nlive = 0\n");
        home.write(kReplay, "");
        ASSERT_TRUE(agent_.start()) << agent_.output();
        ASSERT_TRUE(agent_.wait_for_log("etw switch change, old: 0, new: 1", 30000)) << agent_.module_log();
        home.append(kReplay, burst());
        bool done = poll_until(
            [&] {
                module_ = counters_of(agent_.ctl({"stats"}).output);
                capture_ = counters_of(ipc_ask(home.path("var/run/ipc.sock"), "etw_hdl stats"));
                return module_["total_cap"] == kBurst &&
                       module_["upload_count"] + module_["upload_merge"] + module_["ring_full"] == kBurst;
            },
            120000);
        ASSERT_TRUE(done) << "total_cap " << module_["total_cap"] << ", upload_count " << module_["upload_count"]
                          << ", ring_full " << module_["ring_full"];
    }

    void read_counters()
    {
        module_ = counters_of(agent_.ctl({"stats"}).output);
        capture_ = counters_of(ipc_ask(agent_.home().path("var/run/ipc.sock"), "etw_hdl stats"));
    }

    AgentProcess agent_;
    std::map<std::string, long long> module_, capture_;
};

TEST_F(CaptureBurst, WithBackpressureABurstIsDelayedNotLost)
{
    play_burst("");
    EXPECT_EQ(module_["ring_full"], 0);
    EXPECT_EQ(module_["tcp_cnt_cap"], kBurst) << "an event was offered twice";
    EXPECT_EQ(module_["upload_count"] + module_["upload_merge"], kBurst);
    EXPECT_EQ(capture_["delivered"], kBurst);
    EXPECT_GT(capture_["held_back"], 0) << "the burst never had to wait: it proves nothing";
    EXPECT_EQ(capture_["offered_again"], 0);
    EXPECT_EQ(capture_["lost_ring_full"], 0);
    printf("[ figure   ] %lld replayed at once: %lld held back for room, ring_full %lld\n", kBurst,
           capture_["held_back"], module_["ring_full"]);
}

TEST_F(CaptureBurst, WithoutBackpressureTheModulesFullRingLosesAsBefore)
{
    play_burst("backpressure = 0\n");
    EXPECT_GT(module_["ring_full"], 0) << "the burst never filled the ring: it proves nothing";
    EXPECT_EQ(capture_["lost_ring_full"], module_["ring_full"]);
    EXPECT_EQ(capture_["delivered"] + capture_["lost_ring_full"], kBurst);
    EXPECT_EQ(capture_["held_back"], 0);
    EXPECT_EQ(capture_["offered_again"], 0);
    printf("[ figure   ] %lld replayed at once without backpressure: ring_full %lld\n", kBurst,
           module_["ring_full"]);
}

/* The ETW switch changes while a burst is still in the module's ring (to
 * another value, or off and on again): the capture registers again (and
 * the replay starts over), and the pacing goes on counting what the ring
 * holds, so it still holds the burst back and nothing is refused, offered
 * twice or counted twice. */
struct switch_change {
    const char *name;
    std::vector<int> values; /* the ETW switch, one value after the other */
};

class CaptureBurstSwitch : public CaptureBurst, public ::testing::WithParamInterface<switch_change> {};

TEST_P(CaptureBurstSwitch, SwitchChangedDuringABurstKeepsThePacingExact)
{
    TestHome &home = agent_.home();
    home.write("config/etw.ini", std::string("[capture]\nsource = replay\nreplay_file = ") + kReplay +
                                     "\nfollow = 1\n");
    home.write("config/server.ini", "[config]\naddr = 10.1.2.3\n");
    /* Names from the cache file alone: DNS answers the shared host receives
     * must not fill the module's table and slow it down. */
    home.write("config/dns_client.ini", "[dns_client]\nlive = 0\n");
    home.write(kReplay, "");
    ASSERT_TRUE(agent_.start()) << agent_.output();
    ASSERT_TRUE(agent_.wait_for_log("etw switch change, old: 0, new: 1", 30000)) << agent_.module_log();
    home.append(kReplay, burst(kLongBurst));
    ASSERT_TRUE(poll_until([&] {
        read_counters();
        return capture_["delivered"] >= 2000;
    }, 60000)) << ipc_ask(home.path("var/run/ipc.sock"), "etw_hdl stats") << agent_.module_log();
    int old = 1;
    for (int value : GetParam().values) {
        home.write("config/module_switch.ini",
                   "[switch]\nvalid = 1\nlayout = 0\nnetinfo = 1\ndns = 1\netw = " + std::to_string(value) + "\n");
        agent_.ctl({"reload"});
        std::string said = "etw switch change, old: " + std::to_string(old) + ", new: " + std::to_string(value);
        ASSERT_TRUE(agent_.wait_for_log(said, 30000)) << agent_.module_log();
        old = value;
    }
    read_counters();
    const long long in_burst_at_switch = capture_["delivered"];
    /* Everything before the switch once, then the whole file again. */
    long long last = -1;
    bool settled = poll_until(
        [&] {
            read_counters();
            long long done = module_["upload_count"] + module_["upload_merge"] + module_["ring_full"];
            bool same = done == last && done == module_["total_cap"] && capture_["delivered"] >= kLongBurst;
            last = done;
            return same;
        },
        120000);
    ASSERT_TRUE(settled) << "total_cap " << module_["total_cap"] << ", delivered " << capture_["delivered"];
    EXPECT_LT(in_burst_at_switch, kLongBurst) << "the burst was over before the switch changed: it proves nothing";
    EXPECT_EQ(module_["ring_full"], 0);
    EXPECT_EQ(capture_["offered_again"], 0);
    EXPECT_EQ(capture_["lost_ring_full"], 0);
    EXPECT_EQ(module_["tcp_cnt_cap"], capture_["delivered"]) << "an event was offered twice";
    EXPECT_GT(capture_["held_back"], 0);
    printf("[ figure   ] %lld replayed, switch %s after %lld: %lld delivered in all, %lld held back, "
           "offered_again %lld, ring_full %lld\n",
           kLongBurst, GetParam().name, in_burst_at_switch, capture_["delivered"], capture_["held_back"], capture_["offered_again"],
           module_["ring_full"]);
}

INSTANTIATE_TEST_SUITE_P(Changes, CaptureBurstSwitch,
                         ::testing::Values(switch_change{"1 -> 2", {2}}, switch_change{"1 -> 0 -> 1", {0, 1}}),
                         [](const auto &info) { return info.index == 0 ? "ToAnotherValue" : "OffAndOn"; });

} // namespace
