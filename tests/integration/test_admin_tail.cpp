/*
 * test_admin_tail.cpp - clt-netctl tail against a running agent: a report
 * made after tail started shows up as one readable line, the connection
 * named from the DNS report of the same event; --json shows the body as
 * an object.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "tests/support/agent_process.h"

namespace {

class AdminTail : public ::testing::Test {
protected:
    AgentProcess agent;
    void SetUp() override
    {
        agent.home().write_replay_config();
        agent.home().write("var/cache/dns_cache.txt", "svc.test A 127.40.0.9\n");
        ASSERT_TRUE(agent.start()) << agent.output();
        ASSERT_TRUE(agent.wait_for_log("start clt net main loop")) << agent.module_log();
    }
    /* A connection of this test process, made by the capture's replay. */
    void connect_event(int sport)
    {
        agent.home().append("var/cache/replay.txt", "net 0 " + std::to_string(getpid()) +
                                                        " 127.40.0.2 " + std::to_string(sport) +
                                                        " 127.40.0.9 443 0\n");
    }
};

TEST_F(AdminTail, AReportMadeAfterTailStartedIsShownReadableAndAsJson)
{
    ChildOutput tail({agent.home().bin() + "/clt-netctl", "--home", agent.home().root(), "tail"});
    ASSERT_TRUE(tail.running());
    usleep(300 * 1000); /* tail has looked at the (empty) spool */
    connect_event(50001);
    std::string me = "test_integration[" + std::to_string(getpid()) + "] ";
    EXPECT_TRUE(tail.wait_for("NETWORK_CONNECTION " + me)) << tail.output() << agent.module_log();
    EXPECT_TRUE(tail.wait_for("127.40.0.2:50001 → 127.40.0.9:443 (svc.test)\n")) << tail.output();
    EXPECT_TRUE(tail.wait_for("DNS_QUERY          " + me)) << tail.output();
    EXPECT_TRUE(tail.wait_for("127.40.0.2:50001 → svc.test = 127.40.0.9\n")) << tail.output();

    /* Started later, --json shows the report already there with its body
     * as an object. */
    ChildOutput json({agent.home().bin() + "/clt-netctl", "--home", agent.home().bin(), "tail",
                      "--json", "--kind", "5"});
    EXPECT_TRUE(json.wait_for(",\"message\":{\"record_time\":")) << json.output();
    EXPECT_TRUE(json.wait_for("\"query_name\":\"svc.test\"")) << json.output();
}

} // namespace
