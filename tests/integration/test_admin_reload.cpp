/*
 * test_admin_reload.cpp - changing the configuration of a running agent:
 * clt-netctl reload takes a new log level without restarting the module
 * and says what changed and what needs a restart; clt-netctl
 * restart-module stops the module's worker and starts it again, which is
 * when clt_net.ini takes effect; with both switches off it says so and
 * fails.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "tests/support/agent_process.h"
#include "tests/support/config_values.h"

namespace {

// Counts occurrences that do not overlap: "aa" is found twice in "aaaa". The text looked for must
// not be empty, because the search would then never move on.
size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size())
        n++;
    return n;
}

bool contains(const std::string &text, const std::string &what)
{
    return text.find(what) != std::string::npos;
}

class AdminReload : public ::testing::Test {
protected:
    AgentProcess agent;
    // The configuration is written before the start, and the wait lets each test begin with a
    // running module. A failed assertion in SetUp() makes googletest skip the test's body.
    void SetUp() override
    {
        agent.home().write_replay_config();
        ASSERT_TRUE(agent.start()) << agent.output();
        ASSERT_TRUE(agent.wait_for_log("start clt net main loop")) << agent.module_log();
    }
};

TEST_F(AdminReload, ReloadTakesTheLogLevelWithoutARestart)
{
    /* The host calls the initialiser every second; while the module runs
     * that logs one debug line, which level 2 keeps out. */
    usleep(1500 * 1000);
    // This is the baseline: with no debug line before the reload, the one awaited below can only
    // come from the new level.
    ASSERT_FALSE(contains(agent.module_log(), " DEBUG ")) << agent.module_log();

    agent.home().write("config/log.ini", "[log]\nlevel = 3\n");
    CtlResult r = agent.ctl({"reload"});
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_TRUE(contains(r.output, "reload (clt-netctl reload): log.ini [log] level \"2\" -> \"3\" "
                                   "(in effect now). Now: log level 3,")) << r.output;
    EXPECT_TRUE(contains(r.output, "\nresult: 0 recv_succ\n")) << r.output;
    // The debug line appears at the host's next call of the initialiser and not during the reload,
    // so it has to be waited for.
    EXPECT_TRUE(agent.wait_for_log(" DEBUG clt_net.cpp")) << agent.module_log();
    // A restarted module would log this line a second time, so a count of one shows that the same
    // worker is still running.
    EXPECT_EQ(count_of(agent.module_log(), "start clt net main loop"), 1u) << "no restart";
    EXPECT_TRUE(contains(agent.module_log(), "clt-net-agent: reload (clt-netctl reload): log.ini"));

    // Nothing was edited since the last reload and level 3 is in effect, so there is no difference
    // left to report.
    r = agent.ctl({"reload"});
    EXPECT_TRUE(contains(r.output, "nothing changed in " + agent.home().root() + "/config."))
        << r.output;
}

TEST_F(AdminReload, ReloadSaysWhatStillNeedsARestart)
{
    // Three files are changed because their values take effect at different times: server.ini when
    // the agent restarts, clt_net.ini when the module restarts, and module_switch.ini partly at
    // once and partly at a module restart.
    agent.home().write("config/server.ini", "[config]\naddr = 10.40.0.1\n");
    // The old content is kept and a section is added, so the new key is the only difference in
    // this file and is announced as "(new)".
    agent.home().write("config/clt_net.ini",
                       agent.home().read("config/clt_net.ini") + "\n[extra]\nkey = 1\n");
    /* A report switch: the running module keeps its choice until it starts again. */
    agent.home().write("config/module_switch.ini",
                       "[switch]\nvalid = 1\nlayout = 0\nnetinfo = 1\ndns = 0\netw = 1\n");
    std::string out = agent.ctl({"reload"}).output;
    for (const char *said : {
             "clt_net.ini [extra] key = \"1\" (new) (takes effect at clt-netctl restart-module)",
             "module_switch.ini [switch] dns \"1\" -> \"0\" (in effect now for stopping and starting "
             "the module; the running module keeps its choice of reports until clt-netctl "
             "restart-module)",
             "server.ini [config] addr \"10.255.255.254\" -> \"10.40.0.1\" (takes effect when the "
             "agent is restarted)",
             "Run clt-netctl restart-module for: clt_net.ini, module_switch.ini.",
             "Restart the agent for: server.ini.",
             "Read only when the module starts (clt-netctl restart-module): clt_net.ini, etw.ini"})
        EXPECT_TRUE(contains(out, said)) << said << "\n" << out;
}

TEST_F(AdminReload, ValuesNotTakenAreNamedWithTheRangeAndTheValueUsed)
{
    agent.home().write("config/log.ini", "[log]\nlevel = debug\n");
    std::string clt_net = agent.home().read("config/clt_net.ini");
    std::string bad = clt_net;
    // The 28 characters are the length of "net_cnt_hash_capacity = 1024" and must change along
    // with that text. If the configuration no longer held it, find() would return npos and
    // replace() would throw.
    bad.replace(bad.find("net_cnt_hash_capacity = 1024"), 28, "net_cnt_hash_capacity = abc");
    agent.home().write("config/clt_net.ini", bad);
    CtlResult r = agent.ctl({"reload"});
    EXPECT_EQ(r.exit_code, 0) << r.output;
    // The reload still succeeds with bad values. The difference quotes what the file says,
    // "debug", while the closing "Now:" part gives the level really used, 2.
    for (const char *said :
         {"log.ini [log] level \"2\" -> \"debug\" (in effect now)",
          "Not taken: clt_net.ini [hash_conf] net_cnt_hash_capacity = \"abc\" is not 10 to 4096: the module "
          "ignores it and keeps its previous value (1024 at a first start); log.ini [log] level = \"debug\" is "
          "not 0 to 3: 2 is used.",
          "Now: log level 2,"})
        EXPECT_TRUE(contains(r.output, said)) << said << "\n" << r.output;
    EXPECT_TRUE(contains(agent.output(), "clt-net-agent: log.ini [log] level = \"debug\" is not 0 to 3: 2 is used\n"))
        << agent.output();

    CtlResult c = agent.ctl({"config"});
    EXPECT_EQ(c.exit_code, 0) << c.output;
    // The command shows values in effect, not the files as they stand. log.ini was taken by the
    // reload, so its bad value appears with the replacement; clt_net.ini is read only when the
    // module starts, so it still shows 1024 although the file says "abc".
    for (const char *line : {"\nlog.ini (in effect now):\n  [log] level = \"debug\" (file; not 0 to 3: 2 is used)\n",
                             "\n  [capture] poll_ms = \"200\" (default)\n", "\n  [capture] source = \"replay\" (file)\n",
                             "\n  [hash_conf] net_cnt_hash_capacity = \"1024\" (file)\n",
                             "\n  [collector] port = \"514\" (default; 6514 with tls = 1)\n",
                             "\n  the file differs from what is in effect: clt-netctl reload says what and when it "
                             "takes effect\n"})
        EXPECT_TRUE(contains(c.output, line)) << line << "\n" << c.output;
    // Position 0 means that the output opens with this section, with nothing printed before it.
    EXPECT_EQ(c.output.find("agent.ini (in effect now):\n  [agent] init_interval = \"1\" (file)\n"), 0u) << c.output;
}

/* A change of a file read at the module's start stays announced until the
 * module starts again.  Restored before that start, the file is what runs,
 * and the next reload says nothing changed (it used to compare with the
 * last reload, and announced the restore as a change). */
TEST_F(AdminReload, ReloadComparesWithTheValuesInEffect)
{
    std::string clt_net = agent.home().read("config/clt_net.ini");
    std::string changed = clt_net;
    // The 23 characters are the length of "upl_time_interval = 600"; the original text stays in
    // clt_net so that it can be put back later.
    changed.replace(changed.find("upl_time_interval = 600"), 23, "upl_time_interval = 700");
    agent.home().write("config/clt_net.ini", changed);
    const std::string announced = "clt_net.ini [hash_conf] upl_time_interval \"600\" -> \"700\" (takes effect at "
                                  "clt-netctl restart-module)";
    CtlResult r = agent.ctl({"reload"});
    EXPECT_TRUE(contains(r.output, announced)) << r.output;
    // The value 700 has been announced but is not running yet, so a second reload has to announce
    // it again. Comparing with the previous reload would find no difference here.
    r = agent.ctl({"reload"});
    EXPECT_TRUE(contains(r.output, announced)) << "still not in effect: " << r.output;

    agent.home().write("config/clt_net.ini", clt_net);
    // The file was restored before this restart, so the module starts with 600 again and the next
    // reload has nothing to report.
    ASSERT_EQ(agent.ctl({"restart-module"}, 40000).exit_code, 0);
    r = agent.ctl({"reload"});
    EXPECT_TRUE(contains(r.output, "nothing changed in " + agent.home().root() + "/config.")) << r.output;
}

/* The agent's own keys (agent.ini init_interval, log.ini level) are, after
 * a reload, the values the table of keys says their readers use, and
 * clt-netctl config shows each so. */
TEST_F(AdminReload, TheAgentsOwnKeysAreWhatTheTableSays)
{
    const struct {
        const char *file, *section, *key, *now; /* now: the reload's "Now:" text before the value */
    } readers[] = {
        {"agent.ini", "agent", "init_interval", "init_interval "},
        {"log.ini", "log", "level", "Now: log level "},
    };
    for (const auto &reader : readers) {
        const config_key &k = config_key_of(reader.file, reader.section, reader.key);
        for (const auto &v : config_values_for(k)) {
            SCOPED_TRACE(std::string(reader.key) + " = " + config_shown(v));
            // The file is rewritten with this one section for each value, so nothing from the
            // previous round remains in it.
            agent.home().write(std::string("config/") + reader.file,
                               "[" + std::string(reader.section) + "]\n" + config_line(reader.key, v));
            // The expectation is computed from the table of keys: text is the value the reader
            // ends up using, and taken says whether it accepted the one in the file.
            key_reading want = config_read(k, v);
            CtlResult r = agent.ctl({"reload"});
            // The first letter tells the two keys apart, because init_interval is printed with its
            // unit: "init_interval 1 s," but "Now: log level 2,". The comma closes the number, so
            // 3 does not match the start of 30.
            EXPECT_TRUE(contains(r.output, reader.now + want.text + (reader.key[0] == 'i' ? " s," : ",")))
                << r.output;
            std::string config = agent.ctl({"config"}).output;
            std::string head = "  [" + std::string(reader.section) + "] " + reader.key + " = ";
            size_t at = config.find(head);
            ASSERT_NE(at, std::string::npos) << config;
            // Cuts out the single line of this key, so that the checks below cannot be met by the
            // line of another key.
            std::string line = config.substr(at, config.find('\n', at) - at);
            // A value that was taken, or one that is not set, must be shown directly as the value
            // in use. A refused one is shown as written, followed by its replacement: a level of
            // "debug" has to end in ": 2 is used".
            EXPECT_TRUE(want.taken || !v ? contains(line, "= \"" + want.text + "\" (")
                                         : contains(line, ": " + want.text + " is used"))
                << line;
        }
    }
    agent.home().write("config/log.ini", "[log]\nlevel = 2\n");
    agent.ctl({"reload"});
}

// Does not use the fixture, whose SetUp() would start the agent before the bad value could be
// written.
TEST(AdminStart, ValuesNotTakenAreNamedAtStart)
{
    AgentProcess agent;
    agent.home().write_replay_config();
    agent.home().write("config/agent.ini", "[agent]\ninit_interval = 0\n");
    ASSERT_TRUE(agent.start()) << agent.output();
    EXPECT_TRUE(contains(agent.output(), "agent.ini [agent] init_interval = \"0\" is not 1 to 3600: 1 is used\n"))
        << agent.output();
}

TEST_F(AdminReload, RestartModuleRestartsTheWorkerWithTheNewConfiguration)
{
    // Command 2 makes the module log its process lists. They are empty at this point, so the name
    // that appears after the restart must come from the new file.
    ASSERT_EQ(agent.ctl({"cmd", "2"}).exit_code, 0);
    ASSERT_TRUE(agent.wait_for_log("list is empty.")) << agent.module_log();

    // Replaces the whole file instead of adding to it, with cnt giving the number of numbered
    // entries that follow: one black_process entry and no white_process entry.
    agent.home().write("config/clt_net.ini",
                       "[hash_conf]\n[black_process]\ncnt = 1\nblack_process_0 = blocked.exe\n"
                       "[white_process]\ncnt = 0\n");
    CtlResult r = agent.ctl({"restart-module"}, 40000);
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_TRUE(contains(r.output, "the module's worker stopped after ")) << r.output;
    EXPECT_TRUE(contains(r.output, "it started again")) << r.output;

    std::string log = agent.module_log();
    // One exit line shows that the worker really ended, and ended only once, before it was started
    // again.
    EXPECT_EQ(count_of(log, "exit clt net main loop"), 1u) << log;
    EXPECT_TRUE(agent.wait_for_log("start clt net main loop")) << log;
    ASSERT_EQ(agent.ctl({"cmd", "2"}).exit_code, 0) << "the new worker answers";
    EXPECT_TRUE(agent.wait_for_log("blocked.exe")) << "clt_net.ini read again:\n" << agent.module_log();
    // Status counts the restart that was asked for and not the first start, so the figure is 1.
    EXPECT_TRUE(contains(agent.ctl({"status"}).output, "\nmodule_restarts: 1\n"));
    EXPECT_TRUE(contains(agent.output(), "clt-net-agent: restart-module: the module's worker stopped"));
}

TEST_F(AdminReload, RestartModuleFailsWhileBothSwitchesAreOff)
{
    agent.home().write("config/module_switch.ini", "[switch]\nnetinfo = 0\ndns = 0\n");
    // No reload is sent: the running agent has to notice the switches by itself and stop the
    // module. Waiting for the exit line makes sure that restart-module meets a module that is
    // already stopped.
    ASSERT_TRUE(agent.wait_for_log("exit clt net main loop", 20000)) << agent.module_log();
    CtlResult r = agent.ctl({"restart-module"}, 40000);
    // The command fails because the module is not running afterwards, even though nothing went
    // wrong while stopping it.
    EXPECT_EQ(r.exit_code, 1) << r.output;
    EXPECT_TRUE(contains(r.output, "the module was not running; it stays stopped: netinfo and dns "
                                   "are both off in config/module_switch.ini")) << r.output;
    EXPECT_TRUE(contains(r.output, "result: 1 restart failed")) << r.output;
    std::string status = agent.ctl({"status"}).output;
    EXPECT_TRUE(contains(status, "\nmodule: stopped: the netinfo and dns switches are off")) << status;
    // Once the module has stopped, its clt_hdl handler is gone as well, so the agent itself still
    // answers status but reports that handler as unknown.
    EXPECT_TRUE(contains(status, "\nclt_hdl status:\nresult: 1 unknown handler\n")) << status;
}

} // namespace
