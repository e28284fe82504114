/*
 * test_admin_metrics.cpp - the statistics where monitoring looks for them:
 * clt-netctl stats --prometheus, and the file the agent rewrites for
 * node_exporter's textfile collector.  Both are read by Debian's
 * python3-prometheus-client, the parser a Prometheus user trusts, not by a
 * pattern of ours.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/agent_process.h"

namespace {

/* Prints each family as "family NAME TYPE" and each sample as
 * "sample NAME{LABELS} VALUE"; a text the parser refuses ends it with
 * status 1 and the parser's reason. */
const char *k_parse_script = R"(
import sys
from prometheus_client.parser import text_string_to_metric_families
seen = set()
try:
    for f in text_string_to_metric_families(sys.stdin.read()):
        if f.name in seen:
            print("twice", f.name); sys.exit(1)
        seen.add(f.name)
        print("family", f.name, f.type)
        for s in f.samples:
            labels = ",".join('%s="%s"' % kv for kv in sorted(s.labels.items()))
            print("sample", s.name + ("{" + labels + "}" if labels else ""), repr(s.value))
except Exception as e:
    print("refused", e); sys.exit(1)
)";

// One exposition text as the Python parser understood it. Both maps are filled only when ok is
// true, so after a refusal only text has something to say.
struct parsed_metrics {
    bool ok = false;
    std::string text;                          /* what the parser said */
    std::map<std::string, std::string> types;  /* family -> type */
    std::map<std::string, double> samples;     /* name{labels} -> value */
};

parsed_metrics parse(const std::string &exposition)
{
    TestHome scratch;
    scratch.write("in.prom", exposition);
    // With sh -c the first argument after the command becomes $0 and the next $1. The script and
    // the path thus travel as arguments and need no quoting, although the script is full of quotes
    // and line breaks.
    RunResult r = run_program({"/bin/sh", "-c",
                               "exec /usr/bin/python3 -c \"$0\" < \"$1\"", k_parse_script,
                               scratch.path("in.prom")});
    parsed_metrics m;
    // A refused text and a family that appears twice both end with status 1. sys.exit() raises
    // SystemExit, which the script's "except Exception" does not catch, so the second case keeps
    // its own message.
    m.ok = r.exit_code == 0;
    m.text = r.out + r.err;
    std::istringstream in(r.out);
    std::string line;
    while (m.ok && std::getline(in, line)) {
        // The words are split at blanks, so a label value must not contain one. "sample
        // clt_net_tcp_cnt_cap_total 2.0" gives the kind, the name and the value 2.0; labels stay
        // part of the name and so of the map's key.
        std::istringstream words(line);
        std::string kind, name, value;
        words >> kind >> name >> value;
        if (kind == "family")
            m.types[name] = value;
        else if (kind == "sample")
            m.samples[name] = strtod(value.c_str(), nullptr);
    }
    return m;
}

// The names as the module counts them, without the "clt_net_" prefix and the "_total" suffix that
// the exposition adds.
const char *const k_module_counters[] = {
    "total_cap",     "udp_snd_cap",    "tcp_cnt_cap",    "tcp_act_cap",    "tcp_lis_cap",
    "upload_merge",  "get_proc_info_err", "upload_err",  "upload_count",   "catch_bw_list",
    "get_header_err", "format_msg_err", "default_filter", "ring_full",
};

class AdminMetrics : public ::testing::Test {
protected:
    AgentProcess agent;
    // Kept apart from SetUp() because each test brings its own agent.ini, which has to be in place
    // before the agent starts. Waiting for the main loop makes sure that the module is running
    // when the test sends it work.
    void start(const std::string &agent_ini)
    {
        agent.home().write_replay_config();
        agent.home().write("config/agent.ini", agent_ini);
        ASSERT_TRUE(agent.start()) << agent.output();
        ASSERT_TRUE(agent.wait_for_log("start clt net main loop")) << agent.module_log();
    }
    /* Two connections of this process, replayed, and their reports. */
    void two_connections()
    {
        std::string pid = std::to_string(getpid());
        // The two lines differ in both ports, so they are two connections and not one seen twice;
        // the counters are expected to read 2.
        agent.home().append("var/cache/replay.txt", "net 0 " + pid + " 127.41.0.2 50001 127.41.0.9 443 0\n"
                                                    "net 0 " + pid + " 127.41.0.2 50002 127.41.0.9 444 0\n");
        // Waiting for both reports in the spool settles the figures before a test reads them.
        ASSERT_TRUE(agent.wait_for_lines("var/spool/upload2mgr/3.jsonl", 2)) << agent.module_log();
    }
};

TEST_F(AdminMetrics, StatsPrometheusParsesWithEveryCounterAndTheCaptureFigures)
{
    start("[agent]\ninit_interval = 1\n");
    two_connections();
    CtlResult r = agent.ctl({"stats", "--prometheus"});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    parsed_metrics m = parse(r.output);
    ASSERT_TRUE(m.ok) << m.text << r.output;
    for (const char *c : k_module_counters) {
        // The parser keeps a counter's family name without "_total" and its sample name with it.
        // For total_cap that makes the family "clt_net_total_cap" and the sample
        // "clt_net_total_cap_total".
        std::string family = std::string("clt_net_") + c;
        EXPECT_EQ(m.types[family], "counter") << c << "\n" << r.output;
        // count() is used because operator[] would create a missing sample and read it as 0, which
        // looks like a counter that has not moved.
        EXPECT_TRUE(m.samples.count(family + "_total")) << c;
    }
    EXPECT_EQ(m.samples["clt_net_tcp_cnt_cap_total"], 2) << r.output;
    EXPECT_EQ(m.samples["clt_net_upload_count_total"], 2) << r.output;
    EXPECT_EQ(m.types["clt_net_capture_outbound"], "counter");
    EXPECT_EQ(m.samples["clt_net_capture_outbound_total"], 2) << r.output;
    // The key must be spelled as the script prints it: the labels in braces, sorted by name, each
    // value in double quotes.
    EXPECT_EQ(m.samples["clt_net_capture_info{source=\"replay\"}"], 1) << r.output;
    EXPECT_EQ(m.samples["clt_net_stats_answered{set=\"clt_hdl\"}"], 1);
    EXPECT_EQ(m.samples["clt_net_stats_answered{set=\"etw_hdl\"}"], 1);
    EXPECT_EQ(m.samples["clt_net_stats_answered{set=\"upl_hdl\"}"], 1);
    EXPECT_EQ(m.types["clt_net_spool_bytes"], "gauge");
    EXPECT_GT(m.samples["clt_net_spool_bytes"], 0) << r.output;
    EXPECT_EQ(m.types["clt_net_collector_sent_reports"], "counter");
    EXPECT_EQ(m.samples["clt_net_collector_state{state=\"off\"}"], 1) << "no collector configured";
    EXPECT_EQ(m.samples["clt_net_collector_state{state=\"connected\"}"], 0);
}

TEST_F(AdminMetrics, TheAgentRewritesItsMetricsFileWholeForTheTextfileCollector)
{
    start("[agent]\ninit_interval = 1\nmetrics_file = var/textfile/clt_net.prom\nmetrics_interval = 1\n");
    /* The collector's folder is node_exporter's, not the agent's. */
    mkdir(agent.home().path("var/textfile").c_str(), 0755);
    const std::string file = agent.home().path("var/textfile/clt_net.prom");
    // Polls until the file parses and the counter has the wanted value; a text that does not parse
    // is simply read again later. The exact comparison of doubles holds because the counts are
    // small whole numbers. Each try also runs the parser, so the wait can last longer than the
    // pauses add up to.
    auto counted = [&](double want) {
        for (int i = 0; i < 100; i++) { /* 10 s */
            parsed_metrics m = parse(agent.home().read("var/textfile/clt_net.prom"));
            if (m.ok && m.samples["clt_net_tcp_cnt_cap_total"] == want)
                return true;
            usleep(100 * 1000);
        }
        return false;
    };
    ASSERT_TRUE(counted(0)) << agent.output();
    two_connections();
    EXPECT_TRUE(counted(2)) << agent.home().read("var/textfile/clt_net.prom");

    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u) << "node_exporter runs as its own user";
    EXPECT_NE(access((file + ".tmp").c_str(), F_OK), 0) << "the temporary file is renamed";
    // agent.ini names the file relative to the home folder, while the message must show the full
    // path and the interval in use.
    EXPECT_NE(agent.output().find("metrics: writing " + file + " every 1 s"), std::string::npos)
        << agent.output();
}

TEST_F(AdminMetrics, AMetricsFileThatCannotBeWrittenIsSaidOnceAndTheAgentGoesOn)
{
    start("[agent]\ninit_interval = 1\nmetrics_file = no/such/folder/clt_net.prom\nmetrics_interval = 1\n");
    // At one round a second, 2.5 s cover more than one failed attempt, so a message printed on
    // each round would show up twice.
    usleep(2500 * 1000); /* two or three rounds */
    std::string out = agent.output();
    size_t first = out.find("metrics: cannot create ");
    EXPECT_NE(first, std::string::npos) << out;
    // The search resumes one character behind the first hit, so it can only find a second message.
    // If there was no first one, npos + 1 wraps to 0 and the whole text is searched again, with
    // the same result.
    EXPECT_EQ(out.find("metrics: cannot create ", first + 1), std::string::npos) << out;
    EXPECT_EQ(agent.ctl({"stats"}).exit_code, 0);
}

} // namespace
