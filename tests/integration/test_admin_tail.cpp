/*
 * test_admin_tail.cpp - clt-netctl tail against a running agent: a report
 * made after tail started shows up as one readable line, the connection
 * named from the DNS report of the same event; --json shows the body as
 * an object.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <string>

#include "tests/support/agent_process.h"

namespace {

class AdminTail : public ::testing::Test {
protected:
    AgentProcess agent;
    void SetUp() override
    {
        agent.home().write_replay_config();
        agent.home().write("var/cache/dns_cache.txt", "svc.test A 127.40.0.9\nsvc2.test A 127.40.0.10\n");
        ASSERT_TRUE(agent.start()) << agent.output();
        ASSERT_TRUE(agent.wait_for_log("start clt net main loop")) << agent.module_log();
    }
    /* A connection of this test process, made by the capture's replay. */
    void connect_event(int sport, const std::string &dst = "127.40.0.9")
    {
        agent.home().append("var/cache/replay.txt", "net 0 " + std::to_string(getpid()) +
                                                        " 127.40.0.2 " + std::to_string(sport) + " " +
                                                        dst + " 443 0\n");
    }
};

TEST_F(AdminTail, AReportMadeAfterTailStartedIsShownReadableAndAsJson)
{
    ChildOutput tail({"/usr/bin/env", "LC_ALL=C.UTF-8", agent.home().bin() + "/clt-netctl", "--home",
                      agent.home().root(), "tail", "-f"});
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
                      "-f", "--json", "--kind", "5"});
    EXPECT_TRUE(json.wait_for(",\"message\":{\"record_time\":")) << json.output();
    EXPECT_TRUE(json.wait_for("\"query_name\":\"svc.test\"")) << json.output();
}

TEST_F(AdminTail, MinusNPrintsTheLastMatchingReportsAndExits)
{
    connect_event(50002);
    connect_event(50003, "127.40.0.10");
    ASSERT_TRUE(agent.wait_for_lines("var/spool/upload2mgr/5.jsonl", 2)) << agent.module_log();
    const std::string ctl = agent.home().bin() + "/clt-netctl";
    RunResult last = run_program({"/usr/bin/env", "LC_ALL=C", ctl, "--home", agent.home().root(), "tail",
                                  "-n", "1", "--kind", "3", "--process", "test_integ*",
                                  "--dest", "127.40.0.0/16", "--since", "-1h"},
                                 10000);
    EXPECT_EQ(last.exit_code, 0) << last.err;
    EXPECT_EQ(std::count(last.out.begin(), last.out.end(), '\n'), 1) << last.out;
    EXPECT_NE(last.out.find("127.40.0.2:50003 -> 127.40.0.10:443 (svc2.test)\n"), std::string::npos)
        << "ASCII arrows outside UTF-8: " << last.out;

    RunResult none = run_program({ctl, "--home", agent.home().root(), "tail", "--pid", "1"}, 10000);
    EXPECT_EQ(none.exit_code, 0);
    EXPECT_EQ(none.out, "");

    /* Following into a reader that is gone ends at once, not at the next report. */
    RunResult head = run_program({"/bin/sh", "-c", "\"$0\" --home \"$1\" tail -f | head -1", ctl,
                                  agent.home().root()},
                                 10000);
    EXPECT_EQ(head.exit_code, 0) << "ended within the bound";
    EXPECT_NE(head.out.find("NETWORK_CONNECTION"), std::string::npos) << head.out;
}

TEST_F(AdminTail, TopSummarisesTheLastMinutesOnceOrRefreshed)
{
    connect_event(50004);
    connect_event(50005, "127.40.0.10");
    ASSERT_TRUE(agent.wait_for_lines("var/spool/upload2mgr/5.jsonl", 2)) << agent.module_log();
    const std::string ctl = agent.home().bin() + "/clt-netctl";
    RunResult once = run_program({ctl, "--home", agent.home().root(), "top", "--json"}, 10000);
    EXPECT_EQ(once.exit_code, 0) << once.err;
    EXPECT_NE(once.out.find("{\"process\":\"test_integration\",\"pid\":" + std::to_string(getpid()) +
                            ",\"user\":"),
              std::string::npos)
        << once.out;
    EXPECT_NE(once.out.find("\"destinations\":2,\"names\":2}"), std::string::npos) << once.out;
    EXPECT_NE(once.out.find("{\"destination\":\"127.40.0.10:443\",\"reports\":1,\"processes\":1,"
                            "\"name\":\"svc2.test\"}"),
              std::string::npos)
        << once.out;

    RunResult twice = run_program({ctl, "--home", agent.home().root(), "top", "-d", "0.2", "-n", "2"}, 10000);
    EXPECT_EQ(twice.exit_code, 0) << twice.err;
    size_t tables = 0;
    for (size_t at = twice.out.find("\nPROCESS "); at != std::string::npos;
         at = twice.out.find("\nPROCESS ", at + 1))
        tables++;
    EXPECT_EQ(tables, 2u) << twice.out;
}

} // namespace
