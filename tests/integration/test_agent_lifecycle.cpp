/*
 * test_agent_lifecycle.cpp - the staged agent as a user runs it: it answers
 * clt-netctl, its module stops itself when both switches go off and the
 * host starts it afresh once one is back on, and it ends cleanly on SIGTERM.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "tests/support/agent_process.h"

extern char **environ;

namespace {

const char *kAllZero =
    "\ntotal_cap: 0\nudp_snd_cap: 0\ntcp_cnt_cap: 0\ntcp_act_cap: 0\ntcp_lis_cap: 0\n"
    "upload_merge: 0\nget_proc_info_err: 0\nupload_err: 0\nupload_count: 0\n"
    "catch_bw_list: 0\nget_header_err: 0\nformat_msg_err: 0\n"
    "\ndefault_filter: 0\nring_full: 0\n"
    "result: 0 recv_succ\n";

size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size())
        n++;
    return n;
}

/* Polls clt-netctl ARGS until it exits with WANT (up to 20 s). */
CtlResult ctl_until(AgentProcess &agent, const std::vector<std::string> &args, int want)
{
    CtlResult r;
    for (int i = 0; i < 100; i++) {
        r = agent.ctl(args);
        if (r.exit_code == want)
            break;
        usleep(200000);
    }
    return r;
}

class AgentLifecycleTest : public ::testing::Test {
protected:
    AgentProcess agent;

    void SetUp() override
    {
        agent.home().write("config/agent.ini", "[agent]\ninit_interval = 1\n");
        agent.home().write("config/module_switch.ini",
                           "[switch]\nvalid = 1\nlayout = 0\nnetinfo = 1\ndns = 1\netw = 1\n");
        ASSERT_TRUE(agent.start()) << agent.output();
    }
};

TEST_F(AgentLifecycleTest, AnswersStatsAndStatus)
{
    CtlResult stats = ctl_until(agent, {"stats"}, 0);
    EXPECT_EQ(stats.exit_code, 0) << agent.output();
    EXPECT_EQ(stats.output, kAllZero);

    CtlResult status = agent.ctl({"status"});
    EXPECT_EQ(status.exit_code, 0);
    EXPECT_EQ(status.output, "result: 0 recv_succ\n");

    std::string out = agent.output();
    EXPECT_NE(out.find("agent directory: "), std::string::npos) << out;
    EXPECT_NE(out.find("clt-netctl --home"), std::string::npos) << out;
    EXPECT_EQ(agent.stop(), 0) << "SIGTERM ends the agent cleanly";
}

TEST_F(AgentLifecycleTest, ModuleStopsWithItsSwitchesAndStartsAgain)
{
    ASSERT_EQ(ctl_until(agent, {"stats"}, 0).exit_code, 0);
    ASSERT_TRUE(agent.wait_for_log("start clt net main loop")) << agent.module_log();

    agent.home().write("config/module_switch.ini", "[switch]\nnetinfo = 0\ndns = 0\n");
    /* An idle loop notices the switches after its 5-second wait at most. */
    ASSERT_TRUE(agent.wait_for_log("exit clt net main loop", 20000)) << agent.module_log();
    EXPECT_EQ(ctl_until(agent, {"stats"}, 1).exit_code, 1) << "the handlers are gone";

    agent.home().write("config/module_switch.ini", "[switch]\nnetinfo = 0\ndns = 1\n");
    bool restarted = false;
    for (int i = 0; i < 100 && !restarted; i++) {
        restarted = count_of(agent.module_log(), "start clt net main loop") >= 2;
        usleep(200000);
    }
    EXPECT_TRUE(restarted) << agent.module_log();
    EXPECT_EQ(ctl_until(agent, {"stats"}, 0).exit_code, 0);
    EXPECT_EQ(agent.stop(), 0);
}

TEST_F(AgentLifecycleTest, SecondAgentOnTheSameHomeIsRefused)
{
    std::string exe = agent.home().bin() + "/clt-net-agent", home = agent.home().bin();
    char *argv[] = {exe.data(), (char *)"--home", home.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    ASSERT_EQ(posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    int status = 0;
    bool ended = false;
    for (int i = 0; i < 1000 && !ended; i++) {
        ended = waitpid(pid, &status, WNOHANG) == pid;
        if (!ended)
            usleep(10000);
    }
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    ASSERT_TRUE(ended) << "the second agent kept running";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
    EXPECT_EQ(agent.ctl({"status"}).exit_code, 0) << "the first one still answers";
}

} // namespace
