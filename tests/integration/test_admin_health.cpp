/*
 * test_admin_health.cpp - the service tells the truth: clt-netctl status
 * names what is wrong first and exits 1 (a capture source typo, a sibling
 * module missing), status --json says the same with numbers as numbers;
 * warnings reach standard error, with the journal's priority first when
 * that is the journal; and the service manager hears READY=1 once capture
 * runs, WATCHDOG=1 while the worker beats, and STOPPING=1.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/agent_process.h"
#include "tests/support/notify_listener.h"

namespace {

bool contains(const std::string &text, const std::string &what)
{
    return text.find(what) != std::string::npos;
}

/* Polls status until its output contains WHAT (up to 20 s). */
CtlResult status_until(AgentProcess &agent, const std::vector<std::string> &args, const std::string &what)
{
    CtlResult r;
    for (int i = 0; i < 100; i++) {
        r = agent.ctl(args);
        if (contains(r.output, what))
            break;
        usleep(200000);
    }
    return r;
}

/* Sets an environment variable for the agent's start only. */
struct ScopedVar {
    std::string name;
    ScopedVar(const std::string &n, const std::string &value) : name(n) { setenv(n.c_str(), value.c_str(), 1); }
    ~ScopedVar() { unsetenv(name.c_str()); }
};

TEST(AdminHealth, CaptureSourceTypoIsDegradedWithTheReasonAndExitOne)
{
    AgentProcess agent;
    agent.home().write("config/etw.ini", "[capture]\nsource = ebpff\n");
    ASSERT_TRUE(agent.start()) << agent.output();
    CtlResult r = status_until(agent, {"status"}, "ebpff");
    EXPECT_EQ(r.exit_code, 1) << r.output;
    EXPECT_EQ(r.output.find("health: degraded\n  capture not running: capture source \"ebpff\" is not available ("),
              0u)
        << r.output;
    EXPECT_TRUE(contains(r.output, "\nmodule: running\n")) << r.output;

    CtlResult j = agent.ctl({"status", "--json"});
    EXPECT_EQ(j.exit_code, 1);
    EXPECT_EQ(j.output.find("{\"health\":\"degraded\",\"reasons\":[\"capture not running: capture source "
                            "\\\"ebpff\\\" is not available ("),
              0u)
        << j.output;
    EXPECT_TRUE(contains(j.output, "\"pid\":" + std::to_string(agent.pid()) + ",")) << j.output;
    EXPECT_TRUE(contains(j.output, "\"stats\":{\"total_cap\":0,")) << j.output;
    EXPECT_TRUE(contains(j.output, "\"module_restarts\":0,")) << j.output;
}

TEST(AdminHealth, MissingSiblingModuleIsDegradedAndNamed)
{
    AgentProcess agent;
    agent.home().hide_module("zel_host_state.3.so");
    ASSERT_TRUE(agent.start()) << agent.output();
    CtlResult r = status_until(agent, {"status"}, "\nsiblings: ");
    EXPECT_EQ(r.exit_code, 1) << r.output;
    EXPECT_EQ(r.output.find("health: degraded\n"), 0u) << r.output;
    EXPECT_TRUE(contains(r.output, "\n  sibling module missing zel_host_state.3.dll\n")) << r.output;
    EXPECT_TRUE(contains(r.output, "\nsiblings: missing zel_host_state.3.dll\n")) << r.output;
}

/* No host state: every report fails at its header.  The agent is younger
 * than the health's window, so all of them count, with their number in
 * the reason and in --json. */
TEST(AdminHealth, ReportsFailingInTheFirstMinuteAreCountedInTheWindow)
{
    AgentProcess agent;
    agent.home().write_replay_config();
    agent.home().write("var/cache/replay.txt", "");
    agent.home().hide_module("zel_host_state.3.so");
    ASSERT_TRUE(agent.start()) << agent.output();
    const std::string pid = std::to_string(getpid());
    agent.home().append("var/cache/replay.txt", "net 0 " + pid + " 127.0.0.3 40001 127.0.0.2 8080 0\n"
                                                "net 0 " + pid + " 127.0.0.3 40002 127.0.0.2 8081 0\n");
    CtlResult r = status_until(agent, {"status"}, "reports failing: 2 ");
    EXPECT_EQ(r.exit_code, 1) << r.output;
    EXPECT_TRUE(contains(r.output, "\n  reports failing: 2 in the last 60 s (get_header_err)\n")) << r.output;
    EXPECT_TRUE(contains(r.output, "\nreport_errors_window_s: 60\nget_header_err_before_window: 0\n")) << r.output;

    CtlResult j = agent.ctl({"status", "--json"});
    EXPECT_EQ(j.exit_code, 1);
    EXPECT_TRUE(contains(j.output, "\"report_errors\":{\"window_s\":60,\"get_header_err\":2,\"format_msg_err\":0,"
                                   "\"upload_err\":0,\"spool_write_errors\":0,\"spool_dropped\":0}"))
        << j.output;
    EXPECT_TRUE(contains(j.output, "\"reports failing: 2 in the last 60 s (get_header_err)\"")) << j.output;
}

/* The agent's output file is its standard error; JOURNAL_STREAM names it
 * as systemd names the journal's stream. */
TEST(AdminHealth, WarningsReachTheJournalWithTheirPriority)
{
    for (bool journal : {true, false}) {
        AgentProcess agent;
        agent.home().write("config/etw.ini", "[capture]\nsource = ebpff\n");
        agent.home().write(AgentProcess::kOutputFile, "");
        struct stat st;
        ASSERT_EQ(stat(agent.home().path(AgentProcess::kOutputFile).c_str(), &st), 0);
        {
            ScopedVar var("JOURNAL_STREAM", journal ? std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino)
                                                    : std::string("0:0"));
            ASSERT_TRUE(agent.start()) << agent.output();
        }
        const std::string warning = "WARN etw.cpp:";
        std::string out;
        for (int i = 0; i < 100 && !contains(out, warning); i++) {
            usleep(100000);
            out = agent.output();
        }
        size_t at = out.find(warning);
        ASSERT_NE(at, std::string::npos) << out;
        if (journal) {
            EXPECT_EQ(out.substr(at - 3, 3 + warning.size()), "<4>" + warning) << out;
            EXPECT_TRUE(contains(out, "\n<4>WARN etw.cpp:")) << "no time of its own: " << out;
            /* The agent's own warning, said before the module's log is open. */
            EXPECT_TRUE(contains(out, "<4>clt-net-agent: etw.ini [capture] source = \"ebpff\" is not ")) << out;
        } else {
            EXPECT_FALSE(contains(out, "<4>")) << out;
            EXPECT_EQ(out[at - 1], ' ') << "after the time: " << out;
        }
        EXPECT_TRUE(contains(out.substr(at), "etw: capture source \"ebpff\" is not available")) << out;
    }
}

/* An installation whose bin/ everybody may run but whose var/ is the
 * agent's alone: a user who may not read it is told so, with status 1,
 * instead of "no agent answers" (status) or waiting for ever (tail). */
TEST(AdminHealth, AUserWhoMayNotReadTheAgentsFilesIsToldSo)
{
    if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0)
        GTEST_SKIP() << "needs root and setpriv to run as another user";
    AgentProcess agent;
    agent.home().write_replay_config();
    ASSERT_TRUE(agent.start()) << agent.output();
    ASSERT_EQ(chmod(agent.home().root().c_str(), 0755), 0);
    const std::vector<std::string> as_nobody = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                                "--clear-groups", agent.home().bin() + "/clt-netctl", "--home",
                                                agent.home().root()};
    for (const std::vector<std::string> &request : {std::vector<std::string>{"status"},
                                                    std::vector<std::string>{"tail", "-n", "1"}}) {
        std::vector<std::string> argv = as_nobody;
        argv.insert(argv.end(), request.begin(), request.end());
        RunResult r = run_program(argv, 10000);
        EXPECT_EQ(r.exit_code, 1) << request[0] << ": " << r.out << r.err;
        EXPECT_TRUE(contains(r.err, "Permission denied (the agent's files are private to the user it runs as: "
                                    "run clt-netctl as that user or as root)"))
            << request[0] << ": " << r.err;
        EXPECT_EQ(r.out, "") << request[0];
    }
}

/* An agent of an unprivileged user, in an installation of its own, says at
 * its start that it cannot describe other users' processes. */
TEST(AdminHealth, AnUnprivilegedAgentSaysWhichProcessesItCannotDescribe)
{
    if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0)
        GTEST_SKIP() << "needs root and setpriv to run as another user";
    TestHome home;
    const std::string root = home.path("nobody");
    RunResult copy = run_program({"/bin/sh", "-c", "cp -rL '" + staged_agent_dir() + "' '" + root +
                                                       "' && chown -R 65534:65534 '" + root + "' && chmod 0755 '" +
                                                       home.root() + "'"});
    ASSERT_EQ(copy.exit_code, 0) << copy.err;
    /* Bounded: the agent runs until the bound ends it. */
    RunResult r = run_program({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                               root + "/bin/clt-net-agent", "--home", root},
                              1500);
    EXPECT_TRUE(contains(r.err, "clt-net-agent: running as uid 65534, which may not read other users' "
                                "processes: their reports carry no path, command line or MD5"))
        << r.out << r.err;
}

TEST(AdminService, ReadyOnceCaptureRunsWatchdogWhileAliveStoppingAtTheEnd)
{
    AgentProcess agent;
    agent.home().write_replay_config();
    NotifyListener notify(agent.home().path("notify.sock"));
    ASSERT_TRUE(notify.ok());
    {
        ScopedVar socket_var("NOTIFY_SOCKET", notify.path());
        /* Every 200 ms, so that the feed is seen at once; any pid. */
        ScopedVar watchdog_var("WATCHDOG_USEC", "400000");
        ASSERT_TRUE(agent.start()) << agent.output();
    }
    EXPECT_TRUE(notify.wait_for("READY=1")) << notify.received();
    EXPECT_TRUE(notify.wait_for("STATUS=capture runs")) << notify.received();
    EXPECT_TRUE(notify.wait_for("WATCHDOG=1")) << notify.received();
    CtlResult r = agent.ctl({"status"});
    EXPECT_EQ(r.exit_code, 0) << "healthy once ready: " << r.output;
    EXPECT_EQ(agent.stop(), 0);
    EXPECT_TRUE(notify.wait_for("STOPPING=1", 2000)) << notify.received();
}

TEST(AdminService, ARefusedCaptureIsReadyAtOnceAndSaysSo)
{
    AgentProcess agent;
    agent.home().write("config/etw.ini", "[capture]\nsource = ebpff\n");
    NotifyListener notify(agent.home().path("notify.sock"));
    ASSERT_TRUE(notify.ok());
    {
        ScopedVar socket_var("NOTIFY_SOCKET", notify.path());
        ASSERT_TRUE(agent.start()) << agent.output();
    }
    /* Well before the 10 s that a capture which never begins waits. */
    EXPECT_TRUE(notify.wait_for("READY=1", 5000)) << notify.received();
    EXPECT_TRUE(contains(notify.received(), "STATUS=up, but capture was refused: see clt-netctl status"))
        << notify.received();
}

/* Where the agent can tell that capture will not begin, it is ready at
 * once and says why (the 10 s wait is for what nothing tells); afterwards
 * its STATUS= text follows capture. */
TEST(AdminService, ReadyAtOnceWhereCaptureWillNotBeginSayingWhy)
{
    /* valid, netinfo, dns, etw */
    static const auto switches = [](int v, int n, int d, int e) {
        return "[switch]\nvalid = " + std::to_string(v) + "\nnetinfo = " + std::to_string(n) +
               "\ndns = " + std::to_string(d) + "\netw = " + std::to_string(e) + "\n";
    };
    const std::string kSwitches = "config/module_switch.ini";
    const struct {
        const char *name;
        void (*prepare)(TestHome &home);
        const char *status;
    } cases[] = {
        {"etw switch 0", [](TestHome &h) { h.write("config/module_switch.ini", switches(1, 1, 1, 0)); },
         "STATUS=up, but capture is off: the etw switch is 0 (config/module_switch.ini)"},
        {"netinfo and dns off", [](TestHome &h) { h.write("config/module_switch.ini", switches(1, 0, 0, 1)); },
         "STATUS=up, but the module does not run: the netinfo and dns switches are off (config/module_switch.ini)"},
        {"valid = 0 reads every switch on",
         [](TestHome &h) { h.write("config/module_switch.ini", switches(0, 0, 0, 0)); }, "STATUS=capture runs"},
        {"the module's initialisation fails (no clt_net.ini)", [](TestHome &h) { h.remove("config/clt_net.ini"); },
         "STATUS=up, but the module's worker ended: see clt-netctl status"},
        {"no capture module", [](TestHome &h) { h.hide_module("zel_etw.2.so"); },
         "STATUS=up, but there is no capture module (zel_etw.2.dll)"},
    };
    for (const auto &c : cases) {
        AgentProcess agent;
        agent.home().write_replay_config();
        c.prepare(agent.home());
        NotifyListener notify(agent.home().path("notify.sock"));
        ASSERT_TRUE(notify.ok());
        {
            ScopedVar socket_var("NOTIFY_SOCKET", notify.path());
            ASSERT_TRUE(agent.start()) << c.name << ": " << agent.output();
        }
        /* Well before the 10 s that a start nothing tells about waits. */
        EXPECT_TRUE(notify.wait_for("READY=1", 5000)) << c.name << ": " << notify.received();
        EXPECT_TRUE(notify.wait_for(c.status, 1000)) << c.name << ": " << notify.received();
        if (std::string(c.name) == "etw switch 0") {
            agent.home().write(kSwitches, switches(1, 1, 1, 1));
            EXPECT_TRUE(notify.wait_for("STATUS=capture runs", 15000))
                << "the status follows capture once it runs: " << notify.received();
        }
    }
}

} // namespace
