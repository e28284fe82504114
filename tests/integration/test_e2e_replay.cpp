/*
 * test_e2e_replay.cpp - the end-to-end replay of tests/e2e/ through the
 * staged Linux agent: its reports, in the form report_compare.h compares,
 * are exactly tests/e2e/reports.jsonl, which the Windows build's agent
 * must give under Wine as well (tests/e2e/wine_e2e.sh).  Setting
 * CLT_E2E_WRITE=FILE writes the compared lines of this run into FILE,
 * for a new expected file after a deliberate change of the reports.  The
 * IPv6 replay (replay6.txt) is a run of its own, with reports6.jsonl.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/agent_process.h"
#include "tests/support/report_compare.h"
#include "tests/support/test_child.h"
#include "tests/support/test_os.h"

namespace {

const std::string kE2e = std::string(CLT_SOURCE_DIR) + "/tests/e2e";

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

/* Plays REPLAY with the resolver cache DNS_CACHE (files of tests/e2e/)
 * and compares the reports with EXPECTED; CLT_E2E_WRITE names the file the
 * compared lines of this run go to. */
void expect_replay_reports(const char *replay, const char *dns_cache, const char *expected)
{
    TestSleeper a, b;
    ASSERT_GT(a.pid(), 0u);
    ASSERT_GT(b.pid(), 0u);
    const std::vector<e2e_process> processes = {{a.pid(), a.file_name()}, {b.pid(), b.file_name()}};
    AgentProcess agent;
    TestHome &home = agent.home();
    for (const auto &e : std::filesystem::directory_iterator(kE2e + "/config"))
        home.write("config/" + e.path().filename().string(), read_file(e.path().string()));
    home.write("var/cache/dns_cache.txt", read_file(kE2e + "/" + dns_cache));
    home.write("var/cache/replay.txt", e2e_replay(read_file(kE2e + "/" + replay), processes));
    ASSERT_TRUE(agent.start()) << agent.output();
    ASSERT_TRUE(agent.wait_for_lines("var/spool/upload2mgr/3.jsonl", 4, 30000)) << agent.module_log();
    ASSERT_TRUE(agent.wait_for_lines("var/spool/upload2mgr/5.jsonl", 1, 30000)) << agent.module_log();
    std::vector<std::string> got = e2e_compared(home.read("var/spool/upload2mgr/3.jsonl"),
                                                home.read("var/spool/upload2mgr/5.jsonl"), processes);
    std::string out;
    if (test_get_env("CLT_E2E_WRITE", &out)) {
        std::ofstream f(out, std::ios::binary | std::ios::trunc);
        for (const std::string &l : got)
            f << l << "\n";
    }
    EXPECT_EQ(got, e2e_lines(read_file(kE2e + "/" + expected)));
    EXPECT_EQ(agent.stop(), 0) << agent.output();
}

TEST(EndToEnd, ReplayGivesTheExpectedReports)
{
    expect_replay_reports("replay.txt", "dns_cache.txt", "reports.jsonl");
}

/* The IPv6 replay, in a run of its own: the same three kinds of report with
 * RFC 5952 texts, a name from an AAAA entry. */
TEST(EndToEnd, IPv6ReplayGivesTheExpectedReports)
{
    expect_replay_reports("replay6.txt", "dns_cache6.txt", "reports6.jsonl");
}

} // namespace
