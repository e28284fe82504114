/*
 * test_agent_lifecycle.cpp - the staged agent as a user runs it: it answers
 * clt-netctl, its module stops itself when both switches go off and the
 * host starts it afresh once one is back on, it ends cleanly on SIGTERM
 * with a closing line, SIGHUP reloads instead of ending it, and a socket
 * left behind by a killed agent is replaced at the next start.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/agent_process.h"

// POSIX leaves it to the program to declare environ; it is handed to posix_spawn below, so the
// second agent inherits this environment.
extern char **environ;

namespace {

// The complete reply to stats before anything is captured. It is compared as a whole, so the order
// of the counters and the blank lines matter, and a counter added to the reply has to be added
// here.
const char *kAllZero =
    "\ntotal_cap: 0\nudp_snd_cap: 0\ntcp_cnt_cap: 0\ntcp_act_cap: 0\ntcp_lis_cap: 0\n"
    "upload_merge: 0\nget_proc_info_err: 0\nupload_err: 0\nupload_count: 0\n"
    "catch_bw_list: 0\nget_header_err: 0\nformat_msg_err: 0\n"
    "\ndefault_filter: 0\nring_full: 0\n"
    "result: 0 recv_succ\n";

// WHAT must not be empty, or the search would never move on.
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
    // When WANT never came, this is the last answer, so the caller's check fails with the real
    // exit code and output.
    return r;
}

// SetUp returns once the agent has started, which may be before the module has registered its
// handlers. That is why the tests first poll stats with ctl_until instead of asking once.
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
    /* The module's reply as it is, then the upload stand-in's part. */
    EXPECT_EQ(stats.output.substr(0, strlen(kAllZero)), kAllZero);
    EXPECT_NE(stats.output.find("\nupload:\n  spool_bytes: 0\n  spool_segments: 0\n"), std::string::npos)
        << stats.output;
    EXPECT_NE(stats.output.find("\n  collector: off\n"), std::string::npos) << stats.output;

    /* The health, the host's part, the capture's, then the module's reply
     * as it is.  Healthy once capture runs, a moment after the module
     * answers. */
    CtlResult status = ctl_until(agent, {"status"}, 0);
    EXPECT_EQ(status.exit_code, 0);
    const std::string &st = status.output;
    EXPECT_EQ(st.find("health: ok\npid: " + std::to_string(agent.pid()) + "\n"), 0u) << st;
    EXPECT_NE(st.find("\nsiblings: all loaded\n"), std::string::npos) << st;
    EXPECT_NE(st.find("\nroot: " + agent.home().root() + "\n"), std::string::npos) << st;
    EXPECT_NE(st.find("\nmodule: running\n"), std::string::npos) << st;
    EXPECT_NE(st.find("\nswitches: netinfo 1, dns 1, etw 1\n"), std::string::npos) << st;
    EXPECT_NE(st.find("\ncapture:"), std::string::npos) << st;
    const std::string tail = "\nclt_hdl status:\nresult: 0 recv_succ\n";
    ASSERT_GE(st.size(), tail.size());
    EXPECT_EQ(st.substr(st.size() - tail.size()), tail) << st;

    std::string out = agent.output();
    const std::string &root = agent.home().root();
    EXPECT_NE(out.find("agent root: " + root + " (pid " + std::to_string(agent.pid()) + ")\n"),
              std::string::npos) << out;
    EXPECT_NE(out.find("bin folder: " + root + "/bin\n"), std::string::npos) << out;
    EXPECT_NE(out.find("spool folder: " + root + "/var/spool/upload2mgr\n"), std::string::npos) << out;
    EXPECT_NE(out.find("clt-netctl --home " + root + " stats"), std::string::npos) << out;

    pid_t pid = agent.pid();
    EXPECT_EQ(agent.stop(), 0) << "SIGTERM ends the agent cleanly";
    std::string closing = "SIGTERM from pid " + std::to_string(getpid()) + ": agent pid " +
                          std::to_string(pid) + " stopping";
    EXPECT_NE(agent.output().find("clt-net-agent: " + closing), std::string::npos) << agent.output();
    EXPECT_NE(agent.module_log().find(closing), std::string::npos) << "the module was running";
    struct stat sb;
    EXPECT_NE(stat(agent.home().path("var/run/ipc.sock").c_str(), &sb), 0) << "socket removed";
}

TEST_F(AgentLifecycleTest, SighupReloadsAndNeverEndsTheAgent)
{
    ASSERT_EQ(ctl_until(agent, {"stats"}, 0).exit_code, 0);
    for (int i = 0; i < 3; i++) {
        // The default action of SIGHUP is to end the process, so an agent that did not handle it
        // would be gone after the first round.
        ASSERT_EQ(kill(agent.pid(), SIGHUP), 0);
        std::string said = "reload (SIGHUP from pid " + std::to_string(getpid()) + ")";
        EXPECT_TRUE(agent.wait_for_text(AgentProcess::kOutputFile, said)) << agent.output();
    }
    EXPECT_EQ(agent.ctl({"stats"}).exit_code, 0) << "still serving after three SIGHUPs";
    EXPECT_NE(agent.module_log().find("clt-net-agent: reload (SIGHUP"), std::string::npos);
    EXPECT_EQ(agent.stop(), 0);
}

TEST_F(AgentLifecycleTest, SocketOfAKilledAgentIsReplacedAtStart)
{
    ASSERT_EQ(ctl_until(agent, {"stats"}, 0).exit_code, 0);
    // SIGKILL cannot be caught, so the agent has no chance to remove its socket, unlike at a
    // SIGTERM.
    ASSERT_EQ(kill(agent.pid(), SIGKILL), 0);
    agent.stop(); /* reaps it */
    struct stat sb;
    ASSERT_EQ(stat(agent.home().path("var/run/ipc.sock").c_str(), &sb), 0) << "left behind";
    // The socket file exists but nobody listens behind it. That gives 2, not the 1 of an agent
    // that answers with a failure.
    EXPECT_EQ(agent.ctl({"stats"}).exit_code, 2) << "nobody answers on it";

    // Binding to a path that already exists fails, so this start succeeds only if the agent clears
    // away the old socket first.
    ASSERT_TRUE(agent.start()) << agent.output();
    EXPECT_EQ(ctl_until(agent, {"stats"}, 0).exit_code, 0) << agent.output();
}

TEST_F(AgentLifecycleTest, ModuleStopsWithItsSwitchesAndStartsAgain)
{
    ASSERT_EQ(ctl_until(agent, {"stats"}, 0).exit_code, 0);
    ASSERT_TRUE(agent.wait_for_log("start clt net main loop")) << agent.module_log();

    agent.home().write("config/module_switch.ini", "[switch]\nnetinfo = 0\ndns = 0\n");
    /* An idle loop notices the switches after its 5-second wait at most. */
    ASSERT_TRUE(agent.wait_for_log("exit clt net main loop", 20000)) << agent.module_log();
    // Status 1 shows that the agent is still reachable and only the module's handlers are missing;
    // with no agent it would be 2.
    EXPECT_EQ(ctl_until(agent, {"stats"}, 1).exit_code, 1) << "the handlers are gone";

    // Only dns comes back on: one of the two switches is enough for the host to start the module
    // again.
    agent.home().write("config/module_switch.ini", "[switch]\nnetinfo = 0\ndns = 1\n");
    bool restarted = false;
    for (int i = 0; i < 100 && !restarted; i++) {
        // The log still holds the line of the first start, so the restart shows as a second one;
        // merely finding the text would prove nothing.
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
    EXPECT_EQ(ctl_until(agent, {"status"}, 0).exit_code, 0) << "the first one still answers";
}

} // namespace

namespace {

/* How many "proc ring buffer full" the log accounts for: the lines written
 * plus the counts of their place ("DATE TIME LEVEL FILE:LINE TEXT"). */
uint64_t ring_drops_in_log(const std::string &log)
{
    std::vector<std::pair<std::string, std::string>> lines; /* place, text */
    std::istringstream in(log);
    for (std::string date, time, level, place, text; in >> date >> time >> level >> place;) {
        std::getline(in, text);
        lines.emplace_back(place, text);
    }
    std::string ring_place;
    for (const auto &[place, text] : lines)
        if (text == " proc ring buffer full")
            ring_place = place;
    uint64_t n = 0;
    for (const auto &[place, text] : lines) {
        if (place != ring_place)
            continue;
        if (text == " proc ring buffer full")
            n++;
        else if (text.rfind(" last message repeated ", 0) == 0)
            n += strtoull(text.c_str() + 23, nullptr, 10);
    }
    return n;
}

/* SIGTERM tears the module down before the agent leaves: a flood that
 * overflowed the ring is accounted for in the log to the last drop, the
 * pending count included, and the worker's tear-down is logged. */
TEST(AgentStop, SigtermWritesTheLastDropsAndCountsBeforeLeaving)
{
    AgentProcess agent;
    TestHome &home = agent.home();
    home.write_replay_config();
    /* Every event offered once: a burst overflows the ring. */
    home.write("config/etw.ini", "[capture]\nsource = replay\nreplay_file = var/cache/replay.txt\n"
                                 "follow = 1\nbackpressure = 0\n");
    home.write("config/server.ini", "[config]\naddr = 10.1.2.3\n");
    ASSERT_TRUE(agent.start()) << agent.output();
    ASSERT_TRUE(agent.wait_for_log("etw switch change, old: 0, new: 1", 30000)) << agent.module_log();
    std::string burst;
    const int kEvents = 20000;
    for (int i = 0; i < kEvents; i++)
        burst += "net 0 4242 10.8.0.1 " + std::to_string(20000 + i % 40000) + " 10.9.0.1 80 0\n";
    home.append("var/cache/replay.txt", burst);

    /* All offered; the drops are counted in ring_full. */
    uint64_t ring_full = 0;
    bool offered = false;
    for (int i = 0; i < 300 && !offered; i++) {
        CtlResult r = agent.ctl({"stats"});
        offered = r.output.find("\ntotal_cap: " + std::to_string(kEvents) + "\n") != std::string::npos;
        size_t at = r.output.find("\nring_full: ");
        if (at != std::string::npos)
            ring_full = strtoull(r.output.c_str() + at + 12, nullptr, 10);
        if (!offered)
            usleep(100000);
    }
    ASSERT_TRUE(offered) << agent.module_log();
    if (ring_full <= 5)
        GTEST_SKIP() << "the worker kept up with the burst here: " << ring_full << " drops";

    EXPECT_EQ(agent.stop(20000), 0);
    std::string log = agent.module_log();
    EXPECT_EQ(ring_drops_in_log(log), ring_full) << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
    EXPECT_NE(log.find("exit clt net main loop"), std::string::npos) << "torn down";
    EXPECT_NE(agent.output().find("clt-net-agent: the module's worker stopped after "), std::string::npos)
        << agent.output();
}

} // namespace
