/*
 * test_reporting.cpp - the module's whole job through the staged agent:
 * replayed events of real child processes become network-connection,
 * DNS-query and listening reports in the upload spool, and the statistics
 * that clt-netctl prints account for every event.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <cjson/cJSON.h>

#include "tests/support/agent_process.h"

// Both tests follow one path: start sleeping children, write the agent's configuration and an
// empty replay file into its home, start it, and wait for the log line that says the capture
// switched on. Only then do they append events that carry the children's pids. stats_when polls
// clt-netctl through parse_stats until the counters show the events were handled, and after that
// the spool files are read. The first test checks single reports field by field through Report,
// while the second checks that the totals balance under load.
extern char **environ;

namespace {

constexpr const char *kReplay = "var/cache/replay.txt";
// Connection and listening reports are both expected in this spool; DNS reports are expected in
// the next one.
constexpr const char *kNetSpool = "var/spool/upload2mgr/3.jsonl";
constexpr const char *kDnsSpool = "var/spool/upload2mgr/5.jsonl";

/* A /bin/sleep child whose pid the replay names, so that the process-capture
 * module finds a real process behind every event. */
class SleepChild {
public:
    SleepChild()
    {
        // The first test expects exactly "/bin/sleep 300" as the reported command line, so a
        // change to either argument must be made there too.
        char *argv[] = {(char *)"/bin/sleep", (char *)"300", nullptr};
        // posix_spawn returns an error number, and on failure the pid it leaves behind is
        // unspecified. Setting -1 lets the tests' ASSERT_GT catch the failure and makes the
        // destructor do nothing.
        if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv, environ) != 0)
            pid_ = -1;
    }
    ~SleepChild()
    {
        // The guard matters because kill with pid -1 would signal every process this user may
        // signal. waitpid then reaps the child so that no zombie remains.
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    // A copy would kill and wait for the same pid twice, and after the first wait that pid may
    // belong to another process.
    SleepChild(const SleepChild &) = delete;
    SleepChild &operator=(const SleepChild &) = delete;
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

std::map<std::string, uint64_t> parse_stats(const std::string &text)
{
    std::map<std::string, uint64_t> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        size_t colon = line.find(": ");
        /* Indented lines are the upload stand-in's, not the module's. */
        if (colon != std::string::npos && line.rfind("result", 0) != 0 && line[0] != ' ')
            out[line.substr(0, colon)] = strtoull(line.c_str() + colon + 2, nullptr, 10);
    }
    return out;
}

// Empty lines are dropped, so the size of the result can be compared with a number of reports.
std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            out.push_back(line);
    return out;
}

/* One report: the envelope and its message parsed a second time. */
struct Report {
    cJSON *envelope = nullptr;
    cJSON *body = nullptr;
    explicit Report(const std::string &line)
    {
        // The message is a JSON text held in a string, hence the second parse. If the line or the
        // message does not parse, body stays null; cJSON accepts null, so the getters then return
        // "<missing>" or -1 and the comparison fails instead of crashing.
        envelope = cJSON_Parse(line.c_str());
        cJSON *message = cJSON_GetObjectItemCaseSensitive(envelope, "message");
        if (cJSON_IsString(message))
            body = cJSON_Parse(message->valuestring);
    }
    ~Report()
    {
        // body comes from its own parse and is not part of the envelope's tree, so both need
        // deleting.
        cJSON_Delete(body);
        cJSON_Delete(envelope);
    }
    Report(const Report &) = delete;
    Report &operator=(const Report &) = delete;

    std::string text(const char *key) const
    {
        cJSON *item = cJSON_GetObjectItemCaseSensitive(body, key);
        return cJSON_IsString(item) ? item->valuestring : "<missing>";
    }
    double number(const char *key) const
    {
        cJSON *item = cJSON_GetObjectItemCaseSensitive(body, key);
        return cJSON_IsNumber(item) ? item->valuedouble : -1;
    }
};

std::string replay_config()
{
    // follow = 1 belongs to the order used in the tests, which append their events after the agent
    // has started on an empty file.
    return std::string("[capture]\nsource = replay\nreplay_file = ") + kReplay + "\nfollow = 1\n";
}

/* Starts the agent on an empty replay file that it follows, the manager at
 * 10.1.2.3, and waits until capture is enabled. */
bool starts_replaying(AgentProcess &agent)
{
    TestHome &home = agent.home();
    home.write("config/etw.ini", replay_config());
    home.write("config/server.ini", "[config]\naddr = 10.1.2.3\n");
    /* Names only from the cache file: answers the shared host receives
     * would fill the DNS table and change the reports. */
    home.write("config/dns_client.ini", "[dns_client]\nlive = 0\n");
    home.write(kReplay, "");
    return agent.start() && agent.wait_for_log("etw switch change, old: 0, new: 1", 30000);
}

/* Polls the statistics until DONE holds for them (bounded). */
template <class Done>
std::map<std::string, uint64_t> stats_when(AgentProcess &agent, Done done, int bound_ms)
{
    // Polls at least once and returns the last statistics read even when the bound has passed, so
    // callers must check the values themselves. DONE gets a non-const map because operator[]
    // inserts a missing counter as 0.
    std::map<std::string, uint64_t> stats;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound_ms);
    do {
        CtlResult r = agent.ctl({"stats"});
        stats = parse_stats(r.output);
        if (r.exit_code == 0 && done(stats))
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    } while (std::chrono::steady_clock::now() < until);
    return stats;
}

TEST(Reporting, ReplayedEventsBecomeExactlyTheExpectedReports)
{
    SleepChild client, server;
    ASSERT_GT(client.pid(), 0);
    ASSERT_GT(server.pid(), 0);
    AgentProcess agent;
    TestHome &home = agent.home();
    home.write("var/cache/dns_cache.txt", "lan.example A 192.168.77.10\n");
    ASSERT_TRUE(starts_replaying(agent)) << agent.output() << agent.module_log();

    const std::string c = std::to_string(client.pid()), s = std::to_string(server.pid());
    home.append(kReplay,
                /* outbound to a loopback address other than 127.0.0.1: no name */
                "net 0 " + c + " 127.0.0.3 40001 127.0.0.2 8080 0\n"
                /* outbound to a LAN-like address the resolver cache names */
                "net 0 " + c + " 192.168.77.20 40002 192.168.77.10 443 0\n"
                /* the same connection again: a repeat */
                "net 0 " + c + " 192.168.77.20 40003 192.168.77.10 443 0\n"
                /* accepted */
                "net 1 " + s + " 192.168.77.20 445 192.168.77.30 50000 0\n"
                "listen 0 " + s + " 0.0.0.0 8443\n"
                /* default events */
                "net 0 " + c + " 127.0.0.1 40004 192.168.77.10 443 0\n"
                "net 0 self 192.168.77.20 40005 192.168.77.11 443 0\n");

    auto stats = stats_when(
        agent, [](auto &st) { return st["upload_count"] + st["upload_merge"] >= 5; }, 30000);
    ASSERT_TRUE(agent.wait_for_lines(kNetSpool, 4)) << agent.module_log();
    ASSERT_TRUE(agent.wait_for_lines(kDnsSpool, 1)) << agent.module_log();

    const std::map<std::string, uint64_t> want = {
        {"total_cap", 5},      {"udp_snd_cap", 0},       {"tcp_cnt_cap", 3},
        {"tcp_act_cap", 1},    {"tcp_lis_cap", 1},       {"upload_merge", 1},
        {"get_proc_info_err", 0}, {"upload_err", 0},     {"upload_count", 5},
        {"catch_bw_list", 0},  {"get_header_err", 0},    {"format_msg_err", 0},
        {"default_filter", 2}, {"ring_full", 0}};
    EXPECT_EQ(stats, want);

    std::vector<std::string> net = lines_of(home.read(kNetSpool));
    std::vector<std::string> dns = lines_of(home.read(kDnsSpool));
    ASSERT_EQ(net.size(), 4u);
    ASSERT_EQ(dns.size(), 1u);

    Report first(net[0]);
    EXPECT_EQ(first.text("event_id"), "NETWORK_CONNECTION");
    EXPECT_EQ(first.number("process_id"), client.pid());
    EXPECT_NE(first.text("process_path").find("sleep"), std::string::npos);
    EXPECT_EQ(first.text("process_cmd_line"), "/bin/sleep 300");
    EXPECT_EQ(first.text("src_ip"), "127.0.0.3");
    EXPECT_EQ(first.number("src_port"), 40001);
    EXPECT_EQ(first.text("dst_ip"), "127.0.0.2");
    EXPECT_EQ(first.number("dst_port"), 8080);

    Report named(net[1]);
    EXPECT_EQ(named.text("dst_ip"), "192.168.77.10");
    Report query(dns[0]);
    EXPECT_EQ(query.text("event_id"), "DNS_QUERY");
    EXPECT_EQ(query.text("query_name"), "lan.example");
    EXPECT_EQ(query.text("query_results"), "192.168.77.10");
    EXPECT_EQ(query.number("process_id"), client.pid());

    Report accepted(net[2]);
    EXPECT_EQ(accepted.text("event_id"), "NETWORK_CONNECTION");
    EXPECT_EQ(accepted.number("process_id"), server.pid());
    EXPECT_EQ(accepted.number("src_port"), 445);

    Report listening(net[3]);
    EXPECT_EQ(listening.text("event_id"), "LISTENING");
    EXPECT_EQ(listening.text("src_ip"), "0.0.0.0");
    EXPECT_EQ(listening.number("src_port"), 8443);
    EXPECT_EQ(listening.number("process_id"), server.pid());
}

/* Ten thousand mixed events: whatever the ring and the worker make of them,
 * every event the filter let through is counted once, as a report, a repeat
 * or a loss to the full ring. */
TEST(Reporting, TenThousandMixedEventsAreAllAccountedFor)
{
    SleepChild child;
    ASSERT_GT(child.pid(), 0);
    AgentProcess agent;
    TestHome &home = agent.home();
    ASSERT_TRUE(starts_replaying(agent)) << agent.output() << agent.module_log();

    const std::string pid = std::to_string(child.pid());
    std::string replay;
    uint64_t outbound = 0, inbound = 0, listens = 0, filtered = 0;
    for (int i = 0; i < 10000; i++) {
        /* Pauses let the worker catch up, so most events reach the pipelines;
         * whatever still overflows the ring is counted there. */
        if (i % 100 == 0)
            replay += "sleep 30\n";
        /* 40 destinations, so no destination nears its per-generation limit. */
        std::string dst = "10.9." + std::to_string(i % 40) + ".1";
        switch (i % 10) {
        case 0:
            replay += "net 0 " + pid + " 127.0.0.1 4000 " + dst + " 80 0\n";
            filtered++;
            break;
        case 1:
            replay += "net 0 " + pid + " 10.8.0.1 4000 " + dst + " 0 0\n";
            filtered++;
            break;
        case 2:
            replay += "net 2 " + pid + " 10.8.0.1 4000 " + dst + " 80 0\n"; /* dropped, uncounted */
            break;
        case 3:
            replay += "net 1 " + pid + " 10.8.0.1 22 " + dst + " " + std::to_string(30000 + i) +
                      " 0\n";
            inbound++;
            break;
        case 4:
            replay += "listen 0 " + pid + " 0.0.0.0 " + std::to_string(9000 + i % 50) + "\n";
            listens++;
            break;
        default:
            replay += "net 0 " + pid + " 10.8.0.1 " + std::to_string(20000 + i) + " " + dst +
                      " " + std::to_string(1000 + i % 300) + " 0\n";
            outbound++;
            break;
        }
    }
    home.append(kReplay, replay);
    const uint64_t passed = outbound + inbound + listens;

    auto stats = stats_when(
        agent,
        [&](auto &st) {
            return st["total_cap"] == passed &&
                   st["upload_count"] + st["upload_merge"] + st["ring_full"] == passed;
        },
        120000);
    EXPECT_EQ(stats["total_cap"], passed);
    EXPECT_EQ(stats["tcp_cnt_cap"], outbound);
    EXPECT_EQ(stats["tcp_act_cap"], inbound);
    EXPECT_EQ(stats["tcp_lis_cap"], listens);
    EXPECT_EQ(stats["default_filter"], filtered);
    EXPECT_EQ(stats["upload_count"] + stats["upload_merge"] + stats["ring_full"], passed)
        << "every event past the filter is a report, a repeat or a loss to the full ring";
    for (const char *zero : {"get_proc_info_err", "upload_err", "catch_bw_list", "get_header_err",
                             "format_msg_err", "udp_snd_cap"})
        EXPECT_EQ(stats[zero], 0u) << zero;
    EXPECT_EQ(lines_of(home.read(kNetSpool)).size(), stats["upload_count"]);
    printf("10000 replayed events: %llu past the filter, %llu reports, %llu repeats, "
           "%llu lost to the full ring\n",
           (unsigned long long)passed, (unsigned long long)stats["upload_count"],
           (unsigned long long)stats["upload_merge"], (unsigned long long)stats["ring_full"]);
}

/* IPv6 events beside IPv4 ones: the same three report kinds with RFC 5952
 * texts, the default filter's IPv6 counterparts, the repeat suppression over
 * IPv6 keys, and the same counters; the IPv4 events of the same play give
 * the reports they always gave. */
TEST(Reporting, IPv6EventsBecomeReportsBesideIPv4Ones)
{
    SleepChild client, server;
    ASSERT_GT(client.pid(), 0);
    ASSERT_GT(server.pid(), 0);
    AgentProcess agent;
    TestHome &home = agent.home();
    ASSERT_TRUE(starts_replaying(agent)) << agent.output() << agent.module_log();

    const std::string c = std::to_string(client.pid()), s = std::to_string(server.pid());
    home.append(kReplay,
                "net 0 " + c + " FD00:0:0:0:0:0:0:A 40001 fd00::0:b:0:0:1 443 0\n"
                /* the same connection from another port: a repeat */
                "net 0 " + c + " fd00::a 40002 fd00::b:0:0:1 443 0\n"
                "net 1 " + s + " fd00::a 8443 fd00:1:0:0:1:0:0:0 50000 0\n"
                "listen 0 " + s + " :: 8443\n"
                /* an IPv4-mapped destination stays IPv4 */
                "net 0 " + c + " ::ffff:192.168.77.20 40003 ::ffff:192.168.77.10 80 0\n"
                /* default events: ::1, ::, port 0, the agent's own process */
                "net 0 " + c + " fd00::a 40004 ::1 443 0\n"
                "net 0 " + c + " :: 40005 fd00::b 443 0\n"
                "net 0 " + c + " fd00::a 0 fd00::b 443 0\n"
                "net 0 self fd00::a 40006 fd00::b 443 0\n"
                "listen 0 " + s + " ::1 8444\n");

    auto stats = stats_when(
        agent, [](auto &st) { return st["upload_count"] + st["upload_merge"] >= 5; }, 30000);
    ASSERT_TRUE(agent.wait_for_lines(kNetSpool, 4)) << agent.module_log();

    const std::map<std::string, uint64_t> want = {
        {"total_cap", 5},      {"udp_snd_cap", 0},       {"tcp_cnt_cap", 3},
        {"tcp_act_cap", 1},    {"tcp_lis_cap", 1},       {"upload_merge", 1},
        {"get_proc_info_err", 0}, {"upload_err", 0},     {"upload_count", 4},
        {"catch_bw_list", 0},  {"get_header_err", 0},    {"format_msg_err", 0},
        {"default_filter", 5}, {"ring_full", 0}};
    EXPECT_EQ(stats, want);

    std::vector<std::string> net = lines_of(home.read(kNetSpool));
    ASSERT_EQ(net.size(), 4u) << home.read(kNetSpool);
    /* The IPv4 ring and the IPv6 ring are drained in turn, so only each
     * family's own order is fixed. */
    std::vector<std::unique_ptr<Report>> v4, v6;
    for (const std::string &line : net) {
        auto r = std::make_unique<Report>(line);
        (r->text("src_ip").find(':') == std::string::npos ? v4 : v6).push_back(std::move(r));
    }
    ASSERT_EQ(v4.size(), 1u);
    ASSERT_EQ(v6.size(), 3u);

    EXPECT_EQ(v6[0]->text("event_id"), "NETWORK_CONNECTION");
    EXPECT_EQ(v6[0]->number("process_id"), client.pid());
    EXPECT_EQ(v6[0]->text("src_ip"), "fd00::a");
    EXPECT_EQ(v6[0]->number("src_port"), 40001);
    EXPECT_EQ(v6[0]->text("dst_ip"), "fd00::b:0:0:1");
    EXPECT_EQ(v6[0]->number("dst_port"), 443);

    EXPECT_EQ(v6[1]->text("event_id"), "NETWORK_CONNECTION");
    EXPECT_EQ(v6[1]->number("process_id"), server.pid());
    EXPECT_EQ(v6[1]->text("dst_ip"), "fd00:1:0:0:1::");
    EXPECT_EQ(v6[1]->number("src_port"), 8443);

    EXPECT_EQ(v6[2]->text("event_id"), "LISTENING");
    EXPECT_EQ(v6[2]->text("src_ip"), "::");
    EXPECT_EQ(v6[2]->number("src_port"), 8443);
    EXPECT_EQ(v6[2]->number("process_id"), server.pid());

    EXPECT_EQ(v4[0]->text("src_ip"), "192.168.77.20");
    EXPECT_EQ(v4[0]->text("dst_ip"), "192.168.77.10");

    /* The capture module delivered the IPv6 events rather than skipping
     * them. */
    CtlResult etw = agent.ctl({"capture"});
    std::map<std::string, uint64_t> capture = parse_stats(etw.output);
    EXPECT_EQ(capture["ipv6_outbound"], 6u) << etw.output;
    EXPECT_EQ(capture["ipv6_accepted"], 1u) << etw.output;
    EXPECT_EQ(capture["ipv6_listen"], 2u) << etw.output;
    EXPECT_EQ(capture["ipv6_skipped"], 0u) << etw.output;
}

} // namespace
