/*
 * The event path end to end: the staged agent captures from a replay file,
 * the module filters, queues and dispatches each record, and a plug-in in
 * another shared object, registered through the module's export, receives
 * them; what it wrote is compared field by field with the replay.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/agent_process.h"

namespace {

constexpr const char *kReplay = "var/cache/replay.txt";
constexpr const char *kPluginOut = "plugin.out";

/* Sets variables for the agent's start and restores them afterwards, so
 * that clt-netctl and later tests do not inherit them. */
class ScopedEnv {
public:
    void set(const std::string &name, const std::string &value)
    {
        const char *old = getenv(name.c_str());
        saved_.push_back({name, old ? old : "", old != nullptr});
        setenv(name.c_str(), value.c_str(), 1);
    }
    ~ScopedEnv()
    {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->had)
                setenv(it->name.c_str(), it->value.c_str(), 1);
            else
                unsetenv(it->name.c_str());
        }
    }

private:
    struct Saved {
        std::string name, value;
        bool had;
    };
    std::vector<Saved> saved_;
};

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

bool starts_agent_with_plugin(AgentProcess &agent)
{
    TestHome &home = agent.home();
    ScopedEnv env;
    const char *asan = getenv("ASAN_OPTIONS");
    /* The preloaded plug-in comes before a sanitizer runtime in the list. */
    env.set("ASAN_OPTIONS",
            std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "verify_asan_link_order=0");
    env.set("LD_PRELOAD", CLT_TEST_HANDLER_PLUGIN);
    env.set("CLT_TEST_PLUGIN_MODULE", home.bin() + "/zel_clt_net.35.so");
    env.set("CLT_TEST_PLUGIN_OUT", home.path(kPluginOut));
    return agent.start();
}

/* The agent with the plug-in, on an empty replay file that it follows, the
 * manager at 10.1.2.3; true once the plug-in registered and capture is
 * enabled. */
bool starts_replaying_with_plugin(AgentProcess &agent)
{
    TestHome &home = agent.home();
    home.write("config/etw.ini", std::string("[capture]\nsource = replay\nreplay_file = ") +
                                     kReplay + "\nfollow = 1\n");
    home.write("config/server.ini", "[config]\naddr = 10.1.2.3\n");
    home.write("config/dns_client.ini", "[dns_client]\nlive = 0\n"); /* the replay alone */
    home.write(kReplay, "");
    return starts_agent_with_plugin(agent) && agent.wait_for_text(kPluginOut, "registered", 30000) &&
           agent.wait_for_log("etw switch change, old: 0, new: 1", 30000);
}

TEST(EventPath, ReplayedRecordsReachAPluginHandlerFieldByField)
{
    AgentProcess agent;
    TestHome &home = agent.home();
    ASSERT_TRUE(starts_replaying_with_plugin(agent))
        << home.read(kPluginOut) << agent.output() << agent.module_log();

    /* Records the default filter keeps, mixed with records it drops. */
    home.append(kReplay,
                "net 0 4242 192.0.2.10 40000 198.51.100.20 443 5 0102030405060708\n"
                "net 0 4246 192.0.2.10 40001 127.0.0.1 80 0\n"
                "net 1 4243 192.0.2.10 22 198.51.100.21 51000 0\n"
                "listen 0 4247 127.0.0.1 8081\n"
                "listen 0 4244 0.0.0.0 8080\n"
                "net 0 4248 192.0.2.10 40002 10.1.2.3 443 0\n"
                "net 2 4249 192.0.2.10 40003 198.51.100.22 443 0\n"
                "net 0 self 192.0.2.10 40004 198.51.100.23 443 0\n"
                "net 1 4250 198.51.100.9 0 192.0.2.10 50000 0\n"
                "listen 2 4245 192.0.2.10 9090\n"
                "net 0 4299 192.0.2.10 40005 198.51.100.24 443 0\n");
    ASSERT_TRUE(agent.wait_for_lines(kPluginOut, 6, 30000)) << home.read(kPluginOut);

    const std::vector<std::string> want = {
        "registered",
        "net 0 4242 5 0102030405060708 192.0.2.10 40000 198.51.100.20 443 ok",
        "net 1 4243 0 0000000000000000 192.0.2.10 22 198.51.100.21 51000 ok",
        "listen 0 4244 0.0.0.0 8080 ok",
        "listen 2 4245 192.0.2.10 9090 ok",
        "net 0 4299 0 0000000000000000 192.0.2.10 40005 198.51.100.24 443 ok",
    };
    EXPECT_EQ(lines_of(home.read(kPluginOut)), want);

    CtlResult stats = agent.ctl({"stats"});
    EXPECT_EQ(stats.exit_code, 0) << stats.output;
    for (const char *counter : {"total_cap: 5\n", "udp_snd_cap: 0\n", "tcp_cnt_cap: 2\n",
                                "tcp_act_cap: 1\n", "tcp_lis_cap: 2\n", "default_filter: 5\n",
                                "ring_full: 0\n"})
        EXPECT_NE(stats.output.find(counter), std::string::npos) << counter << stats.output;
    EXPECT_NE(stats.output.find("recv_succ"), std::string::npos) << stats.output;
}

/* IPv6 records travel their own ring to the module's own router only: a
 * plug-in's handler keeps receiving the IPv4 records it knows, while the
 * module counts the IPv6 ones in the same counters. */
TEST(EventPath, IPv6RecordsReachOnlyTheModulesOwnRouter)
{
    AgentProcess agent;
    TestHome &home = agent.home();
    ASSERT_TRUE(starts_replaying_with_plugin(agent))
        << home.read(kPluginOut) << agent.output() << agent.module_log();

    home.append(kReplay,
                "net 0 4242 fd00::10 40000 fd00::20 443 5 0102030405060708\n"
                "net 0 4243 192.0.2.10 40001 198.51.100.20 443 0\n"
                "net 1 4244 fd00::10 22 fd00::21 51000 0\n"
                "listen 0 4245 :: 8080\n"
                "net 0 4246 fd00::10 40002 ::1 80 0\n"
                "listen 0 4247 192.0.2.10 9090\n");
    ASSERT_TRUE(agent.wait_for_lines(kPluginOut, 3, 30000)) << home.read(kPluginOut);
    CtlResult stats;
    for (int i = 0; i < 100; i++) {
        stats = agent.ctl({"stats"});
        if (stats.output.find("total_cap: 5\n") != std::string::npos)
            break;
        usleep(100000);
    }
    for (const char *counter : {"total_cap: 5\n", "tcp_cnt_cap: 2\n", "tcp_act_cap: 1\n",
                                "tcp_lis_cap: 2\n", "default_filter: 1\n", "ring_full: 0\n"})
        EXPECT_NE(stats.output.find(counter), std::string::npos) << counter << stats.output;

    const std::vector<std::string> want = {
        "registered",
        "net 0 4243 0 0000000000000000 192.0.2.10 40001 198.51.100.20 443 ok",
        "listen 0 4247 192.0.2.10 9090 ok",
    };
    EXPECT_EQ(lines_of(home.read(kPluginOut)), want);
}

/* A worker held in a plug-in's handler cannot tear down at SIGTERM: the
 * agent waits for it at most 8 s, says so in the log, and leaves, writing
 * the log's pending counts itself. */
TEST(EventPath, SigtermSaysWhenTheWorkerDidNotStopInTime)
{
    AgentProcess agent;
    TestHome &home = agent.home();
    ScopedEnv env;
    env.set("CLT_TEST_PLUGIN_HOLD_PID", "4998");
    ASSERT_TRUE(starts_replaying_with_plugin(agent))
        << home.read(kPluginOut) << agent.output() << agent.module_log();
    home.append(kReplay, "net 0 4998 192.0.2.10 40000 198.51.100.20 443 0\n");
    ASSERT_TRUE(agent.wait_for_text(kPluginOut, "holding", 30000)) << home.read(kPluginOut);
    /* A run of one line from the host, partly counted in the log. */
    for (int i = 0; i < 12; i++)
        ASSERT_EQ(agent.ctl({"reload"}).exit_code, 0);

    EXPECT_EQ(agent.stop(30000), 0) << agent.output();
    std::string log = agent.module_log();
    EXPECT_NE(log.find("clt-net-agent: the module's worker did not stop within 8 s: the agent leaves "
                       "without its tear-down"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(" last message repeated "), std::string::npos) << log;
    EXPECT_EQ(log.find("exit clt net main loop"), std::string::npos) << "still held";
}

} // namespace
