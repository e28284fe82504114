/*
 * test_admin_cli.cpp - both programs as an administrator calls them: help
 * and version on standard output with status 0, usage errors on standard
 * error with status 2; --home takes the agent's root or its bin folder,
 * and without it the programs find their installation from where they
 * are; an incomplete home or a module that cannot be loaded is refused
 * with the path that is wrong and why.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/agent_process.h"

namespace fs = std::filesystem;

namespace {

bool contains(const std::string &text, const std::string &what)
{
    return text.find(what) != std::string::npos;
}

TEST(AdminCli, HelpAndVersionGoToStdoutUsageErrorsToStderr)
{
    TestHome home;
    const std::string agent = home.bin() + "/clt-net-agent", ctl = home.bin() + "/clt-netctl";
    const struct {
        std::vector<std::string> argv;
        int exit_code;
        bool on_stdout; /* the text is on stdout (else on stderr, stdout empty) */
        const char *text;
    } cases[] = {
        {{ctl, "--help"}, 0, true, "usage: clt-netctl [--home DIR] REQUEST"},
        {{ctl, "-h"}, 0, true, "restart-module"},
        {{ctl, "--version"}, 0, true, "clt-netctl 0.1.0"},
        {{ctl}, 2, false, "clt-netctl: no request (clt-netctl --help lists the requests)\n"},
        {{ctl, "--bogus"}, 2, false, "unknown option --bogus"},
        {{ctl, "reboot"}, 2, false, "unknown request or wrong arguments: reboot"},
        {{ctl, "tail", "--kind", "4"}, 2, false, "tail takes --json, --kind 3|5, -n N|all, -f and"},
        {{ctl, "tail", "--since", "next week"}, 2, false, "--since takes a time"},
        {{ctl, "tail", "--dest", "10.0.0.0/33"}, 2, false, "--dest takes ADDR or ADDR/PREFIX"},
        {{ctl, "tail", "--direction", "up"}, 2, false, "--direction takes out, in or listen"},
        {{ctl, "tail", "--port"}, 2, false, "--port needs a value"},
        {{ctl, "tail", "-f", "--until", "now"}, 2, false, "--until ends what -f would follow"},
        {{ctl, "stats", "--xml"}, 2, false, "unknown request or wrong arguments: stats"},
        {{agent, "--help"}, 0, true, "usage: clt-net-agent [--home DIR]"},
        {{agent, "--version"}, 0, true, "clt-net-agent 0.1.0"},
        {{agent, "--home"}, 2, false, "--home needs one DIR"},
        {{agent, "start"}, 2, false, "clt-net-agent: unknown argument (clt-net-agent --help shows the usage)\n"},
    };
    for (const auto &c : cases) {
        RunResult r = run_program(c.argv);
        std::string what = c.argv.size() > 1 ? c.argv[1] : "(none)";
        EXPECT_EQ(r.exit_code, c.exit_code) << what;
        EXPECT_TRUE(contains(c.on_stdout ? r.out : r.err, c.text)) << what << ": " << r.out << r.err;
        if (c.on_stdout)
            EXPECT_EQ(r.err, "") << what;
        else
            EXPECT_EQ(r.out, "") << what;
        /* A usage error is what is wrong with the hint, not the whole help. */
        if (c.exit_code == 2) {
            EXPECT_FALSE(contains(r.err, "Requests:") || contains(r.err, "usage:")) << what << ": " << r.err;
            EXPECT_TRUE(contains(r.err, " --help ")) << what << ": " << r.err;
        }
    }

    /* The usage lists every request and what each cmd N does. */
    std::string usage = run_program({ctl, "--help"}).out;
    for (const char *word : {"status", "stats", "capture", "cmd N", "reload", "restart-module", "config",
                             "tail", "--json", "--kind 3|5", "0  dump g_net_cnt", "1  dump g_upl_time",
                             "2  print the process black list", "3  print the process white list",
                             "5  nothing", "\"result: 1 error cmd\"", "module's log"})
        EXPECT_TRUE(contains(usage, word)) << word;
}

class AdminHome : public ::testing::Test {
protected:
    AgentProcess agent;
    void SetUp() override { agent.home().write_replay_config(); }
};

TEST_F(AdminHome, RootAndBinFolderBothWorkForBothPrograms)
{
    const std::string root = agent.home().root();
    ASSERT_TRUE(agent.start_with({"--home", root})) << agent.output();
    EXPECT_TRUE(contains(agent.output(), "agent root: " + root + " (pid")) << agent.output();
    for (const std::string &home : {root, root + "/bin", root + "/", root + "/bin/"}) {
        RunResult r;
        for (int i = 0; i < 50; i++) { /* the module registers its set right after start */
            r = agent.ctl_raw({"--home", home, "stats"});
            if (r.exit_code == 0)
                break;
            usleep(100 * 1000);
        }
        EXPECT_EQ(r.exit_code, 0) << home << ": " << r.err;
        EXPECT_TRUE(contains(r.out, "total_cap: 0\n")) << home;
    }
    EXPECT_EQ(agent.stop(), 0);

    /* The old form, --home ROOT/bin, still starts the agent of ROOT. */
    ASSERT_TRUE(agent.start_with({"--home", root + "/bin"})) << agent.output();
    /* Healthy once capture runs, a moment after the agent answers. */
    int status = agent.ctl_raw({"--home", root, "status"}).exit_code;
    for (int i = 0; i < 100 && status != 0; i++) {
        usleep(100000);
        status = agent.ctl_raw({"--home", root, "status"}).exit_code;
    }
    EXPECT_EQ(status, 0);
}

TEST_F(AdminHome, WithoutHomeTheProgramsFindTheirOwnInstallation)
{
    /* Real copies, so that their own folder is this installation's bin/
     * (the libraries beside them are links into the build). */
    for (const char *prog : {"clt-net-agent", "clt-netctl"}) {
        std::string p = agent.home().bin() + "/" + prog;
        fs::path target = fs::read_symlink(p);
        fs::remove(p);
        fs::copy_file(target, p);
    }
    ASSERT_TRUE(agent.start_with({})) << agent.output();
    EXPECT_TRUE(contains(agent.output(), "agent root: " + agent.home().root() + " ("));
    RunResult r;
    for (int i = 0; i < 50 && r.exit_code != 0; i++) {
        r = agent.ctl_raw({"status"});
        if (r.exit_code != 0)
            usleep(100 * 1000);
    }
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "\nroot: " + agent.home().root() + "\n")) << r.out;
}

TEST_F(AdminHome, AnIncompleteHomeIsRefusedNamingWhatIsMissing)
{
    const std::string root = agent.home().root();
    char tmpl[] = "/tmp/clt_empty_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string empty = tmpl;
    const struct {
        std::vector<std::string> argv;
        std::string says;
    } cases[] = {
        {{"--home", empty}, empty + " is not a complete agent root: " + empty + "/bin is missing"},
        {{"--home", empty + "/nothing"}, "no agent root at " + empty + "/nothing: No such file"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> argv = {agent.home().bin() + "/clt-net-agent"};
        argv.insert(argv.end(), c.argv.begin(), c.argv.end());
        RunResult r = run_program(argv);
        EXPECT_EQ(r.exit_code, 2) << c.argv[1];
        EXPECT_TRUE(contains(r.err, c.says)) << r.err;
        RunResult ctl = agent.ctl_raw({c.argv[0], c.argv[1], "stats"});
        EXPECT_EQ(ctl.exit_code, 2) << c.argv[1];
    }
    EXPECT_TRUE(fs::is_empty(empty)) << "nothing made in a folder that is no agent root";
    fs::remove_all(empty);

    /* A home without its config/. */
    fs::remove_all(root + "/config");
    RunResult r = run_program({agent.home().bin() + "/clt-net-agent", "--home", root});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_TRUE(contains(r.err, root + " is not a complete agent root: " + root + "/config is missing"))
        << r.err;
    EXPECT_FALSE(fs::exists(root + "/var/run/ipc.sock"));
}

TEST_F(AdminHome, AModuleThatCannotBeLoadedIsNamedWithTheReason)
{
    const std::string module = agent.home().bin() + "/zel_clt_net.35.so";
    fs::remove(module);
    agent.home().write("bin/zel_clt_net.35.so", "this is no shared object\n");
    RunResult r = run_program({agent.home().bin() + "/clt-net-agent", "--home", agent.home().root()});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(contains(r.err, "cannot load the module " + module + ": ")) << r.err;
    EXPECT_TRUE(contains(r.err, "invalid ELF header") || contains(r.err, "file too short")) << r.err;
}

/* A var/ folder planted as a link is refused, and the folder it points to
 * keeps its mode: a root agent never chmods through a link. */
TEST_F(AdminHome, AVarFolderThatIsALinkIsRefusedAndItsTargetLeftAlone)
{
    const std::string root = agent.home().root();
    char tmpl[] = "/tmp/clt_outside_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string outside = tmpl;
    fs::permissions(outside, fs::perms(0755));
    fs::remove_all(root + "/var/cache");
    fs::create_directory_symlink(outside, root + "/var/cache");
    RunResult r = run_program({agent.home().bin() + "/clt-net-agent", "--home", root});
    EXPECT_NE(r.exit_code, 0);
    EXPECT_TRUE(contains(r.err, "cannot make " + root + "/var/cache: a symbolic link")) << r.err;
    EXPECT_EQ(fs::status(outside).permissions() & fs::perms::mask, fs::perms(0755));
    fs::remove(root + "/var/cache");
    fs::remove_all(outside);
}

} // namespace
